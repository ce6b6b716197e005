// Files on Windows through the C runtime's descriptors (zlib, which reads the deciphered temporary file
// through gzdopen, shares the same runtime and so the same descriptor table). Sharing modes stand in for
// the Linux build's advisory lock; temporary files are opened delete-on-close.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/file_shared.h"

// windows.h names the system's ReplaceFileA so; this file defines the platform layer's own.
#undef ReplaceFile

namespace qx {
namespace {

constexpr int kBase = _O_BINARY | _O_NOINHERIT;

int OpenFd(const std::string& path, int flags, int share) {
  int fd = -1;
  if (_sopen_s(&fd, path.c_str(), flags | kBase, share, _S_IREAD | _S_IWRITE) != 0) return -1;
  return fd;
}

std::optional<FileId> IdOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Attributes of an existing path, INVALID_FILE_ATTRIBUTES otherwise.
DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

bool IsDiskFile(int fd) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

}  // namespace

namespace file_detail {

const char kPathSeparators[] = "\\/";

int CreateNewFile(const std::string& name) {
  return OpenFd(name, _O_WRONLY | _O_CREAT | _O_EXCL, _SH_DENYWR);
}

}  // namespace file_detail

using file_detail::CannotReadText;
using file_detail::NotRegularText;

// Sharing modes: a shared reader keeps writers out, an exclusive one every other opener. A sharing
// violation is what another opener's hold looks like.
bool CFile::OpenReadLocked(const std::string& path, bool exclusive, bool* busy) {
  Close();
  if (busy) *busy = false;
  m_fd = OpenFd(path, _O_RDONLY, exclusive ? _SH_DENYRW : _SH_DENYWR);
  m_pos = 0;
  if (m_fd < 0 && busy) *busy = errno == EACCES && FileExists(path);
  return m_fd >= 0;
}

bool CFile::OpenRead(const std::string& path) {
  Close();
  m_fd = OpenFd(path, _O_RDONLY, _SH_DENYNO);
  m_pos = 0;
  return m_fd >= 0;
}

bool CFile::OpenRegularRead(const std::string& path, std::string* error) {
  Close();
  auto fail = [&](const std::string& text) {
    if (m_fd >= 0) _close(m_fd);
    m_fd = -1;
    if (error) *error = text;
    return false;
  };
  const DWORD attr = Attributes(path);
  if (attr == INVALID_FILE_ATTRIBUTES) return fail(CannotReadText(path, ENOENT));
  if (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return fail(NotRegularText(path));
  m_fd = OpenFd(path, _O_RDONLY, _SH_DENYNO);
  if (m_fd < 0) return fail(CannotReadText(path, errno));
  if (!IsDiskFile(m_fd)) return fail(NotRegularText(path));
  m_pos = 0;
  return true;
}

bool CFile::Create(const std::string& path) {
  Close();
  m_fd = OpenFd(path, _O_WRONLY | _O_CREAT | _O_TRUNC, _SH_DENYWR);
  m_pos = 0;
  return m_fd >= 0;
}

bool CFile::OpenUnnamedTemp(const std::string& dir) {
  Close();
  m_pos = 0;
  // The system makes a unique empty file; reopened delete-on-close, it goes with the last descriptor,
  // also when the process is killed.
  char name[MAX_PATH + 1] = {};
  if (GetTempFileNameA(dir.c_str(), "DZ", 0, name) == 0) return false;
  m_fd = OpenFd(name, _O_RDWR | _O_TRUNC | _O_TEMPORARY | _O_SHORT_LIVED, _SH_DENYRW);
  if (m_fd < 0) {
    DeleteFileA(name);
    return false;
  }
  return true;
}

int CFile::DuplicateAtStart() const {
  if (m_fd < 0) return -1;
  const int fd = _dup(m_fd);
  if (fd < 0) return -1;
  if (_lseeki64(fd, 0, SEEK_SET) != 0) {
    _close(fd);
    return -1;
  }
  return fd;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) _close(fd);
}

std::optional<FileId> CFile::Id() const {
  if (m_fd < 0) return std::nullopt;
  return IdOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(m_fd)));
}

bool CFile::Sync() { return m_fd >= 0 && _commit(m_fd) == 0; }

void CFile::Close() {
  if (m_fd >= 0) _close(m_fd);
  m_fd = -1;
  m_pos = 0;
}

int64_t CFile::Length() const {
  if (m_fd < 0) return -1;
  return _filelengthi64(m_fd);
}

namespace file_detail {

// The runtime's position is shared with a duplicate descriptor; every transfer sets it first. One
// transfer moves at most 1 GiB (the runtime counts in int).
int64_t ReadAt(int fd, void* p, size_t n, uint64_t pos) {
  if (_lseeki64(fd, static_cast<int64_t>(pos), SEEK_SET) < 0) return -1;
  return _read(fd, p, n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n));
}

int64_t WriteAt(int fd, const void* p, size_t n, uint64_t pos) {
  if (_lseeki64(fd, static_cast<int64_t>(pos), SEEK_SET) < 0) return -1;
  return _write(fd, p, n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n));
}

}  // namespace file_detail

bool FileExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool FileIsWritable(const std::string& path) {
  const DWORD attr = Attributes(path);
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_READONLY);
}

std::optional<FileId> IdOfPath(const std::string& path) {
  // No access rights asked: only the identity is read, so an open file with a sharing mode still answers.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto id = IdOfHandle(h);
  CloseHandle(h);
  return id;
}

bool IsNonRegular(const std::string& path) {
  const DWORD attr = Attributes(path);
  return attr != INVALID_FILE_ATTRIBUTES && (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool ReplaceFile(const std::string& from, const std::string& to) {
  if (IsNonRegular(to)) {
    errno = EINVAL;
    return false;
  }
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

int OpenAppendLocked(const std::string& path, bool* busy) {
  if (busy) *busy = false;
  // Others may read the log while it grows (the log viewer); a second writer is kept out by the sharing
  // mode, which is what the Linux build's lock does.
  const int fd = OpenFd(path, _O_WRONLY | _O_CREAT | _O_APPEND, _SH_DENYWR);
  if (fd >= 0) return fd;
  if (busy) *busy = errno == EACCES;
  return -1;
}

int64_t RegularFileLength(int fd) {
  if (fd < 0 || !IsDiskFile(fd)) return -1;
  return _filelengthi64(fd);
}

bool IsPlainFile(const std::string& path) {
  const DWORD attr = Attributes(path);
  return attr != INVALID_FILE_ATTRIBUTES &&
         !(attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool RenamePlainFile(const std::string& from, const std::string& to) {
  if (!IsPlainFile(from)) return false;
  if (FileExists(to) && !IsPlainFile(to)) return false;
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace qx
