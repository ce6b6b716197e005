/*
 * Runs Chromium as a child process and exchanges JSON messages with it over two pipes. Start forks
 * the browser and makes a first call to see that it answers; Open then creates a tab and stores
 * the session id that script, viewport and screenshot calls send along, so those need Open first.
 * They all go through Call, which handles one request at a time: it writes the message, then reads
 * until the answer with the same id arrives. Bytes read past that answer wait in m_pending for the
 * next call. Close ends the browser and reaps the process.
 */
#include "support/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace qxtest {

namespace {

// Bounds a browser that hangs. A page that gets little of a loaded machine's processor answers late: its
// renderer works through the station's events before it evaluates a script (30 s ran out on two busy cores).
constexpr int kCallLimitMs = 120000;

// Collects six bits per character and emits a byte once eight are there. For "TWFu" the first two
// values, 19 and 22, make 1238; shifted right by 4 that is 77, 'M', and four bits remain for the
// next byte. Old high bits in value do no harm, as the mask cuts them off.
std::string Base64Decode(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    // Padding and line breaks are skipped; fewer than eight bits left at the end are dropped.
    if (d < 0) continue;
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

HeadlessBrowser::~HeadlessBrowser() { Close(); }

bool HeadlessBrowser::Start(const std::string& chromium, const std::string& profileDir, std::string& error) {
  int commands[2];
  int answers[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  m_pid = fork();
  if (m_pid == 0) {
    // The browser reads commands on 3 and writes answers on 4.
    dup2(commands[0], 3);
    dup2(answers[1], 4);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::string profile = "--user-data-dir=" + profileDir;
    // Nothing but the page: no updates, sync, QUIC or background fetches; the sandbox only cannot run as
    // root.
    std::vector<const char*> argv = {chromium.c_str(),
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--remote-debugging-pipe",
                                     "--window-size=1400,1000",
                                     "--hide-scrollbars",
                                     profile.c_str()};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    argv.push_back(nullptr);
    execv(chromium.c_str(), const_cast<char* const*>(argv.data()));
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
    // or be flushed twice.
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept the write end of answers, read would not
  // report end of file after the browser is gone.
  close(commands[0]);
  close(answers[1]);
  m_toBrowser = commands[1];
  m_fromBrowser = answers[0];
  if (m_pid < 0) {
    error = "fork failed";
    return false;
  }
  // A successful fork does not show that execv worked; an answer to this call does.
  nlohmann::json version = Call("Browser.getVersion", nlohmann::json::object(), false, error);
  return !version.is_null();
}

nlohmann::json HeadlessBrowser::Call(const std::string& method, const nlohmann::json& params, bool inPage,
                                     std::string& error) {
  int id = m_nextId++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (inPage) message["sessionId"] = m_session;
  // The NUL ends the message. dump() escapes control characters, so none can occur inside the
  // text.
  std::string text = message.dump() + '\0';
  // A write to a pipe may take only part of the text, so the rest is sent in further rounds.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(m_toBrowser, text.data() + done, text.size() - done);
    if (n <= 0) {
      error = "the browser closed its pipe";
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  // One deadline covers the whole wait for the answer, so a steady stream of events cannot extend
  // it.
  int64_t end = static_cast<int64_t>(qx::RealMs()) + kCallLimitMs;
  for (;;) {
    size_t nul;
    // One read may bring several messages or only part of one. Complete ones are taken off the
    // front; an unfinished tail stays until more bytes arrive.
    while ((nul = m_pending.find('\0')) != std::string::npos) {
      // With exceptions off, text that is not JSON gives a discarded value, which the object check
      // below skips.
      nlohmann::json answer = nlohmann::json::parse(m_pending.substr(0, nul), nullptr, false);
      m_pending.erase(0, nul + 1);
      // This also passes over a late answer to an earlier call that ran out of time, since its id
      // is lower.
      if (!answer.is_object() || !answer.contains("id") || answer["id"] != id) continue;  // events
      if (answer.contains("error")) {
        error = method + ": " + answer["error"].dump();
        return nullptr;
      }
      // A command with nothing to return answers with an empty object, which is not null, so
      // callers can take null as failure.
      return answer["result"];
    }
    int64_t left = end - static_cast<int64_t>(qx::RealMs());
    pollfd p{m_fromBrowser, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      error = method + ": no answer from the browser";
      return nullptr;
    }
    char buffer[65536];
    ssize_t n = read(m_fromBrowser, buffer, sizeof buffer);
    if (n <= 0) {
      error = method + ": the browser ended";
      return nullptr;
    }
    m_pending.append(buffer, static_cast<size_t>(n));
  }
}

bool HeadlessBrowser::Open(const std::string& url, std::string& error) {
  nlohmann::json target = Call("Target.createTarget", {{"url", url}}, false, error);
  if (target.is_null()) return false;
  // With flatten, messages for the tab use the same pipe and are told apart by a top-level
  // sessionId, which Call adds when inPage is set. Nothing here waits for the page to load;
  // WaitUntil can poll for that.
  nlohmann::json attached =
      Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false, error);
  if (attached.is_null()) return false;
  m_session = attached["sessionId"];
  return true;
}

nlohmann::json HeadlessBrowser::Evaluate(const std::string& expression, std::string& error) {
  nlohmann::json result =
      Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true, error);
  if (result.is_null()) return nullptr;
  if (result.contains("exceptionDetails")) {
    error = "script failed: " + result["exceptionDetails"].dump();
    return nullptr;
  }
  // An expression that yields undefined has no "value" and gives null with error left untouched,
  // so null alone does not prove a failure.
  return result["result"].value("value", nlohmann::json());
}

bool HeadlessBrowser::WaitUntil(const std::string& expression, int limitMs,
                                const std::function<void()>& idle) {
  int64_t end = static_cast<int64_t>(qx::RealMs()) + limitMs;
  for (;;) {
    std::string error;
    // Only the JSON boolean true ends the wait; 1 or a non-empty string does not. A failed
    // evaluation counts as not yet true, and its error is dropped.
    if (Evaluate(expression, error) == true) return true;
    // Tested after the evaluation, so the expression is tried at least once even with a limit of
    // 0. An evaluation under way is not cut short and may overrun the limit.
    if (static_cast<int64_t>(qx::RealMs()) > end) return false;
    if (idle) idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool HeadlessBrowser::SetViewport(int width, int height, std::string& error) {
  nlohmann::json done =
      Call("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, true, error);
  return !done.is_null();
}

bool HeadlessBrowser::Screenshot(const std::string& path, std::string& error) {
  nlohmann::json shot = Call("Page.captureScreenshot", {{"format", "png"}}, true, error);
  if (shot.is_null()) return false;
  std::ofstream out(path, std::ios::binary);
  out << Base64Decode(shot["data"].get<std::string>());
  return static_cast<bool>(out);
}

void HeadlessBrowser::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (m_pid <= 0) return;
  std::string error;
  // The outcome is ignored, because the wait below settles how the browser ends.
  Call("Browser.close", nlohmann::json::object(), false, error);
  close(m_toBrowser);
  close(m_fromBrowser);
  // A browser that does not end on its own within the limit is killed.
  int64_t end = static_cast<int64_t>(qx::RealMs()) + 10000;
  int status = 0;
  // With WNOHANG, 0 means that the child still runs; once it has ended, this call also reaps it.
  while (waitpid(m_pid, &status, WNOHANG) == 0) {
    if (static_cast<int64_t>(qx::RealMs()) > end) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_pid = -1;
}

}  // namespace qxtest
