// Paths of the running program on Windows: the host executable and this DLL by their module file names.
#include <windows.h>

#include <vector>

#include "platform/module_path.h"

namespace qx {
namespace {

std::string ModuleFileName(HMODULE h) {
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetModuleFileNameA(h, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A cut-off name returns the full buffer size, so a smaller n means a complete name. Otherwise
    // the buffer doubles from 261 to 522 and on to 33408, where a name that still does not fit
    // gives an empty string.
    if (n < buf.size()) return std::string(buf.data(), n);
    if (buf.size() > 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

}  // namespace

std::string HostExecutablePath() { return ModuleFileName(nullptr); }

std::string HostExecutableDir() { return FolderOf(HostExecutablePath()); }

std::string ThisModulePath() {
  HMODULE h = nullptr;
  // An address inside this module identifies it, and the reference count stays unchanged, so no
  // handle has to be released.
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&ThisModulePath), &h))
    return HostExecutablePath();
  return ModuleFileName(h);
}

std::string SettingsFileDir() { return FolderOf(ThisModulePath()); }

std::string CurrentDirectory() {
  // This call returns the size needed with the terminator, the second one the length without it,
  // so a second result that reaches the buffer size means the directory path grew in between.
  const DWORD n = GetCurrentDirectoryA(0, nullptr);
  if (n == 0) return ".";
  std::vector<char> buf(n + 1);
  const DWORD m = GetCurrentDirectoryA(static_cast<DWORD>(buf.size()), buf.data());
  if (m == 0 || m >= buf.size()) return ".";
  return std::string(buf.data(), m);
}

std::string TempDirectory() {
  char buf[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathA(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return ".";
  // Trimming stops at three characters, so a drive root such as "C:\" keeps its backslash.
  std::string dir(buf, n);
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

}  // namespace qx
