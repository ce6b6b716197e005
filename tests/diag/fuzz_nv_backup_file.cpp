// Reads arbitrary bytes as a backup file: opening must fail or succeed without reading past the data, and
// every record it reports must be fetchable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diag/nv_backup_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An unnamed in-memory file, reached by a path the reader can open: nothing is left behind, however
  // the run ends.
  static const int fd = ::memfd_create("qx-fuzz-nv2", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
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
