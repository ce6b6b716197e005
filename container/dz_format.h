// Byte layout of the DZ firmware container, shared by the reader and the writer: the main header at
// offset 0, sub files (sub header + stored data) anywhere after it, and the offset table block that ends
// exactly at the end of the file. All integers are 32-bit little-endian. Records are parsed from and built
// into byte arrays field by field; nothing is cast.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dz {

constexpr uint32_t MAIN_MAGIC1 = 0x5854534D;    // "MSTX"
constexpr uint32_t MAIN_MAGIC2 = 0x5854454D;    // "METX"
constexpr uint32_t SUB_MAGIC = 0x58545353;      // "SSTX"
constexpr uint32_t OFFSET_MAGIC1 = 0x5854534F;  // "OSTX"
constexpr uint32_t OFFSET_MAGIC2 = 0x58545345;  // "ESTX"

constexpr size_t MAIN_HEADER_SIZE = 316;
constexpr size_t MAIN_HASHED_SIZE = 300;
constexpr size_t MODEL_NAME_SIZE = 276;
constexpr size_t SUB_HEADER_SIZE = 196;
constexpr size_t SUB_HASHED_SIZE = 180;
constexpr size_t FILE_NAME_SIZE = 128;
// The table block: magic, digest, then L table bytes (count, entries, size word), then the end magic.
constexpr size_t OFFSET_BLOCK_EXTRA = 24;
constexpr uint32_t MAX_OFFSET_TABLE_SIZE = 1024;
constexpr size_t OFFSET_ENTRY_SIZE = 8;
constexpr int MAX_OFFSET_ENTRIES = (MAX_OFFSET_TABLE_SIZE - 8) / OFFSET_ENTRY_SIZE;

constexpr int MIN_VERSION = 1;
constexpr int MAX_VERSION = 4;

// Cipher chunks: the stored data is enciphered chunk by chunk, the key stream restarted for each.
constexpr uint32_t CHUNK_16K = 0x4000;
constexpr uint32_t CHUNK_32K = 0x8000;
// Images of versions 3 and 4 split this large and larger are kept in a file, not in memory.
constexpr uint32_t MAX_IMAGE_IN_MEMORY = 0x19000000;

using Digest = std::array<uint8_t, 16>;

struct ST_MAIN_HEADER {
  uint32_t dwMagic1 = 0;
  uint32_t dwMagic2 = 0;
  uint32_t dwVersion = 0;
  std::array<char, MODEL_NAME_SIZE> szModelName{};
  Digest abHeaderHash{};
};

struct ST_SUB_HEADER {
  uint32_t dwMagic = 0;
  uint32_t dwEncrypted = 0;
  uint32_t dwStoredSize = 0;
  std::array<char, FILE_NAME_SIZE> szFileName{};
  uint32_t dwImageSize = 0;
  uint32_t dwPartIndex = 0;
  Digest abImageHash{};
  Digest abHeaderHash{};
};

struct ST_OFFSET {
  int nIndex = 0;
  uint32_t dwOffset = 0;
};

// Parsing never fails: the caller has read exactly the record's size.
ST_MAIN_HEADER ParseMainHeader(const uint8_t* p);
ST_SUB_HEADER ParseSubHeader(const uint8_t* p);
// Build the record and fill in its header digest.
void BuildMainHeader(uint32_t dwVersion, const std::string& model, uint8_t* out);
void BuildSubHeader(const ST_SUB_HEADER& h, uint8_t* out);

// Text of a NUL-terminated field; a field without a NUL yields all its bytes.
template <size_t N>
std::string FieldText(const std::array<char, N>& field) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field.data(), n);
}

// The split rule of each version: part size P, or 0 when the version never splits.
uint32_t SplitPartSize(int nVersion);
// Whether an image of dwImageSize is stored in parts, and the cipher chunk its parts use.
bool IsSplit(int nVersion, uint32_t dwImageSize);
uint32_t PartChunkSize(int nVersion);
// Number of parts of a split image: floor(T / P) + 1.
uint32_t PartCount(int nVersion, uint32_t dwImageSize);

Digest Md5(const uint8_t* p, size_t n);

// Digest comparison. Fuzzing builds accept any digest so that the fuzzer reaches the code behind the
// checks; such a build must never read real containers.
inline bool DigestsMatch(const Digest& a, const Digest& b) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  (void)a;
  (void)b;
  return true;
#else
  return a == b;
#endif
}

// A sub file name usable as a plain file name: not empty, no directory separator, drive colon or "..".
bool IsPlainFileName(const std::string& name);

}  // namespace dz
