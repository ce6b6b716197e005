// The Windows build deciphers (CryptoAPI) and inflates (mingw's zlib) a container made on Linux to the
// same image bytes as the Linux build: scripts/wine-tests.sh passes the container (QX_TEST_DZ) and the
// MD5 digests of what the Linux `qxdz extract` wrote from it (QX_TEST_IMAGE_MD5S, blank-separated).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "container/image_table.h"
#include "platform/crypto.h"

namespace {

std::string Hex(const qx::Md5Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

TEST(WinContainer, ImagesEqualTheLinuxBuildsExtraction) {
  const char* dz = std::getenv("QX_TEST_DZ");
  const char* md5s = std::getenv("QX_TEST_IMAGE_MD5S");
  if (!dz || !md5s) GTEST_SKIP() << "QX_TEST_DZ and QX_TEST_IMAGE_MD5S are set by scripts/wine-tests.sh";
  std::set<std::string> linux;
  std::istringstream in(md5s);
  for (std::string d; in >> d;) linux.insert(d);
  ASSERT_FALSE(linux.empty());
  int loaded = 0;
  for (int nType = 0; nType < IMAGE_TYPE_COUNT; ++nType) {
    if (!(IMAGE_MASK_HOST & (1u << nType))) continue;
    uint8_t* pData = nullptr;
    uint32_t dwSize = 0;
    ASSERT_EQ(LoadImageFile(dz, &pData, &dwSize, nType), 1) << g_ImageType[nType].pszName;
    const std::string digest = Hex(qx::Md5Of(pData, dwSize));
    delete[] pData;
    EXPECT_TRUE(linux.count(digest)) << g_ImageType[nType].pszName << " reads " << dwSize << " bytes, MD5 "
                                     << digest << ", which the Linux build did not extract";
    ++loaded;
  }
  EXPECT_EQ(loaded, 7);
}

}  // namespace
