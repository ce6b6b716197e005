// The EFS2 subsystem: a small session of directory and file operations with their error numbers.
#include "platform/bytes.h"
#include "tests/emulator/emu_fixture.h"

namespace qx::emu::test {
namespace {

class EfsServiceTest : public EmuFixture {
 protected:
  std::vector<uint8_t> Req(uint16_t cmd, std::vector<uint8_t> body) {
    std::vector<uint8_t> r = {0x4B, 0x13, static_cast<uint8_t>(cmd), static_cast<uint8_t>(cmd >> 8)};
    r.insert(r.end(), body.begin(), body.end());
    return m_host.Xfer(r);
  }
  static std::vector<uint8_t> Path(const std::string& p) {
    std::vector<uint8_t> v(p.begin(), p.end());
    v.push_back(0);
    return v;
  }
  static std::vector<uint8_t> Le32(uint32_t a) {
    std::vector<uint8_t> v(4);
    PutLe32(v.data(), a);
    return v;
  }
  static std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  }
  uint32_t Errno(const std::vector<uint8_t>& r, size_t off) {
    return r.size() >= off + 4 ? GetLe32(&r[off]) : 0xDEAD;
  }
  std::vector<uint8_t> Mkdir(const std::string& p) { return Req(9, Cat({{0x40, 0x00}, Path(p)})); }
  std::vector<uint8_t> Open(const std::string& p, uint32_t oflag) {
    return Req(2, Cat({Le32(oflag), Le32(1), Path(p)}));
  }
  std::vector<uint8_t> Write(uint32_t fd, uint32_t off, size_t n, uint8_t fill) {
    return Req(5, Cat({Le32(fd), Le32(off), std::vector<uint8_t>(n, fill)}));
  }
};

TEST_F(EfsServiceTest, FileAndDirectorySession) {
  StartPhone();
  EXPECT_EQ(Errno(Mkdir("/QXAPP/New/"), 4), 0u) << "leading and trailing slash are the client's";
  EXPECT_EQ(Errno(Mkdir("QXAPP/New"), 4), static_cast<uint32_t>(EFS_EEXIST));
  EXPECT_EQ(Errno(Mkdir("nodir/sub"), 4), static_cast<uint32_t>(EFS_ENOENT));
  EXPECT_EQ(Errno(Open("QXAPP/New/missing.bin", 1), 8), static_cast<uint32_t>(EFS_ENOENT)) << "no O_CREAT";

  auto r = Open("QXAPP/New/a.bin", 0x41);
  ASSERT_EQ(Errno(r, 8), 0u);
  const uint32_t fd = GetLe32(&r[4]);
  r = Write(fd, 0, 100, 0x5A);
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(GetLe32(&r[12]), 100u);
  EXPECT_EQ(Errno(r, 16), 0u);
  r = Write(fd, 100, 4097, 0x5A);
  EXPECT_EQ(Errno(r, 16), static_cast<uint32_t>(EFS_EINVAL)) << "larger than the phone's write buffer";
  EXPECT_EQ(Errno(Req(8, Path("QXAPP/New/a.bin")), 4), static_cast<uint32_t>(EFS_ETXTBSY)) << "still open";
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), 0u);
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), static_cast<uint32_t>(EFS_EBADF));

  r = Req(15, Path("QXAPP/New/a.bin"));
  ASSERT_EQ(Errno(r, 4), 0u);
  EXPECT_EQ(GetLe32(&r[12]), 100u);

  r = Req(11, Path("QXAPP/New/"));
  ASSERT_EQ(Errno(r, 8), 0u);
  const uint32_t dir = GetLe32(&r[4]);
  r = Req(12, Cat({Le32(dir), Le32(1)}));
  ASSERT_GT(r.size(), 40u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[40])), "a.bin");
  EXPECT_EQ(GetLe32(&r[16]), 0u) << "a file";
  EXPECT_EQ(GetLe32(&r[24]), 100u);
  r = Req(12, Cat({Le32(dir), Le32(2)}));
  ASSERT_GE(r.size(), 41u);
  EXPECT_EQ(r[40], 0) << "past the last entry: empty name";
  EXPECT_EQ(Errno(Req(13, Le32(dir)), 4), 0u);
  EXPECT_EQ(Errno(Req(11, Path("nodir")), 8), static_cast<uint32_t>(EFS_ENOENT));

  EXPECT_EQ(Errno(Req(10, Path("QXAPP/New")), 4), static_cast<uint32_t>(EFS_ENOTEMPTY));
  EXPECT_EQ(Errno(Req(50, Path("QXAPP/New")), 4), 0u);
  EXPECT_EQ(Errno(Req(15, Path("QXAPP/New")), 4), static_cast<uint32_t>(EFS_ENOENT));
  EXPECT_EQ(Errno(Req(8, Path("QXAPP/New/a.bin")), 4), static_cast<uint32_t>(EFS_ENOENT));
  EXPECT_EQ(Req(51, {}).size(), 8u) << "write probe answered";

  // A memory card path arrives with its trailing line feed; the stored name has none.
  r = Open("mmc1/photo/Summer Holiday.jpg\n", 0x41);
  ASSERT_EQ(Errno(r, 8), 0u);
  auto g = m_phone->Model().Lock();
  EXPECT_EQ(m_phone->Model().efs.nodes.count("mmc1/photo/Summer Holiday.jpg"), 1u);
}

TEST_F(EfsServiceTest, WriteBeyondCapacityAnswersNoSpace) {
  StartPhone();
  {
    auto g = m_phone->Model().Lock();
    m_phone->Model().efs.capacity = m_phone->Model().efs.UsedBytes() + 1000;
  }
  auto r = Open("QXAPP/big.bin", 0x41);
  ASSERT_EQ(Errno(r, 8), 0u);
  const uint32_t fd = GetLe32(&r[4]);
  EXPECT_EQ(Errno(Write(fd, 0, 1000, 1), 16), 0u);
  r = Write(fd, 1000, 1, 1);
  EXPECT_EQ(Errno(r, 16), static_cast<uint32_t>(EFS_ENOSPC));
  EXPECT_EQ(GetLe32(&r[12]), 0u);
  EXPECT_EQ(Errno(Write(fd, 0, 1000, 2), 16), 0u) << "overwriting needs no room";
}

TEST_F(EfsServiceTest, MalformedRequestsAreRefused) {
  StartPhone();
  // Path without its NUL, and a write too short for its header.
  EXPECT_EQ(Errno(Req(15, {'a', 'b'}), 4), static_cast<uint32_t>(EFS_EINVAL));
  EXPECT_EQ(Req(5, {1, 0, 0})[0], 0x15);
  EXPECT_EQ(Req(99, {})[0], 0x13);
}

}  // namespace
}  // namespace qx::emu::test
