#include "efs/efs_ex_diag.h"

#include <algorithm>
#include <new>
#include <vector>

#include "efs/efs_image.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"

namespace {

// The skip list: one slot.
const char* const kSkipList[] = {kEfsSkipPrefix};

std::string WithoutLeadingSlash(const std::string& p) { return !p.empty() && p[0] == '/' ? p.substr(1) : p; }

}  // namespace

// A byte comparison, case included. "/QXAPP/Media/Images/a.jpg" begins with the prefix,
// "/QXAPP/Media/Images" matches through the added "/", and "/QXAPP/Media/ImagesOld" matches
// neither way because the prefix ends in a slash.
bool CEfsExDiag::IsSkipPath(const std::string& strPath) const {
  const std::string p = WithoutLeadingSlash(strPath);
  for (const char* prefix : kSkipList) {
    const std::string pre = WithoutLeadingSlash(prefix);
    // The prefix's own directory (named without its final "/") counts as inside it.
    if (p.compare(0, pre.size(), pre) == 0 || p + "/" == pre) return true;
  }
  return false;
}

bool CEfsExDiag::RemoveSubDirectory(const std::string& strDir, int bSkip) {
  if (!IsOpen()) return false;
  Trace(GetLogFile(), "[COM%d] RemoveSubDirectory: %s", Port(), strDir.c_str());
  const std::string dir = !strDir.empty() && strDir.back() == '/' ? strDir : strDir + "/";
  CArray<FileArrayType> list;
  m_nErrNo = 0;  // an earlier request's "no such file" must not pass for this directory's
  if (!ListTree(list, dir, "")) {
    // A directory that is not there has nothing below it; one that could not be listed whole may.
    if (list.empty() && GetErrNo() == EFS2_ENOENT) return true;
    Trace(GetLogFile(), "[COM%d] RemoveSubDirectory: %s could not be listed", Port(), dir.c_str());
    return false;
  }
  if (list.empty()) return true;
  const int nMax = static_cast<int>(list.size());
  if (m_pMsgOutput) m_pMsgOutput->ProgressInit(kEfsProgressStep, nMax);
  // Backwards, because a directory has to be emptied before it can be removed. This relies on
  // ListTree naming a directory ahead of its contents. The first failure ends the run with the
  // remaining entries still in place.
  for (int i = nMax - 1; i >= 0; --i) {
    const FileArrayType& e = list[static_cast<size_t>(i)];
    const std::string full = e.strEfsDir + e.strName;
    // A directory that holds a skipped prefix cannot be removed either: it would never be empty.
    const bool holdsSkipped =
        e.nEntryType == 1 && std::any_of(std::begin(kSkipList), std::end(kSkipList), [&](const char* pre) {
          // The reverse of IsSkipPath: here the entry is the shorter path. "/QXAPP/Media" becomes
          // "QXAPP/Media/", with which the skip prefix begins, so that directory is kept.
          const std::string p = WithoutLeadingSlash(full) + "/";
          return WithoutLeadingSlash(pre).compare(0, p.size(), p) == 0;
        });
    if (bSkip && (IsSkipPath(full) || holdsSkipped)) {
      Trace(GetLogFile(), "Skip Remove : %s", full.c_str());
    } else if (e.nEntryType == 0) {
      if (!RemoveFile(full)) {
        Trace(GetLogFile(), "   RemoveFile FAIL");
        return false;
      }
    } else if (e.nEntryType == 1) {
      if (!RemoveDirectory(full)) {
        Trace(GetLogFile(), "   Max =%d      Current     [%d] Remove Directory Failed %s\n\n", nMax, i,
              full.c_str());
        return false;
      }
    }
    if (m_pMsgOutput) m_pMsgOutput->ProgressStep(kEfsProgressStep, 1);
  }
  return true;
}

// Removes the old file, creates it anew, sends the data in chunks and compares the stored size
// with dwLen. The old content is gone once the removal succeeds, so a later failure leaves a short
// file or none.
bool CEfsExDiag::PutBuffer(const std::string& strPath, const uint8_t* pData, uint32_t dwLen) {
  if (!IsOpen()) {
    Trace(GetLogFile(), "[PutBuffer] GetOpenFlag");
    return false;
  }
  // A null pointer is accepted with length 0, which is what an empty vector may hand over from
  // PutMergeFile. The write loop then does not run and an empty file remains.
  if (pData == nullptr && dwLen != 0) return false;
  if (!RemoveFile(strPath)) {
    Trace(GetLogFile(), "[PutBuffer] RemoveFile %s Failed ", strPath.c_str());
    return false;
  }
  const uint32_t dwFd = OpenFile(kEfsUploadOFlag, 1, strPath);
  if (dwFd == kEfsBadFd || !IsOpen()) return false;

  uint32_t dwOffset = 0;
  uint32_t dwRemain = dwLen;
  int nRepeats = 0;
  while (dwRemain > 0 && !m_pHdlc->IsAbort()) {
    // With a write size of 2048, 5000 bytes go out as 2048, 2048 and 904. If the phone takes less
    // than a chunk, the next one starts right after the bytes it reported.
    const uint32_t dwChunk = std::min<uint32_t>(static_cast<uint32_t>(m_nWriteSize), dwRemain);
    const uint32_t dwWritten = WriteFile(pData + dwOffset, dwChunk, dwFd, dwOffset);
    // Only a zero result with neither a time-out nor an error number counts as lost and is sent
    // again at the same offset. After five repeats, a sixth loss in a row fails.
    const bool lost = dwWritten == 0 && RxState() != RX_TIMEOUT && !m_bWriteErrNo;
    // A phone that claims more than it was sent is not believed: the file's content is unknown.
    const bool failed = dwWritten == kEfsBadFd || dwWritten > dwChunk || (dwWritten == 0 && !lost) ||
                        (lost && nRepeats >= kPutBufferMaxRepeats);
    if (failed) {
      if (lost)
        Trace(GetLogFile(), "[PutBuffer] %s : chunk at %u unanswered %d times", strPath.c_str(), dwOffset,
              nRepeats + 1);
      // A write answered with an error number has closed the file already.
      if (!m_bWriteErrNo) (void)CloseFile(dwFd);
      Trace(GetLogFile(), "[PutBuffer] WriteFile Failed nWriteSize = %d", static_cast<int>(dwWritten));
      return false;
    }
    if (lost) {
      ++nRepeats;
      continue;
    }
    // Progress clears the counter, so the repeat limit applies to one offset and not to the whole
    // file.
    nRepeats = 0;
    dwRemain -= dwWritten;
    dwOffset += dwWritten;
  }
  (void)CloseFile(dwFd);
  // Asked by path after the close, so the check rests on what the phone holds and not on the
  // counts WriteFile returned.
  EfsFileStat stat;
  if (!StatPacket(strPath, stat)) {
    Trace(GetLogFile(), "[PutBuffer] StatPacket FALSE");
    return false;
  }
  if (static_cast<uint32_t>(stat.nSize) != dwLen) {
    Trace(GetLogFile(), "[PutBuffer] %s D/L Image Size not matched (Image Size Not Match %d->%d)\n",
          strPath.c_str(), stat.nSize, static_cast<int>(dwLen));
    return false;
  }
  // Catches an abort that came after the last chunk, when the size already matches; the caller
  // still has to see a failure.
  if (m_pHdlc->IsAbort()) {
    Trace(GetLogFile(), "[PutBuffer] FAILED ABORT");
    return false;
  }
  return true;
}

bool CEfsExDiag::PutMergeFile(const uint8_t* pImage, uint32_t dwLen, int bSkip) {
  CEfs2Image image;
  if (!image.OpenMemory(pImage, dwLen)) {
    Trace(GetLogFile(), "Efs2Image Can't Open");
    Trace(GetLogFile(), "[COM%d] EFS image : %s", Port(), image.GetErrorText().c_str());
    return false;
  }
  if (!m_pHdlc) return false;
  const uint64_t nCount = image.GetObjectCount();
  if (m_pMsgOutput) m_pMsgOutput->ProgressInit(kEfsProgressStep, static_cast<int>(nCount));
  (void)ProbeWriteSize();
  // Position 0 asks ReadObject for the first object; each successful read moves it to the next
  // one.
  size_t dwPos = 0;
  for (uint64_t i = 0; i < nCount && !m_pHdlc->IsAbort(); ++i) {
    uint32_t dwType = 0;
    std::string strPath;
    std::vector<uint8_t> data;
    uint32_t dwDataLen = 0;
    bool read = false;
    // ReadObject sizes the vector to the whole file, so a large object can exhaust memory; that
    // becomes a plain failure here.
    try {
      read = image.ReadObject(dwType, strPath, dwPos, &data, dwDataLen);
    } catch (const std::bad_alloc&) {
      Trace(GetLogFile(), "ERROR(PutMergeFile) : Not Enough Memory");
      return false;
    }
    if (!read) {
      Trace(GetLogFile(), "ERROR(PutMergeFile) : Can't Read Object Data Info");
      return false;
    }
    if (bSkip && IsSkipPath(strPath)) {
      Trace(GetLogFile(), "Skip Write : %s", strPath.c_str());
      continue;
    }
    // Any type other than file is handled as a directory. A nonzero handle from OpenDir shows it
    // exists and must be closed again; MakeDirectory is tried only on 0. Parents have to come
    // before their contents in the image.
    if (dwType != EFS2_OBJ_FILE) {
      const uint32_t dwHandle = OpenDir(strPath);
      if (dwHandle != 0) {
        (void)CloseDir(dwHandle);
      } else if (!MakeDirectory(strPath)) {
        Trace(GetLogFile(), "ERROR(PutMergeFile) : MakeDirectory - %s", strPath.c_str());
        return false;
      }
    } else {
      const bool ok = PutBuffer(strPath, data.data(), dwDataLen);
      // Swapping with an empty vector gives the memory back at once, where clear() may keep it
      // allocated.
      std::vector<uint8_t>().swap(data);
      if (!ok) {
        Trace(GetLogFile(), "ERROR(PutMergeFile) : Upload Failed - %s", strPath.c_str());
        return false;
      }
    }
    if (m_pMsgOutput) m_pMsgOutput->ProgressStep(kEfsProgressStep, 1);
  }
  // An abort ends the loop quietly, so without this test a partly written tree would be reported
  // as complete.
  if (m_pHdlc->IsAbort()) {
    Trace(GetLogFile(), "ERROR(PutMergeFile) : 중간에 Abort시에 실패로 처리");
    return false;
  }
  return true;
}
