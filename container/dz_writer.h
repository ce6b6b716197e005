// Writes DZ containers: main header, one sub file per image (or per part of an image the version splits),
// each a gzip stream enciphered in chunks with a fresh key stream, and the offset table at the end. Images
// are streamed from their source, so an image of any size needs only small buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace dz {

// Fills buf with the image bytes [offset, offset + n); false on a read error.
using ImageReader = std::function<bool(uint64_t offset, uint8_t* buf, size_t n)>;

struct SImageSource {
  int nType = 0;
  // Sub file name (a plain file name; a split image's parts append two digits).
  std::string strName;
  uint32_t dwSize = 0;
  ImageReader read;
  // The file the bytes come from, so that a container is never written over one of its own inputs.
  std::optional<qx::FileId> file;
};

struct SWriterOptions {
  std::string strModel = "QX512A";
  int nVersion = 1;
  bool bEncrypt = true;
  // zlib level 0..9.
  int nLevel = 6;
  // Empty: the dz_pass_phrase setting.
  std::string strPassPhrase;
};

class CDZWriter {
 public:
  explicit CDZWriter(SWriterOptions options) : m_options(std::move(options)) {}

  // Writes the container to a new file beside strPath that replaces it only when complete, so a failure
  // leaves strPath as it was; GetErrorText then says why. Refuses, before anything is created, an output
  // that is one of the input files or not a regular file, an empty image, and what the reader refuses.
  [[nodiscard]] bool Write(const std::string& strPath, const std::vector<SImageSource>& images);
  const std::string& GetErrorText() const { return m_strError; }

 private:
  SWriterOptions m_options;
  std::string m_strError;
};

// An image read from a regular file (its length taken now). When it cannot be opened, is not a regular
// file or is larger than 4 GiB, read is null and *pError says why.
SImageSource FileImage(int nType, const std::string& strPath, std::string* pError = nullptr);
SImageSource MemoryImage(int nType, const std::string& strName, std::vector<uint8_t> data);
// Deterministic, partly compressible bytes: a text line naming the image, then blocks that alternate
// between pseudo-random bytes and repeated text.
SImageSource DemoImage(int nType, const std::string& strName, uint32_t dwSize, uint32_t dwSeed);
// The demo firmware: all seven image types of the host path at sizes of a few MiB, and a small MODULE
// image (an EFS image with a tree under "/QXAPP/Pxo/").
std::vector<SImageSource> DemoImages();

}  // namespace dz
