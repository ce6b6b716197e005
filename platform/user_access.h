// Who will run the station, and what that user may do: `qxflash doctor` checks the permissions of the
// station's user (the service's system user, say), which need not be the one running the check (root).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

struct UserIdentity {
  bool found = false;
  std::string name;
  uint32_t uid = 0;
  std::vector<uint32_t> gids;  // the primary group and every supplementary one
};

// The user of that name from the user database (getpwnam, getgrouplist).
UserIdentity LookupUser(const std::string& name);
// The user that runs this process (its effective uid).
UserIdentity CurrentUser();
// The user is in the group (by name), or is root.
bool UserInGroup(const UserIdentity& user, const std::string& group);
// The file's mode bits let the user read (and write) it; for a folder: list and enter (and make files in
// it). Links are followed; root may do everything. False when the path does not exist.
bool UserMay(const UserIdentity& user, const std::string& path, bool write);
// The udev property of a device node (ID_MM_DEVICE_IGNORE, say); empty when there is none or the build
// has no libudev.
std::string UdevProperty(const std::string& node, const std::string& key);

}  // namespace qx
