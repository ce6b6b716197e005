#include "diag/nv_item.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "diag/nv_diag.h"
#include "support/files.h"

namespace {

nv_diag_item_type Item(std::initializer_list<uint8_t> data, uint8_t valid = 1) {
  nv_diag_item_type it;
  it.bValid = valid;
  std::copy(data.begin(), data.end(), it.abData.begin());
  return it;
}

// Only length 8 is decoded. A shorter one gives fifteen zeros, while a longer one or an invalid
// item gives the inactive marker.
TEST(NvItemTest, ImeiDecoding) {
  struct Case {
    const char* what;
    nv_diag_item_type item;
    std::string expected;
  };
  const Case cases[] = {
      {"BCD digits, low nibble first", Item({0x08, 0x8A, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43}),
       "812345678901234"},
      {"stored length below 8", Item({0x05, 0x8A, 0x21}), std::string(15, '0')},
      {"stored length 9", Item({0x09, 0x8A, 0x21}), "NOT_ACTIVE______"},
      {"stored length 0xFF", Item({0xFF}), "NOT_ACTIVE______"},
      {"item not valid", Item({0x08, 0x8A}, 0), "NOT_ACTIVE______"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeImei(c.item), c.expected) << c.what;
}

// The digit form holds character codes at digits 1-2, 3-4 and 7-8: 81, 88 and 65 become Q, X and
// A, while the 45 between them and the last twelve digits are copied, making 17 characters.
TEST(NvItemTest, FactoryInfoParsing) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"letter form: first 17 characters", "QXA1234567890ABCDEFGH", true, "QXA1234567890ABCD"},
      {"digit form: three letter codes", "81884565123456789012", true, "QX45A123456789012"},
      {"first code 64 is not a letter", "64884565123456789012", false, ""},
      {"code above Z", "81914565123456789012", false, ""},
      {"non-digit among the twenty", "8188456512345678901x", false, ""},
      {"lower-case start", "qxa1234567890abcdefgh", false, ""},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    uint8_t buf[128] = {};
    std::copy(c.text.begin(), c.text.end(), buf);
    // Room for the 17 characters and the closing NUL.
    char out[18] = {};
    EXPECT_EQ(ParseFactoryInfo(buf, sizeof buf, out), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(std::string(out), c.expected) << c.what;
    }
  }
  char out[18];
  const uint8_t shortText[] = {'Q', 'X'};
  EXPECT_FALSE(ParseFactoryInfo(shortText, sizeof shortText, out)) << "never reads past the text";
}

TEST(NvItemTest, StatusNames) {
  EXPECT_STREQ(NvStatusName(0), "NV_DONE_S");
  EXPECT_STREQ(NvStatusName(10), "NV_NOTALLOC_S");
  EXPECT_STREQ(NvStatusName(0x7FFF), "NV_STAT_ENUM_PAD");
  EXPECT_STREQ(NvStatusName(11), "NV_UNKNOWN_S");
  EXPECT_STREQ(NvStatusName(0xFFFF), "NV_UNKNOWN_S");
}

TEST(NvItemTest, IniLookup) {
  // Section names match without regard to case or inner spaces, and values lose surrounding spaces
  // and quotes. Item 114 appears only in a comment and in another section, so it must not be
  // found.
  const std::string text =
      "; item names\r\n"
      "[OTHER]\n550=wrong section\n"
      "[ nv_item ]\n"
      "  550 =  NV_UE_IMEI_I  \r\n"
      "71=\"NV_BANNER_I\"\n"
      "; 114=commented out\n"
      "999\n"
      "5=" +
      std::string(300, 'x') +
      "\n"
      "[NEXT]\n114=after the section\n";
  struct Case {
    const char* key;
    std::string expected;
  };
  const Case cases[] = {
      {"550", "NV_UE_IMEI_I"},      {"71", "NV_BANNER_I"}, {"114", ""}, {"999", ""},
      {"5", std::string(259, 'x')}, {"0550", ""},
  };
  // Keys are compared as text, so 0550 does not match 550. The 300-character value is cut to the
  // limit of 259.
  for (const Case& c : cases) EXPECT_EQ(IniLookup(text, "NV_ITEM", c.key, 259), c.expected) << c.key;
}

TEST(NvItemTest, ItemNamesFromTheTableFile) {
  const qxtest::TempDir tmp("qxnvtable");
  const std::filesystem::path& dir = tmp.Path();
  const std::string path = (dir / "NvItemTable.txt").string();
  std::ofstream(path) << "[NV_ITEM]\n550=NV_UE_IMEI_I\n114=NV_FACTORY_DATA_1_I\n";
  EXPECT_EQ(GetNvItemNameFrom(path, 550), "NV_UE_IMEI_I");
  EXPECT_EQ(GetNvItemNameFrom(path, 7), "NV ITEM 7");
  EXPECT_EQ(GetNvItemNameFrom((dir / "missing.txt").string(), 550), "NV ITEM 550");
  EXPECT_EQ(NvItemTablePath().substr(NvItemTablePath().size() - 16), "/NvItemTable.txt");

  // Ports look names up at the same time.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const uint16_t item = (i + t) % 2 ? 550 : 114;
        if (GetNvItemNameFrom(path, item) != (item == 550 ? "NV_UE_IMEI_I" : "NV_FACTORY_DATA_1_I")) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
