// Download mode on a real pseudo-terminal phone: raw frames after packet parameter 0x4200, a pipelined
// window sent back to back, scenario faults, and the reset back into normal mode.
#include <chrono>
#include <cstring>
#include <thread>

#include "emulator/dload_protocol.h"
#include "platform/bytes.h"
#include "support/files.h"
#include "tests/emulator/emu_fixture.h"

namespace qx::emu::test {
namespace {

using namespace dload;
using qxtest::Bytes;

class DloadPhoneTest : public EmuFixture {
 protected:
  // A raw DLOAD request, as the host frames every DLOAD request once the phone reported 0x4200.
  Bytes Raw(const Bytes& req) {
    EXPECT_TRUE(m_host.Send(req, false, 2));
    Bytes out;
    EXPECT_EQ(m_host.Recv(&out), CHostPort::Rx::kGood) << "request " << int(req[0]);
    return out;
  }
  static Bytes Packet(uint32_t offset, const uint8_t* p, uint32_t len, uint32_t seq, uint32_t kind) {
    Bytes r(kPipeLenNew, 0);
    r[0] = DLOAD_QXK_CMD;
    r[1] = DLOAD_QXK_SUB_ASYNC_WRITE_CMD;
    PutLe32(&r[2], offset);
    PutLe32(&r[6], len);
    PutLe32(&r[10], seq);
    PutLe32(&r[14], kind);
    std::memcpy(&r[kPipeHeaderNew], p, len);
    return r;
  }
  // Data full of flag and escape bytes, so that a raw frame only survives when its length is known.
  static Bytes FlagRich(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (i % 5 == 0) ? 0x7E : (i % 7 == 0) ? 0x7D : static_cast<uint8_t>(i);
    return v;
  }
  // Sends the image's packets 25 at a time without waiting and collects the records of each window.
  std::vector<Bytes> PipeWrite(const Bytes& img) {
    std::vector<Bytes> recs;
    const uint32_t pkt = 16384;
    uint32_t seq = 0;
    for (size_t off = 0; off < img.size(); off += pkt, ++seq) {
      const uint32_t len = static_cast<uint32_t>(std::min<size_t>(pkt, img.size() - off));
      const uint32_t kind = off + len == img.size() ? PIPE_FINAL : seq ? PIPE_NEXT : PIPE_FIRST;
      EXPECT_TRUE(m_host.Send(Packet(static_cast<uint32_t>(off), &img[off], len, seq, kind), false, 2));
    }
    // Records until the final packet's or an error record; each wait is bounded.
    const uint32_t last = seq - 1;
    Bytes r;
    while (m_host.Recv(&r) == CHostPort::Rx::kGood) {
      recs.push_back(r);
      if (r.size() != kPipeRecordLen || GetLe32(&r[10]) != 0 || GetLe32(&r[2]) == last) break;
    }
    return recs;
  }
  static Bytes Table(uint8_t force) {
    Bytes table(516, 0x11);
    table[0] = DLOAD_NAND_PARTITION_F;
    table[1] = 2;
    table[2] = 0;
    table[3] = force;
    return table;
  }
  // Up in download mode with the session a download sets up: parameters, trusted mode and (unless the
  // test sends its own) the partition table.
  void StartInDownloadMode(bool sendTable = true) {
    StartPhone(41, PhoneMode::Download);
    ASSERT_EQ(X("0C")[0], DLOAD_VERRSP_F);
    ASSERT_EQ(X("0B 3C915E07A2D4681F"), Ack()) << "the unlock with the settings' code";
    const Bytes p = X("5000");
    ASSERT_EQ(p.size(), 40u);
    ASSERT_EQ(GetLe32(&p[35]), 0x4200u);
    ASSERT_EQ(Raw({DLOAD_NAND_SEC_MODE, 1}), Ack());
    if (sendTable) {
      ASSERT_EQ(Raw(Table(0)), Ack());
    }
  }
};

TEST_F(DloadPhoneTest, RawBlocksAndPipelinedPacketsLandInNand) {
  StartInDownloadMode();
  // FLEXIBLE LOGO by blocks, raw, 4 blocks per program step.
  const Bytes logo = FlagRich(4096 * 5 + 100);
  Bytes init{DLOAD_NAND_IMAGE_INIT_F, 21, 0, 0, 0};
  ASSERT_EQ(Raw(init), Ack());
  uint32_t nand = 0x10000, fill = 0;
  for (size_t off = 0; off < logo.size(); off += 4096) {
    const size_t c = std::min<size_t>(4096, logo.size() - off);
    Bytes b(6 + 4096, 0);
    b[0] = DLOAD_WRITE_F;
    b[1] = 0;
    PutBe16(&b[2], static_cast<uint16_t>(fill));
    PutBe16(&b[4], 4096);
    std::memcpy(&b[6], &logo[off], c);
    ASSERT_EQ(Raw(b), Ack()) << off;
    fill += static_cast<uint32_t>(c);
    if (fill == 0x4000 || off + c == logo.size()) {
      Bytes pr(9, 0);
      pr[0] = DLOAD_NAND_PROGRAM_F;
      PutBe32(&pr[1], nand);
      PutBe32(&pr[5], fill);
      ASSERT_EQ(Raw(pr), Ack());
      nand += fill;
      fill = 0;
    }
  }
  ASSERT_EQ(Raw({DLOAD_NAND_FINALIZE_F}), Ack());

  // AMSS by the pipelined write: 30 packets; the phone's own step of 7, then the final record.
  init[1] = 5;
  ASSERT_EQ(Raw(init), Ack());
  const Bytes amss = FlagRich(16384 * 29 + 777);
  const auto recs = PipeWrite(amss);
  ASSERT_EQ(recs.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(GetLe32(&recs[i][2]), 7 * i + 6);
    EXPECT_EQ(GetLe32(&recs[i][6]), 7u);
  }
  EXPECT_EQ(GetLe32(&recs[4][2]), 29u);
  EXPECT_EQ(GetLe32(&recs[4][6]), 2u);

  {
    auto g = m_phone->Model().Lock();
    const auto& nandMap = m_phone->Model().nand;
    EXPECT_EQ(nandMap.at("FLEXIBLE LOGO").data, logo);
    EXPECT_EQ(nandMap.at("AMSS").data, amss);
    EXPECT_TRUE(nandMap.at("AMSS").finalized);
    EXPECT_TRUE(m_phone->Model().errors.empty()) << m_phone->Model().errors.front().text;
  }

  // Reset: ACK, then the phone re-enumerates in normal mode.
  ASSERT_EQ(Raw({DLOAD_RESET_F}), Ack());
  m_host.Close();
  ExpectReturn(PhoneMode::Normal);
  EXPECT_EQ(X("00")[0], 0x00);
}

TEST_F(DloadPhoneTest, ACablePullIsNoPowerUpForAPhoneWithABattery) {
  for (const bool battery : {true, false}) {
    SCOPED_TRACE(battery ? "battery" : "no battery");
    std::string err;
    m_scenario = std::make_shared<CScenario>();
    ASSERT_TRUE(m_scenario->Parse("fault cable-pull mode=dload match=0C skip=1 delay=2000 count=1\n", &err))
        << err;
    StartInDownloadMode();
    uint32_t powerUps = 0;
    {
      auto g = m_phone->Model().Lock();
      m_phone->Model().config.hasBattery = battery;
      powerUps = m_phone->Model().powerUps;
    }
    const uint32_t arrivals = m_phone->Arrivals();
    ASSERT_TRUE(m_host.Send(Bytes{DLOAD_VERREQ_F}, false, 1));
    m_host.Close();
    // Off the bus, then back: wait for the new arrival before opening the port again.
    for (int i = 0; i < 1000 && m_phone->Arrivals() == arrivals; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(m_phone->Arrivals(), arrivals);
    if (battery) {
      // Still in download mode, still unlocked and set up: the image announcement is taken at once
      // (framed stuffed, as by a host that opened the port anew and has not read the parameters yet).
      ExpectReturn(PhoneMode::Download);
      EXPECT_EQ(X("31 05000000"), Ack());
      auto g = m_phone->Model().Lock();
      EXPECT_EQ(m_phone->Model().powerUps, powerUps);
      EXPECT_TRUE(m_phone->Model().errors.empty()) << m_phone->Model().errors.front().text;
    } else {
      ExpectReturn(PhoneMode::Normal);
      EXPECT_EQ(X("00")[0], 0x00) << "its normal software answers DIAG";
      auto g = m_phone->Model().Lock();
      EXPECT_EQ(m_phone->Model().powerUps, powerUps + 1);
    }
    m_host.Close();
    m_phone->Stop();
  }
}

// The boot loader's rules in bytes as they travel (no host code): the unlock before any programmer
// command, a wrong code refused, the version text of the wrong-model fault.
TEST_F(DloadPhoneTest, BootLoaderRulesInHandWrittenBytes) {
  std::string err;
  ASSERT_TRUE(m_scenario->Parse("fault wrong-model mode=dload match=0C skip=1 count=1\n", &err)) << err;
  StartPhone(41, PhoneMode::Download);
  const Bytes version = X("0C");
  ASSERT_GE(version.size(), 2u);
  EXPECT_EQ(std::string(version.begin() + 2, version.end()), "BS_QX512A/BL1.00");
  EXPECT_EQ(X("48 01"), Hex("03 00 0B")) << "NAK_NO_SEC_CODE before the unlock";
  EXPECT_EQ(X("31 05000000"), Hex("03 00 0B"));
  EXPECT_EQ(X("0B 3C915E07A2D4681E"), Hex("03 00 0C")) << "NAK_BAD_SEC_CODE";
  EXPECT_EQ(X("48 01"), Hex("03 00 0B")) << "still locked";
  EXPECT_EQ(X("0B 3C915E07A2D4681F"), Hex("02"));
  EXPECT_EQ(X("48 01"), Hex("02"));
  const Bytes other = X("0C");
  ASSERT_GE(other.size(), 2u);
  EXPECT_EQ(std::string(other.begin() + 2, other.end()), "BS_QX999Z/BL1.00") << "the wrong-model fault";
}

TEST_F(DloadPhoneTest, ScenarioFaultsReachTheProgrammer) {
  std::string err;
  ASSERT_TRUE(
      m_scenario->Parse("fault lost-packet mode=dload match=5010 skip=3\n"
                        "fault refuse-partition mode=dload match=40\n",
                        &err))
      << err;
  StartInDownloadMode(false);
  EXPECT_EQ(Raw(Table(1)), Nak(JnandReason(ERR_PARTI_NOMATCH)));
  EXPECT_EQ(Raw(Table(1)), Ack()) << "the rule hit once";

  ASSERT_EQ(Raw({DLOAD_NAND_IMAGE_INIT_F, 9, 0, 0, 0}), Ack());
  const auto recs = PipeWrite(FlagRich(16384 * 8));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(GetLe32(&recs[0][2]), 3u);
  EXPECT_EQ(GetLe32(&recs[0][10]), kPipeErrLost);
}

TEST_F(DloadPhoneTest, ALostRecordComesWithTheRetryAndALateOneKeepsItsPlace) {
  // The waited packet 24 is stored but gets no answer; the record of the host's retry leaves late, and
  // the record of the packets sent after it waits behind it.
  std::string err;
  ASSERT_TRUE(
      m_scenario->Parse("fault no-answer mode=dload match=5010 skip=24\n"
                        "fault ack-late mode=dload match=5010 skip=24 delay=30000\n",
                        &err))
      << err;
  StartInDownloadMode();
  {
    auto g = m_phone->Model().Lock();
    m_phone->Model().config.ackStep = 25;  // one record per window of the second form
  }
  ASSERT_EQ(Raw({DLOAD_NAND_IMAGE_INIT_F, 5, 0, 0, 0}), Ack());
  const Bytes img = FlagRich(16384 * 30);
  auto send = [&](uint32_t seq) {
    const uint32_t kind = seq == 29 ? PIPE_FINAL : seq ? PIPE_NEXT : PIPE_FIRST;
    ASSERT_TRUE(m_host.Send(Packet(seq * 16384, &img[seq * 16384], 16384, seq, kind), false, 2));
  };
  for (uint32_t seq = 0; seq < 25; ++seq) send(seq);
  Bytes r;
  EXPECT_EQ(m_host.Recv(&r, 500), CHostPort::Rx::kTimeout) << "the record of packet 24 is lost";
  const uint64_t t0 = RealMs();
  for (uint32_t seq = 24; seq < 30; ++seq) send(seq);
  ASSERT_EQ(m_host.Recv(&r), CHostPort::Rx::kGood);
  EXPECT_GE(RealMs() - t0, 300u) << "30000 virtual ms at scale 0.01";
  EXPECT_EQ(GetLe32(&r[2]), 24u);
  EXPECT_EQ(GetLe32(&r[6]), 25u);
  ASSERT_EQ(m_host.Recv(&r), CHostPort::Rx::kGood);
  EXPECT_EQ(GetLe32(&r[2]), 29u);
  EXPECT_EQ(GetLe32(&r[6]), 5u);
  auto g = m_phone->Model().Lock();
  EXPECT_EQ(m_phone->Model().nand.at("AMSS").data, img);
  EXPECT_TRUE(m_phone->Model().errors.empty()) << m_phone->Model().errors.front().text;
}

}  // namespace
}  // namespace qx::emu::test
