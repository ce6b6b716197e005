// The AT command port operations against a scripted modem on a real pseudo-terminal (COM141): which
// replies count as OK and as a confirmed FBOOT, when the command goes out again, and that a silent or
// absent port ends in 0 within its limits.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/phone_ctrl.h"
#include "link/test_support.h"

namespace {

using qxtest::PtyPeer;
using qxtest::TempStation;

// Answers the n-th "AT" and the n-th "AT%FBOOT" with the n-th reply of its list (missing: silence).
class CModem {
 public:
  CModem(const std::filesystem::path& dir, std::vector<std::string> probe, std::vector<std::string> fboot)
      : m_peer(dir, 141), m_probe(std::move(probe)), m_fboot(std::move(fboot)) {
    m_thread = std::thread([this] { Loop(); });
  }
  ~CModem() {
    m_run = false;
    m_thread.join();
  }
  int Probes() const { return m_nProbes; }
  int Fboots() const { return m_nFboots; }

 private:
  void Loop() {
    std::string line;
    while (m_run) {
      if (qx::SerialWaitReadable(m_peer.Fd(), 5) != qx::PollStatus::kReadable) continue;
      uint8_t buf[256];
      const auto r = qx::SerialRead(m_peer.Fd(), buf, sizeof buf);
      if (r.status != qx::IoStatus::kOk) continue;
      for (size_t i = 0; i < r.n; ++i) {
        if (buf[i] != '\r') {
          line.push_back(static_cast<char>(buf[i]));
          continue;
        }
        const std::vector<std::string>& replies = line == "AT" ? m_probe : m_fboot;
        const int n = line == "AT" ? m_nProbes++ : m_nFboots++;
        line.clear();
        if (n < static_cast<int>(replies.size()) && !replies[n].empty())
          m_peer.Send(qxtest::Bytes(replies[n].begin(), replies[n].end()));
      }
    }
  }
  PtyPeer m_peer;
  std::vector<std::string> m_probe, m_fboot;
  std::atomic<int> m_nProbes{0}, m_nFboots{0};
  std::atomic<bool> m_run{true};
  std::thread m_thread;
};

class AtPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nTransportMode = 1;
    qx::SetTimeScale(0.01);
    m_phone.CreateObjects();
    m_phone.Configure(1, nullptr, 0, nullptr, 0, 0, 41);
  }
  void TearDown() override {
    m_phone.CloseATCmdPort();
    qx::SetTimeScale(1.0);
  }
  TempStation m_station;
  CPhoneCtrlClass m_phone{1, nullptr, 0, nullptr, 0, 0};
};

const std::string kOk = "\r\nOK\r\n";
std::string Fboot(const std::string& s) { return "\r\n\x02" + s + "\x03\r\n\r\nOK\r\n"; }

struct SAtCase {
  const char* name;
  std::vector<std::string> probe;
  std::vector<std::string> fboot;
  int nOpen;
  int nFboot;
  int nMinProbes;  // probes the phone must have seen
  int nMinFboots;
};

void PrintTo(const SAtCase& c, std::ostream* os) { *os << c.name; }

class AtPortCaseTest : public AtPortTest, public ::testing::WithParamInterface<SAtCase> {};

TEST_P(AtPortCaseTest, Replies) {
  const SAtCase& c = GetParam();
  CModem modem(m_station.Dir(), c.probe, c.fboot);
  ASSERT_EQ(m_phone._OpenATCmdPort(141), c.nOpen);
  EXPECT_EQ(m_phone.AtPort().GetOpenFlag(), c.nOpen) << "open after OK, closed after the time-out";
  if (c.nOpen) {
    EXPECT_EQ(m_phone._CheckATCmdFBoot(), c.nFboot);
    EXPECT_EQ(m_phone.AtPort().GetOpenFlag(), c.nFboot) << "a failed boot check closes the port";
  }
  EXPECT_GE(modem.Probes(), c.nMinProbes);
  EXPECT_GE(modem.Fboots(), c.nMinFboots);
}

const SAtCase kAtCases[] = {
    {"LowerCaseOk", {"\r\nok\r\n"}, {Fboot("1")}, 1, 1, 1, 1},
    {"EchoIsNotOkSoTheProbeIsSentAgain", {"AT\r", kOk}, {Fboot("1")}, 1, 1, 2, 1},
    {"SilentModem", {}, {}, 0, 0, 2, 0},
    {"ZeroIsIgnoredThenOne", {kOk}, {Fboot("0"), Fboot("1")}, 1, 1, 1, 2},
    {"TwelveIsIgnoredThenOne", {kOk}, {Fboot("12"), Fboot("1")}, 1, 1, 1, 2},
    {"EtxWithoutStxNeverConfirms", {kOk}, {"\r\n1\x03\r\n", "1\x03"}, 1, 0, 1, 2},
    {"FbootNeverAnswered", {kOk}, {}, 1, 0, 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Replies, AtPortCaseTest, ::testing::ValuesIn(kAtCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(AtPortTest, EachOpenClosesThePortItOpenedBefore) {
  {
    CModem modem(m_station.Dir(), {kOk}, {});
    ASSERT_EQ(m_phone._OpenATCmdPort(141), 1);
  }
  // The modem has gone: the second open closes the first port and fails, counting both calls.
  EXPECT_EQ(m_phone._OpenATCmdPort(141), 0);
  EXPECT_EQ(m_phone.AtPort().GetOpenFlag(), 0);
  EXPECT_NE(m_station.Log().find("[COM41] >>_OpenATCmdPort() error : Open error 141 2"), std::string::npos);
}

}  // namespace
