// SetupAPI and the device registry: present devices of GUID_DEVINTERFACE_COMPORT, each interface's
// detail, its friendly name, device description, physical device object name and location information,
// and the hardware key's "portname".
// clang-format off
// windows.h before the other system headers, which need its types.
#include <windows.h>
// clang-format on

#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/com_port_api.h"

namespace qx {
namespace {

// {86E0D1E0-8089-11D0-9CE4-08003E301F73}
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

constexpr DWORD kDetailSize = 261;
constexpr DWORD kPropertySize = 256;
constexpr DWORD kPortNameSize = 7;

// The state of one listing.
class CSetupApiComPorts : public IComPortApi {
 public:
  bool OsMajorVersion(uint32_t* pMajor, uint32_t* pErr) override {
    // GetVersionEx reports what the manifest allows; the kernel's own number is what the listing needs.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                          : nullptr;
    if (fn == nullptr || fn(&v) != 0) {
      *pErr = GetLastError();
      return false;
    }
    *pMajor = v.dwMajorVersion;
    return true;
  }

  bool OpenPresentComPorts(uint32_t* pErr) override {
    m_set = SetupDiGetClassDevsA(&kComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (m_set == INVALID_HANDLE_VALUE) {
      *pErr = GetLastError();
      return false;
    }
    m_detail.assign(kDetailSize, 0);
    return true;
  }

  int EnumInterface(uint32_t nIndex, uint32_t* pErr) override {
    m_iface = SP_DEVICE_INTERFACE_DATA{};
    m_iface.cbSize = sizeof m_iface;
    if (SetupDiEnumDeviceInterfaces(m_set, nullptr, &kComPortInterface, nIndex, &m_iface)) return 1;
    const DWORD e = GetLastError();
    if (e == ERROR_NO_MORE_ITEMS) return 0;
    *pErr = e;
    return -1;
  }

  bool InterfaceDetail(uint32_t* pErr) override {
    std::fill(m_detail.begin(), m_detail.end(), 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(m_detail.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    m_dev = SP_DEVINFO_DATA{};
    m_dev.cbSize = sizeof m_dev;
    if (!SetupDiGetDeviceInterfaceDetailA(m_set, &m_iface, detail, kDetailSize, nullptr, &m_dev)) {
      *pErr = GetLastError();
      return false;
    }
    return true;
  }

  ComPortProperties Properties() override {
    ComPortProperties p;
    p.bFriendlyName = Property(SPDRP_FRIENDLYNAME, &p.strFriendlyName);
    std::string ignored;
    p.bDescription = Property(SPDRP_DEVICEDESC, &ignored);
    p.bPhysicalObject = Property(SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, &ignored);
    p.bLocation = Property(SPDRP_LOCATION_INFORMATION, &p.strLocation);
    HKEY key = SetupDiOpenDevRegKey(m_set, &m_dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key != INVALID_HANDLE_VALUE) {
      char name[kPortNameSize] = {};
      DWORD type = 0;
      DWORD size = sizeof name;
      // A name that does not fit leaves the buffer empty: such a port is never listed.
      if (RegQueryValueExA(key, "portname", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
              ERROR_SUCCESS &&
          type == REG_SZ)
        p.strPortName.assign(name, strnlen(name, sizeof name - 1));
      RegCloseKey(key);
    }
    return p;
  }

  void Close() override {
    m_detail.clear();
    if (m_set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_set);
    m_set = INVALID_HANDLE_VALUE;
  }

 private:
  bool Property(DWORD prop, std::string* pOut) {
    char buf[kPropertySize] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(m_set, &m_dev, prop, &type, reinterpret_cast<BYTE*>(buf),
                                           sizeof buf - 1, nullptr))
      return false;
    pOut->assign(buf, strnlen(buf, sizeof buf - 1));
    return true;
  }

  HDEVINFO m_set = INVALID_HANDLE_VALUE;
  SP_DEVICE_INTERFACE_DATA m_iface{};
  SP_DEVINFO_DATA m_dev{};
  std::vector<uint8_t> m_detail;
};

}  // namespace

std::unique_ptr<IComPortApi> NewSystemComPortApi() { return std::make_unique<CSetupApiComPorts>(); }

}  // namespace qx
