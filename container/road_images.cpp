#include "container/road_images.h"

#include <map>

#include "container/dz_archive.h"
#include "container/image_table.h"

bool CheckRoadImages(C3GDZ& container, uint32_t mask, std::string& error) {
  CDZArchive archive(&container);
  // The size the first entry of each type declares (the loader takes that one; a split image's parts
  // all carry the whole image's size).
  std::map<int, uint32_t> sizes;
  std::string problems;
  auto add = [&](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
  size_t n = 0;
  for (const dz::ST_OFFSET& entry : container.GetOffsets()) {
    if (entry.nIndex < 0 || entry.nIndex >= IMAGE_TYPE_COUNT) {
      add("sub file " + std::to_string(n) + " has the unknown type id " + std::to_string(entry.nIndex));
    } else if (sizes.count(entry.nIndex) == 0) {
      dz::ST_SUB_HEADER header;
      // An unreadable header counts as no image; the digest check names its fault.
      sizes[entry.nIndex] = archive.SeekSubHeader(entry.dwOffset, &header) ? header.dwImageSize : 0;
    }
    ++n;
  }
  for (int type = 0; type < IMAGE_TYPE_COUNT; ++type) {
    if ((mask & (1u << type)) == 0) continue;
    auto it = sizes.find(type);
    const std::string name = g_ImageType[type].pszName;
    if (it == sizes.end())
      add("no " + name + " image");
    else if (it->second == 0)
      add("an empty " + name + " image");
  }
  if (problems.empty()) return true;
  error = "a download cannot complete with it: " + problems;
  return false;
}

bool CheckRoadImages(const std::string& path, uint32_t mask, std::string& error) {
  C3GDZ container;
  if (!container.Open(path)) {
    error = "cannot open " + path + (container.GetErrorText().empty() ? "" : ": " + container.GetErrorText());
    return false;
  }
  const bool complete = CheckRoadImages(container, mask, error);
  container.Close();
  return complete;
}
