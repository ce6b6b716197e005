// The EFS2 subsystem: a small session of directory and file operations with their error numbers.
#include <nettle/sha2.h>

#include <map>
#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "tests/emulator/emu_fixture.h"

namespace qx::emu::test {
namespace {

// Drives the phone's EFS file commands over a real host port and checks each answer twice: by the
// fields in the reply and by what the phone model then holds. The fixture's helpers build a
// request from a command number and little-endian fields, send it, and pick the error number out
// of the reply. Fault rules go into a scenario that the running phone shares, so a test can add
// them between requests. Tests that look into the model take its lock, and do so only between
// requests or after the last one.
std::string Sha256(const std::vector<uint8_t>& d) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, d.size(), d.data());
  uint8_t out[SHA256_DIGEST_SIZE];
  sha256_digest(&c, sizeof out, out);
  std::string s;
  for (uint8_t b : out) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
  return s;
}

class EfsServiceTest : public EmuFixture {
 protected:
  // The command number follows the two fixed header bytes low byte first, so command 5 starts 4B
  // 13 05 00. Fault rules match on these same four bytes, for example match=4B130500 for a write.
  std::vector<uint8_t> Req(uint16_t cmd, std::vector<uint8_t> body) {
    std::vector<uint8_t> r = {0x4B, 0x13, static_cast<uint8_t>(cmd), static_cast<uint8_t>(cmd >> 8)};
    r.insert(r.end(), body.begin(), body.end());
    return m_host.Xfer(r);
  }
  // The terminating NUL is part of the request; a path sent without it is answered with
  // EFS_EINVAL.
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
  // `off` differs by command because some answers carry a handle first: 4 for close, stat, mkdir
  // and removals, 8 for open and open-directory, 16 for write. An answer too short to hold the
  // field gives 0xDEAD, which cannot pass for success.
  uint32_t Errno(const std::vector<uint8_t>& r, size_t off) {
    return r.size() >= off + 4 ? GetLe32(&r[off]) : 0xDEAD;
  }
  std::vector<uint8_t> Mkdir(const std::string& p) { return Req(9, Cat({{0x40, 0x00}, Path(p)})); }
  // The flags come first, then a second 32-bit field fixed at 1, then the path. Flag value 1 is
  // write-only without create, so a missing file stays missing.
  std::vector<uint8_t> Open(const std::string& p, uint32_t oflag) {
    return Req(2, Cat({Le32(oflag), Le32(1), Path(p)}));
  }
  // The offset travels with every write, so the caller keeps the position itself and may overwrite
  // or leave a gap.
  std::vector<uint8_t> Write(uint32_t fd, uint32_t off, size_t n, uint8_t fill) {
    return Req(5, Cat({Le32(fd), Le32(off), std::vector<uint8_t>(n, fill)}));
  }
  // Opens `p` for writing as the upload does (O_WRONLY | O_CREAT) and returns the descriptor.
  uint32_t Create(const std::string& p) {
    // A check that returns from the function cannot be used in a function with a result, so a
    // failed open is only recorded and the test goes on, with descriptor 0 if the answer was too
    // short.
    auto r = Open(p, 0x41);
    EXPECT_EQ(Errno(r, 8), 0u) << p;
    return r.size() >= 8 ? GetLe32(&r[4]) : 0;
  }
  // Bytes written of a write answer, and its error number.
  static std::pair<uint32_t, uint32_t> Written(const std::vector<uint8_t>& r) {
    // A refusal is shorter than the 20-byte write answer, so it becomes a pair that matches
    // neither a byte count used here nor success.
    if (r.size() != 20) return {0xDEAD, 0xDEAD};
    return {GetLe32(&r[12]), GetLe32(&r[16])};
  }
  // Parsing adds to the rules already loaded, so several calls stack up. A failed assertion leaves
  // only this helper, not the calling test.
  void Rule(const std::string& line) {
    std::string err;
    ASSERT_TRUE(m_scenario->Parse(line, &err)) << err;
  }
  // Returns a copy, so the comparison runs after the lock is released. A missing path gives the
  // two bytes DE AD, which keeps it apart from an existing empty file.
  std::vector<uint8_t> Stored(const std::string& p) {
    auto g = m_phone->Model().Lock();
    const auto& nodes = m_phone->Model().efs.nodes;
    auto it = nodes.find(p);
    return it == nodes.end() ? std::vector<uint8_t>{0xDE, 0xAD} : it->second.data;
  }
  // Counts from the bytes already used, so the room left does not depend on what the phone's
  // starting tree contains.
  void SetCapacityLeft(uint64_t left) {
    auto g = m_phone->Model().Lock();
    m_phone->Model().efs.capacity = m_phone->Model().efs.UsedBytes() + left;
  }
};

TEST_F(EfsServiceTest, FileAndDirectorySession) {
  StartPhone();
  // Paths are taken byte for byte: "/QXAPP" is not "QXAPP" (its parent "/QXAPP" does not exist), a
  // directory path may end in "/", a file path may not.
  EXPECT_EQ(Errno(Mkdir("/QXAPP/New/"), 4), static_cast<uint32_t>(EFS_ENOENT)) << "a leading slash";
  EXPECT_EQ(Errno(Mkdir("QXAPP/New/"), 4), 0u);
  // The same directory without its slash already exists, which shows that the trailing slash did
  // not become part of the stored name.
  EXPECT_EQ(Errno(Mkdir("QXAPP/New"), 4), static_cast<uint32_t>(EFS_EEXIST));
  EXPECT_EQ(Errno(Open("QXAPP/New/b.bin/", 0x41), 8), static_cast<uint32_t>(EFS_ENOTDIR))
      << "file path with /";
  EXPECT_EQ(Errno(Mkdir("nodir/sub"), 4), static_cast<uint32_t>(EFS_ENOENT));
  EXPECT_EQ(Errno(Open("QXAPP/New/missing.bin", 1), 8), static_cast<uint32_t>(EFS_ENOENT)) << "no O_CREAT";

  auto r = Open("QXAPP/New/a.bin", 0x41);
  ASSERT_EQ(Errno(r, 8), 0u);
  const uint32_t fd = GetLe32(&r[4]);
  r = Write(fd, 0, 100, 0x5A);
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(GetLe32(&r[12]), 100u);
  EXPECT_EQ(Errno(r, 16), 0u);
  // One byte above the 4096 limit. The stat further down still reports 100 bytes, so the refused
  // write stored nothing.
  r = Write(fd, 100, 4097, 0x5A);
  EXPECT_EQ(Errno(r, 16), static_cast<uint32_t>(EFS_EINVAL)) << "larger than the phone's write buffer";
  EXPECT_EQ(Errno(Req(8, Path("QXAPP/New/a.bin")), 4), static_cast<uint32_t>(EFS_ETXTBSY)) << "still open";
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), 0u);
  // A second close shows that the first one really released the descriptor.
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), static_cast<uint32_t>(EFS_EBADF));

  r = Req(15, Path("QXAPP/New/a.bin"));
  ASSERT_EQ(Errno(r, 4), 0u);
  EXPECT_EQ(GetLe32(&r[12]), 100u);

  r = Req(11, Path("QXAPP/New/"));
  ASSERT_EQ(Errno(r, 8), 0u);
  const uint32_t dir = GetLe32(&r[4]);
  // Entries are asked for by number, starting at 1, not 0.
  r = Req(12, Cat({Le32(dir), Le32(1)}));
  // The name starts at byte 40 and runs to its NUL, so the length has to be checked before it is
  // read as a string.
  ASSERT_GT(r.size(), 40u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[40])), "a.bin");
  EXPECT_EQ(GetLe32(&r[16]), 0u) << "a file";
  EXPECT_EQ(GetLe32(&r[24]), 100u);
  r = Req(12, Cat({Le32(dir), Le32(2)}));
  ASSERT_GE(r.size(), 41u);
  EXPECT_EQ(r[40], 0) << "past the last entry: empty name";
  EXPECT_EQ(Errno(Req(13, Le32(dir)), 4), 0u);
  EXPECT_EQ(Errno(Req(11, Path("nodir")), 8), static_cast<uint32_t>(EFS_ENOENT));

  // Command 10 removes only an empty directory, while command 50 takes the contents along, as the
  // two lookups after it confirm.
  EXPECT_EQ(Errno(Req(10, Path("QXAPP/New")), 4), static_cast<uint32_t>(EFS_ENOTEMPTY));
  EXPECT_EQ(Errno(Req(50, Path("QXAPP/New")), 4), 0u);
  EXPECT_EQ(Errno(Req(15, Path("QXAPP/New")), 4), static_cast<uint32_t>(EFS_ENOENT));
  EXPECT_EQ(Errno(Req(8, Path("QXAPP/New/a.bin")), 4), static_cast<uint32_t>(EFS_ENOENT));
  EXPECT_EQ(Req(51, {}).size(), 8u) << "write probe answered";

  // A memory card path arrives with its trailing line feed, which is part of the name.
  r = Open("mmc1/photo/Summer Holiday.jpg\n", 0x41);
  ASSERT_EQ(Errno(r, 8), 0u);
  // The lock is held to the end of the test body, so no request may follow. It is released before
  // TearDown stops the phone.
  auto g = m_phone->Model().Lock();
  EXPECT_EQ(m_phone->Model().efs.nodes.count("mmc1/photo/Summer Holiday.jpg\n"), 1u);
  EXPECT_EQ(m_phone->Model().efs.nodes.count("mmc1/photo/Summer Holiday.jpg"), 0u);
}

TEST_F(EfsServiceTest, FullFileSystemStoresWhatFitsThenAnswersNoSpace) {
  StartPhone();
  SetCapacityLeft(1000);
  // Creating the empty file uses none of the 1000 bytes: the next two writes store 600 and 400.
  const uint32_t fd = Create("QXAPP/big.bin");
  EXPECT_EQ(Written(Write(fd, 0, 600, 1)), std::make_pair(600u, 0u));
  EXPECT_EQ(Written(Write(fd, 600, 600, 2)), std::make_pair(400u, 0u)) << "a short write, no error yet";
  // With no byte of room left the answer turns from a short count into an error.
  EXPECT_EQ(Written(Write(fd, 1000, 200, 2)), std::make_pair(0u, uint32_t(EFS_ENOSPC)));
  EXPECT_EQ(Written(Write(fd, 0, 1000, 3)), std::make_pair(1000u, 0u)) << "overwriting needs no room";
  // Far beyond the end: nothing to store moves nothing, and the hole would not fit.
  EXPECT_EQ(Written(Write(fd, 0xFFFFFF00u, 0, 0)), std::make_pair(0u, 0u));
  EXPECT_EQ(Written(Write(fd, 0xFFFFFF00u, 10, 0)), std::make_pair(0u, uint32_t(EFS_ENOSPC)));
  // The size is still 1000, so neither write far beyond the end extended the file.
  EXPECT_EQ(Stored("QXAPP/big.bin"), std::vector<uint8_t>(1000, 3));

  // Nothing new fits any more: neither a file nor a directory; an existing file still opens.
  EXPECT_EQ(Errno(Open("QXAPP/other.bin", 0x41), 8), uint32_t(EFS_ENOSPC));
  EXPECT_EQ(Errno(Mkdir("QXAPP/Dir"), 4), uint32_t(EFS_ENOSPC));
  EXPECT_EQ(Errno(Open("QXAPP/Pxo/setting.cfg", 0x41), 8), 0u);
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), 0u);
}

TEST_F(EfsServiceTest, ShortWriteStoresOnlyWhatItAcknowledges) {
  StartPhone();
  const uint32_t fd = Create("QXAPP/short.bin");
  struct {
    const char* rule;
    uint32_t written;
  } const cases[] = {
      {"efs-short-write", 500},              // half by default
      {"efs-short-write value=300", 300},    //
      {"efs-short-write value=0", 0},        // nothing written, and no error either
      {"efs-short-write value=5000", 1000},  // never more than was sent
  };
  std::vector<uint8_t> expect;
  uint8_t fill = 1;
  // Each write starts at the end of what was acknowledged so far, not of what was sent: offsets 0,
  // 500, 800 and 800, then 1800 for the last write, 2800 bytes in total. A new fill value each
  // time would expose bytes kept from a shortened write. Fill 3 belongs to the write of nothing
  // and must not appear at all.
  for (const auto& c : cases) {
    Rule(c.rule);
    EXPECT_EQ(Written(Write(fd, static_cast<uint32_t>(expect.size()), 1000, fill)),
              std::make_pair(c.written, 0u))
        << c.rule;
    expect.insert(expect.end(), c.written, fill);
    ++fill;
  }
  EXPECT_EQ(Written(Write(fd, static_cast<uint32_t>(expect.size()), 1000, fill)), std::make_pair(1000u, 0u))
      << "each rule hits once";
  expect.insert(expect.end(), 1000, fill);
  EXPECT_EQ(Stored("QXAPP/short.bin"), expect) << "the rest of a short write is not on the phone";
}

TEST_F(EfsServiceTest, NoSpaceWhereTheRuleSays) {
  StartPhone();
  // Part way through a file: the second and third write; close, stat and mkdir are fine.
  Rule("efs-no-space match=4B130500 skip=1 count=2");
  // The open is command 2 and does not match, so the one skipped hit is spent on the first write.
  uint32_t fd = Create("QXAPP/part.bin");
  EXPECT_EQ(Written(Write(fd, 0, 100, 1)), std::make_pair(100u, 0u));
  EXPECT_EQ(Written(Write(fd, 100, 100, 1)), std::make_pair(0u, uint32_t(EFS_ENOSPC)));
  // The offset stays at 100 because the failed write before it stored nothing.
  EXPECT_EQ(Written(Write(fd, 100, 100, 1)), std::make_pair(0u, uint32_t(EFS_ENOSPC)));
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), 0u);
  EXPECT_EQ(Stored("QXAPP/part.bin").size(), 100u);

  // On close: the descriptor is gone all the same.
  Rule("efs-no-space match=4B130300 count=1");
  fd = Create("QXAPP/close.bin");
  EXPECT_EQ(Written(Write(fd, 0, 10, 1)), std::make_pair(10u, 0u));
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), uint32_t(EFS_ENOSPC));
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), uint32_t(EFS_EBADF));

  // On make-directory: nothing is made, and the next one works.
  Rule("efs-no-space match=4B130900 count=1");
  EXPECT_EQ(Errno(Mkdir("QXAPP/D1"), 4), uint32_t(EFS_ENOSPC));
  EXPECT_EQ(Errno(Req(15, Path("QXAPP/D1")), 4), uint32_t(EFS_ENOENT));
  EXPECT_EQ(Errno(Mkdir("QXAPP/D1"), 4), 0u);
}

TEST_F(EfsServiceTest, SizeSkewShowsOnThePhoneAndInTheReport) {
  StartPhone();
  Rule("efs-size-skew value=3");
  Rule("efs-size-skew");
  // The rules are used in the order they were added, one file each: the first adds 3 bytes here,
  // 10 + 3 = 13, and the second, without a value, adds 1 to the empty file.
  uint32_t fd = Create("QXAPP/skew.bin");
  EXPECT_EQ(Written(Write(fd, 0, 10, 0x11)), std::make_pair(10u, 0u));
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), 0u);
  auto r = Req(15, Path("QXAPP/skew.bin"));
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(GetLe32(&r[12]), 13u);
  fd = Create("QXAPP/empty.bin");
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), 0u);
  r = Req(15, Path("QXAPP/empty.bin"));
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(GetLe32(&r[12]), 1u) << "a zero-length file can differ too";
  fd = Create("QXAPP/plain.bin");
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), 0u);
  EXPECT_EQ(Stored("QXAPP/plain.bin").size(), 0u) << "both rules used up";

  // The extra bytes are 0xFF and follow the written data, which itself stays intact.
  std::vector<uint8_t> skewed(10, 0x11);
  skewed.insert(skewed.end(), 3, 0xFF);
  EXPECT_EQ(Stored("QXAPP/skew.bin"), skewed);
  // The report's tree: every entry, files with their size and the digest of what the phone holds.
  fd = Create("QXAPP/open.bin");
  const auto report = nlohmann::json::parse(m_phone->ReportJson());
  std::map<std::string, nlohmann::json> tree;
  // Indexed by path so that the checks do not depend on the order of the report.
  for (const auto& e : report["efs"]) tree[e["path"].get<std::string>()] = e;
  ASSERT_TRUE(tree.count("QXAPP/skew.bin"));
  EXPECT_EQ(tree["QXAPP/skew.bin"]["size"], 13);
  EXPECT_EQ(tree["QXAPP/skew.bin"]["sha256"], Sha256(skewed));
  EXPECT_EQ(tree["QXAPP/empty.bin"]["sha256"], Sha256({0xFF}));
  EXPECT_EQ(tree["QXAPP/Pxo"]["dir"], true);
  EXPECT_EQ(report["efsOpen"], nlohmann::json::array({"QXAPP/open.bin"}));
}

TEST_F(EfsServiceTest, WriteSizesWithAndWithoutTheProbe) {
  struct {
    const char* setting;
    bool probeAnswered;
    size_t largest;
  } const cases[] = {
      {"efs-write-probe=1", true, 4096},
      {"efs-write-probe=0", false, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    StartPhone();
    std::string err;
    // The setting goes into the model of a running phone, so it has to come after StartPhone,
    // which creates a new model for each case.
    ASSERT_TRUE(ApplyPhoneSetting(m_phone->Model(), c.setting, &err)) << err;
    const auto probe = Req(51, {});
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe[0], c.probeAnswered ? 0x4B : 0x13) << "refused like an unknown command";
    const uint32_t fd = Create("QXAPP/chunks.bin");
    EXPECT_EQ(Written(Write(fd, 0, 1024, 1)), std::make_pair(1024u, 0u));
    EXPECT_EQ(Written(Write(fd, 1024, c.largest, 2)), std::make_pair(uint32_t(c.largest), 0u));
    // One byte over the limit, 4097 or 1025, is refused whole instead of being cut. The file
    // therefore stays at 5120 or 2048 bytes.
    EXPECT_EQ(Written(Write(fd, 0, c.largest + 1, 3)), std::make_pair(0u, uint32_t(EFS_EINVAL)));
    EXPECT_EQ(Stored("QXAPP/chunks.bin").size(), 1024 + c.largest);
    // TearDown runs once per test, not per case, so the port and phone are shut down here before
    // the next case starts a phone with the same port number.
    m_host.Close();
    m_phone->Stop();
  }
  // The last phone is already stopped; clearing the pointer makes TearDown pass over its own stop.
  m_phone.reset();
}

TEST_F(EfsServiceTest, UnansweredWriteIsNotStored) {
  Rule("no-answer match=4B130500 skip=1 count=2");
  StartPhone();
  const uint32_t fd = Create("QXAPP/lost.bin");
  EXPECT_EQ(Written(Write(fd, 0, 100, 1)), std::make_pair(100u, 0u));
  // Spelled out because Write cannot pass the 300 for a wait that is expected to fail. The bytes
  // are the ones Write would send for offset 100.
  EXPECT_TRUE(
      m_host.Xfer(Cat({{0x4B, 0x13, 5, 0}, Le32(fd), Le32(100), std::vector<uint8_t>(100, 2)}), 300).empty());
  EXPECT_TRUE(
      m_host.Xfer(Cat({{0x4B, 0x13, 5, 0}, Le32(fd), Le32(100), std::vector<uint8_t>(100, 2)}), 300).empty());
  // Still 100 bytes: the two silent requests changed nothing, so a host may repeat a write at the
  // same offset.
  EXPECT_EQ(Stored("QXAPP/lost.bin").size(), 100u);
  EXPECT_EQ(Written(Write(fd, 100, 100, 2)), std::make_pair(100u, 0u)) << "the same bytes again";
  EXPECT_EQ(Stored("QXAPP/lost.bin").size(), 200u);
}

TEST_F(EfsServiceTest, ListingAndRemovalKeepTheTreeWhole) {
  StartPhone();
  // The parent has to come first, since making a directory under a missing one fails.
  for (const char* d : {"QXAPP/T", "QXAPP/T/Sub"}) ASSERT_EQ(Errno(Mkdir(d), 4), 0u);
  for (const char* f : {"QXAPP/T/a", "QXAPP/T/b", "QXAPP/T/c"})
    EXPECT_EQ(Errno(Req(3, Le32(Create(f))), 4), 0u);

  // An entry removed while the listing runs does not end it early; asking again gives the same answer.
  auto r = Req(11, Path("QXAPP/T"));
  ASSERT_EQ(Errno(r, 8), 0u);
  const uint32_t dir = GetLe32(&r[4]);
  // The answer is 40 bytes of fields, the name and a NUL, so the name length is the size minus 41:
  // 44 bytes give the 3 letters of "Sub", and 41 bytes give an empty name, the end of the list.
  auto name = [&](uint32_t seq) {
    auto a = Req(12, Cat({Le32(dir), Le32(seq)}));
    return a.size() > 40 ? std::string(reinterpret_cast<const char*>(&a[40]), a.size() - 41) : "?";
  };
  EXPECT_EQ(name(1), "Sub");
  EXPECT_EQ(name(1), "Sub");
  EXPECT_EQ(Errno(Req(8, Path("QXAPP/T/a")), 4), 0u);
  // Number 2 would have been "a". After the removal it moves on to "b", and "c" is not skipped.
  EXPECT_EQ(name(2), "b");
  EXPECT_EQ(name(3), "c");
  EXPECT_EQ(name(4), "");
  EXPECT_EQ(Errno(Req(13, Le32(dir)), 4), 0u);

  // Listings left open run out of handles as on the phone.
  uint32_t err = 0;
  // The handles are never closed, and the loop ends at the first error. The bound of 40 keeps the
  // test finite if no limit is applied.
  for (int i = 0; i < 40 && err == 0; ++i) err = Errno(Req(11, Path("QXAPP")), 8);
  EXPECT_EQ(err, uint32_t(EFS_EMFILE));

  // Removing a tree with a file still open keeps that file and the directories above it.
  const uint32_t fd = Create("QXAPP/T/Sub/open.bin");
  // The removal is partial: it reports the open file as an error, yet "b" is already gone while
  // "Sub" survives. Once the file is closed, the same request finishes the job.
  EXPECT_EQ(Errno(Req(50, Path("QXAPP/T")), 4), uint32_t(EFS_ETXTBSY));
  EXPECT_EQ(Errno(Req(15, Path("QXAPP/T/b")), 4), uint32_t(EFS_ENOENT));
  EXPECT_EQ(Errno(Req(15, Path("QXAPP/T/Sub")), 4), 0u);
  EXPECT_EQ(Errno(Req(3, Le32(fd)), 4), 0u);
  EXPECT_EQ(Errno(Req(50, Path("QXAPP/T")), 4), 0u);
  EXPECT_EQ(Errno(Req(15, Path("QXAPP/T")), 4), uint32_t(EFS_ENOENT));
}

TEST_F(EfsServiceTest, MalformedRequestsAreRefused) {
  StartPhone();
  // Path without its NUL, and a write too short for its header.
  EXPECT_EQ(Errno(Req(15, {'a', 'b'}), 4), static_cast<uint32_t>(EFS_EINVAL));
  // Three bytes cannot hold the descriptor and offset, which need eight. The refusal replaces the
  // 0x4B at the start of the answer, so the first byte is what tells it apart.
  EXPECT_EQ(Req(5, {1, 0, 0})[0], 0x15);
  EXPECT_EQ(Req(99, {})[0], 0x13);
}

}  // namespace
}  // namespace qx::emu::test
