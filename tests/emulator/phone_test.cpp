// The phone on its transports: re-enumeration on the same COM number, cable pulls, the AT port, the port
// box and the relay.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "emulator/published_pty.h"
#include "platform/bytes.h"
#include "platform/poll_set.h"
#include "platform/serial_port.h"
#include "platform/settings.h"
#include "platform/tcp_socket.h"
#include "platform/usb_devices.h"
#include "support/files.h"
#include "tests/emulator/emu_fixture.h"
#include "tests/portbox/test_ports.h"

namespace qx::emu::test {
namespace {

class PhoneTest : public EmuFixture {};

// The first line of a file.
std::string FirstLine(const std::string& p) {
  const std::string s = qxtest::ReadFile(p);
  return s.substr(0, s.find('\n'));
}

TEST_F(PhoneTest, PublishesPortAndFriendlyName) {
  StartPhone(43);
  EXPECT_TRUE(std::filesystem::is_symlink(m_phone->DevicePath()));
  EXPECT_EQ(FirstLine(m_phone->DevicePath() + ".name"), "QXK Mobile USB Serial Port (COM43)");
  EXPECT_TRUE(std::filesystem::exists(m_phone->AtDevicePath()));
}

TEST_F(PhoneTest, APhoneAboveCom155HasNoModemPort) {
  // A station of more than 115 ports: COM numbers are 8-bit, so COM156 and up have no COM + 100.
  StartPhone(200);
  EXPECT_EQ(FirstLine(m_phone->DevicePath() + ".name"), "QXK Mobile USB Serial Port (COM200)");
  EXPECT_FALSE(std::filesystem::exists(m_phone->AtDevicePath()));
  EXPECT_EQ(X("00").at(0), 0x00) << "the phone port answers";
}

TEST_F(PhoneTest, DownloadSwitchAndResetKeepTheComNumberAndTheState) {
  StartPhone();
  {
    auto g = m_phone->Model().Lock();
    m_phone->Model().config.requireSecurityForDload = true;
  }
  EXPECT_EQ(X("3A")[0], 0x47) << "download mode before the security code";
  Unlock();
  ASSERT_EQ(X("4BFB0200 0600 0100").size(), 12u);
  EXPECT_EQ(X("29 0100"), Hex("29 0100"));
  EXPECT_EQ(X("3A"), Hex("3A"));
  ExpectReturn(PhoneMode::Download);
  EXPECT_FALSE(std::filesystem::exists(m_phone->AtDevicePath())) << "no modem port in download mode";
  // The boot loader speaks DLOAD now: a DIAG request is not answered as DIAG.
  std::vector<uint8_t> r;
  ASSERT_TRUE(m_host.Send(Hex("0C"), false));
  ASSERT_EQ(m_host.Recv(&r), CHostPort::Rx::kGood);
  EXPECT_TRUE(r[0] == 0x0D || r[0] == 0x03);
  // Back to normal software (the way the relay does it), the step record survived.
  m_phone->PowerCycle();
  m_host.Close();
  ExpectReturn(PhoneMode::Normal);
  r = X("4BFB0100");
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(GetLe16(&r[4]), 6);
  EXPECT_EQ(GetLe16(&r[6]), 1);
  EXPECT_GE(m_phone->Arrivals(), 3u);
}

// The operator takes a phone the host has finished with away and puts a new one on the same port.
TEST_F(PhoneTest, OperatorSwapsAServedPhoneForANewOne) {
  PhoneOptions o;
  o.comPort = 41;
  // 5 real s at the fixture's time scale. The operator re-seats a new phone the host has not picked up
  // after the same idle time, so this is also how long the test has to reach the new phone: a busy
  // machine may hold the test for a second or more, and a second swap would then take the new phone.
  o.swapIdleMs = 500000;
  o.swapGapMs = 1000;
  o.settings = {"battery=55"};
  m_phone = std::make_unique<CEmuPhone>(o);
  std::string err;
  ASSERT_TRUE(m_phone->Start(&err)) << err;
  ASSERT_TRUE(m_host.Open(m_phone->DevicePath()));
  ASSERT_EQ(m_host.Xfer(NvReq(0x26, NV_UE_IMEI_I)).size(), 133u);
  {
    auto g = m_phone->Model().Lock();
    ++m_phone->Model().efsErases;
  }
  m_host.Close();
  ExpectArrival(2, PhoneMode::Normal);
  ASSERT_EQ(m_host.Xfer(NvReq(0x26, NV_UE_IMEI_I)).size(), 133u);
  auto g = m_phone->Model().Lock();
  const CPhoneModel& m = m_phone->Model();
  EXPECT_EQ(m.serial, 1u);
  EXPECT_EQ(m.efsErases, 0u) << "a fresh phone";
  EXPECT_EQ(m.batteryLevel, 55) << "the station's settings apply to every new phone";
  std::array<uint8_t, kNvDataSize> imei{};
  ASSERT_EQ(m.ReadNv(NV_UE_IMEI_I, imei), NV_DONE_S);
  EXPECT_NE(std::vector<uint8_t>(imei.begin(), imei.begin() + 9), EncodeImei(DefaultImei(41)));
  const auto retired = m_phone->RetiredReports();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_NE(retired[0].find(R"("served":true)"), std::string::npos);
  EXPECT_NE(retired[0].find(R"("efsErases":1)"), std::string::npos);
}

// When the operator takes a phone away: after the idle time and its real floor; a phone in the middle of
// its flash (a loaded machine can hold the station for seconds there) only after the much longer floor.
TEST(OperatorSwapTest, IdleTimeAndRealFloors) {
  constexpr uint64_t kFloor = 500, kMid = kMidFlashSwapIdleRealMs;
  static_assert(kMid > kFloor);
  struct Case {
    uint32_t swapIdle, idle;
    uint64_t idleReal;
    bool midFlash, due;
  } const cases[] = {
      {0, 1000000, 1000000, false, false},   // no operator
      {600, 599, 5000, false, false},        // idle time not reached
      {600, 600, kFloor - 1, false, false},  // the real floor not reached
      {600, 600, kFloor, false, true},       // a served (or never served) phone
      {600, 5000, kMid - 1, true, false},    // a flash under way: a held station is not a finished one
      {600, 5000, kMid, true, true},         // a flash given up
      {600, 599, kMid, true, false},         // the idle time holds in the middle of a flash too
  };
  for (const Case& c : cases)
    EXPECT_EQ(OperatorSwapDue(c.swapIdle, c.idle, c.idleReal, kFloor, c.midFlash), c.due)
        << c.swapIdle << " " << c.idle << " " << c.idleReal << " " << c.midFlash;
}

// A report asked for while the operator swaps phones (what qxphone does when told to stop) lists every
// phone of the port once: the one taken away either still on the port or retired, never both.
TEST_F(PhoneTest, AReportDuringSwapsListsEachPhoneOnce) {
  StartPhone();
  std::atomic<bool> done{false};
  std::string problem;
  std::thread reader([&] {
    while (!done && problem.empty()) {
      std::vector<uint32_t> serials;
      for (const std::string& r : m_phone->Reports())
        serials.push_back(nlohmann::json::parse(r)["serial"].get<uint32_t>());
      for (size_t i = 0; i < serials.size() && problem.empty(); ++i)
        if (serials[i] != i) problem = "serials " + ::testing::PrintToString(serials);
    }
  });
  for (uint32_t swap = 1; swap <= 12; ++swap) {
    m_phone->Swap();
    if (!m_phone->WaitForArrival(swap + 1, PhoneMode::Normal, 60000)) {
      ADD_FAILURE() << "swap " << swap << ": no new phone";
      break;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(m_phone->Reports().size(), 13u);
}

TEST_F(PhoneTest, ControlResetRestartsNormalSoftware) {
  StartPhone();
  const uint32_t arrivals = m_phone->Arrivals();
  EXPECT_EQ(X("29 0200"), Hex("29 0200"));
  ExpectArrival(arrivals + 1, PhoneMode::Normal);
  EXPECT_EQ(X("00").size(), 54u);
}

// An emulator killed with its phones up leaves their links behind. Such a link must lead nowhere, also
// once another phone's pseudo-terminal got the same number: a host that still waits on that folder would
// open the other phone and talk to it.
TEST(PublishedPtyTest, ALinkLeftByAKilledEmulatorOpensNoOtherTerminal) {
  // Another process may take the freed number first (tests run in parallel): then the round is repeated.
  bool checked = false;
  for (int round = 0; round < 50 && !checked; ++round) {
    CTempDeviceDir dir;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
      CPublishedPty pty;
      std::string err;
      std::string slave;
      if (pty.Open(dir.Path(), 41, "QXK Mobile USB Serial Port", &err))
        slave = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(pty.hold)).string();
      (void)!write(report[1], slave.data(), slave.size());
      _exit(0);  // killed: nothing is unpublished
    }
    close(report[1]);
    char buffer[256] = {};
    const ssize_t n = read(report[0], buffer, sizeof buffer - 1);
    close(report[0]);
    waitpid(child, nullptr, 0);
    ASSERT_GT(n, 0) << "the child did not publish its port";
    const std::string slave(buffer, static_cast<size_t>(n));
    const std::string link = dir.Path() + "/COM41";
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    // New pseudo-terminals take the lowest free numbers: open them until one has the dead one's.
    std::vector<int> masters;
    std::vector<int> holds;
    for (int i = 0; i < 256 && !checked; ++i) {
      std::string name;
      const int m = PtyOpenMaster(&name);
      if (m < 0) break;
      masters.push_back(m);
      holds.push_back(TtyHoldOpen(name));
      if (name != slave) continue;
      checked = true;
      EXPECT_FALSE(IsCharDevice(link));
      int err = 0;
      const int fd = SerialOpen(link, &err);
      EXPECT_LT(fd, 0) << "the stale link opened " << slave;
      SerialClose(fd);
    }
    for (int h : holds) FdClose(h);
    for (int m : masters) SerialClose(m);
  }
  EXPECT_TRUE(checked) << "no new pseudo-terminal got the number of the dead one";
}

TEST_F(PhoneTest, UnplugRemovesThePortAndPlugBringsANewOne) {
  StartPhone();
  m_phone->Unplug();
  ASSERT_TRUE(m_phone->WaitForMode(PhoneMode::Off, 10000));
  EXPECT_FALSE(std::filesystem::exists(m_phone->DevicePath()));
  EXPECT_FALSE(std::filesystem::exists(m_phone->DevicePath() + ".name"));
  std::vector<uint8_t> r;
  EXPECT_EQ(m_host.Recv(&r, 2000), CHostPort::Rx::kGone) << "the open port sees the cable go";
  m_host.Close();
  m_phone->Plug();
  ExpectReturn(PhoneMode::Normal);
  EXPECT_EQ(X("00").size(), 54u);
}

TEST_F(PhoneTest, AtPortAnswersProbeAndFboot) {
  StartPhone();
  CHostPort at;
  ASSERT_TRUE(at.Open(m_phone->AtDevicePath()));
  ASSERT_TRUE(at.SendBytes(std::vector<uint8_t>{'a', 't', '\r'}));
  EXPECT_NE(at.ReadText("OK").find("OK"), std::string::npos);
  const std::string fboot = "AT%FBOOT\r";
  ASSERT_TRUE(at.SendBytes({reinterpret_cast<const uint8_t*>(fboot.data()), fboot.size()}));
  EXPECT_NE(at.ReadText("OK").find("\x02"
                                   "1\x03"),
            std::string::npos);
}

// Ports of this process's own, so that no other test's box link meets this one.
int BoxPortBase() { return qxtest::TestPortBase(); }
int BoxResetPort() { return qxtest::TestPortBase() + 19; }

// The plug-in side of the box link for one slot: listens on c + the box port base and talks the box frames.
struct FakeBoxServer {
  int listen = -1, conn = -1;
  bool Listen(int com) {
    int e = 0;
    listen = TcpCreate(&e);
    return listen >= 0 && TcpBind(listen, "127.0.0.1", static_cast<uint16_t>(com + BoxPortBase()), &e) &&
           TcpListen(listen, 4, &e);
  }
  bool Accept() {
    int e = 0;
    bool ex = false;
    if (TcpWaitReadable(listen, 10000, &e, &ex) != 1) return false;
    std::string peer;
    conn = TcpAccept(listen, &peer, &e);
    return conn >= 0;
  }
  bool SendData(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f(5);
    f[0] = 0x01;
    PutLe32(&f[1], static_cast<uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    int e = 0;
    return TcpSend(conn, f.data(), f.size(), &e) == static_cast<long>(f.size());
  }
  // A receive command and its answer (raw bytes); empty when nothing came within the time.
  std::vector<uint8_t> Receive(uint8_t channel, uint32_t size) {
    std::vector<uint8_t> f(5);
    f[0] = channel;
    PutLe32(&f[1], size);
    int e = 0;
    TcpSend(conn, f.data(), f.size(), &e);
    bool ex = false;
    std::vector<uint8_t> out;
    if (TcpWaitReadable(conn, 10000, &e, &ex) != 1) return out;
    out.resize(size);
    const long n = TcpRecv(conn, out.data(), out.size(), false, &e);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  ~FakeBoxServer() {
    if (conn >= 0) TcpClose(conn);
    if (listen >= 0) TcpClose(listen);
  }
};

TEST_F(PhoneTest, BoxModeCarriesFramesAndTheResetServicePowerCycles) {
  GetSettings().Set("box_port_base", std::to_string(BoxPortBase()));
  GetSettings().Set("box_reset_port", std::to_string(BoxResetPort()));
  FakeBoxServer box;
  ASSERT_TRUE(box.Listen(56));
  StartPhone(56, PhoneMode::Normal, true);
  ASSERT_TRUE(box.Accept());
  CAsync a;
  const uint8_t ver = 0x00;
  a.ComputeTxCRC(&ver, 1, 1, 0);
  ASSERT_TRUE(box.SendData({a.m_pTxBuf, a.m_pTxBuf + a.m_nTxLen}));
  auto raw = box.Receive(0x00, 4096);
  size_t used = 0;
  ASSERT_EQ(a.FeedRx(raw.data(), raw.size(), &used), CAsync::RX_GOOD);
  ASSERT_EQ(a.RxPayload().size(), 54u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a.RxPayload()[39])), "QX512A");
  // The AT port shares the connection; its receive command is 0x09.
  ASSERT_TRUE(box.SendData({'A', 'T', '\r'}));
  raw = box.Receive(0x09, 80);
  EXPECT_NE(std::string(raw.begin(), raw.end()).find("OK"), std::string::npos);

  // A connection to the reset service power-cycles the phone: the box link drops and comes back.
  const uint32_t before = m_phone->Arrivals();
  int e = 0;
  const int s = TcpConnect("127.0.0.116", BoxResetPort(), 5000, &e);
  ASSERT_GE(s, 0) << e;
  TcpClose(s);
  bool ex = false;
  ASSERT_EQ(TcpWaitReadable(box.conn, 10000, &e, &ex), 1);
  uint8_t b;
  EXPECT_EQ(TcpRecv(box.conn, &b, 1, false, &e), 0) << "the box closed the link";
  TcpClose(box.conn);
  box.conn = -1;
  ASSERT_TRUE(box.Accept());
  const uint64_t end = RealMs() + 10000;
  while (m_phone->Arrivals() <= before && RealMs() < end) Sleep(10);
  EXPECT_GT(m_phone->Arrivals(), before);
}

TEST_F(PhoneTest, LinkModelDelaysAnswersByTransferTimeAndLatency) {
  // At scale 1: an NV read is about 137 bytes each way, 6.9 ms at 20000 bytes/s, plus 20 ms turnaround.
  // Only the lower bound is checked; a loaded machine may take longer.
  SetTimeScale(1.0);
  PhoneOptions o;
  o.comPort = 44;
  o.link = {20000, 20};
  m_phone = std::make_unique<CEmuPhone>(o);
  std::string err;
  ASSERT_TRUE(m_phone->Start(&err)) << err;
  ASSERT_TRUE(m_host.Open(m_phone->DevicePath()));
  const uint64_t t0 = RealMs();
  EXPECT_EQ(m_host.Xfer(NvReq(0x26, NV_BANNER_I)).size(), 133u);
  EXPECT_GE(RealMs() - t0, 30u);
}

TEST_F(PhoneTest, StationOf16ServesAllPortsAtOnce) {
  StationOptions so;
  for (int c = 41; c <= 56; ++c) so.ports.push_back(c);
  CStation st(so);
  std::string err;
  ASSERT_TRUE(st.Start(&err)) << err;
  std::atomic<int> good{0};
  std::vector<std::thread> hosts;
  for (int c = 41; c <= 56; ++c)
    hosts.emplace_back([&, c] {
      CHostPort port;
      if (!port.Open(m_dir.Path() + "/COM" + std::to_string(c))) return;
      // Each phone answers with its own identity.
      const auto want = EncodeImei(DefaultImei(c));
      for (int i = 0; i < 20; ++i) {
        const auto r = port.Xfer(NvReq(0x26, NV_UE_IMEI_I));
        if (r.size() == 133 && std::equal(want.begin(), want.end(), r.begin() + 3)) ++good;
      }
    });
  for (auto& t : hosts) t.join();
  EXPECT_EQ(good.load(), 16 * 20);
  st.Stop();
}

// A station of more than 100 ports: COM41's AT port would be COM141, which is a phone's. The phone port keeps
// its name while COM41 comes and goes (an AT port published over it would take it, and remove it when
// COM41 leaves the bus).
TEST_F(PhoneTest, APhonePortIsNeverAnotherPhonesModemPort) {
  StationOptions so;
  so.ports = {41, 141};
  CStation st(so);
  std::string err;
  ASSERT_TRUE(st.Start(&err)) << err;
  const std::string com141 = m_dir.Path() + "/COM141";
  EXPECT_EQ(FirstLine(com141 + ".name"), "QXK Mobile USB Serial Port (COM141)");
  st.Phone(41)->Unplug();
  ASSERT_TRUE(st.Phone(41)->WaitForMode(PhoneMode::Off, 10000));
  EXPECT_TRUE(std::filesystem::exists(com141)) << "COM41 leaving took COM141 with it";
  st.Phone(41)->Plug();
  ASSERT_TRUE(st.Phone(41)->WaitForMode(PhoneMode::Normal, 10000));
  EXPECT_EQ(FirstLine(com141 + ".name"), "QXK Mobile USB Serial Port (COM141)");
  CHostPort port;
  ASSERT_TRUE(port.Open(com141));
  const auto want = EncodeImei(DefaultImei(141));
  const auto r = port.Xfer(NvReq(0x26, NV_UE_IMEI_I));
  ASSERT_EQ(r.size(), 133u) << "COM141 answers as a phone";
  EXPECT_TRUE(std::equal(want.begin(), want.end(), r.begin() + 3)) << "and as the phone of COM141";
  st.Stop();
}

TEST_F(PhoneTest, RelayPowerCyclesThePortItNames) {
  auto scenario = std::make_shared<CScenario>();
  StationOptions so;
  so.ports = {41, 42};
  so.relay = true;
  so.scenario = scenario;
  CStation st(so);
  std::string err;
  ASSERT_TRUE(st.Start(&err)) << err;
  CHostPort relay;
  ASSERT_TRUE(relay.Open(m_dir.Path() + "/COM103"));
  ASSERT_TRUE(relay.SendBytes(Hex("F3EA02F4")));
  const uint64_t end = RealMs() + 10000;
  while (st.Phone(42)->Arrivals() < 2 && RealMs() < end) Sleep(10);
  EXPECT_EQ(st.Phone(42)->Arrivals(), 2u);
  EXPECT_EQ(st.Phone(41)->Arrivals(), 1u);
  EXPECT_TRUE(st.Phone(42)->WaitForMode(PhoneMode::Normal, 10000));
  st.Stop();
}

}  // namespace
}  // namespace qx::emu::test

namespace qx::emu::test {
namespace {

// The re-attach jitter: within [base, base + jitter], the same for the same phone and switch, and
// different phones of a station (or the next switch of one) do not come back in lockstep.
TEST(ReattachJitter, DeterministicPerPhoneAndSwitchWithinItsBound) {
  auto offBus = [](int com, uint32_t switches, const char* jitter) {
    CPhoneModel m(com);
    std::string err;
    EXPECT_TRUE(ApplyPhoneSetting(m, std::string("reattach-jitter-ms=") + jitter, &err)) << err;
    m.modeSwitches = switches;
    return m.SwitchOffBusMs(6000);
  };
  EXPECT_EQ(offBus(41, 0, "0"), 6000u);
  std::set<uint32_t> seen;
  for (int com = 41; com <= 56; ++com) {
    const uint32_t t = offBus(com, 0, "4000");
    EXPECT_GE(t, 6000u);
    EXPECT_LE(t, 10000u);
    EXPECT_EQ(t, offBus(com, 0, "4000"));
    seen.insert(t);
  }
  EXPECT_GE(seen.size(), 12u) << "16 phones should come back at different times";
  EXPECT_NE(offBus(41, 0, "4000"), offBus(41, 1, "4000"));
  CPhoneModel m;
  std::string err;
  EXPECT_FALSE(ApplyPhoneSetting(m, "reattach-jitter-ms=700000", &err));
}

}  // namespace
}  // namespace qx::emu::test
