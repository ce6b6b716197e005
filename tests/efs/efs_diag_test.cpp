// The EFS2 client and the single-file upload against a scripted phone on a real pseudo-terminal: request
// bytes, error numbers and the abort request, answers that end early, and the write loop's faults.
#include "efs/efs_diag.h"

#include <atomic>
#include <functional>
#include <map>

#include "diag/diag_peer.h"
#include "efs/efs_ex_diag.h"

namespace {

using qxtest::Bytes;
using qxtest::DiagPeerTest;
using qxtest::TempStation;

// Numbers go on the wire least significant byte first: Le32(0x1234) gives 34 12 00 00.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
// The NUL is part of the request, so an expected request built with Str also checks that the
// client terminated its path.
Bytes Str(const std::string& s) {
  Bytes v(s.begin(), s.end());
  v.push_back(0);
  return v;
}
// The code takes bytes 2 and 3, low byte first, so Head(15) is 4B 13 0F 00. The fields start at
// offset 4, which is why the scripts read from there.
Bytes Head(uint16_t code) { return {0x4B, 0x13, uint8_t(code), uint8_t(code >> 8)}; }
// A request too short to hold a code yields 0xFFFF, which sends it to a script's fallback branch
// instead of reading past its end.
uint16_t Code(const Bytes& req) { return req.size() >= 4 ? qx::GetLe16(req.data() + 2) : 0xFFFF; }
uint32_t Field(const Bytes& req, size_t off) {
  return req.size() >= off + 4 ? qx::GetLe32(req.data() + off) : 0;
}
// Stops at the NUL or at the end of the request, whichever comes first, so an unterminated path
// still gives a bounded string.
std::string PathAt(const Bytes& req, size_t off) {
  std::string s;
  for (size_t i = off; i < req.size() && req[i]; ++i) s.push_back(static_cast<char>(req[i]));
  return s;
}
// An answer: the request's header and then the fields.
Bytes Answer(const Bytes& req, std::initializer_list<Bytes> fields) {
  // Needs a request of at least four bytes. Echoing its header keeps the answer's code equal to
  // the request's.
  Bytes r(req.begin(), req.begin() + 4);
  for (const Bytes& f : fields) r.insert(r.end(), f.begin(), f.end());
  return r;
}

class EfsDiagTest : public DiagPeerTest {
 protected:
  void SetUp() override {
    DiagPeerTest::SetUp();
    efs.Attach(hdlc.Comm(), nullptr);
  }
  // A fresh exchange on the same port: the abort request, once raised, is never cleared.
  void Reattach() {
    hdlc.Close();
    if (m_fresh) m_fresh->Close();
    m_fresh = std::make_unique<qxtest::Exchange>();
    m_peer->m_phone.Attach(m_fresh->Port());
    ASSERT_EQ(m_fresh->Open(41), 1);
    efs.Attach(m_fresh->Comm(), nullptr);
  }
  qxtest::Exchange& Comm() { return m_fresh ? *m_fresh : hdlc; }
  void TearDown() override {
    if (m_fresh) m_fresh->Close();
    DiagPeerTest::TearDown();
  }

  CEfsExDiag efs;
  std::unique_ptr<qxtest::Exchange> m_fresh;
};

// A small file system inside the script, with the faults the write loop must cope with.
struct FakeFs {
  // Keyed by the path as it arrives on the wire, without the caller's leading slash:
  // "/QXAPP/s.bin" is found under "QXAPP/s.bin".
  std::map<std::string, Bytes> files;
  // The default is far above the chunks used here (1024 or 4096 bytes), so writes are cut short
  // only when a test lowers it.
  uint32_t maxWrite = 1u << 20;  // the phone writes at most this many bytes per request
  int zeroWrites = 0;            // this many writes are answered "0 bytes, no error"
  int sizeSkew = 0;              // the stat answer's size differs by this much
  int closeErrNo = 0;
  int writeErrNo = 0;
  // Changes only the count in the answer; the bytes stored are still the ones the request carried.
  uint32_t writeClaim = 0;  // nonzero: every write claims this many bytes
  // Entries stay after a close, so descriptors are not reused within one FakeFs: the first open
  // gets 3, the second 4.
  std::map<uint32_t, std::string> fds;

  Bytes Serve(const Bytes& req) {
    switch (Code(req)) {
      case EFS2_DIAG_STAT: {
        auto it = files.find(PathAt(req, 4));
        // Padded with 24 bytes so that the "no such file" answer is as long as the successful one:
        // 4 + 24 against 4 + 4 + 4 + 16.
        if (it == files.end()) return Answer(req, {Le32(2), Bytes(24, 0)});
        return Answer(req,
                      {Le32(0), Le32(0100644), Le32(uint32_t(it->second.size() + sizeSkew)), Bytes(16, 0)});
      }
      case EFS2_DIAG_UNLINK:
        files.erase(PathAt(req, 4));
        return Answer(req, {Le32(0)});
      case EFS2_DIAG_OPEN: {
        const uint32_t fd = 3 + static_cast<uint32_t>(fds.size());
        // The path follows the header and two four-byte fields, hence offset 12.
        fds[fd] = PathAt(req, 12);
        // The lookup alone creates an empty entry, so a file that is opened and never written
        // still exists. Content already there is kept, not truncated.
        files[fds[fd]];
        return Answer(req, {Le32(fd), Le32(0)});
      }
      case EFS2_DIAG_WRITE: {
        const uint32_t fd = Field(req, 4), off = Field(req, 8);
        // Twelve bytes precede the data: header, descriptor and offset. A 1036-byte request
        // carries 1024 bytes, of which 1000 are taken when maxWrite is 1000.
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(req.size() - 12), maxWrite);
        // Answered before anything is stored, and without using up one of the zeroWrites.
        if (writeErrNo) return Answer(req, {Le32(fd), Le32(off), Le32(0), Le32(writeErrNo)});
        if (zeroWrites > 0) {
          --zeroWrites;
          n = 0;
        }
        Bytes& f = files[fds[fd]];
        // The file only grows; rewriting an earlier offset leaves the later bytes in place.
        if (f.size() < off + n) f.resize(off + n);
        std::copy(req.begin() + 12, req.begin() + 12 + n, f.begin() + off);
        return Answer(req, {Le32(fd), Le32(off), Le32(writeClaim ? writeClaim : n), Le32(0)});
      }
      case EFS2_DIAG_CLOSE:
        return Answer(req, {Le32(closeErrNo)});
      case EFS2_DIAG_WRITE_PROBE:
        return Answer(req, {Le32(0)});
      default:
        // Requests this file system does not implement fail with 124, "Invalid argument", so an
        // unexpected one shows up as an error and not as silence.
        return Answer(req, {Le32(124)});
    }
  }
};

TEST(EfsPaths, NormalizePath) {
  // One leading slash is dropped, except when it is the whole path. Paths under mmc1 also get a
  // newline at the end, and their folder names are lower-cased up to eight characters: ABCDEFGH
  // changes, ABCDEFGHI with nine stays.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/QXAPP/Pxo/", "QXAPP/Pxo/"},
      {"QXAPP/Pxo", "QXAPP/Pxo"},
      {"//x", "/x"},
      {"/mmc1/Photo/Summer Holiday.jpg", "mmc1/photo/Summer Holiday.jpg\n"},
      {"mmc1/ABCDEFGH/ABCDEFGHI/", "mmc1/abcdefgh/ABCDEFGHI/\n"},
      {"mmc1", "mmc1\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizePath(in), out) << in;
}

TEST(EfsPaths, ErrorTexts) {
  EXPECT_EQ(EfsErrorText(5), "No space left on device");
  EXPECT_EQ(EfsErrorText(14), "Out of memory.");
  EXPECT_EQ(EfsErrorText(107), "Too many open files");
  EXPECT_EQ(EfsErrorText(124), "Invalid argument");
  // Numbers without a text of their own are printed as signed decimals, so -3 must not turn into a
  // large unsigned value.
  EXPECT_EQ(EfsErrorText(26), "Unknown error : 26");
  EXPECT_EQ(EfsErrorText(-3), "Unknown error : -3");
}

TEST_F(EfsDiagTest, RequestBytesOnTheWire) {
  // The write answer repeats the descriptor, offset and count of the WriteFile call below, so that
  // call can report its 3 bytes. Most other requests get zeros, which read as "no error".
  Serve([](const Bytes& req, int) {
    if (Code(req) == EFS2_DIAG_READDIR) return Answer(req, {Le32(5), Le32(1), Le32(0), Bytes(24, 0)});
    if (Code(req) == EFS2_DIAG_WRITE) return Answer(req, {Le32(7), Le32(0x1234), Le32(3), Le32(0)});
    return Answer(req, {Le32(0), Le32(0), Bytes(24, 0)});
  });
  EfsFileStat st;
  const uint8_t data[] = {'x', 'y', 'z'};
  EXPECT_EQ(efs.ProbeWriteSize(), 8);
  // The answered probe raises the write size to 4096; without an answer it stays at 1024, as
  // SilentPhone shows.
  EXPECT_EQ(efs.GetWriteSize(), 4096);
  (void)efs.OpenFile(0x41, 1, "/QXAPP/a.mod");
  EXPECT_EQ(efs.WriteFile(data, 3, 7, 0x1234), 3u);
  EXPECT_TRUE(efs.CloseFile(7));
  EXPECT_TRUE(efs.StatPacket("/QXAPP/a.mod", st));
  EXPECT_TRUE(efs.RemoveFile("/QXAPP/a.mod"));
  EXPECT_TRUE(efs.MakeDirectory("/mmc1/Photo/Summer Holiday/"));
  EXPECT_TRUE(efs.RemoveDirectory("/QXAPP/Old/"));
  (void)efs.OpenDir("/");
  EfsFileStat entry;
  (void)efs.ReadDir(5, 1, entry);
  EXPECT_TRUE(efs.CloseDir(5));
  EXPECT_TRUE(efs.RemoveFiles("/QXAPP/Pxo/", 0));
  // Code 15 appears twice because RemoveFile asks for the file's status before it sends the unlink
  // (8). The mode in the mkdir request is two bytes wide, while the open request's fields take
  // four.
  const std::vector<Bytes> expected = {
      Head(51),
      Cat({Head(2), Le32(0x41), Le32(1), Str("QXAPP/a.mod")}),
      Cat({Head(5), Le32(7), Le32(0x1234), {'x', 'y', 'z'}}),
      Cat({Head(3), Le32(7)}),
      Cat({Head(15), Str("QXAPP/a.mod")}),
      Cat({Head(15), Str("QXAPP/a.mod")}),
      Cat({Head(8), Str("QXAPP/a.mod")}),
      Cat({Head(9), {0x40, 0x00}, Str("mmc1/photo/Summer Holiday/\n")}),
      Cat({Head(10), Str("QXAPP/Old/")}),
      Cat({Head(11), Str("/")}),
      Cat({Head(12), Le32(5), Le32(1)}),
      Cat({Head(13), Le32(5)}),
      Cat({Head(50), Str("QXAPP/Pxo/")}),
  };
  EXPECT_EQ(Requests(), expected);
  EXPECT_EQ(st.strName, "/QXAPP/a.mod") << "the path as the caller gave it";
  // The log keeps the path as the caller wrote it, although the request went out without the
  // leading slash.
  EXPECT_NE(station.Log().find("[ EFS2_DIAG_RMFILES : /QXAPP/Pxo/]"), std::string::npos);
  EXPECT_NE(station.Log().find("[ Files Removed ] /QXAPP/Pxo/"), std::string::npos);
}

// Which answers with a nonzero error number raise the abort request: only 5, and not for status or writes.
TEST_F(EfsDiagTest, ErrorNumbersAndTheAbortRequest) {
  // Atomic because the test changes them while the peer may be running the script. The status
  // error is separate so that an unlink can fail after its status request has succeeded.
  std::atomic<int> errNo{0}, statErrNo{0};
  const Script script = [&](const Bytes& req, int) {
    const int e = errNo.load();
    switch (Code(req)) {
      case EFS2_DIAG_OPEN:
      case EFS2_DIAG_OPENDIR:
        // The descriptor field is a plausible 9 even when an error is set, so the client has to
        // judge by the error number to return kEfsBadFd or 0.
        return Answer(req, {Le32(9), Le32(e)});
      case EFS2_DIAG_READDIR:
        return Answer(req, {Le32(9), Le32(1), Le32(e), Bytes(24, 0), Str("n")});
      case EFS2_DIAG_STAT:
        // The unlink cases need the file to be there.
        return Answer(req, {Le32(statErrNo.load()), Le32(0), Le32(0), Bytes(16, 0)});
      case EFS2_DIAG_WRITE:
        return Answer(req, {Le32(9), Le32(0), Le32(0), Le32(e)});
      case EFS2_DIAG_CLOSE:
        // Close succeeds here, so an abort request seen after a failed write could only have come
        // from the write itself.
        return Answer(req, {Le32(0)});
      default:
        return Answer(req, {Le32(e)});
    }
  };
  Serve(script);
  struct Case {
    const char* what;
    int errNo;
    std::function<bool(CEfsExDiag&)> op;  // true when the result is the expected one
    bool abort;
  };
  EfsFileStat st;
  const uint8_t byte = 1;
  // Most operations are expected to fail, hence the negations. Unlink with error 26 is the
  // exception: RemoveFile reports success although the phone said the file is open.
  const Case cases[] = {
      {"mkdir, no space", 5, [](CEfsExDiag& e) { return !e.MakeDirectory("/d"); }, true},
      {"mkdir, exists", 3, [](CEfsExDiag& e) { return !e.MakeDirectory("/d"); }, false},
      {"rmdir, not empty", 8, [](CEfsExDiag& e) { return !e.RemoveDirectory("/d"); }, false},
      {"rmdir, no space", 5, [](CEfsExDiag& e) { return !e.RemoveDirectory("/d"); }, true},
      {"close, no space", 5, [](CEfsExDiag& e) { return !e.CloseDir(9); }, true},
      {"open, no space", 5, [](CEfsExDiag& e) { return e.OpenFile(0x41, 1, "/f") == kEfsBadFd; }, true},
      {"open, bad descriptor field with an error", 2,
       [](CEfsExDiag& e) { return e.OpenFile(0x41, 1, "/f") == kEfsBadFd; }, false},
      {"opendir, missing", 2, [](CEfsExDiag& e) { return e.OpenDir("/d") == 0; }, false},
      {"opendir, no space", 5, [](CEfsExDiag& e) { return e.OpenDir("/d") == 0; }, true},
      {"readdir, no space", 5,
       [](CEfsExDiag& e) {
         EfsFileStat s;
         return e.ReadDir(9, 1, s) == 0;
       },
       true},
      {"rmfiles, no space", 5, [](CEfsExDiag& e) { return !e.RemoveFiles("/d"); }, true},
      {"unlink, file open", 26, [](CEfsExDiag& e) { return e.RemoveFile("/f"); }, false},
      {"unlink, no space", 5, [](CEfsExDiag& e) { return !e.RemoveFile("/f"); }, true},
      {"write, no space: no abort from the write", 5,
       [&](CEfsExDiag& e) { return e.WriteFile(&byte, 1, 9, 0) == 0; }, false},
  };
  for (const Case& c : cases) {
    Reattach();
    errNo = c.errNo;
    EXPECT_TRUE(c.op(efs)) << c.what;
    // After a failed write the close's answer is the last one.
    EXPECT_EQ(efs.GetErrNo(), Code(Requests().back()) == EFS2_DIAG_CLOSE ? 0 : c.errNo) << c.what;
    // Requests() stopped the peer, so it is started again for the next case and for the status
    // check after the loop.
    Serve(script);
    EXPECT_EQ(Comm().IsAbort() == 1, c.abort) << c.what;
  }
  // The status request never raises it either.
  Reattach();
  statErrNo = 5;
  EXPECT_FALSE(efs.StatPacket("/f", st));
  EXPECT_EQ(Comm().IsAbort(), 0);

  // The log gathers the lines of all the cases. The unlink answered with 26 leaves two of them,
  // the general error line and "File already open", even though the call returned true.
  const std::string log = station.Log();
  EXPECT_NE(log.find("[ EFS2 ERROR ] EFS2_DIAG_MKDIR : 5 - No space left on device"), std::string::npos);
  EXPECT_NE(log.find("[ EFS2 ERROR ] EFS2_DIAG_MKDIR : 3 - File exists"), std::string::npos);
  EXPECT_NE(log.find("[ EFS2 ERROR ] EFS2_DIAG_UNLINK : 26 - Unknown error : 26"), std::string::npos);
  EXPECT_NE(log.find("[ File Removed /f] File already open "), std::string::npos);
  EXPECT_NE(log.find("[ Files Remove /f] 5"), std::string::npos);
  EXPECT_NE(log.find("[ EFS2 ERROR ] OpenFile : /f"), std::string::npos);
  EXPECT_NE(log.find("[ EFS2 ERROR ] EFS2_DIAG_STAT : 5 - No space left on device"), std::string::npos);
}

TEST_F(EfsDiagTest, WriteErrorClosesTheFileAndANoSpaceCloseAborts) {
  Serve([](const Bytes& req, int) {
    if (Code(req) == EFS2_DIAG_OPEN) return Answer(req, {Le32(4), Le32(0)});
    // Error 12 on the write is not a reason to abort, while the 5 that answers the close is. This
    // separates the two sources: an abort request can only stem from the close.
    if (Code(req) == EFS2_DIAG_WRITE) return Answer(req, {Le32(4), Le32(0), Le32(0), Le32(12)});
    return Answer(req, {Le32(5)});  // close
  });
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(efs.OpenFile(0x41, 1, "/QXAPP/w.bin"), 4u);
  EXPECT_EQ(efs.WriteFile(data, 4, 4, 0), 0u);
  EXPECT_EQ(Comm().IsAbort(), 1);
  const auto reqs = Requests();
  // The test never calls CloseFile: the third request is the close that WriteFile sends by itself
  // after the phone's error.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2], Cat({Head(3), Le32(4)}));
  const std::string log = station.Log();
  for (const char* line : {"   File Name             = /QXAPP/w.bin ", "   nResult               = 1 ",
                           "   Error : Number        = 12 ", "   Error : bytes_written = 0 "})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(EfsDiagTest, SilentPhone) {
  Serve([](const Bytes& req, int) {
    // Only the status request is answered: "no such file".
    return Code(req) == EFS2_DIAG_STAT ? Answer(req, {Le32(2), Bytes(24, 0)}) : Bytes{};
  });
  // With no answer to the probe the result is 4 instead of 8, and writes stay at 1024 bytes.
  EXPECT_EQ(efs.ProbeWriteSize(), 4);
  EXPECT_EQ(efs.GetWriteSize(), 1024);
  EXPECT_TRUE(efs.RemoveFile("/absent")) << "taken as gone, no unlink sent";
  const uint8_t b = 0;
  // No file was opened, so the log entry for the unanswered write has an empty file name next to
  // descriptor 0x2A and offset 77.
  EXPECT_EQ(efs.WriteFile(&b, 1, 0x2A, 77), 0u);
  const auto reqs = Requests();
  for (const Bytes& r : reqs) EXPECT_NE(Code(r), EFS2_DIAG_UNLINK);
  const std::string log = station.Log();
  EXPECT_NE(log.find("= EFS2 WriteFile"), std::string::npos);
  EXPECT_NE(log.find("= FileName : , Fd : 0x0000002A, OffSet : 77"), std::string::npos);
}

TEST_F(EfsDiagTest, ListingStaysInsideTheFrameAndSortsTheTree) {
  // Directory "/t/" holds c (file), b (dir), a (file), a name with a "/" and ".."; "b" holds x, whose
  // name runs to the end of the frame without a NUL. "/s/" breaks off with a short answer, "/n/" never
  // sends the empty name that ends a listing.
  Serve([](const Bytes& req, int) {
    const uint16_t code = Code(req);
    if (code == EFS2_DIAG_OPENDIR) {
      const std::string p = PathAt(req, 4);
      // The names lack the leading slash because the client strips it. An unknown directory gets
      // handle 0 together with error 2.
      const uint32_t h = p == "t/" ? 1 : p == "t/b/" ? 2 : p == "s/" ? 3 : p == "n/" ? 4 : 0;
      return Answer(req, {Le32(h), Le32(h != 0 ? 0 : 2)});
    }
    if (code == EFS2_DIAG_READDIR) {
      const uint32_t h = Field(req, 4), seq = Field(req, 8);
      // The name starts at offset 40: the header, six four-byte fields and 12 bytes of padding
      // come before it.
      auto entry = [&](uint32_t type, uint32_t size, const Bytes& name) {
        return Answer(req,
                      {Le32(h), Le32(seq), Le32(0), Le32(type), Le32(0), Le32(size), Bytes(12, 0), name});
      };
      if (h == 1) {
        const Bytes names[] = {Str("c"), Str("b"), Str("a"), Str("e/../../x"), Str("..")};
        // Entries are numbered from 1 and the size is ten times the number, so "a", sent third,
        // has size 30. Numbers 2 and 5, "b" and "..", are marked as directories; number 6 gets the
        // empty name that ends the listing.
        if (seq >= 1 && seq <= 5) return entry(seq == 2 || seq == 5 ? 1 : 0, seq * 10, names[seq - 1]);
        return entry(0, 0, Str(""));
      }
      if (h == 4) return entry(0, 1, Str("f"));
      // Reached for handles 2 and 3. Both deliver "xy" first; then "b" ends properly, while "/s/"
      // gets an answer of only three fields.
      if (seq == 1) return entry(0, 7, Bytes{'x', 'y'});
      if (h == 3) return Answer(req, {Le32(h), Le32(seq), Le32(0)});  // ends before the record
      return entry(0, 0, Str(""));
    }
    return Answer(req, {Le32(0)});
  });
  CArray<FileArrayType> list;
  EXPECT_TRUE(efs.ListTree(list, "/t/", "C:\\t\\"));
  struct Want {
    int type;
    const char *local, *efsDir, *name;
    int size;
  };
  // Sorted by name, with a directory's content directly after its own entry. "e/../../x" and ".."
  // are left out, since an entry's name goes into the local path, as "b" does in C:\t\b\.
  const Want want[] = {{0, "C:\\t\\", "/t/", "a", 30},
                       {1, "C:\\t\\", "/t/", "b", 20},
                       {0, "C:\\t\\b\\", "/t/b/", "xy", 7},
                       {0, "C:\\t\\", "/t/", "c", 10}};
  // Must stop the test on a mismatch, because the loop indexes want by the size of list.
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].nEntryType, want[i].type) << i;
    EXPECT_EQ(list[i].strLocalDir, want[i].local) << i;
    EXPECT_EQ(list[i].strEfsDir, want[i].efsDir) << i;
    EXPECT_EQ(list[i].strName, want[i].name) << i;
    EXPECT_EQ(list[i].nSize, want[i].size) << i;
  }
  CSortedArray<EfsFileStat> dir;
  EXPECT_FALSE(efs.ListDirectory("/missing/", dir));
  EXPECT_EQ(Comm().IsAbort(), 0) << "a missing directory is not a reason to abort";
  // A listing that breaks off, or never ends, is no listing: its directory's content is unknown.
  EXPECT_FALSE(efs.ListDirectory("/s/", dir));
  EXPECT_FALSE(efs.ListTree(list, "/s/", "C:\\s\\"));
  EXPECT_FALSE(efs.ListDirectory("/n/", dir));
  // Only handle 4 is counted, and only the ListDirectory call on "/n/" opens it, so the number is
  // the length of that single listing.
  size_t nReads = 0;
  for (const Bytes& r : Requests()) nReads += Code(r) == EFS2_DIAG_READDIR && Field(r, 4) == 4;
  EXPECT_EQ(nReads, 4097u) << "bounded: 4096 entries and the one past them";
}

class PutBufferTest : public EfsDiagTest {
 protected:
  void ServeFs() {
    // The script uses fs while the peer runs, so a test may touch fs only through Locked() or
    // while the peer is stopped.
    Serve([this](const Bytes& req, int) { return fs.Serve(req); });  // runs under the script lock
  }
  // Stops the peer; the requests since the last call.
  std::vector<Bytes> NewRequests() {
    auto all = Requests();
    std::vector<Bytes> fresh(all.begin() + static_cast<long>(m_seen), all.end());
    // Requests() returns the whole history, so the count already handed out is remembered and
    // skipped next time.
    m_seen = all.size();
    return fresh;
  }
  // Offsets and lengths of the write requests among them.
  static std::vector<std::pair<uint32_t, size_t>> Writes(const std::vector<Bytes>& reqs) {
    std::vector<std::pair<uint32_t, size_t>> w;
    for (const Bytes& r : reqs)
      if (Code(r) == EFS2_DIAG_WRITE) w.emplace_back(Field(r, 8), r.size() - 12);
    return w;
  }
  size_t m_seen = 0;
  static Bytes Data(size_t n) {
    Bytes d(n);
    // Neighbouring bytes differ, but the pattern repeats every 256 bytes. A chunk displaced by a
    // multiple of 256 shows in the offsets from Writes(), not in the content.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
    return d;
  }
  FakeFs fs;
};

TEST_F(PutBufferTest, ShortWritesContinueAtTheNextOffset) {
  fs.maxWrite = 1000;
  ServeFs();
  const Bytes d = Data(2500);
  EXPECT_TRUE(efs.PutBuffer("/QXAPP/s.bin", d.data(), 2500));
  EXPECT_EQ(Locked([&] { return fs.files["QXAPP/s.bin"]; }), d);
  // Each request offers up to 1024 bytes and the phone takes 1000, so the next offset follows the
  // count in the answer, not the length sent: 0, 1000, 2000, and then the remaining 500.
  const std::vector<std::pair<uint32_t, size_t>> want = {{0, 1024}, {1000, 1024}, {2000, 500}};
  EXPECT_EQ(Writes(NewRequests()), want);
}

TEST_F(PutBufferTest, ProbedWriteSizeAndZeroLengthFile) {
  ServeFs();
  EXPECT_EQ(efs.ProbeWriteSize(), 8);
  const Bytes d = Data(9000);
  EXPECT_TRUE(efs.PutBuffer("/QXAPP/big.bin", d.data(), 9000));
  // A null buffer is allowed with length 0; the open request alone creates the file.
  EXPECT_TRUE(efs.PutBuffer("/QXAPP/empty.bin", nullptr, 0));
  EXPECT_TRUE(
      Locked([&] { return fs.files.count("QXAPP/empty.bin") == 1 && fs.files["QXAPP/empty.bin"].empty(); }));
  // 9000 bytes at the probed size make 4096 + 4096 + 808.
  const std::vector<std::pair<uint32_t, size_t>> want = {{0, 4096}, {4096, 4096}, {8192, 808}};
  EXPECT_EQ(Writes(NewRequests()), want) << "no write for the empty file";
}

TEST_F(PutBufferTest, UnansweredChunkIsRepeatedUpToTheBound) {
  for (const bool withinBound : {true, false}) {
    // The peer is stopped at this point, either not yet started or halted by NewRequests() in the
    // round before, so fs can be replaced without the lock.
    fs = FakeFs{};
    fs.zeroWrites = withinBound ? kPutBufferMaxRepeats : kPutBufferMaxRepeats + 1;
    ServeFs();
    const Bytes d = Data(1500);
    EXPECT_EQ(efs.PutBuffer("/r.bin", d.data(), 1500), withinBound);
    // Both rounds send the first chunk kPutBufferMaxRepeats + 1 times: the first try and every
    // repeat. Within the bound the last of these is accepted and the remaining 1500 - 1024 = 476
    // bytes follow; past it the upload gives up.
    std::vector<std::pair<uint32_t, size_t>> want(static_cast<size_t>(kPutBufferMaxRepeats + 1), {0, 1024});
    if (withinBound) want.push_back({1024, 476});
    const auto reqs = NewRequests();
    EXPECT_EQ(Writes(reqs), want) << withinBound;
    // A successful upload ends by asking for the file's status to compare sizes; a failed one ends
    // with the close and never gets that far.
    EXPECT_EQ(Code(reqs.back()), withinBound ? EFS2_DIAG_STAT : EFS2_DIAG_CLOSE) << withinBound;
  }
  EXPECT_NE(station.Log().find("[PutBuffer] WriteFile Failed nWriteSize = 0"), std::string::npos);
}

TEST_F(PutBufferTest, PhoneFaultsFailTheUpload) {
  // Each fault strikes at a different point: the size check after all 1200 bytes were written, the
  // error number of a write, and a count of 5000 for a chunk of at most 1024 bytes, which must not
  // be used to advance the offset.
  struct Case {
    const char* what;
    void (*setup)(FakeFs&);
    const char* log;
  } cases[] = {
      {"size on the phone differs", [](FakeFs& f) { f.sizeSkew = 1; },
       "[PutBuffer] /p.bin D/L Image Size not matched (Image Size Not Match 1201->1200)"},
      {"write answered with an error number", [](FakeFs& f) { f.writeErrNo = 100; },
       "[PutBuffer] WriteFile Failed nWriteSize = 0"},
      {"write claims more than was sent", [](FakeFs& f) { f.writeClaim = 5000; },
       "[PutBuffer] WriteFile Failed nWriteSize = 5000"},
  };
  for (const Case& c : cases) {
    fs = FakeFs{};
    c.setup(fs);
    ServeFs();
    const Bytes d = Data(1200);
    EXPECT_FALSE(efs.PutBuffer("/p.bin", d.data(), 1200)) << c.what;
    (void)NewRequests();
    EXPECT_NE(station.Log().find(c.log), std::string::npos) << c.what;
  }
}

TEST(EfsSkip, SkipPrefix) {
  CEfsExDiag efs;
  // The prefix must end at a folder boundary: the folder itself and anything below it are skipped,
  // but "Imagesx" and the parent folder are not. A leading slash makes no difference.
  const std::pair<const char*, bool> cases[] = {
      {"/QXAPP/Media/Images/a.jpg", true}, {"QXAPP/Media/Images/x/y", true}, {"/QXAPP/Media/Images", true},
      {"/QXAPP/Media/Imagesx", false},     {"/QXAPP/Media/", false},         {"/QXAPP/Pxo/a", false},
  };
  for (const auto& [p, skip] : cases) EXPECT_EQ(efs.IsSkipPath(p), skip) << p;
}

}  // namespace
