// The port instance's wait phases, identification and Download, driven through fakes of its seams. The
// waits run on the scaled clock: a 1000 ms poll takes about 1 ms, so a 40 s limit passes in ~40 ms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/message_sink.h"
#include "platform/serial_port.h"
#include "platform/settings.h"
#include "plugin/biz_download.h"
#include "plugin/result_codes.h"
#include "plugin_fakes.h"
#include "portbox/pebble_comm.h"
#include "support/files.h"

namespace {

using qxtest::Note;
using qxtest::SNote;

class PortInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { qx::SetTimeScale(0.001); }
  void TearDown() override { qx::SetTimeScale(1.0); }

  std::unique_ptr<CBizDownload> MakePort(int nPort = 1) {
    auto p = std::make_unique<CBizDownload>(nPort, env.Seams());
    p->SetHost(&host);
    return p;
  }
  // The box and relay calls of a run (the per-poll BoxOpen calls left out).
  std::vector<std::string> RecoveryCalls() const {
    std::vector<std::string> out;
    for (const auto& c : env.log.Calls())
      if (c.rfind("BoxClose", 0) == 0 || c.rfind("BoxReset", 0) == 0 || c.rfind("ControlReset", 0) == 0)
        out.push_back(c);
    return out;
  }

  qxtest::SPortEnv env;
  qxtest::CRecordingHost host;
};

TEST_F(PortInstanceTest, NeverInitialisedStopsAtOnce) {
  auto port = MakePort();
  EXPECT_EQ(port->WaitForPhone(), 0);
  EXPECT_EQ(host.Notes(), std::vector<SNote>{Note(8, 0, "STOP (1)")});
  EXPECT_TRUE(env.log.Calls().empty());
}

struct SWaitCase {
  const char* desc;
  int nTransport;
  bool bPresent;       // USB port listed / box connected, for the whole run
  int nControlResult;  // relay answer
  std::vector<SNote> notes;
  std::vector<std::string> recovery;
};
void PrintTo(const SWaitCase& c, std::ostream* os) { *os << c.desc; }

class WaitLimitTest : public PortInstanceTest, public ::testing::WithParamInterface<SWaitCase> {};

TEST_P(WaitLimitTest, ReportsAfterTheLimitWithTheRecoveryStagesOfItsTransport) {
  const SWaitCase& c = GetParam();
  qxtest::CHostParams params(c.nTransport, 21);
  env.portTest.present = c.bPresent;
  env.portBox.connected = c.bPresent;
  env.controlPort.result = c.nControlResult;
  auto port = MakePort();
  port->Initialize(0);
  // Read before the arm: a tick read after it may be later by more than a virtual second (one real
  // millisecond at this scale), and the lower bounds below would no longer hold.
  const uint32_t dwArmed = qx::GetTickCount();
  port->SetWaitTimer(0);

  EXPECT_EQ(port->WaitForPhone(), 0);
  const auto notes = host.Notes();
  EXPECT_EQ(notes, c.notes);
  EXPECT_EQ(RecoveryCalls(), c.recovery);
  ASSERT_FALSE(notes.empty());
  // Lower bounds only: each limit counts 40 s from the (re-)arm; the box reset waits 20 s, the relay 15 s.
  EXPECT_GT(notes[0].dwTick - dwArmed, 40000u);
  if (notes.size() == 4) {
    EXPECT_GT(notes[1].dwTick - notes[0].dwTick, 60000u);
    EXPECT_GE(notes[2].dwTick - notes[1].dwTick, 15000u);
    EXPECT_GT(notes[3].dwTick - notes[2].dwTick, 40000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitLimitTest,
    ::testing::Values(SWaitCase{"UsbPhoneNeverLeaves",
                                1,
                                true,
                                1,
                                {Note(3, 0, "DISCONNECT TIMEOUT")},
                                {"BoxClose 41", "BoxReset 41"}},
                      SWaitCase{"UsbNoPhone", 1, false, 1, {Note(3, 0, "WAIT TIMEOUT")}, {}},
                      SWaitCase{"BoxNoPhoneAllStages",
                                2,
                                false,
                                1,
                                {Note(2, 0, "Pebble Port Reset..."), Note(2, 0, "Control Port Reset Start"),
                                 Note(2, 0, "Control Port Reset End"), Note(3, 0, "WAIT TIMEOUT")},
                                {"BoxClose 41", "BoxReset 41", "ControlReset 41 103"}},
                      SWaitCase{"BoxNoPhoneRelayFails",
                                2,
                                false,
                                0,
                                {Note(2, 0, "Pebble Port Reset..."), Note(2, 0, "Control Port Reset Start"),
                                 Note(3, 0, "WAIT TIMEOUT")},
                                {"BoxClose 41", "BoxReset 41", "ControlReset 41 103"}}),
    [](const auto& info) { return info.param.desc; });

TEST_F(PortInstanceTest, BoxPhoneNeverLeavingClosesTheLinkAndPowerCyclesTheBox) {
  qxtest::CHostParams params(2, 21);
  env.portBox.connected = 1;
  auto port = MakePort();
  port->Initialize(0);
  port->SetWaitTimer(0);
  EXPECT_EQ(port->WaitForPhone(), 0);
  const auto calls = RecoveryCalls();
  // Every poll closes the connected link; the limit then power-cycles the port.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2], "BoxClose 41");
  EXPECT_EQ(calls.back(), "BoxReset 41");
}

TEST_F(PortInstanceTest, WithoutTheTimerItWaitsUntilStopFromAnotherThread) {
  qxtest::CHostParams params(1, 21);
  auto port = MakePort();
  port->Initialize(0);
  std::thread worker([&] { EXPECT_EQ(port->WaitForPhone(), 0); });
  // Far beyond 40 s of virtual time without the limit firing.
  ASSERT_TRUE(env.log.WaitFor("IsPresent 41", 60));
  port->Stop();
  worker.join();
  EXPECT_EQ(host.Notes(), std::vector<SNote>{Note(8, 0, "STOP (2)")});
}

TEST_F(PortInstanceTest, DisarmedTimerAndStopDuringRelease) {
  qxtest::CHostParams params(1, 21);
  env.portTest.present = true;
  auto port = MakePort();
  port->Initialize(0);
  port->SetWaitTimer(0);
  port->SetWaitTimer(1);
  std::thread worker([&] { EXPECT_EQ(port->WaitForPhone(), 0); });
  ASSERT_TRUE(env.log.WaitFor("IsPresent 41", 60));
  port->Stop();
  worker.join();
  EXPECT_EQ(host.Notes(), std::vector<SNote>{Note(8, 0, "STOP (1)")});
}

struct SIdCase {
  const char* desc;
  int nTransport;
  int nHost;
  int nBootMode;
  std::deque<std::string> factoryInfo;
  std::deque<std::string> dloadInfo;
  std::deque<bool> openResults;
  int nListingFailures;
  int nResult;
  std::vector<SNote> notes;
  std::string strInfo0;
  std::string strInfo1;
  size_t nDloadReads;
  size_t nOpens;  // phone port opens: the box attach's, the identification's
};
void PrintTo(const SIdCase& c, std::ostream* os) { *os << c.desc; }

class IdentifyTest : public PortInstanceTest, public ::testing::WithParamInterface<SIdCase> {};

TEST_P(IdentifyTest, NotifiesAndStoresTheIdentityOfItsVariant) {
  const SIdCase& c = GetParam();
  qxtest::CHostParams params(c.nTransport, c.nHost);
  // Gone on the first test, attached on the next.
  env.portTest.script = {false};
  env.portTest.present = true;
  env.portTest.throwsLeft = c.nListingFailures;
  env.portBox.connectedScript = {0};
  env.portBox.connected = 1;
  env.script.nBootMode = c.nBootMode;
  env.script.factoryInfo = c.factoryInfo;
  env.script.dloadInfo = c.dloadInfo;
  env.script.openResults = c.openResults;
  auto port = MakePort();
  port->Initialize(0);

  EXPECT_EQ(port->WaitForPhone(), c.nResult);
  EXPECT_EQ(host.Notes(), c.notes);
  char szInfo[CBizDownload::kPhoneInfoSize];
  EXPECT_EQ(port->GetPhoneInfo(0, szInfo), 1);
  EXPECT_STREQ(szInfo, c.strInfo0.c_str());
  EXPECT_EQ(port->GetPhoneInfo(1, szInfo), 1);
  EXPECT_STREQ(szInfo, c.strInfo1.c_str());
  EXPECT_EQ(env.log.Count("GetFactoryInfoDload"), c.nDloadReads);
  EXPECT_EQ(env.log.Count("OpenPort 41"), c.nOpens);
  EXPECT_EQ(env.log.Count("Create 41 mode 1"), 1u);
}

const std::string kInfo = "ABC1234567890DEFG";
const std::string kDloadInfo = "DLOADINFO00000017";
const std::string kDloadImei = "123456789012345";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifyTest,
    ::testing::Values(
        // desc, transport, host, boot mode, DIAG info, DLOAD info, opens, listing failures,
        // result, notes, info 0, info 1, DLOAD reads, port opens
        SIdCase{"A_DloadReadsAgainUnless17", 2, 21, 2, {kInfo}, {"DLOAD_READ_FAIL", kDloadInfo}, {}, 0,
                1, {Note(5, 0, kDloadInfo)}, kDloadInfo, kDloadImei, 2, 2},
        SIdCase{"A_Dload17AtOnce", 2, 21, 2, {kInfo}, {kDloadInfo}, {}, 0,
                1, {Note(5, 0, kDloadInfo)}, kDloadInfo, kDloadImei, 1, 2},
        SIdCase{"A_Diag", 2, 21, 1, {kInfo}, {kDloadInfo}, {}, 0,
                1, {Note(5, 0, kInfo)}, kInfo, "", 0, 2},
        // The attach opens the link; the identification's reopen fails: logged only.
        SIdCase{"A_ReopenFails", 2, 21, 1, {kInfo}, {kDloadInfo}, {true, false}, 0,
                0, {}, "", "", 0, 2},
        SIdCase{"B_DiagText", 1, 21, 1, {kInfo}, {kDloadInfo}, {}, 0,
                1, {Note(16, 0, kInfo)}, "", "", 0, 1},
        SIdCase{"B_NotActiveUnchanged", 1, 21, 1, {"NOT_ACTIVE"}, {kDloadInfo}, {}, 0,
                1, {Note(16, 0, "NOT_ACTIVE")}, "", "", 0, 1},
        SIdCase{"B_DiagReadFailFallsBack", 1, 21, 1, {"DIAG_READ_FAIL"}, {kDloadInfo}, {}, 0,
                1, {Note(16, 0, kDloadInfo)}, "", kDloadImei, 1, 1},
        // A port that does not open is read anyway: the reads give their placeholders.
        SIdCase{"B_OpenFailsReadsAnyway", 1, 21, 1, {"DIAG_READ_FAIL"}, {"DLOAD_READ_FAIL"}, {false}, 0,
                1, {Note(16, 0, "DLOAD_READ_FAIL")}, "", kDloadImei, 1, 1},
        SIdCase{"B_ListingFailsFirst", 1, 21, 1, {kInfo}, {kDloadInfo}, {}, 2,
                1, {Note(2, 0, "DIS: Exception"), Note(2, 0, "DIS: Exception"), Note(16, 0, kInfo)}, "", "", 0, 1},
        SIdCase{"C_Diag", 1, 20, 1, {kInfo}, {kDloadInfo}, {}, 0,
                1, {Note(16, 0, "")}, kInfo, "350000000000001", 0, 1},
        SIdCase{"C_Dload", 1, 20, 2, {kInfo}, {kDloadInfo}, {}, 0,
                1, {Note(16, 0, "")}, kDloadInfo, kDloadImei, 1, 1},
        SIdCase{"C_BoxDiag", 2, 20, 1, {kInfo}, {kDloadInfo}, {}, 0,
                1, {Note(16, 0, "")}, kInfo, "350000000000001", 0, 2}),
    [](const auto& info) { return info.param.desc; });
// clang-format on

// The first phone of a port leaves both identity strings filled; the next one's identification leaves
// them alone (no download-mode fallback, a phone port that does not open). Its record must not carry
// the first phone's strings.
struct SNextPhoneCase {
  const char* desc;
  int nTransport;
  int nHost;
  int nBootMode;
  std::deque<std::string> firstInfo;  // DIAG answers to the first phone's reads
  std::deque<bool> nextOpens;         // phone port opens of the next phone
  int nNextResult;
};
void PrintTo(const SNextPhoneCase& c, std::ostream* os) { *os << c.desc; }

class NextPhoneTest : public PortInstanceTest, public ::testing::WithParamInterface<SNextPhoneCase> {};

TEST_P(NextPhoneTest, StartsWithoutThePreviousPhonesIdentity) {
  const SNextPhoneCase& c = GetParam();
  qxtest::CHostParams params(c.nTransport, c.nHost);
  env.script.nBootMode = c.nBootMode;
  env.script.factoryInfo = c.firstInfo;
  auto port = MakePort();
  char szInfo0[CBizDownload::kPhoneInfoSize];
  char szInfo1[CBizDownload::kPhoneInfoSize];
  auto identify = [&] {
    // Gone on the first test, attached on the next.
    env.portTest.script = {false};
    env.portTest.present = true;
    env.portBox.connectedScript = {0};
    env.portBox.connected = 1;
    port->Initialize(0);
    const int nResult = port->WaitForPhone();
    port->GetPhoneInfo(0, szInfo0);
    port->GetPhoneInfo(1, szInfo1);
    return nResult;
  };
  ASSERT_EQ(identify(), 1);
  ASSERT_STRNE(szInfo0[0] ? szInfo0 : szInfo1, "");

  env.script.factoryInfo = {kInfo};
  env.script.openResults = c.nextOpens;
  EXPECT_EQ(identify(), c.nNextResult);
  EXPECT_STREQ(szInfo0, "");
  EXPECT_STREQ(szInfo1, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, NextPhoneTest,
    ::testing::Values(
        // desc, transport, host, boot mode, first phone's DIAG answers, next phone's opens, next result
        SNextPhoneCase{"B_FallbackThenDiag", 1, 21, 1, {"DIAG_READ_FAIL"}, {}, 1},
        SNextPhoneCase{"C_PortDoesNotOpen", 1, 20, 1, {kInfo}, {false}, 1},
        SNextPhoneCase{"A_ReopenFails", 2, 21, 2, {kInfo}, {true, false}, 0}),
    [](const auto& info) { return info.param.desc; });
// clang-format on

TEST_F(PortInstanceTest, BoxAttachNeedsTheLinkAndAnOpenPhonePort) {
  qxtest::CHostParams params(2, 21);
  auto port = MakePort();
  auto& dlg = port->Dialog();
  env.portBox.openResult = -252;
  EXPECT_EQ(dlg.AttachPhone(), 0);
  env.portBox.openResult = 0;
  env.portBox.connected = 0;
  EXPECT_EQ(dlg.AttachPhone(), 0);
  env.portBox.connected = 1;
  env.script.openResults = {false};
  EXPECT_EQ(dlg.AttachPhone(), 0);
  EXPECT_EQ(dlg.m_pController, nullptr);
  env.controllers.fail = true;
  EXPECT_EQ(dlg.AttachPhone(), 0);
  env.controllers.fail = false;
  EXPECT_EQ(dlg.AttachPhone(), 1);
  EXPECT_NE(dlg.m_pController, nullptr);
}

// Another program holds the box link's listening port (say a second station host on the same box).
// Whether that shows while waiting for the previous phone to leave or for the next to come, the port
// says so and stops for good: it never takes the other program's phone, also once it could listen.
struct SBoxTakenCase {
  const char* desc;
  std::deque<int> openScript;  // box opens; then every open would succeed with a phone connected
};
void PrintTo(const SBoxTakenCase& c, std::ostream* os) { *os << c.desc; }

class BoxPortTakenTest : public PortInstanceTest, public ::testing::WithParamInterface<SBoxTakenCase> {};

TEST_P(BoxPortTakenTest, ReportsItAndNeverTakesAPhone) {
  qxtest::CHostParams params(2, 21);
  env.portBox.openScript = GetParam().openScript;
  env.portBox.connectedScript = {0};
  env.portBox.connected = 1;
  auto port = MakePort();
  port->Initialize(0);
  port->SetWaitTimer(0);
  EXPECT_EQ(port->WaitForPhone(), 0);
  const size_t nOpens = env.log.Count("BoxOpen 41");
  EXPECT_EQ(nOpens, GetParam().openScript.size());

  port->Initialize(0);
  port->SetWaitTimer(0);
  EXPECT_EQ(port->WaitForPhone(), 0);
  const std::string strText = "BOX PORT " + std::to_string(PebbleListenPort(41)) + " IN USE";
  EXPECT_EQ(host.Notes(), (std::vector<SNote>{Note(3, 0, strText), Note(3, 0, strText)}));
  EXPECT_EQ(env.log.Count("BoxOpen 41"), nOpens);
  EXPECT_EQ(env.log.Count("Create 41 mode 1"), 0u);
  EXPECT_TRUE(RecoveryCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BoxPortTakenTest,
                         ::testing::Values(SBoxTakenCase{"WhileWaitingForRelease", {PEBBLE_ERR_ADDR}},
                                           SBoxTakenCase{"WhileWaitingForAttach", {0, PEBBLE_ERR_ADDR}}),
                         [](const auto& info) { return info.param.desc; });

TEST_F(PortInstanceTest, PhoneInfoIsCutTo399CharactersAndUndefinedArgumentsThrow) {
  auto port = MakePort();
  port->Dialog().m_strInfo0 = std::string(500, 'x');
  char szInfo[CBizDownload::kPhoneInfoSize + 8];
  std::memset(szInfo, '#', sizeof szInfo);
  EXPECT_EQ(port->GetPhoneInfo(0, szInfo), 1);
  EXPECT_EQ(std::strlen(szInfo), 399u);
  EXPECT_EQ(szInfo[CBizDownload::kPhoneInfoSize], '#');

  std::memset(szInfo, '#', sizeof szInfo);
  EXPECT_EQ(port->GetPhoneInfo(3, szInfo), 1);
  EXPECT_EQ(szInfo[0], '#');
  EXPECT_THROW(port->GetPhoneInfo(2, szInfo), CQxFailure);
  EXPECT_THROW(port->GetPhoneInfo(0, nullptr), CQxFailure);
  EXPECT_THROW(port->SetWaitTimer(2), CQxFailure);
}

struct SDownloadCase {
  const char* desc;
  int nTransport;
  int nHost;
  std::deque<int> runResults;
  int nResult;
  std::vector<std::string> calls;
  std::vector<SNote> notes;
};
void PrintTo(const SDownloadCase& c, std::ostream* os) { *os << c.desc; }

class DownloadTest : public PortInstanceTest, public ::testing::WithParamInterface<SDownloadCase> {};

TEST_P(DownloadTest, RunsOnceOrTwiceWithAPowerCycleBetween) {
  const SDownloadCase& c = GetParam();
  qxtest::CHostParams params(c.nTransport, c.nHost);
  env.script.runResults = c.runResults;
  auto port = MakePort();
  port->Dialog().m_pController = std::make_unique<qxtest::CFakeController>(env.script, env.log);

  EXPECT_EQ(port->Download(), c.nResult);
  EXPECT_EQ(env.log.Calls(), c.calls);
  EXPECT_EQ(host.Notes(), c.notes);
  ASSERT_FALSE(env.script.params.empty());
  for (const ST_DL_PARAM& p : env.script.params) {
    EXPECT_EQ(p.pWnd, port->Dialog().Window());
    EXPECT_EQ(p.nMode, 1);
    EXPECT_EQ(p.strName, "");
    EXPECT_EQ(p.nComPort, 41);
    EXPECT_EQ(p.dwImageMask, 0x7010148u);
    EXPECT_EQ(p.dwOption, 0x1800u);
    EXPECT_EQ(p.nMsgId, 0x8001u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadTest,
    ::testing::Values(SDownloadCase{"BoxStationFirstAttempt", 2, 21, {1}, 1, {"RunDownload 1"}, {}},
                      SDownloadCase{"BoxStationSecondAttempt",
                                    2,
                                    21,
                                    {0, 1},
                                    1,
                                    {"RunDownload 1", "BoxClose 41", "BoxReset 41", "RunDownload 0"},
                                    {Note(2, 0, "Pebble Port Reset...")}},
                      SDownloadCase{"BoxStationBothFail",
                                    2,
                                    21,
                                    {0, 0},
                                    0,
                                    {"RunDownload 1", "BoxClose 41", "BoxReset 41", "RunDownload 0"},
                                    {Note(2, 0, "Pebble Port Reset...")}},
                      SDownloadCase{"UsbStationOnce", 1, 21, {0}, 0, {"RunDownload 0"}, {}},
                      SDownloadCase{"BoxOtherHostOnce", 2, 20, {1}, 1, {"RunDownload 0"}, {}}),
    [](const auto& info) { return info.param.desc; });

TEST_F(PortInstanceTest, DownloadWithoutAnAttachedPhoneFailsWithoutPowerCycle) {
  qxtest::CHostParams params(2, 21);
  auto port = MakePort();
  EXPECT_EQ(port->Download(), 0);
  EXPECT_TRUE(env.log.Calls().empty());
  EXPECT_TRUE(host.Notes().empty());
}

// The real controller of a phone whose port is open (a pseudo-terminal nobody answers on) after a run
// pointed it at the dialog: deleting the instance closes the port, which says "Close Port" through the
// dialog as it goes. That must neither touch a destroyed window nor reach the host.
TEST_F(PortInstanceTest, DeletingAnInstanceWhosePhonePortIsOpenNotifiesNoOne) {
  qxtest::CHostParams params(1, 20);
  const qxtest::TempDir tmp("qx-port-instance");
  const std::filesystem::path& dir = tmp.Path();
  const std::string strOldDir = qx::GetSettings().DeviceDir();
  qx::GetSettings().Set("device_dir", dir.string());
  std::string strSlave;
  const int fdMaster = qx::PtyOpenMaster(&strSlave);
  ASSERT_GE(fdMaster, 0);
  std::filesystem::create_symlink(strSlave, dir / "COM41");

  auto port = MakePort();
  ST_DL_PARAM param;
  param.nMode = 1;
  param.nComPort = 41;
  auto pCtrl = qx::DefaultPortSeams().pControllers->Create(param);
  ASSERT_NE(pCtrl, nullptr);
  ASSERT_TRUE(pCtrl->OpenPort(41));
  param.pWnd = port->Dialog().Window();
  param.nMsgId = kStepMessageId;
  pCtrl->SetParam(param);
  port->Dialog().m_pController = std::move(pCtrl);

  CInterfaceTemplate* pInstance = port.release();
  EXPECT_EQ(DeleteDll(&pInstance), 1);
  EXPECT_EQ(pInstance, nullptr);
  EXPECT_EQ(qx::PumpThreadMessages(0), 0);
  EXPECT_TRUE(host.Notes().empty());

  ::close(fdMaster);
  qx::GetSettings().Set("device_dir", strOldDir);
}

}  // namespace
