#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/module_path.h"

namespace qx {

namespace {

int OpenFd(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool CFile::OpenExclusive(const std::string& path) {
  Close();
  int fd = OpenFd(path, O_RDWR);
  // The container is only read; a read-only file (or medium) is opened for reading and locked the same.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = OpenFd(path, O_RDONLY);
  if (fd < 0) return false;
  // Advisory, but every opener of a container in this system takes it, which is what the sharing mode
  // of the container's file needs.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  m_fd = fd;
  m_pos = 0;
  return true;
}

bool CFile::OpenRead(const std::string& path) {
  Close();
  m_fd = OpenFd(path, O_RDONLY);
  m_pos = 0;
  return m_fd >= 0;
}

bool CFile::Create(const std::string& path) {
  Close();
  m_fd = OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC);
  m_pos = 0;
  return m_fd >= 0;
}

bool CFile::OpenWriteTruncate(const std::string& path) {
  Close();
  m_fd = OpenFd(path, O_WRONLY | O_TRUNC);
  m_pos = 0;
  return m_fd >= 0;
}

void CFile::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_pos = 0;
}

int64_t CFile::Length() const {
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool CFile::Seek(uint64_t offset) {
  if (m_fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  m_pos = offset;
  return true;
}

int64_t CFile::Read(void* buf, size_t n) {
  if (m_fd < 0) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(m_fd, p + done, n - done, static_cast<off_t>(m_pos + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  m_pos += done;
  return static_cast<int64_t>(done);
}

bool CFile::Write(const void* buf, size_t n) {
  if (m_fd < 0) return false;
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pwrite(m_fd, p + done, n - done, static_cast<off_t>(m_pos + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      m_pos += done;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  m_pos += done;
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool FileIsWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string MakeTempFile(const std::string& prefix) {
  std::string name = TempDirectory() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return {};
  ::close(fd);
  return std::string(buf.data());
}

}  // namespace qx
