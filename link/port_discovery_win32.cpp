#include "link/port_discovery_win32.h"

#include <atomic>
#include <cstdio>

#include "platform/file.h"
#include "platform/settings.h"

namespace {

[[noreturn]] void Fail(const char* fmt, uint32_t err) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, static_cast<unsigned long>(err));
  throw CPortListError(text);
}

}  // namespace

void ListComPortInterfaces(qx::IComPortApi& api, std::vector<SSerInfo>& arr) {
  arr.clear();
  uint32_t err = 0;
  uint32_t major = 0;
  if (!api.OsMajorVersion(&major, &err)) Fail("Could not get OS version. (err=%lx)", err);
  // Systems before Windows 2000 have no device-interface listing and are not supported: nothing listed.
  if (major < 5) return;
  if (!api.OpenPresentComPorts(&err)) Fail("SetupDiGetClassDevs failed. (err=%lx)", err);
  // Released before a failure leaves.
  struct CloseGuard {
    qx::IComPortApi& api;
    ~CloseGuard() { api.Close(); }
  } guard{api};
  for (uint32_t i = 0;; ++i) {
    const int r = api.EnumInterface(i, &err);
    if (r == 0) break;
    if (r < 0) Fail("SetupDiEnumDeviceInterfaces failed. (err=%lx)", err);
    if (!api.InterfaceDetail(&err)) Fail("SetupDiGetDeviceInterfaceDetail failed. (err=%lx)", err);
    const qx::ComPortProperties p = api.Properties();
    // The description and the object name only prove the device is complete.
    if (!p.bFriendlyName || !p.bDescription || !p.bPhysicalObject) continue;
    const int nCom = ParseComPortName(p.strPortName);
    // A port name that does not read as COM<n> (1..255) names no phone port.
    if (nCom == 0) continue;
    SSerInfo info;
    info.strDevPath = "\\\\.\\" + p.strPortName;
    info.strPortName = p.strPortName;
    info.strFriendlyName = p.strFriendlyName;
    info.bUsb = p.bLocation && p.strLocation.compare(0, 3, "USB") == 0 ? 1 : 0;
    info.nComPort = nCom;
    arr.push_back(std::move(info));
  }
}

namespace {
std::atomic<uint64_t> g_listings{0};
}  // namespace

// Every call lists anew: SetupAPI's listing is the system's own, kept current by the system.
void EnumUsbSerialPorts(std::vector<SSerInfo>& arr) {
  ++g_listings;
  ListComPortInterfaces(*qx::NewSystemComPortApi(), arr);
  const std::string dir = qx::GetSettings().Get("device_dir", "");
  if (!dir.empty() && qx::FileExists(dir)) {
    std::vector<SSerInfo> folder;
    EnumComEntries(folder);
    for (SSerInfo& s : folder) {
      bool listed = false;
      for (const SSerInfo& a : arr) listed = listed || a.nComPort == s.nComPort;
      if (listed) continue;
      s.strDevPath = "\\\\.\\" + s.strPortName;
      arr.push_back(std::move(s));
    }
  }
  FilterUsbSerialPorts(arr);
}

bool IsUsbSerialPortPresent(int nComPort) {
  std::vector<SSerInfo> arr;
  EnumUsbSerialPorts(arr);
  for (const SSerInfo& s : arr)
    if ((s.nComPort & 0xFF) == (nComPort & 0xFF)) return true;
  return false;
}

uint64_t UsbSerialPortListings() { return g_listings.load(); }
