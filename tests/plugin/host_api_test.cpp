// A host written only against the public header: it loads the built libqx512a.so with dlopen and drives
// it through the exported functions and the interface class.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qx512a/plugin_api.h"
#include "support/files.h"

namespace {

struct SNote {
  int nCode;
  int nValue;
  std::string strText;
  std::thread::id thread = {};
  bool operator==(const SNote& o) const {
    return nCode == o.nCode && nValue == o.nValue && strText == o.strText;
  }
};

class CTestHost : public CHostCallback {
 public:
  int Notify(int nCode, int nValue, const char* pszText) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_notes.push_back({nCode, nValue, pszText ? pszText : "<null>", std::this_thread::get_id()});
    return 1;
  }
  std::vector<SNote> Notes() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_notes;
  }

 private:
  std::mutex m_lock;
  std::vector<SNote> m_notes;
};

struct SPlugin {
  void* hLib = nullptr;
  PFN_GetDefinedData GetDefinedData = nullptr;
  PFN_SetParameter SetParameter = nullptr;
  PFN_GetParameter GetParameter = nullptr;
  PFN_NewDll NewDll = nullptr;
  PFN_DeleteDll DeleteDll = nullptr;
  PFN_PreviousLoad PreviousLoad = nullptr;
  PFN_PumpMessages PumpMessages = nullptr;
  PFN_SetMessageBoxHandler SetMessageBoxHandler = nullptr;
};

template <class T>
void Resolve(void* hLib, T& fn, const char* pszName) {
  fn = reinterpret_cast<T>(dlsym(hLib, pszName));
}

class HostApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read by the library on first use: keeps any wait it might make short, and gives it a device
    // folder of its own.
    setenv("QXFLASH_TIME_SCALE", "0.01", 1);
    s_pDeviceDir = std::make_unique<qxtest::TempDir>("qxflash-host-test");
    s_strDeviceDir = s_pDeviceDir->Path().string();
    setenv("QXFLASH_DEVICE_DIR", s_strDeviceDir.c_str(), 1);
    s_plugin.hLib = dlopen(QX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!s_plugin.hLib) return;
    Resolve(s_plugin.hLib, s_plugin.GetDefinedData, "GetDefinedData");
    Resolve(s_plugin.hLib, s_plugin.SetParameter, "SetParameter");
    Resolve(s_plugin.hLib, s_plugin.GetParameter, "GetParameter");
    Resolve(s_plugin.hLib, s_plugin.NewDll, "NewDll");
    Resolve(s_plugin.hLib, s_plugin.DeleteDll, "DeleteDll");
    Resolve(s_plugin.hLib, s_plugin.PreviousLoad, "PreviousLoad");
    Resolve(s_plugin.hLib, s_plugin.PumpMessages, "PumpMessages");
    Resolve(s_plugin.hLib, s_plugin.SetMessageBoxHandler, "SetMessageBoxHandler");
  }
  static void TearDownTestSuite() {
    // Unloading runs the library's unload work; it must come back cleanly.
    if (s_plugin.hLib) {
      EXPECT_EQ(dlclose(s_plugin.hLib), 0);
    }
    s_plugin = SPlugin{};
    s_pDeviceDir.reset();
  }
  void SetUp() override {
    ASSERT_NE(s_plugin.hLib, nullptr) << dlerror();
    ASSERT_TRUE(p.GetDefinedData && p.SetParameter && p.GetParameter && p.NewDll && p.DeleteDll &&
                p.PreviousLoad && p.PumpMessages && p.SetMessageBoxHandler);
  }

  static SPlugin s_plugin;
  static std::unique_ptr<qxtest::TempDir> s_pDeviceDir;
  static std::string s_strDeviceDir;
  const SPlugin& p = s_plugin;
};

SPlugin HostApiTest::s_plugin;
std::unique_ptr<qxtest::TempDir> HostApiTest::s_pDeviceDir;
std::string HostApiTest::s_strDeviceDir;

TEST_F(HostApiTest, DefinedDataAndParameters) {
  char szText[64] = {};
  int nValue = -7;
  EXPECT_EQ(p.GetDefinedData(0, &nValue, szText), 1);
  EXPECT_STREQ(szText, "QX512A");
  EXPECT_EQ(p.GetDefinedData(1, &nValue, szText), 1);
  EXPECT_STREQ(szText, "DZ Image(*.dz)|*.dz");
  const int expected[] = {4, 0, 1};
  for (int nType = 2; nType <= 4; ++nType) {
    nValue = -7;
    EXPECT_EQ(p.GetDefinedData(nType, &nValue, nullptr), 1);  // no text buffer needed for these
    EXPECT_EQ(nValue, expected[nType - 2]) << nType;
  }
  EXPECT_EQ(p.SetParameter(5, 123), 1);
  EXPECT_EQ(p.GetParameter(), 1);
}

TEST_F(HostApiTest, PreviousLoadWithFlag0DoesNothingAndAFailedLoadShowsTheMessageBox) {
  std::vector<std::string> boxes;
  p.SetMessageBoxHandler([](const char* text, const char*,
                            void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(text); },
                         &boxes);
  EXPECT_EQ(p.PreviousLoad("/nonexistent/firmware.dz", 0), 0);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(p.PreviousLoad("/nonexistent/firmware.dz", 1), 0);
  EXPECT_EQ(boxes, std::vector<std::string>{"Image Load Error"});
  p.SetMessageBoxHandler(nullptr, nullptr);
}

TEST_F(HostApiTest, NewDllAndDeleteDllRefuseNullPointers) {
  CInterfaceTemplate* pInstance = nullptr;
  EXPECT_EQ(p.DeleteDll(&pInstance), 0);
  EXPECT_EQ(pInstance, nullptr);
  EXPECT_EQ(p.NewDll(nullptr, &pInstance, 1), 0);
  EXPECT_EQ(pInstance, nullptr);
}

TEST_F(HostApiTest, AnInstanceNeverInitialisedStopsAtOnceOnItsWorker) {
  CTestHost host;
  CInterfaceTemplate* pInstance = nullptr;
  ASSERT_EQ(p.NewDll(&host, &pInstance, 1), 1);
  ASSERT_NE(pInstance, nullptr);
  int nWait = -1;
  std::thread worker([&] { nWait = pInstance->WaitForPhone(); });
  worker.join();
  EXPECT_EQ(nWait, 0);
  EXPECT_EQ(host.Notes(), (std::vector<SNote>{{8, 0, "STOP (1)"}}));

  // The remaining slots answer as the interface says, also after Initialize and Stop.
  EXPECT_EQ(pInstance->Initialize(0), 1);
  EXPECT_EQ(pInstance->SetWaitTimer(0), 1);
  EXPECT_EQ(pInstance->SetWaitTimer(1), 1);
  EXPECT_EQ(pInstance->Stop(), 1);
  EXPECT_EQ(pInstance->WaitForPhone(), 0);
  char szInfo[400] = "unchanged";
  EXPECT_EQ(pInstance->GetPhoneInfo(3, szInfo), 1);
  EXPECT_STREQ(szInfo, "unchanged");
  EXPECT_EQ(pInstance->GetPhoneInfo(0, szInfo), 1);
  EXPECT_STREQ(szInfo, "");
  EXPECT_EQ(pInstance->Download(), 0);  // no phone attached
  EXPECT_EQ(p.PumpMessages(0), 0);
  EXPECT_EQ(host.Notes().size(), 2u);

  EXPECT_EQ(p.DeleteDll(&pInstance), 1);
  EXPECT_EQ(pInstance, nullptr);
}

// A phone is plugged into COM41 once the port has seen it empty: the port's name file is a FIFO, so the
// test knows exactly which listing reads which name. The first listing (the release test) finds a port
// of another device, the next (the attach test) the phone's. The phone port itself never opens (it is
// /dev/null, not a terminal), so the identity reads fail and the run ends with an error report, which
// the dialog delivers on the thread that created the instance.
TEST_F(HostApiTest, AnAttachedPhoneIsIdentifiedAndItsRunReportedOnTheCreatingThread) {
  ASSERT_FALSE(s_strDeviceDir.empty());
  signal(SIGPIPE, SIG_IGN);
  const std::string strPort = s_strDeviceDir + "/COM41";
  const std::string strName = strPort + ".name";
  ASSERT_EQ(symlink("/dev/null", strPort.c_str()), 0);
  ASSERT_EQ(mkfifo(strName.c_str(), 0600), 0);
  p.SetParameter(1, 1);
  p.SetParameter(20, 21);

  // Serves the name to every listing that opens it: the first gets the other device, all later ones the
  // phone. A serve that lands while the first listing still reads only adds a line it never reads.
  std::atomic<bool> bServe{true};
  std::thread server([&] {
    for (int n = 0;; ++n) {
      const int fd = open(strName.c_str(), O_WRONLY);  // returns when a listing opens the name
      if (fd < 0) return;
      const char* pszName = n == 0 ? "Some Modem (COM41)\n" : "QXK Mobile USB Serial Port (COM41)\n";
      const bool bStop = !bServe;
      if (!bStop && write(fd, pszName, strlen(pszName)) < 0) {
        // The listing closed first; it had its line.
      }
      close(fd);
      if (bStop) return;
    }
  });

  CTestHost host;
  CInterfaceTemplate* pInstance = nullptr;
  ASSERT_EQ(p.NewDll(&host, &pInstance, 1), 1);
  std::atomic<bool> bDone{false};
  int nWait = -1, nDownload = -1;
  std::thread::id workerId;
  std::thread worker([&] {
    workerId = std::this_thread::get_id();
    pInstance->Initialize(0);
    nWait = pInstance->WaitForPhone();
    if (nWait == 1) nDownload = pInstance->Download();
    bDone = true;
  });
  for (int i = 0; i < 6000 && !bDone; ++i) p.PumpMessages(10);
  if (!bDone) {
    ADD_FAILURE() << "the port never attached";
    pInstance->Stop();
  }
  worker.join();
  // The stop comes first: a reader of our own then only lets the server's open return, whether it is in
  // it already or not. Were the server still serving, it would fill that reader, which nobody reads,
  // and block in write for good.
  bServe = false;
  const int fdStop = open(strName.c_str(), O_RDONLY | O_NONBLOCK);
  server.join();
  close(fdStop);
  while (p.PumpMessages(0) > 0) {
  }

  EXPECT_EQ(nWait, 1);
  EXPECT_EQ(nDownload, 0);
  const auto notes = host.Notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].nCode, 16);  // identification, told by the worker itself
  EXPECT_EQ(notes[0].thread, workerId);
  bool bError = false;
  for (size_t i = 1; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].thread, std::this_thread::get_id()) << notes[i].strText;
    bError |= notes[i].nCode == 3 && notes[i].strText.rfind("-.ERROR ", 0) == 0;
  }
  EXPECT_TRUE(bError);
  EXPECT_EQ(p.DeleteDll(&pInstance), 1);
  p.SetParameter(1, 2);
  std::filesystem::remove(strPort);
  std::filesystem::remove(strName);
}

}  // namespace
