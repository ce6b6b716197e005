// The Windows build finds phones through SetupAPI (com_ports_win32.cpp) and, for emulated phones, the
// device folder; the udev lookups and Unix account checks of the Linux station check have no counterpart
// here and report nothing found.
// clang-format off
// windows.h before the other system headers, which need its types.
#include <windows.h>
// clang-format on

#include <tlhelp32.h>

#include <cctype>
#include <cstring>

#include "platform/usb_devices.h"

namespace qx {

UsbTtyInfo LookupUsbTty(const std::string&) { return {}; }

bool UsbLookupAvailable() { return false; }

bool ProcessRunning(const std::string& comm) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  bool found = false;
  const auto same = [](const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return i == a.size() && (b[i] == '\0' || (b[i] == '.' && b[i + 1] && !std::strchr(b + i + 1, '.')));
  };
  for (BOOL ok = Process32First(snap, &e); ok && !found; ok = Process32Next(snap, &e))
    found = same(comm, e.szExeFile);
  CloseHandle(snap);
  return found;
}

bool CanReadWrite(const std::string& path) {
  const DWORD attr = GetFileAttributesA(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_READONLY);
}

bool InGroup(const std::string&) { return true; }

std::string ResolveLink(const std::string&) { return {}; }

// A device folder entry counts while it leads somewhere: the emulator's link to a pseudo-terminal that has
// gone no longer resolves.
bool IsCharDevice(const std::string& path) {
  const DWORD attr = GetFileAttributesA(path.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) return !(attr & FILE_ATTRIBUTE_DIRECTORY);
  // Wine reports a device node's attributes as an invalid parameter; only a missing target means gone.
  const DWORD e = GetLastError();
  return e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND;
}

}  // namespace qx
