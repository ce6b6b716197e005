// The EFS image (CEfs2Image): the packed list of directories and files that the firmware container
// carries as its MODULE and MEDIA images. An image is outside input: OpenMemory walks every object and
// refuses the image unless each record is well formed and the objects end exactly at the image's end, so
// nothing is sent to the phone from an image that turns out damaged half way.
//
// Layout (all integers 32-bit little-endian; a tag is four ASCII letters on disk):
//   header (52 bytes)  "EFS2", 44, version, creation time (8 x 16 bit), model (8, NUL-padded), kind
//                      ("MEDI" or "MODU"), count 1, count 2, name length (NUL included)
//   image name
//   extension (48 bytes, version 3 and later)  "EXTD" + 44 bytes not interpreted
//   objects            "OBTY" 4 type (0 file, other directory) | "OBPT" L path (NUL within L <= 260)
//                      | files only: "OBDT" D data
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Tags as 32-bit little-endian values.
constexpr uint32_t EFS2_MAGIC = 0x32534645;        // E F S 2
constexpr uint32_t EFS2_KIND_MEDIA = 0x4944454D;   // M E D I
constexpr uint32_t EFS2_KIND_MODULE = 0x55444F4D;  // M O D U
constexpr uint32_t EFS2_EXT_TAG = 0x44545845;      // E X T D
constexpr uint32_t EFS2_TAG_TYPE = 0x5954424F;     // O B T Y
constexpr uint32_t EFS2_TAG_PATH = 0x5450424F;     // O B P T
constexpr uint32_t EFS2_TAG_DATA = 0x5444424F;     // O B D T
constexpr uint32_t EFS2_HEADER_WORD = 44;
constexpr uint32_t EFS2_VERSION = 3;
constexpr size_t EFS2_HEADER_SIZE = 52;
constexpr size_t EFS2_EXT_SIZE = 48;
constexpr uint32_t EFS2_MAX_PATH = 260;
constexpr const char* EFS2_MODEL = "QX512A";
// Object types.
constexpr uint32_t EFS2_OBJ_FILE = 0;
constexpr uint32_t EFS2_OBJ_DIR = 1;

struct ST_EFS2_HEADER {
  uint32_t dwMagic = 0;
  uint32_t dwHeaderWord = 0;
  uint32_t dwVersion = 0;
  uint16_t awTime[8] = {};  // year, month, day of week, day, hour, minute, second, ms (UTC)
  uint8_t abModel[8] = {};
  uint32_t dwKind = 0;
  uint32_t dwCount1 = 0;
  uint32_t dwCount2 = 0;
  uint32_t dwNameLen = 0;
};

struct ST_EFS2_EXT {
  uint32_t dwTag = 0;
  uint8_t abReserved[44] = {};
};

// A read-only stream over a caller's buffer: no copy, no growth.
class CMemFile {
 public:
  CMemFile(const uint8_t* pData, size_t nLen) : m_pData(pData), m_nLen(nLen) {}
  size_t GetLength() const { return m_nLen; }
  size_t GetPosition() const { return m_nPos; }
  // False (position unchanged) beyond the end.
  bool Seek(size_t nPos);
  // Copies up to n bytes; returns the count copied.
  size_t Read(void* pOut, size_t n);
  // Skips n bytes; false (position unchanged) when fewer remain.
  bool Skip(size_t n);

 private:
  const uint8_t* m_pData;
  size_t m_nLen;
  size_t m_nPos = 0;
};

class CEfs2Image {
 public:
  CEfs2Image() = default;
  ~CEfs2Image() { Close(); }
  CEfs2Image(const CEfs2Image&) = delete;
  CEfs2Image& operator=(const CEfs2Image&) = delete;

  // Lays the stream over the buffer (which stays the caller's and must outlive the object) and validates
  // the whole image. An empty buffer is a valid image without objects. On failure the object is closed
  // and GetErrorText says why.
  [[nodiscard]] bool OpenMemory(const uint8_t* pData, size_t nLen);
  // Sum of the header's two counts.
  uint64_t GetObjectCount() const;
  // Reads the object at dwPos (0: the first one) and leaves dwPos after it. For a file, *pData receives
  // its D bytes and dwDataLen D; with pData null the data is skipped. A directory leaves pData alone and
  // dwDataLen 0.
  [[nodiscard]] bool ReadObject(uint32_t& dwType, std::string& strPath, size_t& dwPos,
                                std::vector<uint8_t>* pData, uint32_t& dwDataLen);
  void Close();

  const ST_EFS2_HEADER& Header() const { return m_Header; }
  const ST_EFS2_EXT& Ext() const { return m_Ext; }
  const std::string& Name() const { return m_strName; }
  const std::string& GetErrorText() const { return m_strError; }

 private:
  bool Fail(const std::string& text);
  bool ReadLe32(uint32_t& v);
  // Reads a tag and a length; false unless the tag is `tag`.
  bool ReadRecordHead(uint32_t tag, uint32_t& len);
  // Reads a path record (L <= 260, NUL within L) into out.
  bool ReadPath(std::string& out);

  std::unique_ptr<CMemFile> m_pStream;
  ST_EFS2_HEADER m_Header;
  ST_EFS2_EXT m_Ext;
  std::string m_strName;
  bool m_bRead = false;
  size_t m_dwDataStart = 0;
  std::string m_strError;
};
