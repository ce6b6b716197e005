// The system-independent half of CFile and the file functions; file.cpp and file_win32.cpp hold the calls.
#include "platform/file_shared.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "platform/file.h"

namespace qx {

namespace file_detail {

std::string CannotReadText(const std::string& path, int err) {
  return "cannot read " + path + ": " + std::strerror(err);
}

std::string NotRegularText(const std::string& path) { return path + " is not a regular file"; }

}  // namespace file_detail

bool CFile::OpenReadShared(const std::string& path, bool* busy) { return OpenReadLocked(path, false, busy); }

bool CFile::OpenReadExclusive(const std::string& path, bool* busy) {
  return OpenReadLocked(path, true, busy);
}

bool CFile::CreateBeside(const std::string& path, std::string* tempPath) {
  Close();
  const size_t slash = path.find_last_of(file_detail::kPathSeparators);
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device seed;
  std::minstd_rand rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + "." + base + ".";
    for (int i = 0; i < 6; ++i) name += kDigits[rng() % (sizeof kDigits - 1)];
    name += ".tmp";
    m_fd = file_detail::CreateNewFile(name);
    if (m_fd >= 0) {
      m_pos = 0;
      if (tempPath) *tempPath = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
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
    const int64_t r = file_detail::ReadAt(m_fd, p + done, n - done, m_pos + done);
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
    const int64_t r = file_detail::WriteAt(m_fd, p + done, n - done, m_pos + done);
    if (r <= 0) {
      m_pos += done;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  m_pos += done;
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  const auto ia = IdOfPath(a);
  const auto ib = IdOfPath(b);
  return ia && ib && *ia == *ib;
}

}  // namespace qx
