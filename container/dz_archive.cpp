/*
 * Opens a container, checks the offset table at its end and then the main header at its start, and
 * hands out images by type number. C3GDZ owns the file, the version, the table entries and the
 * error text; CDZArchive objects are short-lived readers that work on their owner's file position
 * and report through its error text. An image travels from its table entry to a sub header, then
 * through an unnamed temporary file (decrypted if marked so), and is inflated into memory while
 * being hashed. Reading a sub header also sets the hash that the inflated data must match, so it
 * has to come first.
 */
#include "container/dz_archive.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "container/dz_cipher.h"
#include "container/gzip.h"
#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/module_path.h"
#include "platform/settings.h"

using dz::ST_MAIN_HEADER;
using dz::ST_OFFSET;
using dz::ST_SUB_HEADER;

namespace {

// The outer text with the inner one in place of its "%s".
std::string Format(const char* pszFormat, const std::string& strInner) {
  // The format must contain "%s", since a failed search would make replace() throw. Only the first
  // one is replaced, and percent signs within the inner text have no effect.
  std::string s = pszFormat;
  return s.replace(s.find("%s"), 2, strInner);
}

// Drops the temporary file when the extraction that made it ends, whatever the outcome.
class CTempFileGuard {
 public:
  explicit CTempFileGuard(qx::CFile& file) : m_file(file) {}
  ~CTempFileGuard() { m_file.Close(); }
  CTempFileGuard(const CTempFileGuard&) = delete;
  CTempFileGuard& operator=(const CTempFileGuard&) = delete;

 private:
  qx::CFile& m_file;
};

// Inflated bytes are read in steps of this size, each hashed while it is still in the cache.
constexpr uint32_t kInflateStep = 1u << 20;
// Stored data is read in blocks of whole cipher chunks.
constexpr uint32_t kCopyChunks = 64;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// C3GDZ

C3GDZ::C3GDZ() = default;

C3GDZ::~C3GDZ() { Close(); }

// The name must end in "dz" in either case, so "A.KDZ" passes. A refused name leaves a container
// that is already open untouched; past that test the old one is closed first. Every failure after
// the file has been opened closes it again.
bool C3GDZ::Open(const std::string& strPath) {
  std::string lower = strPath;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.size() < 2 || lower.compare(lower.size() - 2, 2, "dz") != 0) {
    SetErrorText("Error Invalid root path while try to open Archive File ");
    return false;
  }
  if (m_bOpened) Close();
  m_bBusy = false;
  if (!qx::FileExists(strPath)) return false;
  bool bBusy = false;
  if (!m_file.OpenReadShared(strPath, &bBusy)) {
    m_bBusy = bBusy;
    SetErrorText("Error Open Failed");
    return false;
  }
  // A failed length query counts as 0, which the table read then refuses as too short.
  const int64_t len = m_file.Length();
  m_qwLength = len < 0 ? 0 : static_cast<uint64_t>(len);
  m_strPath = strPath;
  // Has to be set before the archive is used, because its readers return at once when the owner is
  // not open.
  m_bOpened = true;

  CDZArchive archive(this);
  std::vector<uint8_t> table;
  if (!archive.ReadOffsetTable(&table)) {
    SetErrorText(Format("Error5 Invalid Reading Offset Table : %s", m_strError));
    Close();
    return false;
  }
  // The count is not covered by the size word; entries that would lie outside the table bytes are refused.
  const int32_t nCount = static_cast<int32_t>(qx::GetLe32(table.data()));
  // The 8 bytes are the count at the front and the size word at the back, both part of the table;
  // ReadOffsetTable guarantees at least that many, so the subtraction cannot wrap. The product is
  // taken in 64 bits so that a huge count cannot wrap either. A negative count passes and gives an
  // empty list.
  if (nCount > 0 && static_cast<uint64_t>(nCount) * dz::OFFSET_ENTRY_SIZE > table.size() - 8) {
    SetErrorText(
        Format("Error5 Invalid Reading Offset Table : %s", "Error Invalid entry count of Offset Table"));
    Close();
    return false;
  }
  for (int32_t i = 0; i < nCount; ++i) {
    const uint8_t* p = table.data() + 4 + dz::OFFSET_ENTRY_SIZE * static_cast<size_t>(i);
    m_listOffset.push_back({static_cast<int>(qx::GetLe32(p)), qx::GetLe32(p + 4)});
  }
  // Also sets m_nVersion, on which the split decision in ReadSubFile and the part sizes depend.
  if (!archive.ReadMainHeader(&m_MainHeader)) {
    SetErrorText(Format("Error6 Invalid Main Header : %s", m_strError));
    Close();
    return false;
  }
  return true;
}

// Leaves the error text alone, so a failing Open can set its text first and close afterwards.
bool C3GDZ::Close() {
  m_file.Close();
  m_bOpened = false;
  m_listOffset.clear();
  m_qwLength = 0;
  return true;
}

// A type that is not in the table is no error: the result is true, the text is empty and both
// outputs stay as the caller set them. For a split image *ppData must come in as null or as a
// new[] block, and *pdwSize as 0, because the part lengths are added to it. A returned buffer
// belongs to the caller, who frees it with delete[].
bool C3GDZ::ReadSubFile(int nType, std::string& strName, uint8_t** ppData, uint32_t* pdwSize) {
  if (ppData == nullptr || pdwSize == nullptr) {
    SetErrorText("Invalid FileIndex");
    return false;
  }
  if (!m_bOpened) {
    SetErrorText("File Not Opened");
    return false;
  }
  m_strError.clear();
  // The parts of a split image share one type number, so this first entry is also where the search
  // for the parts begins.
  const auto first = std::find_if(m_listOffset.begin(), m_listOffset.end(),
                                  [nType](const ST_OFFSET& e) { return e.nIndex == nType; });
  if (first == m_listOffset.end()) return true;

  CDZArchive archive(this);
  ST_SUB_HEADER header;
  // A header that does not read leaves the size 0 and so takes the whole-image path, whose extraction
  // reports what is wrong with it.
  archive.SeekSubHeader(first->dwOffset, &header);
  if (dz::IsSplit(m_nVersion, header.dwImageSize))
    return ReadSplitImage(nType, first, header.dwImageSize, strName, ppData, pdwSize);

  if (first->dwOffset == 0) {
    SetErrorText("Error Invalid File Index in dz file");
    return false;
  }
  // Drops the text that the header probe above may have left, so that only the extraction's own
  // reason is reported.
  m_strError.clear();
  if (!archive.ExtractSubFile(first->dwOffset, strName, ppData, pdwSize)) {
    SetErrorText(Format("Error Reading Sub File : %s", m_strError));
    return false;
  }
  return true;
}

// Works in two passes: the first reads and compares all the part headers, the second extracts the
// parts in order. The image ends up in one memory block or, when it is too large for that, in a
// file beside the path given in strName.
bool C3GDZ::ReadSplitImage(int nType, std::list<ST_OFFSET>::const_iterator first, uint32_t dwImageSize,
                           std::string& strName, uint8_t** ppData, uint32_t* pdwSize) {
  const uint32_t dwPart = dz::SplitPartSize(m_nVersion);
  const uint32_t nParts = dz::PartCount(m_nVersion, dwImageSize);
  const uint32_t dwChunk = dz::PartChunkSize(m_nVersion);
  auto fail = [this](const std::string& strInner) {
    SetErrorText(Format("Error Reading Sub File : %s", strInner));
    return false;
  };

  // Find every part, in ascending order along the table, before anything is allocated or written, so
  // that an incomplete image is refused as a whole and the allocation is backed by the stored data.
  struct SPart {
    uint32_t dwOffset;
    ST_SUB_HEADER header;
  };
  std::vector<SPart> parts;
  CDZArchive archive(this);
  // The walk ends as soon as all the parts are found, so later entries of the same type are not
  // looked at.
  for (auto it = first; it != m_listOffset.end() && parts.size() < nParts; ++it) {
    if (it->nIndex != nType) continue;
    if (it->dwOffset == 0) {
      SetErrorText("Error Invalid File Index in dz file");
      return false;
    }
    ST_SUB_HEADER h;
    m_strError.clear();
    if (!archive.SeekSubHeader(it->dwOffset, &h)) return fail(m_strError);
    // Only the next part in sequence is taken; others are passed over and not revisited. Entries
    // with part indexes 0, 2, 1 yield parts 0 and 1, and the image is then refused because part 2
    // is missing. A second part 0 is simply skipped.
    if (h.dwPartIndex != parts.size()) continue;
    if (h.dwImageSize != dwImageSize) return fail("Error Parts of a split image disagree on its size");
    // Every part is full except possibly the last: with a part size of 100 and an image of 250 the
    // lengths are 100, 100 and 50.
    const uint32_t dwExpected = std::min(dwPart, dwImageSize - dwPart * static_cast<uint32_t>(parts.size()));
    if (dwExpected > zlib::MaxInflatedSize(h.dwStoredSize))
      return fail("Error Image size in Sub Header is larger than its stored data can hold");
    parts.push_back({it->dwOffset, h});
  }
  if (parts.size() < nParts) {
    char sz[96];
    std::snprintf(sz, sizeof sz, "Error Part %zu of a split image is missing or out of order", parts.size());
    return fail(sz);
  }

  // The caller's old buffer is released only now, so an image refused for its headers leaves it
  // intact.
  delete[] * ppData;
  *ppData = nullptr;
  // Version 2 is joined in memory whatever its size; other versions only up to and including the
  // limit.
  const bool bInMemory = m_nVersion == 2 || dwImageSize <= dz::MAX_IMAGE_IN_MEMORY;
  std::unique_ptr<uint8_t[]> image;
  std::unique_ptr<uint8_t[]> partBuffer;
  qx::CFile imageFile;
  std::string strImagePath;
  if (bInMemory) {
    // The nothrow form turns a failed allocation into an error text instead of an exception. The
    // unique_ptr frees the block on every early return.
    image.reset(new (std::nothrow) uint8_t[dwImageSize]);
    if (!image) return fail("Error Not enough memory for the image");
  } else {
    // The image name is the first part's name without its last two characters, so "abc_0" gives
    // "abc". At least three characters are needed for anything to remain, and the rest must be a
    // plain file name because it is appended to a folder.
    const std::string strImageName = dz::FieldText(parts[0].header.szFileName);
    if (strImageName.size() < 3 || !dz::IsPlainFileName(strImageName.substr(0, strImageName.size() - 2)))
      return fail("Error Invalid name of split image");
    // Only the folder of the incoming strName is used: "out/x" gives "out/" plus the image name,
    // and a name without a slash gives the image name alone.
    const size_t slash = strName.rfind('/');
    strImagePath = (slash == std::string::npos ? std::string() : strName.substr(0, slash + 1)) +
                   strImageName.substr(0, strImageName.size() - 2);
    // Has to come before Create, which would otherwise overwrite the container while its parts are
    // still to be read.
    if (qx::SameFile(strImagePath, m_strPath)) return fail("Error Image file would replace the container");
    if (!imageFile.Create(strImagePath)) return fail("Error Fail to create image file " + strImagePath);
    // One buffer of the full part size serves all the parts in turn, so memory use does not grow
    // with the image.
    partBuffer.reset(new (std::nothrow) uint8_t[dwPart]);
    if (!partBuffer) {
      imageFile.Close();
      qx::RemoveFile(strImagePath);
      return fail("Error Not enough memory for the image");
    }
  }

  uint32_t w = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const uint32_t dwLen = std::min(dwPart, dwImageSize - w);
    std::string strPartName;
    m_strError.clear();
    uint8_t* pDest = bInMemory ? image.get() + w : partBuffer.get();
    // Seeks to the part itself, so the position left by the header pass does not matter. It
    // demands exactly dwLen bytes, which keeps the parts adjoining without gaps or overlap.
    bool bOk = archive.ExtractSubFilePart(parts[i].dwOffset, strPartName, pDest, dwLen, dwChunk);
    std::string strError = bOk ? std::string() : Format("Error Reading Sub File : %s", m_strError);
    // The extraction succeeds only after the part's hash has matched, so unchecked bytes never
    // reach the image file.
    if (bOk && !bInMemory && !imageFile.Write(pDest, dwLen)) {
      bOk = false;
      strError = "Error Reading Sub File : Error Fail to write image file " + strImagePath;
    }
    if (!bOk) {
      // A later part can fail after earlier ones were written; the incomplete file is removed as a
      // whole. The memory case needs no cleanup here.
      if (!bInMemory) {
        imageFile.Close();
        qx::RemoveFile(strImagePath);
      }
      SetErrorText(strError);
      return false;
    }
    // The image takes its name from the first part, again without the last two characters. When
    // the image goes to a file, the full path replaces this name at the end.
    if (i == 0) strName = strPartName.substr(0, strPartName.size() >= 2 ? strPartName.size() - 2 : 0);
    w += dwLen;
    *pdwSize += dwLen;
  }
  if (bInMemory) {
    *ppData = image.release();
  } else {
    // A result in a file is recognised by *ppData being null while *pdwSize holds the image size;
    // strName then carries the path of the file.
    imageFile.Close();
    strName = strImagePath;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// CDZArchive

CDZArchive::CDZArchive(C3GDZ* pOwner) : m_pOwner(pOwner) {}

// Frees the cipher that CopyStoredData leaves behind when it returns early; after a complete copy
// the pointer is already null.
CDZArchive::~CDZArchive() { delete m_pCiper; }

// Reads the block from the end of the file backwards. In file order it is the first magic word, a
// 16-byte MD5, the table itself, whose last four bytes are its size word, and the second magic
// word.
bool CDZArchive::ReadOffsetTable(std::vector<uint8_t>* pTable) {
  if (!m_pOwner->m_bOpened) return false;
  if (pTable == nullptr) {
    SetError("Error Invalid OffsetTable pointer(NULL).");
    return false;
  }
  qx::CFile& file = m_pOwner->m_file;
  const uint64_t e = m_pOwner->m_qwLength;
  uint8_t word[4];
  // The length test comes first because the offsets e - 4 and e - 8 would wrap in a shorter file.
  if (e < 8 || !file.Seek(e - 4) || file.Read(word, 4) != 4 || qx::GetLe32(word) != dz::OFFSET_MAGIC2) {
    SetError("Error Invalid OFFSET_MAGIC2 of OffsetTable");
    return false;
  }
  if (!file.Seek(e - 8) || file.Read(word, 4) != 4) {
    SetError("Error Invalid total offset size...more than need");
    return false;
  }
  const uint32_t l = qx::GetLe32(word);
  // Bounds the size taken from the file before it is used to allocate the table.
  if (l > dz::MAX_OFFSET_TABLE_SIZE) {
    SetError("Error Invalid total offset size...more than need");
    return false;
  }
  // The table must hold at least the count and the size word, and its block must fit in the file.
  if (l < 8 || e < l + dz::OFFSET_BLOCK_EXTRA) {
    SetError("Error Invalid total offset size...does not fit the file");
    return false;
  }
  pTable->assign(l, 0);
  if (!file.Seek(e - dz::OFFSET_BLOCK_EXTRA - l) || file.Read(word, 4) != 4 ||
      qx::GetLe32(word) != dz::OFFSET_MAGIC1) {
    SetError("Error Invalid OFFSET_MAGIC1 of OffsetTable");
    return false;
  }
  dz::Digest stored;
  // The reads continue straight from the magic word and depend on this order: first the digest,
  // then the table. The comparison runs last, once both are complete. The hash covers the size
  // word too, as it is part of the table.
  if (file.Read(stored.data(), stored.size()) != 16 || file.Read(pTable->data(), l) != l ||
      !dz::DigestsMatch(dz::Md5(pTable->data(), l), stored)) {
    SetError("Error in HashCode(Offset Table)");
    return false;
  }
  return true;
}

// *pHeader stays cleared unless every check passes. Magic and version are tested before the hash,
// so a file of another kind is reported as such and not as a damaged header.
bool CDZArchive::ReadMainHeader(ST_MAIN_HEADER* pHeader) {
  if (!m_pOwner->m_bOpened) return false;
  if (pHeader == nullptr) {
    SetError("Pointer of MainHeader or Zip File Name is NULL.");
    return false;
  }
  uint8_t raw[dz::MAIN_HEADER_SIZE] = {};
  qx::CFile& file = m_pOwner->m_file;
  *pHeader = ST_MAIN_HEADER{};
  if (!file.Seek(0) || file.Read(raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
    SetError("Error Main Header ends past the end of the file.");
    return false;
  }
  const ST_MAIN_HEADER h = dz::ParseMainHeader(raw);
  if (h.dwMagic1 != dz::MAIN_MAGIC1 || h.dwMagic2 != dz::MAIN_MAGIC2) {
    SetError("Error Invalid Magic Code of Main Header.");
    return false;
  }
  if (h.dwVersion < dz::MIN_VERSION || h.dwVersion > dz::MAX_VERSION) {
    SetError("Error Invalid Version of Main Header.");
    return false;
  }
  m_pOwner->m_nVersion = static_cast<int>(h.dwVersion);
  m_nVersion = static_cast<int>(h.dwVersion);
  if (!dz::DigestsMatch(dz::Md5(raw, dz::MAIN_HASHED_SIZE), h.abHeaderHash)) {
    SetError("Error in hash value(main header.");
    return false;
  }
  *pHeader = h;
  return true;
}

// Reads at the current file position, so the caller must seek first. On success the position is
// just behind the header, where the stored data begins; CopyStoredData relies on that.
bool CDZArchive::ReadSubHeader(ST_SUB_HEADER* pHeader) {
  if (!m_pOwner->m_bOpened) return false;
  if (pHeader == nullptr) {
    SetError("Invalid Parameter in ReadSubHeader().");
    return false;
  }
  *pHeader = ST_SUB_HEADER{};
  uint8_t raw[dz::SUB_HEADER_SIZE] = {};
  if (m_pOwner->m_file.Read(raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
    SetError("Error Sub Header ends past the end of the file.");
    return false;
  }
  const ST_SUB_HEADER h = dz::ParseSubHeader(raw);
  if (h.dwMagic != dz::SUB_MAGIC || h.dwStoredSize == 0) {
    SetError("Error Invalid Sub Header(Invalid SubHeader Magic Code|Size|Index).");
    return false;
  }
  if (!dz::DigestsMatch(dz::Md5(raw, dz::SUB_HASHED_SIZE), h.abHeaderHash)) {
    SetError("Error Invalid Hash Code of Sub Header.");
    return false;
  }
  *pHeader = h;
  // Set only from a header whose own hash matched. Decompress and CheckImageHash compare against
  // the last header read, so no other sub header may be read in between.
  m_abImageHash = h.abImageHash;
  return true;
}

bool CDZArchive::SeekSubHeader(uint32_t dwOffset, ST_SUB_HEADER* pHeader) {
  if (!m_pOwner->m_bOpened) return false;
  // Offset 0 is where the main header lies, so it can never belong to a sub file.
  if (dwOffset == 0) {
    SetError("Invalid Parameter... currentOffSet = 0 || pObjSubFileList =NULL");
    return false;
  }
  if (!m_pOwner->m_file.Seek(dwOffset) || m_pOwner->m_file.Position() == 0) {
    SetError("It reached invalid position instead of the current offset value.");
    return false;
  }
  // An offset exactly at the end of the file fails without setting a text, which is why
  // ReadSplitImage clears the old text before calling.
  if (m_pOwner->m_file.Position() == m_pOwner->m_qwLength) return false;
  if (!ReadSubHeader(pHeader)) {
    SetError(Format("Fail to read Sub Header : %s", m_pOwner->m_strError));
    return false;
  }
  return true;
}

bool CDZArchive::GetMD5(const uint8_t* pData, size_t nCount, dz::Digest* pDigest) {
  if (pData == nullptr || pDigest == nullptr) return false;
  *pDigest = dz::Md5(pData, nCount);
  return true;
}

// Needs a sub header read beforehand for the expected hash. pDigest is optional and receives the
// computed digest even when it does not match.
bool CDZArchive::CheckImageHash(const uint8_t* pData, size_t nCount, dz::Digest* pDigest) {
  dz::Digest d;
  if (!GetMD5(pData, nCount, &d)) return false;
  if (pDigest) *pDigest = d;
  if (!dz::DigestsMatch(d, m_abImageHash)) {
    SetError("Error Invalid Hash Code of Image)");
    return false;
  }
  return true;
}

bool CDZArchive::MakeTempFile() { return m_tempFile.OpenUnnamedTemp(qx::TempDirectory()); }

// Leaves the sub file's still compressed data in m_tempFile, decrypted if necessary, for
// Decompress to read. The temporary file stays open on return; the callers' guard closes it.
bool CDZArchive::CopyStoredData(uint32_t dwOffset, uint32_t dwChunk, std::string& strName,
                                ST_SUB_HEADER* pHeader) {
  C3GDZ& owner = *m_pOwner;
  if (dwOffset == 0) {
    SetError("Invalid Parameter... currentOffSet = 0 || pObjSubFileList =NULL");
    return false;
  }
  if (!owner.m_file.Seek(dwOffset) || owner.m_file.Position() == 0) {
    SetError("It reached invalid position instead of the current offset value.");
    return false;
  }
  if (owner.m_file.Position() == owner.m_qwLength) return false;
  if (!ReadSubHeader(pHeader)) {
    SetError(Format("Fail to read Sub Header : %s", owner.m_strError));
    return false;
  }
  const ST_SUB_HEADER& h = *pHeader;
  // Checks the declared size against what is left of the file before a temporary file is made or
  // anything is copied.
  if (!qx::InBounds(owner.m_qwLength, owner.m_file.Position(), h.dwStoredSize)) {
    SetError("Error Stored data of Sub File runs past the end of the file.");
    return false;
  }
  strName = dz::FieldText(h.szFileName);
  if (!MakeTempFile()) {
    // Without a text the failure would read as an empty reason; a full or unwritable temporary folder
    // is worth naming.
    SetError("Fail to make a temporary file in " + qx::TempDirectory());
    return false;
  }
  qx::CFile& temp = m_tempFile;
  if (h.dwEncrypted != 0 && m_pCiper == nullptr) m_pCiper = new CDZCiper(qx::GetSettings().DzPassPhrase());

  // The buffer is a whole number of chunks, so every block starts on a chunk boundary of the
  // stored data. With chunks of 16384 bytes it holds 1 MiB.
  std::vector<uint8_t> buffer(static_cast<size_t>(dwChunk) * kCopyChunks);
  uint32_t dwLeft = h.dwStoredSize;
  while (dwLeft > 0) {
    const uint32_t n = std::min<uint32_t>(dwLeft, static_cast<uint32_t>(buffer.size()));
    if (owner.m_file.Read(buffer.data(), n) != n) {
      SetError("Error Container ends inside the stored data of a Sub File.");
      return false;
    }
    // Each chunk is decrypted in place by a call of its own, and only the last may be short: 40000
    // bytes in chunks of 16384 are handled as 16384, 16384 and 7232.
    if (h.dwEncrypted != 0)
      for (uint32_t off = 0; off < n; off += dwChunk)
        m_pCiper->Decrypt(buffer.data() + off, std::min(dwChunk, n - off), true);
    if (!temp.Write(buffer.data(), n)) {
      SetError("Fail to write local temp file to save decrypted data");
      return false;
    }
    dwLeft -= n;
  }
  // The cipher lives for one sub file; the next encrypted one creates its own.
  delete m_pCiper;
  m_pCiper = nullptr;
  // The decompressed data is named after the sub file beside the temporary file, so the name may only
  // be a plain file name.
  if (!dz::IsPlainFileName(strName)) {
    SetError("Fail to decompressed Header. Error Invalid Sub File name");
    return false;
  }
  return true;
}

// dwCapacity is the declared size and a hard limit. With bExact the data must fill it; otherwise
// less is accepted and *pdwCount tells how much came. For a declared 1000 bytes, 900 pass only
// without bExact, while 1001 fail either way. *pdwCount stays 0 on failure.
bool CDZArchive::Decompress(const qx::CFile& gzFile, uint8_t* pDest, uint32_t dwCapacity, bool bExact,
                            uint32_t* pdwCount) {
  *pdwCount = 0;
  zlib::CGZip gz;
  if (!gz.OpenRead(gzFile)) {
    SetError("Failed to open local temp file to be decompress");
    return false;
  }
  qx::CMd5 md5;
  uint32_t dwTotal = 0;
  while (dwTotal < dwCapacity) {
    // The step is cut to the space left, so the data cannot run past pDest even when the stream
    // holds more.
    const int n = gz.Read(pDest + dwTotal, std::min(kInflateStep, dwCapacity - dwTotal));
    if (n < 0) {
      SetError("Error Invalid Image Hash Code");
      return false;
    }
    if (n == 0) break;
    md5.Update(pDest + dwTotal, static_cast<size_t>(n));
    dwTotal += static_cast<uint32_t>(n);
  }
  // Asks for one byte beyond the limit to tell a stream that ends there from one that goes on. An
  // empty result is refused too, unless an exact size of 0 was asked for.
  uint8_t probe;
  const int nMore = gz.Read(&probe, 1);
  if (nMore < 0 || (dwTotal == 0 && !(bExact && dwCapacity == 0))) {
    SetError("Error Invalid Image Hash Code");
    return false;
  }
  if (nMore > 0) {
    SetError("Error Image data inflates past the size its Sub Header declares");
    return false;
  }
  if (bExact && dwTotal != dwCapacity) {
    SetError("Error Image data is shorter than the size its Sub Header declares");
    return false;
  }
  const dz::Digest digest = md5.Final();
  if (!dz::DigestsMatch(digest, m_abImageHash)) {
    SetError("Error Invalid Hash Code");
    return false;
  }
  *pdwCount = dwTotal;
  return true;
}

// The outputs *ppData and *pdwSize are written only on success, whereas strName is already set
// once the sub header has been read.
bool CDZArchive::ExtractSubFile(uint32_t dwOffset, std::string& strName, uint8_t** ppData,
                                uint32_t* pdwSize) {
  if (!m_pOwner->m_bOpened) return false;
  if (ppData == nullptr || pdwSize == nullptr) {
    SetError("Invalid Parameter... currentOffSet = 0 || pObjSubFileList =NULL");
    return false;
  }
  CTempFileGuard guard(m_tempFile);
  ST_SUB_HEADER h;
  if (!CopyStoredData(dwOffset, dz::CHUNK_16K, strName, &h)) return false;
  // Compares the declared size with the most its stored bytes could inflate to, so a small sub
  // file cannot cause a huge allocation.
  if (h.dwImageSize > zlib::MaxInflatedSize(h.dwStoredSize)) {
    SetError(
        "Fail to decompressed Header. Error Image size in Sub Header is larger than its stored data can "
        "hold");
    return false;
  }
  // A declared size of 0 still gets one byte, so that the allocation is valid; Decompress then
  // refuses the empty image.
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[std::max<uint32_t>(h.dwImageSize, 1)]);
  if (!image) {
    SetError("Fail to decompressed Header. Error Not enough memory for the image");
    return false;
  }
  uint32_t dwCount = 0;
  if (!Decompress(m_tempFile, image.get(), h.dwImageSize, false, &dwCount)) {
    SetError(Format("Fail to decompressed Header. %s", m_pOwner->m_strError));
    return false;
  }
  *ppData = image.release();
  *pdwSize = dwCount;
  return true;
}

// Inflates straight into the caller's buffer, which must have room for dwPartSize bytes. After a
// failure the buffer may hold part of the data, so its content must not be used.
bool CDZArchive::ExtractSubFilePart(uint32_t dwOffset, std::string& strName, uint8_t* pDest,
                                    uint32_t dwPartSize, uint32_t dwChunk) {
  if (!m_pOwner->m_bOpened) return false;
  if (pDest == nullptr) {
    SetError("Invalid Parameter... currentOffSet = 0 || pObjSubFileList =NULL");
    return false;
  }
  CTempFileGuard guard(m_tempFile);
  ST_SUB_HEADER h;
  if (!CopyStoredData(dwOffset, dwChunk, strName, &h)) return false;
  uint32_t dwCount = 0;
  if (!Decompress(m_tempFile, pDest, dwPartSize, true, &dwCount)) {
    SetError(Format("Fail to decompressed Header. %s", m_pOwner->m_strError));
    return false;
  }
  return true;
}
