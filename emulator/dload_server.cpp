// The phone in download mode: the boot loader (version, unlock, reset) and the NAND programmer it runs
// (security mode, partition table, image announcements, the RAM-buffer block write with its program
// steps, finalize, erase), the maker's 0x50 sub-commands (parameters, RAM download, BCPL, communication
// mode, identity, the pipelined write with its acknowledgement records) and the step record on 0x60.
//
// The programmer checks what the host sends the way a careful phone would: exact request lengths,
// RAM-buffer bounds, program addresses against the image's place in NAND, packet sequence numbers and
// offsets. A request it cannot carry out is refused (NAK with a reason, or an error record) and logged
// as a host mistake; nothing half-done is stored as if it had worked. What it programs lands in
// CPhoneModel::nand under the image's name, so a test can compare it with the container's image.
//
// A session starts with nothing set up: the programmer writes nothing before the security mode and a
// partition table (ERR_SEC_BAD_ORDER, ERR_PARTI_NOT_RCVD), as the host's set-up order expects.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "emulator/dload_protocol.h"
#include "emulator/protocol_server.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace qx::emu {

namespace {

using namespace dload;

constexpr uint32_t kPacketParamNew = 0x4200;
constexpr uint8_t kDiagVersionRequest = 0x00;
constexpr uint8_t kDiagNvReadRequest = 0x26;
constexpr size_t kParamRspLen = 40;
constexpr size_t kFactoryRspLen = 149;
constexpr size_t kFactoryTextOffset = 17, kFactoryTextMax = 128, kFactoryStatusOffset = 145;

// Error numbers of the RAM download and the pipelined write (0 none, 48 lost packet).
constexpr uint32_t kErrNotReady = 1;    // no init / no announcement before the write
constexpr uint32_t kErrBadPacket = 2;   // offset, length, kind or form wrong
constexpr uint32_t kErrTooLarge = 3;    // beyond the announced size
constexpr uint32_t kErrWriteFail = 10;  // NAND write failed (default of the write-error fault)

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

bool AllZero(std::span<const uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

// Programs that the boot chain lock (BCPL) protects.
bool IsBootLoader(const std::string& image) { return image == "DBL" || image == "FSBL" || image == "OSBL"; }

class CDloadServer final : public IProtocolServer {
 public:
  explicit CDloadServer(const ServerContext& ctx) : m_ctx(ctx) {}
  const char* Name() const override { return "DLOAD"; }
  PhoneMode Mode() const override { return PhoneMode::Download; }

  // Download mode is entered from a power-up: the unlock, the security mode, the announcement and both
  // RAM areas are gone; NAND, the partition table and the step record stay.
  void OnStart(CPhoneModel& m) override {
    m.dloadUnlocked = false;
    m.trustedMode = -1;
    m.partitionTableSet = false;
    m.currentImage.clear();
    m.ram = RamArea{};
    ClearRamBuffer();
    m_target = Target{};
    m_pipe = Pipe{};
    m_newForm = m.params.dwPacketParam == kPacketParamNew;
    m_rawFrames = false;
    // A finalize before the power-up is no request of this session.
    m_justFinalized = false;
  }

  // The link's framing starts stuffed again with the new enumeration (a host that opens the port anew
  // frames stuffed until it has read the parameters); unlock, programmer set-up and writes are kept.
  void OnReattach(CPhoneModel& m) override {
    m_rawFrames = false;
    m_newForm = m.params.dwPacketParam == kPacketParamNew;
  }

  void OnBadFrame(CPhoneModel& m, std::span<const uint8_t> raw, IResponder& rsp) override {
    rsp.Error(-1, "frame with bad FCS (" + std::to_string(raw.size()) + " bytes)");
    rsp.Send(Nak(NAK_INVALID_FCS));
  }

  // Raw frames are what the host sends once this programmer reported packet parameter 0x4200, and always
  // for the 16914-byte pipelined packets of such a programmer. Any other time a frame must be stuffed: a
  // raw frame with a flag or escape byte inside then fails its FCS, as on a phone.
  std::optional<size_t> RawRequestLength(std::span<const uint8_t> head) const override {
    const bool newForm = m_newForm.load();
    const bool pipePacket =
        head.size() >= 2 && head[0] == DLOAD_QXK_CMD && head[1] == DLOAD_QXK_SUB_ASYNC_WRITE_CMD;
    if (!m_rawFrames.load() && !(newForm && pipePacket)) return std::nullopt;
    return RequestLength(head, newForm);
  }

  void OnFrame(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) override {
    // A test may change the parameter block between frames; the host picks its packet form from it.
    m_newForm = m.params.dwPacketParam == kPacketParamNew;
    m_afterFinalize = std::exchange(m_justFinalized, false);
    if (req.empty()) return Refuse(rsp, -1, NAK_INVALID_LEN, "empty frame");
    const uint8_t cmd = req[0];
    if (m.config.bootLoaderIsOriginal && !m.dloadUnlocked && NeedsUnlock(req)) {
      return Refuse(rsp, cmd, NAK_NO_SEC_CODE, "programmer command before DLOAD_UNLOCK_F");
    }
    if (NeedsSession(req) && !SessionReady(m, req, rsp)) return;
    switch (cmd) {
      case DLOAD_VERREQ_F:
        // The wrong-model fault: a boot loader of another model, as its version text tells.
        if (NeedLen(req, 1, rsp))
          rsp.Send(VersionResponse(HasFault(rsp, FaultKind::WrongModel) ? "BS_QX999Z/BL1.00"
                                                                        : m.config.bootVersion));
        return;
      case DLOAD_UNLOCK_F:
        return Unlock(m, req, rsp);
      case DLOAD_RESET_F:
        return Reset(m, req, rsp);
      case DLOAD_NAND_SEC_MODE:
        return SecMode(m, req, rsp);
      case DLOAD_NAND_PARTITION_F:
        return Partition(m, req, rsp);
      case DLOAD_NAND_OEMSBL_HEADER_F:
        return Header(m, req, rsp, 3, kHeaderImageSize, "OEMSBL HEADER", "OEMSBL");
      case DLOAD_NAND_AMSS_HEADER_F:
        return Header(m, req, rsp, 3, kHeaderImageSize, "AMSS MODEM HEADER", "AMSS");
      case DLOAD_NAND_MASTER_ROM_F:
        return Header(m, req, rsp, 9, kMasterRomHeaderSize, "MASTER ROM HEADER", "MASTER ROM");
      case DLOAD_NAND_PBL_F:
        if (NeedLen(req, 1, rsp)) Announce(m, "PBL", rsp);
        return;
      case DLOAD_NAND_QCSBL_HEADER_F:
        if (NeedLen(req, 1, rsp)) Announce(m, "QCSBL HEADER", rsp);
        return;
      case DLOAD_NAND_QCSBL_F:
        if (NeedLen(req, 1, rsp)) Announce(m, "QCSBL", rsp);
        return;
      case DLOAD_NAND_IMAGE_INIT_F:
        return ImageInit(m, req, rsp);
      case DLOAD_WRITE_F:
        return Write(m, req, rsp);
      case DLOAD_NAND_PROGRAM_F:
        return Program(m, req, rsp);
      case DLOAD_NAND_FINALIZE_F:
        return Finalize(m, req, rsp);
      case DLOAD_NAND_ERASE_F:
        if (!NeedLen(req, 1, rsp)) return;
        ++m.efsErases;
        m.nand.erase("EFS GANG");
        rsp.Send(Ack());
        return;
      case DLOAD_STEP_CMD:
        return Step(m, req, rsp);
      case DLOAD_QXK_CMD:
        return Qxk(m, req, rsp);
      case kDiagVersionRequest:
      case kDiagNvReadRequest:
        // The host's DIAG version request and its DIAG read of the factory information probe which
        // software runs (the identification tries DIAG first): refused, but no mistake.
        rsp.Send(Nak(NAK_INVALID_CMD));
        return;
      default:
        return Refuse(rsp, cmd, NAK_INVALID_CMD, "unknown DLOAD command " + std::to_string(cmd));
    }
  }

 private:
  // The image the block write and the pipelined write fill.
  struct Target {
    std::string image;       // "" none
    bool announced = false;  // by 0x31/0x41-0x45/0x49/50 06/50 0E, else found by its NAND address
    bool started = false;    // a program step has fixed the base address
    uint32_t base = 0;       // NAND address of image offset 0
  };
  // One pipelined write (50 10).
  struct Pipe {
    bool active = false;
    bool failed = false;  // an error record went out; the rest of the host's window is dropped
    uint32_t nextSeq = 0;
    uint64_t nextOffset = 0;
    uint32_t sinceAck = 0;
    // The last packet taken, so that the host's retry of it (its record was lost or damaged) is
    // answered again instead of being taken for a sequence error.
    bool hasLast = false;
    bool lastRecorded = false;
    uint32_t lastSeq = 0, lastLen = 0, lastCovered = 0;
    uint64_t lastOffset = 0;
    int64_t recordedSeq = -1;  // sequence number of the last record sent
    // Scenario faults waiting for the next record.
    bool dropNext = false;
    bool misnumber = false;
    std::optional<uint32_t> misnumberAs;
    uint32_t lateMs = 0;
    uint32_t busyUntil = 0;  // tick until which a slow programmer is still writing
    bool busy = false;
  };

  static void Refuse(IResponder& rsp, int cmd, uint16_t reason, const std::string& why) {
    rsp.Error(cmd, why);
    rsp.Send(Nak(reason));
  }

  static bool NeedLen(std::span<const uint8_t> req, size_t n, IResponder& rsp) {
    if (req.size() == n) return true;
    Refuse(rsp, req[0], NAK_INVALID_LEN,
           "request length " + std::to_string(req.size()) + ", expected " + std::to_string(n));
    return false;
  }

  static bool HasFault(IResponder& rsp, FaultKind k) { return rsp.Fault() && rsp.Fault()->kind == k; }
  // NAND error number of a write-error fault: its reason, ERR_WRITE_FAIL by default.
  static uint8_t FaultNandError(IResponder& rsp) {
    return rsp.Fault() && rsp.Fault()->reason ? static_cast<uint8_t>(rsp.Fault()->reason)
                                              : static_cast<uint8_t>(ERR_WRITE_FAIL);
  }
  static uint32_t FaultValue(IResponder& rsp, uint32_t dflt) {
    return rsp.Fault() && rsp.Fault()->hasValue ? rsp.Fault()->value : dflt;
  }

  // What an original boot loader does only after the unlock: everything that changes NAND or RAM.
  static bool NeedsUnlock(std::span<const uint8_t> req) {
    switch (req[0]) {
      case DLOAD_VERREQ_F:
      case DLOAD_UNLOCK_F:
      case DLOAD_RESET_F:
      case DLOAD_STEP_CMD:
      case kDiagVersionRequest:  // the host's DIAG probes: refused as unknown, locked or not
      case kDiagNvReadRequest:
        return false;
      case DLOAD_QXK_CMD:
        return !(req.size() >= 2 &&
                 (req[1] == DLOAD_QXK_SUB_GET_PARAM_CMD || req[1] == DLOAD_QXK_SUB_BCPL_STATUS_CMD ||
                  req[1] == DLOAD_QXK_SUB_COMM_MODE_CMD || req[1] == DLOAD_QXK_SUB_FACTORY_INFO_CMD));
      default:
        return true;
    }
  }

  // What the programmer does only inside a set-up session: after the security mode and a partition table.
  static bool NeedsSession(std::span<const uint8_t> req) {
    switch (req[0]) {
      case DLOAD_WRITE_F:
      case DLOAD_NAND_PROGRAM_F:
      case DLOAD_NAND_FINALIZE_F:
      case DLOAD_NAND_IMAGE_INIT_F:
      case DLOAD_NAND_PBL_F:
      case DLOAD_NAND_QCSBL_HEADER_F:
      case DLOAD_NAND_QCSBL_F:
      case DLOAD_NAND_OEMSBL_HEADER_F:
      case DLOAD_NAND_AMSS_HEADER_F:
      case DLOAD_NAND_MASTER_ROM_F:
        return true;
      case DLOAD_QXK_CMD:
        return req.size() >= 2 && (req[1] == DLOAD_QXK_SUB_H3G_FLEX_CMD || req[1] == DLOAD_QXK_SUB_APPS_CMD ||
                                   req[1] == DLOAD_QXK_SUB_RAM_PROGRAM_CMD);
      default:
        return false;
    }
  }

  // Refuses a request of NeedsSession when the security mode was never set (ERR_SEC_BAD_ORDER) or no
  // partition table was accepted (ERR_PARTI_NOT_RCVD) since download mode was entered.
  static bool SessionReady(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    JnandError e;
    std::string why;
    if (m.trustedMode < 0) {
      e = ERR_SEC_BAD_ORDER;
      why = "before the security mode was set";
    } else if (!m.partitionTableSet) {
      e = ERR_PARTI_NOT_RCVD;
      why = "before a partition table was received";
    } else {
      return true;
    }
    rsp.Error(req[0], "command " + std::to_string(req[0]) +
                          (req[0] == DLOAD_QXK_CMD ? " " + std::to_string(req[1]) : std::string()) + " " +
                          why);
    if (req[0] == DLOAD_QXK_CMD && req[1] == DLOAD_QXK_SUB_RAM_PROGRAM_CMD)  // answers in its own layout
      rsp.Send(std::vector<uint8_t>{DLOAD_QXK_CMD, req[1], static_cast<uint8_t>(e),
                                    static_cast<uint8_t>(kErrNotReady), 0, 0, 0});
    else
      rsp.Send(Nak(JnandReason(e)));
    return false;
  }

  void ClearRamBuffer() {
    std::fill(m_ram.begin(), m_ram.end(), 0);
    m_ramWritten.Clear();
    m_ramPending = 0;
    m_lastProgram.reset();
  }

  // Bytes of the RAM buffer written by blocks and not programmed yet.
  size_t RamPending() const { return m_ramPending; }

  // Data the host sent and then abandoned: logged, since the image it belonged to is incomplete.
  void WarnUnfinished(IResponder& rsp, int cmd, const std::string& what) {
    if (RamPending())
      rsp.Error(cmd,
                what + " with " + std::to_string(RamPending()) + " bytes in the RAM buffer not programmed");
    if (m_pipe.active && !m_pipe.failed)
      rsp.Error(cmd, what + " in the middle of a pipelined write (next packet " +
                         std::to_string(m_pipe.nextSeq) + ")");
  }

  // ---- boot loader ---------------------------------------------------------------------------------

  void Unlock(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 9, rsp)) return;
    if (!std::equal(m.securityCode.begin(), m.securityCode.end(), req.begin() + 1))
      return Refuse(rsp, req[0], NAK_BAD_SEC_CODE, "wrong security code");
    m.dloadUnlocked = true;
    rsp.Send(Ack());
  }

  void Reset(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 1, rsp)) return;
    WarnUnfinished(rsp, req[0], "reset");
    ++m.dloadResets;
    rsp.Send(Ack());
    rsp.SwitchMode(PhoneMode::Normal, m.config.resetMs);
  }

  // ---- programmer set-up ---------------------------------------------------------------------------

  void SecMode(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 2, rsp)) return;
    if (req[1] > 1)
      return Refuse(rsp, req[0], JnandReason(ERR_SECURE_BAD_MODE), "security mode " + std::to_string(req[1]));
    m.trustedMode = req[1];
    rsp.Send(Ack());
  }

  void Partition(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 4 + kHeaderImageSize, rsp)) return;
    if (m.trustedMode < 0)
      return Refuse(rsp, req[0], JnandReason(ERR_SEC_BAD_ORDER), "partition table before the security mode");
    if (req[1] != 2 || req[2] != 0 || req[3] > 1)
      return Refuse(rsp, req[0], JnandReason(ERR_PARTI_INVALID), "partition table request bytes 1-3");
    const auto table = req.subspan(4, kHeaderImageSize);
    if (AllZero(table)) return Refuse(rsp, req[0], JnandReason(ERR_PARTI_INVALID), "empty partition table");
    const bool force = req[3] == 1;
    // A refusal the host is expected to answer with a forced table is not a mistake of the host.
    if (HasFault(rsp, FaultKind::RefusePartition) || (m.config.partitionNeedsForce && !force)) {
      rsp.Send(Nak(JnandReason(ERR_PARTI_NOMATCH)));
      return;
    }
    m.partitionTable.assign(table.begin(), table.end());
    m.partitionTableSet = true;
    rsp.Send(Ack());
  }

  // 0x44 / 0x45 / 0x49: a header image that also announces the image it belongs to.
  void Header(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp, size_t dataOff, size_t dataLen,
              const char* headerName, const char* image) {
    if (!NeedLen(req, dataOff + dataLen, rsp)) return;
    const bool prefixOk = dataOff == 3 ? (req[1] == 2 && req[2] == 0) : AllZero(req.subspan(1, dataOff - 1));
    if (!prefixOk) return Refuse(rsp, req[0], NAK_INVALID_CMD, std::string(headerName) + " request prefix");
    NandImage h;
    h.WriteAt(0, req.data() + dataOff, dataLen);
    h.finalized = true;
    m.nand[headerName] = std::move(h);
    Announce(m, image, rsp);
  }

  void Announce(CPhoneModel& m, const std::string& name, IResponder& rsp) {
    WarnUnfinished(rsp, -1, "announcement of " + name);
    ClearRamBuffer();
    NandImage img;
    const ImageInfo* info = ImageByName(name);
    img.nandAddr = info ? info->nandAddr : 1;
    m.nand[name] = std::move(img);  // a new write replaces what NAND held
    m.currentImage = name;
    m_target = Target{name, true, false, 0};
    Trace(GetLogFile(), "[COM%d] [PHONE] DLOAD image %s announced", m_ctx.comPort, name.c_str());
    m_pipe = Pipe{};
    rsp.Send(Ack());
  }

  void ImageInit(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 5, rsp)) return;
    const uint32_t code = GetLe32(&req[1]);
    const ImageInfo* info = ImageForCode(code);
    if (!info) return Refuse(rsp, req[0], NAK_INVALID_DEST, "unknown image code " + std::to_string(code));
    if (m.bcplOn && IsBootLoader(info->name))
      rsp.Error(req[0], std::string("boot loader ") + info->name + " written while BCPL is on");
    Announce(m, info->name, rsp);
  }

  // ---- block write through the RAM buffer ----------------------------------------------------------

  void Write(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (req.size() < kWriteHeader) {
      NeedLen(req, kWriteHeader, rsp);
      return;
    }
    const uint32_t addr = (uint32_t{req[1]} << 16) | GetBe16(&req[2]);
    const uint16_t len = GetBe16(&req[4]);
    if (!NeedLen(req, kWriteHeader + len, rsp)) return;
    // Blocks are always whole: the host zero-fills the last one and keeps the length field. An announced
    // image has one block length; a write found by its address may be either.
    const bool masterRom = m_target.image == "MASTER ROM";
    const bool lenOk = m_target.announced ? len == (masterRom ? kMasterRomBlockLen : kBlockLen)
                                          : (len == kBlockLen || len == kMasterRomBlockLen);
    if (!lenOk) return Refuse(rsp, req[0], NAK_INVALID_LEN, "block length field " + std::to_string(len));
    if (addr % len)
      return Refuse(rsp, req[0], NAK_INVALID_DEST, "block at RAM " + Hex(addr) + " off a block boundary");
    if (!InBounds(kRamBufferSize, addr, len))
      return Refuse(rsp, req[0], NAK_INVALID_DEST,
                    "block at RAM " + Hex(addr) + " length " + std::to_string(len) + " past the buffer");
    if (HasFault(rsp, FaultKind::WriteError)) {
      rsp.Send(Nak(JnandReason(FaultNandError(rsp))));
      return;
    }
    std::memcpy(&m_ram[addr], &req[kWriteHeader], len);
    m_lastProgram.reset();
    m_ramPending += m_ramWritten.Mark(addr, uint64_t{addr} + len);
    rsp.Send(Ack());
  }

  void Program(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 9, rsp)) return;
    const uint32_t addr = GetBe32(&req[1]);
    const uint32_t size = GetBe32(&req[5]);
    if (size == 0 || size > kRamBufferSize)
      return Refuse(rsp, req[0], NAK_INVALID_LEN, "program size " + std::to_string(size));
    // The same program step again with no block in between: the host's retry after a lost ACK. The
    // buffer still holds what was programmed, so programming it again is harmless.
    const bool repeat = m_ramPending == 0 && m_lastProgram == std::pair(addr, size);
    const auto firstHole = m_ramWritten.FirstHole(0, size);
    if (!repeat && firstHole)
      return Refuse(rsp, req[0], NAK_INVALID_LEN,
                    "program of " + std::to_string(size) + " bytes, RAM byte " + std::to_string(*firstHole) +
                        " never written");

    // Which image, and where in it. An announced image starts at its table address; an unannounced
    // write is recognised by the fixed address it starts at. Addresses are 32-bit and may wrap (MASTER
    // ROM starts at 0xFFFFFFFE), so offsets are taken modulo 2^32.
    uint32_t offset = 0;
    bool placed = false;
    if (!m_target.image.empty()) {
      if (!m_target.started) {
        const ImageInfo* info = ImageByName(m_target.image);
        const uint32_t expect = info ? info->nandAddr : addr;
        if (addr != expect)
          return Refuse(
              rsp, req[0], NAK_INVALID_DEST,
              "program of " + m_target.image + " at " + Hex(addr) + ", image starts at " + Hex(expect));
        m_target.started = true;
        m_target.base = addr;
      }
      offset = addr - m_target.base;
      placed = offset <= m.nand[m_target.image].data.size();
    }
    if (!placed && m_target.announced)
      return Refuse(rsp, req[0], NAK_INVALID_DEST,
                    "program at " + Hex(addr) + " leaves a hole in " + m_target.image);
    if (!placed) {
      // An unannounced write starts a new image where it is programmed. Its name is the image's whose
      // fixed address it is; elsewhere (address 1 is where the partition table decides) the address
      // itself names it, so a missing announcement shows as an image under the wrong name.
      const ImageInfo* info = ImageAtNandAddress(addr);
      const std::string name = info ? info->name : "NAND " + Hex(addr);
      m.nand[name] = NandImage{};
      m.nand[name].nandAddr = addr;
      m.currentImage = name;
      m_target = Target{name, false, true, addr};
      offset = 0;
    }
    if (HasFault(rsp, FaultKind::WriteError)) {
      rsp.Send(Nak(JnandReason(FaultNandError(rsp))));
      return;
    }
    m.nand[m_target.image].WriteAt(offset, m_ram.data(), size);
    m.nand[m_target.image].writtenBy = "blocks";
    // The next fill starts over; the bytes stay for a repeated program step.
    m_ramWritten.Clear();
    m_ramPending = 0;
    m_lastProgram = std::pair(addr, size);
    rsp.Send(Ack());
  }

  void Finalize(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 1, rsp)) return;
    if (m_target.image.empty()) {
      if (!m_afterFinalize) rsp.Error(req[0], "finalize without an image");  // else the host's retry
    } else {
      WarnUnfinished(rsp, req[0], "finalize");
      NandImage& img = m.nand[m_target.image];
      img.finalized = true;
      Trace(GetLogFile(), "[COM%d] [PHONE] DLOAD image %s finalized, %zu bytes%s", m_ctx.comPort,
            m_target.image.c_str(), img.data.size(), img.Complete() ? "" : " with holes");
    }
    ClearRamBuffer();
    m_target = Target{};
    m_pipe = Pipe{};
    m.currentImage.clear();
    m_justFinalized = true;
    rsp.Send(Ack());
  }

  // ---- step record ---------------------------------------------------------------------------------

  void Step(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (req.size() < 2) {
      NeedLen(req, 2, rsp);
      return;
    }
    if (req[1] == DLOAD_GET_CURRENT_STEP) {
      if (!NeedLen(req, 2, rsp)) return;
      std::vector<uint8_t> r(12, 0);
      r[0] = DLOAD_STEP_CMD;
      r[1] = DLOAD_GET_CURRENT_STEP;
      PutLe16(&r[2], m.step.wStep);
      PutLe16(&r[4], m.step.wAuthMark);
      PutLe16(&r[6], m.step.wExtra);
      rsp.Send(r);  // status (bytes 8-11) 0
      return;
    }
    if (req[1] == DLOAD_SET_CURRENT_STEP) {
      if (!NeedLen(req, 6, rsp)) return;
      m.step.wStep = GetLe16(&req[2]);
      m.step.wAuthMark = GetLe16(&req[4]);
      std::vector<uint8_t> r(10, 0);
      r[0] = DLOAD_STEP_CMD;
      r[1] = DLOAD_SET_CURRENT_STEP;
      PutLe16(&r[2], m.step.wStep);
      PutLe16(&r[4], m.step.wAuthMark);
      rsp.Send(r);
      return;
    }
    Refuse(rsp, req[0], NAK_INVALID_CMD, "unknown step sub-command " + std::to_string(req[1]));
  }

  // ---- the maker's 0x50 sub-commands ---------------------------------------------------------------

  void Qxk(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (req.size() < 2) {
      NeedLen(req, 2, rsp);
      return;
    }
    const auto want = RequestLength(req.first(2), m_newForm);
    if (!want)
      return Refuse(rsp, req[0], NAK_INVALID_CMD, "unknown 0x50 sub-command " + std::to_string(req[1]));
    if (req[1] == DLOAD_QXK_SUB_ASYNC_WRITE_CMD) return PipePacket(m, req, rsp);
    if (!NeedLen(req, *want, rsp)) return;
    switch (req[1]) {
      case DLOAD_QXK_SUB_GET_PARAM_CMD: {
        std::vector<uint8_t> r(kParamRspLen, 0);
        r[0] = DLOAD_QXK_CMD;
        r[1] = req[1];
        r[2] = m.params.byParam;
        PutLe32(&r[35], m.params.dwPacketParam);
        r[39] = m.params.byFlags;
        rsp.Send(r);
        // From now on the host frames its requests by what it was told.
        m_rawFrames = m.params.dwPacketParam == kPacketParamNew;
        return;
      }
      case DLOAD_QXK_SUB_COMM_MODE_CMD: {
        std::vector<uint8_t> r(6, 0);
        r[0] = DLOAD_QXK_CMD;
        r[1] = req[1];
        PutLe32(&r[2], m.dloadCommMode);
        rsp.Send(r);
        return;
      }
      case DLOAD_QXK_SUB_BCPL_STATUS_CMD:
        rsp.Send(std::vector<uint8_t>{DLOAD_QXK_CMD, req[1], static_cast<uint8_t>(m.bcplOn ? 1 : 0)});
        return;
      case DLOAD_QXK_SUB_BCPE_CMD: {
        // The boot chain unlocks with the OEMSBL version the host sends; no image, no unlock.
        const bool ok = !AllZero(req.subspan(2));
        if (ok)
          m.bcplOn = false;
        else
          rsp.Error(req[0], "BCPL unlock without OSBL bytes");
        rsp.Send(std::vector<uint8_t>{DLOAD_QXK_CMD, req[1], static_cast<uint8_t>(ok ? 1 : 0)});
        return;
      }
      case DLOAD_QXK_SUB_H3G_FLEX_CMD:
        return Announce(m, "H3G FLEX", rsp);
      case DLOAD_QXK_SUB_APPS_CMD:
        return Announce(m, "APPS", rsp);
      case DLOAD_QXK_SUB_FACTORY_INFO_CMD:
        return FactoryInfo(m, req, rsp);
      case DLOAD_QXK_SUB_RAM_INIT_CMD:
        return RamInit(m, req, rsp, 0, GetLe32(&req[2]), req.subspan(6, kHeaderImageSize));
      case DLOAD_QXK_SUB_RAM_INIT_2ND_CMD:
        return RamInit(m, req, rsp, GetLe32(&req[2]), GetLe32(&req[6]), req.subspan(10, kHeaderImageSize));
      case DLOAD_QXK_SUB_RAM_WRITE_CMD:
        return RamWrite(m, req, rsp);
      case DLOAD_QXK_SUB_RAM_PROGRAM_CMD:
        return RamProgram(m, req, rsp);
      default:
        return Refuse(rsp, req[0], NAK_INVALID_CMD, "unknown 0x50 sub-command " + std::to_string(req[1]));
    }
  }

  void FactoryInfo(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    std::vector<uint8_t> r(kFactoryRspLen, 0);
    r[0] = DLOAD_QXK_CMD;
    r[1] = req[1];
    // Selector 0 is the factory information; other selectors are answered valid with the IMEI and no
    // text (what they hold is the phone's business; the host only tells them apart by the selector).
    uint32_t status = 0;
    std::array<uint8_t, kNvDataSize> info{}, imei{};
    if (req[2] == 0) {
      if (m.ReadNv(NV_FACTORY_INFO_I, info) == NV_DONE_S &&
          !rsp.Condition(FaultKind::NvInactive, NV_FACTORY_INFO_I)) {
        const size_t n =
            std::min<size_t>(std::find(info.begin(), info.end(), 0) - info.begin(), kFactoryTextMax - 1);
        std::memcpy(&r[kFactoryTextOffset], info.data(), n);
      } else {
        status = 1;
      }
    }
    // IMEI digits from NV 550: the first in the high nibble of byte 1, then two a byte, low first.
    if (status == 0 && m.ReadNv(NV_UE_IMEI_I, imei) == NV_DONE_S) {
      auto digit = [](uint8_t v) { return static_cast<uint8_t>(v <= 9 ? '0' + v : '?'); };
      r[2] = digit(imei[1] >> 4);
      for (size_t b = 0; b < 7; ++b) {
        r[3 + 2 * b] = digit(imei[2 + b] & 0x0F);
        r[4 + 2 * b] = digit(imei[2 + b] >> 4);
      }
    }
    PutLe32(&r[kFactoryStatusOffset], status);
    rsp.Send(r);
  }

  // ---- RAM download --------------------------------------------------------------------------------

  static void RamInitAnswer(IResponder& rsp, uint8_t sub, uint32_t zi, uint32_t err) {
    std::vector<uint8_t> r(11, 0);
    r[0] = DLOAD_QXK_CMD;
    r[1] = sub;
    PutLe32(&r[2], zi);
    PutLe32(&r[7], err);
    rsp.Send(r);
  }

  void RamInit(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp, uint32_t form, uint32_t size,
               std::span<const uint8_t> header) {
    m.ram = RamArea{};
    if (form != 0 && form != 2) {
      rsp.Error(req[0], "RAM init form " + std::to_string(form));
      return RamInitAnswer(rsp, req[1], m.config.ziRegionSize, kErrBadPacket);
    }
    if (size == 0) {
      rsp.Error(req[0], "RAM init of size 0");
      return RamInitAnswer(rsp, req[1], m.config.ziRegionSize, kErrBadPacket);
    }
    // An image larger than the region is answered with the region's size and left uninitialised: the
    // host is the one to notice and stop.
    if (size <= m.config.ziRegionSize) {
      m.ram.initialised = true;
      m.ram.form = form;
      m.ram.announcedSize = size;
      m.ram.header.assign(header.begin(), header.end());
      m.ram.data.assign(size, 0);
      m.ram.written.Clear();
    }
    RamInitAnswer(rsp, req[1], m.config.ziRegionSize, 0);
  }

  static void ErrAnswer(IResponder& rsp, uint8_t sub, uint32_t err) {
    std::vector<uint8_t> r(6, 0);
    r[0] = DLOAD_QXK_CMD;
    r[1] = sub;
    PutLe32(&r[2], err);
    rsp.Send(r);
  }

  void RamWrite(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    const uint32_t off = GetLe32(&req[2]);
    const uint16_t len = GetLe16(&req[6]);
    if (!m.ram.initialised) {
      rsp.Error(req[0], "RAM write before RAM init");
      return ErrAnswer(rsp, req[1], kErrNotReady);
    }
    if (len == 0 || len > kRamBlock) {
      rsp.Error(req[0], "RAM block length " + std::to_string(len));
      return ErrAnswer(rsp, req[1], kErrBadPacket);
    }
    if (!InBounds(m.ram.announcedSize, off, len)) {
      rsp.Error(req[0], "RAM block at " + Hex(off) + " length " + std::to_string(len) +
                            " past the image size " + std::to_string(m.ram.announcedSize));
      return ErrAnswer(rsp, req[1], kErrTooLarge);
    }
    if (!AllZero(req.subspan(8 + len))) rsp.Error(req[0], "RAM block carries bytes past its length");
    if (HasFault(rsp, FaultKind::WriteError)) return ErrAnswer(rsp, req[1], FaultValue(rsp, kErrWriteFail));
    std::memcpy(&m.ram.data[off], &req[8], len);
    m.ram.written.Mark(off, uint64_t{off} + len);
    ErrAnswer(rsp, req[1], 0);
  }

  void RamProgram(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    auto answer = [&](uint8_t nandErr, uint32_t word) {
      std::vector<uint8_t> r(7, 0);
      r[0] = DLOAD_QXK_CMD;
      r[1] = req[1];
      r[2] = nandErr;
      PutLe32(&r[3], word);
      rsp.Send(r);
    };
    if (!m.ram.initialised) {
      rsp.Error(req[0], "RAM program before RAM init");
      return answer(ERR_BAD_CMD, kErrNotReady);
    }
    if (const auto hole = m.ram.written.FirstHole(0, m.ram.data.size())) {
      rsp.Error(req[0], "RAM program with byte " + std::to_string(*hole) + " of " +
                            std::to_string(m.ram.announcedSize) + " never written");
      return answer(ERR_PAST_SPANS_END, kErrTooLarge);
    }
    if (HasFault(rsp, FaultKind::WriteError)) return answer(ERR_WRITE_FAIL, FaultValue(rsp, kErrWriteFail));
    const std::string name = m.ram.form == 2 ? "WINCE" : "AMSS";
    NandImage img;
    img.nandAddr = ImageByName(name)->nandAddr;
    img.WriteAt(0, m.ram.data.data(), m.ram.data.size());
    img.finalized = true;
    img.writtenBy = "ram";
    Trace(GetLogFile(), "[COM%d] [PHONE] DLOAD image %s programmed from RAM, %zu bytes", m_ctx.comPort,
          name.c_str(), img.data.size());
    m.nand[name] = std::move(img);
    answer(ERR_OK, 0);
  }

  // ---- pipelined write -----------------------------------------------------------------------------

  // Takes the scenario's record faults of this packet; they apply to the next record sent.
  void TakeRecordFaults(IResponder& rsp) {
    if (HasFault(rsp, FaultKind::AckLost)) m_pipe.dropNext = true;
    if (HasFault(rsp, FaultKind::AckMisnumber)) {
      m_pipe.misnumber = true;
      m_pipe.misnumberAs = rsp.Fault()->hasValue ? std::optional(rsp.Fault()->value) : std::nullopt;
    }
    if (HasFault(rsp, FaultKind::AckLate)) m_pipe.lateMs += rsp.Fault()->delayMs;
  }

  // One good record: packet `seq` stored, covering `covered` packets since the previous record.
  void SendRecord(IResponder& rsp, uint32_t seq, uint32_t covered) {
    uint32_t shown = seq;
    if (std::exchange(m_pipe.misnumber, false)) shown = m_pipe.misnumberAs.value_or(seq + 1);
    if (m_pipe.busy) {
      const int32_t left = static_cast<int32_t>(m_pipe.busyUntil - GetTickCount());
      if (left > 0) rsp.Delay(static_cast<uint32_t>(left));
    }
    if (m_pipe.lateMs) rsp.Delay(std::exchange(m_pipe.lateMs, 0));
    if (std::exchange(m_pipe.dropNext, false)) {
      Trace(GetLogFile(), "[COM%d] [PHONE] record of packet %u lost", m_ctx.comPort, seq);
      return;
    }
    rsp.Send(PipeRecord(shown, covered, 0, ERR_OK));
  }

  void PipePacket(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    const bool newForm = req.size() == kPipeLenNew;
    if (!newForm && req.size() != kPipeLenOld)
      return Refuse(rsp, req[0], NAK_INVALID_LEN,
                    "pipelined packet of " + std::to_string(req.size()) + " bytes");
    const uint32_t offset = GetLe32(&req[2]);
    const uint32_t len = newForm ? GetLe32(&req[6]) : GetLe16(&req[6]);
    const uint32_t seq = GetLe32(&req[newForm ? 10 : 8]);
    const uint32_t kind = GetLe32(&req[newForm ? 14 : 12]);
    const size_t header = newForm ? kPipeHeaderNew : kPipeHeaderOld;
    const size_t dataMax = newForm ? kPipeDataNew : kPipeDataOld;
    // The phone's own rhythm: a record every `ackStep` packets, whatever the host's window is.
    const uint32_t step = std::max<uint32_t>(m.config.ackStep, 1);

    auto fail = [&](uint32_t err, uint8_t nandErr, const std::string& why) {
      if (!why.empty()) rsp.Error(req[0], why);
      rsp.Send(PipeRecord(seq, step, err, nandErr));
      m_pipe.failed = true;
    };

    // A packet of the other form is not what this programmer takes: refused, nothing stored.
    if (newForm != m_newForm)
      return fail(kErrBadPacket, ERR_BAD_CMD,
                  std::string("pipelined packet of the ") + (newForm ? "second" : "first") +
                      " form, packet parameter " + std::to_string(m.params.dwPacketParam));
    if (kind != PIPE_FIRST && m_pipe.hasLast && !m_pipe.failed && seq == m_pipe.lastSeq &&
        offset == m_pipe.lastOffset && len == m_pipe.lastLen) {
      // The host sent the packet it waited on again: its record was lost or damaged, or none was due
      // yet. Already stored, so it is not taken again; the answer is the record of what the phone has
      // reached: the same record once more, or a record now for the packets since the last one.
      TakeRecordFaults(rsp);
      const auto& stored = m.nand[m_target.image].data;
      if (stored.size() < uint64_t{offset} + len ||
          !std::equal(req.begin() + header, req.begin() + header + len, stored.begin() + offset))
        rsp.Error(req[0], "packet " + std::to_string(seq) + " repeated with other data");
      if (!m_pipe.lastRecorded) {
        m_pipe.lastRecorded = true;
        m_pipe.sinceAck = 0;
        m_pipe.lastCovered = static_cast<uint32_t>(seq - m_pipe.recordedSeq);
        m_pipe.recordedSeq = seq;
      }
      SendRecord(rsp, seq, m_pipe.lastCovered);
      return;
    }
    if (kind == PIPE_FIRST) {
      if (seq != 0)
        return fail(kErrBadPacket, ERR_BAD_CMD, "first packet with sequence " + std::to_string(seq));
      if (!m_target.announced || m_target.image.empty())
        return fail(kErrNotReady, ERR_BAD_CMD, "pipelined write without an image announcement");
      if (m_pipe.active && !m_pipe.failed) WarnUnfinished(rsp, req[0], "new pipelined write");
      m_pipe = Pipe{};
      m_pipe.active = true;
      m.nand[m_target.image] = NandImage{};
      m.nand[m_target.image].nandAddr =
          ImageByName(m_target.image) ? ImageByName(m_target.image)->nandAddr : 1;
      m.nand[m_target.image].writtenBy = newForm ? "pipelined-16914" : "pipelined-16464";
    } else if (!m_pipe.active) {
      return fail(kErrNotReady, ERR_BAD_CMD,
                  "pipelined packet " + std::to_string(seq) + " without a first packet");
    }
    // After an error record the phone has stopped; what the host still had in flight is dropped.
    if (m_pipe.failed) return;

    if (HasFault(rsp, FaultKind::LostPacket)) {
      rsp.Send(PipeRecord(seq, FaultValue(rsp, seq), kPipeErrLost, 0));
      m_pipe.failed = true;
      return;
    }
    if (seq != m_pipe.nextSeq) {
      rsp.Error(req[0],
                "pipelined packet " + std::to_string(seq) + ", expected " + std::to_string(m_pipe.nextSeq));
      rsp.Send(PipeRecord(seq, m_pipe.nextSeq, kPipeErrLost, 0));
      m_pipe.failed = true;
      return;
    }
    if (kind > PIPE_FINAL || (kind != PIPE_FIRST && seq == 0))
      return fail(kErrBadPacket, ERR_BAD_CMD,
                  "packet kind " + std::to_string(kind) + " at sequence " + std::to_string(seq));
    if (offset != m_pipe.nextOffset)
      return fail(kErrBadPacket, ERR_ADDR_REVERSE,
                  "packet " + std::to_string(seq) + " at offset " + std::to_string(offset) + ", expected " +
                      std::to_string(m_pipe.nextOffset));
    if (len == 0 || len > dataMax)
      return fail(kErrBadPacket, ERR_PAST_SPANS_END,
                  "packet " + std::to_string(seq) + " length " + std::to_string(len));
    if (!AllZero(req.subspan(header + len)))
      rsp.Error(req[0], "packet " + std::to_string(seq) + " carries bytes past its length");
    if (HasFault(rsp, FaultKind::WriteError))
      return fail(FaultValue(rsp, kErrWriteFail), FaultNandError(rsp), "");
    TakeRecordFaults(rsp);

    NandImage& img = m.nand[m_target.image];
    img.WriteAt(offset, &req[header], len);
    if (m.config.packetDelayMs) {
      // A slow programmer: each packet takes its time after the previous one is written.
      const uint32_t now = GetTickCount();
      const bool idle = !m_pipe.busy || static_cast<int32_t>(now - m_pipe.busyUntil) >= 0;
      m_pipe.busyUntil = (idle ? now : m_pipe.busyUntil) + m.config.packetDelayMs;
      m_pipe.busy = true;
    }
    ++m_pipe.nextSeq;
    m_pipe.nextOffset += len;
    ++m_pipe.sinceAck;
    m_pipe.hasLast = true;
    m_pipe.lastSeq = seq;
    m_pipe.lastOffset = offset;
    m_pipe.lastLen = len;
    m_pipe.lastRecorded = kind == PIPE_FINAL || m_pipe.sinceAck >= step;
    if (kind == PIPE_FINAL) {
      img.finalized = true;
      m_pipe.active = false;
      Trace(GetLogFile(), "[COM%d] [PHONE] DLOAD image %s written by %u packets, %zu bytes", m_ctx.comPort,
            m_target.image.c_str(), seq + 1, img.data.size());
    }
    if (m_pipe.lastRecorded) {
      m_pipe.sinceAck = 0;
      m_pipe.lastCovered = static_cast<uint32_t>(seq - m_pipe.recordedSeq);
      m_pipe.recordedSeq = seq;
      SendRecord(rsp, seq, m_pipe.lastCovered);
    }
  }

  ServerContext m_ctx;
  std::atomic<bool> m_newForm{false};
  std::atomic<bool> m_rawFrames{false};  // the parameter block told the host to send raw frames
  std::vector<uint8_t> m_ram = std::vector<uint8_t>(kRamBufferSize, 0);
  CWrittenRanges m_ramWritten;
  size_t m_ramPending = 0;
  std::optional<std::pair<uint32_t, uint32_t>> m_lastProgram;  // address and size of the last program step
  bool m_justFinalized = false;                                // the previous request was a finalize
  bool m_afterFinalize = false;                                // ... as seen by the request being handled
  Target m_target;
  Pipe m_pipe;
};

}  // namespace

std::unique_ptr<IProtocolServer> CreateDloadServer(const ServerContext& ctx) {
  return std::make_unique<CDloadServer>(ctx);
}

}  // namespace qx::emu
