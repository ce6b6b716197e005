#include "support/images.h"

#include <mutex>

#include "container/image_table.h"

namespace qxtest {

bool PutFileImage(int nType, const std::string& path, uint32_t size) {
  FreeImage(nType);
  {
    std::lock_guard<std::mutex> lock(g_csImageTable);
    ST_IMAGE_ENTRY& e = g_ImageTable[nType];
    e.pData = nullptr;
    e.dwSize = size;
    e.bLoaded = 1;
  }
  return SetImageFile(nType, path);
}

}  // namespace qxtest
