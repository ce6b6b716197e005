// What the file twins (file.cpp on Linux, file_win32.cpp on Windows) share: the error texts and the rules
// that do not depend on the system live in file_shared.cpp; each twin supplies the system parts below.
// Only the platform layer includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::file_detail {

// The separators of a path on this system ("/"; on Windows "\\/").
extern const char kPathSeparators[];
// One transfer at position pos, retried only where the system asks (EINTR): the count moved (less than n
// when the system moves less at once; 0 at the end of the file for a read), or -1 on an error.
int64_t ReadAt(int fd, void* p, size_t n, uint64_t pos);
int64_t WriteAt(int fd, const void* p, size_t n, uint64_t pos);
// Creates name for writing only if it does not exist yet, with the mode a plain create gives; the
// descriptor, or -1 with errno set (EEXIST when the name is taken).
int CreateNewFile(const std::string& name);

// The texts of a file that cannot be opened for reading (err: errno) and of one that is not a regular file.
std::string CannotReadText(const std::string& path, int err);
std::string NotRegularText(const std::string& path);

}  // namespace qx::file_detail
