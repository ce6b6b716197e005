// The calibration as a property of the phone-software download: over every fault kind the emulator
// has, on every step of the road before the download switch, no phone ends with its firmware written and
// its calibration neither backed up nor intact. Checked on the emulator's report of each phone.
#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "control/controller.h"
#include "plugin/result_codes.h"
#include "tests/control/calibration_fixture.h"

namespace {

using qxtest::CalibrationTest;
using qxtest::CSeen;
using qxtest::SPhoneState;

// The requests of the phone-software road before the download switch, in order: a hex prefix of the
// request and how many requests with that prefix come before it; NV reads with their item.
struct SRoadStep {
  const char* name;
  const char* match;
  int skip;
  int item;  // NV item read, or 0
};
constexpr SRoadStep kRoadSteps[] = {
    {"version", "00", 0, 0},
    {"banner", "264700", 0, 71},
    {"security code", "46", 0, 0},
    {"offline", "290100", 0, 0},
    {"calibration date", "263B02", 0, 571},
    {"factory information", "267200", 0, 114},
    {"calibration version", "263902", 0, 569},
    {"item 2010", "26DA07", 0, 2010},
    {"item 5059", "26C313", 0, 5059},
    {"item 5459", "265315", 0, 5459},
    {"CNV backup", "80370000", 0, 0},
    {"step record read", "4BFB0100", 0, 0},
    {"step record write", "4BFB0200", 0, 0},
    {"CNV flag read", "4BFB0100", 1, 0},
    {"offline before the switch", "290100", 1, 0},
    {"download switch", "3A", 0, 0},
};

// Where a fault variant is put: on every step of the road, on the CNV backup's answers only, on the
// NV items the road reads (a condition of the phone, not of a request), or once for the whole run
// (kinds that act only on requests this road never sends).
enum class EPlace { EachStep, CnvAnswer, NvItem, Run };

struct SVariant {
  const char* rule;  // kind and its own parameters
  EPlace place;
};
const SVariant kVariants[] = {
    {"no-answer count=1", EPlace::EachStep},
    {"no-answer count=3", EPlace::EachStep},
    // Each scaled wait keeps its real-time floor (0.5 s, 50 virtual seconds here): the first delay misses
    // one wait, the second all three.
    {"late-answer delay=60000", EPlace::EachStep},
    {"late-answer delay=200000", EPlace::EachStep},
    {"bad-fcs count=1", EPlace::EachStep},
    {"bad-fcs count=3", EPlace::EachStep},
    {"nak reason=0x0001 count=3", EPlace::EachStep},
    {"diag-error reason=0x13", EPlace::EachStep},
    {"diag-error reason=0x14 count=3", EPlace::EachStep},
    {"diag-error reason=0x47 count=3", EPlace::EachStep},
    {"cable-pull", EPlace::EachStep},
    {"cable-pull delay=2000", EPlace::EachStep},
    {"never-return", EPlace::EachStep},
    {"unopenable", EPlace::EachStep},
    {"wrong-model", EPlace::EachStep},
    {"boot-dload", EPlace::EachStep},
    {"cnv-fail", EPlace::EachStep},
    {"battery-fail", EPlace::EachStep},
    {"refuse-partition", EPlace::EachStep},
    {"lost-packet", EPlace::EachStep},
    {"write-error", EPlace::EachStep},
    {"ack-lost", EPlace::EachStep},
    {"ack-misnumber", EPlace::EachStep},
    {"ack-late delay=1000", EPlace::EachStep},
    {"no-answer answer=immediate", EPlace::CnvAnswer},
    {"no-answer answer=delayed", EPlace::CnvAnswer},
    {"bad-fcs answer=delayed", EPlace::CnvAnswer},
    {"late-answer answer=delayed delay=200000", EPlace::CnvAnswer},
    {"cable-pull answer=delayed delay=2000", EPlace::CnvAnswer},
    {"cnv-fail value=1 count=3", EPlace::CnvAnswer},
    {"nv-inactive count=1", EPlace::NvItem},
    {"efs-no-space", EPlace::Run},
    {"efs-short-write", EPlace::Run},
    {"efs-size-skew", EPlace::Run},
    {"efs-endless-dir", EPlace::Run},
    {"at-fboot-zero", EPlace::Run},
};

struct SPropertyCase {
  std::string name;
  std::string rule;  // without com=
};

std::vector<SPropertyCase> PropertyCases() {
  std::vector<SPropertyCase> v;
  for (const SVariant& f : kVariants) {
    for (const SRoadStep& s : kRoadSteps) {
      std::string rule =
          std::string(f.rule) + " mode=diag match=" + s.match + " skip=" + std::to_string(s.skip);
      if (f.place == EPlace::NvItem) {
        if (s.item == 0) continue;
        rule = std::string(f.rule) + " item=" + std::to_string(s.item);
      } else if (f.place == EPlace::CnvAnswer && std::string(s.match) != "80370000") {
        continue;
      } else if (f.place == EPlace::Run) {
        v.push_back({f.rule, f.rule});
        break;
      }
      v.push_back({std::string(f.rule) + " on the " + s.name, rule});
    }
  }
  return v;
}

// The table names every kind the emulator has: a new kind must be placed here.
TEST(CalibrationPropertyTable, CoversEveryFaultKind) {
  for (qx::emu::FaultKind k : qx::emu::AllFaultKinds()) {
    bool found = false;
    for (const SVariant& f : kVariants) {
      qx::emu::FaultRule r;
      std::string err;
      ASSERT_TRUE(qx::emu::ParseFaultRule(f.rule, r, &err)) << err;
      found = found || r.kind == k;
    }
    EXPECT_TRUE(found) << qx::emu::FaultKindName(k) << " is not in the table";
  }
}

// Every fault kind on every step of the road before the download switch: each run ends with the phone
// flashed and its calibration restored, or failed with the phone untouched, or failed after the switch
// with the calibration backed up on the phone; never with the firmware written and the calibration
// neither backed up nor intact. Runs go 32 at a time, one phone each, with the fast re-attach.
TEST_F(CalibrationTest, NoFaultBeforeTheSwitchLosesTheCalibration) {
  const std::vector<SPropertyCase> cases = PropertyCases();
  qx::GetSettings().Set("fast_reattach", "1");
  constexpr size_t kBatch = 32;
  int nFlashed = 0, nUntouched = 0, nBackedUp = 0;
  for (size_t first = 0; first < cases.size(); first += kBatch) {
    const size_t n = std::min(kBatch, cases.size() - first);
    qxtest::SStationSetup setup;
    setup.ports.clear();
    for (size_t i = 0; i < n; ++i) {
      const int com = 41 + static_cast<int>(i);
      setup.ports.push_back(com);
      setup.scenario += "fault " + cases[first + i].rule + " com=" + std::to_string(com) + "\n";
    }
    StartStation(setup);
    std::vector<std::unique_ptr<CSeen>> seen;
    std::vector<std::unique_ptr<CController>> ctrls;
    std::vector<std::future<int>> runs;
    for (size_t i = 0; i < n; ++i) {
      seen.push_back(std::make_unique<CSeen>());
      const ST_DL_PARAM p = Param(&seen.back()->sink, CTRL_MODE_DIAG, 41 + static_cast<int>(i));
      ctrls.push_back(std::make_unique<CController>(p));
      ctrls.back()->SetParam(p);
      CController* c = ctrls.back().get();
      runs.push_back(std::async(std::launch::async, [c] { return c->RunDownload(0); }));
    }
    const uint64_t end = qx::RealMs() + 180000;
    auto done = [&] {
      for (auto& r : runs)
        if (r.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return false;
      return true;
    };
    while (!done() && qx::RealMs() < end) qx::PumpThreadMessages(5);
    ASSERT_TRUE(done()) << "a download hung";
    while (qx::PumpThreadMessages(0) > 0) {
    }
    for (size_t i = 0; i < n; ++i) {
      const SPropertyCase& c = cases[first + i];
      SCOPED_TRACE(c.name + " (" + c.rule + ")");
      const int r = runs[i].get();
      const int nCode = LastError(*seen[i]);
      const SPhoneState s = State(41 + static_cast<int>(i));
      EXPECT_EQ(s.Lost(), "") << s.report.dump();
      if (r == 1) {
        EXPECT_TRUE(s.verdictOk) << s.problems;
        ++nFlashed;
        continue;
      }
      EXPECT_NE(nCode, 0) << "a failed run reports its code";
      if (!s.touched && s.intact) {
        ++nUntouched;
      } else {
        EXPECT_TRUE(s.backedUp) << s.report.dump();
        ++nBackedUp;
      }
    }
    ctrls.clear();
    StopStation();
  }
  qx::GetSettings().Set("fast_reattach", "0");
  std::cout << cases.size() << " runs: " << nFlashed << " flashed with their calibration, " << nUntouched
            << " failed untouched, " << nBackedUp << " failed with the calibration backed up\n";
}

}  // namespace
