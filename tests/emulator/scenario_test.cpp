// The scenario language: what parses, what is refused, and how rules count.
#include "emulator/scenario.h"

#include <gtest/gtest.h>

#include "emulator/station.h"

namespace qx::emu {
namespace {

// Each row parses into a fresh rule, and a refused line must also leave an error text. The limits
// show in the numbers: COM 300 is above 255, reason 70000 above 65535. For EFS faults the match is
// held against the commands the fault can strike: 4B13 passes as the start of one, while 4B130F00
// is refused for no-space.
TEST(ScenarioTest, RuleLines) {
  struct {
    const char* line;
    bool ok;
    const char* what;
  } const cases[] = {
      {"fault no-answer match=4BFC0400 count=2", true, "plain rule"},
      {"late-answer delay=500", true, "without the leading word"},
      {"fault nak mode=dload reason=0x0107 com=41", true, "hex reason"},
      {"fault late-answer", false, "late answer needs its delay"},
      {"fault ack-late mode=dload match=5010", false, "late record needs its delay"},
      {"fault explode", false, "unknown kind"},
      {"fault no-answer match=4BF", false, "odd hex digits"},
      {"fault no-answer match=zz", false, "not hex"},
      {"fault no-answer com=300", false, "COM number beyond 8 bits"},
      {"fault no-answer mode=sleep", false, "unknown mode"},
      {"fault no-answer count", false, "not key=value"},
      {"fault no-answer colour=red", false, "unknown key"},
      {"fault nak reason=70000", false, "reason beyond 16 bits"},
      {"fault efs-short-write match=4B130500 value=100", true, "EFS fault narrowed to the write"},
      {"fault efs-no-space match=4B13", true, "a match shorter than the EFS command"},
      {"fault efs-short-write match=4BFC0400", false, "match outside the EFS write"},
      {"fault efs-no-space match=4B130F00", false, "a status request cannot run out of space"},
      {"fault efs-size-skew value=70000", false, "skew too large to hold"},
  };
  for (const auto& c : cases) {
    FaultRule r;
    std::string err;
    EXPECT_EQ(ParseFaultRule(c.line, r, &err), c.ok) << c.what << ": " << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.what;
    }
  }
}

TEST(ScenarioTest, FileErrorsNameTheLine) {
  CScenario s;
  std::string err;
  EXPECT_FALSE(s.Parse("# comment\n\nfault no-answer\nfault bogus\n", &err));
  EXPECT_NE(err.find("line 4"), std::string::npos) << err;
  EXPECT_EQ(s.Rules().size(), 1u);
  EXPECT_FALSE(s.LoadFile("/nonexistent/scenario.txt", &err));
}

// Parse takes JSON as well as rule lines. Numbers here are decimal, so reason 263 must come back
// as 0x0107.
TEST(ScenarioTest, JsonScenario) {
  CScenario s;
  std::string err;
  ASSERT_TRUE(s.Parse(R"({"faults": [{"kind": "nak", "mode": "dload", "match": "0C", "reason": 263},
                                     {"kind": "nv-inactive", "item": 550, "com": 42}]})",
                      &err))
      << err;
  ASSERT_EQ(s.Rules().size(), 2u);
  EXPECT_EQ(s.Rules()[0].reason, 0x0107);
  EXPECT_EQ(s.Rules()[1].item, 550);
  // In turn: a rule without a kind, an array where a number belongs, an object without "faults",
  // and text that breaks off.
  for (const char* bad :
       {"[{\"mode\": \"diag\"}]", "[{\"kind\": \"nak\", \"count\": [1]}]", "{\"x\": 1}", "[{"})
    EXPECT_FALSE(CScenario().Parse(bad, &err)) << bad;
}

// The order of the calls matters, because Take changes the rule's counters. The first three calls
// miss on phone, mode or request and must not use up the skip; the fourth matches and is skipped,
// the next two fire, and the last finds the count spent. Hence hit is 2, though four calls matched
// before the last.
TEST(ScenarioTest, SkipCountAndScope) {
  CScenario s;
  ASSERT_TRUE(s.Parse("fault no-answer com=41 mode=diag match=00 skip=1 count=2\n", nullptr));
  const uint8_t ver[] = {0x00}, other[] = {0x29};
  EXPECT_FALSE(s.Take(42, 1, ver)) << "other phone";
  EXPECT_FALSE(s.Take(41, 2, ver)) << "other mode";
  EXPECT_FALSE(s.Take(41, 1, other)) << "other request";
  EXPECT_FALSE(s.Take(41, 1, ver)) << "skipped";
  EXPECT_TRUE(s.Take(41, 1, ver));
  EXPECT_TRUE(s.Take(41, 1, ver));
  EXPECT_FALSE(s.Take(41, 1, ver)) << "count used up";
  EXPECT_EQ(s.Rules()[0].hit, 2u);
}

// Both rules can meet a write, and the one listed first wins once its skip is spent. The first
// write uses up that skip and falls through to the short write; the write, close and write in the
// loop then all get no-space, as a rule without a count keeps firing. Its seen ends at 1 + 3 = 4,
// with the version and stat requests left out.
TEST(ScenarioTest, EfsFaultsCountOnlyTheirRequests) {
  CScenario s;
  ASSERT_TRUE(s.Parse("fault efs-no-space skip=1\nfault efs-short-write\n", nullptr));
  const uint8_t ver[] = {0x00}, stat[] = {0x4B, 0x13, 0x0F, 0x00, 'a', 0}, write[] = {0x4B, 0x13, 0x05, 0x00},
                close[] = {0x4B, 0x13, 0x03, 0x00, 3, 0, 0, 0};
  EXPECT_FALSE(s.Take(41, 1, ver));
  EXPECT_FALSE(s.Take(41, 1, stat));
  auto f = s.Take(41, 1, write);
  ASSERT_TRUE(f) << "the first write passes no space (skipped) and meets the short write";
  EXPECT_EQ(f->kind, FaultKind::EfsShortWrite);
  for (int i = 0; i < 3; ++i) {
    // Both arms need the explicit span: arrays of different lengths would decay to a pointer here
    // and lose their size.
    f = s.Take(41, 1, i == 1 ? std::span<const uint8_t>(close) : std::span<const uint8_t>(write));
    ASSERT_TRUE(f) << "no space lasts";
    EXPECT_EQ(f->kind, FaultKind::EfsNoSpace);
  }
  EXPECT_EQ(s.Rules()[0].seen, 4u) << "only EFS requests that can run out of space are counted";
}

// A range includes both ends, so 41-43 gives three ports. The refused lists cover the bounds (0
// and 256), a reversed range, a missing end and a trailing comma.
TEST(ScenarioTest, PortLists) {
  std::vector<int> v;
  ASSERT_TRUE(ParsePortList("41-43,50", v));
  EXPECT_EQ(v, (std::vector<int>{41, 42, 43, 50}));
  for (const char* bad : {"", "41-", "43-41", "0", "256", "41,", "a", "41;42"})
    EXPECT_FALSE(ParsePortList(bad, v)) << bad;
}

}  // namespace
}  // namespace qx::emu
