/*
 * Gathers what identifies a firmware container. ReadContainerInfo takes the model, the version and
 * the image sizes from the container's headers, then reads the whole file a second time for its
 * digest. It fills info as it goes, so after a failure info may be partly filled.
 */
#include "host/container_info.h"

#include <nettle/sha2.h>

#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "container/dz_archive.h"

namespace qxhost {

namespace {

bool FileDigest(const std::string& path, std::string& digest, std::string& error) {
  // The deleter closes the file on each return path and is not called for a null handle.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    error = "cannot open the firmware container " + path;
    return false;
  }
  sha256_ctx context;
  sha256_init(&context);
  std::vector<uint8_t> buffer(1 << 20);
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
    sha256_update(&context, n, buffer.data());
  // fread returns 0 at the end of the file and on an error alike; without this check the digest of
  // a partial read would pass for the file's.
  if (std::ferror(file.get())) {
    error = "cannot read the firmware container " + path;
    return false;
  }
  uint8_t out[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof out, out);
  digest = HexText(out, sizeof out);
  return true;
}

}  // namespace

std::string HexText(const uint8_t* bytes, size_t count, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool ReadContainerInfo(const std::string& path, ContainerInfo& info, std::string& error) {
  size_t slash = path.find_last_of('/');
  info.name = slash == std::string::npos ? path : path.substr(slash + 1);
  C3GDZ container;
  if (!container.Open(path)) {
    error = "the firmware container " + path + " cannot be read" +
            (container.GetErrorText().empty() ? "" : ": " + container.GetErrorText());
    return false;
  }
  info.model = container.GetModelName();
  info.version = container.GetVersion();
  // A split image carries the whole image's size in every part: count each image once.
  std::set<int> counted;
  CDZArchive archive(&container);
  for (const dz::ST_OFFSET& entry : container.GetOffsets()) {
    dz::ST_SUB_HEADER header;
    // A part with an unreadable sub header is not marked as counted, so a later part of the same
    // image can still supply the size.
    if (!archive.SeekSubHeader(entry.dwOffset, &header)) continue;
    // insert succeeds for the first part only: an image of 100 bytes in three parts adds 100, not
    // 300.
    if (counted.insert(entry.nIndex).second) {
      info.imageBytes += header.dwImageSize;
      info.imageBytesByType[entry.nIndex] = header.dwImageSize;
    }
  }
  container.Close();
  return FileDigest(path, info.digest, error);
}

}  // namespace qxhost
