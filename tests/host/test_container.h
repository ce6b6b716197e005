// A small but complete firmware container for the tests that run qxflash with the scripted plug-in:
// qxflash refuses, before the first phone, a container that lacks an image of the download.
#pragma once

#include <string>

namespace qxtest {

// Writes the seven images of the station's download, a few hundred bytes each, leaving out the image
// type without (-1: none); false when it could not.
bool WriteSmallContainer(const std::string& path, int without = -1);

}  // namespace qxtest
