// The NV backup file (".nv2"): a 36-byte header and nCount records of 133 bytes, little-endian.
//
//   0 "QXNV"   4 version 2   8 model, NUL-padded to 8   16 nCount (signed)   20 UTC time of the last write:
//   year, month, day of week (0 = Sunday), day, hour, minute, second, millisecond, 16 bits each
//
// Writing never leaves a half-written file under its final name: a file opened for writing is built in
// a temporary file beside it, and each Save replaces the final file by a complete one in one rename. A
// backup that fails before its Save therefore leaves the previous file as it was.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/nv_item.h"

constexpr size_t NV_BACKUP_HEADER_SIZE = 36;
constexpr uint32_t NV_BACKUP_VERSION = 2;

struct ST_NV_BACKUP_HEADER {
  std::array<uint8_t, 4> dwMagic{'Q', 'X', 'N', 'V'};
  uint32_t dwVersion = NV_BACKUP_VERSION;
  std::array<char, 8> szModel{'Q', 'X', '5', '1', '2', 'A', 0, 0};
  int32_t nCount = 0;
  std::array<uint16_t, 8> stTime{};  // year, month, day of week, day, hour, minute, second, millisecond
};

void PackBackupHeader(const ST_NV_BACKUP_HEADER& h, uint8_t* p);
ST_NV_BACKUP_HEADER UnpackBackupHeader(const uint8_t* p);
// The current UTC time in the header's field order.
std::array<uint16_t, 8> CurrentUtcTime();

// File modes.
constexpr int NV_FILE_CLOSED = 0;
constexpr int NV_FILE_READ = 1;
constexpr int NV_FILE_WRITE = 2;

class CNvBackupFile {
 public:
  CNvBackupFile();
  virtual ~CNvBackupFile();
  CNvBackupFile(const CNvBackupFile&) = delete;
  CNvBackupFile& operator=(const CNvBackupFile&) = delete;

  // Mode 1 reads an existing file: true when every one of its nCount records was read (after a false
  // result the file stays open with the records read so far). Mode 2 starts a new file (written by Save).
  [[nodiscard]] bool Open(const std::string& path, int mode);
  // Forgets path, records, count and time. An unsaved new file is discarded.
  void Close();
  // Mode 2: writes the header and every record, then puts the file in place; false when that failed
  // (the previous file under the name is then untouched). Mode 1: reads the header again. Not open: true.
  bool Save();
  bool AddItem(const nv_diag_item_type* pItem);
  bool GetItem(int index, nv_diag_item_type* pOut) const;
  int GetCount() const;

  bool IsOpen() const { return m_File != nullptr; }
  int Mode() const { return m_nMode; }
  const std::string& Path() const { return m_strPath; }
  const ST_NV_BACKUP_HEADER& Header() const { return m_Header; }

 private:
  bool ReadAll();
  bool WriteAll();
  void DiscardTemp();

  std::FILE* m_File = nullptr;
  int m_nMode = NV_FILE_CLOSED;
  std::string m_strPath;
  std::string m_strTmpPath;  // mode 2: the file being built; empty once it is in place
  ST_NV_BACKUP_HEADER m_Header;
  std::vector<nv_diag_item_type> m_arrItems;
};
