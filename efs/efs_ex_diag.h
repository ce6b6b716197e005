// Replacing a module tree on the phone (CEfsExDiag): remove everything below a directory, write every
// directory and file of an EFS image, and write one file with a size check on the phone. Progress goes
// to the port's message output with step code 205.
#pragma once

#include <cstdint>
#include <string>

#include "efs/efs_diag.h"

// Progress step code of every EFS phase.
constexpr int kEfsProgressStep = 205;
// Directories left alone with the skip option.
constexpr const char* kEfsSkipPrefix = "/QXAPP/Media/Images/";
// The phone operations' module directory.
constexpr const char* kEfsModuleDir = "/QXAPP/Pxo/";
// Slot size of a path prefix list.
constexpr size_t kEfsPathSlot = 260;
// How often PutBuffer sends a chunk again after a write that went unanswered without a time-out.
constexpr int kPutBufferMaxRepeats = 5;
// Open flags of an upload: write only, create.
constexpr int kEfsUploadOFlag = 0x41;

class CEfsExDiag : public CEfsDiag {
 public:
  CEfsExDiag() = default;
  ~CEfsExDiag() override = default;

  // Removes every entry below strDir (leaf first); the directory itself stays. With bSkip, entries under
  // the skip prefix stay too. True also when the directory does not exist.
  [[nodiscard]] bool RemoveSubDirectory(const std::string& strDir, int bSkip);
  // Writes one file (replacing what is there) and checks its size on the phone.
  [[nodiscard]] bool PutBuffer(const std::string& strPath, const uint8_t* pData, uint32_t dwLen);
  // Validates the EFS image completely, then makes each missing directory and writes each file in the
  // image's order. With bSkip, objects under the skip prefix are passed over.
  [[nodiscard]] bool PutMergeFile(const uint8_t* pImage, uint32_t dwLen, int bSkip);
  // True when the path begins with a prefix of the skip list (a leading "/" does not count).
  bool IsSkipPath(const std::string& strPath) const;
};
