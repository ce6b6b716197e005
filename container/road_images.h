// Whether a container can complete the download a port instance runs. The image table loads a type that
// the container lacks as an empty image, so such a container loads; every phone would then be backed
// up, switched to download mode and partly written before it fails. A host and the container tool ask
// this instead, before the first phone.
#pragma once

#include <cstdint>
#include <string>

class C3GDZ;

// True when the open container holds an image of more than 0 bytes of every type in mask, and only
// entries of known type ids. Otherwise false with error naming every missing or empty image and every
// unknown type id ("sub file 3 has the unknown type id 31; no EFS GANG image; no DBL image").
[[nodiscard]] bool CheckRoadImages(C3GDZ& container, uint32_t mask, std::string& error);

// The same for the container file at path; error also says when it cannot be opened.
[[nodiscard]] bool CheckRoadImages(const std::string& path, uint32_t mask, std::string& error);
