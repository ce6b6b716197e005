/*
 * Works out what a user may do from the user's id and groups, without acting as that user.
 * LookupUser and CurrentUser fill a UserIdentity, which UserInGroup and UserMay then test.
 * LookupUser takes the groups from the account databases, not from the running process, so a
 * membership added there counts before the next login.
 */
#include "platform/user_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#ifdef QX_HAVE_LIBUDEV
#include <libudev.h>
#endif

namespace qx {

UserIdentity LookupUser(const std::string& name) {
  UserIdentity u;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return u;
  u.found = true;
  u.name = pw.pw_name;
  u.uid = pw.pw_uid;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // When the list is too small, getgrouplist stores the needed count in n. With 70 groups the
  // first call fails and sets n to 70, and the second one fits.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
    groups.resize(static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; ++i) u.gids.push_back(groups[static_cast<size_t>(i)]);
  return u;
}

UserIdentity CurrentUser() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return LookupUser(pw.pw_name);
  // An id without an account entry still counts as found, with no name and only the effective
  // group.
  UserIdentity u;
  u.found = true;
  u.uid = ::geteuid();
  u.gids.push_back(::getegid());
  return u;
}

bool UserInGroup(const UserIdentity& user, const std::string& group) {
  // Tested before the group lookup, so root passes even for a group that does not exist.
  if (user.found && user.uid == 0) return true;
  const ::group* g = ::getgrnam(group.c_str());
  return g != nullptr && std::find(user.gids.begin(), user.gids.end(), g->gr_gid) != user.gids.end();
}

bool UserMay(const UserIdentity& user, const std::string& path, bool write) {
  struct stat st {};
  if (!user.found || ::stat(path.c_str(), &st) != 0) return false;
  if (user.uid == 0) return true;
  const bool dir = S_ISDIR(st.st_mode);
  // Owner bits for the owner, group bits for a member, the rest for everyone else: the first that applies
  // decides, as the kernel does.
  unsigned bits = st.st_mode & 07;
  if (st.st_uid == user.uid)
    bits = (st.st_mode >> 6) & 07;
  else if (std::find(user.gids.begin(), user.gids.end(), st.st_gid) != user.gids.end())
    bits = (st.st_mode >> 3) & 07;
  // Reading a directory needs read and search (5), and writing raises that to 7. For a file of
  // mode 0640 a group member has bits 4: reading needs 4 and passes, writing needs 6 and fails.
  const unsigned need = (dir ? 05u : 04u) | (write ? 02u : 0u);
  return (bits & need) == need;
}

std::string UdevProperty(const std::string& node, const std::string& key) {
#ifdef QX_HAVE_LIBUDEV
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  udev* u = udev_new();
  if (u == nullptr) return "";
  std::string value;
  if (udev_device* d = udev_device_new_from_devnum(u, 'c', st.st_rdev)) {
    if (const char* v = udev_device_get_property_value(d, key.c_str())) value = v;
    udev_device_unref(d);
  }
  udev_unref(u);
  return value;
#else
  (void)node;
  (void)key;
  return "";
#endif
}

}  // namespace qx
