// Plain files for the firmware container: whole reads and writes at explicit positions, an exclusive
// read-only open that keeps a second opener out, unnamed temporary files, and file identities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qx {

// Device and inode: two paths (also through links) name the same file when their ids are equal.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

class CFile {
 public:
  CFile() = default;
  ~CFile() { Close(); }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // Read only, with a shared lock: any number of readers (this or other processes) open the file at once,
  // and all of them fail while an exclusive opener holds it (*busy tells that case from a missing or
  // unreadable file). Where the file system cannot lock (some network shares) the file opens unlocked.
  [[nodiscard]] bool OpenReadShared(const std::string& path, bool* busy = nullptr);
  // Read only, with an exclusive lock: fails (*busy) while any other opener, shared or exclusive, holds it.
  [[nodiscard]] bool OpenReadExclusive(const std::string& path, bool* busy = nullptr);
  [[nodiscard]] bool OpenRead(const std::string& path);
  // Opens a regular file for reading; anything else (missing, a folder, a device, a FIFO, which is never
  // opened, so nothing can block) fails with a text that names the path.
  [[nodiscard]] bool OpenRegularRead(const std::string& path, std::string* error);
  // Creates or truncates the file for writing.
  [[nodiscard]] bool Create(const std::string& path);
  // Creates a new file with a unique name in the folder of path (".NAME.XXXXXX.tmp"), for writing a file
  // in full before it replaces path; *tempPath receives its name.
  [[nodiscard]] bool CreateBeside(const std::string& path, std::string* tempPath);
  // A temporary file for reading and writing without a name in the folder (deleted on the last close, so
  // a killed process leaves nothing behind); falls back to a file removed right after its creation.
  [[nodiscard]] bool OpenUnnamedTemp(const std::string& dir);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // The descriptor, owned by this object; -1 when closed.
  int Descriptor() const { return m_fd; }
  // A second descriptor of the open file positioned at its start, for a library that reads a descriptor
  // and closes it when done; -1 on failure. Close it with CloseDescriptor unless the library does.
  int DuplicateAtStart() const;
  std::optional<FileId> Id() const;
  // Flushes the written data to the medium.
  [[nodiscard]] bool Sync();

  // -1 when the length cannot be read.
  int64_t Length() const;
  [[nodiscard]] bool Seek(uint64_t offset);
  uint64_t Position() const { return m_pos; }
  // Reads up to n bytes at the current position, retrying short reads; returns the count read (less
  // than n only at the end of the file) or -1 on an error.
  int64_t Read(void* buf, size_t n);
  // Writes all n bytes at the current position.
  [[nodiscard]] bool Write(const void* buf, size_t n);

 private:
  bool OpenReadLocked(const std::string& path, bool exclusive, bool* busy);

  int m_fd = -1;
  uint64_t m_pos = 0;
};

void CloseDescriptor(int fd);

bool FileExists(const std::string& path);
// The file exists and may be written.
bool FileIsWritable(const std::string& path);
// Both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);
// Id of the file a path names (links followed); none when it does not exist.
std::optional<FileId> IdOfPath(const std::string& path);
// The path names an existing file that is not a regular one (a folder, a device, a FIFO, ...).
bool IsNonRegular(const std::string& path);
bool RemoveFile(const std::string& path);
// Opens path for appending (created with mode 0644) and takes an exclusive advisory lock on it without
// waiting, so that two processes never write one log. -1 on failure; *busy tells that another process holds
// the lock (the file is then left as it is).
int OpenAppendLocked(const std::string& path, bool* busy);
// Length of an open descriptor when it is a regular file, -1 otherwise (a device, a FIFO): only regular
// files are ever rotated.
int64_t RegularFileLength(int fd);
// The path itself (not a link's target) is a regular file.
bool IsPlainFile(const std::string& path);
// Renames from to to, only when from is a plain file and to is a plain file or missing.
bool RenamePlainFile(const std::string& from, const std::string& to);
// Renames from over to in one step; a file replaced keeps its permission bits. Refuses (EINVAL) when to
// names something other than a regular file.
bool ReplaceFile(const std::string& from, const std::string& to);

}  // namespace qx
