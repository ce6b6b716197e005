// The container reader against containers built byte by byte by the test's own writer: the checks and
// texts of opening, the stored-data path (cipher chunks, gzip, digests), hostile sizes and offsets, and
// split images; and what the library's writer leaves behind when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "container/dz_archive.h"
#include "container/dz_cipher.h"
#include "container/dz_writer.h"
#include "container/gzip.h"
#include "dz_test_util.h"
#include "platform/file.h"

using namespace dztest;

namespace {

struct ReadResult {
  bool opened = false;
  bool ok = false;
  std::string error;
  Bytes data;
  std::string name;
};

ReadResult Read(const std::string& path, int nType) {
  ReadResult r;
  C3GDZ dz;
  r.opened = dz.Open(path);
  if (!r.opened) {
    r.error = dz.GetErrorText();
    return r;
  }
  uint8_t* p = nullptr;
  uint32_t n = 0;
  r.name = path;
  r.ok = dz.ReadSubFile(nType, r.name, &p, &n);
  r.error = dz.GetErrorText();
  if (p) r.data.assign(p, p + n);
  delete[] p;
  return r;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Access mode (O_RDONLY, O_WRONLY or O_RDWR) of this process's descriptor on the file; -1 when none is open.
int OpenAccessMode(const std::string& path) {
  const auto want = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) != want) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    while (info >> key)
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        return static_cast<int>(std::stol(octal, nullptr, 8) & O_ACCMODE);
      }
  }
  return -1;
}

class DzReader : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST(DzKnownAnswers, Md5AndCipher) {
  // RFC 1321 test suite.
  EXPECT_EQ(dz::Md5(reinterpret_cast<const uint8_t*>("abc"), 3),
            (dz::Digest{0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1,
                        0x7f, 0x72}));
  // The cipher's key is the MD5 of the pass phrase, and the stream restarts after every final call.
  const std::string phrase = "kOalAsTeW";
  auto key = Md5(Bytes(phrase.begin(), phrase.end()));
  Bytes a(20000, 0x5A), expect = a;
  Rc4(key.data(), 16, expect.data(), 16384);
  Rc4(key.data(), 16, expect.data() + 16384, a.size() - 16384);
  CDZCiper cipher(phrase);
  EXPECT_EQ(cipher.Decrypt(a.data(), 16384, true), 16384u);
  EXPECT_EQ(cipher.Decrypt(a.data() + 16384, static_cast<uint32_t>(a.size() - 16384), true),
            a.size() - 16384);
  EXPECT_EQ(a, expect);
  // RFC 6229, 128-bit key 0x0102...10, key stream bytes 0..7.
  uint8_t k[16], z[8] = {};
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i + 1);
  Rc4(k, 16, z, 8);
  EXPECT_EQ(Bytes(z, z + 8), (Bytes{0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7}));
}

TEST_F(DzReader, IndependentContainerLoadsEveryImage) {
  RawContainer c;
  c.version = 2;
  const Bytes amss = Pattern(100000, 1), efs = Pattern(5000, 2), empty_name = Pattern(300, 3);
  c.subs.push_back(Whole(3, "amss.mbn", amss));
  c.subs.push_back(Whole(6, "efs.mbn", efs, /*encrypt=*/false));
  c.subs.push_back(Whole(8, "part.bin", empty_name));
  const std::string path = dir.Write("fw.dz", c.Build());

  C3GDZ dz;
  ASSERT_TRUE(dz.Open(path)) << dz.GetErrorText();
  EXPECT_EQ(dz.GetVersion(), 2);
  EXPECT_EQ(dz.GetModelName(), "QX512A");
  ASSERT_EQ(dz.GetOffsets().size(), 3u);
  EXPECT_EQ(dz.GetOffsets().front().nIndex, 3);
  EXPECT_EQ(dz.GetOffsets().front().dwOffset, 316u);
  dz.Close();

  for (auto [type, bytes, name] :
       {std::tuple{3, amss, "amss.mbn"}, {6, efs, "efs.mbn"}, {8, empty_name, "part.bin"}}) {
    ReadResult r = Read(path, type);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, bytes);
    EXPECT_EQ(r.name, name);
  }
  // A type the container does not hold reads as nothing, successfully.
  ReadResult none = Read(path, 16);
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.data.empty());
  EXPECT_EQ(dir.TempCount(), 0u);
}

// The container may sit on a read-only medium, and the deciphered copy of a sub file must not outlive a
// killed process: the reader only reads the container and never puts data into a named temporary file.
TEST_F(DzReader, ContainerIsOnlyReadAndDecipheredDataHasNoName) {
  RawContainer c;
  c.version = 4;
  c.subs.push_back(Whole(3, "amss.mbn", Pattern(200000, 1)));
  c.subs.push_back(Whole(6, "efs.mbn", Pattern(3000, 2), /*encrypt=*/false));
  const std::string path = dir.Write("fw.dz", c.Build());
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.File("tmp").c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);

  C3GDZ dz;
  ASSERT_TRUE(dz.Open(path)) << dz.GetErrorText();
  EXPECT_EQ(OpenAccessMode(path), O_RDONLY);
  for (int type : {3, 6}) {
    uint8_t* p = nullptr;
    uint32_t n = 0;
    std::string name = path;
    EXPECT_TRUE(dz.ReadSubFile(type, name, &p, &n)) << dz.GetErrorText();
    delete[] p;
  }
  dz.Close();
  EXPECT_EQ(OpenAccessMode(path), -1);
  // The kernel reports writes to a file without a name under "#<inode>", a name no lookup finds.
  alignas(inotify_event) char events[64 * 1024];
  ssize_t got;
  while ((got = read(watch, events, sizeof events)) > 0)
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = e->len > 0 ? e->name : "";
      EXPECT_EQ(name.substr(0, 1), "#") << "data went into the named temporary file " << name;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  close(watch);
  EXPECT_EQ(dir.TempCount(), 0u);
}

TEST_F(DzReader, OpenChecksInOrderWithTheirTexts) {
  RawContainer c;
  c.subs.push_back(Whole(3, "a.bin", Pattern(1000, 1)));
  const Bytes good = c.Build();
  const size_t e = good.size(), tb = c.tableBlock;
  const std::string T5 = "Error5 Invalid Reading Offset Table : ", T6 = "Error6 Invalid Main Header : ";
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string error;
  } cases[] = {
      {"end magic", [&](Bytes& f) { f[e - 1] ^= 1; }, T5 + "Error Invalid OFFSET_MAGIC2 of OffsetTable"},
      {"size word above 1024", [&](Bytes& f) { Put32(f, e - 8, 1025); },
       T5 + "Error Invalid total offset size...more than need"},
      {"table magic", [&](Bytes& f) { f[tb] ^= 1; }, T5 + "Error Invalid OFFSET_MAGIC1 of OffsetTable"},
      {"table digest", [&](Bytes& f) { f[tb + 4] ^= 1; }, T5 + "Error in HashCode(Offset Table)"},
      {"table entry", [&](Bytes& f) { f[tb + 24] ^= 1; }, T5 + "Error in HashCode(Offset Table)"},
      {"table and main header, table first",
       [&](Bytes& f) {
         f[tb + 24] ^= 1;
         f[0] ^= 1;
       },
       T5 + "Error in HashCode(Offset Table)"},
      {"main magic", [&](Bytes& f) { f[4] ^= 1; }, T6 + "Error Invalid Magic Code of Main Header."},
      {"main digest", [&](Bytes& f) { f[30] ^= 1; }, T6 + "Error in hash value(main header."},
      {"version 5",
       [&](Bytes& f) {
         Put32(f, 8, 5);
         auto h = Md5(Bytes(f.begin(), f.begin() + 300));
         std::memcpy(f.data() + 300, h.data(), 16);
       },
       T6 + "Error Invalid Version of Main Header."},
      {"shorter than a table", [&](Bytes& f) { f.resize(6); },
       T5 + "Error Invalid OFFSET_MAGIC2 of OffsetTable"},
      {"table larger than the file",
       [&](Bytes& f) {
         f.erase(f.begin(), f.begin() + static_cast<long>(tb));
         Put32(f, f.size() - 8, 1000);
       },
       T5 + "Error Invalid total offset size...does not fit the file"},
  };
  for (const Case& k : cases) {
    Bytes f = good;
    k.damage(f);
    C3GDZ dz;
    EXPECT_FALSE(dz.Open(dir.Write("bad.dz", f))) << k.what;
    EXPECT_EQ(dz.GetErrorText(), k.error) << k.what;
    EXPECT_FALSE(dz.IsOpen());
  }

  C3GDZ dz;
  EXPECT_FALSE(dz.Open(dir.File("missing.dz")));
  EXPECT_EQ(dz.GetErrorText(), "");
  const std::string upper = dir.Write("FW.Dz", good);
  EXPECT_TRUE(dz.Open(upper));
  // A second reader (another station) opens it too; only a writer holding it alone keeps readers out.
  C3GDZ second;
  EXPECT_TRUE(second.Open(upper)) << second.GetErrorText();
  second.Close();
  {
    qx::CFile writer;
    ASSERT_FALSE(writer.OpenReadExclusive(upper)) << "the first reader keeps a writer out";
  }
  dz.Close();
  {
    qx::CFile writer;
    ASSERT_TRUE(writer.OpenReadExclusive(upper));
    EXPECT_FALSE(second.Open(upper));
    EXPECT_EQ(second.GetErrorText(), "Error Open Failed");
    EXPECT_TRUE(second.IsBusy());
  }
  EXPECT_TRUE(dz.Open(upper));
  std::filesystem::copy_file(upper, dir.File("fw.dz.bak"));
  EXPECT_FALSE(dz.Open(dir.File("fw.dz.bak")));
  EXPECT_EQ(dz.GetErrorText(), "Error Invalid root path while try to open Archive File ");
}

TEST_F(DzReader, EveryChangedByteIsRefusedOrHarmless) {
  RawContainer c;
  const Bytes image = Pattern(3000, 1);
  c.subs.push_back(Whole(3, "a.bin", image));
  const Bytes good = c.Build();
  const size_t sub = c.offsets[0], stored = sub + 196, tb = c.tableBlock;
  for (size_t i = 0; i < good.size(); ++i) {
    const bool inStored = i >= stored && i < tb;
    // Every header and table byte; a sample of the stored stream.
    if (inStored && i > stored + 16 && i + 16 < tb && i % 7 != 0) continue;
    Bytes f = good;
    f[i] ^= 0x10;
    const ReadResult r = Read(dir.Write("x.dz", f), 3);
    if (i < 316 || i >= tb) {
      EXPECT_FALSE(r.opened) << "byte " << i;
    } else if (i < stored) {
      EXPECT_FALSE(r.ok) << "byte " << i;
      EXPECT_TRUE(StartsWith(r.error, "Error Reading Sub File : Fail to read Sub Header : ")) << i << r.error;
    } else if (r.ok) {
      // Nothing covers the gzip header's time stamp and flags or the padding bits after the last deflate
      // block; a change there leaves the image as it was.
      EXPECT_EQ(r.data, image) << "byte " << i;
      EXPECT_TRUE(i < stored + 10 || i + 9 >= tb) << "byte " << i;
    } else {
      EXPECT_TRUE(StartsWith(r.error, "Error Reading Sub File : Fail to decompressed Header. "))
          << i << r.error;
    }
  }
  EXPECT_EQ(dir.TempCount(), 0u);
}

TEST_F(DzReader, TableShapes) {
  // 127 entries make the largest table, 1024 bytes; all point at the one sub file.
  RawContainer c;
  c.subs.push_back(Whole(3, "a.bin", Pattern(100, 1)));
  Bytes f = c.Build();
  Bytes t(1024, 0);
  Put32(t, 0, 127);
  for (int i = 0; i < 127; ++i) {
    Put32(t, 4 + 8 * i, 3);
    Put32(t, 8 + 8 * i, 316);
  }
  Put32(t, 1020, 1024);
  ReplaceTable(f, c.tableBlock, t);
  {
    C3GDZ dz;
    ASSERT_TRUE(dz.Open(dir.Write("big.dz", f))) << dz.GetErrorText();
    EXPECT_EQ(dz.GetOffsets().size(), 127u);
  }
  // No entries, and a count that claims more entries than the table holds.
  for (auto [count, ok] : {std::pair{0, true}, {-5, true}, {2, false}, {200, false}}) {
    ReplaceTable(f, c.tableBlock, OneEntryTable(static_cast<uint32_t>(count), 316));
    C3GDZ dz;
    EXPECT_EQ(dz.Open(dir.Write("n.dz", f)), ok) << count;
    if (ok) {
      EXPECT_TRUE(dz.GetOffsets().empty());
    } else {
      EXPECT_EQ(dz.GetErrorText(),
                "Error5 Invalid Reading Offset Table : Error Invalid entry count of Offset Table");
    }
  }
}

TEST_F(DzReader, HostileOffsetsAndSizes) {
  const Bytes image = Pattern(4000, 7);
  struct Case {
    const char* what;
    std::function<void(RawContainer&)> setup;
    std::function<void(Bytes&, const RawContainer&)> patch;  // after Build, table rewritten by the case
    std::string error;
  } cases[] = {
      {"offset past the end", nullptr,
       [](Bytes& f, const RawContainer& c) { ReplaceTable(f, c.tableBlock, OneEntryTable(1, 0x7FFFFFF0)); },
       "Error Reading Sub File : Fail to read Sub Header : Error Sub Header ends past the end of the file."},
      {"offset 0", nullptr,
       [](Bytes& f, const RawContainer& c) { ReplaceTable(f, c.tableBlock, OneEntryTable(1, 0)); },
       "Error Invalid File Index in dz file"},
      {"offset at the end of the file fails without a text", nullptr,
       [](Bytes& f, const RawContainer& c) {
         ReplaceTable(f, c.tableBlock, OneEntryTable(1, static_cast<uint32_t>(c.tableBlock + 24 + 16)));
       },
       "Error Reading Sub File : "},
      {"stored size past the end", [](RawContainer& c) { c.subs[0].plain.resize(c.subs[0].plain.size()); },
       [](Bytes& f, const RawContainer& c) {
         // Cut the stored data short: keep the header (stored size unchanged) and move the table up.
         Bytes head(f.begin(), f.begin() + c.offsets[0] + 196 + 10);
         Bytes table(f.begin() + static_cast<long>(c.tableBlock), f.end());
         f = head;
         f.insert(f.end(), table.begin(), table.end());
       },
       "Error Reading Sub File : Error Stored data of Sub File runs past the end of the file."},
      {"stored size 0", [](RawContainer& c) { c.subs[0].plain.clear(); }, nullptr,
       "Error Reading Sub File : Fail to read Sub Header : Error Invalid Sub Header(Invalid SubHeader Magic "
       "Code|Size|Index)."},
      {"gzip bomb: inflates past the declared size",
       [](RawContainer& c) {
         Bytes zeros(1 << 20, 0);
         c.subs[0].plain = Gzip(zeros, 9);
         c.subs[0].imageSize = 1000;
         c.subs[0].imageHash = Md5(zeros);
       },
       nullptr,
       "Error Reading Sub File : Fail to decompressed Header. Error Image data inflates past the size its "
       "Sub Header declares"},
      {"declared size the stored data cannot hold", [](RawContainer& c) { c.subs[0].imageSize = 0xFFFFFFF0; },
       nullptr,
       "Error Reading Sub File : Fail to decompressed Header. Error Image size in Sub Header is larger than "
       "its stored data can hold"},
      {"stream of 0 bytes",
       [](RawContainer& c) {
         c.subs[0].plain = Gzip({});
         c.subs[0].imageSize = 0;
         c.subs[0].imageHash = Md5({});
       },
       nullptr, "Error Reading Sub File : Fail to decompressed Header. Error Invalid Image Hash Code"},
      {"image digest", [](RawContainer& c) { c.subs[0].imageHash[0] ^= 1; }, nullptr,
       "Error Reading Sub File : Fail to decompressed Header. Error Invalid Hash Code"},
      {"cut-off gzip stream", [](RawContainer& c) { c.subs[0].plain.resize(c.subs[0].plain.size() - 12); },
       nullptr, "Error Reading Sub File : Fail to decompressed Header. Error Invalid Image Hash Code"},
      {"wrong pass phrase", [](RawContainer& c) { c.passPhrase = "kOalAsTeX"; }, nullptr,
       "Error Reading Sub File : Fail to decompressed Header. "},
      {"one key stream over all chunks", [](RawContainer& c) { c.subs[0].chunk = 0; }, nullptr,
       "Error Reading Sub File : Fail to decompressed Header. "},
      {"name with a folder", [](RawContainer& c) { c.subs[0].name = "../evil"; }, nullptr,
       "Error Reading Sub File : Fail to decompressed Header. Error Invalid Sub File name"},
      {"name with a backslash", [](RawContainer& c) { c.subs[0].name = "a\\b"; }, nullptr,
       "Error Reading Sub File : Fail to decompressed Header. Error Invalid Sub File name"},
      {"name with a drive", [](RawContainer& c) { c.subs[0].name = "c:x"; }, nullptr,
       "Error Reading Sub File : Fail to decompressed Header. Error Invalid Sub File name"},
  };
  for (const Case& k : cases) {
    RawContainer c;
    c.subs.push_back(Whole(3, "a.bin", image));
    // Enough stored bytes for more than one chunk, so a wrong key stream shows.
    c.subs[0].plain = Gzip(Pattern(60000, 9), 0);
    c.subs[0].imageSize = 60000;
    c.subs[0].imageHash = Md5(Pattern(60000, 9));
    if (k.setup) k.setup(c);
    Bytes f = c.Build();
    if (k.patch) k.patch(f, c);
    const ReadResult r = Read(dir.Write("h.dz", f), 3);
    ASSERT_TRUE(r.opened) << k.what << ": " << r.error;
    EXPECT_FALSE(r.ok) << k.what;
    EXPECT_TRUE(StartsWith(r.error, k.error)) << k.what << ": " << r.error;
    EXPECT_EQ(dir.TempCount(), 0u) << k.what;
  }
}

TEST_F(DzReader, CipherChunksAndPlainStoredData) {
  // Stored data that is not a gzip stream reads back as itself, so its length can be chosen exactly:
  // whole chunks, and one byte more, which is deciphered from a fresh key stream of its own.
  for (size_t n : {size_t{16384}, size_t{16385}, size_t{32768 + 1}, size_t{1}}) {
    for (bool encrypt : {true, false}) {
      RawContainer c;
      RawSub s;
      s.nType = 3;
      s.name = "raw.bin";
      s.plain = Pattern(n, static_cast<uint32_t>(n));
      s.plain[0] = 'Q';  // not the gzip magic
      s.imageSize = static_cast<uint32_t>(n);
      s.imageHash = Md5(s.plain);
      s.encrypt = encrypt;
      c.subs.push_back(s);
      const ReadResult r = Read(dir.Write("raw.dz", c.Build()), 3);
      ASSERT_TRUE(r.ok) << n << " " << r.error;
      EXPECT_EQ(r.data, s.plain);
    }
  }
}

// A split image as the independent writer lays it out: parts of P bytes, every part its own gzip
// stream and digest, all carrying the whole image's size, enciphered in chunks of `chunk`.
std::vector<RawSub> SplitSubs(int nType, const std::string& name, const Bytes& image, uint32_t p,
                              uint32_t chunk) {
  std::vector<RawSub> subs;
  for (uint32_t k = 0; k <= image.size() / p; ++k) {
    const size_t b = static_cast<size_t>(k) * p, e = std::min(image.size(), b + p);
    Bytes part(image.begin() + static_cast<long>(b), image.begin() + static_cast<long>(e));
    RawSub s = Whole(nType, name + (k < 10 ? "0" : "") + std::to_string(k), part);
    s.imageSize = static_cast<uint32_t>(image.size());
    s.part = k;
    s.chunk = chunk;
    subs.push_back(std::move(s));
  }
  return subs;
}

TEST_F(DzReader, SplitImagesOfEveryVersion) {
  // Exactly at the split size: parts 0 and 1, the second empty. Mostly zeros keep the streams small.
  Bytes image(0x5000000, 0);
  std::memcpy(image.data(), "QX512A", 6);
  image[0x4FFFFFF] = 0xEE;
  Bytes last = Pattern(300000, 4);
  std::copy(last.begin(), last.end(), image.begin() + 0x2000000);
  for (uint32_t version : {3u, 4u}) {
    RawContainer c;
    c.version = version;
    c.subs = SplitSubs(3, "amss.mbn", image, 0x5000000, version == 4 ? 0x8000 : 0x4000);
    ASSERT_EQ(c.subs.size(), 2u);
    c.subs.push_back(Whole(6, "efs.mbn", Pattern(100, 1)));
    // Another type between the parts is passed over.
    std::swap(c.subs[1], c.subs[2]);
    const std::string path = dir.Write("split.dz", c.Build());
    ReadResult r = Read(path, 3);
    ASSERT_TRUE(r.ok) << version << " " << r.error;
    EXPECT_TRUE(r.data == image) << version;
    EXPECT_EQ(r.name, "amss.mbn");

    if (version == 3) continue;
    // The same parts enciphered with the other chunk size differ from byte 16384 on and are refused.
    c.subs = SplitSubs(3, "amss.mbn", image, 0x5000000, 0x4000);
    r = Read(dir.Write("split.dz", c.Build()), 3);
    EXPECT_FALSE(r.ok) << version;
  }
  // One byte shorter is stored whole.
  RawContainer c;
  c.version = 4;
  Bytes shorter(image.begin(), image.end() - 1);
  c.subs.push_back(Whole(3, "amss.mbn", shorter));
  ReadResult r = Read(dir.Write("whole.dz", c.Build()), 3);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.data == shorter);
}

TEST_F(DzReader, IncompleteSplitImagesAreRefused) {
  Bytes image(0x5000000 + 5000, 0x11);
  auto parts = SplitSubs(3, "amss.mbn", image, 0x5000000, 0x4000);
  ASSERT_EQ(parts.size(), 2u);
  struct Case {
    const char* what;
    std::vector<RawSub> subs;
    std::string error;
  } cases[] = {
      {"second part missing",
       {parts[0]},
       "Error Reading Sub File : Error Part 1 of a split image is missing or out of order"},
      {"parts out of order",
       {parts[1], parts[0]},
       "Error Reading Sub File : Error Part 1 of a split image is missing or out of order"},
      {"part of the wrong size", {parts[0], Whole(3, "amss.mbn01", Bytes(5001, 0x11))}, ""},
  };
  cases[2].subs[1].imageSize = static_cast<uint32_t>(image.size());
  cases[2].subs[1].part = 1;
  cases[2].error = "Error Reading Sub File : Fail to decompressed Header. Error Image data inflates past";
  for (const Case& k : cases) {
    RawContainer c;
    c.version = 3;
    c.subs = k.subs;
    const ReadResult r = Read(dir.Write("inc.dz", c.Build()), 3);
    EXPECT_FALSE(r.ok) << k.what;
    EXPECT_TRUE(StartsWith(r.error, k.error)) << k.what << ": " << r.error;
    EXPECT_TRUE(r.data.empty());
  }
}

TEST_F(DzReader, FailedWriteLeavesTheOldOutputAndNothingBeside) {
  const std::string out = dir.Write("fw.dz", Pattern(123, 9));
  dz::SImageSource broken = dz::MemoryImage(3, "amss.mbn", Pattern(5000, 1));
  broken.read = [](uint64_t, uint8_t*, size_t) { return false; };
  dz::CDZWriter writer({});
  EXPECT_FALSE(writer.Write(out, {dz::MemoryImage(24, "dbl.mbn", Pattern(900, 2)), broken}));
  EXPECT_EQ(writer.GetErrorText(), "cannot read image amss.mbn");
  EXPECT_EQ(ReadBytes(out), Pattern(123, 9));
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++n;
  EXPECT_EQ(n, 2u) << "fw.dz and tmp only";
}

TEST_F(DzReader, GzipWrapperRoundTrip) {
  const std::string path = dir.File("w.gz");
  {
    zlib::CGZip gz;
    ASSERT_TRUE(gz.Open(path, zlib::CZipper::MODE_WRITE));
    EXPECT_FALSE(gz.Open(path, zlib::CZipper::MODE_WRITE));
    EXPECT_TRUE(gz.WriteString("hello "));
    EXPECT_TRUE(gz.Write("world", 5));
    EXPECT_EQ(gz.Read(nullptr, 1), 0);
    EXPECT_TRUE(gz.Close());
  }
  zlib::CGZip gz;
  ASSERT_TRUE(gz.Open(path, zlib::CZipper::MODE_READ));
  uint8_t* p = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(gz.ReadAll(&p, &n));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), n), "hello world");
  delete[] p;
  EXPECT_FALSE(zlib::CGZip().Open(dir.File("none.gz"), zlib::CZipper::MODE_READ));
}

}  // namespace
