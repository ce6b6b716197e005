// The DIAG service of the phone's normal software: identification, security and SPC codes, mode
// control, NV items, the maker's subsystem 0xFC, the step record on 0xFB, the calibration backup on 0x37
// (immediate, then delayed response) and EFS2 on 0x13. Every request is length-checked the way the
// phone's dispatcher does it: a request of the wrong length is answered with DIAG_BAD_LEN_F.
#include <algorithm>
#include <cstring>

#include "emulator/efs_service.h"
#include "emulator/protocol_server.h"
#include "platform/bytes.h"

namespace qx::emu {

namespace {

constexpr uint8_t DIAG_VERNO_F = 0x00;
constexpr uint8_t DIAG_BAD_PARM_F = 0x14;
constexpr uint8_t DIAG_BAD_LEN_F = 0x15;
constexpr uint8_t DIAG_NV_READ_F = 0x26;
constexpr uint8_t DIAG_NV_WRITE_F = 0x27;
constexpr uint8_t DIAG_CONTROL_F = 0x29;
constexpr uint8_t DIAG_DLOAD_F = 0x3A;
constexpr uint8_t DIAG_SPC_F = 0x41;
constexpr uint8_t DIAG_BAD_SPC_MODE_F = 0x42;
constexpr uint8_t DIAG_PASSWORD_F = 0x46;
constexpr uint8_t DIAG_BAD_SEC_MODE_F = 0x47;
constexpr uint8_t DIAG_SUBSYS_CMD_F = 0x4B;
constexpr uint8_t DIAG_SUBSYS_CMD_VER_2_F = 0x80;

constexpr uint8_t SUBSYS_EFS2 = 0x13;
constexpr uint8_t SUBSYS_CNV = 0x37;
constexpr uint8_t SUBSYS_STEP = 0xFB;
constexpr uint8_t SUBSYS_QXK = 0xFC;

constexpr size_t kNvPacketLen = 133;
constexpr size_t kVersionRspLen = 54;
constexpr size_t kModelOffset = 39;  // version directory field of the version response

// DIAG_CONTROL_F modes the phone knows.
constexpr uint16_t MODE_OFFLINE_A = 0, MODE_OFFLINE_D = 1, MODE_RESET = 2, MODE_FTM = 3, MODE_ONLINE = 4,
                   MODE_LPM = 5, MODE_POWER_OFF = 6;

class CDiagServer final : public IProtocolServer {
 public:
  explicit CDiagServer(const ServerContext& ctx) : m_ctx(ctx) {}
  const char* Name() const override { return "DIAG"; }
  PhoneMode Mode() const override { return PhoneMode::Normal; }

  void OnStart(CPhoneModel& m) override {
    m.securityUnlocked = false;
    m.spcUnlocked = false;
    m.controlMode = 0;
    m.controlModeSet = false;
    m.logoShown = false;
    m.efs.openFiles.clear();
    m.efs.openDirs.clear();
    // The calibration items live in the file system partition: after an erase of it, or a new EFS image
    // written over it, the software comes up without them, until a CNV restore puts them back.
    if (std::string fs = m.FileSystemStamp(); fs != m.fileSystemSeen) {
      m.fileSystemSeen = std::move(fs);
      ++m.fileSystemsReplaced;
      for (uint16_t item : kCalibrationItems) {
        auto it = m.nv.find(item);
        if (it == m.nv.end()) continue;
        it->second.data.fill(0);
        it->second.active = false;
      }
    }
  }

  void OnBadFrame(CPhoneModel& m, std::span<const uint8_t> raw, IResponder& rsp) override {
    rsp.Error(-1, "frame with bad FCS (" + std::to_string(raw.size()) + " bytes)");
  }

  void OnFrame(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) override {
    if (req.empty()) {
      rsp.Error(-1, "empty frame");
      return;
    }
    switch (req[0]) {
      case DIAG_VERNO_F:
        return Version(m, req, rsp);
      case DIAG_PASSWORD_F:
        return Password(m, req, rsp);
      case DIAG_SPC_F:
        return Spc(m, req, rsp);
      case DIAG_CONTROL_F:
        return Control(m, req, rsp);
      case DIAG_DLOAD_F:
        return Dload(m, req, rsp);
      case DIAG_NV_READ_F:
        return NvRead(m, req, rsp);
      case DIAG_NV_WRITE_F:
        return NvWrite(m, req, rsp);
      case DIAG_SUBSYS_CMD_F:
        return Subsys(m, req, rsp);
      case DIAG_SUBSYS_CMD_VER_2_F:
        return SubsysV2(m, req, rsp);
      default:
        return Refuse(DIAG_BAD_CMD_F, req, rsp, "unknown DIAG command");
    }
  }

 private:
  // The DIAG error responses carry the error code followed by the start of the offending request.
  static void Refuse(uint8_t code, std::span<const uint8_t> req, IResponder& rsp, const std::string& why) {
    std::vector<uint8_t> r;
    r.push_back(code);
    r.insert(r.end(), req.begin(), req.begin() + static_cast<long>(std::min<size_t>(req.size(), 32)));
    rsp.Error(req.empty() ? -1 : req[0], why);
    rsp.Send(r);
  }

  static bool NeedLen(std::span<const uint8_t> req, size_t n, IResponder& rsp) {
    if (req.size() == n) return true;
    Refuse(DIAG_BAD_LEN_F, req, rsp,
           "request length " + std::to_string(req.size()) + ", expected " + std::to_string(n));
    return false;
  }

  void Version(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 1, rsp)) return;
    std::vector<uint8_t> r(kVersionRspLen, 0);
    auto put = [&](size_t off, const char* s, size_t n) {
      std::memcpy(&r[off], s, std::min(std::strlen(s), n));
    };
    r[0] = DIAG_VERNO_F;
    put(1, "Dec 01 2026", 11);   // compile date
    put(12, "09:30:00", 8);      // compile time
    put(20, "Dec 01 2026", 11);  // release date
    put(31, "09:30:00", 8);      // release time
    const FaultRule* f = rsp.Fault();
    const std::string model = f && f->kind == FaultKind::WrongModel ? "QX999Z" : m.config.model;
    put(kModelOffset, model.c_str(), 8);
    r[47] = 2;     // station class mark
    r[48] = 6;     // CAI revision
    r[49] = 0x5A;  // mobile model
    PutLe16(&r[50], 0x0512);
    r[52] = 2;  // slot cycle index
    r[53] = 1;  // hardware version
    rsp.Send(r);
  }

  void Password(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 9, rsp)) return;
    const bool ok = std::equal(m.securityCode.begin(), m.securityCode.end(), req.begin() + 1);
    if (!ok) rsp.Error(req[0], "wrong security code");
    m.securityUnlocked = ok;
    const uint8_t r[2] = {DIAG_PASSWORD_F, static_cast<uint8_t>(ok ? 1 : 0)};
    rsp.Send(r);
  }

  void Spc(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 7, rsp)) return;
    const bool ok = m.spcCode.size() == 6 && std::equal(m.spcCode.begin(), m.spcCode.end(), req.begin() + 1);
    if (!ok) rsp.Error(req[0], "wrong service programming code");
    m.spcUnlocked = m.spcUnlocked || ok;
    const uint8_t r[2] = {DIAG_SPC_F, static_cast<uint8_t>(ok ? 1 : 0)};
    rsp.Send(r);
  }

  void Control(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 3, rsp)) return;
    const uint16_t mode = GetLe16(&req[1]);
    if (mode > MODE_POWER_OFF) return Refuse(DIAG_BAD_PARM_F, req, rsp, "unknown control mode");
    m.controlMode = mode;
    m.controlModeSet = true;
    rsp.Send(req);
    if (mode == MODE_RESET) rsp.SwitchMode(PhoneMode::Normal, m.config.resetMs);
    if (mode == MODE_POWER_OFF) rsp.SwitchMode(PhoneMode::Off, 0);
    (void)MODE_OFFLINE_A, (void)MODE_OFFLINE_D, (void)MODE_FTM, (void)MODE_ONLINE, (void)MODE_LPM;
  }

  // The phone leaves its normal software only once it has stopped being a phone: offline (or in factory
  // test mode), never straight from online operation.
  static bool Offline(const CPhoneModel& m) {
    return m.controlModeSet &&
           (m.controlMode == MODE_OFFLINE_A || m.controlMode == MODE_OFFLINE_D || m.controlMode == MODE_FTM);
  }

  void Dload(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, 1, rsp)) return;
    if (m.config.requireSecurityForDload && !m.securityUnlocked)
      return Refuse(DIAG_BAD_SEC_MODE_F, req, rsp, "download mode requested before the security code");
    if (!Offline(m))
      return Refuse(DIAG_BAD_SEC_MODE_F, req, rsp, "download mode requested while the phone is online");
    rsp.Send(req);
    rsp.SwitchMode(PhoneMode::Download, m.config.dloadSwitchMs);
  }

  void NvRead(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, kNvPacketLen, rsp)) return;
    const uint16_t item = GetLe16(&req[1]);
    std::vector<uint8_t> r(req.begin(), req.end());
    std::array<uint8_t, kNvDataSize> data{};
    NvStatus st = m.ReadNv(item, data);
    if (st == NV_DONE_S && rsp.Condition(FaultKind::NvInactive, item)) {
      st = NV_NOTACTIVE_S;
      data.fill(0);
    }
    std::memcpy(&r[3], data.data(), kNvDataSize);
    PutLe16(&r[131], st);
    rsp.Send(r);
  }

  void NvWrite(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (!NeedLen(req, kNvPacketLen, rsp)) return;
    if (m.config.requireSpcForNvWrite && !m.spcUnlocked)
      return Refuse(DIAG_BAD_SPC_MODE_F, req, rsp, "NV write before the service programming code");
    const uint16_t item = GetLe16(&req[1]);
    const NvStatus st = m.WriteNv(item, &req[3]);
    std::vector<uint8_t> r(req.begin(), req.end());
    PutLe16(&r[131], st);
    rsp.Send(r);
  }

  void Subsys(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (req.size() < 4) return Refuse(DIAG_BAD_LEN_F, req, rsp, "subsystem request shorter than its header");
    const uint8_t sub = req[1];
    const uint16_t cmd = GetLe16(&req[2]);
    if (sub == SUBSYS_QXK) return Qxk(m, cmd, req, rsp);
    if (sub == SUBSYS_STEP) return Step(m, cmd, req, rsp);
    if (sub == SUBSYS_EFS2) {
      if (!HandleEfsRequest(m, req, rsp)) Refuse(DIAG_BAD_CMD_F, req, rsp, "unknown EFS2 command");
      return;
    }
    Refuse(DIAG_BAD_CMD_F, req, rsp, "unknown subsystem");
  }

  static std::vector<uint8_t> Header(std::span<const uint8_t> req, size_t len) {
    std::vector<uint8_t> r(len, 0);
    std::memcpy(r.data(), req.data(), 4);
    return r;
  }

  void Qxk(CPhoneModel& m, uint16_t cmd, std::span<const uint8_t> req, IResponder& rsp) {
    switch (cmd) {
      case 4: {  // battery level
        if (!NeedLen(req, 4, rsp)) return;
        auto r = Header(req, 9);
        const bool fail = rsp.Fault() && rsp.Fault()->kind == FaultKind::BatteryFail;
        PutLe32(&r[4], fail ? 1 : 0);
        r[8] = fail ? 0 : static_cast<uint8_t>(m.batteryLevel);
        return rsp.Send(r);
      }
      case 9: {  // NV id ranges
        if (!NeedLen(req, 4, rsp)) return;
        auto r = Header(req, 12);
        for (int i = 0; i < 4; ++i) PutLe16(&r[4 + 2 * i], m.nvRanges[static_cast<size_t>(i)]);
        return rsp.Send(r);
      }
      case 13: {  // PDK lock and LCD update
        if (!NeedLen(req, 5, rsp)) return;
        if (req[4] != 1) return Refuse(DIAG_BAD_PARM_F, req, rsp, "PDK lock with an unknown argument");
        m.pdkLocked = true;
        auto r = Header(req, 5);
        r[4] = 1;
        return rsp.Send(r);
      }
      default:
        return Refuse(DIAG_BAD_CMD_F, req, rsp, "unknown 0xFC command");
    }
  }

  void Step(CPhoneModel& m, uint16_t cmd, std::span<const uint8_t> req, IResponder& rsp) {
    switch (cmd) {
      case 1: {  // get
        if (!NeedLen(req, 4, rsp)) return;
        auto r = Header(req, 14);
        PutLe16(&r[4], m.step.wStep);
        PutLe16(&r[6], m.step.wAuthMark);
        PutLe16(&r[8], m.step.wExtra);
        PutLe32(&r[10], 0);
        return rsp.Send(r);
      }
      case 2: {  // set
        if (!NeedLen(req, 8, rsp)) return;
        m.step.wStep = GetLe16(&req[4]);
        m.step.wAuthMark = GetLe16(&req[6]);
        auto r = Header(req, 12);
        PutLe16(&r[4], m.step.wStep);
        PutLe16(&r[6], m.step.wAuthMark);
        PutLe32(&r[8], 0);
        return rsp.Send(r);
      }
      case 5: {  // logo display
        if (!NeedLen(req, 4, rsp)) return;
        m.logoShown = true;
        auto r = Header(req, 8);
        PutLe32(&r[4], 0);
        return rsp.Send(r);
      }
      default:
        return Refuse(DIAG_BAD_CMD_F, req, rsp, "unknown 0xFB command");
    }
  }

  // Calibration backup and restore: an immediate response with a zero response count, then the real one.
  // Both are guarded by the security code. A backup needs the phone offline (its calibration is not in
  // use); a restore writes calibration items and is taken only in factory test mode. A refused one still
  // gets both answers, the delayed one with status 1 (what a phone reports for a command it did not run).
  void SubsysV2(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) {
    if (req.size() < 4) return Refuse(DIAG_BAD_LEN_F, req, rsp, "subsystem request shorter than its header");
    const uint16_t cmd = GetLe16(&req[2]);
    if (req[1] != SUBSYS_CNV || cmd > 1) return Refuse(DIAG_BAD_CMD_F, req, rsp, "unknown version 2 command");
    if (!NeedLen(req, 12, rsp)) return;
    if (!m.securityUnlocked)
      return Refuse(DIAG_BAD_SEC_MODE_F, req, rsp,
                    std::string(cmd == 0 ? "CNV backup" : "CNV restore") + " before the security code");
    const uint16_t id = static_cast<uint16_t>(++m_delayedId);
    std::vector<uint8_t> r(12, 0);
    std::memcpy(r.data(), req.data(), 4);
    PutLe32(&r[4], 0);
    PutLe16(&r[8], id);
    PutLe16(&r[10], 0);
    rsp.Send(r);

    const FaultRule* f = rsp.Fault();
    if (f && f->kind == FaultKind::CnvFail) {
      // The phone gives up on the command: nothing is backed up or restored.
      PutLe32(&r[4], f->value);
      rsp.SendLater(m.config.cnvDelayMs, r);
      return;
    }
    uint32_t status = 0;
    if (cmd == 0 && !Offline(m)) {
      status = 1;
      rsp.Error(req[0], "CNV backup while the phone is online");
    } else if (cmd == 1 && (!m.controlModeSet || m.controlMode != MODE_FTM)) {
      status = 1;
      rsp.Error(req[0], "CNV restore outside factory test mode");
    } else if (cmd == 0) {
      m.cnvBackup.clear();
      for (uint16_t item : kCalibrationItems) {
        std::array<uint8_t, kNvDataSize> v{};
        if (m.ReadNv(item, v) == NV_DONE_S) m.cnvBackup[item] = v;
      }
      m.cnvBackupValid = !m.cnvBackup.empty();
      status = m.cnvBackupValid ? 0 : 1;
      ++m.cnvBackups;
    } else {
      if (!m.cnvBackupValid) {
        status = 1;
        rsp.Error(req[0], "CNV restore without a CNV backup");
      } else {
        for (const auto& [item, v] : m.cnvBackup) {
          NvItem& n = m.nv[item];
          n.data = v;
          n.active = true;
        }
        ++m.cnvRestores;
      }
    }
    PutLe32(&r[4], status);
    PutLe16(&r[10], 1);
    rsp.SendLater(m.config.cnvDelayMs, r);
  }

  ServerContext m_ctx;
  uint32_t m_delayedId = 0;
};

}  // namespace

std::unique_ptr<IProtocolServer> CreateDiagServer(const ServerContext& ctx) {
  return std::make_unique<CDiagServer>(ctx);
}

}  // namespace qx::emu
