#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file_shared.h"
#include "platform/module_path.h"

namespace qx {

namespace {

int OpenFd(const std::string& path, int flags, mode_t mode = 0644) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

namespace file_detail {

const char kPathSeparators[] = "/";

// Not mkostemp: its 0600 would outlive the rename; this file gets the mode a plain create gives.
int CreateNewFile(const std::string& name) { return OpenFd(name, O_WRONLY | O_CREAT | O_EXCL); }

}  // namespace file_detail

using file_detail::CannotReadText;
using file_detail::NotRegularText;

bool CFile::OpenReadLocked(const std::string& path, bool exclusive, bool* busy) {
  Close();
  if (busy) *busy = false;
  // Only read: a container on a read-only medium or share must open.
  const int fd = OpenFd(path, O_RDONLY);
  if (fd < 0) return false;
  // Advisory, but every opener of a container in this system takes it: readers (stations, qxdz list) share
  // it, the writer of qxdz pack holds it alone while it replaces the file. A file system without locks
  // (EBADF on a read-only NFS descriptor, ENOLCK, EOPNOTSUPP) cannot keep anyone out; refusing the file
  // there would only stop the station.
  int rc;
  do {
    rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    if (busy) *busy = true;
    return false;
  }
  m_fd = fd;
  m_pos = 0;
  return true;
}

bool CFile::OpenRegularRead(const std::string& path, std::string* error) {
  Close();
  auto fail = [&](const std::string& text) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (error) *error = text;
    return false;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(CannotReadText(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(NotRegularText(path));
  // Non-blocking, so a FIFO swapped in after the check cannot hold the open; fstat then proves it is the
  // file that was checked.
  m_fd = OpenFd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (m_fd < 0) return fail(CannotReadText(path, errno));
  struct stat now {};
  if (::fstat(m_fd, &now) != 0 || !S_ISREG(now.st_mode) || !(IdOf(now) == IdOf(st)))
    return fail(NotRegularText(path));
  const int flags = ::fcntl(m_fd, F_GETFL);
  if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(CannotReadText(path, errno));
  m_pos = 0;
  return true;
}

bool CFile::OpenUnnamedTemp(const std::string& dir) {
  Close();
  m_pos = 0;
  // Owner only, as mkostemp below: the file holds deciphered firmware.
  m_fd = OpenFd(dir, O_TMPFILE | O_RDWR, 0600);
  if (m_fd >= 0) return true;
  // File systems without O_TMPFILE: a named file that is gone from the folder before any data goes in.
  std::string name = dir + "/qxtmpXXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  m_fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (m_fd < 0) return false;
  if (::unlink(buf.data()) != 0) {
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  return true;
}

int CFile::DuplicateAtStart() const {
  if (m_fd < 0) return -1;
  const int fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

std::optional<FileId> CFile::Id() const {
  struct stat st {};
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return std::nullopt;
  return IdOf(st);
}

bool CFile::Sync() { return m_fd >= 0 && ::fsync(m_fd) == 0; }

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

namespace file_detail {

int64_t ReadAt(int fd, void* p, size_t n, uint64_t pos) {
  for (;;) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int64_t WriteAt(int fd, const void* p, size_t n, uint64_t pos) {
  for (;;) {
    const ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace file_detail

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool FileIsWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::optional<FileId> IdOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdOf(st);
}

bool IsNonRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool ReplaceFile(const std::string& from, const std::string& to) {
  struct stat st {};
  const bool exists = ::stat(to.c_str(), &st) == 0;
  // A rename over a device or FIFO (an output named /dev/null) would replace the node with a plain file.
  if (exists && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (exists && ::chmod(from.c_str(), st.st_mode & 07777) != 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

int OpenAppendLocked(const std::string& path, bool* busy) {
  if (busy) *busy = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  // A device (a log named /dev/null) is shared by nature and never locked.
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return fd;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool locked = errno == EWOULDBLOCK;
    if (!locked) break;  // a file system without locks: the file is used unlocked
    if (busy) *busy = true;
    ::close(fd);
    return -1;
  }
  return fd;
}

int64_t RegularFileLength(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool IsPlainFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RenamePlainFile(const std::string& from, const std::string& to) {
  struct stat st {};
  if (!IsPlainFile(from)) return false;
  if (::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace qx
