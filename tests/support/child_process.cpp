/*
 * Runs a program with its standard output and error on two pipes and collects both. The
 * constructor forks and starts it; the waiting calls and Finish all read through ReadSome, which
 * appends to m_result. Finish reads until both pipes are closed and only then reaps the child.
 * After that m_pid is -1, so a further Finish just returns the stored result.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/clock.h"

extern char** environ;

namespace qxtest {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  std::vector<std::string> argStore = {program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  // An entry of env replaces the same variable of this process.
  auto overridden = [&](const char* entry) {
    const char* eq = std::strchr(entry, '=');
    // The compared length includes the '=', so an entry PATHX=1 does not replace PATH.
    const size_t n = eq ? static_cast<size_t>(eq - entry) + 1 : std::strlen(entry);
    for (const auto& e : env)
      if (e.compare(0, n, entry, n) == 0) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  // These arrays point into the stored strings, so they are filled only once both stores have
  // stopped growing; a reallocation would leave the pointers dangling.
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit keeps the forked copy from running the parent's exit
    // handlers or flushing its buffers a second time.
    _exit(127);
  }
  // While the parent held a write end, its reads would never see the end of the output.
  close(out[1]);
  close(err[1]);
  m_out = out[0];
  m_err = err[0];
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0) Finish(0);
}

bool ChildProcess::ReadSome(int waitMs) {
  struct pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
  if (m_out < 0 && m_err < 0) return false;
  // A timeout returns true because the pipes are still open. poll ignores negative descriptors, so
  // a pipe already closed does not disturb the other.
  if (poll(fds, 2, waitMs) <= 0) return true;
  int* fd[2] = {&m_out, &m_err};
  std::string* sink[2] = {&m_result.out, &m_result.err};
  for (int i = 0; i < 2; ++i) {
    if (*fd[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[4096];
    ssize_t n = read(*fd[i], buffer, sizeof buffer);
    if (n > 0) {
      sink[i]->append(buffer, static_cast<size_t>(n));
    } else {
      close(*fd[i]);
      *fd[i] = -1;
    }
  }
  return m_out >= 0 || m_err >= 0;
}

bool ChildProcess::WaitForOutput(const std::string& text, int limitMs) {
  return WaitFor(m_result.out, text, limitMs);
}

bool ChildProcess::WaitForError(const std::string& text, int limitMs) {
  return WaitFor(m_result.err, text, limitMs);
}

bool ChildProcess::WaitFor(const std::string& stream, const std::string& text, int limitMs) {
  int64_t end = static_cast<int64_t>(qx::RealMs()) + limitMs;
  while (stream.find(text) == std::string::npos) {
    int64_t left = end - static_cast<int64_t>(qx::RealMs());
    // Waits in steps of at most 100 ms. The search is repeated on the way out because the last
    // read may have brought the text just as the pipes closed.
    if (left <= 0 || !ReadSome(static_cast<int>(std::min<int64_t>(left, 100)))) {
      return stream.find(text) != std::string::npos;
    }
  }
  return true;
}

bool ChildProcess::HasPending() const {
  struct pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
  return poll(fds, 2, 0) > 0;
}

void ChildProcess::Signal(int signal) {
  if (m_pid > 0) kill(m_pid, signal);
}

ChildResult ChildProcess::Finish(int limitMs) {
  if (m_pid <= 0) return m_result;
  int64_t end = static_cast<int64_t>(qx::RealMs()) + limitMs;
  // The loop goes on after the kill, so output still in the pipes is kept.
  while (ReadSome(100)) {
    if (!m_result.timedOut && static_cast<int64_t>(qx::RealMs()) > end) {
      m_result.timedOut = true;
      kill(m_pid, SIGKILL);
    }
  }
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  m_result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m_result;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, int limitMs) {
  ChildProcess child(program, args, env);
  return child.Finish(limitMs);
}

}  // namespace qxtest
