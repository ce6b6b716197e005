// The qxdz tool end to end: pack, list, verify and extract, the demo firmware, and its errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "container/dz_archive.h"
#include "dz_test_util.h"
#include "platform/file.h"
#include "qxdz_run.h"

using namespace dztest;

namespace {

TEST(Qxdz, PackListVerifyExtract) {
  ScratchDir dir;
  const Bytes amss = Pattern(70000, 1), logo = Pattern(999, 2);
  const std::string a = dir.Write("amss.mbn", amss), l = dir.Write("logo.bin", logo);
  for (const char* flags : {"--version 1", "--version 4 --no-encrypt --model qx512a --level 0"}) {
    const std::string dz = dir.File("fw.dz");
    ToolRun r = Qxdz("pack " + dz + " " + flags + " AMSS=" + a + " flexible_logo=" + l);
    ASSERT_EQ(r.rc, 0) << r.out;
    r = Qxdz("list " + dz);
    ASSERT_EQ(r.rc, 0) << r.out;
    const bool enc = std::string(flags).find("no-encrypt") == std::string::npos;
    EXPECT_NE(r.out.find(enc ? "version 1, model \"QX512A\", 2 sub files"
                             : "version 4, model \"qx512a\", 2 sub files"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("AMSS               0 ")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(" 70000 ") + (enc ? "yes" : "no ") + "       amss.mbn"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("FLEXIBLE LOGO"), std::string::npos) << r.out;
    EXPECT_EQ(Qxdz("verify --digests-only " + dz).rc, 0);

    std::filesystem::create_directory(dir.File("out"));
    r = Qxdz("extract " + dz + " " + dir.File("out") + " AMSS 16");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(ReadBytes(dir.File("out/amss.mbn")), amss);
    EXPECT_EQ(ReadBytes(dir.File("out/logo.bin")), logo);
    std::filesystem::remove_all(dir.File("out"));

    // One byte of the stored AMSS stream changed.
    Bytes f = ReadBytes(dz);
    f[316 + 196 + 100] ^= 0x01;
    dir.Write("fw.dz", f);
    r = Qxdz("verify " + dz);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("(AMSS): wrong pass phrase or damaged container (Error Reading Sub File : Fail to "
                         "decompressed Header. "),
              std::string::npos)
        << r.out;
  }
}

TEST(Qxdz, ListsAnIndependentlyWrittenContainer) {
  ScratchDir dir;
  RawContainer c;
  c.version = 3;
  c.model = "QX512A";
  c.subs.push_back(Whole(24, "dbl.mbn", Pattern(5000, 1)));
  c.subs.push_back(Whole(6, "efs.mbn", Pattern(777, 2), /*encrypt=*/false));
  const std::string path = dir.Write("ind.dz", c.Build());
  const ToolRun r = Qxdz("list " + path);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("version 3, model \"QX512A\", 2 sub files"), std::string::npos) << r.out;
  char line[160];
  std::snprintf(line, sizeof line, "%-4d %-18s %-5u %10u %10zu %12u %-9s %s", 24, "DBL", 0u, c.offsets[0],
                c.subs[0].plain.size(), 5000u, "yes", "dbl.mbn");
  EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  std::snprintf(line, sizeof line, "%-4d %-18s %-5u %10u %10zu %12u %-9s %s", 6, "EFS GANG", 0u, c.offsets[1],
                c.subs[1].plain.size(), 777u, "no", "efs.mbn");
  EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(Qxdz("verify --digests-only " + path).rc, 0);
}

TEST(Qxdz, DemoIsDeterministicAndComplete) {
  ScratchDir dir;
  ASSERT_EQ(Qxdz("demo " + dir.File("a.dz")).rc, 0);
  ASSERT_EQ(Qxdz("demo " + dir.File("b.dz")).rc, 0);
  EXPECT_TRUE(ReadBytes(dir.File("a.dz")) == ReadBytes(dir.File("b.dz")));
  const ToolRun r = Qxdz("list " + dir.File("a.dz"));
  for (const char* type : {"PARTITION TBL", "AMSS", "EFS GANG", "FLEXIBLE LOGO", "DBL", "FSBL", "OSBL"})
    EXPECT_NE(r.out.find(type), std::string::npos) << type;
  EXPECT_EQ(Qxdz("verify " + dir.File("a.dz")).rc, 0);
}

// Digests that match do not make a container a station can flash with: verify names every image of the
// station's download that is missing, and every entry of an unknown type id.
TEST(Qxdz, VerifyRefusesAContainerThatCannotCompleteTheDownload) {
  ScratchDir dir;
  const int road[] = {8, 3, 6, 16, 24, 25, 26};
  auto container = [&](std::vector<int> types, std::vector<RawSub> more) {
    RawContainer c;
    c.version = 4;
    for (int t : types) c.subs.push_back(Whole(t, "i" + std::to_string(t) + ".bin", Pattern(3000 + t, t)));
    for (RawSub& s : more) c.subs.push_back(std::move(s));
    return c.Build();
  };
  auto without = [&](std::vector<int> gone) {
    std::vector<int> types;
    for (int t : road)
      if (std::find(gone.begin(), gone.end(), t) == gone.end()) types.push_back(t);
    return types;
  };
  struct Case {
    const char* desc;
    Bytes file;
    std::vector<std::string> named;  // empty: the container is complete
  } cases[] = {
      {"complete", container(without({}), {}), {}},
      {"no EFS GANG", container(without({6}), {}), {"no EFS GANG image"}},
      {"no AMSS, no DBL", container(without({3, 24}), {}), {"no AMSS image", "no DBL image"}},
      {"no sub files",
       container({}, {}),
       {"no PARTITION TBL image", "no FLEXIBLE LOGO image", "no OSBL image"}},
      {"unknown type id",
       container(without({}), {Whole(31, "x.bin", Pattern(100, 1))}),
       {"sub file 7 has the unknown type id 31"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.desc);
    const std::string path = dir.Write("c.dz", k.file);
    const ToolRun r = Qxdz("verify " + path);
    EXPECT_EQ(r.rc, k.named.empty() ? 0 : 1) << r.out;
    for (const std::string& text : k.named) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    if (!k.named.empty()) {
      EXPECT_NE(r.out.find("a download cannot complete with it"), std::string::npos) << r.out;
    }
  }
}

// Bad usage exits with 2 (as qxflash and qxphone); a file that is wrong exits with 1 and says what is
// wrong in words beside the container's own text; nothing raw reaches the terminal.
TEST(Qxdz, ErrorsSayWhatIsWrong) {
  ScratchDir dir;
  const std::string img = dir.Write("x.bin", Pattern(10, 1));
  Bytes junk = Pattern(4000, 3);
  junk[0] = 0x1b;  // an escape sequence in a file's bytes
  const std::string notDz = dir.Write("junk.dz", junk);
  const std::string fw = dir.File("fw.dz");
  ASSERT_EQ(Qxdz("pack " + fw + " AMSS=" + img).rc, 0);
  struct Case {
    std::string args;
    int rc;
    std::string text;
    std::string prefix = "";
  } cases[] = {
      {"", 2, "usage"},
      {"frobnicate", 2, "unknown command"},
      {"pack " + dir.File("o.dz") + " NOSUCH=" + img, 2, "unknown image type 'NOSUCH'"},
      {"pack " + dir.File("o.dz") + " --version 5 AMSS=" + img, 2, "--version needs 1, 2, 3 or 4"},
      {"pack " + dir.File("o.dz") + " AMSS=" + img + " 3=" + img, 2, "given twice"},
      {"extract " + fw + " " + dir.File("o") + " NOSUCH", 2, "unknown image type 'NOSUCH'"},
      {"pack " + dir.File("o.dz") + " AMSS=" + dir.File("none.bin"), 1, "cannot read"},
      {"list " + dir.File("none.dz"), 1, "no such file"},
      {"verify " + img, 1, "not a DZ container (the name must end in .dz; Error Invalid root path"},
      {"verify " + notDz, 1, "not a DZ container, or a damaged one (Error5 Invalid Reading Offset Table"},
      {"verify " + fw, 1, "wrong pass phrase or damaged container (Error Reading Sub File : ",
       "QXFLASH_DZ_PASS_PHRASE=OtherPhra "},
  };
  for (const Case& k : cases) {
    const ToolRun r = Qxdz(k.args, k.prefix);
    EXPECT_EQ(r.rc, k.rc) << k.args;
    EXPECT_NE(r.out.find(k.text), std::string::npos) << k.args << ": " << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << k.args;
  }
}

// The output folder of extract is made when it is not there yet (a file in its place is refused).
TEST(Qxdz, ExtractMakesTheOutputFolder) {
  ScratchDir dir;
  const Bytes amss = Pattern(5000, 4);
  const std::string fw = dir.File("fw.dz");
  ASSERT_EQ(Qxdz("pack " + fw + " AMSS=" + dir.Write("amss.mbn", amss)).rc, 0);
  ToolRun r = Qxdz("extract " + fw + " " + dir.File("new/deeper"));
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(ReadBytes(dir.File("new/deeper/amss.mbn")), amss);
  dir.Write("plain", Pattern(3, 1));
  r = Qxdz("extract " + fw + " " + dir.File("plain"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("exists and is not a folder"), std::string::npos) << r.out;
}

// Stations on one machine read one container at once (shared locks); qxdz pack replaces it only when no
// one reads it, and a reader meanwhile is told the container is busy.
TEST(Qxdz, ReadersShareTheContainerAndThePackWriterHoldsItAlone) {
  ScratchDir dir;
  const std::string img = dir.Write("x.bin", Pattern(3000, 5));
  const std::string fw = dir.File("fw.dz");
  ASSERT_EQ(Qxdz("pack " + fw + " AMSS=" + img).rc, 0);
  const Bytes before = ReadBytes(fw);
  {
    C3GDZ station;  // a station that has the container open
    ASSERT_TRUE(station.Open(fw));
    C3GDZ second;
    EXPECT_TRUE(second.Open(fw)) << "a second station: " << second.GetErrorText();
    EXPECT_EQ(Qxdz("verify --digests-only " + fw).rc, 0);
    const ToolRun r = Qxdz("pack " + fw + " AMSS=" + img + " --version 2");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("is busy"), std::string::npos) << r.out;
    EXPECT_EQ(ReadBytes(fw), before);
  }
  {
    qx::CFile writer;  // as qxdz pack holds it while it writes
    ASSERT_TRUE(writer.OpenReadExclusive(fw));
    C3GDZ station;
    EXPECT_FALSE(station.Open(fw));
    EXPECT_TRUE(station.IsBusy());
    const ToolRun r = Qxdz("list " + fw);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("is busy: qxdz pack is writing it"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Qxdz("pack " + fw + " AMSS=" + img + " --version 2").rc, 0);
}

// Files the tool must not lose, change or hang on: an output that is also an input (by its own name,
// through a symbolic or a hard link), empty images and files that are not regular ones.
TEST(Qxdz, PackNeverLosesAnInputNorTakesWhatTheReaderRefuses) {
  ScratchDir dir;
  const std::string small = dir.Write("small.bin", Pattern(500, 1));
  const std::string keep = dir.File("keep.dz");
  ASSERT_EQ(Qxdz("pack " + keep + " AMSS=" + small).rc, 0);
  const Bytes original = ReadBytes(keep);
  std::filesystem::create_symlink(keep, dir.File("soft.dz"));
  std::filesystem::create_hard_link(keep, dir.File("hard.dz"));
  dir.Write("empty.bin", {});
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    std::string out, images, text;
  } cases[] = {
      {keep, "DBL=" + small + " AMSS=" + keep, "is the output file"},
      {keep, "AMSS=" + dir.File("./keep.dz"), "is the output file"},
      {dir.File("soft.dz"), "AMSS=" + keep, "is the output file"},
      {keep, "AMSS=" + dir.File("hard.dz"), "is the output file"},
      {keep, "AMSS=" + dir.File("empty.bin"), "empty.bin is empty"},
      {keep, "AMSS=/dev/zero", "/dev/zero is not a regular file"},
      {keep, "AMSS=" + dir.File("fifo"), "fifo is not a regular file"},
      {keep, "AMSS=" + dir.File("."), "is not a regular file"},
      // An output that is not a plain file; the test's own FIFO, as /dev/null on a shared machine may
      // already have been turned into a plain file by some other program.
      {dir.File("fifo"), "AMSS=" + small, "fifo is not a regular file"},
  };
  for (const Case& k : cases) {
    // A hang on the FIFO ends as a failure instead of a stuck test.
    const ToolRun r = Qxdz("pack " + k.out + " " + k.images, "timeout 60 ");
    EXPECT_EQ(r.rc, 1) << k.images << ": " << r.out;
    EXPECT_NE(r.out.find(k.text), std::string::npos) << k.images << ": " << r.out;
    EXPECT_TRUE(ReadBytes(keep) == original) << k.images;
    EXPECT_TRUE(std::filesystem::is_fifo(dir.File("fifo"))) << k.images;
  }
  EXPECT_EQ(Qxdz("verify --digests-only " + keep).rc, 0);
  // Packing through a link replaces the file it names and keeps the link.
  ASSERT_EQ(Qxdz("pack " + dir.File("soft.dz") + " DBL=" + small).rc, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("soft.dz")));
  EXPECT_NE(Qxdz("list " + keep).out.find("DBL"), std::string::npos);
  // Nothing was left beside the output either.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.File(""))) ++n;
  EXPECT_EQ(n, 7u);
}

TEST(Qxdz, ExtractNeverWritesOverTheContainerItReads) {
  ScratchDir dir;
  // An image named like the container it ends up in.
  const std::string image = dir.Write("t.dz", Pattern(700, 3));
  ASSERT_EQ(Qxdz("pack " + dir.File("inner.dz") + " AMSS=" + image).rc, 0);
  std::filesystem::rename(dir.File("inner.dz"), dir.File("t.dz"));
  const Bytes container = ReadBytes(dir.File("t.dz"));
  const ToolRun r = Qxdz("extract " + dir.File("t.dz") + " " + dir.File(""));
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("is the container being read"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadBytes(dir.File("t.dz")) == container);
}

TEST(Qxdz, ExtractNeverWritesOneImageOverAnother) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.File("a"));
  std::filesystem::create_directory(dir.File("b"));
  std::filesystem::create_directory(dir.File("out"));
  const Bytes amss = Pattern(800, 4);
  const std::string a = dir.Write("a/img.bin", amss), b = dir.Write("b/img.bin", Pattern(900, 5));
  ASSERT_EQ(Qxdz("pack " + dir.File("fw.dz") + " AMSS=" + a + " flexible_logo=" + b).rc, 0);
  const ToolRun r = Qxdz("extract " + dir.File("fw.dz") + " " + dir.File("out"));
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("was already written by another image"), std::string::npos) << r.out;
  EXPECT_EQ(ReadBytes(dir.File("out/img.bin")), amss);
}

}  // namespace
