// qxdz efs end to end: pack a tree, list it, extract it back; refusals of damaged images and of paths
// that would leave the target directory; the demo firmware's MODULE image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "container/qxdz_run.h"
#include "efs/efs_image_writer.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

using qxtest::Bytes;

class Scratch {
 public:
  Scratch() : m_dir(m_tmp.Path()) {}
  std::string P(const std::string& rel) const { return (m_dir / rel).string(); }
  void Write(const std::string& rel, const Bytes& b) const {
    fs::create_directories((m_dir / rel).parent_path());
    std::ofstream(P(rel), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
  }
  static Bytes Read(const std::string& path) { return qxtest::ReadBytes(path); }

 private:
  qxtest::TempDir m_tmp{"qxdz-efs"};
  fs::path m_dir;
};

// Every file and directory below root, relative, with file contents.
std::map<std::string, Bytes> Snapshot(const std::string& root) {
  std::map<std::string, Bytes> m;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // The trailing slash keeps an empty directory apart from an empty file, whose contents are
    // equally empty. The map sorts the keys, so the order of the directory walk doesn't matter.
    m[rel + (e.is_directory() ? "/" : "")] = e.is_directory() ? Bytes{} : Scratch::Read(e.path().string());
  }
  return m;
}

TEST(QxdzEfs, PackListExtractRoundTrip) {
  Scratch s;
  // The tree mixes a large file, a one-byte file, an empty file and an empty directory with a
  // space in its name. Upper and lower case test the byte order: A (0x41), E (0x45), b (0x62), e
  // (0x65).
  s.Write("src/QXAPP/Pxo/b.mod", Bytes(5000, 0x42));
  s.Write("src/QXAPP/Pxo/A/x.cfg", Bytes{'x'});
  s.Write("src/QXAPP/Pxo/empty", {});
  fs::create_directories(s.P("src/QXAPP/Pxo/Empty dir"));
  ToolRun r = Qxdz("efs pack " + s.P("a.img") + " --kind MEDI " + s.P("src"));
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(Qxdz("efs pack " + s.P("b.img") + " --kind MEDI " + s.P("src")).rc, 0);
  EXPECT_EQ(Scratch::Read(s.P("a.img")), Scratch::Read(s.P("b.img"))) << "same tree, same bytes";

  r = Qxdz("efs list " + s.P("a.img"));
  ASSERT_EQ(r.rc, 0) << r.out;
  // Four directories and three files make the 7 objects; the source root itself is not one of
  // them.
  EXPECT_NE(r.out.find("kind MEDI, version 3, 7 objects"), std::string::npos) << r.out;
  // Each directory before its contents, names in byte order.
  const char* lines[] = {"dir           0 /QXAPP\n",
                         "dir           0 /QXAPP/Pxo\n",
                         "dir           0 /QXAPP/Pxo/A\n",
                         "file          1 /QXAPP/Pxo/A/x.cfg\n",
                         "dir           0 /QXAPP/Pxo/Empty dir\n",
                         "file       5000 /QXAPP/Pxo/b.mod\n",
                         "file          0 /QXAPP/Pxo/empty\n"};
  size_t at = 0;
  for (const char* l : lines) {
    // Each search starts at the previous match, so a line that is present but out of order fails
    // too.
    const size_t p = r.out.find(l, at);
    ASSERT_NE(p, std::string::npos) << l << r.out;
    at = p;
  }

  fs::create_directories(s.P("out"));
  r = Qxdz("efs extract " + s.P("a.img") + " " + s.P("out"));
  ASSERT_EQ(r.rc, 0) << r.out;
  // Keys are relative to each root, so the two trees compare equal only if names, kinds and
  // contents all match, the empty directory included.
  EXPECT_EQ(Snapshot(s.P("out")), Snapshot(s.P("src")));
}

TEST(QxdzEfs, RefusesDamagedImagesAndEscapingPaths) {
  Scratch s;
  s.Write("src/QXAPP/a", Bytes{1, 2, 3});
  ASSERT_EQ(Qxdz("efs pack " + s.P("ok.img") + " --kind MODU " + s.P("src")).rc, 0);
  Bytes img = Scratch::Read(s.P("ok.img"));
  // Object 0 is the directory /QXAPP and object 1 its file, whose 3 data bytes end the image.
  // Dropping one byte therefore makes object 1 the one that runs past the end.
  img.pop_back();
  s.Write("short.img", img);
  ToolRun r = Qxdz("efs list " + s.P("short.img"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(
      r.out.find("not an EFS image, or a damaged one (invalid EFS image: object 1: data runs past the end"),
      std::string::npos)
      << r.out;
  // A file that is no EFS image at all: said in words, and none of its bytes reach the terminal raw.
  Bytes junk(600);
  // 37 is odd, so the first 256 steps produce every byte value once, control characters and bytes
  // above 0x7f among them.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 1);
  s.Write("junk.img", junk);
  r = Qxdz("efs list " + s.P("junk.img"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("not an EFS image"), std::string::npos) << r.out;
  // The unsigned type matters: as a signed char, a byte such as 0x9b would be negative and be
  // printed as such in the failure message.
  for (unsigned char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
  // extract makes its output folder.
  r = Qxdz("efs extract " + s.P("ok.img") + " " + s.P("made/here"));
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(Scratch::Read(s.P("made/here/QXAPP/a")), (Bytes{1, 2, 3}));

  fs::create_directories(s.P("out"));
  fs::create_directories(s.P("elsewhere"));
  // The link sits inside the output folder but leads out of it, so a plain path such as
  // /link/planted could write elsewhere without any dot pieces.
  fs::create_directory_symlink(s.P("elsewhere"), s.P("out/link"));
  struct Case {
    std::string path, why;
  } cases[] = {
      {"/../x", "\"..\" piece"},  {"//etc/passwd", "an absolute path"},    {"/QXAPP/../../x", "\"..\" piece"},
      {"/a\\..\\b", "backslash"}, {"/link/planted", "is not a directory"},
  };
  for (const Case& c : cases) {
    // The harmless file comes first, so it would already be on disk if extract checked paths only
    // as it wrote them. The builder accepts the bad paths, which leaves the refusal to extract.
    const std::vector<SEfs2Object> objects = {{EFS2_OBJ_FILE, "/QXAPP/first", {7}},
                                              {EFS2_OBJ_FILE, c.path, {1}}};
    Bytes b;
    std::string error;
    ASSERT_TRUE(BuildEfs2Image(objects, SEfs2WriterOptions{}, b, error));
    s.Write("bad.img", b);
    r = Qxdz("efs extract " + s.P("bad.img") + " " + s.P("out"));
    EXPECT_EQ(r.rc, 1) << c.path;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << c.path << ": " << r.out;
    // The link case is exempt from this check. It also stands last in the table, so a first file
    // it may leave behind can't disturb the other cases.
    if (c.why != "is not a directory") {
      EXPECT_FALSE(fs::exists(s.P("out/QXAPP/first"))) << c.path << ": nothing written before the refusal";
    }
  }
  EXPECT_TRUE(fs::is_empty(s.P("elsewhere")));
  // Exit code 2 stands for a bad command line, 1 for a well-formed command that failed.
  EXPECT_EQ(Qxdz("efs pack " + s.P("x.img") + " --kind XXXX " + s.P("src")).rc, 2) << "bad usage";
  EXPECT_EQ(Qxdz("efs pack " + s.P("x.img") + " " + s.P("nosuchdir")).rc, 1);
  // The output would lie in the very tree being packed; the refusal must come before the file is
  // created.
  r = Qxdz("efs pack " + s.P("src/QXAPP/self.img") + " " + s.P("src"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("lies inside"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(s.P("src/QXAPP/self.img")));
  // An output that is a device or FIFO is never replaced by a plain file.
  ASSERT_EQ(::mkfifo(s.P("fifo").c_str(), 0600), 0);
  r = Qxdz("efs pack " + s.P("fifo") + " " + s.P("src"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("is not a regular file"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_fifo(s.P("fifo")));
}

TEST(QxdzEfs, DemoFirmwareCarriesAModuleTree) {
  Scratch s;
  ASSERT_EQ(Qxdz("demo " + s.P("fw.dz")).rc, 0);
  fs::create_directories(s.P("x"));
  ToolRun r = Qxdz("extract " + s.P("fw.dz") + " " + s.P("x") + " MODULE");
  ASSERT_EQ(r.rc, 0) << r.out;
  r = Qxdz("efs list " + s.P("x/module.img"));
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("kind MODU"), std::string::npos) << r.out;
  // The space before and the newline after the path keep a longer path with the same ending or
  // beginning from matching.
  EXPECT_NE(r.out.find(" /QXAPP/Pxo/launcher.mod\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file          0 /QXAPP/Pxo/Games/tetra.sav\n"), std::string::npos) << r.out;

  // qxdz pack takes MODULE= and MEDIA= images like any other type.
  ASSERT_EQ(
      Qxdz("pack " + s.P("m.dz") + " MODULE=" + s.P("x/module.img") + " MEDIA=" + s.P("x/module.img")).rc, 0);
  r = Qxdz("list " + s.P("m.dz"));
  EXPECT_NE(r.out.find("MODULE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MEDIA"), std::string::npos) << r.out;
}

}  // namespace
