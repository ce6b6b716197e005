// Reads arbitrary bytes as a backup file: opening must fail or succeed without reading past the data, and
// every record it reports must be fetchable.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag/nv_backup_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/qx-fuzz-nv2-" + std::to_string(::getpid()) + ".nv2";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  CNvBackupFile file;
  const bool whole = file.Open(path, NV_FILE_READ);
  const int n = file.GetCount();
  if (static_cast<size_t>(n) * NV_ITEM_PACKET_SIZE + (n ? NV_BACKUP_HEADER_SIZE : 0) > size) std::abort();
  if (whole && file.Header().nCount != n) std::abort();
  nv_diag_item_type item;
  for (int i = 0; i < n; ++i)
    if (!file.GetItem(i, &item)) std::abort();
  if (file.GetItem(n, &item)) std::abort();
  (void)file.Save();
  return 0;
}
