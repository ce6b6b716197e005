// The EFS image reader against images written here, field by field, independently of the product's
// writer; and the product's writer against the same bytes.
#include "efs/efs_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efs/efs_image_writer.h"
#include "link/test_support.h"
#include "support/files.h"

namespace {

using qxtest::Bytes;

// Least significant byte first, whatever the host's byte order: 44 becomes 2C 00 00 00.
void U32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// The defaults give a well-formed record. A test spoils one field and leaves the rest right, so a
// refusal has a single cause.
struct RawObject {
  uint32_t type;  // 0 file
  std::string path;
  Bytes data;
  std::string typeTag = "OBTY", pathTag = "OBPT", dataTag = "OBDT";
  uint32_t typeLen = 4;
  int pathPad = 0;  // extra bytes after the path's NUL inside its record
};

// An EFS image as the format describes it, every field spelled out.
struct RawImage {
  std::string magic = "EFS2";
  uint32_t version = 3;
  // The field is eight bytes with zero padding, and the padding counts in the comparison: QX512A
  // followed by X and Y is refused as another model.
  Bytes model = {'Q', 'X', '5', '1', '2', 'A', 0, 0};
  std::string kind = "MODU";
  std::string name = "EFS2 image";
  std::string extTag = "EXTD";
  // The writer test compares whole images, so the time, model and name here must equal the
  // defaults of SEfs2WriterOptions.
  uint16_t time[8] = {2026, 1, 4, 1, 0, 0, 0, 0};
  std::vector<RawObject> objects;
  // Wider than the stored field, so that 0xFFFFFFFF can be given as a real count without being
  // taken for -1.
  int64_t count1 = -1, count2 = 0;  // -1: the number of objects

  Bytes Build() const {
    Bytes b;
    Text(b, magic);
    // 44 is the size of the fields from the version up to and including the name length: 4 + 16 +
    // 8 + 4 + 4 + 4 + 4. The name itself is not counted.
    U32(b, 44);
    U32(b, version);
    for (uint16_t t : time) {
      b.push_back(static_cast<uint8_t>(t));
      b.push_back(static_cast<uint8_t>(t >> 8));
    }
    b.insert(b.end(), model.begin(), model.end());
    Text(b, kind);
    U32(b, static_cast<uint32_t>(count1 < 0 ? objects.size() : count1));
    U32(b, static_cast<uint32_t>(count2));
    U32(b, static_cast<uint32_t>(name.size() + 1));
    Text(b, name);
    b.push_back(0);
    if (version >= 3) {
      Text(b, extTag);
      b.insert(b.end(), 44, 0);
    }
    for (const RawObject& o : objects) {
      Text(b, o.typeTag);
      U32(b, o.typeLen);
      U32(b, o.type);
      // Fills the record to its stated length, so with 5 the tags that follow still stand where
      // that length puts them and the length is the one thing wrong.
      if (o.typeLen > 4) b.insert(b.end(), o.typeLen - 4, 0);
      Text(b, o.pathTag);
      U32(b, static_cast<uint32_t>(o.path.size() + 1 + o.pathPad));
      Text(b, o.path);
      b.insert(b.end(), 1 + o.pathPad, 0);
      // Type 0 alone has a data record, and an empty file still gets one, with length 0.
      if (o.type == 0) {
        Text(b, o.dataTag);
        U32(b, static_cast<uint32_t>(o.data.size()));
        b.insert(b.end(), o.data.begin(), o.data.end());
      }
    }
    return b;
  }
};

// Tests edit these objects by index: 1 is a directory, 2 the file of 5000 bytes, and 4 the object
// of type 7, which has no data record because its type is not 0.
RawImage Sample() {
  RawImage img;
  img.objects = {{1, "/QXAPP", {}},
                 {1, "/QXAPP/Pxo", {}},
                 {0, "/QXAPP/Pxo/a.mod", Bytes(5000, 0xA5)},
                 {0, "/QXAPP/Pxo/empty", {}},
                 {7, "/QXAPP/Pxo/sub", {}}};
  return img;
}

class EfsImageTest : public ::testing::Test {
 protected:
  qxtest::TempStation station;  // private log
};

TEST_F(EfsImageTest, ReadsAnIndependentlyWrittenImage) {
  const RawImage raw = Sample();
  const Bytes bytes = raw.Build();
  CEfs2Image img;
  ASSERT_TRUE(img.OpenMemory(bytes.data(), bytes.size())) << img.GetErrorText();
  EXPECT_EQ(img.GetObjectCount(), 5u);
  EXPECT_EQ(img.Name(), "EFS2 image");
  EXPECT_EQ(img.Header().dwKind, EFS2_KIND_MODULE);
  EXPECT_EQ(img.Ext().dwTag, EFS2_EXT_TAG);
  // The reader's cursor: 0 asks for the first object, although the header stands before it, and
  // each read moves it on until it equals the size of the image.
  size_t pos = 0;
  for (const RawObject& want : raw.objects) {
    // No object in Sample has type or length 99, so an output that ReadObject leaves untouched is
    // noticed.
    uint32_t type = 99, len = 99;
    std::string path;
    Bytes data;
    ASSERT_TRUE(img.ReadObject(type, path, pos, &data, len)) << want.path;
    EXPECT_EQ(type, want.type);
    EXPECT_EQ(path, want.path);
    EXPECT_EQ(len, want.data.size());
    EXPECT_EQ(data, want.data);
  }
  EXPECT_EQ(pos, bytes.size());
  // Without a data buffer the data is skipped; the position still moves past it.
  pos = 0;
  uint32_t type = 0, len = 0;
  std::string path;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(img.ReadObject(type, path, pos, nullptr, len));
  EXPECT_EQ(path, "/QXAPP/Pxo/a.mod");
  EXPECT_EQ(len, 5000u);
  // This fourth read proves the skip: had the position stayed in front of the 5000 data bytes, no
  // type tag would be found there.
  ASSERT_TRUE(img.ReadObject(type, path, pos, nullptr, len));
  EXPECT_EQ(path, "/QXAPP/Pxo/empty");
}

TEST_F(EfsImageTest, AcceptedVariants) {
  // An empty name is stored as its NUL alone, with length 1. The two counts are added, so 2 and 3
  // stand for five objects. The path /QXAPP/Pxo/a.mod has 16 characters, so a pad of 260 - 1 - 16
  // = 243 brings its record to exactly 260 bytes, the longest accepted.
  struct Case {
    const char* what;
    void (*edit)(RawImage&);
    uint64_t objects;
  } cases[] = {
      {"empty image name record", [](RawImage& r) { r.name = ""; }, 5},
      {"media kind", [](RawImage& r) { r.kind = "MEDI"; }, 5},
      {"count split over both fields", [](RawImage& r) { r.count1 = 2, r.count2 = 3; }, 5},
      {"version 2 without the extension block", [](RawImage& r) { r.version = 2; }, 5},
      {"path record longer than its path (260)",
       [](RawImage& r) { r.objects[2].pathPad = 260 - 1 - static_cast<int>(r.objects[2].path.size()); }, 5},
      {"no objects", [](RawImage& r) { r.objects.clear(); }, 0},
  };
  for (const Case& c : cases) {
    RawImage raw = Sample();
    c.edit(raw);
    const Bytes b = raw.Build();
    CEfs2Image img;
    EXPECT_TRUE(img.OpenMemory(b.data(), b.size())) << c.what << ": " << img.GetErrorText();
    EXPECT_EQ(img.GetObjectCount(), c.objects) << c.what;
  }
  const std::string log = station.Log();
  // Both lines come from the version 2 case, the one edit that changes the version.
  EXPECT_NE(log.find("* File Version : 2, Lastest Version : 3"), std::string::npos);
  EXPECT_NE(log.find("CEfs2Image Class Version : 3 - File Version : (2)"), std::string::npos);

  CEfs2Image empty;
  EXPECT_TRUE(empty.OpenMemory(nullptr, 0));
  EXPECT_EQ(empty.GetObjectCount(), 0u);
}

TEST_F(EfsImageTest, RefusedImages) {
  using RawEdit = void (*)(RawImage&);
  using ByteEdit = void (*)(Bytes&);
  // raw edits the fields before Build and bytes edits the finished image; a row sets one and
  // leaves the other null. The name length fills bytes 48 to 51, so cutting to 51 bytes splits it,
  // and 0x7F in byte 51 claims a name of about 2 GB. In the wrapping case 0xFFFFFFFF + 6 comes to
  // 5 in 32 bits, the true number of objects, so a 32-bit sum would let the image pass.
  struct Case {
    const char* what;
    RawEdit raw;
    ByteEdit bytes;
    const char* log;  // a line the refusal logs, or null
  } cases[] = {
      {"one byte short", nullptr, [](Bytes& b) { b.pop_back(); }, nullptr},
      {"one byte long", nullptr, [](Bytes& b) { b.push_back(0); }, nullptr},
      {"header cut short", nullptr, [](Bytes& b) { b.resize(51); }, "Error : Read Header Data "},
      {"name length past the end", nullptr, [](Bytes& b) { b[51] = 0x7F; }, nullptr},
      {"another model", [](RawImage& r) { r.model = {'Q', 'X', '5', '1', '2', 'B', 0, 0}; }, nullptr,
       "ERROR Compare Model Name with phone : QX512B and DLL : QX512A is FAIL"},
      {"model without its zero padding",
       [](RawImage& r) { r.model = {'Q', 'X', '5', '1', '2', 'A', 'X', 'Y'}; }, nullptr,
       "ERROR Compare Model Name with phone : QX512AXY and DLL : QX512A is FAIL"},
      {"wrong magic", [](RawImage& r) { r.magic = "EFS3"; }, nullptr, nullptr},
      {"wrong kind", [](RawImage& r) { r.kind = "MODX"; }, nullptr, nullptr},
      {"wrong extension tag", [](RawImage& r) { r.extTag = "EXTE"; }, nullptr, nullptr},
      {"wrong type tag", [](RawImage& r) { r.objects[1].typeTag = "OBTX"; }, nullptr, nullptr},
      {"type record of 5 bytes", [](RawImage& r) { r.objects[1].typeLen = 5; }, nullptr, nullptr},
      {"wrong path tag", [](RawImage& r) { r.objects[4].pathTag = "OBPX"; }, nullptr, nullptr},
      {"wrong data tag", [](RawImage& r) { r.objects[2].dataTag = "OBDX"; }, nullptr, nullptr},
      {"path record of 261 bytes",
       [](RawImage& r) { r.objects[2].pathPad = 261 - 1 - static_cast<int>(r.objects[2].path.size()); },
       nullptr, nullptr},
      {"count one too high", [](RawImage& r) { r.count1 = 6; }, nullptr, nullptr},
      {"count one too low", [](RawImage& r) { r.count1 = 4; }, nullptr, nullptr},
      {"counts that wrap 32 bits", [](RawImage& r) { r.count1 = 0xFFFFFFFF, r.count2 = 6; }, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    RawImage raw = Sample();
    if (c.raw) c.raw(raw);
    Bytes b = raw.Build();
    if (c.bytes) c.bytes(b);
    CEfs2Image img;
    EXPECT_FALSE(img.OpenMemory(b.data(), b.size())) << c.what;
    EXPECT_FALSE(img.GetErrorText().empty()) << c.what;
    // Nothing read before the refusal may remain, even when the fault is in the last object: the
    // count is 0 and ReadObject fails at position 0.
    EXPECT_EQ(img.GetObjectCount(), 0u) << c.what << ": a refused image is closed";
    uint32_t type = 0, len = 0;
    std::string path;
    size_t pos = 0;
    EXPECT_FALSE(img.ReadObject(type, path, pos, nullptr, len)) << c.what;
    if (c.log) {
      EXPECT_NE(station.Log().find(c.log), std::string::npos) << c.what;
    }
  }
}

TEST_F(EfsImageTest, WriterMatchesTheFormatByteForByte) {
  RawImage raw = Sample();
  // Type 7 is there for the reader; the writer is given EFS2_OBJ_DIR. The change is made before
  // the copy below, so both sides build from the same list.
  raw.objects.back().type = EFS2_OBJ_DIR;
  std::vector<SEfs2Object> objects;
  for (const RawObject& o : raw.objects) objects.push_back({o.type, o.path, o.data});
  Bytes out;
  std::string error;
  ASSERT_TRUE(BuildEfs2Image(objects, SEfs2WriterOptions{}, out, error)) << error;
  EXPECT_EQ(out, raw.Build());

  // A path needs its NUL inside a record of at most 260 bytes.
  objects = {{EFS2_OBJ_FILE, std::string(259, 'p'), {}}};
  EXPECT_TRUE(BuildEfs2Image(objects, SEfs2WriterOptions{}, out, error));
  objects = {{EFS2_OBJ_FILE, std::string(260, 'p'), {}}};
  // 259 characters and the NUL make 260 bytes and fit; 260 characters would need 261.
  EXPECT_FALSE(BuildEfs2Image(objects, SEfs2WriterOptions{}, out, error));
  EXPECT_NE(error.find("cannot be stored"), std::string::npos);
}

TEST_F(EfsImageTest, DemoModuleImageHoldsItsTree) {
  const Bytes b = DemoModuleImage();
  CEfs2Image img;
  ASSERT_TRUE(img.OpenMemory(b.data(), b.size())) << img.GetErrorText();
  size_t pos = 0;
  std::vector<std::string> paths;
  for (uint64_t i = 0; i < img.GetObjectCount(); ++i) {
    uint32_t type = 0, len = 0;
    std::string path;
    ASSERT_TRUE(img.ReadObject(type, path, pos, nullptr, len));
    paths.push_back(path);
  }
  // The loop below starts at the third path, since the first two may be directories above
  // /QXAPP/Pxo/. With fewer than three paths it would pass without checking one.
  ASSERT_GE(paths.size(), 3u);
  for (size_t i = 2; i < paths.size(); ++i) EXPECT_EQ(paths[i].rfind("/QXAPP/Pxo/", 0), 0u) << paths[i];
}

}  // namespace
