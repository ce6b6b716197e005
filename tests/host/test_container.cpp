/*
 * Builds one demo image for each listed type, deriving its size and seed from the type number
 * (type 5 would give 335 bytes), and writes them in list order.
 */
#include "tests/host/test_container.h"

#include <vector>

#include "container/dz_writer.h"
#include "container/image_table.h"

namespace qxtest {

bool WriteSmallContainer(const std::string& path, int without) {
  std::vector<dz::SImageSource> images;
  for (int type : {IMAGE_PARTITION_TBL, IMAGE_AMSS, IMAGE_EFS_GANG, IMAGE_FLEXIBLE_LOGO, IMAGE_DBL,
                   IMAGE_FSBL, IMAGE_OSBL}) {
    // Dropped before the image is built, so the others keep their sizes.
    if (type == without) continue;
    const uint32_t seed = static_cast<uint32_t>(type);
    images.push_back(dz::DemoImage(type, "image" + std::to_string(type) + ".bin", 300 + seed * 7, seed));
  }
  dz::CDZWriter writer({});
  return writer.Write(path, images);
}

}  // namespace qxtest
