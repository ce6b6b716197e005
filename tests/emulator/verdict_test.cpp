// The emulator's verdict against a small firmware container: what makes a served phone fail.
#include "emulator/verdict.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "container/dz_writer.h"
#include "container/image_table.h"
#include "emulator/phone_model.h"
#include "support/files.h"

namespace qx::emu {
namespace {

// Checks how a phone's reported state is judged against the digests of a firmware container. SetUp
// writes a three-image container to a temporary directory and loads its digests, keeping the raw
// bytes so that GoodPhone can describe a matching phone from them. The tests pass such JSON,
// intact or spoiled in one respect, to JudgePhones and look for the reason in the text from
// VerdictLine. GoodPhone needs the bytes SetUp stored, so it works only after SetUp.
class VerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dz = m_tmp / "firmware.dz";
    std::vector<dz::SImageSource> images;
    for (int type : {IMAGE_PARTITION_TBL, IMAGE_AMSS, IMAGE_DBL}) {
      std::vector<uint8_t> data(type == IMAGE_PARTITION_TBL ? 300 : 5000 + type);
      // Adding the type shifts the byte pattern, so images of different types differ in content as
      // well as in length.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + type);
      m_data[type] = data;
      images.push_back(dz::MemoryImage(type, "img" + std::to_string(type), data));
    }
    dz::CDZWriter writer({});
    ASSERT_TRUE(writer.Write(m_dz, images)) << writer.GetErrorText();
    std::string err;
    // ASSERT stops SetUp here on failure, and GoogleTest then skips the test body, so no test
    // judges against empty digests.
    ASSERT_TRUE(LoadContainerDigests(m_dz, m_digests, &err)) << err;
  }

  // A served phone that holds exactly the container's images and its restored calibration.
  nlohmann::json GoodPhone() {
    nlohmann::json nand = nlohmann::json::object();
    for (int type : {IMAGE_AMSS, IMAGE_DBL})
      nand[g_ImageType[type].pszName] = {{"size", m_data[type].size()},
                                         {"sha256", Sha256Hex(m_data[type].data(), m_data[type].size())},
                                         {"complete", true},
                                         {"finalized", true}};
    // The phone's table hash covers a 512-byte buffer: the 300 bytes of the image followed by 212
    // zeros. Hashing the bare 300 bytes would give another digest, and the unspoiled case would
    // fail.
    std::vector<uint8_t> table(512, 0);
    std::copy(m_data[IMAGE_PARTITION_TBL].begin(), m_data[IMAGE_PARTITION_TBL].end(), table.begin());
    return {{"com", 41},
            {"serial", 0},
            {"served", true},
            {"identity", {{"factoryInfo", "QXA512KR261200041"}, {"imei", "355120121000410"}}},
            {"nand", nand},
            {"partitionTable", {{"set", true}, {"sha256", Sha256Hex(table.data(), table.size())}}},
            {"cnv", {{"restores", 1}}},
            {"calibration", {{"original", true}}},
            {"bcplOn", false},
            {"errors", nlohmann::json::array()}};
  }

  qxtest::TempDir m_tmp{"qx-verdict"};
  std::string m_dz;
  // Keyed by image type. The expected hashes come from these source bytes, not from m_digests, so
  // an error in loading the container can't cancel itself out.
  std::map<int, std::vector<uint8_t>> m_data;
  ContainerDigests m_digests;
};

TEST_F(VerdictTest, JudgesEachServedPhone) {
  EXPECT_EQ(m_digests.images.size(), 2u) << "the partition table is judged apart";
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each edits the phone
    // in place.
    void (*spoil)(nlohmann::json&);
    const char* problem;  // nullptr: the phone passes
  };
  const Case cases[] = {
      {"as expected", [](nlohmann::json&) {}, nullptr},
      {"one byte off", [](nlohmann::json& p) { p["nand"]["AMSS"]["sha256"] = std::string(64, '0'); },
       "AMSS bytes differ"},
      {"short image", [](nlohmann::json& p) { p["nand"]["DBL"]["size"] = 10; }, "DBL holds 10 bytes"},
      {"image missing", [](nlohmann::json& p) { p["nand"].erase("AMSS"); }, "AMSS not written"},
      {"hole", [](nlohmann::json& p) { p["nand"]["AMSS"]["complete"] = false; }, "never written"},
      {"not finalized", [](nlohmann::json& p) { p["nand"]["AMSS"]["finalized"] = false; }, "not finalized"},
      {"partition table", [](nlohmann::json& p) { p["partitionTable"]["sha256"] = "x"; }, "partition table"},
      {"no restore", [](nlohmann::json& p) { p["cnv"]["restores"] = 0; }, "never restored"},
      {"calibration lost", [](nlohmann::json& p) { p["calibration"]["original"] = false; },
       "calibration items"},
      {"protocol error",
       [](nlohmann::json& p) {
         p["errors"].push_back({{"text", "bad"}, {"mode", "normal"}, {"command", 58}});
       },
       "protocol error: bad"},
      {"BCPL on: boot loaders not expected",
       [](nlohmann::json& p) {
         // The same erased DBL without this flag would leave an expected image unwritten; with it,
         // the phone passes.
         p["bcplOn"] = true;
         p["nand"].erase("DBL");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    // A fresh phone for each case keeps one case's damage out of the next.
    nlohmann::json phone = GoodPhone();
    c.spoil(phone);
    const auto v = JudgePhones({{"phones", {phone}}}, m_digests);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].ok, c.problem == nullptr) << c.what;
    if (c.problem) {
      const std::string line = VerdictLine(v[0], m_digests.images.size());
      EXPECT_NE(line.find(c.problem), std::string::npos) << c.what << ": " << line;
    }
  }
}

TEST_F(VerdictTest, PhonesTheHostNeverServedAreNotJudged) {
  nlohmann::json phone = {{"com", 42}, {"serial", 3}, {"served", false}};
  const auto v = JudgePhones({{"phones", {phone}}}, m_digests);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FALSE(v[0].served);
  // The serial counts from zero but the line counts from one, so serial 3 reads as phone 4.
  EXPECT_NE(VerdictLine(v[0], 2).find("COM42 phone 4"), std::string::npos);
}

TEST_F(VerdictTest, AContainerThatCannotBeReadIsAnError) {
  ContainerDigests d;
  std::string err;
  EXPECT_FALSE(LoadContainerDigests(m_dz + ".missing", d, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace qx::emu
