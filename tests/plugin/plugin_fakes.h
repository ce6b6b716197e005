// Fakes of the port instance's seams and a host that records its notifications.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "plugin/host_params.h"
#include "plugin/port_seams.h"
#include "qx512a/plugin_api.h"

namespace qxtest {

// Lets a test script what the port, box, relay and phone answer, then check what the port instance
// did. SPortEnv owns the fakes and passes them to the instance as raw pointers through Seams().
// The fakes write to one shared CCallLog, so its order shows how calls to different seams
// interleave, while CRecordingHost keeps the notifications apart. Controllers are made on demand
// and draw their answers from the one SControllerScript. Host parameters are process globals, so a
// CHostParams must be alive while a test depends on them.
struct SNote {
  int nCode;
  int nValue;
  std::string strText;
  uint32_t dwTick;  // virtual time of the notification
  std::thread::id thread;
  // Tick and thread are left out, so a recorded note equals an expected one built without knowing
  // when or where it was sent.
  bool operator==(const SNote& o) const {
    return nCode == o.nCode && nValue == o.nValue && strText == o.strText;
  }
};

inline void PrintTo(const SNote& n, std::ostream* os) {
  *os << "{" << n.nCode << ", " << n.nValue << ", \"" << n.strText << "\"}";
}

inline SNote Note(int nCode, int nValue, std::string strText) {
  return {nCode, nValue, std::move(strText), 0, {}};
}

class CRecordingHost : public CHostCallback {
 public:
  // May run on a worker thread while the test thread reads, hence the lock. A null text is stored
  // as "<null>" to stay distinct from an empty one.
  int Notify(int nCode, int nValue, const char* pszText) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_notes.push_back(
        {nCode, nValue, pszText ? pszText : "<null>", qx::GetTickCount(), std::this_thread::get_id()});
    return 1;
  }
  // Returns a copy, so the caller can walk it while more notes arrive.
  std::vector<SNote> Notes() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_notes;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_notes.clear();
  }

 private:
  mutable std::mutex m_lock;
  std::vector<SNote> m_notes;
};

// A shared record of the calls the fakes saw, in order.
class CCallLog {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(std::move(s));
    m_changed.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }
  // Compares whole entries, arguments included: "OpenPort 41" does not count "OpenPort 4".
  size_t Count(const std::string& s) const {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const auto& c : m_calls) n += c == s;
    return n;
  }
  // Waits (real time, bounded) until `s` was called at least n times.
  bool WaitFor(const std::string& s, size_t n) {
    std::unique_lock<std::mutex> g(m_lock);
    // The predicate is tested before the first sleep, so calls logged earlier count. A timeout
    // gives false instead of blocking the test forever.
    return m_changed.wait_for(g, std::chrono::seconds(60), [&] {
      size_t k = 0;
      for (const auto& c : m_calls) k += c == s;
      return k >= n;
    });
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_calls;
};

// Port listing: `present` answers; `throwsLeft` listings throw first.
class CFakePortTest : public qx::IPortTest {
 public:
  explicit CFakePortTest(CCallLog& log) : m_log(log) {}
  // Logged before anything can throw, so failed listings count as calls too. With throwsLeft 2,
  // script {false} and present true, the answers are two exceptions, then false, then true from
  // there on.
  bool IsPresent(int nComPort) override {
    m_log.Add("IsPresent " + std::to_string(nComPort));
    if (throwsLeft > 0) {
      --throwsLeft;
      throw std::runtime_error("SetupDiGetClassDevs failed. (err=2)");
    }
    // Scripted answers first, then the steady answer.
    std::lock_guard<std::mutex> g(m_lock);
    if (!script.empty()) {
      bool b = script.front();
      script.pop_front();
      return b;
    }
    return present;
  }
  std::atomic<bool> present{false};
  std::atomic<int> throwsLeft{0};
  // The lock guarding this is private to the fake, so fill it before another thread starts
  // polling.
  std::deque<bool> script;

 private:
  std::mutex m_lock;
  CCallLog& m_log;
};

class CFakePortBox : public qx::IPortBox {
 public:
  explicit CFakePortBox(CCallLog& log) : m_log(log) {}
  int Init() override { return 0; }
  int Cleanup() override { return 0; }
  // With openScript {0, PEBBLE_ERR_ADDR}, the first open succeeds, the second reports that error,
  // and later ones return openResult.
  int Open(int c) override {
    m_log.Add("BoxOpen " + std::to_string(c));
    std::lock_guard<std::mutex> g(m_lock);
    if (!openScript.empty()) {
      const int r = openScript.front();
      openScript.pop_front();
      return r;
    }
    return openResult;
  }
  int Close(int c) override {
    m_log.Add("BoxClose " + std::to_string(c));
    return 0;
  }
  // Not logged, so expected call lists hold no entry for it. The link state goes out through the
  // pointer; the return value is connectedResult whether or not the state was scripted.
  int IsConnected(int c, int* pbConnected) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (!connectedScript.empty()) {
      *pbConnected = connectedScript.front();
      connectedScript.pop_front();
    } else {
      *pbConnected = connected;
    }
    return connectedResult;
  }
  // The answer is fixed and not zero, yet the download tests expect the second attempt to follow
  // it.
  int ResetPort(int c) override {
    m_log.Add("BoxReset " + std::to_string(c));
    return -254;
  }
  std::atomic<int> openResult{0};
  std::atomic<int> connected{0};
  std::atomic<int> connectedResult{0};
  std::deque<int> connectedScript;  // answers before the steady `connected`
  std::deque<int> openScript;       // answers before the steady `openResult`

 private:
  std::mutex m_lock;
  CCallLog& m_log;
};

class CFakeControlPort : public qx::IControlPort {
 public:
  explicit CFakeControlPort(CCallLog& log) : m_log(log) {}
  int ResetControlPort(int c, int nControl) override {
    m_log.Add("ControlReset " + std::to_string(c) + " " + std::to_string(nControl));
    return result;
  }
  std::atomic<int> result{1};

 private:
  CCallLog& m_log;
};

// What the fake controllers answer; one script is shared by every controller the factory makes.
struct SControllerScript {
  std::deque<bool> openResults;  // OpenPort answers in order; true once they run out
  int nBootMode = 1;
  // Must never be empty, because Take reads the front without a check; the same holds for
  // dloadInfo.
  std::deque<std::string> factoryInfo{"ABC1234567890DEFG"};  // the last one repeats
  std::deque<std::string> dloadInfo{"DLOADINFO00000017"};
  std::string strDloadImei = "123456789012345";
  std::string strImei = "350000000000001";
  // Needs at least one entry. {0, 1} fails the first run and passes each later one.
  std::deque<int> runResults{1};
  std::vector<ST_DL_PARAM> params;  // every SetParam
};

// Copies the front before popping and keeps the last entry, so {"a", "b"} yields a, b, b and so
// on.
inline std::string Take(std::deque<std::string>& q) {
  std::string s = q.front();
  if (q.size() > 1) q.pop_front();
  return s;
}

class CFakeController : public IController {
 public:
  CFakeController(SControllerScript& script, CCallLog& log) : m_script(script), m_log(log) {}
  bool OpenPort(int c) override {
    m_log.Add("OpenPort " + std::to_string(c));
    // Unlike Take, this uses up the last entry too: {false} fails one open, and the next succeeds.
    // The queue outlives the controller, so {true, false} can let the attach open and fail a later
    // reopen, even on a new controller.
    if (m_script.openResults.empty()) return true;
    bool b = m_script.openResults.front();
    m_script.openResults.pop_front();
    return b;
  }
  void ClosePort() override { m_log.Add("ClosePort"); }
  int GetBootMode() override { return m_script.nBootMode; }
  std::string GetFactoryInfo() override {
    m_log.Add("GetFactoryInfo");
    return Take(m_script.factoryInfo);
  }
  std::string GetImei() override { return m_script.strImei; }
  // The IMEI is filled in whatever text is returned, so a scripted "DLOAD_READ_FAIL" still comes
  // with one.
  std::string GetFactoryInfoDload(std::string& strImei) override {
    m_log.Add("GetFactoryInfoDload");
    strImei = m_script.strDloadImei;
    return Take(m_script.dloadInfo);
  }
  void SetParam(const ST_DL_PARAM& param) override { m_script.params.push_back(param); }
  int RunDownload(int nQuiet) override {
    m_log.Add("RunDownload " + std::to_string(nQuiet));
    int r = m_script.runResults.front();
    if (m_script.runResults.size() > 1) m_script.runResults.pop_front();
    return r;
  }

 private:
  SControllerScript& m_script;
  CCallLog& m_log;
};

class CFakeControllerFactory : public qx::IControllerFactory {
 public:
  CFakeControllerFactory(SControllerScript& script, CCallLog& log) : m_script(script), m_log(log) {}
  // The attempt is logged even when fail makes it return null. The caller owns the controller,
  // which keeps references to the script and log and so must not outlive them.
  std::unique_ptr<IController> Create(const ST_DL_PARAM& param) override {
    m_log.Add("Create " + std::to_string(param.nComPort) + " mode " + std::to_string(param.nMode));
    if (fail) return nullptr;
    return std::make_unique<CFakeController>(m_script, m_log);
  }
  bool fail = false;

 private:
  SControllerScript& m_script;
  CCallLog& m_log;
};

// Everything a port instance test needs, with the host parameters restored afterwards.
struct SPortEnv {
  // Members are built in declaration order and the fakes bind references to log and script, so
  // keep those two ahead of their users.
  CCallLog log;
  CFakePortTest portTest{log};
  CFakePortBox portBox{log};
  CFakeControlPort controlPort{log};
  SControllerScript script;
  CFakeControllerFactory controllers{script, log};
  // Pointers into this object: it must outlive every port instance given them.
  qx::SPortSeams Seams() { return {&portTest, &portBox, &controlPort, &controllers}; }
};

class CHostParams {
 public:
  // The old values are saved in the initialiser list, before the body overwrites the globals.
  CHostParams(int nTransport, int nHost) : m_nTransport(g_nTransportMode), m_nHost(g_nHostType) {
    g_nTransportMode = nTransport;
    g_nHostType = nHost;
  }
  // Runs on early exits too, such as a failed ASSERT, so one test's mode does not leak into the
  // next.
  ~CHostParams() {
    g_nTransportMode = m_nTransport;
    g_nHostType = m_nHost;
  }

 private:
  int m_nTransport;
  int m_nHost;
};

}  // namespace qxtest
