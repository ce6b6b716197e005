// A host written only against the public header: it loads the built libqx512a.so with dlopen and drives
// it through the exported functions and the interface class.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qx512a/plugin_api.h"

namespace {

struct SNote {
  int nCode;
  int nValue;
  std::string strText;
  bool operator==(const SNote&) const = default;
};

class CTestHost : public CHostCallback {
 public:
  int Notify(int nCode, int nValue, const char* pszText) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_notes.push_back({nCode, nValue, pszText ? pszText : "<null>"});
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
    // Read by the library on first use: keeps any wait it might make short.
    setenv("QXFLASH_TIME_SCALE", "0.01", 1);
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
  }
  void SetUp() override {
    ASSERT_NE(s_plugin.hLib, nullptr) << dlerror();
    ASSERT_TRUE(p.GetDefinedData && p.SetParameter && p.GetParameter && p.NewDll && p.DeleteDll &&
                p.PreviousLoad && p.PumpMessages && p.SetMessageBoxHandler);
  }

  static SPlugin s_plugin;
  const SPlugin& p = s_plugin;
};

SPlugin HostApiTest::s_plugin;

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

}  // namespace
