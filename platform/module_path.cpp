/*
 * Asks the Linux system for the paths of the running program and its surroundings; the folder
 * functions answer with a default such as "." or "/tmp" when a lookup gives nothing.
 */
#include "platform/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qx {

std::string HostExecutablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // readlink adds no terminator, so the string is built from the returned length.
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string HostExecutableDir() {
  const std::string exe = HostExecutablePath();
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  // A program directly under the root, such as "/init", would otherwise give an empty folder.
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

std::string SettingsFileDir() { return HostExecutableDir(); }

std::string ThisModulePath() {
  Dl_info info{};
  // The function's own address tells the loader which module contains it.
  if (dladdr(reinterpret_cast<void*>(&ThisModulePath), &info) && info.dli_fname) return info.dli_fname;
  return HostExecutablePath();
}

std::string CurrentDirectory() {
  std::vector<char> buf(PATH_MAX + 1);
  if (!getcwd(buf.data(), buf.size())) return ".";
  return buf.data();
}

std::string TempDirectory() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && *t) ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace qx
