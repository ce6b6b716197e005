// Opens arbitrary bytes as a container and reads every image type out of it. The reader must refuse
// or read, never crash, read out of bounds, or allocate beyond what the input can justify.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "container/dz_archive.h"
#include "container/image_table.h"
#include "platform/file.h"
#include "platform/module_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = qx::TempDirectory() + "/fuzz-dz-open-" + std::to_string(::getpid()) + ".dz";
  {
    qx::CFile f;
    if (!f.Create(path) || !f.Write(data, size)) return 0;
  }
  C3GDZ dz;
  if (dz.Open(path)) {
    for (int nType = 0; nType < IMAGE_TYPE_COUNT; ++nType) {
      std::string name = path;
      uint8_t* p = nullptr;
      uint32_t n = 0;
      dz.ReadSubFile(nType, name, &p, &n);
      delete[] p;
    }
  }
  dz.Close();
  qx::RemoveFile(path);
  return 0;
}
