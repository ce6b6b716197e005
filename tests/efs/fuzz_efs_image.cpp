// Reads arbitrary bytes as an EFS image: opening must fail or yield objects that all read back inside
// the image, with paths shorter than their records, ending exactly at the image's end.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efs/efs_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  CEfs2Image img;
  if (!img.OpenMemory(buf.get(), size)) return 0;
  size_t pos = 0, total = 0;
  for (uint64_t i = 0; i < img.GetObjectCount(); ++i) {
    uint32_t type = 0, len = 0;
    std::string path;
    std::vector<uint8_t> bytes;
    if (!img.ReadObject(type, path, pos, &bytes, len)) std::abort();
    if (path.empty() || path.size() >= EFS2_MAX_PATH || bytes.size() != len) std::abort();
    total += len;
    if (total > size || pos > size) std::abort();
  }
  // The objects end exactly at the image's end.
  if (img.GetObjectCount() != 0 && pos != size) std::abort();
  return 0;
}
