#include "efs/efs_diag.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "diag/diag_comm.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"

namespace {

// Memory-card pieces up to this length are lower-cased (the card's short names).
constexpr size_t kShortPiece = 8;
// Request buffer bytes the client may use: the largest write (12 + 4096) fits with room to spare, and
// no path request may come near the end of the exchange's buffer.
constexpr size_t kMaxRequest = 2 * (kEfsWriteHeader + kEfsWriteSizeLarge);
// The write request's leading bytes are cleared whatever the data length.
constexpr size_t kWriteClear = 44;
// Deepest directory nesting ListTree follows.
constexpr int kMaxTreeDepth = 64;
// Most entries one directory listing (and so its read requests), and a whole tree, may hold: far above
// any phone's module tree, far below what would keep a port busy for hours or fill the memory.
constexpr uint32_t kMaxDirEntries = 4096;
constexpr size_t kMaxTreeEntries = 16384;

// Names a command for the log only. A code without its own case is logged as the write probe, so a
// new command needs a case here.
const char* CommandName(uint16_t code) {
  switch (code) {
    case EFS2_DIAG_OPEN:
      return "EFS2_DIAG_OPEN";
    case EFS2_DIAG_CLOSE:
      return "EFS2_DIAG_CLOSE";
    case EFS2_DIAG_WRITE:
      return "EFS2_DIAG_WRITE";
    case EFS2_DIAG_UNLINK:
      return "EFS2_DIAG_UNLINK";
    case EFS2_DIAG_MKDIR:
      return "EFS2_DIAG_MKDIR";
    case EFS2_DIAG_RMDIR:
      return "EFS2_DIAG_RMDIR";
    case EFS2_DIAG_OPENDIR:
      return "EFS2_DIAG_OPENDIR";
    case EFS2_DIAG_READDIR:
      return "EFS2_DIAG_READDIR";
    case EFS2_DIAG_CLOSEDIR:
      return "EFS2_DIAG_CLOSEDIR";
    case EFS2_DIAG_STAT:
      return "EFS2_DIAG_STAT";
    case EFS2_DIAG_RMFILES:
      return "EFS2_DIAG_RMFILES";
    default:
      return "EFS2_DIAG_WRITE_PROBE";
  }
}

// Leaves v untouched when the four bytes are not all inside the answer, which lets the parsers
// chain calls with && and stop at the first missing field.
bool Le32At(std::span<const uint8_t> rsp, size_t off, uint32_t& v) {
  if (!qx::InBounds(rsp.size(), off, 4)) return false;
  v = qx::GetLe32(rsp.data() + off);
  return true;
}

// Reinterprets the 32 bits as signed, so FF FF FF FF reads as -1.
bool IntAt(std::span<const uint8_t> rsp, size_t off, int& v) {
  uint32_t u = 0;
  if (!Le32At(rsp, off, u)) return false;
  v = static_cast<int>(u);
  return true;
}

}  // namespace

// These numbers are the phone's own and differ from the usual errno values: 3 is "File exists"
// here, where POSIX systems commonly use 17. The system's strerror would therefore give wrong
// texts. EFS2_ETXTBSY (26) has no text and comes out as "Unknown error : 26".
std::string EfsErrorText(int nErrNo) {
  switch (nErrNo) {
    case 1:
      return "Operation not permitted";
    case 2:
      return "No such file or directory";
    case 3:
      return "File exists";
    case 4:
      return "Not a directory";
    case 5:
      return "No space left on device";
    case 6:
      return "Seek is not permitted";
    case 7:
      return "File name too long";
    case 8:
      return "Directory not empty";
    case 9:
      return "Device or resource is busy";
    case 10:
      return "Too many symbolic links encountered";
    case 11:
      return "Is a directory";
    case 12:
      return "Permission denied";
    case 13:
      return "File or directory already open";
    case 14:
      return "Out of memory.";
    case 100:
      return "Bad file descriptor";
    case 107:
      return "Too many open files";
    case 124:
      return "Invalid argument";
    default: {
      // The longest result is 16 characters of text, 11 for the most negative int and the NUL, 28
      // in all.
      char buf[40];
      std::snprintf(buf, sizeof buf, "Unknown error : %d", nErrNo);
      return buf;
    }
  }
}

std::string NormalizePath(const std::string& strPath) {
  std::string p = strPath;
  if (p != "/" && !p.empty() && p[0] == '/') p.erase(0, 1);
  // The test is case-sensitive and looks at the first four characters only, after the leading
  // slash is gone. Other paths, the empty one included, leave here with their case unchanged and
  // no line feed.
  if (p.compare(0, 4, "mmc1") != 0) return p;
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    std::string piece = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The length counts the whole piece, extension included. "/mmc1/DCIM/LongFolder" becomes
    // "mmc1/dcim/LongFolder" plus the line feed: "DCIM" has 4 characters and is lowered,
    // "LongFolder" has 10 and keeps its case.
    if (piece.size() <= kShortPiece)
      for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += piece;
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out + "\n";
}

bool ParseEfsErrNoRsp(std::span<const uint8_t> rsp, int& nErrNo) { return IntAt(rsp, 4, nErrNo); }

bool ParseEfsOpenRsp(std::span<const uint8_t> rsp, SEfsOpenRsp& out) {
  return Le32At(rsp, 4, out.dwHandle) && IntAt(rsp, 8, out.nErrNo);
}

bool ParseEfsWriteRsp(std::span<const uint8_t> rsp, SEfsWriteRsp& out) {
  return Le32At(rsp, 4, out.dwFd) && Le32At(rsp, 8, out.dwOffset) && Le32At(rsp, 12, out.dwWritten) &&
         IntAt(rsp, 16, out.nErrNo);
}

bool ParseEfsReadDirRsp(std::span<const uint8_t> rsp, SEfsReadDirRsp& out) {
  // Clearing the record first keeps a name from an earlier answer from being extended, because the
  // name is built below with push_back.
  out = SEfsReadDirRsp{};
  if (!Le32At(rsp, 4, out.dwHandle) || !Le32At(rsp, 8, out.dwSeq) || !IntAt(rsp, 12, out.nErrNo))
    return false;
  // An error answer may stop after the error number; a good one must carry the whole record.
  if (out.nErrNo != 0) return true;
  EfsFileStat& s = out.stat;
  if (!IntAt(rsp, 16, s.nEntryType) || !IntAt(rsp, 20, s.nMode) || !IntAt(rsp, 24, s.nSize) ||
      !IntAt(rsp, 28, s.nATime) || !IntAt(rsp, 32, s.nMTime) || !IntAt(rsp, 36, s.nCTime))
    return false;
  // The name runs to its NUL or to the end of the frame, whichever comes first; a frame that ends at
  // +40 carries an empty name.
  for (size_t i = 40; i < rsp.size() && rsp[i] != 0; ++i) s.strName.push_back(static_cast<char>(rsp[i]));
  return true;
}

// An error answer needs only 8 bytes and leaves out unfilled; a good one needs 32. The word at +16
// is not read, so the times start at +20.
bool ParseEfsStatRsp(std::span<const uint8_t> rsp, int& nErrNo, EfsFileStat& out) {
  if (!IntAt(rsp, 4, nErrNo)) return false;
  if (nErrNo != 0) return true;
  return IntAt(rsp, 8, out.nMode) && IntAt(rsp, 12, out.nSize) && IntAt(rsp, 20, out.nATime) &&
         IntAt(rsp, 24, out.nMTime) && IntAt(rsp, 28, out.nCTime);
}

void CEfsDiag::Attach(CHdlcComm* pComm, CMsgOutput* pMsgOutput) {
  m_pHdlc = pComm;
  m_pMsgOutput = pMsgOutput;
  // The packet pointer is null without an exchange; methods that write request fields directly
  // test it before doing so.
  m_pPacket = pComm ? pComm->GetPacket() : nullptr;
  if (m_pHdlc) BindAnswerChecks();
}

// Writes the four header bytes, so a command's arguments start at +4. Arguments go in after this
// call, because starting a request clears the buffer for nLen bytes.
uint8_t* CEfsDiag::EfsRequest(uint16_t code, size_t nLen) {
  uint8_t* req = Request(nLen);
  req[0] = DIAG_SUBSYS_CMD_F;
  req[1] = EFS2_DIAG_SUBSYS;
  qx::PutLe16(req + 2, code);
  return req;
}

size_t CEfsDiag::PathRequest(uint16_t code, size_t at, const std::string& strPath) {
  const std::string p = NormalizePath(strPath);
  // The path is sent with its NUL, hence the extra byte: "/nv/a" at offset 4 is sent as "nv/a" and
  // gives 4 + 4 + 1 = 9. The limit is applied to this total before anything is written to the
  // buffer.
  const size_t nLen = at + p.size() + 1;
  if (nLen > kMaxRequest) {
    Trace(GetLogFile(), "[COM%d] %s : path too long (%zu bytes)", Port(), CommandName(code), p.size());
    return 0;
  }
  uint8_t* req = EfsRequest(code, nLen);
  std::memcpy(req + at, p.c_str(), p.size() + 1);
  return nLen;
}

// A length of 0 is PathRequest's refusal. Turning it into a failure here lets callers pass its
// result straight in, and nothing is sent.
bool CEfsDiag::Exchange(size_t nLen, int nTimeoutMs) {
  return nLen != 0 && SendDiag(static_cast<int>(nLen), nTimeoutMs);
}

bool CEfsDiag::ExchangeErrNo(size_t nLen, uint16_t code, int& nErrNo, int nTimeoutMs) {
  if (!Exchange(nLen, nTimeoutMs) || !ParseEfsErrNoRsp(Rsp(), nErrNo)) return false;
  StoreErrNo(CommandName(code), nErrNo);
  return true;
}

// CheckErrNo looks at the stored number, not at this argument, so StoreErrNo must have run for the
// same answer first, as ExchangeErrNo does.
bool CEfsDiag::ErrNoResult(int nErrNo) {
  if (nErrNo == 0) return true;
  CheckErrNo();
  return false;
}

void CEfsDiag::StoreErrNo(const char* pszCommand, int nErrNo) {
  // Zero is stored too, so a later success replaces an earlier error. A command that gets no
  // answer never reaches this point and leaves the previous number standing.
  m_nErrNo = nErrNo;
  if (nErrNo != 0)
    Trace(GetLogFile(), "[COM%d] [ EFS2 ERROR ] %s : %d - %s", Port(), pszCommand, nErrNo,
          EfsErrorText(nErrNo).c_str());
}

void CEfsDiag::CheckErrNo() {
  if (m_nErrNo == EFS2_ENOSPC && m_pHdlc) {
    Trace(GetLogFile(), "[COM%d] [ EFS2 ERROR ] %s : abort requested", Port(),
          EfsErrorText(m_nErrNo).c_str());
    m_pHdlc->SetAbort();
  }
}

int CEfsDiag::ProbeWriteSize() {
  if (!m_pPacket) return 4;
  EfsRequest(EFS2_DIAG_WRITE_PROBE, 4);
  // Only the arrival of an answer counts; its content is not examined. Without a packet the method
  // has already returned and the write size keeps its old value.
  if (Exchange(4)) {
    m_nWriteSize = kEfsWriteSizeLarge;
    return 8;
  }
  m_nWriteSize = kEfsWriteSizeSmall;
  return 4;
}

bool CEfsDiag::StatPacket(const std::string& strPath, EfsFileStat& stat) {
  if (!IsOpen()) return false;
  if (!Exchange(PathRequest(EFS2_DIAG_STAT, 4, strPath))) return false;
  // The answer is parsed into a local record and moved out only on success, so the caller's record
  // is unchanged after a failure.
  EfsFileStat s;
  int nErrNo = 0;
  if (!ParseEfsStatRsp(Rsp(), nErrNo, s)) return false;
  StoreErrNo("EFS2_DIAG_STAT", nErrNo);
  if (nErrNo != 0) return false;
  s.strName = strPath;
  // Set by hand because the parser fills neither the name nor the entry type.
  s.nEntryType = 0;
  stat = std::move(s);
  return true;
}

uint32_t CEfsDiag::OpenDir(const std::string& strPath) {
  if (!IsOpen()) return 0;
  if (!Exchange(PathRequest(EFS2_DIAG_OPENDIR, 4, strPath))) return 0;
  SEfsOpenRsp r;
  if (!ParseEfsOpenRsp(Rsp(), r)) return 0;
  StoreErrNo("EFS2_DIAG_OPENDIR", r.nErrNo);
  if (r.nErrNo == 0) return r.dwHandle;
  // A handle that comes with an error number is no handle: the directory must not count as present.
  if (r.nErrNo != EFS2_ENOENT) CheckErrNo();
  return 0;
}

// The result is the sequence number echoed by the phone, used as a success mark; stat is written
// only on success. The end of a directory is not an error here: it arrives as a good answer with
// an empty name, which ListDirectory looks for.
uint32_t CEfsDiag::ReadDir(uint32_t dwHandle, uint32_t dwSeq, EfsFileStat& stat) {
  if (!IsOpen() || !m_pPacket) return 0;
  uint8_t* req = EfsRequest(EFS2_DIAG_READDIR, 12);
  qx::PutLe32(req + 4, dwHandle);
  qx::PutLe32(req + 8, dwSeq);
  if (!Exchange(12)) return 0;
  SEfsReadDirRsp r;
  if (!ParseEfsReadDirRsp(Rsp(), r)) return 0;
  StoreErrNo("EFS2_DIAG_READDIR", r.nErrNo);
  if (r.nErrNo != 0) {
    CheckErrNo();
    return 0;
  }
  stat = std::move(r.stat);
  return r.dwSeq;
}

bool CEfsDiag::CloseDir(uint32_t dwHandle) {
  if (!IsOpen() || !m_pPacket) return false;
  qx::PutLe32(EfsRequest(EFS2_DIAG_CLOSEDIR, 8) + 4, dwHandle);
  int nErrNo = 0;
  return ExchangeErrNo(8, EFS2_DIAG_CLOSEDIR, nErrNo) && ErrNoResult(nErrNo);
}

bool CEfsDiag::MakeDirectory(const std::string& strPath) {
  if (!IsOpen()) return false;
  const size_t nLen = PathRequest(EFS2_DIAG_MKDIR, 6, strPath);
  if (nLen == 0) return false;
  // Bytes 4 and 5 lie in front of the path, which is why the path starts at 6. They are set after
  // PathRequest, since building the request clears them.
  qx::PutLe16(m_pPacket->pReq + 4, 0x0040);
  int nErrNo = 0;
  return ExchangeErrNo(nLen, EFS2_DIAG_MKDIR, nErrNo) && ErrNoResult(nErrNo);
}

bool CEfsDiag::RemoveDirectory(const std::string& strPath) {
  if (!IsOpen()) return false;
  int nErrNo = 0;
  return ExchangeErrNo(PathRequest(EFS2_DIAG_RMDIR, 4, strPath), EFS2_DIAG_RMDIR, nErrNo) &&
         ErrNoResult(nErrNo);
}

uint32_t CEfsDiag::OpenFile(int nOFlag, int nMode, const std::string& strPath) {
  if (!IsOpen()) return 0;
  const size_t nLen = PathRequest(EFS2_DIAG_OPEN, 12, strPath);
  if (nLen == 0) return kEfsBadFd;
  // Flags and mode fill +4 to +11 ahead of the path at 12, and likewise go in only after
  // PathRequest has cleared the buffer.
  qx::PutLe32(m_pPacket->pReq + 4, static_cast<uint32_t>(nOFlag));
  qx::PutLe32(m_pPacket->pReq + 8, static_cast<uint32_t>(nMode));
  SEfsOpenRsp r;
  if (!Exchange(nLen) || !ParseEfsOpenRsp(Rsp(), r)) return kEfsBadFd;
  StoreErrNo("EFS2_DIAG_OPEN", r.nErrNo);
  if (r.nErrNo != 0) {
    Trace(GetLogFile(), "%sOpenFile : %s", "[ EFS2 ERROR ] ", strPath.c_str());
    CheckErrNo();
    // Whatever descriptor field came with the error, there is no open file to write to.
    return kEfsBadFd;
  }
  // Kept so that WriteFile can name the file in its log lines; CloseFile clears it once the phone
  // answers.
  m_strFileName = strPath;
  return r.dwHandle;
}

uint32_t CEfsDiag::WriteFile(const uint8_t* pData, uint32_t dwLen, uint32_t dwFd, uint32_t dwOffset) {
  // Reset on entry, so a 0 returned for a rejected argument or a lost answer is not mistaken for
  // an error number from the phone.
  m_bWriteErrNo = false;
  if (!m_pPacket || (pData == nullptr && dwLen != 0) || dwLen > static_cast<uint32_t>(kEfsWriteSizeLarge))
    return 0;
  // Clearing comes before the copy: 44 bytes cover the 12-byte header and the first 32 data bytes,
  // which a later clear would wipe out. The length sent is still 12 plus dwLen, so an empty write
  // sends just the header.
  uint8_t* req = EfsRequest(EFS2_DIAG_WRITE, kWriteClear);
  qx::PutLe32(req + 4, dwFd);
  qx::PutLe32(req + 8, dwOffset);
  if (dwLen) std::memcpy(req + kEfsWriteHeader, pData, dwLen);
  SEfsWriteRsp r;
  if (!Exchange(kEfsWriteHeader + dwLen) || !ParseEfsWriteRsp(Rsp(), r)) {
    Trace(GetLogFile(), "= Debug Log Start ======================================");
    Trace(GetLogFile(), "= EFS2 WriteFile");
    Trace(GetLogFile(), "= FileName : %s, Fd : 0x%08X, OffSet : %d", m_strFileName.c_str(), dwFd,
          static_cast<int>(dwOffset));
    Trace(GetLogFile(), "= Debug Log End ========================================");
    return 0;
  }
  StoreErrNo("EFS2_DIAG_WRITE", r.nErrNo);
  if (r.nErrNo == 0) return r.dwWritten;
  // The close below stores its own error number over this one, so the flag is what still records
  // that the write was refused. The log lines come before the close because CloseFile empties the
  // file name.
  m_bWriteErrNo = true;
  Trace(GetLogFile(), "   File Name             = %s ", m_strFileName.c_str());
  Trace(GetLogFile(), "   nResult               = %d ", 1);
  Trace(GetLogFile(), "   Error : Number        = %d ", r.nErrNo);
  Trace(GetLogFile(), "   Error : bytes_written = %d ", static_cast<int>(r.dwWritten));
  (void)CloseFile(dwFd);
  return 0;
}

bool CEfsDiag::CloseFile(uint32_t dwFd) {
  if (!IsOpen() || !m_pPacket) return false;
  qx::PutLe32(EfsRequest(EFS2_DIAG_CLOSE, 8) + 4, dwFd);
  int nErrNo = 0;
  if (!ExchangeErrNo(8, EFS2_DIAG_CLOSE, nErrNo)) return false;
  // The name is dropped on any answer, even one carrying an error number, but survives a close
  // that goes unanswered.
  m_strFileName.clear();
  return ErrNoResult(nErrNo);
}

bool CEfsDiag::RemoveFile(const std::string& strPath) {
  if (!IsOpen()) return false;
  EfsFileStat stat;
  if (!StatPacket(strPath, stat)) return true;
  int nErrNo = 0;
  if (!ExchangeErrNo(PathRequest(EFS2_DIAG_UNLINK, 4, strPath), EFS2_DIAG_UNLINK, nErrNo)) {
    Trace(GetLogFile(), "nResult = %s", "FALSE");
    return false;
  }
  if (nErrNo == 0) return true;
  if (nErrNo == EFS2_ETXTBSY) {
    Trace(GetLogFile(), "[ File Removed %s] File already open \n", strPath.c_str());
    return true;
  }
  Trace(GetLogFile(), "[ Files Remove %s] %d", strPath.c_str(), nErrNo);
  CheckErrNo();
  return false;
}

bool CEfsDiag::RemoveFiles(const std::string& strPath, int /*nReserved*/) {
  if (!IsOpen()) return false;
  Trace(GetLogFile(), "[ EFS2_DIAG_RMFILES : %s]", strPath.c_str());
  int nErrNo = 0;
  // The phone works through the tree within a single exchange, so the longer time-out replaces the
  // default of 5 seconds.
  if (!ExchangeErrNo(PathRequest(EFS2_DIAG_RMFILES, 4, strPath), EFS2_DIAG_RMFILES, nErrNo,
                     kEfsRemoveFilesTimeoutMs))
    return false;
  if (nErrNo == 0) {
    Trace(GetLogFile(), "[ Files Removed ] %s", strPath.c_str());
    return true;
  }
  Trace(GetLogFile(), "[ Files Remove Error ] %s", strPath.c_str());
  Trace(GetLogFile(), "[ Files Remove Error ] %d", nErrNo);
  CheckErrNo();
  return false;
}

bool CEfsDiag::ListDirectory(const std::string& strPath, CSortedArray<EfsFileStat>& list) {
  if (!IsOpen()) return false;
  // Held from opening to closing the handle, so two listings through this object cannot
  // interleave. The mutex is not recursive: ListTreeLevel may descend only after this method has
  // returned.
  std::lock_guard<std::mutex> lock(m_csDir);
  const uint32_t dwHandle = OpenDir(strPath);
  if (dwHandle == 0) return false;
  // Cleared only once the directory is open, so a failed open leaves the caller's list as it was.
  // A listing that breaks off later leaves the entries read so far in it, and only the result
  // tells them from a full one.
  list.RemoveAll();
  // Only the empty name ends a listing: a read that fails (no answer, an error number, an answer cut
  // short) leaves the directory's content unknown, and a caller that removes what was listed would
  // report a tree removed that is still there. A phone that never sends the empty name ends the
  // listing at the bound, as a failure; the exchange's abort request ends it as well.
  bool bComplete = false;
  // The bound allows one read more than the entry limit: a directory of exactly 4096 entries still
  // needs read 4097 to fetch the empty name. If that read brings a real name instead, the listing
  // fails.
  for (uint32_t dwSeq = 1; dwSeq <= kMaxDirEntries + 1 && !m_pHdlc->IsAbort(); ++dwSeq) {
    EfsFileStat stat;
    if (ReadDir(dwHandle, dwSeq, stat) == 0) break;
    if (stat.strName.empty()) {
      bComplete = true;
      break;
    }
    if (dwSeq > kMaxDirEntries) {
      Trace(GetLogFile(), "[COM%d] ListDirectory : %s lists more than %u entries", Port(), strPath.c_str(),
            kMaxDirEntries);
      break;
    }
    list.Add(std::move(stat));
  }
  (void)CloseDir(dwHandle);
  if (!bComplete)
    Trace(GetLogFile(), "[COM%d] ListDirectory : listing of %s broke off", Port(), strPath.c_str());
  return bComplete;
}

bool CEfsDiag::ListTree(CArray<FileArrayType>& list, const std::string& strEfsDir,
                        const std::string& strLocalDir) {
  return ListTreeLevel(list, strEfsDir, strLocalDir, 0);
}

bool CEfsDiag::ListTreeLevel(CArray<FileArrayType>& list, const std::string& strEfsDir,
                             const std::string& strLocalDir, int nDepth) {
  // A phone that lists a directory inside itself without end must not exhaust the stack.
  if (nDepth > kMaxTreeDepth) {
    Trace(GetLogFile(), "[COM%d] ListTree : %s is nested too deep", Port(), strEfsDir.c_str());
    return false;
  }
  // Each level owns its entries, so the loop's references stay valid while deeper levels list
  // their own directories.
  CSortedArray<EfsFileStat> entries;
  if (!ListDirectory(strEfsDir, entries)) return false;
  entries.Sort();
  bool ok = true;
  for (const EfsFileStat& e : entries) {
    // An entry name is one path piece: "." and ".." (which some phones list) or a name with a "/" would
    // make the walk, and a later removal, reach outside the listed tree.
    if (e.strName == "." || e.strName == ".." || e.strName.find('/') != std::string::npos) {
      Trace(GetLogFile(), "[COM%d] ListTree : entry \"%s\" of %s passed over", Port(), e.strName.c_str(),
            strEfsDir.c_str());
      continue;
    }
    // The list is shared by all levels, so this limit counts the whole tree. Once it is reached,
    // the levels above stop here too at their next accepted entry.
    if (list.size() >= kMaxTreeEntries) {
      Trace(GetLogFile(), "[COM%d] ListTree : more than %zu entries below %s", Port(), kMaxTreeEntries,
            strEfsDir.c_str());
      return false;
    }
    // The fields are given by position and must follow the order in FileArrayType. Adding a
    // directory before descending puts it ahead of its contents, so reading the list backwards
    // meets the contents first.
    list.push_back(FileArrayType{e.nEntryType, strLocalDir, strEfsDir, e.strName, e.nSize});
    // Both paths grow together, each with its own separator: entry "b" under "a/" and "d\" gives
    // "a/b/" and "d\b\". A subtree that fails marks the result as false, but its siblings are
    // still listed.
    if (e.nEntryType == 1 &&
        !ListTreeLevel(list, strEfsDir + e.strName + "/", strLocalDir + e.strName + "\\", nDepth + 1))
      ok = false;
  }
  return ok;
}
