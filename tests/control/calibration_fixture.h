// What became of an emulated phone after a download, from the emulator's report: whether its firmware
// was touched, whether it holds its own calibration or a backup of it, and the verdict against the test
// firmware.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "emulator/verdict.h"
#include "tests/control/station_fixture.h"

namespace qxtest {

// The digests of the test firmware, as the verdict compares them with a phone's NAND.
inline qx::emu::ContainerDigests TestDigests() {
  qx::emu::ContainerDigests c;
  for (const qxtest::SImageSize& s : qxtest::kTestFirmware) {
    std::vector<uint8_t> bytes = CTestFirmware::Bytes(s.nType);
    if (s.nType == IMAGE_PARTITION_TBL) {
      bytes.resize(512, 0);
      c.hasPartitionTable = true;
      c.partitionTableSha256 = qx::emu::Sha256Hex(bytes.data(), bytes.size());
      continue;
    }
    const bool boot = s.nType == IMAGE_DBL || s.nType == IMAGE_FSBL || s.nType == IMAGE_OSBL;
    c.images.push_back({s.nType, g_ImageType[s.nType].pszName, bytes.size(),
                        qx::emu::Sha256Hex(bytes.data(), bytes.size()), boot});
  }
  return c;
}

// What became of one phone, from the emulator's report.
struct SPhoneState {
  nlohmann::json report;
  bool touched = false;       // firmware written or the file system erased
  bool intact = false;        // its own calibration, also after its next start
  bool backedUp = false;      // the phone holds a backup of its own calibration
  bool verdictOk = false;     // flashed with every image and its calibration restored
  std::string problems;       // the verdict's problems
  std::string Lost() const {  // empty unless the calibration is gone for good
    return touched && !intact && !backedUp ? "firmware written, calibration neither backed up nor intact"
                                           : "";
  }
};

inline SPhoneState PhoneState(const qx::emu::CStation& station, int nCom,
                              const qx::emu::ContainerDigests& digests) {
  const nlohmann::json all = nlohmann::json::parse(station.ReportJson());
  SPhoneState s;
  for (const nlohmann::json& p : all["phones"])
    if (p.value("com", 0) == nCom) s.report = p;  // the last one is the phone on the port now
  const nlohmann::json& p = s.report;
  s.touched = !p["nand"].empty() || p.value("efsErases", 0) > 0;
  s.intact = p["calibration"].value("original", false) && !p["calibration"].value("lostAtNextStart", true);
  s.backedUp = p["cnv"].value("backupValid", false) && p["cnv"].value("backupOriginal", false);
  nlohmann::json one = all;
  one["phones"] = nlohmann::json::array({p});
  const auto verdicts = qx::emu::JudgePhones(one, digests);
  if (!verdicts.empty()) {
    s.verdictOk = verdicts[0].ok;
    for (const auto& why : verdicts[0].problems) s.problems += why + "; ";
  }
  return s;
}

class CalibrationTest : public StationTest {
 protected:
  SPhoneState State(int nCom = 41) { return PhoneState(*m_station, nCom, m_digests); }
  qx::emu::ContainerDigests m_digests = TestDigests();
};

}  // namespace qxtest
