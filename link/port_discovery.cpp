#include "link/port_discovery.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/dir_watch.h"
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

namespace {

// One COM<n> entry of the device folder as it is now: false when it is no present port (no node behind
// it, no friendly name, not a COM name).
bool Examine(const std::string& dir, const std::string& name, SSerInfo* pInfo) {
  const int nCom = ParseComPortName(name);
  if (nCom == 0) return false;
  const std::string path = dir + "/" + name;
  // A link whose tty has gone (phone unplugged, emulator port closed) is not a present port.
  if (!qx::IsCharDevice(path)) return false;
  SSerInfo info;
  if (!FriendlyName(path, nCom, &info.strFriendlyName, &info.bUsb)) return false;
  info.strDevPath = path;
  info.strPortName = name;
  info.nComPort = nCom;
  *pInfo = std::move(info);
  return true;
}

void SortByCom(std::vector<SSerInfo>& arr) {
  std::sort(arr.begin(), arr.end(),
            [](const SSerInfo& a, const SSerInfo& b) { return a.nComPort < b.nComPort; });
}

}  // namespace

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
    SSerInfo info;
    if (Examine(dir, it->path().filename().string(), &info)) arr.push_back(std::move(info));
  }
  if (ec) Fail("SetupDiEnumDeviceInterfaces failed. (err=%lx)", ec.value());
  SortByCom(arr);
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
// The Windows build lists through SetupAPI first and needs no change notices (port_discovery_win32.cpp).
namespace {

// The one listing of the process, shared by every port: the ports' once-a-second presence tests read it,
// and it is brought up to date from change notices (the device folder, the folders of the ttys its links
// name, udev) instead of a listing per port and poll. Only the entries a notice names are looked at
// again; a notice that was lost, or a folder that cannot be watched, makes the next call list everything.
class CSharedPortList {
 public:
  static CSharedPortList& Instance() {
    static CSharedPortList list;
    return list;
  }

  void Copy(std::vector<SSerInfo>& arr) {
    std::lock_guard<std::mutex> g(m_lock);
    Update();
    arr.clear();
    for (const auto& [name, e] : m_entries) arr.push_back(e.info);
    SortByCom(arr);
    FilterUsbSerialPorts(arr);
  }

  bool Present(int nComPort) {
    std::lock_guard<std::mutex> g(m_lock);
    Update();
    return m_present[static_cast<size_t>(nComPort & 0xFF)] > 0;
  }

  uint64_t Listings() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_listings;
  }

 private:
  struct Entry {
    SSerInfo info;                     // as listed, before the name filter
    bool phone = false;                // passes the name filter
    std::vector<std::string> targets;  // what its link leads to, hop by hop
  };

  void Update() {
    // One spelling of the folder, so that the paths of notices and of link targets compare equal.
    std::string dir = std::filesystem::path(qx::GetSettings().DeviceDir()).lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir != m_dir || !m_watch) {
      m_watch = std::make_unique<qx::CDirWatch>();
      m_dir = dir;
      m_valid = false;
    }
    std::vector<qx::CDirWatch::Change> changes;
    if (!m_watch->Take(&changes)) m_valid = false;
    // A change no notice tells of (a folder mounted over, a name udev changed unheard) is still seen
    // within this long.
    if (qx::RealMs() - m_listedAt > kRelistMs) m_valid = false;
    if (m_valid) {
      for (const auto& c : changes) {
        // COM41, COM41.name, COM41.tmp: the entry COM41.
        if (c.folder == m_dir) Reexamine(c.name.substr(0, c.name.find('.')));
        // And every entry whose link leads to the node that changed.
        const std::string path = c.folder.empty() ? c.name : c.folder + "/" + c.name;
        const auto leadsThere = [&](const std::vector<std::string>& t) {
          return std::find(t.begin(), t.end(), path) != t.end();
        };
        std::vector<std::string> names;
        for (const auto& [name, e] : m_entries)
          if (leadsThere(e.targets)) names.push_back(name);
        for (const auto& [name, targets] : m_absent)
          if (leadsThere(targets)) names.push_back(name);
        for (const auto& name : names) Reexamine(name);
      }
      if (m_valid) return;
    }
    ListAll();
  }

  void ListAll() {
    namespace fs = std::filesystem;
    m_entries.clear();
    m_absent.clear();
    m_present.fill(0);
    ++m_listings;
    m_listedAt = qx::RealMs();
    // The folder is watched before it is read, so nothing that changes while it is read goes unnoticed.
    m_valid = m_watch->Watch(m_dir);
    std::error_code ec;
    fs::directory_iterator it(m_dir, ec);
    if (ec) {
      m_valid = false;
      if (ec.value() == ENOENT) return;
      Fail("SetupDiGetClassDevs failed. (err=%lx)", ec.value());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (ParseComPortName(name) != 0) Reexamine(name);
    }
    if (ec) {
      m_valid = false;
      m_entries.clear();
      m_present.fill(0);
      Fail("SetupDiEnumDeviceInterfaces failed. (err=%lx)", ec.value());
    }
  }

  // Looks at one entry again and records what it is now.
  void Reexamine(const std::string& name) {
    if (ParseComPortName(name) == 0) return;
    Forget(name);
    Entry e;
    // The folders its link passes through are watched before the node is looked at, so a tty that goes
    // away afterwards is heard of.
    e.targets = LinkTargets(m_dir + "/" + name);
    for (size_t i = 0; i < e.targets.size(); ++i) {
      const std::string& t = e.targets[i];
      // The node a link ends at is watched by itself, not its folder (/dev/pts, /dev), where every
      // terminal of the machine comes and goes; a node not there yet is awaited in its folder.
      const bool node = i + 1 == e.targets.size() && m_watch->WatchNode(t);
      if (!node && !m_watch->Watch(std::filesystem::path(t).parent_path().string(), false)) m_valid = false;
    }
    if (!Examine(m_dir, name, &e.info)) {
      // Not a port now; its targets stay known, so the node's arrival is heard of.
      m_absent[name] = std::move(e.targets);
      return;
    }
    std::vector<SSerInfo> one{e.info};
    FilterUsbSerialPorts(one);
    e.phone = !one.empty();
    if (e.phone) ++m_present[static_cast<size_t>(e.info.nComPort & 0xFF)];
    m_entries[name] = std::move(e);
  }

  void Forget(const std::string& name) {
    m_absent.erase(name);
    const auto it = m_entries.find(name);
    if (it == m_entries.end()) return;
    if (it->second.phone) --m_present[static_cast<size_t>(it->second.info.nComPort & 0xFF)];
    m_entries.erase(it);
  }

  // The paths a link leads to, hop by hop (absolute, lexically), at most 8 hops.
  static std::vector<std::string> LinkTargets(const std::string& path) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    fs::path p = path;
    for (int hop = 0; hop < 8; ++hop) {
      std::error_code ec;
      if (!fs::is_symlink(p, ec)) break;
      fs::path t = fs::read_symlink(p, ec);
      if (ec) break;
      if (t.is_relative()) t = p.parent_path() / t;
      p = t.lexically_normal();
      out.push_back(p.string());
    }
    return out;
  }

  std::mutex m_lock;
  std::string m_dir;
  std::unique_ptr<qx::CDirWatch> m_watch;
  bool m_valid = false;
  std::map<std::string, Entry> m_entries;
  std::map<std::string, std::vector<std::string>> m_absent;  // COM entries that are no port now
  std::array<int, 256> m_present{};
  uint64_t m_listings = 0;
  uint64_t m_listedAt = 0;
  static constexpr uint64_t kRelistMs = 30000;
};

}  // namespace

void EnumUsbSerialPorts(std::vector<SSerInfo>& arr) { CSharedPortList::Instance().Copy(arr); }

bool IsUsbSerialPortPresent(int nComPort) { return CSharedPortList::Instance().Present(nComPort); }

uint64_t UsbSerialPortListings() { return CSharedPortList::Instance().Listings(); }
#endif
