// What the station shows and records about the firmware container: its name, model and format version,
// the total size of its images, and a digest of the whole file that tells one container from another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qxhost {

struct ContainerInfo {
  std::string name;                          // file name without its folder
  std::string model;                         // model name of the main header
  int version = 0;                           // format version of the main header
  std::string digest;                        // lowercase hex SHA-256 of the file
  uint64_t imageBytes = 0;                   // sum of the images' sizes: what a complete download writes
  std::map<int, uint64_t> imageBytesByType;  // by the image type id (3 AMSS, 6 EFS GANG ...)
};

// Bytes as hex digits, two per byte.
std::string HexText(const uint8_t* bytes, size_t count, bool upper = false);

// False with error set when the file cannot be read or is no container.
[[nodiscard]] bool ReadContainerInfo(const std::string& path, ContainerInfo& info, std::string& error);

}  // namespace qxhost
