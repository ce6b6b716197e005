/*
 * Answers questions about tty nodes, running processes and the caller's own rights by asking the
 * system on each call; no state is kept in between. The tty lookup goes from the path to a device
 * number, from there to the udev device, and then up to its USB parents for the descriptive
 * strings. Failures carry no reason: the caller gets false, an empty string or a UsbTtyInfo with
 * found unset.
 */
#include "platform/usb_devices.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#ifdef QX_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace qx {

#ifdef QX_HAVE_LIBUDEV
namespace {
// A null device or a missing attribute gives an empty string, so a parent that was not found can
// be passed straight in.
std::string Attr(udev_device* d, const char* name) {
  const char* v = d ? udev_device_get_sysattr_value(d, name) : nullptr;
  std::string s = v ? v : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace
#endif

UsbTtyInfo LookupUsbTty(const std::string& path) {
  UsbTtyInfo info;
#ifdef QX_HAVE_LIBUDEV
  struct stat st {};
  // stat follows links, so a link to a tty node is looked up by its target's device number.
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return info;
  udev* u = udev_new();
  if (!u) return info;
  udev_device* d = udev_device_new_from_devnum(u, 'c', st.st_rdev);
  if (d) {
    info.found = true;
    if (const char* n = udev_device_get_sysname(d)) info.sysName = n;
    if (const char* p = udev_device_get_property_value(d, "ID_PATH")) info.idPath = p;
    // The parents belong to d and are freed with it.
    udev_device* intf = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_interface");
    udev_device* dev = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
    // A tty without USB parents still counts as found, with usb false and both strings empty.
    info.usb = intf != nullptr || dev != nullptr;
    info.interfaceName = Attr(intf, "interface");
    info.product = Attr(dev, "product");
    udev_device_unref(d);
  }
  udev_unref(u);
#else
  (void)path;
#endif
  return info;
}

bool UsbLookupAvailable() {
#ifdef QX_HAVE_LIBUDEV
  return true;
#else
  return false;
#endif
}

bool ProcessRunning(const std::string& comm) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read; the open or the read then fails and the
    // entry is passed over.
    std::ifstream f(e.path() / "comm");
    std::string line;
    if (f && std::getline(f, line) && line == comm) return true;
  }
  return false;
}

bool CanReadWrite(const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

bool InGroup(const std::string& group) {
  if (::geteuid() == 0) return true;
  const ::group* g = ::getgrnam(group.c_str());
  if (!g) return false;
  // getgroups need not include the effective group, so that one is compared on its own.
  if (::getegid() == g->gr_gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> ids(static_cast<size_t>(n));
  const int m = ::getgroups(n, ids.data());
  for (int i = 0; i < m; ++i)
    if (ids[static_cast<size_t>(i)] == g->gr_gid) return true;
  return false;
}

std::string ResolveLink(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return {};
  // canonical needs an existing target, so a dangling link gives an empty string, just like a path
  // that is no link.
  const auto target = std::filesystem::canonical(path, ec);
  return ec ? std::string() : target.string();
}

bool IsCharDevice(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace qx
