// Host notification: the dialog's step and copy-data handlers, the message ordering between worker and
// dialog thread, and the message output's progress arithmetic.
#include <gtest/gtest.h>

#include <thread>

#include "platform/message_sink.h"
#include "plugin/biz_download.h"
#include "plugin/msg_output.h"
#include "plugin/result_codes.h"
#include "plugin_fakes.h"

namespace {

using qxtest::Note;
using qxtest::SNote;

// One step message and what must come of it: the host number in force, the two message parameters,
// the notifications in order and the value Send returns. The meaning of lParam depends on the
// step: an error number for step 100, a position for 205, a table index for 300 to 302.
struct SStepCase {
  const char* desc;
  int nHost;
  uintptr_t nStep;
  intptr_t lParam;
  std::vector<SNote> notes;
  intptr_t nResult;
};
// GoogleTest finds this by argument lookup and prints the description of a failing case instead of
// its raw bytes.
void PrintTo(const SStepCase& c, std::ostream* os) { *os << c.desc; }

class StepMessageTest : public ::testing::TestWithParam<SStepCase> {};

TEST_P(StepMessageTest, TurnsEachStepIntoItsNotifications) {
  const SStepCase& c = GetParam();
  qxtest::CHostParams params(1, c.nHost);
  qxtest::SPortEnv env;
  qxtest::CRecordingHost host;
  // Declared after the environment and the host, so it is destroyed before them and never outlives
  // what it points to.
  CBizDownload port(1, env.Seams());
  port.SetHost(&host);
  // Sent from the owner thread: handled before Send returns.
  EXPECT_EQ(port.Dialog().Window()->Send(kStepMessageId, c.nStep, c.lParam), c.nResult);
  EXPECT_EQ(host.Notes(), c.notes);
}

std::vector<SStepCase> StepCases() {
  std::vector<SStepCase> v = {
      {"BatteryLevel", 21, 1, 87, {Note(2, 0, "Battery Level")}, 1},
      {"EraseModule", 21, 3, 0, {Note(2, 0, "Erase Module")}, 1},
      {"ChangeDload", 21, 4, 0, {Note(2, 0, "Change Dload")}, 1},
      {"WriteRam", 21, 5, 0, {Note(2, 0, "Write RAM")}, 1},
      {"WriteFlash", 21, 7, 0, {Note(2, 0, "Write Flash")}, 1},
      {"FirstReset", 21, 8, 0, {Note(2, 0, "Reset")}, 1},
      {"WriteModule", 21, 10, 0, {Note(2, 0, "Write Module")}, 1},
      {"SecondReset", 21, 11, 0, {Note(2, 0, "Reset")}, 1},
      {"OkStation", 21, 12, 0, {Note(2, 0, "OK"), Note(4, 100, "")}, 1},
      {"OkOtherHost", 20, 12, 0, {Note(2, 0, "OK")}, 1},
      {"EraseMedia", 21, 13, 0, {Note(2, 0, "Erase Media")}, 1},
      {"WriteMedia", 21, 14, 0, {Note(2, 0, "Write Media")}, 1},
      {"LoadBin", 21, 206, 0, {Note(2, 0, "Load Bin")}, 1},
      {"ErrorStation", 21, 100, 1015, {Note(3, 0, "-.ERROR 1015 : NO IMAGE")}, 1},
      {"ErrorOtherHost", 20, 100, 1015, {Note(2, 0, "-.ERROR 1015 : NO IMAGE")}, 1},
      {"ErrorOpenPort", 21, 100, 6, {Note(3, 0, "-.ERROR 6 : OPEN PORT")}, 1},
      {"ErrorWithLineFeed", 21, 100, 4003, {Note(3, 0, "-.ERROR 4003 : DLOAD STEP\n AUTHMARK")}, 1},
      {"ErrorWithoutText", 21, 100, 3007, {Note(3, 0, "-.ERROR 3007 : ")}, 1},
      {"ErrorNegative", 21, 100, -1, {Note(3, 0, "-.ERROR -1 : ")}, 1},
      {"Progress", 21, 205, 37, {Note(65535, 0, "0"), Note(1, 37, "")}, 1},
      {"RegionH3G", 21, 300, 1, {Note(2, 0, "H3G - UK")}, 1},
      {"RegionOrgLast", 21, 301, 47, {Note(2, 0, "ORG - BE")}, 1},
      {"RegionVdfFirst", 21, 302, 0, {Note(2, 0, "VDF - XX")}, 1},
      {"RegionOutOfRange", 21, 300, 48, {Note(2, 0, "H3G - ??")}, 1},
      {"RegionNegative", 21, 302, -1, {Note(2, 0, "VDF - ??")}, 1},
  };
  // These values lie below, between and above the known steps. Each gives two notes and, unlike a
  // known step, the result 0.
  for (uintptr_t nStep : {0, 2, 6, 9, 15, 99, 101, 204, 207, 299, 303, 0x10000})
    v.push_back({"Unknown", 21, nStep, 0, {Note(2, 0, "-.Unknown"), Note(3, 0, "")}, 0});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, StepMessageTest, ::testing::ValuesIn(StepCases()), [](const auto& info) {
  // Test names must be unique, and "Unknown" occurs many times, so the step and the index are
  // appended, as in BatteryLevel_1_0.
  return std::string(info.param.desc) + "_" + std::to_string(info.param.nStep) + "_" +
         std::to_string(info.index);
});

TEST(DialogTest, CopyDataOfClasses0To3BecomesAStatusTextOthersAreRefused) {
  qxtest::SPortEnv env;
  qxtest::CRecordingHost host;
  CBizDownload port(1, env.Seams());
  port.SetHost(&host);
  CWnd* pWnd = port.Dialog().Window();
  // The class decides only whether the text is accepted. It does not show in the note, so all four
  // calls produce the same one.
  for (uintptr_t nClass : {0, 1, 2, 3}) EXPECT_EQ(pWnd->SendCopyData(nClass, "COM41"), 1);
  EXPECT_EQ(pWnd->SendCopyData(4, "x"), 0);
  EXPECT_EQ(pWnd->SendCopyData(7, "x"), 0);
  // Other messages (the EFS client's WM_USER + 100) have no effect.
  EXPECT_EQ(pWnd->Send(qx::kWmUser + 100, 1, 2), 0);
  EXPECT_EQ(host.Notes(), std::vector<SNote>(4, Note(2, 0, "COM41")));
}

TEST(DialogTest, WorkerMessagesArriveInOrderOnTheOwnerThread) {
  qxtest::CHostParams params(1, 21);
  qxtest::SPortEnv env;
  qxtest::CRecordingHost host;
  CBizDownload port(1, env.Seams());
  port.SetHost(&host);
  CWnd* pWnd = port.Dialog().Window();
  // Written by the worker and read after the join, which makes the plain variable sufficient. The
  // start value -1 cannot be mistaken for either result of a step.
  intptr_t nSent = -1;
  std::thread worker([&] {
    CMsgOutput out;
    out.SetTargetEx(pWnd, kStepMessageId, TYPE_WPARAM_WRITE_TO_FLASH, 41);
    // With a maximum of 2, the init posts position 0 and the step, at 50 %, posts position 1. Each
    // position becomes two notes, (65535, 0) and (1, position), which makes the first four of the
    // eight expected.
    out.ProgressInit(TYPE_WPARAM_PROGRESS, 2);
    out.ProgressStep(TYPE_WPARAM_PROGRESS, 1);
    // Sent: the worker waits here until the dialog has handled everything posted before it.
    CorvoFunction(&out, 3, "FLASHING %s", "AMSS");
    // A second synchronous message: the OK step below is posted only after the dialog has answered
    // this one, so "Reset" has to come before "OK".
    nSent = pWnd->Send(kStepMessageId, TYPE_WPARAM_RESET_THE_PHONE_1ST, 0);
    pWnd->Post(kStepMessageId, TYPE_WPARAM_UPGRADE_OK, 0);
  });
  // Eight notes are expected: four from progress, one text, one reset and two from the OK step.
  // The count bounds the wait to about 60 s if some never arrive.
  for (int i = 0; i < 6000 && host.Notes().size() < 8; ++i) qx::PumpThreadMessages(10);
  worker.join();
  EXPECT_EQ(host.Notes(), (std::vector<SNote>{Note(65535, 0, "0"), Note(1, 0, ""), Note(65535, 0, "0"),
                                              Note(1, 1, ""), Note(2, 0, "FLASHING AMSS"),
                                              Note(2, 0, "Reset"), Note(2, 0, "OK"), Note(4, 100, "")}));
  EXPECT_EQ(nSent, 1);
  for (const SNote& n : host.Notes()) EXPECT_EQ(n.thread, std::this_thread::get_id());
}

TEST(DialogTest, AHostThatThrowsOrIsMissingIsIgnored) {
  struct CThrowingHost : CHostCallback {
    // An int is thrown because a handler for std::exception would not catch it.
    int Notify(int, int, const char*) override { throw 42; }
  } host;
  qxtest::SPortEnv env;
  CBizDownload port(1, env.Seams());
  EXPECT_EQ(port.NotifyHost(2, 0, "x"), 0);
  // Without a host the notification reports 0, but the step itself still counts as handled and
  // returns 1. The same holds below for the host that throws.
  EXPECT_EQ(port.Dialog().Window()->Send(kStepMessageId, TYPE_WPARAM_UPGRADE_OK, 0), 1);
  EXPECT_EQ(port.SetHost(nullptr), 0);
  port.SetHost(&host);
  EXPECT_EQ(port.NotifyHost(2, 0, "x"), 0);
  EXPECT_EQ(port.Dialog().Window()->Send(kStepMessageId, TYPE_WPARAM_UPGRADE_OK, 0), 1);
}

TEST(DialogTest, DeletingTheInstanceDropsMessagesStillQueued) {
  qxtest::SPortEnv env;
  qxtest::CRecordingHost host;
  auto port = std::make_unique<CBizDownload>(1, env.Seams());
  port->SetHost(&host);
  // Only queued: nothing pumps before the port is destroyed, so a note could come only from a
  // message that outlived its window.
  port->Dialog().Window()->Post(kStepMessageId, TYPE_WPARAM_UPGRADE_OK, 0);
  port.reset();
  qx::PumpThreadMessages(0);
  EXPECT_TRUE(host.Notes().empty());
}

// Records the step messages posted to it.
struct SProgressSink {
  std::vector<std::pair<uintptr_t, intptr_t>> posts;
  // The lambda holds this, so the object must stay where it was built. The vector is declared
  // before the sink and is therefore constructed first and destroyed last, which keeps it valid as
  // long as the handler can run.
  qx::MessageSink sink{[this](const qx::Message& m) -> intptr_t {
    if (m.msg == kStepMessageId) posts.emplace_back(m.wParam, m.lParam);
    return 1;
  }};
};

// The amounts are passed to ProgressStep one call at a time. There can be fewer positions than
// calls, since a call that does not move the position posts nothing.
struct SProgressCase {
  const char* desc;
  uint32_t nMsgId;
  int nMax;
  std::vector<int> amounts;
  std::vector<intptr_t> positions;  // posted lParams, the ProgressInit post first
};
void PrintTo(const SProgressCase& c, std::ostream* os) { *os << c.desc; }

class ProgressTest : public ::testing::TestWithParam<SProgressCase> {};

TEST_P(ProgressTest, PositionFollowsThePercentageOneStepAtATime) {
  const SProgressCase& c = GetParam();
  SProgressSink target;
  CMsgOutput out;
  out.SetTargetEx(&target.sink, c.nMsgId, TYPE_WPARAM_WRITE_TO_FLASH, 41);
  out.ProgressInit(TYPE_WPARAM_PROGRESS, c.nMax);
  for (int n : c.amounts) out.ProgressStep(TYPE_WPARAM_PROGRESS, n);
  // All posts came from this thread and are already queued, so one pump without waiting delivers
  // the whole sequence.
  qx::PumpThreadMessages(0);
  std::vector<intptr_t> positions;
  for (const auto& [w, l] : target.posts) {
    EXPECT_EQ(w, static_cast<uintptr_t>(TYPE_WPARAM_PROGRESS));
    positions.push_back(l);
  }
  EXPECT_EQ(positions, c.positions);
}

// Both ends are included: Range(0, 100) has 101 values, the one from ProgressInit and 100 steps.
std::vector<intptr_t> Range(intptr_t from, intptr_t to) {
  std::vector<intptr_t> v;
  for (intptr_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// The percentage is only a ceiling for the position. Four steps of 1 out of 4 reach 25, 50, 75 and
// 100 %, yet the position goes 1, 2, 3, 4. With a maximum of 200, the first step is 0.5 %, which
// rounds down to 0 and posts nothing; the second makes 1 % and posts position 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTest,
    ::testing::Values(SProgressCase{"QuarterSteps", kStepMessageId, 4, {1, 1, 1, 1}, {0, 1, 2, 3, 4}},
                      // 100 % at once still moves one position per call, up to 100 and no further.
                      SProgressCase{"ClimbsAfterAJump", kStepMessageId, 1,
                                    [] {
                                      // The first call brings the sum to 100 % and the other 119
                                      // add 0. The position climbs during the first 100 calls, and
                                      // the last 20 post nothing.
                                      std::vector<int> v(120, 0);
                                      v[0] = 1;
                                      return v;
                                    }(),
                                    Range(0, 100)},
                      SProgressCase{"BelowOnePercent", kStepMessageId, 200, {1, 1}, {0, 1}},
                      SProgressCase{"NoSizeNoPositions", kStepMessageId, 0, {1, 1}, {0}},
                      SProgressCase{"NoMessageIdNothingPosted", 0, 4, {1, 1}, {}},
                      // A sum whose percentage no longer fits 32 bits wraps instead of trapping.
                      SProgressCase{"WrappingSum", kStepMessageId, 1, {0x7FFFFFFF, 1}, {0, 1, 2}}),
    [](const auto& info) { return info.param.desc; });

TEST(MsgOutputTest, TextsAreSentCutTo511CharactersOrDroppedWithoutWindow) {
  std::vector<std::pair<uintptr_t, std::string>> texts;
  qx::MessageSink sink([&](const qx::Message& m) -> intptr_t {
    if (m.msg == qx::kWmCopyData) texts.emplace_back(m.copyClass, m.text);
    return 1;
  });
  CMsgOutput out;
  // The result is the length of the formatted text, 10 here, even when there is no window to send
  // it to.
  EXPECT_EQ(CorvoFunction(&out, 3, "Close Port"), 10);
  EXPECT_TRUE(texts.empty());

  out.SetTarget(&sink, 0, 0);
  EXPECT_EQ(CorvoFunction(&out, 1, "COM%d", 41), 5);
  const std::string strLong(600, 'x');
  // The result is the length after the cut, not the 600 characters the full text would need.
  EXPECT_EQ(CorvoFunction(&out, 0, "%s", strLong.c_str()), 511);
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], (std::pair<uintptr_t, std::string>{1, "COM41"}));
  EXPECT_EQ(texts[1].second, std::string(511, 'x'));
}

}  // namespace
