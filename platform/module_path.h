// Paths of the running program. The log file name and the NV item name table are found beside the host
// executable (the process's main program, not the plug-in library).
#pragma once

#include <string>

namespace qx {

// Full path of the host executable (/proc/self/exe), or empty when it cannot be read.
std::string HostExecutablePath();
// Folder of the host executable, without a trailing slash; "." when unknown.
std::string HostExecutableDir();
// Folder of the settings file qxflash.conf: the host executable's on Linux; on Windows the plug-in DLL's,
// which a station drops into the host's plug-in folder.
std::string SettingsFileDir();
// Full path of the shared library or program that holds this code.
std::string ThisModulePath();
// Process's current directory, or "." when it cannot be read.
std::string CurrentDirectory();
// Folder for temporary files ($TMPDIR or /tmp), without a trailing slash.
std::string TempDirectory();

}  // namespace qx
