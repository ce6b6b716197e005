// The EFS2 file-system client (CEfsDiag): status, open, write, close and remove of files, make, remove
// and list of directories, and the listing of a whole tree, all as EFS2 subsystem commands carried in
// DIAG subsystem-dispatch packets (4B 13 <code16>). It keeps the phone's last EFS2 error number and
// raises the exchange's abort request when the phone reports that no space is left.
//
// Every answer is outside input: each field is read only when it lies inside the received frame, and an
// entry name is taken only up to its NUL or the end of the frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "diag/command_set.h"

// DIAG subsystem id of EFS2.
constexpr uint8_t EFS2_DIAG_SUBSYS = 0x13;

// EFS2 command codes.
enum : uint16_t {
  EFS2_DIAG_OPEN = 2,
  EFS2_DIAG_CLOSE = 3,
  EFS2_DIAG_WRITE = 5,
  EFS2_DIAG_UNLINK = 8,
  EFS2_DIAG_MKDIR = 9,
  EFS2_DIAG_RMDIR = 10,
  EFS2_DIAG_OPENDIR = 11,
  EFS2_DIAG_READDIR = 12,
  EFS2_DIAG_CLOSEDIR = 13,
  EFS2_DIAG_STAT = 15,
  EFS2_DIAG_RMFILES = 50,
  EFS2_DIAG_WRITE_PROBE = 51,
};

// EFS2 error numbers the client acts on.
enum : int {
  EFS2_ENOENT = 2,
  EFS2_ENOSPC = 5,
  EFS2_ETXTBSY = 26,
};

// Time-outs of one exchange.
constexpr int kEfsTimeoutMs = 5000;
constexpr int kEfsRemoveFilesTimeoutMs = 50000;

// Write chunk sizes: before the probe / when the phone answers it.
constexpr int kEfsWriteSizeSmall = 1024;
constexpr int kEfsWriteSizeLarge = 4096;
// Bytes before the data in a write request.
constexpr int kEfsWriteHeader = 12;

// OpenFile result when the request went unanswered (or was refused).
constexpr uint32_t kEfsBadFd = 0xFFFFFFFFu;

// Description of an EFS2 error number ("Unknown error : %d" for numbers without a text).
std::string EfsErrorText(int nErrNo);

// The path as it is sent: one leading "/" dropped (the root stays "/"); a memory-card path ("mmc1...")
// has its pieces of up to 8 characters lower-cased and ends in a line feed.
std::string NormalizePath(const std::string& strPath);

struct EfsFileStat {
  std::string strName;
  int nMode = 0;
  int nSize = 0;
  int nATime = 0;
  int nMTime = 0;
  int nCTime = 0;
  int nEntryType = 0;  // 0 file, 1 directory
};

// One entry of a flat tree listing.
struct FileArrayType {
  int nEntryType = 0;       // 0 file, 1 directory
  std::string strLocalDir;  // PC-side directory, backslash-separated, built in parallel with strEfsDir
  std::string strEfsDir;    // EFS directory holding the entry, ending in "/"
  std::string strName;
  int nSize = 0;
};

template <class T>
using CArray = std::vector<T>;

// A growable array that sorts its records by name (plain byte comparison).
template <class T>
class CSortedArray {
 public:
  void Add(T v) { m_items.push_back(std::move(v)); }
  void RemoveAll() { m_items.clear(); }
  size_t GetSize() const { return m_items.size(); }
  T& operator[](size_t i) { return m_items[i]; }
  const T& operator[](size_t i) const { return m_items[i]; }
  void Sort() {
    std::sort(m_items.begin(), m_items.end(), [](const T& a, const T& b) { return a.strName < b.strName; });
  }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  std::vector<T> m_items;
};

// Parsed answers. Each parser takes the response payload (header included, FCS excluded) and fails when
// a field it needs lies outside it.
struct SEfsOpenRsp {
  uint32_t dwHandle = 0;  // file descriptor or directory handle
  int nErrNo = 0;
};
struct SEfsWriteRsp {
  uint32_t dwFd = 0;
  uint32_t dwOffset = 0;
  uint32_t dwWritten = 0;
  int nErrNo = 0;
};
struct SEfsReadDirRsp {
  uint32_t dwHandle = 0;
  uint32_t dwSeq = 0;
  int nErrNo = 0;
  EfsFileStat stat;  // entry type, mode, size, times and name (bounded by the frame)
};
[[nodiscard]] bool ParseEfsErrNoRsp(std::span<const uint8_t> rsp, int& nErrNo);  // error number at +4
[[nodiscard]] bool ParseEfsOpenRsp(std::span<const uint8_t> rsp, SEfsOpenRsp& out);
[[nodiscard]] bool ParseEfsWriteRsp(std::span<const uint8_t> rsp, SEfsWriteRsp& out);
[[nodiscard]] bool ParseEfsReadDirRsp(std::span<const uint8_t> rsp, SEfsReadDirRsp& out);
// Fills mode, size and times (not the name); nErrNo always when the frame holds it.
[[nodiscard]] bool ParseEfsStatRsp(std::span<const uint8_t> rsp, int& nErrNo, EfsFileStat& out);

class CEfsDiag : public CCommandSet {
 public:
  CEfsDiag() = default;
  ~CEfsDiag() override = default;

  // Binds the port's exchange (and its buffer pair) and message output; leaves the output's target alone.
  void Attach(CHdlcComm* pComm, CMsgOutput* pMsgOutput);

  // 8 and 4096-byte writes when the phone answers the probe; 4 and 1024-byte writes when not.
  int ProbeWriteSize();
  // True when answered with error number 0; strName is the path as given, nEntryType 0.
  [[nodiscard]] bool StatPacket(const std::string& strPath, EfsFileStat& stat);
  // The phone's directory handle; 0 when unanswered or refused.
  uint32_t OpenDir(const std::string& strPath);
  // The echoed sequence number (sequence numbers count from 1); 0 on error.
  uint32_t ReadDir(uint32_t dwHandle, uint32_t dwSeq, EfsFileStat& stat);
  bool CloseDir(uint32_t dwHandle);
  [[nodiscard]] bool MakeDirectory(const std::string& strPath);
  [[nodiscard]] bool RemoveDirectory(const std::string& strPath);
  // The phone's file descriptor; kEfsBadFd when unanswered or refused; 0 when the port is not open.
  uint32_t OpenFile(int nOFlag, int nMode, const std::string& strPath);
  // Bytes the phone wrote (it may write fewer than sent); 0 on failure. After a nonzero error number the
  // file is closed.
  uint32_t WriteFile(const uint8_t* pData, uint32_t dwLen, uint32_t dwFd, uint32_t dwOffset);
  bool CloseFile(uint32_t dwFd);
  // True when the file is gone or was not there.
  [[nodiscard]] bool RemoveFile(const std::string& strPath);
  // Removes a whole tree with one request (50 s time-out). The second argument is not used; the phone
  // operations pass 0.
  [[nodiscard]] bool RemoveFiles(const std::string& strPath, int nReserved = 0);
  // Entries of one directory in the phone's order; true when the directory could be opened.
  [[nodiscard]] bool ListDirectory(const std::string& strPath, CSortedArray<EfsFileStat>& list);
  // Every entry below strEfsDir (which ends in "/"), each directory before its contents, siblings in
  // name order; the listed directory itself is not in it. True when every directory could be listed.
  [[nodiscard]] bool ListTree(CArray<FileArrayType>& list, const std::string& strEfsDir,
                              const std::string& strLocalDir);

  int GetErrNo() const { return m_nErrNo; }
  int GetWriteSize() const { return m_nWriteSize; }
  const std::string& GetFileName() const { return m_strFileName; }

 protected:
  // Raises the exchange's abort request on "no space left" (5); other numbers change nothing.
  void CheckErrNo();
  // Starts a request of nLen bytes (cleared) for an EFS2 command.
  uint8_t* EfsRequest(uint16_t code, size_t nLen);
  // A request whose only argument is the normalised path at byte `at`; returns its length, 0 when the
  // path does not fit the request buffer.
  size_t PathRequest(uint16_t code, size_t at, const std::string& strPath);
  // Sends and notes whether the phone answered; false when unanswered.
  [[nodiscard]] bool Exchange(size_t nLen, int nTimeoutMs = kEfsTimeoutMs);
  // Sends and reads the error number at +4 (stored and logged); false when unanswered.
  [[nodiscard]] bool ExchangeErrNo(size_t nLen, uint16_t code, int& nErrNo, int nTimeoutMs = kEfsTimeoutMs);
  // True on error number 0; otherwise runs CheckErrNo and gives false.
  bool ErrNoResult(int nErrNo);
  // Stores an answered error number and logs its description when it is nonzero.
  void StoreErrNo(const char* pszCommand, int nErrNo);
  bool ListTreeLevel(CArray<FileArrayType>& list, const std::string& strEfsDir,
                     const std::string& strLocalDir, int nDepth);

  int m_nErrNo = 0;
  int m_nWriteSize = kEfsWriteSizeSmall;
  std::string m_strFileName;
  std::mutex m_csDir;
  // The last WriteFile was answered with a nonzero error number (PutBuffer tells that from a lost answer).
  bool m_bWriteErrNo = false;
};
