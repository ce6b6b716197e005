// The Windows platform layer under Wine: CryptoAPI digests and key stream against outside vectors, the
// hidden window's message order, the SetupAPI listing's call order and failure texts through a fake,
// Winsock on loopback, temporary and shared files, and serial ports that do not exist.
// First: its constants carry names that the system's socket header defines as macros.
// clang-format off
#include "platform/tcp_socket.h"
// clang-format on

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/port_discovery_win32.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/message_sink.h"
#include "platform/module_path.h"
#include "platform/serial_port.h"

namespace {

// Writes the high half of a byte first and keeps leading zeros, so 0x0a gives "0a" and n bytes
// give 2n characters.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// ---- CryptoAPI ----

TEST(WinCrypto, Md5MatchesTheRfcVectors) {
  struct Case {
    const char* input;
    const char* digest;
  };
  // The last input has 80 bytes, more than MD5's 64-byte block, so its digest also covers the step
  // from one block to the next.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    const qx::Md5Digest d = qx::Md5Of(c.input, std::strlen(c.input));
    EXPECT_EQ(Hex(d.data(), d.size()), c.digest) << '"' << c.input << '"';
  }
  // Fed in pieces, the same digest; the object starts over after Final.
  qx::CMd5 md5;
  // 4 and 10 bytes join to "message digest", so the result has to equal the third case above.
  md5.Update("mess", 4);
  md5.Update("age digest", 10);
  const qx::Md5Digest d = md5.Final();
  EXPECT_EQ(Hex(d.data(), d.size()), "f96b697d7cb7938d525a2f31aaf161d0");
  // No Update came since the last Final, so this is the digest of zero bytes, as in the first
  // case. State left over from the earlier text would change it.
  const qx::Md5Digest empty = md5.Final();
  EXPECT_EQ(Hex(empty.data(), empty.size()), "d41d8cd98f00b204e9800998ecf8427e");
}

// The key is the MD5 digest of the pass phrase (f23e02f8...); the key stream checked against OpenSSL's
// RC4 with that key.
TEST(WinCrypto, Rc4KeyStreamOfThePassPhraseAndItsRestart) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const char* expected =
      "8ee56eda4588a3f15c18a9443b329d32946e30bbbe1af8a6e243fd4a423b306fefae6cf62a6276ddbf2d87";
  qx::CRc4PassPhrase rc4("kOalAsTeW");
  ASSERT_TRUE(rc4.HasKey());
  std::vector<uint8_t> buf(text.begin(), text.end());
  // Crypt works in place. RC4 combines data and key stream byte by byte, so the 43 bytes stay 43
  // and give 86 hex digits.
  ASSERT_TRUE(rc4.Crypt(buf.data(), static_cast<uint32_t>(buf.size()), true));
  EXPECT_EQ(Hex(buf.data(), buf.size()), expected);
  // A final call restarts the stream: the next message starts with the same key stream.
  std::vector<uint8_t> again(text.begin(), text.end());
  ASSERT_TRUE(rc4.Crypt(again.data(), static_cast<uint32_t>(again.size()), true));
  EXPECT_EQ(again, buf);
  // Without final the stream goes on: two pieces make the whole.
  std::vector<uint8_t> pieces(text.begin(), text.end());
  // The cut falls after 10 of the 43 bytes. If this call restarted the stream, the other 33 bytes
  // would meet key stream bytes 1 to 33 instead of 11 to 43, and the comparison would fail.
  ASSERT_TRUE(rc4.Crypt(pieces.data(), 10, false));
  ASSERT_TRUE(rc4.Crypt(pieces.data() + 10, static_cast<uint32_t>(pieces.size() - 10), true));
  EXPECT_EQ(pieces, buf);
}

// ---- The hidden window ----

// Posts and sends from a worker arrive on the owner thread in the order they were made; a send returns
// only once its message was handled, with the handler's result; a text is copied whole.
TEST(WinMessageSink, WorkerMessagesArriveInOrderOnTheOwnerThread) {
  // The sink is built on this thread, which makes it the owner that handles the messages.
  const DWORD owner = GetCurrentThreadId();
  std::vector<std::string> seen;
  // Atomic because the worker sets it while the handler reads it. The vector and the other flag
  // are touched on the owner thread alone, so they need no lock.
  std::atomic<bool> sendReturned{false};
  bool handledBeforeReturn = false;
  qx::MessageSink sink([&](const qx::Message& m) -> intptr_t {
    EXPECT_EQ(GetCurrentThreadId(), owner);
    if (m.msg == qx::kWmCopyData) {
      seen.push_back("text " + std::to_string(m.copyClass) + " " + m.text);
      return 1;
    }
    seen.push_back(std::to_string(m.msg - qx::kWmApp) + ":" + std::to_string(m.wParam) + ":" +
                   std::to_string(m.lParam));
    // While message 3 is being handled the worker should still be inside Send, so the flag is
    // still false. A Send that returned early could have set it by now.
    if (m.wParam == 3) handledBeforeReturn = !sendReturned.load();
    // Makes the result depend on the message: the send with wParam 3 has to bring back 43.
    return 40 + static_cast<intptr_t>(m.wParam);
  });
  // Written by the worker without a lock; the join below comes before they are read.
  intptr_t sendResult = 0;
  intptr_t textResult = 0;
  std::thread worker([&] {
    sink.Post(qx::kWmApp + 1, 1, 10);
    sink.Post(qx::kWmApp + 1, 2, -1);
    sendResult = sink.Send(qx::kWmApp + 1, 3, 0);
    sendReturned = true;
    textResult = sink.SendCopyData(3, "Close Port");
    sink.Post(qx::kWmApp + 1, 4, 99);
  });
  // The owner's message loop, as a host runs it.
  const uint64_t start = qx::RealMs();
  while (seen.size() < 5 && qx::RealMs() - start < 20000) qx::PumpThreadMessages(50);
  // The join comes after the loop because Send waits for this thread to handle its message:
  // joining first would leave both threads waiting for each other.
  worker.join();
  qx::PumpThreadMessages(0);
  // Entries read message offset, wParam and lParam. "1:2:-1" shows that a negative lParam keeps
  // its sign, and the text stands between posts because sent and posted messages share one order.
  const std::vector<std::string> expected = {"1:1:10", "1:2:-1", "1:3:0", "text 3 Close Port", "1:4:99"};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(handledBeforeReturn) << "the send returned before its message was handled";
  EXPECT_EQ(sendResult, 43);
  EXPECT_EQ(textResult, 1);
}

TEST(WinMessageSink, AClosedSinkTakesNothing) {
  int handled = 0;
  // A handled message returns at least 1, so the 0 expected from the sends below means that the
  // handler did not run.
  qx::MessageSink sink([&](const qx::Message&) -> intptr_t { return ++handled; });
  ASSERT_TRUE(sink.Post(qx::kWmApp + 1, 1, 0));
  sink.Close();
  EXPECT_FALSE(sink.Post(qx::kWmApp + 1, 2, 0));
  EXPECT_EQ(sink.Send(qx::kWmApp + 1, 3, 0), 0);
  // The same refusal is checked from a second thread, where a send would otherwise have to wait
  // for the owner.
  std::thread worker([&] { EXPECT_EQ(sink.SendCopyData(0, "late"), 0); });
  worker.join();
  // The first post was accepted but not yet pumped when the sink closed. This pump would deliver
  // it if it had survived.
  qx::PumpThreadMessages(0);
  EXPECT_EQ(handled, 0) << "the post made before Close went to a window that is gone";
}

// ---- The SetupAPI listing ----

// A scripted listing: what each call answers, and the calls made.
class CFakeComPortApi : public qx::IComPortApi {
 public:
  uint32_t nMajor = 6;
  // An error value of 0 means that the call succeeds. The two positions fail at that index; 99
  // lies beyond the lists used here, so by default no index fails.
  uint32_t nVersionErr = 0, nOpenErr = 0, nDetailErrAt = 99, nEnumErrAt = 99;
  std::vector<qx::ComPortProperties> devices;
  std::vector<std::string> calls;
  // Index of the last interface that EnumInterface found. InterfaceDetail and Properties answer
  // for it, so they rely on an enumeration that returned 1.
  uint32_t nCurrent = 0;

  bool OsMajorVersion(uint32_t* pMajor, uint32_t* pErr) override {
    calls.push_back("version");
    // The comma stores the error code first and then returns false.
    if (nVersionErr) return *pErr = nVersionErr, false;
    *pMajor = nMajor;
    return true;
  }
  bool OpenPresentComPorts(uint32_t* pErr) override {
    calls.push_back("open");
    if (nOpenErr) return *pErr = nOpenErr, false;
    return true;
  }
  // Returns 1 for an interface, 0 at the end of the list and -1 on failure. The failure is tested
  // before the end, so it can also be scripted for the index just past the last device.
  int EnumInterface(uint32_t nIndex, uint32_t* pErr) override {
    calls.push_back("enum " + std::to_string(nIndex));
    if (nIndex == nEnumErrAt) return *pErr = 0x57, -1;
    if (nIndex >= devices.size()) return 0;
    nCurrent = nIndex;
    return 1;
  }
  bool InterfaceDetail(uint32_t* pErr) override {
    calls.push_back("detail");
    if (nCurrent == nDetailErrAt) return *pErr = 0x7a, false;
    return true;
  }
  qx::ComPortProperties Properties() override {
    calls.push_back("properties");
    return devices[nCurrent];
  }
  void Close() override { calls.push_back("close"); }
};

// Builds a device with all its properties present; complete = false withholds the description flag
// and leaves the rest set.
qx::ComPortProperties Device(const char* friendly, const char* port, const char* location = "USB port 1",
                             bool complete = true) {
  qx::ComPortProperties p;
  p.bFriendlyName = true;
  p.strFriendlyName = friendly;
  p.bDescription = complete;
  p.bPhysicalObject = true;
  p.bLocation = true;
  p.strLocation = location;
  p.strPortName = port;
  return p;
}

TEST(WinPortListing, EveryFailureGivesItsTextAndReleasesTheSet) {
  struct Case {
    const char* what;
    std::function<void(CFakeComPortApi&)> setup;
    const char* text;
    // Whether the set had been opened when the call failed, so that "close" has to be the last
    // call.
    bool closed;
  };
  // The codes appear in hexadecimal in the texts: 0xd becomes "d" and 0x57 becomes "57". The
  // enumeration fails at index 1, after one device was found, and the detail at index 0, on the
  // first.
  const Case cases[] = {
      {"version", [](CFakeComPortApi& a) { a.nVersionErr = 5; }, "Could not get OS version. (err=5)", false},
      {"device set", [](CFakeComPortApi& a) { a.nOpenErr = 0xd; }, "SetupDiGetClassDevs failed. (err=d)",
       false},
      {"enumeration", [](CFakeComPortApi& a) { a.nEnumErrAt = 1; },
       "SetupDiEnumDeviceInterfaces failed. (err=57)", true},
      {"detail", [](CFakeComPortApi& a) { a.nDetailErrAt = 0; },
       "SetupDiGetDeviceInterfaceDetail failed. (err=7a)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFakeComPortApi api;
    api.devices = {Device("QXK Mobile USB Serial Port (COM41)", "COM41"),
                   Device("QXK Mobile USB Serial Port (COM42)", "COM42")};
    c.setup(api);
    std::vector<SSerInfo> arr(1);
    try {
      ListComPortInterfaces(api, arr);
      ADD_FAILURE() << "no exception";
    } catch (const CPortListError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // Compares both ways: a failed version or open call must not end in a close, and a later
    // failure must.
    EXPECT_EQ(!api.calls.empty() && api.calls.back() == "close", c.closed);
  }
}

TEST(WinPortListing, ListsCompleteComPortsInTheSystemsOrder) {
  CFakeComPortApi api;
  api.devices = {
      Device("QXK Mobile USB Serial Port #3 (COM43)", "COM43"),
      Device("Communications Port (COM1)", "COM1", "ACPI"),
      Device("QXK CDMA USB Serial Port (COM41)", "COM41", "USB", false),  // no description: left out
      Device("QXK CDMA USB Serial Port (COM300)", ""),                    // name did not fit: left out
      Device("QXK CDMA USB Serial Port (COM42)", "COM42"),
  };
  std::vector<SSerInfo> arr;
  ListComPortInterfaces(api, arr);
  // Five devices take three calls each, the incomplete ones too, since what they lack shows in
  // their properties. "enum 5" then finds the end, which makes 19 calls with version, open and
  // close.
  const std::vector<std::string> calls = {"version", "open",       "enum 0", "detail", "properties", "enum 1",
                                          "detail",  "properties", "enum 2", "detail", "properties", "enum 3",
                                          "detail",  "properties", "enum 4", "detail", "properties", "enum 5",
                                          "close"};
  EXPECT_EQ(api.calls, calls);
  ASSERT_EQ(arr.size(), 3u);
  // The order stays that of the enumeration, 43, 1, 42, and is not sorted by number.
  EXPECT_EQ(arr[0].nComPort, 43);
  // Unescaped this is \\.\COM43, the device form that Windows needs for port numbers above 9.
  EXPECT_EQ(arr[0].strDevPath, "\\\\.\\COM43");
  EXPECT_EQ(arr[0].bUsb, 1);
  EXPECT_EQ(arr[1].nComPort, 1);
  // COM1 is the counter-example: neither its name nor its location mentions USB.
  EXPECT_EQ(arr[1].bUsb, 0);
  EXPECT_EQ(arr[2].nComPort, 42);
  // The name filter of the listing's callers keeps the phones and cuts the description.
  FilterUsbSerialPorts(arr);
  ASSERT_EQ(arr.size(), 2u);
  // The first name loses " #3 (COM43)", while the CDMA name below keeps its "(COM42)".
  EXPECT_EQ(arr[0].strDescription, "QXK Mobile USB Serial Port");
  EXPECT_EQ(arr[1].strDescription, "QXK CDMA USB Serial Port (COM42)");
}

TEST(WinPortListing, TheSystemsListingRunsUnderWine) {
  std::vector<SSerInfo> arr;
  EXPECT_NO_THROW(ListComPortInterfaces(*qx::NewSystemComPortApi(), arr));
}

// ---- Winsock ----

TEST(WinSockets, LoopbackConnectionSendReceiveAndClose) {
  int err = 0;
  const int listener = qx::TcpCreate(&err);
  ASSERT_GE(listener, 0) << err;
  // A free port from a range the C++ tests do not use.
  uint16_t port = 0;
  // The process id spreads the starting point over 33000 to 33499, so that runs side by side
  // seldom collide: id 1234 starts at 33234. Ports in use are skipped up to 33999, and port stays
  // 0 if no bind worked.
  for (uint16_t p = 33000 + static_cast<uint16_t>(GetCurrentProcessId() % 500); p < 34000 && !port; ++p)
    if (qx::TcpBind(listener, "127.0.0.1", p, &err)) port = p;
  ASSERT_NE(port, 0);
  ASSERT_TRUE(qx::TcpListen(listener, 1, &err));
  bool except = false;
  EXPECT_EQ(qx::TcpWaitReadable(listener, 0, &err, &except), 0) << "nothing connected yet";

  // The system completes the connection from the listen queue before anyone accepts it, so one
  // thread can play both ends.
  const int client = qx::TcpConnect("127.0.0.1", port, 3000, &err);
  ASSERT_GE(client, 0) << err;
  ASSERT_EQ(qx::TcpWaitReadable(listener, 3000, &err, &except), 1);
  std::string peer;
  const int server = qx::TcpAccept(listener, &peer, &err);
  ASSERT_GE(server, 0) << err;
  EXPECT_EQ(peer, "127.0.0.1");

  char buf[16] = {};
  EXPECT_EQ(qx::TcpRecv(server, buf, sizeof buf, false, &err), -1);
  EXPECT_EQ(err, 10035 /* WSAEWOULDBLOCK */) << "a receive with nothing queued must not block";
  // The escape ends before "h", which is no hex digit, so the text is one byte 0x01 and five
  // letters.
  ASSERT_EQ(qx::TcpSend(client, "\x01hello", 6, &err), 6);
  ASSERT_EQ(qx::TcpWaitReadable(server, 3000, &err, &except), 1);
  EXPECT_EQ(qx::TcpQueued(server, &err), 6);
  // A peek leaves the bytes queued, which is why the next receive still gets all 6.
  EXPECT_EQ(qx::TcpRecv(server, buf, 2, true, &err), 2) << "peek";
  EXPECT_EQ(qx::TcpRecv(server, buf, sizeof buf, false, &err), 6);
  EXPECT_EQ(std::string(buf, 6), "\x01hello");

  qx::TcpClose(client);
  // A closed peer also makes the socket readable; the receive then gives 0, unlike the -1 of an
  // empty queue above.
  ASSERT_EQ(qx::TcpWaitReadable(server, 3000, &err, &except), 1);
  EXPECT_EQ(qx::TcpRecv(server, buf, sizeof buf, false, &err), 0) << "the peer's close reads as 0 bytes";
  qx::TcpClose(server);
  qx::TcpClose(listener);

  // Nobody listens there any more.
  EXPECT_LT(qx::TcpConnect("127.0.0.1", port, 3000, &err), 0);
  EXPECT_EQ(err, 10061 /* WSAECONNREFUSED */);
}

// ---- Files ----

TEST(WinFiles, UnnamedTempGoesWithItsLastDescriptor) {
  // A folder of its own: other programs of the run load containers into the shared temporary folder.
  const std::string dir = qx::TempDirectory() + "\\qx-unnamed-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  auto count = [&] {
    int n = 0;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA((dir + "\\DZ*.tmp").c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return 0;
    do ++n;
    while (FindNextFileA(h, &d));
    FindClose(h);
    return n;
  };
  const int before = count();
  {
    qx::CFile f;
    ASSERT_TRUE(f.OpenUnnamedTemp(dir));
    ASSERT_TRUE(f.Write("abcdef", 6));
    const int dup = f.DuplicateAtStart();
    ASSERT_GE(dup, 0);
    char b[6];
    ASSERT_TRUE(f.Seek(0));
    EXPECT_EQ(f.Read(b, 6), 6);
    EXPECT_EQ(std::string(b, 6), "abcdef");
    qx::CloseDescriptor(dup);
  }
  EXPECT_EQ(count(), before) << "a deciphered temporary file was left behind";
  RemoveDirectoryA(dir.c_str());
}

TEST(WinFiles, SharedReadersAndTheExclusiveOpener) {
  const std::string path = qx::TempDirectory() + "\\qx-share-test.dz";
  {
    // The writer's scope ends first, so that its open handle cannot make the openers below busy.
    qx::CFile w;
    ASSERT_TRUE(w.Create(path));
    ASSERT_TRUE(w.Write("DZ", 2));
  }
  {
    qx::CFile a, b, c;
    bool busy = false;
    ASSERT_TRUE(a.OpenReadShared(path, &busy));
    EXPECT_TRUE(b.OpenReadShared(path, &busy)) << "two readers at once";
    EXPECT_FALSE(c.OpenReadExclusive(path, &busy));
    EXPECT_TRUE(busy);
  }
  {
    // The reverse order: an exclusive holder keeps out even a reader that would share.
    qx::CFile a, b;
    bool busy = false;
    ASSERT_TRUE(a.OpenReadExclusive(path, &busy));
    EXPECT_FALSE(b.OpenReadShared(path, &busy));
    EXPECT_TRUE(busy);
  }
  qx::CFile missing;
  // Starts true, so the check below also proves that a failed open clears it.
  bool busy = true;
  EXPECT_FALSE(missing.OpenReadShared(path + ".none", &busy));
  EXPECT_FALSE(busy) << "a missing file is not a busy one";
  EXPECT_TRUE(qx::RemoveFile(path));
}

// ---- Serial ports ----

TEST(WinSerial, APortThatDoesNotExistDoesNotOpen) {
  int err = 0;
  EXPECT_EQ(qx::SerialOpen("COM250", &err), -1);
  EXPECT_NE(err, 0);
  // Operations on a handle that was never opened fail without touching anything.
  uint8_t b[4];
  // No open in this test returned 7, so it stands for a handle the layer does not know.
  EXPECT_EQ(qx::SerialRead(7, b, sizeof b).status, qx::IoStatus::kError);
  // -1 keeps a failure apart from 0, an empty queue.
  EXPECT_EQ(qx::SerialQueued(7), -1);
}

}  // namespace
