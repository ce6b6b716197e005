// The emulator's verdict on a station run: for every phone the host served, whether it now holds exactly
// the firmware container's images (NAND bytes of each partition, by size and SHA-256, every byte written
// and the image finalized; the partition table) and its own calibration (restored by the CNV restore and
// equal to what the factory left), and whether the host made no protocol error on it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qx::emu {

struct ContainerImage {
  int type = 0;
  std::string name;  // the name the NAND programmer files it under ("AMSS", "EFS GANG", ...)
  uint64_t size = 0;
  std::string sha256;
  bool bootLoader = false;  // DBL, FSBL, OSBL: not written while the phone's BCPL lock is on
};

struct ContainerDigests {
  std::vector<ContainerImage> images;  // the images of the station's download the container holds
  bool hasPartitionTable = false;
  std::string partitionTableSha256;  // of the 512 bytes the partition table request carries
};

// Reads every image of the station's download from the container. False with a message when the
// container cannot be read.
bool LoadContainerDigests(const std::string& dzPath, ContainerDigests& out, std::string* err);

struct PhoneVerdict {
  int com = 0;
  uint32_t serial = 0;
  bool served = false;  // the host talked to this phone at all (the others are not judged)
  bool ok = false;
  std::string identity;
  std::vector<std::string> problems;
};

// Judges every phone of a station report (CStation::ReportJson).
std::vector<PhoneVerdict> JudgePhones(const nlohmann::json& stationReport, const ContainerDigests& c);
nlohmann::json VerdictJson(const std::vector<PhoneVerdict>& verdicts);
// "COM41 phone 1 (QXA512KR261200041): OK, 7 images and the calibration as expected" or the problems.
std::string VerdictLine(const PhoneVerdict& v, size_t imageCount);

}  // namespace qx::emu
