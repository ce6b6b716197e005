// Test helpers: a container writer kept apart from the library's (own byte layout code and own RC4), a
// scratch folder, and small file helpers.
#pragma once

#include <nettle/md5.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace dztest {

using qxtest::Bytes;
using qxtest::ReadBytes;

inline std::array<uint8_t, 16> Md5(const Bytes& b) {
  md5_ctx c;
  md5_init(&c);
  md5_update(&c, b.size(), b.data());
  std::array<uint8_t, 16> d;
  md5_digest(&c, 16, d.data());
  return d;
}

// Plain RC4 (key scheduling and generation as published), one fresh stream per call.
inline void Rc4(const uint8_t* key, size_t keyLen, uint8_t* data, size_t n) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % keyLen]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t k = 0, i = 0, j = 0; k < n; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

inline Bytes Gzip(const Bytes& in, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, in.size()) + 64);
  zs.next_in = const_cast<uint8_t*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline void Put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One sub file as it goes into the container.
struct RawSub {
  int nType = 0;
  std::string name;
  Bytes plain;             // the stored data before enciphering (normally a gzip stream)
  uint32_t imageSize = 0;  // dwImageSize
  uint32_t part = 0;
  std::array<uint8_t, 16> imageHash{};
  bool encrypt = true;
  uint32_t chunk = 0x4000;  // 0: one key stream over the whole data (a writer that gets the chunks wrong)
};

// A sub file holding `image` whole (gzip stream, digest of the image).
inline RawSub Whole(int nType, const std::string& name, const Bytes& image, bool encrypt = true) {
  RawSub s;
  s.nType = nType;
  s.name = name;
  s.plain = Gzip(image);
  s.imageSize = static_cast<uint32_t>(image.size());
  s.imageHash = Md5(image);
  s.encrypt = encrypt;
  return s;
}

struct RawContainer {
  uint32_t version = 1;
  std::string model = "QX512A";
  std::string passPhrase = "kOalAsTeW";
  std::vector<RawSub> subs;
  // Filled by Build: the offset of every sub header, and where the table block starts.
  std::vector<uint32_t> offsets;
  size_t tableBlock = 0;

  Bytes Build() {
    Bytes f(316, 0);
    Put32(f, 0, 0x5854534D);
    Put32(f, 4, 0x5854454D);
    Put32(f, 8, version);
    std::memcpy(f.data() + 24, model.data(), model.size());
    auto h = Md5(Bytes(f.begin(), f.begin() + 300));
    std::memcpy(f.data() + 300, h.data(), 16);
    std::array<uint8_t, 16> key = Md5(Bytes(passPhrase.begin(), passPhrase.end()));
    offsets.clear();
    for (const RawSub& s : subs) {
      offsets.push_back(static_cast<uint32_t>(f.size()));
      Bytes sub(196, 0);
      Put32(sub, 0, 0x58545353);
      Put32(sub, 12, s.encrypt ? 1 : 0);
      Put32(sub, 16, static_cast<uint32_t>(s.plain.size()));
      std::memcpy(sub.data() + 20, s.name.data(), s.name.size());
      Put32(sub, 148, s.imageSize);
      Put32(sub, 152, s.part);
      std::memcpy(sub.data() + 164, s.imageHash.data(), 16);
      auto sh = Md5(Bytes(sub.begin(), sub.begin() + 180));
      std::memcpy(sub.data() + 180, sh.data(), 16);
      f.insert(f.end(), sub.begin(), sub.end());
      Bytes data = s.plain;
      if (s.encrypt) {
        const size_t c = s.chunk == 0 ? std::max<size_t>(data.size(), 1) : s.chunk;
        for (size_t off = 0; off < data.size(); off += c)
          Rc4(key.data(), 16, data.data() + off, std::min(c, data.size() - off));
      }
      f.insert(f.end(), data.begin(), data.end());
    }
    tableBlock = f.size();
    const uint32_t l = static_cast<uint32_t>(8 + 8 * subs.size());
    Bytes t(l, 0);
    Put32(t, 0, static_cast<uint32_t>(subs.size()));
    for (size_t i = 0; i < subs.size(); ++i) {
      Put32(t, 4 + 8 * i, static_cast<uint32_t>(subs[i].nType));
      Put32(t, 8 + 8 * i, offsets[i]);
    }
    Put32(t, l - 4, l);
    Bytes block(4, 0);
    Put32(block, 0, 0x5854534F);
    auto th = Md5(t);
    block.insert(block.end(), th.begin(), th.end());
    block.insert(block.end(), t.begin(), t.end());
    block.resize(block.size() + 4);
    Put32(block, block.size() - 4, 0x58545345);
    f.insert(f.end(), block.begin(), block.end());
    return f;
  }
};

// Rewrites the table block of a built container (count, entries and size word as given) with a valid
// digest, so that only the field under test is wrong.
// An offset table of 16 bytes: the entry count it claims, one entry of type 3 at offset, and the table's
// size in its last word.
inline Bytes OneEntryTable(uint32_t count, uint32_t offset) {
  Bytes t(16, 0);
  Put32(t, 0, count);
  Put32(t, 4, 3);
  Put32(t, 8, offset);
  Put32(t, 12, 16);
  return t;
}

inline void ReplaceTable(Bytes& f, size_t tableBlock, const Bytes& tableBytes) {
  f.resize(tableBlock);
  Bytes block(4, 0);
  Put32(block, 0, 0x5854534F);
  auto th = Md5(tableBytes);
  block.insert(block.end(), th.begin(), th.end());
  block.insert(block.end(), tableBytes.begin(), tableBytes.end());
  block.resize(block.size() + 4);
  Put32(block, block.size() - 4, 0x58545345);
  f.insert(f.end(), block.begin(), block.end());
}

// Deterministic, partly compressible bytes.
inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = (i / 512) % 2 ? static_cast<uint8_t>(x) : static_cast<uint8_t>("QX512A image "[i % 13]);
  }
  return b;
}

// A scratch folder removed with the object; TMPDIR points into it so that the reader's temporary files
// can be counted.
class ScratchDir {
 public:
  ScratchDir() : m_path(m_dir.Path().string()) {
    std::filesystem::create_directory(m_path + "/tmp");
    m_oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", (m_path + "/tmp").c_str(), 1);
  }
  ~ScratchDir() {
    if (m_oldTmp.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", m_oldTmp.c_str(), 1);
  }
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }
  std::string Write(const std::string& name, const Bytes& b) const {
    std::ofstream(File(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return File(name);
  }
  // Files left in the temporary folder.
  size_t TempCount() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(m_path + "/tmp")) ++n;
    return n;
  }

 private:
  qxtest::TempDir m_dir{"qxdz-test"};  // removed with everything in it after TMPDIR is restored
  std::string m_path;
  std::string m_oldTmp;
};

}  // namespace dztest
