// A scripted stand-in for the download plug-in, loaded by the real qxflash in the host tests. It keeps
// the plug-in's threading contract: notifications of a download are queued on the worker and delivered on
// the thread that created the instance (PumpMessages); "sent" ones block the worker until delivered.
//
// Environment:
//   FAKE_QX_LOG     file that gets one line per call ("NewDll 1", "Stop 2", "WRONG THREAD ...", ...)
//   FAKE_QX_PHONES  comma-separated outcomes of the phones each port sees, in order:
//                   ok    progress, a sent status, then a posted "OK" and completion; Download returns 1
//                   fail  a posted error; Download returns 0
//                   lie   a posted error, but Download returns 1
//                   slow  Download holds until Stop was called, then a sent status and "OK"; returns 1
//                   evil  like ok, with control characters and invalid UTF-8 in the identity
//                   unreadable       identified with the placeholder "DLOAD_READ_FAIL" as its text
//                   box-taken        no phone: the wait fails with "BOX PORT 4001 IN USE"
//                   unreadable-info  identified without a text; identity string 0 is "DIAG_READ_FAIL"
//                   stale-imei       like ok, but identity string 1 still holds the last IMEI the port
//                                    read (as host type 21 leaves it)
//                   late-imei        like ok, but identity string 1 is "NOT_ACTIVE______" until Download
//                                    ran
//                   After the last phone, WaitForPhone times out when the wait limit is armed and
//                   otherwise waits until Stop (with the status "Waiting until Stop").
//   FAKE_QX_PHONES_<port>  the same for one port only, instead of FAKE_QX_PHONES
//   FAKE_QX_STEPS   an ok download posts this many progress notifications (1 to 100) before its "50"
//   FAKE_QX_STEP_US pause after each of those, in microseconds (a download's pace)
//   FAKE_QX_LOAD    "fail": PreviousLoad fails (with the message box)
//   FAKE_QX_GATE    a file: every phone after a port's first arrives only once this file exists
//   FAKE_QX_STUCK   "1": the previous phone never leaves; WaitForPhone ends with "DISCONNECT TIMEOUT"
//                   when the wait limit is armed
//   FAKE_QX_HOLD    comma-separated hold points "WHEN:FILE": the call holds until FILE exists. WHEN "wait":
//                   WaitForPhone before every phone; a number N: an ok download after posting progress N
//                   (the numbers then replace its progress 50)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qx512a/plugin_api.h"

CQxFailure::~CQxFailure() = default;
CInterfaceTemplate::CInterfaceTemplate() = default;
CInterfaceTemplate::CInterfaceTemplate(const CInterfaceTemplate&) = default;
CInterfaceTemplate::~CInterfaceTemplate() = default;
CInterfaceTemplate& CInterfaceTemplate::operator=(const CInterfaceTemplate&) { return *this; }

namespace {

// Bound of every wait in the fake, so a faulty host fails a test instead of hanging it.
constexpr auto kFakeWaitLimit = std::chrono::seconds(60);

std::mutex g_logLock;
void Log(const std::string& line) {
  const char* path = std::getenv("FAKE_QX_LOG");
  if (path == nullptr) return;
  std::lock_guard<std::mutex> guard(g_logLock);
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::vector<std::string> Outcomes(int port) {
  std::vector<std::string> list;
  const char* text = std::getenv(("FAKE_QX_PHONES_" + std::to_string(port)).c_str());
  if (text == nullptr) text = std::getenv("FAKE_QX_PHONES");
  std::stringstream in(text != nullptr ? text : "");
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) list.push_back(item);
  return list;
}

struct Hold {
  std::string when;
  std::string file;
};

std::vector<Hold> Holds() {
  std::vector<Hold> list;
  const char* text = std::getenv("FAKE_QX_HOLD");
  std::stringstream in(text != nullptr ? text : "");
  std::string item;
  while (std::getline(in, item, ',')) {
    size_t colon = item.find(':');
    if (colon != std::string::npos) list.push_back({item.substr(0, colon), item.substr(colon + 1)});
  }
  return list;
}

void HoldUntil(const std::string& file) {
  auto end = std::chrono::steady_clock::now() + kFakeWaitLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::FILE* f = std::fopen(file.c_str(), "r")) {
      std::fclose(f);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Log("HOLD NOT RELEASED " + file);
}

struct Item {
  void* target;
  int code;
  int value;
  std::string text;
  bool sent;
  bool done = false;
};

// One queue: every instance is created on the host's interface thread.
std::mutex g_queueLock;
std::condition_variable g_queueChanged;
bool g_pumpWoken = false;  // WakeMessagePump came since the last wait
std::deque<std::shared_ptr<Item>> g_queue;
std::thread::id g_owner;
bool g_ownerSet = false;

QxMessageBoxHandler g_boxHandler = nullptr;
void* g_boxContext = nullptr;

class FakeInstance final : public CInterfaceTemplate {
 public:
  FakeInstance(CHostCallback* host, int port) : m_host(host), m_port(port), m_outcomes(Outcomes(port)) {}
  ~FakeInstance() override {
    std::lock_guard<std::mutex> guard(g_queueLock);
    for (auto it = g_queue.begin(); it != g_queue.end();) {
      if ((*it)->target == this) {
        (*it)->done = true;
        it = g_queue.erase(it);
      } else {
        ++it;
      }
    }
    g_queueChanged.notify_all();
  }

  int Initialize(int) override {
    Log("Initialize " + std::to_string(m_port));
    m_stop = false;
    m_armed = false;
    return 1;
  }

  int WaitForPhone() override {
    Log("WaitForPhone " + std::to_string(m_port));
    if (m_stop) return Direct(8, 0, "STOP (1)"), 0;
    if (m_next < m_outcomes.size() && m_outcomes[m_next] == "box-taken")
      return Direct(3, 0, "BOX PORT 4001 IN USE"), 0;
    const char* stuck = std::getenv("FAKE_QX_STUCK");
    if (stuck != nullptr && std::strcmp(stuck, "1") == 0 && m_armed)
      return Direct(3, 0, "DISCONNECT TIMEOUT"), 0;
    if (m_next > 0 && m_next < m_outcomes.size() && !WaitForGate()) return Direct(8, 0, "STOP (2)"), 0;
    if (m_next < m_outcomes.size()) {
      for (const Hold& hold : Holds())
        if (hold.when == "wait") HoldUntil(hold.file);
      m_current = m_outcomes[m_next++];
      m_downloaded = false;
      ++m_phone;
      std::string id = "ID-" + std::to_string(Com()) + "-" + std::to_string(m_phone);
      if (m_current == "evil") id += "\x1b[2J\xff\xfe\n";
      if (m_current == "unreadable") id = "DLOAD_READ_FAIL";
      if (m_current == "unreadable-info") id.clear();
      Direct(16, 0, id);
      return 1;
    }
    if (m_armed) return Direct(3, 0, "WAIT TIMEOUT"), 0;
    Direct(2, 0, "Waiting until Stop");
    std::unique_lock<std::mutex> guard(m_stopLock);
    m_stopChanged.wait_for(guard, kFakeWaitLimit, [&] { return m_stop.load(); });
    Direct(8, 0, "STOP (2)");
    return 0;
  }

  int GetPhoneInfo(int type, char* out) override {
    Log("GetPhoneInfo " + std::to_string(m_port) + " " + std::to_string(type));
    std::string text = type == 0 ? "FACTORY " + std::to_string(Com()) + " #" + std::to_string(m_phone)
                                 : "3500000000" + std::to_string(Com()) + std::to_string(m_phone);
    if (m_current == "unreadable" || m_current == "unreadable-info")
      text = type == 0 ? (m_current == "unreadable" ? "" : "DIAG_READ_FAIL") : "NOT_ACTIVE______";
    if (m_current == "stale-imei" && type == 1) text = m_lastImei;
    if (m_current == "late-imei" && type == 1 && !m_downloaded) text = "NOT_ACTIVE______";
    if (type == 1 && text != "NOT_ACTIVE______") m_lastImei = text;
    std::snprintf(out, 400, "%s", text.c_str());
    return 1;
  }

  int Download() override {
    Log("Download " + std::to_string(m_port));
    m_downloaded = true;
    Post(2, 0, "Load Bin");
    if (m_current == "fail" || m_current == "lie") {
      Post(3, 0, m_current == "fail" ? "-.ERROR 6 : OPEN PORT" : "-.ERROR 1015 : NO IMAGE");
      return m_current == "lie" ? 1 : 0;
    }
    if (m_current == "slow") {
      std::unique_lock<std::mutex> guard(m_stopLock);
      m_stopChanged.wait_for(guard, kFakeWaitLimit, [&] { return m_stop.load(); });
    }
    if (const char* steps = std::getenv("FAKE_QX_STEPS")) {
      int n = std::clamp(std::atoi(steps), 1, 100);
      for (int i = 1; i <= n; ++i) {
        Post(65535, 0, "0");
        Post(1, i * 49 / n, "");
        if (const char* pause = std::getenv("FAKE_QX_STEP_US"))
          std::this_thread::sleep_for(std::chrono::microseconds(std::atoi(pause)));
      }
    }
    bool held = false;
    for (const Hold& hold : Holds()) {
      if (hold.when == "wait") continue;
      Post(65535, 0, "0");
      Post(1, std::atoi(hold.when.c_str()), "");
      HoldUntil(hold.file);
      held = true;
    }
    if (!held) {
      Post(65535, 0, "0");
      Post(1, 50, "");
    }
    Send(2, 0, "Write Flash");
    Post(65535, 0, "0");
    Post(1, 100, "");
    Post(2, 0, "OK");
    Post(4, 100, "");
    return 1;
  }

  int Stop() override {
    if (!m_stopLogged.exchange(true)) Log("Stop " + std::to_string(m_port));
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stop = true;
    m_stopChanged.notify_all();
    return 1;
  }

  int SetWaitTimer(int command) override {
    Log("SetWaitTimer " + std::to_string(m_port) + " " + std::to_string(command));
    m_armed = command == 0;
    return 1;
  }

  int Port() const { return m_port; }

  // False when Stop came first.
  bool WaitForGate() {
    const char* gate = std::getenv("FAKE_QX_GATE");
    if (gate == nullptr || *gate == '\0') return true;
    auto limit = std::chrono::steady_clock::now() + kFakeWaitLimit;
    std::unique_lock<std::mutex> guard(m_stopLock);
    while (!m_stop && std::chrono::steady_clock::now() < limit) {
      if (std::FILE* f = std::fopen(gate, "r")) {
        std::fclose(f);
        return true;
      }
      m_stopChanged.wait_for(guard, std::chrono::milliseconds(10));
    }
    return false;
  }
  void Deliver(const Item& item) { m_host->Notify(item.code, item.value, item.text.c_str()); }

 private:
  int Com() const { return m_port + 40; }
  void Direct(int code, int value, const std::string& text) { m_host->Notify(code, value, text.c_str()); }
  void Post(int code, int value, const std::string& text) {
    std::lock_guard<std::mutex> guard(g_queueLock);
    g_queue.push_back(std::make_shared<Item>(Item{this, code, value, text, false}));
    g_queueChanged.notify_all();
  }
  void Send(int code, int value, const std::string& text) {
    auto item = std::make_shared<Item>(Item{this, code, value, text, true});
    std::unique_lock<std::mutex> guard(g_queueLock);
    g_queue.push_back(item);
    g_queueChanged.notify_all();
    if (!g_queueChanged.wait_for(guard, kFakeWaitLimit, [&] { return item->done; }))
      Log("SEND NOT HANDLED " + std::to_string(m_port));
  }

  CHostCallback* m_host;
  int m_port;
  std::vector<std::string> m_outcomes;
  size_t m_next = 0;
  int m_phone = 0;
  std::string m_current;
  bool m_downloaded = false;
  std::string m_lastImei;
  std::atomic<bool> m_stop{true};
  std::atomic<bool> m_armed{false};
  std::atomic<bool> m_stopLogged{false};
  std::mutex m_stopLock;
  std::condition_variable m_stopChanged;
};

bool OnOwnerThread(const char* what) {
  std::lock_guard<std::mutex> guard(g_queueLock);
  if (!g_ownerSet || g_owner == std::this_thread::get_id()) return true;
  Log(std::string("WRONG THREAD ") + what);
  return false;
}

}  // namespace

extern "C" {

QX_EXPORT int GetDefinedData(int nType, int* pnValue, char* pszText) {
  Log("GetDefinedData " + std::to_string(nType));
  if (nType == 0) std::snprintf(pszText, 20, "QX512A");
  if (nType == 1) std::snprintf(pszText, 20, "DZ Image(*.dz)|*.dz");
  if (nType >= 2 && nType <= 4) *pnValue = nType == 2 ? 4 : nType == 3 ? 0 : 1;
  return 1;
}

QX_EXPORT int SetParameter(int nType, int nValue) {
  Log("SetParameter " + std::to_string(nType) + " " + std::to_string(nValue));
  return 1;
}

QX_EXPORT int GetParameter(void) { return 1; }

QX_EXPORT int NewDll(CHostCallback* pHost, CInterfaceTemplate** ppInstance, int nPort) {
  {
    std::lock_guard<std::mutex> guard(g_queueLock);
    if (!g_ownerSet) {
      g_owner = std::this_thread::get_id();
      g_ownerSet = true;
    }
  }
  if (!OnOwnerThread("NewDll") || pHost == nullptr) return 0;
  Log("NewDll " + std::to_string(nPort));
  *ppInstance = new FakeInstance(pHost, nPort);
  return 1;
}

QX_EXPORT int DeleteDll(CInterfaceTemplate** ppInstance) {
  if (ppInstance == nullptr || *ppInstance == nullptr) return 0;
  OnOwnerThread("DeleteDll");
  Log("DeleteDll " + std::to_string(static_cast<FakeInstance*>(*ppInstance)->Port()));
  delete *ppInstance;
  *ppInstance = nullptr;
  return 1;
}

QX_EXPORT int PreviousLoad(const char* pszPath, int nFlag) {
  const char* scale = std::getenv("QXFLASH_TIME_SCALE");
  Log(std::string("PreviousLoad ") + pszPath + " " + std::to_string(nFlag) +
      " scale=" + (scale ? scale : "-"));
  const char* load = std::getenv("FAKE_QX_LOAD");
  if (load != nullptr && std::strcmp(load, "fail") == 0) {
    if (g_boxHandler != nullptr) g_boxHandler("Image Load Error", "QX512A", g_boxContext);
    return 0;
  }
  return nFlag == 1 ? 1 : 0;
}

QX_EXPORT void WakeMessagePump(void) {
  {
    std::lock_guard<std::mutex> guard(g_queueLock);
    g_pumpWoken = true;
  }
  g_queueChanged.notify_all();
}

QX_EXPORT int PumpMessages(int nWaitMs) {
  if (!OnOwnerThread("PumpMessages")) return 0;
  std::unique_lock<std::mutex> guard(g_queueLock);
  if (g_queue.empty() && nWaitMs > 0)
    g_queueChanged.wait_for(guard, std::chrono::milliseconds(nWaitMs),
                            [] { return !g_queue.empty() || g_pumpWoken; });
  g_pumpWoken = false;
  // Only what was queued when the call began: a host must not count on a message posted meanwhile.
  std::deque<std::shared_ptr<Item>> batch;
  batch.swap(g_queue);
  int handled = 0;
  while (!batch.empty()) {
    std::shared_ptr<Item> item = batch.front();
    batch.pop_front();
    guard.unlock();
    static_cast<FakeInstance*>(item->target)->Deliver(*item);
    guard.lock();
    item->done = true;
    g_queueChanged.notify_all();
    ++handled;
  }
  return handled;
}

QX_EXPORT void SetMessageBoxHandler(QxMessageBoxHandler pHandler, void* pContext) {
  g_boxHandler = pHandler;
  g_boxContext = pContext;
}
}
