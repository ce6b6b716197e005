// Reads an image of the image table piece by piece, whether the table holds its bytes or keeps it in a
// file beside the container (a split image too large for memory). Writers copy each piece straight into
// their request buffer, so no image is ever held in memory twice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

class CImageReader {
 public:
  // False when nType is not loaded, or has neither bytes nor an image file, or its file cannot be opened.
  [[nodiscard]] bool Open(int nType);
  uint32_t Size() const { return m_dwSize; }
  // Copies n bytes from image offset off; false when they are not all inside the image or the file read
  // fails (dst then holds an unspecified prefix).
  [[nodiscard]] bool Read(uint32_t off, uint8_t* dst, size_t n);

 private:
  const uint8_t* m_pData = nullptr;
  uint32_t m_dwSize = 0;
  qx::CFile m_file;
  bool m_bFile = false;
};
