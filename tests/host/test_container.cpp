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

bool WriteFlashContainer(const std::string& path, int version) {
  const std::vector<dz::SImageSource> images = {
      dz::DemoImage(IMAGE_PARTITION_TBL, "partition.mbn", 512, 8),
      dz::DemoImage(IMAGE_AMSS, "amss.mbn", 300000 + 123, 3),
      dz::DemoImage(IMAGE_EFS_GANG, "efs.mbn", 120000 + 45, 6),
      dz::DemoImage(IMAGE_FLEXIBLE_LOGO, "logo.bin", 50000 + 7, 16),
      dz::DemoImage(IMAGE_DBL, "dbl.mbn", 30000 + 77, 24),
      dz::DemoImage(IMAGE_FSBL, "fsbl.mbn", 20000 + 1, 25),
      dz::DemoImage(IMAGE_OSBL, "osbl.mbn", 40000 + 321, 26),
  };
  dz::SWriterOptions options;
  options.nVersion = version;
  dz::CDZWriter writer(options);
  return writer.Write(path, images);
}

}  // namespace qxtest
