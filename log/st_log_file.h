// The process-wide diagnostic log: one text file of time-stamped lines, written under one lock, opened on
// first use and closed with "Log finished" when the process (or the library holding it) ends.
//
// The file is the host executable's path with the extension replaced by "_log.txt" (appended when the
// file name has no extension; a dot in a folder name never counts). Runs are appended, so a restart keeps
// the evidence of the run before; a file past log_max_kib is rotated (NAME.1 ... NAME.<log_keep>). The
// file is locked while open: a second process of the same install takes NAME-2 (NAME-3, ...) instead. When
// that file cannot be created (a host installed in a read-only folder) the log_file setting is used, else the
// same name in the current directory, so that lines are not all lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/printf_format.h"

class CSTLogFile {
 public:
  CSTLogFile();
  virtual ~CSTLogFile();
  CSTLogFile(const CSTLogFile&) = delete;
  CSTLogFile& operator=(const CSTLogFile&) = delete;

  // Computes the log file name and opens it.
  void Init();
  // Opens the log at pszPath for appending and writes the header; nothing when already open.
  void Open(const char* pszPath);
  // Writes "Log finished" and closes the file.
  void Close();
  // Writes one time-stamped line; a line of 1024 bytes or more is dropped.
  void WriteLine(const char* pszText);
  // Writes text as it is (no time stamp), under the lock.
  void WriteRaw(const char* pszText, size_t nLen);
  bool IsOpen() const;
  // Path of the open log file (empty while closed).
  std::string Path() const;

 private:
  bool TryCreate(const std::string& path);
  void WriteLineLocked(const char* pszText);
  void WriteAllLocked(const char* p, size_t n);
  void StartViewer(const std::string& path);
  // Renames the full log to NAME.1 (shifting the older ones) and goes on in a fresh NAME; m_lock is held.
  void RotateLocked();
  uint64_t LogMaxBytes() const;

  int m_fd = -1;
  mutable std::mutex m_lock;
  int m_bOpen = 0;
  bool m_bViewerTried = false;
  std::string m_path;
  uint64_t m_nSize = 0;  // bytes in the open file
  uint32_t m_nMaxKiB = 32768;
  int m_nKeep = 5;
};

// The process-wide log instance; opens the log when it is not open.
CSTLogFile* GetLogFile();

// Formats a message with printf rules and writes it as one line when the log is open. Messages of 1024
// characters or more are dropped.
void Trace(CSTLogFile* pLog, const char* pszFormat, ...) QX_PRINTF_FORMAT(2, 3);

// Appends the bytes to the log as untimed lines of 16 values ("    7E 01 ..."; a shorter last group is
// padded with 00), then a line of 47 '=' characters. Used for frames that failed their check.
void HexDump(CSTLogFile* pLog, const uint8_t* pData, size_t nLen);

// Log file name for a host executable path: the last extension of the file name replaced by "_log.txt".
std::string LogFileNameFor(const std::string& exePath);
