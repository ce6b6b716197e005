/*
 * Moves data through one zlib handle, in one direction per open. Opening sets the handle and the
 * mode together, and the transfer methods check the mode first, so a call in the wrong direction
 * fails before it reaches zlib. An open for reading also records the compressed length, which
 * gives ReadAll its default limit; ReadAll then collects the stream through repeated calls of
 * Read. Close must run before the object can be opened again.
 */
#include "container/gzip.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace zlib {

namespace {
// Large enough that reading a stored stream takes few system calls.
constexpr unsigned kGzBuffer = 256 * 1024;
}  // namespace

// A file of 100 bytes may grow to 108,096. From about 4.1 million compressed bytes on, the 32-bit
// cap in ReadAll is the lower limit.
uint64_t MaxInflatedSize(uint64_t n) { return n * 1040 + 4096; }

// The result of the final flush is lost here, so a writer that must know whether its data reached
// the file calls Close itself.
CGZip::~CGZip() { Close(); }

bool CGZip::Open(const std::string& strPath, int nMode) {
  if (m_gzFile != nullptr) return false;
  if (nMode == MODE_WRITE) {
    m_gzFile = gzopen(strPath.c_str(), "wb");
    if (m_gzFile != nullptr) {
      // SetParams refuses to work unless the mode is already MODE_WRITE, so the mode is set ahead
      // of the common SetMode below.
      SetMode(nMode);
      SetParams();
    }
  } else if (nMode == MODE_READ) {
    if (!qx::FileIsWritable(strPath)) return false;
    qx::CFile file;
    if (!file.OpenRead(strPath)) return false;
    const int64_t len = file.Length();
    file.Close();
    if (len < 0) return false;
    m_gzFile = gzopen(strPath.c_str(), "rb");
    if (m_gzFile != nullptr) {
      m_nFileLength = static_cast<uint64_t>(len);
      gzbuffer(m_gzFile, kGzBuffer);
    }
  }
  SetMode(m_gzFile != nullptr ? nMode : MODE_CLOSED);
  return m_gzFile != nullptr;
}

bool CGZip::OpenRead(const qx::CFile& file) {
  if (m_gzFile != nullptr || !file.IsOpen()) return false;
  const int64_t len = file.Length();
  if (len < 0) return false;
  // gzclose closes the descriptor it was given; the file keeps its own.
  const int fd = file.DuplicateAtStart();
  if (fd < 0) return false;
  if ((m_gzFile = gzdopen(fd, "rb")) == nullptr) {
    // gzdopen takes over the descriptor only when it succeeds; after a failure it would leak.
    qx::CloseDescriptor(fd);
    return false;
  }
  m_nFileLength = static_cast<uint64_t>(len);
  gzbuffer(m_gzFile, kGzBuffer);
  SetMode(MODE_READ);
  return true;
}

bool CGZip::Close() {
  bool bOk = true;
  if (m_gzFile != nullptr) bOk = gzclose(m_gzFile) == Z_OK;
  m_gzFile = nullptr;
  m_nFileLength = 0;
  SetMode(MODE_CLOSED);
  return bOk;
}

bool CGZip::Write(const void* pData, uint32_t dwCount) {
  if (m_gzFile == nullptr || m_nMode != MODE_WRITE) return false;
  // gzwrite returns 0 for an error as well as for no bytes, so an empty write is settled before
  // the call.
  if (dwCount == 0) return true;
  return gzwrite(m_gzFile, pData, dwCount) == static_cast<int>(dwCount);
}

bool CGZip::WriteString(const char* psz) {
  if (psz == nullptr) return false;
  return Write(psz, static_cast<uint32_t>(std::strlen(psz)));
}

int CGZip::Read(void* pBuffer, uint32_t dwCount) {
  if (m_gzFile == nullptr || m_nMode != MODE_READ) return 0;
  // gzread's count is an int; larger reads are delivered in steps.
  auto* p = static_cast<uint8_t*>(pBuffer);
  uint32_t done = 0;
  while (done < dwCount) {
    const unsigned step = std::min<uint32_t>(dwCount - done, 1u << 30);
    const int n = gzread(m_gzFile, p + done, step);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  // A damaged or cut-off stream may deliver its good bytes first and report the error afterwards.
  int err = Z_OK;
  gzerror(m_gzFile, &err);
  if (err != Z_OK && err != Z_STREAM_END) return -1;
  return static_cast<int>(std::min<uint32_t>(done, INT32_MAX));
}

bool CGZip::ReadAll(uint8_t** ppData, uint32_t* pdwCount) {
  return ReadAll(ppData, pdwCount, MaxInflatedSize(m_nFileLength));
}

bool CGZip::ReadAll(uint8_t** ppData, uint32_t* pdwCount, uint64_t qwLimit) {
  if (ppData == nullptr || pdwCount == nullptr || m_nMode != MODE_READ || m_nFileLength == 0) return false;
  qwLimit = std::min<uint64_t>(qwLimit, UINT32_MAX);
  std::vector<uint8_t> data;
  const size_t block =
      static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(m_nFileLength, 4096), 1u << 24));
  for (;;) {
    const size_t old = data.size();
    // Checked before each growth, so the buffer exceeds the limit by at most one block; that room
    // tells a stream that is too long from one that ends exactly at the limit.
    if (old > qwLimit) return false;
    data.resize(old + block);
    const int n = Read(data.data() + old, static_cast<uint32_t>(block));
    if (n < 0) return false;
    data.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (data.empty() || data.size() > qwLimit) return false;
  auto* pOut = new uint8_t[data.size()];
  std::memcpy(pOut, data.data(), data.size());
  *ppData = pOut;
  *pdwCount = static_cast<uint32_t>(data.size());
  return true;
}

bool CGZip::SetParams() {
  if (m_gzFile == nullptr || m_nMode != MODE_WRITE) return false;
  return gzsetparams(m_gzFile, m_nLevel, m_nStrategy) == Z_OK;
}

}  // namespace zlib
