/*
 * Parses an EFS image in the caller's memory without copying it. OpenMemory checks the header,
 * name and extension, then walks the objects once to prove that they fill the image exactly; only
 * after that does ReadObject hand them out one at a time. Both use the same record readers over
 * one shared stream, whose position moves with every read. ReadObject therefore seeks to the
 * caller's position first. A failed open goes through Fail, which closes the object but keeps the
 * reason.
 */
#include "efs/efs_image.h"

#include <algorithm>
#include <cstring>

#include "log/st_log_file.h"
#include "platform/bytes.h"

// The end itself is a valid position, from which Read returns 0. Keeping m_nPos at or below m_nLen
// is what stops the subtraction in Read from wrapping.
bool CMemFile::Seek(size_t nPos) {
  if (nPos > m_nLen) return false;
  m_nPos = nPos;
  return true;
}

size_t CMemFile::Read(void* pOut, size_t n) {
  const size_t k = std::min(n, m_nLen - m_nPos);
  if (k) std::memcpy(pOut, m_pData + m_nPos, k);
  m_nPos += k;
  return k;
}

// All or nothing, unlike Read, which copies what is left and returns a short count.
bool CMemFile::Skip(size_t n) {
  if (!qx::InBounds(m_nLen, m_nPos, n)) return false;
  m_nPos += n;
  return true;
}

bool CEfs2Image::Fail(const std::string& text) {
  // Copied before Close, which clears m_strError; the text passed in could be that very string.
  const std::string keep = text;
  Close();
  m_strError = keep;
  return false;
}

bool CEfs2Image::OpenMemory(const uint8_t* pData, size_t nLen) {
  Close();
  if (pData == nullptr && nLen != 0) return Fail("no image buffer");
  m_pStream = std::make_unique<CMemFile>(pData, nLen);
  m_bRead = true;
  // The header stays zeroed, so the object count is 0, and ReadObject refuses because
  // m_dwDataStart is still 0.
  if (nLen == 0) return true;

  uint8_t h[EFS2_HEADER_SIZE];
  if (m_pStream->Read(h, sizeof h) != sizeof h) {
    Trace(GetLogFile(), "Error : Read Header Data ");
    return Fail("the image is shorter than its 52-byte header");
  }
  ST_EFS2_HEADER hdr;
  hdr.dwMagic = qx::GetLe32(h);
  hdr.dwHeaderWord = qx::GetLe32(h + 4);
  hdr.dwVersion = qx::GetLe32(h + 8);
  for (int i = 0; i < 8; ++i) hdr.awTime[i] = qx::GetLe16(h + 12 + 2 * i);
  std::memcpy(hdr.abModel, h + 28, 8);
  hdr.dwKind = qx::GetLe32(h + 36);
  hdr.dwCount1 = qx::GetLe32(h + 40);
  hdr.dwCount2 = qx::GetLe32(h + 44);
  hdr.dwNameLen = qx::GetLe32(h + 48);
  if (hdr.dwVersion != EFS2_VERSION)
    Trace(GetLogFile(), "* File Version : %d, Lastest Version : %d", static_cast<int>(hdr.dwVersion),
          static_cast<int>(EFS2_VERSION));
  // Stored before the object walk because GetObjectCount adds the counts from m_Header. A
  // differing version is only logged; it decides below whether an extension block is expected.
  m_Header = hdr;
  if (hdr.dwVersion < EFS2_VERSION)
    Trace(GetLogFile(), "CEfs2Image Class Version : %d - File Version : (%d)", static_cast<int>(EFS2_VERSION),
          static_cast<int>(hdr.dwVersion));
  // All eight bytes are compared, so the model must be padded with NULs: "QX512A" followed by two
  // zero bytes passes, "QX512AB" does not.
  uint8_t model[8] = {};
  std::memcpy(model, EFS2_MODEL, std::strlen(EFS2_MODEL));
  if (std::memcmp(model, hdr.abModel, 8) != 0) {
    // The image's model bytes need not carry a NUL.
    char shown[9] = {};
    std::memcpy(shown, hdr.abModel, 8);
    Trace(GetLogFile(), "ERROR Compare Model Name with phone : %s and DLL : %s is FAIL", shown, EFS2_MODEL);
    return Fail(std::string("the image is for model \"") + shown + "\", not " + EFS2_MODEL);
  }
  if (hdr.dwMagic != EFS2_MAGIC) return Fail("no EFS2 magic");
  if (hdr.dwKind != EFS2_KIND_MEDIA && hdr.dwKind != EFS2_KIND_MODULE)
    return Fail("the image kind is neither MEDI nor MODU");

  // Skip proves that the name lies inside the buffer, so it has to come before the loop that reads
  // name[n] directly.
  if (!m_pStream->Skip(hdr.dwNameLen)) return Fail("the image name runs past the end of the image");
  const uint8_t* name = pData + EFS2_HEADER_SIZE;
  size_t n = 0;
  while (n < hdr.dwNameLen && name[n] != 0) ++n;
  m_strName.assign(reinterpret_cast<const char*>(name), n);

  if (hdr.dwVersion >= EFS2_VERSION) {
    uint8_t ext[EFS2_EXT_SIZE];
    if (m_pStream->Read(ext, sizeof ext) != sizeof ext) return Fail("the extension block is cut short");
    if (qx::GetLe32(ext) != EFS2_EXT_TAG) return Fail("the extension block does not start with EXTD");
    m_Ext.dwTag = EFS2_EXT_TAG;
    std::memcpy(m_Ext.abReserved, ext + 4, sizeof m_Ext.abReserved);
  }

  m_dwDataStart = m_pStream->GetPosition();
  const uint64_t nCount = GetObjectCount();
  // A huge count cannot keep this loop running: the smallest object, a directory with a one-letter
  // path, takes 12 + 10 = 22 bytes, so the reads fail once the image is used up.
  for (uint64_t i = 0; i < nCount; ++i) {
    uint32_t type = 0, len = 0;
    std::string path;
    if (!ReadRecordHead(EFS2_TAG_TYPE, len) || len != 4 || !ReadLe32(type))
      return Fail("object " + std::to_string(i) + ": no type record");
    // The message is joined before Fail runs, so the reason from ReadPath survives, as in "object
    // 3: empty path".
    if (!ReadPath(path)) return Fail("object " + std::to_string(i) + ": " + m_strError);
    if (type == EFS2_OBJ_FILE) {
      if (!ReadRecordHead(EFS2_TAG_DATA, len))
        return Fail("object " + std::to_string(i) + ": no data record");
      if (!m_pStream->Skip(len)) return Fail("object " + std::to_string(i) + ": data runs past the end");
    }
  }
  if (m_pStream->GetPosition() != nLen)
    return Fail(std::to_string(nLen - m_pStream->GetPosition()) + " bytes after the last of " +
                std::to_string(nCount) + " objects");
  m_strError.clear();
  return true;
}

bool CEfs2Image::ReadLe32(uint32_t& v) {
  uint8_t b[4];
  if (m_pStream->Read(b, 4) != 4) return false;
  v = qx::GetLe32(b);
  return true;
}

// Checks the tag but not whether len bytes remain; that is left to the caller. On a mismatch the
// stream is not moved back.
bool CEfs2Image::ReadRecordHead(uint32_t tag, uint32_t& len) {
  uint32_t t = 0;
  return ReadLe32(t) && t == tag && ReadLe32(len);
}

bool CEfs2Image::ReadPath(std::string& out) {
  uint32_t len = 0;
  if (!ReadRecordHead(EFS2_TAG_PATH, len)) {
    m_strError = "no path record";
    return false;
  }
  // Must precede the read, since buf holds just 260 bytes.
  if (len > EFS2_MAX_PATH) {
    m_strError = "path record of " + std::to_string(len) + " bytes (at most 260)";
    return false;
  }
  char buf[EFS2_MAX_PATH];
  if (m_pStream->Read(buf, len) != len) {
    m_strError = "path record runs past the end";
    return false;
  }
  // A length of 0 finds no NUL and is refused too. Bytes after the first NUL are dropped from the
  // path.
  const void* nul = std::memchr(buf, 0, len);
  if (nul == nullptr || nul == buf) {
    m_strError = nul ? "empty path" : "path without its NUL";
    return false;
  }
  out.assign(buf, static_cast<size_t>(static_cast<const char*>(nul) - buf));
  return true;
}

uint64_t CEfs2Image::GetObjectCount() const {
  // Widened before adding: 0xFFFFFFFF + 1 gives 0x100000000 instead of wrapping to 0.
  return static_cast<uint64_t>(m_Header.dwCount1) + m_Header.dwCount2;
}

bool CEfs2Image::ReadObject(uint32_t& dwType, std::string& strPath, size_t& dwPos,
                            std::vector<uint8_t>* pData, uint32_t& dwDataLen) {
  if (!m_pStream || !m_bRead || m_dwDataStart < EFS2_HEADER_SIZE) return false;
  // 0 can stand for the first object because no object starts before byte 52.
  if (!m_pStream->Seek(dwPos == 0 ? m_dwDataStart : dwPos)) return false;
  uint32_t len = 0, type = 0;
  if (!ReadRecordHead(EFS2_TAG_TYPE, len) || len != 4 || !ReadLe32(type)) return false;
  std::string path;
  if (!ReadPath(path)) return false;
  dwDataLen = 0;
  if (type == EFS2_OBJ_FILE) {
    if (!ReadRecordHead(EFS2_TAG_DATA, len)) return false;
    if (pData == nullptr) {
      if (!m_pStream->Skip(len)) return false;
    } else {
      // Checked before the resize, so a false length cannot cause an allocation of up to 4 GiB.
      if (!qx::InBounds(m_pStream->GetLength(), m_pStream->GetPosition(), len)) return false;
      pData->resize(len);
      if (len && m_pStream->Read(pData->data(), len) != len) return false;
    }
    dwDataLen = len;
  }
  // Type, path and position are set only after the whole object was read, so a failed call leaves
  // dwPos where it was. dwDataLen and *pData may have changed by then.
  dwType = type;
  strPath = std::move(path);
  dwPos = m_pStream->GetPosition();
  return true;
}

void CEfs2Image::Close() {
  m_pStream.reset();
  m_Header = ST_EFS2_HEADER{};
  m_Ext = ST_EFS2_EXT{};
  m_strName.clear();
  m_bRead = false;
  m_dwDataStart = 0;
  m_strError.clear();
}
