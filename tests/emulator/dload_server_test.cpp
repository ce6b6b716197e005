// The phone's download mode, frames in and frames out: requests go straight to the server with a
// recording responder, built the way the host builds them.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <numeric>

#include "emulator/dload_protocol.h"
#include "emulator/frame_rx.h"
#include "emulator/protocol_server.h"
#include "platform/bytes.h"
#include "support/files.h"

namespace qx::emu {
namespace {

using namespace dload;
using qxtest::Bytes;

// Plays the host side of a conversation: what the server would put on the wire or ask of the host
// is kept for the test to inspect. SendLater drops the time and stores the frame at once, so a
// delayed answer shows up in `sent` like a direct one and no test has to wait. Condition supplies
// no rule, so faults reach the server through Fault().
class CRecorder final : public IResponder {
 public:
  void Send(std::span<const uint8_t> p) override { sent.emplace_back(p.begin(), p.end()); }
  void SendLater(uint32_t, std::vector<uint8_t> p) override { sent.push_back(std::move(p)); }
  void Delay(uint32_t ms) override { delays.push_back(ms); }
  void SwitchMode(PhoneMode next, uint32_t ms) override {
    switched = next;
    switchMs = ms;
  }
  // The pointer leads into the member `fault`, which Do clears after the request. It holds for the
  // one OnFrame call, and a fault meant to act on a later record has to be remembered by the
  // server itself.
  const FaultRule* Fault() const override { return fault ? &*fault : nullptr; }
  std::optional<FaultRule> Condition(FaultKind, uint16_t) override { return std::nullopt; }
  void Error(int command, std::string text) override { errors.push_back(std::move(text)); }
  int ComPort() const override { return 41; }

  std::vector<Bytes> sent;
  std::vector<uint32_t> delays;
  std::vector<std::string> errors;
  std::optional<FaultRule> fault;
  std::optional<PhoneMode> switched;
  uint32_t switchMs = 0;
};

// hasValue keeps "no value given" apart from a value of 0. The delay has no such distinction:
// delayMs 0 means no delay at all, so an explicit delay of 0 ms can't be expressed here.
FaultRule MakeFault(FaultKind k, std::optional<uint32_t> value = std::nullopt, uint16_t reason = 0,
                    uint32_t delayMs = 0) {
  FaultRule r;
  r.kind = k;
  if (value) {
    r.hasValue = true;
    r.value = *value;
  }
  r.reason = reason;
  r.delayMs = delayMs;
  r.hasDelay = delayMs != 0;
  return r;
}

// i * 131 alone repeats after 256 bytes, so blocks of 4096 or 16384 bytes would all look alike and
// a swapped one would go unnoticed. The i >> 9 term adds 1 per 512 bytes: packet 1 of 16384 bytes
// differs from packet 0 by 32 in each byte. The whole pattern repeats after 131072 bytes. The seed
// shifts all bytes by 7, which tells one image from the next.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return v;
}

class DloadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must match the eight bytes Start sends with DLOAD_UNLOCK_F, otherwise the unlock is refused
    // and the set-up fails.
    model.securityCode = {1, 2, 3, 4, 5, 6, 7, 8};
    server = CreateDloadServer(ServerContext{41});
    Start();
  }

  // A fresh download-mode session set up as a download does: trusted mode, then the partition table.
  void Start() {
    server->OnStart(model);
    // The order matters: before the unlock the programmer commands are refused with
    // NAK_NO_SEC_CODE, and a table sent before the security mode gets ERR_SEC_BAD_ORDER. A failed
    // ASSERT leaves Start but not a test that called it directly, so a loop that calls Start
    // carries on after the failure is recorded.
    ASSERT_EQ(One({DLOAD_UNLOCK_F, 1, 2, 3, 4, 5, 6, 7, 8}), Ack());
    ASSERT_EQ(One({DLOAD_NAND_SEC_MODE, 1}), Ack());
    ASSERT_EQ(One(Table(0, 0x5C)), Ack());
  }
  // Four bytes of header, then 512 bytes of table. Byte 3 is the force flag. A fill of 0 gives the
  // all-zero table, which the phone refuses even when forced.
  static Bytes Table(uint8_t force, uint8_t fill) {
    Bytes r(516, fill);
    r[0] = DLOAD_NAND_PARTITION_F;
    r[1] = 2;
    r[2] = 0;
    r[3] = force;
    return r;
  }

  // One request; returns every frame the phone sent for it.
  std::vector<Bytes> Do(const Bytes& req, std::optional<FaultRule> fault = std::nullopt) {
    // Cleared first, so the result holds the answers to this request alone. `errors` and `delays`
    // are left to pile up, and a test that checks them clears them itself.
    rec.sent.clear();
    rec.fault = fault;
    server->OnFrame(model, req, rec);
    rec.fault.reset();
    return rec.sent;
  }
  // For requests that must get exactly one answer. ASSERT can't be used in a function that returns
  // a value, so a wrong count is recorded and the test goes on with the first frame, or with an
  // empty one when nothing came. An empty request is shown as -1, since it has no first byte to
  // print.
  Bytes One(const Bytes& req, std::optional<FaultRule> fault = std::nullopt) {
    auto r = Do(req, fault);
    EXPECT_EQ(r.size(), 1u) << "request " << int(req.empty() ? -1 : req[0]);
    return r.empty() ? Bytes{} : r.front();
  }

  // The RAM address takes 24 bits, high byte first: 0x4000 becomes 00 40 00. The length field
  // holds blockLen, not n, so a short last block goes out at full length with zeros behind its
  // data. n must not exceed blockLen or the copy runs past the frame.
  static Bytes Block(uint32_t ram, const uint8_t* p, size_t n, size_t blockLen) {
    Bytes r(kWriteHeader + blockLen, 0);
    r[0] = DLOAD_WRITE_F;
    r[1] = static_cast<uint8_t>(ram >> 16);
    PutBe16(&r[2], static_cast<uint16_t>(ram));
    PutBe16(&r[4], static_cast<uint16_t>(blockLen));
    std::memcpy(&r[kWriteHeader], p, n);
    return r;
  }
  // Address and size are big-endian. The size counts the real image bytes in the RAM buffer, not
  // the padding Block added, which is how the stored image ends at its true length.
  static Bytes Program(uint32_t nand, uint32_t size) {
    Bytes r(9, 0);
    r[0] = DLOAD_NAND_PROGRAM_F;
    PutBe32(&r[1], nand);
    PutBe32(&r[5], size);
    return r;
  }
  static Bytes MasterRomHeader() {
    Bytes r(9 + kMasterRomHeaderSize, 0);
    r[0] = DLOAD_NAND_MASTER_ROM_F;
    return r;
  }
  // The code is little-endian, unlike the fields of Block and Program. The tests use 5 for AMSS, 9
  // for EFS GANG, 15 for DBL and 21 for FLEXIBLE LOGO; 7 is a code the phone refuses.
  static Bytes ImageInit(uint32_t code) {
    Bytes r(5, 0);
    r[0] = DLOAD_NAND_IMAGE_INIT_F;
    PutLe32(&r[1], code);
    return r;
  }

  // The host's block write: B-byte blocks into the RAM buffer, a program step per 4 blocks or at the
  // end, every answer an ACK.
  void BlockWrite(const Bytes& img, uint32_t nand, size_t blockLen) {
    // The RAM buffer holds four blocks: 16384 bytes with 4096-byte blocks, 16896 (0x4200) with the
    // 4224-byte blocks of MASTER ROM.
    const size_t bufSize = 4 * blockLen;
    size_t off = 0, fill = 0;
    uint32_t ram = 0;
    while (off < img.size()) {
      const size_t c = std::min(blockLen, img.size() - off);
      ASSERT_EQ(One(Block(ram, &img[off], c, blockLen)), Ack()) << "block at " << off;
      ram += static_cast<uint32_t>(c);
      off += c;
      fill += c;
      // An image that ends exactly on a full buffer meets both conditions at once and gets one
      // program step, with no empty one after it. 4097 bytes give blocks of 4096 and 1 and a
      // single step of 4097; 0x8000 bytes give two steps of 16384.
      if (fill == bufSize || off == img.size()) {
        ASSERT_EQ(One(Program(nand, static_cast<uint32_t>(fill))), Ack()) << "program at " << nand;
        // Unsigned arithmetic may wrap here, and the MASTER ROM case depends on it: 0xFFFFFFFE
        // plus 0x4200 gives 0x41FE, and the last 10 bytes go to 0x83FE. The server must accept the
        // wrapped address as the continuation of the image.
        nand += static_cast<uint32_t>(fill);
        fill = 0;
        ram = 0;
      }
    }
  }

 public:
  // Builds one pipelined packet in either layout. The new form has a 32-bit length and the old a
  // 16-bit one, so the sequence and kind sit two bytes later in the new form. The frame has its
  // full fixed length whatever len is, with zeros behind short data. len must fit the data area,
  // because it also sets the size of the copy.
  static Bytes Packet(bool newForm, uint32_t offset, const uint8_t* p, uint32_t len, uint32_t seq,
                      uint32_t kind) {
    Bytes r(newForm ? kPipeLenNew : kPipeLenOld, 0);
    r[0] = DLOAD_QXK_CMD;
    r[1] = DLOAD_QXK_SUB_ASYNC_WRITE_CMD;
    PutLe32(&r[2], offset);
    if (newForm) {
      PutLe32(&r[6], len);
      PutLe32(&r[10], seq);
      PutLe32(&r[14], kind);
    } else {
      PutLe16(&r[6], static_cast<uint16_t>(len));
      PutLe32(&r[8], seq);
      PutLe32(&r[12], kind);
    }
    std::memcpy(&r[newForm ? kPipeHeaderNew : kPipeHeaderOld], p, len);
    return r;
  }

  // In an ordinary record seq is the last packet covered and step is how many packets the record
  // covers. In a lost-packet record err is 48 and step names the missing sequence instead.
  struct Record {
    uint32_t seq, step, err;
    uint8_t nandErr;
  };
  static Record Parse(const Bytes& r) {
    EXPECT_EQ(r.size(), kPipeRecordLen);
    // A frame of the wrong length gives a record of zeros, so the bytes below are not read past
    // its end. Those zeros look like a good record for sequence 0, but the EXPECT above has
    // already failed the test.
    if (r.size() != kPipeRecordLen) return {};
    return {GetLe32(&r[2]), GetLe32(&r[6]), GetLe32(&r[10]), r[14]};
  }

  // Sends the packets of a pipelined write one after the other (the phone does not care how many are in
  // flight) and collects the records; `faultAt` hits one packet with a fault, `skip` leaves one out.
  std::vector<Record> PipeWrite(const Bytes& img, bool newForm, std::optional<uint32_t> faultAt = {},
                                std::optional<FaultRule> fault = {}, std::optional<uint32_t> skip = {}) {
    constexpr uint32_t pkt = 16384;  // both forms carry 16384 bytes for AMSS and EFS GANG
    std::vector<Record> recs;
    uint32_t seq = 0;
    for (size_t off = 0; off < img.size(); off += pkt, ++seq) {
      const uint32_t len = static_cast<uint32_t>(std::min<size_t>(pkt, img.size() - off));
      // The end of the image is tested first, so an image that fits one packet is sent as
      // PIPE_FINAL and not PIPE_FIRST. 40000 bytes make three packets: 16384 as first, 16384 as
      // next and 7232 as final.
      const uint32_t kind = off + len == img.size() ? PIPE_FINAL : seq ? PIPE_NEXT : PIPE_FIRST;
      // `continue` still runs the loop's increments, so the packets after the gap keep their own
      // offsets and numbers, just as if this one had been lost on the way.
      if (skip && *skip == seq) continue;
      // Do rather than One, because a packet between two records is answered with nothing.
      auto out = Do(Packet(newForm, static_cast<uint32_t>(off), &img[off], len, seq, kind),
                    faultAt && *faultAt == seq ? fault : std::nullopt);
      for (auto& r : out) recs.push_back(Parse(r));
    }
    return recs;
  }

  CPhoneModel model{41};
  CRecorder rec;
  std::unique_ptr<IProtocolServer> server;
};

// ---- boot loader and programmer set-up ---------------------------------------------------------------

TEST_F(DloadServerTest, AnswersEachRequestAsThePhoneDoes) {
  const Bytes code{DLOAD_UNLOCK_F, 1, 2, 3, 4, 5, 6, 7, 8};
  // A three-byte prefix and 512 bytes of header. The phone checks the prefix: 2 in byte 1 is
  // accepted, 3 is refused.
  auto header = [](uint8_t cmd, uint8_t b1) {
    Bytes r(515, 0x33);
    r[0] = cmd;
    r[1] = b1;
    r[2] = 0;
    return r;
  };
  struct Case {
    const char* what;
    Bytes req;
    Bytes rsp;  // exact answer
    // Whether the server must also report the request through Error(). This is separate from the
    // answer: a finalize without an image is acknowledged yet reported, while the DIAG version
    // probe is refused without a report.
    bool hostMistake;
  } cases[] = {
      {"version", {DLOAD_VERREQ_F}, VersionResponse("BS_QX512A/BL1.00"), false},
      {"version with a stray byte", {DLOAD_VERREQ_F, 0}, Nak(NAK_INVALID_LEN), true},
      {"finalize without an image", {DLOAD_NAND_FINALIZE_F}, Ack(), true},
      {"unlock, right code", code, Ack(), false},
      {"unlock, wrong code", {DLOAD_UNLOCK_F, 1, 2, 3, 4, 5, 6, 7, 9}, Nak(NAK_BAD_SEC_CODE), true},
      {"unlock, short", {DLOAD_UNLOCK_F, 1, 2}, Nak(NAK_INVALID_LEN), true},
      {"trusted", {DLOAD_NAND_SEC_MODE, 1}, Ack(), false},
      {"security mode 2", {DLOAD_NAND_SEC_MODE, 2}, Nak(JnandReason(ERR_SECURE_BAD_MODE)), true},
      {"image code of DBL", ImageInit(15), Ack(), false},
      {"unknown image code", ImageInit(7), Nak(NAK_INVALID_DEST), true},
      {"OEMSBL header", header(DLOAD_NAND_OEMSBL_HEADER_F, 2), Ack(), false},
      {"AMSS header with a wrong prefix", header(DLOAD_NAND_AMSS_HEADER_F, 3), Nak(NAK_INVALID_CMD), true},
      {"unknown command", {0x77}, Nak(NAK_INVALID_CMD), true},
      {"DIAG version probe", {0x00}, Nak(NAK_INVALID_CMD), false},
      {"unknown 0x50 sub-command", {DLOAD_QXK_CMD, 0x55}, Nak(NAK_INVALID_CMD), true},
      {"GetCommMode", {DLOAD_QXK_CMD, DLOAD_QXK_SUB_COMM_MODE_CMD}, {0x50, 0x12, 2, 0, 0, 0}, false},
      {"BCPL status", {DLOAD_QXK_CMD, DLOAD_QXK_SUB_BCPL_STATUS_CMD}, {0x50, 0x07, 0}, false},
      {"GetParameters too long", {DLOAD_QXK_CMD, DLOAD_QXK_SUB_GET_PARAM_CMD, 0}, Nak(NAK_INVALID_LEN), true},
      {"empty frame", {}, Nak(NAK_INVALID_LEN), true},
  };
  // The cases run in order within one session, so a later one meets the state the earlier ones
  // left.
  for (const auto& c : cases) {
    rec.errors.clear();
    EXPECT_EQ(One(c.req), c.rsp) << c.what;
    EXPECT_EQ(!rec.errors.empty(), c.hostMistake) << c.what;
  }
  // The wrong and the short unlock came after the right one, so this shows that a refused unlock
  // does not lock the programmer again. In the same way the refused security mode 2 leaves trusted
  // mode at 1.
  EXPECT_TRUE(model.dloadUnlocked);
  EXPECT_EQ(model.trustedMode, 1);
  EXPECT_EQ(model.nand.at("OEMSBL HEADER").data, Bytes(512, 0x33));
  EXPECT_EQ(model.currentImage, "OEMSBL") << "the header announces its image";
}

TEST_F(DloadServerTest, ParametersStepRecordAndIdentityUseTheirLayouts) {
  model.params = ParamBlock{7, 0x4200, 0x42};
  const Bytes p = One({DLOAD_QXK_CMD, DLOAD_QXK_SUB_GET_PARAM_CMD});
  ASSERT_EQ(p.size(), 40u);
  EXPECT_EQ(p[2], 7);
  // The 32-bit packet parameter lies unaligned at bytes 35 to 38, low byte first, and the block's
  // last field follows in byte 39.
  EXPECT_EQ(GetLe32(&p[35]), 0x4200u);
  EXPECT_EQ(p[39], 0x42);

  // Set then get: the record survives in the model and the get carries the extra word.
  model.step.wExtra = 0x1234;
  // The answer to a set is 10 bytes with the stored step in front. The answer to a get is 12
  // bytes, because the extra word goes in at offset 6: 0x1234 appears as 34 12. The set leaves
  // wExtra as the model had it.
  EXPECT_EQ(One({DLOAD_STEP_CMD, DLOAD_SET_CURRENT_STEP, 12, 0, 1, 0}),
            (Bytes{0x60, 0x01, 12, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(One({DLOAD_STEP_CMD, DLOAD_GET_CURRENT_STEP}),
            (Bytes{0x60, 0x00, 12, 0, 1, 0, 0x34, 0x12, 0, 0, 0, 0}));
  EXPECT_EQ(model.step.wStep, 12);
  EXPECT_EQ(One({DLOAD_STEP_CMD, 7}), Nak(NAK_INVALID_CMD));

  Bytes req(kFactoryInfoLen, 0);
  req[0] = DLOAD_QXK_CMD;
  req[1] = DLOAD_QXK_SUB_FACTORY_INFO_CMD;
  const Bytes f = One(req);
  ASSERT_EQ(f.size(), 149u);
  // The IMEI is 15 characters at bytes 2 to 16 with no terminator, so it is cut out by position.
  // The factory text from byte 17 on ends with a zero byte, and the 32-bit status fills the last
  // four bytes, 145 to 148.
  EXPECT_EQ(std::string(f.begin() + 2, f.begin() + 17), DefaultImei(41));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[17])), DefaultFactoryInfo(41));
  EXPECT_EQ(GetLe32(&f[145]), 0u);
  // Another selector: valid, without the factory text (the host reads it as "DLOAD_UNDEFINED_2").
  req[2] = 1;
  const Bytes f1 = One(req);
  ASSERT_EQ(f1.size(), 149u);
  EXPECT_EQ(GetLe32(&f1[145]), 0u);
  EXPECT_EQ(f1[17], 0);
  // Factory information not active: status not 0.
  model.nv.at(NV_FACTORY_INFO_I).active = false;
  req[2] = 0;
  // The frame One returns is a temporary that lives until the end of this statement, so the
  // pointer into it holds for the read.
  EXPECT_NE(GetLe32(&One(req)[145]), 0u);
}

TEST_F(DloadServerTest, PartitionTableIsRefusedUnlessForcedWhenSoConfigured) {
  const auto table = Table;
  const Bytes refused = Nak(JnandReason(ERR_PARTI_NOMATCH));
  struct Case {
    const char* what;
    bool needsForce;
    bool fault;
    uint8_t force;
    Bytes rsp;
  } cases[] = {
      {"plain phone, unforced", false, false, 0, Ack()},
      {"needs force, unforced", true, false, 0, refused},
      {"needs force, forced", true, false, 1, Ack()},
      {"refuse-partition fault, forced", false, true, 1, refused},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the check below shows what this request did and not what an earlier
    // table left behind. The expected flag follows from the answer: set on an ACK, still false on
    // a refusal.
    model.partitionTableSet = false;
    model.config.partitionNeedsForce = c.needsForce;
    const auto fault = c.fault ? std::optional(MakeFault(FaultKind::RefusePartition)) : std::nullopt;
    EXPECT_EQ(One(table(c.force, 0xA5), fault), c.rsp) << c.what;
    EXPECT_EQ(model.partitionTableSet, c.rsp == Ack()) << c.what;
  }
  EXPECT_EQ(model.partitionTable, Bytes(512, 0xA5));
  // The force flag does not help here: the content is judged on its own, with a different reason
  // from the one for a table that doesn't match.
  EXPECT_EQ(One(table(1, 0)), Nak(JnandReason(ERR_PARTI_INVALID))) << "an all-zero table";
}

TEST_F(DloadServerTest, ResetRestartsIntoNormalModeAfterTheConfiguredDelay) {
  model.config.resetMs = 1234;
  EXPECT_EQ(One({DLOAD_RESET_F}), Ack());
  // An empty optional compares unequal to any mode, so this also fails when the server never asked
  // for a switch.
  EXPECT_EQ(rec.switched, PhoneMode::Normal);
  EXPECT_EQ(rec.switchMs, 1234u);
  EXPECT_EQ(model.dloadResets, 1u);
}

TEST_F(DloadServerTest, OriginalBootLoaderRefusesProgrammerCommandsUntilUnlocked) {
  // The default phone: every entry into download mode locks the programmer again.
  server->OnStart(model);
  // SetUp had already unlocked the phone, so this refusal proves that OnStart locked it again.
  EXPECT_EQ(One({DLOAD_NAND_SEC_MODE, 1}), Nak(NAK_NO_SEC_CODE));
  EXPECT_EQ(One(ImageInit(5)), Nak(NAK_NO_SEC_CODE));
  // Version requests are answered while the phone is locked.
  EXPECT_EQ(One({DLOAD_VERREQ_F})[0], DLOAD_VERRSP_F);
  EXPECT_EQ(One({DLOAD_UNLOCK_F, 1, 2, 3, 4, 5, 6, 7, 9}), Nak(NAK_BAD_SEC_CODE)) << "wrong code";
  EXPECT_EQ(One({DLOAD_NAND_SEC_MODE, 1}), Nak(NAK_NO_SEC_CODE));
  EXPECT_EQ(One({DLOAD_UNLOCK_F, 1, 2, 3, 4, 5, 6, 7, 8}), Ack());
  EXPECT_EQ(One({DLOAD_NAND_SEC_MODE, 1}), Ack());
  // A phone set up without that boot loader takes them at once.
  model.config.bootLoaderIsOriginal = false;
  // A new session is needed for the check below: the one above is already unlocked and would
  // accept the command whatever the setting says.
  server->OnStart(model);
  EXPECT_EQ(One({DLOAD_NAND_SEC_MODE, 1}), Ack());
}

TEST_F(DloadServerTest, AFreshSessionRefusesWritesUntilTrustedModeAndPartitionTable) {
  const Bytes data = Pattern(4096, 2);
  Bytes header(515, 0x33);
  header[0] = DLOAD_NAND_AMSS_HEADER_F;
  header[1] = 2;
  header[2] = 0;
  // The requests are the kind the phone takes once it is set up, so a refusal here comes from the
  // missing set-up step and not from a bad length or field.
  const std::vector<Bytes> gated = {ImageInit(5),
                                    {DLOAD_NAND_PBL_F},
                                    header,
                                    MasterRomHeader(),
                                    {DLOAD_QXK_CMD, DLOAD_QXK_SUB_APPS_CMD, 0, 0, 0},
                                    Block(0, data.data(), 4096, 4096),
                                    Program(0x30000, 4096),
                                    {DLOAD_NAND_FINALIZE_F}};
  auto expectRefused = [&](JnandError e) {
    for (const auto& req : gated) {
      rec.errors.clear();
      EXPECT_EQ(One(req), Nak(JnandReason(e))) << "request " << int(req[0]);
      EXPECT_FALSE(rec.errors.empty()) << "request " << int(req[0]);
    }
    // The RAM program command answers in its own layout rather than with a NAK: the reason goes in
    // byte 2 and a 32-bit status of 1 follows. That is why it isn't in the list above.
    EXPECT_EQ(One({DLOAD_QXK_CMD, DLOAD_QXK_SUB_RAM_PROGRAM_CMD}),
              (Bytes{DLOAD_QXK_CMD, DLOAD_QXK_SUB_RAM_PROGRAM_CMD, e, 1, 0, 0, 0}));
  };
  // A power-up: the trusted mode and the partition table of the session before are gone.
  server->OnStart(model);
  EXPECT_FALSE(model.partitionTableSet);
  EXPECT_FALSE(model.partitionTable.empty()) << "the table itself stays in NAND";
  ASSERT_EQ(One({DLOAD_UNLOCK_F, 1, 2, 3, 4, 5, 6, 7, 8}), Ack());
  expectRefused(ERR_SEC_BAD_ORDER);
  EXPECT_EQ(One(Table(0, 1)), Nak(JnandReason(ERR_SEC_BAD_ORDER))) << "table before the security mode";
  ASSERT_EQ(One({DLOAD_NAND_SEC_MODE, 1}), Ack());
  // The same requests now give another reason. The missing security mode is reported before the
  // missing table, so ERR_PARTI_NOT_RCVD shows up once the mode is set.
  expectRefused(ERR_PARTI_NOT_RCVD);
  EXPECT_TRUE(model.nand.empty()) << "nothing refused reached NAND";
  ASSERT_EQ(One(Table(0, 1)), Ack());
  EXPECT_EQ(One(ImageInit(5)), Ack());
}

TEST_F(DloadServerTest, BootLoadersAnnouncedWhileBcplIsOnAreRecorded) {
  model.bcplOn = true;
  for (uint32_t code : {15u, 16u, 17u}) {
    rec.errors.clear();
    EXPECT_EQ(One(ImageInit(code)), Ack());
    // Announcing a boot loader is acknowledged all the same; the report is the one sign of it.
    // ASSERT is used because the next line reads errors[0].
    ASSERT_EQ(rec.errors.size(), 1u) << code;
    EXPECT_NE(rec.errors[0].find("BCPL"), std::string::npos);
  }
  rec.errors.clear();
  EXPECT_EQ(One(ImageInit(21)), Ack());
  EXPECT_TRUE(rec.errors.empty()) << "the logo is no boot loader";
}

TEST_F(DloadServerTest, BadFrameIsAnsweredWithInvalidFcs) {
  rec.sent.clear();
  server->OnBadFrame(model, Bytes{1, 2, 3}, rec);
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0], Nak(NAK_INVALID_FCS));
}

// ---- block write ----------------------------------------------------------------------------------------

TEST_F(DloadServerTest, BlockWriteStoresEachImageAtItsPlace) {
  struct Case {
    const char* what;
    Bytes announce;  // empty: found by its NAND address
    const char* image;
    uint32_t nand;
    size_t size, block;
  } cases[] = {
      {"DBL of 4097 bytes: a 1-byte second block", ImageInit(15), "DBL", 1, 4097, 4096},
      {"AMSS of 0x8000 bytes: two program steps", ImageInit(5), "AMSS", 0x30000, 0x8000, 4096},
      {"EFS GANG without announcement", {}, "EFS GANG", 0x01400000, 70000, 4096},
      {"unannounced image at address 1: named by its address", {}, "NAND 0x00000001", 1, 5000, 4096},
      {"MASTER ROM: 4224-byte blocks, address wraps", MasterRomHeader(), "MASTER ROM", 0xFFFFFFFE,
       0x4200 * 2 + 10, 4224},
  };
  // Each image gets its own seed, so bytes left over from an earlier case can't pass for the new
  // ones.
  uint32_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec.errors.clear();
    if (!c.announce.empty()) {
      ASSERT_EQ(One(c.announce), Ack());
    }
    const Bytes img = Pattern(c.size, ++seed);
    BlockWrite(img, c.nand, c.block);
    ASSERT_EQ(One({DLOAD_NAND_FINALIZE_F}), Ack());
    const NandImage& n = model.nand.at(c.image);
    EXPECT_EQ(n.data, img);
    EXPECT_TRUE(n.Complete());
    EXPECT_TRUE(n.finalized);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
  }
}

TEST_F(DloadServerTest, BlockWriteRefusesWhatWouldStoreWrongBytes) {
  const Bytes data = Pattern(4096, 3);
  struct Case {
    const char* what;
    std::vector<Bytes> before;  // all acknowledged
    Bytes req;
    std::optional<FaultRule> fault;
    Bytes rsp;
    // The total after the refused request. The hole case keeps the 4096 bytes of its first program
    // step: 0x30000 to 0x30FFF are filled and the refused step at 0x32000 would skip 0x1000 bytes.
    // The MASTER ROM case keeps 256, because its header frame alone already stores that much.
    size_t stored = 0;  // NAND bytes the acknowledged requests stored
  } cases[] = {
      {"announced image programmed at a wrong address",
       {ImageInit(5), Block(0, data.data(), 4096, 4096)},
       Program(0x40000, 4096),
       {},
       Nak(NAK_INVALID_DEST)},
      {"program of bytes never written",
       {ImageInit(5), Block(0, data.data(), 4096, 4096)},
       Program(0x30000, 4097),
       {},
       Nak(NAK_INVALID_LEN)},
      {"program leaving a hole",
       {ImageInit(5), Block(0, data.data(), 4096, 4096), Program(0x30000, 4096),
        Block(0, data.data(), 4096, 4096)},
       Program(0x30000 + 8192, 4096),
       {},
       Nak(NAK_INVALID_DEST),
       4096},
      {"block past the RAM buffer", {}, Block(0x4000, data.data(), 4096, 4096), {}, Nak(NAK_INVALID_DEST)},
      {"block length field shorter than the block",
       {ImageInit(5)},
       Block(0, data.data(), 100, 100),
       {},
       Nak(NAK_INVALID_LEN)},
      {"MASTER ROM block of 4096 bytes",
       {MasterRomHeader()},
       Block(0, data.data(), 4096, 4096),
       {},
       Nak(NAK_INVALID_LEN),
       256},
      {"block off a block boundary", {}, Block(0x800, data.data(), 4096, 4096), {}, Nak(NAK_INVALID_DEST)},
      {"block length field and request disagree",
       {},
       Bytes{DLOAD_WRITE_F, 0, 0, 0, 0, 4, 1, 2},
       {},
       Nak(NAK_INVALID_LEN)},
      {"write-error fault on a program step",
       {ImageInit(5), Block(0, data.data(), 4096, 4096)},
       Program(0x30000, 4096),
       MakeFault(FaultKind::WriteError),
       Nak(JnandReason(ERR_WRITE_FAIL))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each case, so blocks in the RAM buffer or an announced image from the case
    // before have no effect. The images in the model are cleared separately to let the byte count
    // start at 0.
    Start();
    model.nand.clear();
    for (const auto& b : c.before) ASSERT_EQ(One(b), Ack());
    EXPECT_EQ(One(c.req, c.fault), c.rsp);
    // Nothing beyond what was acknowledged before reached NAND.
    size_t stored = 0;
    // Summed over all images, so bytes stored under an unexpected name are counted as well.
    for (const auto& [name, img] : model.nand) stored += img.data.size();
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(DloadServerTest, RetriesAfterALostAnswerAreAnsweredAgain) {
  // The host sends a request again when the answer it waited for was lost or damaged.
  const Bytes img = Pattern(16384 * 2 + 5, 8);
  ASSERT_EQ(One(ImageInit(21)), Ack());
  // Four blocks of 0x1000 fill the 0x4000-byte buffer. The program step is then sent twice, and
  // the size of the stored logo shows that the second one appended nothing.
  for (uint32_t ram = 0; ram < 0x4000; ram += 0x1000)
    ASSERT_EQ(One(Block(ram, &img[ram], 0x1000, 0x1000)), Ack());
  ASSERT_EQ(One(Program(0x10000, 0x4000)), Ack());
  EXPECT_EQ(One(Program(0x10000, 0x4000)), Ack()) << "repeated program step";
  ASSERT_EQ(One({DLOAD_NAND_FINALIZE_F}), Ack());
  EXPECT_EQ(One({DLOAD_NAND_FINALIZE_F}), Ack()) << "repeated finalize";
  EXPECT_EQ(model.nand.at("FLEXIBLE LOGO").data, Bytes(img.begin(), img.begin() + 0x4000));

  model.params.dwPacketParam = 0x4200;
  // With a step of 1 each packet has its own record, so a missing answer can only be the lost
  // record and not a packet that had none to give.
  model.config.ackStep = 1;
  ASSERT_EQ(One(ImageInit(5)), Ack());
  const Bytes p0 = Packet(true, 0, &img[0], 16384, 0, PIPE_FIRST);
  const Bytes p1 = Packet(true, 16384, &img[16384], 16384, 1, PIPE_NEXT);
  const Bytes p2 = Packet(true, 32768, &img[32768], 5, 2, PIPE_FINAL);
  EXPECT_EQ(Parse(One(p0)).seq, 0u);
  // AckLost takes away the answer and not the data. The server therefore has to recognise p1 when
  // it comes again and answer it without storing it a second time, or the image compared at the
  // end would differ.
  EXPECT_TRUE(Do(p1, MakeFault(FaultKind::AckLost)).empty()) << "stored, its record lost";
  EXPECT_EQ(Parse(One(p1)).seq, 1u) << "the host's retry gets the record";
  EXPECT_EQ(Parse(One(p1)).seq, 1u) << "and again";
  EXPECT_TRUE(Do(p2, MakeFault(FaultKind::AckLost)).empty()) << "final packet stored, its record lost";
  EXPECT_EQ(Parse(One(p2)).seq, 2u) << "repeated final packet";
  EXPECT_EQ(Parse(One(p2)).seq, 2u) << "and again";
  EXPECT_EQ(model.nand.at("AMSS").data, img);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
}

// ---- RAM download ---------------------------------------------------------------------------------------

TEST_F(DloadServerTest, RamDownloadProgramsTheImageItWasGiven) {
  const Bytes img = Pattern(20000, 9);
  Bytes init(kRamInitLen, 0);
  init[0] = DLOAD_QXK_CMD;
  init[1] = DLOAD_QXK_SUB_RAM_INIT_CMD;
  // 20000 bytes are announced. They go out as blocks of 8192, 8192 and 3616, and the announced
  // size is the limit the later checks lean on.
  PutLe32(&init[2], static_cast<uint32_t>(img.size()));
  init[6] = 0xAB;  // first header byte
  const Bytes ri = One(init);
  ASSERT_EQ(ri.size(), 11u);
  // The answer carries the size of the phone's RAM region at byte 2 and a 32-bit status at byte 7,
  // where 0 means the announcement was taken.
  EXPECT_EQ(GetLe32(&ri[2]), model.config.ziRegionSize);
  EXPECT_EQ(GetLe32(&ri[7]), 0u);
  EXPECT_EQ(model.ram.header.at(0), 0xAB);

  auto block = [&](uint32_t off, uint16_t len) {
    Bytes r(kRamWriteLen, 0);
    r[0] = DLOAD_QXK_CMD;
    r[1] = DLOAD_QXK_SUB_RAM_WRITE_CMD;
    PutLe32(&r[2], off);
    PutLe16(&r[6], len);
    // The copy stops at the end of the image even when len says more. The case with 8192 bytes at
    // offset 16384 needs this: it claims to reach 24576, but just 3616 bytes are there to copy.
    std::memcpy(&r[8], &img[off], std::min<size_t>(len, img.size() - off));
    return r;
  };
  const Bytes program{DLOAD_QXK_CMD, DLOAD_QXK_SUB_RAM_PROGRAM_CMD};
  EXPECT_EQ(One(block(0, 8192)), (Bytes{0x50, 0x02, 0, 0, 0, 0}));
  EXPECT_EQ(One(block(8192, 8192)), (Bytes{0x50, 0x02, 0, 0, 0, 0}));
  // Programming with the last block missing would store a truncated image: refused.
  EXPECT_NE(GetLe32(&One(program)[3]), 0u);
  EXPECT_NE(GetLe32(&One(block(16384, 8192))[2]), 0u) << "block past the announced size";
  // The fault's value comes back as the error code. The same block is accepted on the next line,
  // so a failed write leaves the download open for a retry.
  EXPECT_EQ(GetLe32(&One(block(16384, 3616), MakeFault(FaultKind::WriteError, 77))[2]), 77u);
  EXPECT_EQ(One(block(16384, 3616)), (Bytes{0x50, 0x02, 0, 0, 0, 0}));
  EXPECT_EQ(One(program), (Bytes{0x50, 0x04, 0, 0, 0, 0, 0}));
  EXPECT_EQ(model.nand.at("AMSS").data, img);
  // The RAM program command finalizes the image by itself; no DLOAD_NAND_FINALIZE_F was sent.
  EXPECT_TRUE(model.nand.at("AMSS").finalized);

  // An image beyond the phone's region: answered with the region's size, nothing taken.
  PutLe32(&init[2], model.config.ziRegionSize + 1);
  EXPECT_EQ(GetLe32(&One(init)[2]), model.config.ziRegionSize);
  // The refused announcement also ends the earlier download, so a block that was fine before is
  // now answered with an error.
  EXPECT_FALSE(model.ram.initialised);
  EXPECT_NE(GetLe32(&One(block(0, 8192))[2]), 0u);
}

// ---- what was written -----------------------------------------------------------------------------------

TEST(WrittenRangesTest, MarksMergeAndTheFirstHoleIsFound) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> marks;
    std::vector<uint64_t> fresh;                 // what each mark newly covered
    std::vector<std::optional<uint64_t>> holes;  // FirstHole(0, 100), (10, 20), (50, 60)
  } const cases[] = {
      {"nothing written", {}, {}, {0, 10, 50}},
      {"in order, touching ranges merge", {{0, 10}, {10, 20}, {20, 100}}, {10, 10, 80}, {{}, {}, {}}},
      {"out of order with a gap", {{20, 30}, {0, 10}}, {10, 10}, {10, 10, 50}},
      {"a gap filled later", {{0, 10}, {20, 100}, {10, 20}}, {10, 80, 10}, {{}, {}, {}}},
      {"a repeat covers nothing new", {{0, 16}, {0, 16}, {8, 24}}, {16, 0, 8}, {24, {}, 50}},
      {"one mark over several ranges", {{10, 12}, {14, 16}, {50, 51}, {5, 55}}, {2, 2, 1, 45}, {0, {}, 55}},
      {"an empty mark", {{5, 5}}, {0}, {0, 10, 50}},
  };
  for (const auto& c : cases) {
    CWrittenRanges w;
    for (size_t i = 0; i < c.marks.size(); ++i)
      EXPECT_EQ(w.Mark(c.marks[i].first, c.marks[i].second), c.fresh[i]) << c.what << ", mark " << i;
    EXPECT_EQ(w.FirstHole(0, 100), c.holes[0]) << c.what;
    EXPECT_EQ(w.FirstHole(10, 20), c.holes[1]) << c.what;
    EXPECT_EQ(w.FirstHole(50, 60), c.holes[2]) << c.what;
  }
  NandImage img;
  const Bytes b = Pattern(300, 1);
  img.WriteAt(200, b.data() + 200, 100);
  EXPECT_FALSE(img.Complete()) << "bytes 0-199 never written";
  EXPECT_EQ(img.data.size(), 300u);
  img.WriteAt(0, b.data(), 200);
  EXPECT_TRUE(img.Complete());
  EXPECT_EQ(img.data, b);
}

// ---- pipelined write ------------------------------------------------------------------------------------

TEST_F(DloadServerTest, RecordsCoverThePacketsSinceThePreviousRecord) {
  struct Case {
    const char* what;
    bool newForm;
    uint32_t ackStep;
    size_t size;
    // A record leaves when ackStep packets have gathered since the last one, or at the final
    // packet with whatever is left. For 31 packets and a step of 25, sequence 24 covers 0 to 24
    // and sequence 30 covers the other 6.
    std::vector<std::pair<uint32_t, uint32_t>> recs;  // sequence, packets covered
  } cases[] = {
      {"first form, 40000 bytes: the final record is sequence 2, step 3", false, 25, 40000, {{2, 3}}},
      // The phone's step is its own: it knows nothing of the host's window.
      {"first form, step 25 above the host's window", false, 25, 16384 * 31, {{24, 25}, {30, 6}}},
      {"first form, step 4", false, 4, 16384 * 8, {{3, 4}, {7, 4}}},
      {"second form, step 10", true, 10, 16384 * 11 + 1, {{9, 10}, {11, 2}}},
      {"second form, the default step of 7", true, 7, 16384 * 15, {{6, 7}, {13, 7}, {14, 1}}},
      {"second form, a record per packet", true, 1, 16384 * 3, {{0, 1}, {1, 1}, {2, 1}}},
      {"second form, one record per window, size a multiple of the packet",
       true,
       25,
       16384 * 26,
       {{24, 25}, {25, 1}}},
  };
  uint32_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec.errors.clear();
    // This parameter decides which packet form the phone accepts: 0x4200 for the new one, 0x1000
    // for the old. It has to agree with the form handed to PipeWrite.
    model.params.dwPacketParam = c.newForm ? 0x4200 : 0x1000;
    model.config.ackStep = c.ackStep;
    // Announcing the image again starts the sequence at 0 and replaces the AMSS of the case
    // before. Without it the first packet would be taken as part of the previous write.
    ASSERT_EQ(One(ImageInit(5)), Ack());
    const Bytes img = Pattern(c.size, ++seed);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& r : PipeWrite(img, c.newForm)) {
      got.emplace_back(r.seq, r.step);
      EXPECT_EQ(r.err, 0u);
    }
    EXPECT_EQ(got, c.recs);
    EXPECT_EQ(model.nand.at("AMSS").data, img);
    EXPECT_TRUE(model.nand.at("AMSS").finalized);
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
  }
}

TEST_F(DloadServerTest, ARepeatedPacketGetsTheRecordOfWhatThePhoneReached) {
  // Step 7: packets 0..2 carry no record. The host's repeat of packet 2 (its wait ran out) is answered
  // with a record for 0..2 now; a second repeat with that record again; neither stores the data again.
  model.params.dwPacketParam = 0x4200;
  model.config.ackStep = 7;
  ASSERT_EQ(One(ImageInit(5)), Ack());
  const Bytes img = Pattern(16384 * 10, 3);
  for (uint32_t seq = 0; seq < 3; ++seq)
    EXPECT_TRUE(
        Do(Packet(true, seq * 16384, &img[seq * 16384], 16384, seq, seq ? PIPE_NEXT : PIPE_FIRST)).empty());
  // The data alone would not show a second write of the same bytes, so the count of write
  // operations is compared too.
  const uint32_t writes = model.nand.at("AMSS").writeOps;
  const Bytes p2 = Packet(true, 2 * 16384, &img[2 * 16384], 16384, 2, PIPE_NEXT);
  for (int i = 0; i < 2; ++i) {
    const Record r = Parse(One(p2));
    EXPECT_EQ(r.seq, 2u) << i;
    EXPECT_EQ(r.step, 3u) << i;
    EXPECT_EQ(r.err, 0u) << i;
  }
  EXPECT_EQ(model.nand.at("AMSS").writeOps, writes);
  // The next records count from the repeat's record: packets 3..9, the final one covering 7.
  for (uint32_t seq = 3; seq < 9; ++seq)
    EXPECT_TRUE(Do(Packet(true, seq * 16384, &img[seq * 16384], 16384, seq, PIPE_NEXT)).empty()) << seq;
  // Packet 9 is both the seventh since the repeat's record and the final one. Had the repeat not
  // restarted the count, packet 6 would have completed a step of 7 and the loop above would have
  // seen a record.
  const Record fin = Parse(One(Packet(true, 9 * 16384, &img[9 * 16384], 16384, 9, PIPE_FINAL)));
  EXPECT_EQ(fin.seq, 9u);
  EXPECT_EQ(fin.step, 7u);
  EXPECT_EQ(model.nand.at("AMSS").data, img);
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
}

TEST_F(DloadServerTest, APipelinedPacketOfTheOtherFormIsRefusedAndNotStored) {
  const Bytes img = Pattern(16384 * 2, 6);
  for (const bool phoneNew : {true, false}) {
    rec.errors.clear();
    model.params.dwPacketParam = phoneNew ? 0x4200 : 0x1000;
    // Removed so that data from the other round can't be mistaken for something this packet
    // stored.
    model.nand.erase("AMSS");
    ASSERT_EQ(One(ImageInit(5)), Ack());
    const Record r = Parse(One(Packet(!phoneNew, 0, img.data(), 16384, 0, PIPE_FIRST)));
    EXPECT_NE(r.err, 0u) << phoneNew;
    EXPECT_FALSE(rec.errors.empty()) << phoneNew;
    // Both outcomes are accepted: no entry for the image, or an entry the announcement made that
    // holds no bytes.
    EXPECT_TRUE(!model.nand.count("AMSS") || model.nand.at("AMSS").data.empty()) << phoneNew;
  }
}

TEST_F(DloadServerTest, PipelinedWriteReportsLostPacketsAndWriteErrors) {
  const Bytes img = Pattern(16384 * 6, 4);
  struct Case {
    const char* what;
    std::optional<uint32_t> faultAt;
    std::optional<FaultRule> fault;
    std::optional<uint32_t> skip;
    // seq is the packet at which the phone noticed the trouble. With packet 2 left out, packet 3
    // arrives while 2 is expected, which gives {3, 2, 48, 0}. For a write error step is the
    // configured 25, err is the fault's value, and nandErr is the fault's reason or ERR_WRITE_FAIL
    // when none was given.
    Record expect;  // the one record
  } cases[] = {
      {"lost-packet fault", 3, MakeFault(FaultKind::LostPacket), {}, {3, 3, 48, 0}},
      {"lost-packet fault naming the sequence", 3, MakeFault(FaultKind::LostPacket, 2), {}, {3, 2, 48, 0}},
      {"a packet that never came", {}, {}, 2, {3, 2, 48, 0}},
      {"write-error fault", 4, MakeFault(FaultKind::WriteError, 5), {}, {4, 25, 5, ERR_WRITE_FAIL}},
      {"write-error fault with a NAND error number",
       4,
       MakeFault(FaultKind::WriteError, 5, 0x1B),
       {},
       {4, 25, 5, 0x1B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model.params.dwPacketParam = 0x4200;
    model.config.ackStep = 25;
    ASSERT_EQ(One(ImageInit(9)), Ack());
    const auto recs = PipeWrite(img, true, c.faultAt, c.fault, c.skip);
    // After the error record the phone drops the rest of the host's window.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].seq, c.expect.seq);
    EXPECT_EQ(recs[0].step, c.expect.step);
    EXPECT_EQ(recs[0].err, c.expect.err);
    EXPECT_EQ(recs[0].nandErr, c.expect.nandErr);
    // The final packet was among those dropped, so nothing closed the image.
    EXPECT_FALSE(model.nand.at("EFS GANG").finalized);
  }
}

TEST_F(DloadServerTest, RecordFaultsChangeOnlyTheRecords) {
  const Bytes img = Pattern(16384 * 30, 6);
  struct Case {
    const char* what;
    uint32_t faultAt;
    FaultRule fault;
    // Packet 24 completes the first step of 25. Losing its record still restarts the count, so the
    // final record covers 5, packets 25 to 29. A fault on packet 3 finds no record to act on and
    // waits for the one at 24, although Do has withdrawn it by then. A misnumbered record shows
    // one more than its sequence, 25 for 24, or the value given.
    std::vector<std::pair<uint32_t, uint32_t>> recs;  // sequence shown, packets covered
    std::vector<uint32_t> delays;
  } cases[] = {
      {"ack-lost on a packet with a record", 24, MakeFault(FaultKind::AckLost), {{29, 5}}, {}},
      {"ack-lost on a packet without one: the next record", 3, MakeFault(FaultKind::AckLost), {{29, 5}}, {}},
      {"ack-misnumber: a sequence gap", 24, MakeFault(FaultKind::AckMisnumber), {{25, 25}, {29, 5}}, {}},
      {"ack-misnumber to sequence 1", 10, MakeFault(FaultKind::AckMisnumber, 1), {{1, 25}, {29, 5}}, {}},
      {"ack-late", 24, MakeFault(FaultKind::AckLate, {}, 0, 700), {{24, 25}, {29, 5}}, {700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model.params.dwPacketParam = 0x4200;
    model.config.ackStep = 25;
    // Do clears just the sent frames, so delays from the case before would be counted here.
    rec.delays.clear();
    ASSERT_EQ(One(ImageInit(5)), Ack());
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& r : PipeWrite(img, true, c.faultAt, c.fault)) got.emplace_back(r.seq, r.step);
    EXPECT_EQ(got, c.recs);
    EXPECT_EQ(rec.delays, c.delays);
    EXPECT_EQ(model.nand.at("AMSS").data, img) << "every packet stored";
  }

  // A slow programmer: the record leaves once every packet it covers is written, 1 s each.
  model.config.packetDelayMs = 1000;
  rec.delays.clear();
  ASSERT_EQ(One(ImageInit(5)), Ack());
  const auto recs = PipeWrite(Pattern(16384 * 25, 7), true);
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(rec.delays.size(), 1u);
  // 25 packets of 1000 ms come to 25000 at most. The check allows a range below that instead of
  // asking for the exact sum.
  EXPECT_GE(rec.delays[0], 20000u);
  EXPECT_LE(rec.delays[0], 25000u);
}

TEST_F(DloadServerTest, PipelinedPacketsAreCheckedBeforeTheyAreWritten) {
  model.params.dwPacketParam = 0x4200;
  const Bytes d = Pattern(16384, 1);
  // For packets that must be answered straight away. A good packet short of the step gets no
  // record, so the accepted ones below go through Do.
  auto rec1 = [&](const Bytes& req) { return Parse(One(req)); };
  // No announcement yet.
  EXPECT_EQ(rec1(Packet(true, 0, d.data(), 16384, 0, PIPE_FIRST)).err, 1u);
  ASSERT_EQ(One(ImageInit(5)), Ack());
  EXPECT_TRUE(Do(Packet(true, 0, d.data(), 16384, 0, PIPE_FIRST)).empty());
  // Wrong offset for packet 1.
  EXPECT_EQ(rec1(Packet(true, 100, d.data(), 16384, 1, PIPE_NEXT)).nandErr, ERR_ADDR_REVERSE);
  // After an error record the phone drops what follows in the same write, so the next check needs
  // a fresh announcement and a good packet 0.
  ASSERT_EQ(One(ImageInit(5)), Ack());
  EXPECT_TRUE(Do(Packet(true, 0, d.data(), 16384, 0, PIPE_FIRST)).empty());
  Bytes tooLong = Packet(true, 16384, d.data(), 16384, 1, PIPE_NEXT);
  // The length is changed after the packet is built, because Packet would otherwise try to copy
  // that many bytes. The fields end at byte 18 of a 16914-byte frame, which leaves 16896 for data,
  // so 16897 is the smallest length that is too long.
  PutLe32(&tooLong[6], 16897);
  EXPECT_EQ(rec1(tooLong).nandErr, ERR_PAST_SPANS_END);
  // A packet of neither length is refused outright.
  Bytes odd(100, 0);
  odd[0] = DLOAD_QXK_CMD;
  odd[1] = DLOAD_QXK_SUB_ASYNC_WRITE_CMD;
  EXPECT_EQ(One(odd), Nak(NAK_INVALID_LEN));
  // The one packet accepted since the last announcement is all that was stored; the refused ones
  // added nothing.
  EXPECT_EQ(model.nand.at("AMSS").data.size(), 16384u);
}

// ---- raw frames -----------------------------------------------------------------------------------------

TEST(DloadRequestLength, KnowsEveryRequestAndALowerBoundWhileUndecided) {
  struct Case {
    Bytes head;
    bool newForm;
    // While the header is incomplete this is the least the request can be, and it grows as bytes
    // arrive. 0x01 alone gives 6, the block header; with the length field 0x1000 it becomes 6 +
    // 4096 = 4102, and with 0x1080 it is 4230. No value means the first bytes don't belong to a
    // known request.
    std::optional<size_t> len;
  } cases[] = {
      {{0x01}, false, 6},
      {{0x01, 0, 0x10, 0, 0x10, 0x00}, false, 4102},
      {{0x01, 0, 0, 0, 0x10, 0x80}, false, 4230},
      {{0x0B}, false, 9},
      {{0x21}, false, 9},
      {{0x40}, false, 516},
      {{0x44}, false, 515},
      {{0x49}, false, 265},
      {{0x48}, false, 2},
      {{0x50}, false, 2},
      {{0x50, 0x10}, false, 16464},
      {{0x50, 0x10}, true, 16914},
      {{0x50, 0x02}, false, 8200},
      {{0x50, 0x18}, false, 2057},
      {{0x50, 0x99}, false, std::nullopt},
      {{0x60, 0x01}, false, 6},
      {{0x02}, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestLength(c.head, c.newForm), c.len) << int(c.head[0]);
}

TEST(DloadRawFrames, FlagsInsideARawBlockArePayload) {
  // A DLOAD_WRITE_F block full of 7E and 7D, sent raw as the host does after packet parameter 0x4200.
  CPhoneModel model(41);
  auto server = CreateDloadServer(ServerContext{41});
  server->OnStart(model);
  // The host frames raw once the parameter block said 0x4200.
  CRecorder rec;
  server->OnFrame(model, Bytes{DLOAD_QXK_CMD, DLOAD_QXK_SUB_GET_PARAM_CMD}, rec);
  Bytes req(6 + 4096, 0x7E);
  req[0] = DLOAD_WRITE_F;
  req[1] = req[2] = req[3] = 0;
  PutBe16(&req[4], 4096);
  // Every third data byte becomes 7D and the rest stay 7E. A receiver that treated these as
  // escapes and flags would end the frame at its first data byte or change the bytes behind each
  // 7D.
  for (size_t i = 6; i < req.size(); i += 3) req[i] = 0x7D;
  // Computed over the raw request, without the flags, and sent low byte first.
  const uint16_t fcs = fcs::Compute(req.data(), req.size());
  Bytes wire{0x7E, 0x7E, 0x7E};
  wire.insert(wire.end(), req.begin(), req.end());
  wire.push_back(static_cast<uint8_t>(fcs));
  wire.push_back(static_cast<uint8_t>(fcs >> 8));
  wire.push_back(0x7E);

  CPhoneFrameRx rx;
  size_t used = 0;
  // Byte by byte, as a slow port delivers it.
  CPhoneFrameRx::Event ev = CPhoneFrameRx::kNone;
  size_t pos = 0;
  // Stops at the first event of either kind, so a frame cut short at an inner 7E would leave pos
  // below the wire's size and fail the check after the loop. The loop relies on Feed to consume
  // the byte or report an event; otherwise it would not end.
  while (pos < wire.size() && ev == CPhoneFrameRx::kNone) {
    // The server is passed along so the receiver can learn how long the request is, which is what
    // lets it tell a 7E in the data from the closing flag.
    ev = rx.Feed(&wire[pos], 1, &used, server.get());
    pos += used;
  }
  ASSERT_EQ(ev, CPhoneFrameRx::kGood);
  EXPECT_EQ(pos, wire.size());
  // With both end iterators given, std::equal compares the lengths too, so a payload that still
  // carried the two checksum bytes would fail.
  EXPECT_TRUE(std::equal(req.begin(), req.end(), rx.Payload().begin(), rx.Payload().end()));
}

}  // namespace
}  // namespace qx::emu
