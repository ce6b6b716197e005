// The image table and its loader, on containers made by the library's writer.
#include "container/image_table.h"

#include <gtest/gtest.h>

#include <thread>

#include "container/dz_archive.h"
#include "container/dz_writer.h"
#include "dz_test_util.h"
#include "log/st_log_file.h"

using namespace dztest;

namespace {

const int kHostTypes[] = {8, 3, 6, 16, 24, 25, 26};

class ImageTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetImageTable();
    // A log of this test's own: test processes running side by side would recreate a shared one.
    CSTLogFile* log = GetLogFile();
    log->Close();
    log->Open(dir.File("log.txt").c_str());
  }
  void TearDown() override { ResetImageTable(); }

  // A container with the seven host types (small images), made by CDZWriter.
  std::string Make(const std::string& file, dz::SWriterOptions o = {},
                   std::vector<dz::SImageSource> extra = {}) {
    std::vector<dz::SImageSource> images = extra;
    for (int t : kHostTypes) {
      m_images[t] = Pattern(1000 + 917 * static_cast<size_t>(t), static_cast<uint32_t>(t));
      images.push_back(dz::MemoryImage(t, "img" + std::to_string(t) + ".bin", m_images[t]));
    }
    o.strPassPhrase = "kOalAsTeW";
    dz::CDZWriter w(o);
    const std::string path = dir.File(file);
    EXPECT_TRUE(w.Write(path, images)) << w.GetErrorText();
    return path;
  }
  int Load(const std::string& path, unsigned int mask = IMAGE_MASK_HOST) {
    EXPECT_TRUE(SetImagePaths(path.c_str(), mask));
    return LoadImages(path.c_str(), mask);
  }
  static std::string LogText() { return qxtest::ReadFile(GetLogFile()->Path()); }

  ScratchDir dir;
  std::map<int, Bytes> m_images;
};

TEST_F(ImageTable, LoadsTheHostTypesOnceAndFreesThem) {
  const std::string path = Make("fw.DZ");  // upper-case extension is a container too
  ASSERT_EQ(Load(path), 1);
  for (int t : kHostTypes) {
    const ST_IMAGE_ENTRY& e = g_ImageTable[t];
    EXPECT_EQ(e.bLoaded, 1) << t;
    ASSERT_EQ(Bytes(e.pData, e.pData + e.dwSize), m_images[t]) << t;
    EXPECT_STREQ(e.szPath, path.c_str());
  }
  EXPECT_EQ(g_ImageTable[IMAGE_MEDIA].bLoaded, 0);
  EXPECT_EQ(dir.TempCount(), 0u);
  // Loaded once per process: a later call succeeds at once, even for a path that does not exist.
  EXPECT_EQ(LoadImages(dir.File("gone.dz").c_str(), IMAGE_MASK_HOST), 1);

  FreeImageTable();
  for (const ST_IMAGE_ENTRY& e : g_ImageTable) {
    EXPECT_EQ(e.bLoaded, 0);
    EXPECT_EQ(e.pData, nullptr);
    EXPECT_EQ(e.dwSize, 0u);
  }
}

TEST_F(ImageTable, ModelCheck) {
  dz::SWriterOptions lower;
  lower.strModel = "qx512a";
  EXPECT_EQ(Load(Make("lower.dz", lower)), 1);
  ResetImageTable();

  dz::SWriterOptions other;
  other.strModel = "QX512B";
  EXPECT_EQ(Load(Make("other.dz", other)), 0);
  for (const ST_IMAGE_ENTRY& e : g_ImageTable) EXPECT_EQ(e.bLoaded, 0);
  EXPECT_NE(LogText().find("DLL[QX512A]Model NAME dosen't match. DZ file: QX512B"), std::string::npos);
  EXPECT_EQ(LoadImages(dir.File("missing.dz").c_str(), IMAGE_MASK_HOST), 0);
}

TEST_F(ImageTable, MissingTypeLoadsEmptyAndFailureStopsTheRest) {
  // Types the container lacks load as empty images.
  {
    dz::CDZWriter w({});
    ASSERT_TRUE(w.Write(dir.File("one.dz"), {dz::MemoryImage(3, "amss.mbn", Pattern(500, 1))}));
    ASSERT_EQ(Load(dir.File("one.dz")), 1);
    EXPECT_EQ(g_ImageTable[3].dwSize, 500u);
    EXPECT_EQ(g_ImageTable[8].bLoaded, 1);
    EXPECT_EQ(g_ImageTable[8].pData, nullptr);
    EXPECT_EQ(g_ImageTable[8].dwSize, 0u);
  }
  ResetImageTable();

  // PARTITION TBL, the first type loaded, is damaged: nothing else loads, and a retry after the
  // container is fixed loads everything.
  const std::string path = Make("fw.dz");
  Bytes good = ReadBytes(path), bad = good;
  C3GDZ dz;
  ASSERT_TRUE(dz.Open(path));
  uint32_t off = 0;
  for (const auto& e : dz.GetOffsets())
    if (e.nIndex == 8) off = e.dwOffset;
  dz.Close();
  bad[off + 196 + 40] ^= 0xFF;
  dir.Write("fw.dz", bad);
  EXPECT_EQ(Load(path), 0);
  for (const ST_IMAGE_ENTRY& e : g_ImageTable) EXPECT_EQ(e.bLoaded, 0);
  EXPECT_NE(LogText().find("Type : 8, Not Found : " + path), std::string::npos);
  dir.Write("fw.dz", good);
  EXPECT_EQ(Load(path), 1);
  EXPECT_EQ(dir.TempCount(), 0u);
}

TEST_F(ImageTable, Type15LoadsBeforeType14) {
  // Type 14's image is damaged; 15 has been loaded already when 14 fails.
  const std::string path = Make(
      "fw.dz", {},
      {dz::MemoryImage(14, "hdr.bin", Pattern(700, 14)), dz::MemoryImage(15, "flex.bin", Pattern(700, 15))});
  Bytes f = ReadBytes(path);
  f[316 + 196 + 30] ^= 0xFF;  // the first sub file is type 14's
  dir.Write("fw.dz", f);
  EXPECT_EQ(Load(path, (1u << 14) | (1u << 15)), 0);
  EXPECT_EQ(g_ImageTable[15].bLoaded, 1);
  EXPECT_EQ(g_ImageTable[14].bLoaded, 0);
}

TEST_F(ImageTable, PathsAndPlainFiles) {
  EXPECT_FALSE(SetImagePath(3, std::string(IMAGE_PATH_SIZE, 'a').c_str()));
  EXPECT_TRUE(SetImagePath(3, std::string(IMAGE_PATH_SIZE - 1, 'a').c_str()));
  EXPECT_FALSE(SetImagePath(30, "x.dz"));
  EXPECT_FALSE(SetImagePath(3, nullptr));
  // A path that does not end in dz is an image file read whole.
  const Bytes raw = Pattern(12345, 5);
  uint8_t* p = nullptr;
  uint32_t n = 7;
  ASSERT_EQ(LoadImageFile(dir.Write("amss.mbn", raw).c_str(), &p, &n, 3), 1);
  EXPECT_EQ(Bytes(p, p + n), raw);
  delete[] p;
  p = nullptr;
  EXPECT_EQ(LoadImageFile(dir.File("none.mbn").c_str(), &p, &n, 3), 0);
  EXPECT_EQ(n, 0u);
}

TEST_F(ImageTable, ConcurrentLoadsLoadOnce) {
  const std::string path = Make("fw.dz");
  ASSERT_TRUE(SetImagePaths(path.c_str(), IMAGE_MASK_HOST));
  int results[4] = {};
  std::vector<std::thread> threads;
  for (int& r : results) threads.emplace_back([&r, &path] { r = LoadImages(path.c_str(), IMAGE_MASK_HOST); });
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 1);
  EXPECT_EQ(Bytes(g_ImageTable[3].pData, g_ImageTable[3].pData + g_ImageTable[3].dwSize), m_images[3]);
}

TEST_F(ImageTable, HugeSplitImageGoesToAFileBesideTheContainer) {
  // Above 0x19000000 bytes a version 4 split image is written to a file named after the image, beside
  // the container; the entry keeps its size and no data. Zeros with a marker per part keep this quick.
  const uint32_t size = 0x19000000 + 3;
  dz::SImageSource src;
  src.nType = 3;
  src.strName = "amss.mbn";
  src.dwSize = size;
  src.read = [](uint64_t off, uint8_t* buf, size_t n) {
    std::memset(buf, 0, n);
    for (uint64_t m = (off + 0x4FFFFFF) / 0x5000000 * 0x5000000; m < off + n; m += 0x5000000)
      buf[m - off] = 0xA5;
    return true;
  };
  dz::SWriterOptions o;
  o.nVersion = 4;
  o.nLevel = 1;
  o.strPassPhrase = "kOalAsTeW";
  dz::CDZWriter w(o);
  const std::string path = dir.File("huge.dz");
  ASSERT_TRUE(w.Write(path, {src}));
  ASSERT_EQ(Load(path, 1u << 3), 1);
  EXPECT_EQ(g_ImageTable[3].pData, nullptr);
  EXPECT_EQ(g_ImageTable[3].dwSize, size);
  EXPECT_EQ(std::filesystem::file_size(dir.File("amss.mbn")), size);
  std::ifstream in(dir.File("amss.mbn"), std::ios::binary);
  Bytes block(1 << 24), zeros(1 << 24, 0);
  for (uint64_t at = 0; at < size; at += block.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - at));
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(n)));
    if (at % 0x5000000 == 0) {
      ASSERT_EQ(block[0], 0xA5) << at;
      block[0] = 0;
    }
    ASSERT_EQ(std::memcmp(block.data(), zeros.data(), n), 0) << "image file differs in block at " << at;
  }
  EXPECT_EQ(dir.TempCount(), 0u);
}

}  // namespace
