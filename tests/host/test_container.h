// Small but complete firmware containers for the tests that run qxflash: qxflash refuses, before the
// first phone, a container that lacks an image of the download.
#pragma once

#include <string>

namespace qxtest {

// Writes the seven images of the station's download, a few hundred bytes each, leaving out the image
// type without (-1: none); false when it could not.
bool WriteSmallContainer(const std::string& path, int without = -1);

// Writes the seven images of the station's download for a real flash by the plug-in: 20-300 KB each,
// so that sixteen phones at once stay quick on a loaded machine, also under a sanitizer, at sizes that
// are no multiple of any packet size, so that every write path ends with a partial packet. version: the
// container format's (4: the one `qxdz demo` writes).
bool WriteFlashContainer(const std::string& path, int version = 1);

}  // namespace qxtest
