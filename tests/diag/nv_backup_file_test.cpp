#include "diag/nv_backup_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using qxtest::Bytes;
using qxtest::ReadBytes;

class NvBackupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.Path();
    path = (dir / "nv_backup_41.nv2").string();
  }
  static void WriteFile(const std::string& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Files in the folder besides the target: leftovers of a write.
  size_t OtherFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().string() != path) ++n;
    return n;
  }

  // A file as an independent writer following the format would produce it.
  static Bytes Independent(int32_t count, const std::vector<std::pair<uint16_t, uint8_t>>& records) {
    // Builds the 36-byte header: 16 fixed bytes, the count at offset 16 and eight 16-bit time
    // fields from offset 20, in little-endian order.
    Bytes b = {'Q', 'X', 'N', 'V', 2, 0, 0, 0, 'Q', 'X', '5', '1', '2', 'A', 0, 0};
    // Going through uint32_t lets a count of -1 come out as FF FF FF FF, which the damaged-file
    // cases need.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(count) >> (8 * i)));
    const uint16_t time[8] = {2026, 12, 5, 18, 10, 30, 15, 250};
    for (uint16_t t : time) {
      b.push_back(static_cast<uint8_t>(t));
      b.push_back(static_cast<uint8_t>(t >> 8));
    }
    // A record is 1 valid byte, 2 item bytes, 128 data bytes and 2 status bytes, 133 in total.
    for (auto [item, fill] : records) {
      b.push_back(1);
      b.push_back(static_cast<uint8_t>(item));
      b.push_back(static_cast<uint8_t>(item >> 8));
      for (int i = 0; i < 128; ++i) b.push_back(static_cast<uint8_t>(fill + i));
      b.push_back(0);
      b.push_back(0);
    }
    return b;
  }

  qxtest::TempDir tmp{"qxnv2"};
  fs::path dir;
  std::string path;
};

nv_diag_item_type Record(uint16_t item, uint8_t fill) {
  nv_diag_item_type r;
  r.bValid = 1;
  r.wItem = item;
  // The same pattern as in Independent, so records made either way compare equal. It wraps at 256:
  // a fill of 0xF0 reaches 0 at index 16.
  for (size_t i = 0; i < r.abData.size(); ++i) r.abData[i] = static_cast<uint8_t>(fill + i);
  return r;
}

TEST_F(NvBackupFileTest, WrittenFileIsByteExact) {
  {
    CNvBackupFile f;
    ASSERT_TRUE(f.Open(path, NV_FILE_WRITE));
    const auto a = Record(0x0226, 0x10), b = Record(9001, 0xF0);
    ASSERT_TRUE(f.AddItem(&a));
    ASSERT_TRUE(f.AddItem(&b));
    EXPECT_FALSE(f.AddItem(nullptr));
    ASSERT_TRUE(f.Save());
    EXPECT_EQ(f.GetCount(), 2);
  }
  const Bytes got = ReadBytes(path);
  ASSERT_EQ(got.size(), 36u + 2 * 133);
  Bytes expected = Independent(2, {{0x0226, 0x10}, {9001, 0xF0}});
  // The time is the writer's own; check it is a plausible UTC time and compare the rest.
  const auto le16 = [&](size_t off) { return got[off] | (got[off + 1] << 8); };
  EXPECT_GE(le16(20), 2025);
  EXPECT_TRUE(le16(22) >= 1 && le16(22) <= 12);
  EXPECT_LE(le16(24), 6);
  EXPECT_TRUE(le16(26) >= 1 && le16(26) <= 31);
  EXPECT_LE(le16(28), 23);
  EXPECT_LE(le16(34), 999);
  std::copy(got.begin() + 20, got.begin() + 36, expected.begin() + 20);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(OtherFiles(), 0u) << "no temporary file is left";
}

TEST_F(NvBackupFileTest, EmptyBackupIs36Bytes) {
  CNvBackupFile f;
  ASSERT_TRUE(f.Open(path, NV_FILE_WRITE));
  ASSERT_TRUE(f.Save());
  EXPECT_EQ(fs::file_size(path), 36u);
}

TEST_F(NvBackupFileTest, ReadsWhatAnIndependentWriterWrote) {
  WriteFile(path, Independent(3, {{0, 1}, {4392, 2}, {9180, 3}}));
  CNvBackupFile f;
  ASSERT_TRUE(f.Open(path, NV_FILE_READ));
  ASSERT_EQ(f.GetCount(), 3);
  nv_diag_item_type r;
  // Index 2 starts at 36 + 2 * 133 = 302, so a wrong header or record size would return other
  // bytes.
  ASSERT_TRUE(f.GetItem(2, &r));
  EXPECT_EQ(r.bValid, 1);
  EXPECT_EQ(r.wItem, 9180);
  EXPECT_EQ(r.abData[0], 3);
  EXPECT_EQ(r.abData[127], static_cast<uint8_t>(3 + 127));
  EXPECT_EQ(f.Header().stTime[0], 2026);
  EXPECT_EQ(f.Header().stTime[7], 250);
  EXPECT_FALSE(f.GetItem(3, &r)) << "index equal to the count";
  EXPECT_FALSE(f.GetItem(-1, &r));
  EXPECT_FALSE(f.GetItem(0, nullptr));
  f.Close();
  EXPECT_EQ(f.GetCount(), 0);
  EXPECT_FALSE(f.GetItem(0, &r)) << "closed";
}

TEST_F(NvBackupFileTest, DamagedFilesFailWithoutReadingPastTheEnd) {
  const Bytes good = Independent(3, {{1, 1}, {2, 2}, {3, 3}});
  struct Case {
    const char* what;
    Bytes content;
    int recordsRead;
  };
  Bytes negative = Independent(-1, {});
  // The count 2147483647 times 133 does not fit in 32 bits. The reader has to limit the count by
  // the file's size, which here holds one record.
  Bytes huge = Independent(0x7FFFFFFF, {{1, 1}});
  const Case cases[] = {
      {"count 3, two whole records", Bytes(good.begin(), good.end() - 133), 2},
      {"count 3, last record cut by one byte", Bytes(good.begin(), good.end() - 1), 2},
      {"header cut", Bytes(good.begin(), good.begin() + 20), 0},
      {"empty file", {}, 0},
      {"negative count", negative, 0},
      {"count far beyond the file", huge, 1},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content);
    CNvBackupFile f;
    EXPECT_FALSE(f.Open(path, NV_FILE_READ)) << c.what;
    // A damaged file makes Open return false but stays open, and its whole records remain
    // available. A missing file returns false and is not open, so callers can tell the two apart
    // with IsOpen.
    EXPECT_TRUE(f.IsOpen()) << c.what;
    EXPECT_EQ(f.GetCount(), c.recordsRead) << c.what;
  }
  CNvBackupFile f;
  EXPECT_FALSE(f.Open((dir / "missing.nv2").string(), NV_FILE_READ));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.Open(path, 3)) << "unknown mode";
}

TEST_F(NvBackupFileTest, UnfinishedWriteKeepsThePreviousFile) {
  const Bytes previous = Independent(1, {{7, 7}});
  WriteFile(path, previous);
  {
    CNvBackupFile f;
    ASSERT_TRUE(f.Open(path, NV_FILE_WRITE));
    const auto a = Record(1, 1);
    ASSERT_TRUE(f.AddItem(&a));
    EXPECT_EQ(ReadBytes(path), previous) << "nothing is in place before Save";
  }  // destroyed without Save: an interrupted backup
  EXPECT_EQ(ReadBytes(path), previous);
  EXPECT_EQ(OtherFiles(), 0u);

  // Saving twice replaces the file each time with a complete one.
  CNvBackupFile f;
  ASSERT_TRUE(f.Open(path, NV_FILE_WRITE));
  const auto a = Record(1, 1), b = Record(2, 2);
  ASSERT_TRUE(f.AddItem(&a));
  ASSERT_TRUE(f.Save());
  EXPECT_EQ(fs::file_size(path), 36u + 133);
  ASSERT_TRUE(f.AddItem(&b));
  ASSERT_TRUE(f.Save());
  EXPECT_EQ(fs::file_size(path), 36u + 2 * 133);
  f.Close();
  EXPECT_EQ(OtherFiles(), 0u);

  CNvBackupFile g;
  EXPECT_FALSE(g.Open((dir / "no-such-folder" / "x.nv2").string(), NV_FILE_WRITE));
  // A backup named after a device or FIFO (a setting of /dev/null) never turns it into a plain file.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(g.Open(fifo, NV_FILE_WRITE));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
