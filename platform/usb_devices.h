// What the station knows about a tty node and about the user: the USB strings and physical port path of a
// phone's serial interface (libudev when built with it; without libudev nothing is found), and the
// checks `qxflash doctor` makes. No device is opened here.
#pragma once

#include <string>

namespace qx {

struct UsbTtyInfo {
  bool found = false;         // the node is a character device known to udev
  bool usb = false;           // it sits on a USB interface
  std::string interfaceName;  // USB interface string (sysfs "interface"), may be empty
  std::string product;        // USB device product string, may be empty
  std::string idPath;         // udev ID_PATH, the physical port (the same in normal and download mode)
  std::string sysName;        // kernel name, e.g. ttyUSB0 or ttyACM1
};

// Looks up the tty that path (a device node or a link to one) names.
UsbTtyInfo LookupUsbTty(const std::string& path);
// True when the build has libudev.
bool UsbLookupAvailable();

// True when a process with this command name (/proc/<pid>/comm) runs.
bool ProcessRunning(const std::string& comm);
// True when the calling user may read and write path (access(2)).
bool CanReadWrite(const std::string& path);
// True when the calling process has the group among its groups (or is root).
bool InGroup(const std::string& group);
// The path a symbolic link points to, resolved to an absolute path; empty when it is none.
std::string ResolveLink(const std::string& path);
// True when path is a character device (following links).
bool IsCharDevice(const std::string& path);

}  // namespace qx
