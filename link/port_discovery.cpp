#include "link/port_discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/settings.h"
#include "platform/usb_devices.h"

const char* const g_szUsbPortNames[2] = {"QXK CDMA USB Serial Port", "QXK Mobile USB Serial Port"};

namespace {

[[noreturn]] void Fail(const char* fmt, int err) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, static_cast<unsigned long>(err));
  throw CPortListError(text);
}

std::string Trim(std::string s) {
  const auto notSpace = [](unsigned char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// Friendly name of a port: the emulator's COM<n>.name file, else the tty's USB strings.
bool FriendlyName(const std::string& path, int nCom, std::string* pName, int* pUsb) {
  std::ifstream f(path + ".name");
  std::string line;
  if (f && std::getline(f, line)) {
    *pName = Trim(line.substr(0, 255));
    *pUsb = 1;
    return !pName->empty();
  }
  const qx::UsbTtyInfo info = qx::LookupUsbTty(path);
  if (!info.found) return false;
  const std::string& base = !info.interfaceName.empty() ? info.interfaceName : info.product;
  if (base.empty()) return false;
  *pName = base + " (COM" + std::to_string(nCom) + ")";
  *pUsb = info.usb ? 1 : 0;
  return true;
}

}  // namespace

int ParseComPortName(const std::string& strName) {
  if (strName.size() < 4 || strName.size() > 6 || strName.compare(0, 3, "COM") != 0) return 0;
  int n = 0;
  for (size_t i = 3; i < strName.size(); ++i) {
    const char c = strName[i];
    if (c < '0' || c > '9' || (i == 3 && c == '0')) return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 255 ? n : 0;
}

void EnumComEntries(std::vector<SSerInfo>& arr) {
  namespace fs = std::filesystem;
  arr.clear();
  const std::string dir = qx::GetSettings().DeviceDir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No directory yet: no phone was ever attached, so no port is present.
    if (ec.value() == ENOENT) return;
    Fail("SetupDiGetClassDevs failed. (err=%lx)", ec.value());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) Fail("SetupDiEnumDeviceInterfaces failed. (err=%lx)", ec.value());
    const std::string name = it->path().filename().string();
    const int nCom = ParseComPortName(name);
    if (nCom == 0) continue;
    const std::string path = it->path().string();
    // A link whose tty has gone (phone unplugged, emulator port closed) is not a present port.
    if (!qx::IsCharDevice(path)) continue;
    SSerInfo info;
    if (!FriendlyName(path, nCom, &info.strFriendlyName, &info.bUsb)) continue;
    info.strDevPath = path;
    info.strPortName = name;
    info.nComPort = nCom;
    arr.push_back(std::move(info));
  }
  if (ec) Fail("SetupDiEnumDeviceInterfaces failed. (err=%lx)", ec.value());
  std::sort(arr.begin(), arr.end(),
            [](const SSerInfo& a, const SSerInfo& b) { return a.nComPort < b.nComPort; });
}

void FilterUsbSerialPorts(std::vector<SSerInfo>& arr) {
  std::erase_if(arr, [](const SSerInfo& s) {
    for (const char* prefix : g_szUsbPortNames)
      if (s.strFriendlyName.rfind(prefix, 0) == 0) return false;
    return true;
  });
  for (auto& s : arr) {
    if (s.strFriendlyName.empty()) s.strFriendlyName = s.strPortName;
    if (s.strDescription.empty()) {
      s.strDescription = s.strFriendlyName;
      const size_t pos = s.strDescription.find(" #");
      if (pos != std::string::npos && pos > 0) s.strDescription.resize(pos);
    }
  }
}

#ifndef _WIN32
// The Windows build lists through SetupAPI first (port_discovery_win32.cpp).
void EnumUsbSerialPorts(std::vector<SSerInfo>& arr) {
  EnumComEntries(arr);
  FilterUsbSerialPorts(arr);
}
#endif
