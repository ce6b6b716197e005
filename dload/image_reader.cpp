/*
 * Serves byte ranges of one image from either the table's memory or a file: Open picks the source
 * and fixes the size, and Read checks each range against that size before copying.
 */
#include "dload/image_reader.h"

#include <cstring>
#include <mutex>
#include <string>

#include "container/image_table.h"
#include "platform/bytes.h"

bool CImageReader::Open(int nType) {
  m_file.Close();
  m_bFile = false;
  m_pData = nullptr;
  m_dwSize = 0;
  if (nType < 0 || nType >= IMAGE_TYPE_COUNT) return false;
  std::string strFile;
  {
    std::lock_guard<std::mutex> lock(g_csImageTable);
    const ST_IMAGE_ENTRY& e = g_ImageTable[nType];
    if (e.bLoaded != 1 || e.dwSize == 0) return false;
    // The pointer is used after the lock is released, so the table's bytes must stay in place
    // until the last Read.
    m_pData = e.pData;
    m_dwSize = e.dwSize;
  }
  if (m_pData) return true;
  strFile = GetImageFile(nType);
  if (strFile.empty() || !m_file.OpenRead(strFile)) {
    m_dwSize = 0;
    return false;
  }
  // A file shorter than the table says would make the write send bytes that are not the image.
  const int64_t len = m_file.Length();
  // The sign is tested first because a length of -1 cast to unsigned would pass as enormous.
  if (len < 0 || static_cast<uint64_t>(len) < m_dwSize) {
    m_file.Close();
    m_dwSize = 0;
    return false;
  }
  m_bFile = true;
  return true;
}

bool CImageReader::Read(uint32_t off, uint8_t* dst, size_t n) {
  if (!qx::InBounds(m_dwSize, off, n)) return false;
  if (n == 0) return true;
  if (m_pData) {
    std::memcpy(dst, m_pData + off, n);
    return true;
  }
  if (!m_bFile || !m_file.Seek(off)) return false;
  return m_file.Read(dst, n) == static_cast<int64_t>(n);
}
