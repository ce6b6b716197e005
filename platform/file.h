// Plain files for the firmware container: whole reads and writes at explicit positions, an exclusive
// open that keeps a second opener out, and uniquely named temporary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

class CFile {
 public:
  CFile() = default;
  ~CFile() { Close(); }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // Read and write (read only when the file may not be written), with an exclusive lock: a second
  // exclusive opener (this or another process) fails while the file is open.
  [[nodiscard]] bool OpenExclusive(const std::string& path);
  [[nodiscard]] bool OpenRead(const std::string& path);
  // Creates or truncates the file for writing.
  [[nodiscard]] bool Create(const std::string& path);
  // Opens an existing file for writing, truncating it (a temporary file made by MakeTempFile).
  [[nodiscard]] bool OpenWriteTruncate(const std::string& path);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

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
  int m_fd = -1;
  uint64_t m_pos = 0;
};

bool FileExists(const std::string& path);
// The file exists and may be written.
bool FileIsWritable(const std::string& path);
// Both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);
bool RemoveFile(const std::string& path);
// Creates an empty file with a unique name beginning with the prefix in TempDirectory() and returns its
// path; empty on failure.
std::string MakeTempFile(const std::string& prefix);

}  // namespace qx
