// End to end against the emulator's strict phone defaults: records every 7 packets (dividing neither of
// the host's windows), the battery kept across a cable pull, the boot loader's unlock needed. Across the
// station's phones the two pipelined forms, the block write of AMSS and EFS GANG, and a phone with BCPL on
// and a partition table that needs force; each phone judged by the emulator's verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "container/dz_writer.h"
#include "container/image_table.h"
#include "tests/host/e2e_checks.h"
#include "tests/host/e2e_harness.h"

namespace qxtest {
namespace {

// The phones' roads, by COM number.
const std::vector<std::string> kRoads = {
    "--set",
    "com=41-46:packet-param=0x4000",  // first pipelined form (16464-byte stuffed packets)
    // 47-52 keep the default: the second form (16914-byte raw packets)
    "--set",
    "com=53-56:dload-comm-mode=0",  // no pipelined write: AMSS and EFS GANG block by block
    "--set",
    "com=53-56:param-flags=0",  // ... and no RAM download offered
    "--set",
    "com=45,46,55,56:bcpl=1",  // the boot chain locked until the host unlocks it
    "--set",
    "com=45,46,55,56:partition-needs-force=1",
};

void ExpectEveryPhoneFlashed(const StationRun& run, int firstCom, int lastCom) {
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  EXPECT_EQ(run.host.exitCode, 0) << Brief(run);
  EXPECT_EQ(run.phones.exitCode, 0) << "the verdict: "
                                    << run.report.value("verdict", nlohmann::json()).dump(1);
  for (int com = firstCom; com <= lastCom; ++com) {
    SCOPED_TRACE("COM" + std::to_string(com));
    ASSERT_EQ(run.outcomes.at(com).size(), 1u) << Brief(run);
    EXPECT_TRUE(run.outcomes.at(com)[0].ok) << run.outcomes.at(com)[0].text;
    const auto phones = run.ServedPhones(com);
    ASSERT_EQ(phones.size(), 1u);
    const nlohmann::json& p = phones[0];
    EXPECT_EQ(run.Verdict(com, p["serial"].get<int>()).value("ok", false), true)
        << run.Verdict(com, p["serial"].get<int>()).dump();
    EXPECT_EQ(p["errors"].size(), 0u) << p["errors"].dump(1);
    EXPECT_TRUE(p["calibration"]["original"].get<bool>());
  }
}

TEST(StationStrictPhones, SixteenPhonesBothPipelinedFormsAndTheBlockWriteAllVerified) {
  StationSpec spec;
  spec.hostPorts = "1-16";
  spec.phoneArgs = kRoads;
  const StationRun run = RunStation(spec);
  KeepOnFailure keep{run};
  ExpectEveryPhoneFlashed(run, 41, 56);
  if (::testing::Test::HasFailure()) return;
  // Each road was taken: the forms show in the host's log, the boot chain was unlocked.
  for (int com = 41; com <= 56; ++com) {
    const auto p = run.ServedPhones(com)[0];
    const char* road = com <= 46 ? "pipelined-16464" : com <= 52 ? "pipelined-16914" : "blocks";
    for (const char* image : {"AMSS", "EFS GANG"})
      EXPECT_EQ(p["nand"][image].value("writtenBy", ""), road) << "COM" << com << " " << image;
  }
  for (int com : {45, 46, 55, 56}) {
    const auto p = run.ServedPhones(com)[0];
    EXPECT_FALSE(p.value("bcplOn", true)) << "COM" << com << ": BCPL unlocked by the host";
  }
}

TEST(StationStrictPhones, AnEfsGangOfLessThanOnePacketFlashes) {
  // A container whose EFS GANG (10,000 bytes) fits one packet: the host sends it as a first and a final
  // packet, which the phone takes, on both pipelined forms.
  const std::string dir = (std::filesystem::path(::testing::TempDir()) /
                           ("qx-small-efs-" + std::to_string(std::random_device{}())))
                              .string();
  std::filesystem::create_directories(dir);
  const std::string dz = dir + "/small-efs.dz";
  const std::vector<dz::SImageSource> images = {
      dz::DemoImage(IMAGE_PARTITION_TBL, "partition.mbn", 512, 8),
      dz::DemoImage(IMAGE_AMSS, "amss.mbn", 100000 + 3, 3),
      dz::DemoImage(IMAGE_EFS_GANG, "efs.mbn", 10000, 6),
      dz::DemoImage(IMAGE_FLEXIBLE_LOGO, "logo.bin", 5000, 16),
      dz::DemoImage(IMAGE_DBL, "dbl.mbn", 3000, 24),
      dz::DemoImage(IMAGE_FSBL, "fsbl.mbn", 2000, 25),
      dz::DemoImage(IMAGE_OSBL, "osbl.mbn", 4000, 26),
  };
  dz::CDZWriter writer({});
  ASSERT_TRUE(writer.Write(dz, images));
  StationSpec spec;
  spec.hostPorts = "1-2";
  spec.firmware = dz;
  spec.phoneArgs = {"--set", "com=41:packet-param=0x4000"};
  const StationRun run = RunStation(spec);
  KeepOnFailure keep{run};
  ExpectEveryPhoneFlashed(run, 41, 42);
  std::error_code ec;
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qxtest
