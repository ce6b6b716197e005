// zlib's gzip file interface behind the small file-like wrapper the container code uses. Reading also
// delivers a file without a gzip header unchanged (zlib's transparent mode).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace zlib {

class CZipper {
 public:
  enum { MODE_CLOSED = 0, MODE_WRITE = 1, MODE_READ = 2 };

  CZipper() = default;
  virtual ~CZipper() = default;
  CZipper(const CZipper&) = delete;
  CZipper& operator=(const CZipper&) = delete;

  virtual bool SetMode(int nMode) {
    m_nMode = nMode;
    return true;
  }
  virtual bool Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual bool Write(const void* pData, uint32_t dwCount) = 0;
  virtual bool WriteString(const char* psz) = 0;
  // Bytes delivered, -1 on a stream error, 0 when not open for reading or at the end.
  virtual int Read(void* pBuffer, uint32_t dwCount) = 0;
  // The whole decompressed stream in one new[] buffer (see CGZip::ReadAll).
  virtual bool ReadAll(uint8_t** ppData, uint32_t* pdwCount) = 0;
  virtual bool SetParams() = 0;

  int m_nMode = MODE_CLOSED;
  int m_nLevel = Z_DEFAULT_COMPRESSION;
  int m_nStrategy = Z_DEFAULT_STRATEGY;
};

class CGZip : public CZipper {
 public:
  CGZip() = default;
  ~CGZip() override;

  // nMode MODE_WRITE ("wb", then SetParams) or MODE_READ (the file must exist and be writable, as the
  // temporary files this reads are). False when a handle is held already or none could be obtained.
  bool Open(const std::string& strPath, int nMode);
  // Reads the gzip stream in an open file (from its start) through a descriptor of its own, so the
  // file may be one without a name.
  bool OpenRead(const qx::CFile& file);
  bool Close() override;
  bool IsOpen() const override { return m_gzFile != nullptr; }
  bool Write(const void* pData, uint32_t dwCount) override;
  bool WriteString(const char* psz) override;
  int Read(void* pBuffer, uint32_t dwCount) override;
  // Refuses a total above dwLimit (default: what deflate's best ratio allows for the compressed file's
  // length), so a crafted stream cannot make it allocate without bound. True when the total is above 0.
  bool ReadAll(uint8_t** ppData, uint32_t* pdwCount) override;
  bool ReadAll(uint8_t** ppData, uint32_t* pdwCount, uint64_t qwLimit);
  bool SetParams() override;

  // Length of the compressed file, taken when it was opened for reading.
  uint64_t m_nFileLength = 0;

 private:
  gzFile m_gzFile = nullptr;
};

// Largest decompressed size a compressed stream of n bytes can honestly have: deflate cannot expand
// better than about 1032 to 1; the margin covers headers and stored (uncompressed) data.
uint64_t MaxInflatedSize(uint64_t n);

}  // namespace zlib
