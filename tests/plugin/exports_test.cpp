// The exported functions, linked statically, with a fake image loader behind PreviousLoad.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/message_box.h"
#include "plugin/port_seams.h"
#include "plugin_fakes.h"
#include "qx512a/plugin_api.h"

namespace {

// Records the types and masks it is given and loads nothing. A test sets result to choose what
// Load reports.
class CFakeImageLoader : public qx::IImageLoader {
 public:
  bool SetPath(int nType, const char* pszPath) override {
    types.push_back(nType);
    // Refuses paths of 260 characters or more, which lets a test drive the failure of SetPath
    // separately from that of Load.
    return std::strlen(pszPath) < 260;
  }
  int Load(const char*, unsigned int dwMask) override {
    masks.push_back(dwMask);
    return result;
  }
  void Clear() override {}
  void Free() override {}
  std::vector<int> types;
  std::vector<unsigned int> masks;
  int result = 1;
};

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::SetImageLoader(&loader);
    // The handler is a plain function pointer, so the lambda captures nothing and reaches the
    // vector through the context pointer.
    qx::SetMessageBoxHandler([](const char* text, const char*,
                                void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(text); },
                             &boxes);
  }
  void TearDown() override {
    // The loader and the handler's context are members of the fixture, so both registrations must
    // go before it is destroyed.
    qx::SetImageLoader(nullptr);
    qx::SetMessageBoxHandler(nullptr, nullptr);
  }
  CFakeImageLoader loader;
  std::vector<std::string> boxes;
};

TEST_F(ExportsTest, PreviousLoadSetsThePathOfEveryMaskedTypeAndReportsFailure) {
  EXPECT_EQ(PreviousLoad("/fw/QX512A.dz", 0), 0);
  EXPECT_TRUE(loader.types.empty());
  EXPECT_TRUE(loader.masks.empty());
  EXPECT_TRUE(boxes.empty());

  EXPECT_EQ(PreviousLoad("/fw/QX512A.dz", 1), 1);
  // These are the set bits of the mask 0x7010148: 0x148 gives 3, 6 and 8, 0x10000 gives 16, and
  // 0x7000000 gives 24, 25 and 26.
  EXPECT_EQ(loader.types, (std::vector<int>{3, 6, 8, 16, 24, 25, 26}));
  EXPECT_EQ(loader.masks, std::vector<unsigned int>{0x7010148});
  EXPECT_TRUE(boxes.empty());

  loader.result = 0;
  EXPECT_EQ(PreviousLoad("/fw/other.dz", 1), 0);
  EXPECT_EQ(boxes, std::vector<std::string>{"Image Load Error"});
}

TEST_F(ExportsTest, PreviousLoadRefusesAPathThatDoesNotFitTheTable) {
  const std::string strLong(300, 'a');
  EXPECT_EQ(PreviousLoad(strLong.c_str(), 1), 0);
  // The fake calls strlen on the path, so null has to be refused before it reaches SetPath.
  EXPECT_EQ(PreviousLoad(nullptr, 1), 0);
  EXPECT_TRUE(loader.masks.empty());
  EXPECT_EQ(boxes, std::vector<std::string>(2, "Image Load Error"));
}

TEST_F(ExportsTest, UndefinedArgumentsThrowTheFailureException) {
  int n = 0;
  char sz[32];
  EXPECT_THROW(GetDefinedData(5, &n, sz), CQxFailure);
  EXPECT_THROW(GetDefinedData(-1, &n, sz), CQxFailure);
  // Type 0 answers with text and type 3 with a number, so each fails when the pointer it writes
  // through is null.
  EXPECT_THROW(GetDefinedData(0, &n, nullptr), CQxFailure);
  EXPECT_THROW(GetDefinedData(3, nullptr, sz), CQxFailure);
}

TEST_F(ExportsTest, NewDllNeedsACallbackAndAPlaceForThePointer) {
  qxtest::CRecordingHost host;
  // A marker that is never dereferenced; it shows that a refused call leaves the caller's pointer
  // alone.
  CInterfaceTemplate* p = reinterpret_cast<CInterfaceTemplate*>(0x1);
  EXPECT_EQ(NewDll(nullptr, &p, 1), 0);
  EXPECT_EQ(p, reinterpret_cast<CInterfaceTemplate*>(0x1));
  EXPECT_EQ(NewDll(&host, nullptr, 1), 0);
  p = nullptr;
  ASSERT_EQ(NewDll(&host, &p, 1), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(DeleteDll(&p), 1);
  EXPECT_EQ(p, nullptr);
  // The first delete set the pointer to null, which turns a second delete into a refusal instead
  // of a double free.
  EXPECT_EQ(DeleteDll(&p), 0);
  EXPECT_EQ(DeleteDll(nullptr), 0);
}

}  // namespace
