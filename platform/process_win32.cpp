// Process services of the Windows build. The log viewer is started through the shell's "open" verb, the
// way a station's desktop would open it.
// clang-format off
// windows.h before the other system headers, which need its types.
#include <windows.h>
// clang-format on

#include <io.h>
#include <shellapi.h>

#include <cctype>

#include "platform/process.h"

namespace qx {

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

LocalTime LocalTimeNow() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

bool DescriptorWriteAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  size_t off = 0;
  while (off < n) {
    const unsigned k = n - off > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n - off);
    const int w = _write(fd, b + off, k);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

const char* const kPathSeparators = "/\\";

bool IsAbsolutePath(const std::string& path) {
  // C:\... or C:/..., and \\server\share.
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

bool IsFolder(const std::string& path) {
  const DWORD attr = GetFileAttributesA(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

ProgramPath ResolveProgram(const std::string& path, std::string* pResolved) {
  char full[MAX_PATH + 1] = {};
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return ProgramPath::kMissing;
  *pResolved = full;
  const DWORD attr = GetFileAttributesA(full);
  if (attr == INVALID_FILE_ATTRIBUTES) return ProgramPath::kMissing;
  // Windows starts programs by their extension; the shell's "open" verb decides what opens the log.
  if (attr & FILE_ATTRIBUTE_DIRECTORY) return ProgramPath::kNotProgram;
  return ProgramPath::kProgram;
}

bool StartViewerProgram(const std::string& program, const std::string& file) {
  // The file name is one quoted argument; a quote inside it cannot be passed and the viewer is not started.
  if (file.find('"') != std::string::npos) return false;
  const std::string args = "\"" + file + "\"";
  const auto h = ShellExecuteA(nullptr, "open", program.c_str(), args.c_str(), nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(h) > 32;
}

}  // namespace qx
