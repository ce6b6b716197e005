// End to end: what the station records of each phone's identity, with the real plug-in and emulated
// phones: the IMEI and the factory serial on every row by default, and no placeholder ever stored as one.
#include <gtest/gtest.h>

#include <set>

#include "tests/host/e2e_checks.h"
#include "tests/host/e2e_harness.h"

namespace qxtest {
namespace {

class StationIdentity : public ::testing::TestWithParam<int> {};

// Checks that every phone of the run ended OK and fills rows with the database's rows, one per phone.
void ExpectAllOk(const StationRun& run, size_t phones,
                 std::vector<std::map<std::string, std::string>>& rows) {
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.host.timedOut) << Brief(run);
  EXPECT_EQ(run.host.exitCode, 0) << Brief(run);
  std::string error;
  rows = DatabaseRows(run, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(rows.size(), phones) << Brief(run);
  for (const auto& row : rows) EXPECT_EQ(row.at("result"), "OK") << "COM" << row.at("com");
}

// Sixteen phones with qxflash's defaults: every row of the database and every results record holds the
// phone's own IMEI and serial, each different from the others'.
TEST_P(StationIdentity, EveryRowOfASixteenPhoneRunCarriesAnImeiAndASerial) {
  StationSpec spec;
  spec.hostPorts = "1-16";
  spec.hostType = 0;
  if (GetParam() == 2) UseBoxTransport(spec);
  const StationRun run = RunStation(spec);
  KeepOnFailure keep{run};
  std::vector<std::map<std::string, std::string>> rows;
  ASSERT_NO_FATAL_FAILURE(ExpectAllOk(run, 16, rows));
  std::set<std::string> imeis;
  std::set<std::string> serials;
  for (const auto& row : rows) {
    SCOPED_TRACE("COM" + row.at("com"));
    EXPECT_EQ(row.at("imei").size(), 15u) << row.at("imei");
    EXPECT_EQ(row.at("imei").find_first_not_of("0123456789"), std::string::npos) << row.at("imei");
    EXPECT_EQ(row.at("factory_info"), "QXA512KR2612000" + row.at("com"));
    EXPECT_EQ(row.at("imei_unread"), "0");
    EXPECT_EQ(row.at("serial_unread"), "0");
    imeis.insert(row.at("imei"));
    serials.insert(row.at("factory_info"));
  }
  EXPECT_EQ(imeis.size(), 16u);
  EXPECT_EQ(serials.size(), 16u);
  ASSERT_EQ(run.results.size(), 16u);
  for (const auto& record : run.results) {
    EXPECT_TRUE(imeis.count(record.value("imei", "")) > 0) << record.dump();
    EXPECT_TRUE(serials.count(record.value("serial", "")) > 0) << record.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, StationIdentity, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "Com" : "Box"; });

// One DIAG error on the read of the factory information: with host type 21 the plug-in falls back to
// the download protocol, which a phone in its normal software does not answer, and hands over
// "DLOAD_READ_FAIL" and "NOT_ACTIVE______". The phone is flashed; its row says the identity is unread.
TEST(StationIdentityRead, AFailedReadIsStoredAsUnreadNotAsThePlaceholder) {
  StationSpec spec;
  spec.hostPorts = "1-2";
  spec.hostType = 21;
  spec.phoneArgs = {"--fault", "diag-error com=41 match=267200 count=1"};
  const StationRun run = RunStation(spec);
  KeepOnFailure keep{run};
  std::vector<std::map<std::string, std::string>> rows;
  ASSERT_NO_FATAL_FAILURE(ExpectAllOk(run, 2, rows));
  for (const auto& row : rows) {
    SCOPED_TRACE("COM" + row.at("com"));
    const bool faulty = row.at("com") == "41";
    EXPECT_EQ(row.at("factory_info"), faulty ? "" : "QXA512KR2612000" + row.at("com"));
    EXPECT_EQ(row.at("serial_unread"), faulty ? "1" : "0");
    // Host type 21 reads no IMEI from a phone in its normal software.
    EXPECT_EQ(row.at("imei"), "");
    EXPECT_EQ(row.at("imei_unread"), "1");
    EXPECT_EQ(row.at("identity").find("READ_FAIL"), std::string::npos);
  }
  // The plug-in's own strings of that phone were the placeholders (the record keeps them as given).
  bool seen = false;
  for (const auto& record : run.results) {
    if (record.value("com", 0) != 41) continue;
    seen = true;
    EXPECT_EQ(record.value("identity", ""), "DLOAD_READ_FAIL") << record.dump();
    EXPECT_EQ(record.value("info1", ""), "NOT_ACTIVE______") << record.dump();
    EXPECT_EQ(record.value("serial", "?"), "") << record.dump();
    EXPECT_EQ(record.value("imei", "?"), "") << record.dump();
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace qxtest
