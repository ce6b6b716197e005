/*
 * Converts the two header records between byte arrays and structs at fixed offsets, and holds the
 * arithmetic that splits large images. Parsing only copies fields, so magics and digests are left
 * to the caller to check; building zeroes the record first and computes its digest last.
 */
#include "container/dz_format.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"
#include "platform/crypto.h"

namespace dz {

namespace {

Digest ReadDigest(const uint8_t* p) {
  Digest d;
  std::memcpy(d.data(), p, d.size());
  return d;
}

}  // namespace

ST_MAIN_HEADER ParseMainHeader(const uint8_t* p) {
  ST_MAIN_HEADER h;
  h.dwMagic1 = qx::GetLe32(p + 0);
  h.dwMagic2 = qx::GetLe32(p + 4);
  h.dwVersion = qx::GetLe32(p + 8);
  std::memcpy(h.szModelName.data(), p + 24, MODEL_NAME_SIZE);
  h.abHeaderHash = ReadDigest(p + 300);
  return h;
}

ST_SUB_HEADER ParseSubHeader(const uint8_t* p) {
  ST_SUB_HEADER h;
  h.dwMagic = qx::GetLe32(p + 0);
  h.dwEncrypted = qx::GetLe32(p + 12);
  h.dwStoredSize = qx::GetLe32(p + 16);
  std::memcpy(h.szFileName.data(), p + 20, FILE_NAME_SIZE);
  h.dwImageSize = qx::GetLe32(p + 148);
  h.dwPartIndex = qx::GetLe32(p + 152);
  h.abImageHash = ReadDigest(p + 164);
  h.abHeaderHash = ReadDigest(p + 180);
  return h;
}

void BuildMainHeader(uint32_t dwVersion, const std::string& model, uint8_t* out) {
  std::memset(out, 0, MAIN_HEADER_SIZE);
  qx::PutLe32(out + 0, MAIN_MAGIC1);
  qx::PutLe32(out + 4, MAIN_MAGIC2);
  qx::PutLe32(out + 8, dwVersion);
  // Copies at most 275 bytes, so the last byte of the field stays zero as the terminator; a longer
  // name is cut.
  std::memcpy(out + 24, model.data(), std::min(model.size(), MODEL_NAME_SIZE - 1));
  const Digest d = Md5(out, MAIN_HASHED_SIZE);
  std::memcpy(out + 300, d.data(), d.size());
}

void BuildSubHeader(const ST_SUB_HEADER& h, uint8_t* out) {
  std::memset(out, 0, SUB_HEADER_SIZE);
  qx::PutLe32(out + 0, h.dwMagic);
  qx::PutLe32(out + 12, h.dwEncrypted);
  qx::PutLe32(out + 16, h.dwStoredSize);
  std::memcpy(out + 20, h.szFileName.data(), FILE_NAME_SIZE);
  qx::PutLe32(out + 148, h.dwImageSize);
  qx::PutLe32(out + 152, h.dwPartIndex);
  std::memcpy(out + 164, h.abImageHash.data(), 16);
  // h.abHeaderHash is ignored; the digest is computed afresh over the first 180 bytes, which
  // include the image digest.
  const Digest d = Md5(out, SUB_HASHED_SIZE);
  std::memcpy(out + 180, d.data(), d.size());
}

uint32_t SplitPartSize(int nVersion) {
  switch (nVersion) {
    case 2:
      return 0xA000000;
    case 3:
    case 4:
      return 0x5000000;
    default:
      return 0;
  }
}

bool IsSplit(int nVersion, uint32_t dwImageSize) {
  const uint32_t p = SplitPartSize(nVersion);
  return p != 0 && dwImageSize >= p;
}

uint32_t PartChunkSize(int nVersion) { return nVersion == 4 ? CHUNK_32K : CHUNK_16K; }

uint32_t PartCount(int nVersion, uint32_t dwImageSize) {
  const uint32_t p = SplitPartSize(nVersion);
  // An exact multiple gets an extra, empty part: version 3 with 0xA000000 bytes gives 0xA000000 /
  // 0x5000000 + 1 = 3 parts, the last holding 0 bytes.
  return p == 0 ? 1 : dwImageSize / p + 1;
}

Digest Md5(const uint8_t* p, size_t n) { return qx::Md5Of(p, n); }

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == ".") return false;
  // Two dots are refused anywhere in the name, so "a..b" fails too.
  return name.find_first_of("\\/:") == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace dz
