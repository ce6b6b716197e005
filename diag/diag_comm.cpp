#include "diag/diag_comm.h"

#include <cstring>

#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"

namespace {

constexpr int kDiagTimeoutMs = 12000;
constexpr int kControlModeTimeoutMs = 200;
constexpr int kQxkLongTimeoutMs = 30000;
// The version response carries the model name in its version-directory field.
constexpr size_t kModelOffset = 39;

}  // namespace

bool CDiagComm::GetModelName(std::string& out) {
  Trace(GetLogFile(), "[COM%d] >>Get Model Name [DIAG_VERNO_F]", Port());
  if (!m_pHdlc) {
    out = kNoPhone;
    return false;
  }
  m_pHdlc->SetCommMode(COMM_MODE_DIAG);
  bool ok = false;
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    Request(1)[0] = DIAG_VERNO_F;
    ok = SendDiag(1, kDiagTimeoutMs);
    if (!ok) out = kNoPhone;
  }
  if (!ok) {
    Trace(GetLogFile(), "[COM%d] Get Model Name in Normal Booting  FAIL", Port());
    return false;
  }
  // The field is 8 bytes but a phone may leave it without a NUL; never read past the frame.
  const auto rsp = Rsp();
  // A payload of 39 bytes or fewer has no model field: the text is then empty and the call still
  // succeeds.
  out.clear();
  for (size_t i = kModelOffset; i < rsp.size() && rsp[i] != 0; ++i) out.push_back(static_cast<char>(rsp[i]));
  Trace(GetLogFile(), "[COM%d]  strModel = %s", Port(), out.c_str());
  return true;
}

bool CDiagComm::ProbeVersion(int nTimeoutMs) {
  if (!m_pHdlc || !m_pPacket) return false;
  m_pHdlc->SetCommMode(COMM_MODE_DIAG);
  Request(1)[0] = DIAG_VERNO_F;
  // The start value equals DIAG_VERNO_F, so it is the result of RspU8 that keeps an empty payload
  // from passing as an answer.
  uint8_t code = 0;
  return SendDiag(1, nTimeoutMs) && RspU8(0, code) && code == DIAG_VERNO_F;
}

bool CDiagComm::SetSecurityCode(const std::array<uint8_t, 8>& code) {
  Trace(GetLogFile(), "[COM%d] >>Set Security Code [DIAG_PASSWORD_F]", Port());
  if (!m_pPacket) return false;
  uint8_t* req = Request(9);
  req[0] = DIAG_PASSWORD_F;
  std::memcpy(req + 1, code.data(), code.size());
  // A phone that answers with its verdict byte says 0 to a wrong code: that must not count as unlocked.
  uint8_t verdict = 1;
  if (!SendDiag(9, kDiagTimeoutMs) || (RspU8(1, verdict) && verdict == 0)) {
    Trace(GetLogFile(), "[COM%d]   DIAG_PASSWORD_F FAILED", Port());
    return false;
  }
  return true;
}

bool CDiagComm::ChangeDloadMode() {
  Trace(GetLogFile(), "[COM%d] >>Change Dload Mode [DIAG_DLOAD_F]", Port());
  if (!m_pHdlc) return true;
  Request(1)[0] = DIAG_DLOAD_F;
  // The phone drops off the bus right after the request; an answer may never come. Silence is no
  // refusal, but an error answer is: the phone said it stays in its normal software.
  const bool bAnswered = SendDiag(1, kDiagTimeoutMs);
  uint8_t code = 0;
  const int st = RxState();
  // Judged before Close, while state and payload still belong to this exchange.
  // DIAG_BAD_SEC_MODE_F sets no receive state of its own (CheckDiagAnswer leaves it), so that
  // refusal shows only in the payload's first byte.
  const bool bRefused =
      !bAnswered && (st == RX_BAD_CMD || st == RX_BAD_PARAM || st == RX_BAD_LEN || st == RX_BAD_SPC_MODE ||
                     (st == RX_OK && RspU8(0, code) && code == DIAG_BAD_SEC_MODE_F));
  m_pHdlc->Close();
  if (bRefused) {
    Trace(GetLogFile(), "[COM%d]   DIAG_DLOAD_F refused by the phone (receive state %d)", Port(), st);
    return false;
  }
  return true;
}

bool CDiagComm::SendControl(uint16_t mode, int nTimeoutMs) {
  if (!m_pPacket) return false;
  uint8_t* req = Request(3);
  req[0] = DIAG_CONTROL_F;
  // Mode 1 goes out as the bytes 29 01 00.
  qx::PutLe16(req + 1, mode);
  if (!SendDiag(3, nTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]  Fail(Mode:%d)", Port(), mode);
    return false;
  }
  return true;
}

bool CDiagComm::ChangeOfflineMode(uint16_t mode) {
  Trace(GetLogFile(), "[COM%d] Change Offline Mode [DIAG_CONTROL_F/Mode = %d]", Port(), mode);
  return SendControl(mode, kDiagTimeoutMs);
}

bool CDiagComm::SendControlMode(uint16_t mode) { return SendControl(mode, kControlModeTimeoutMs); }

// The returned pointer lets the caller add parameters from byte 4 on, after the four header bytes.
// The battery request, for example, is 4B FC 04 00. nLen must be at least 4.
uint8_t* CDiagComm::SubsysRequest(uint8_t subsys, uint16_t code, size_t nLen) {
  uint8_t* req = Request(nLen);
  req[0] = DIAG_SUBSYS_CMD_F;
  req[1] = subsys;
  qx::PutLe16(req + 2, code);
  return req;
}

bool CQxkDiag::GetBatteryLevel(int& level) {
  if (!m_pPacket) return false;
  SubsysRequest(QXKCOM_DIAG_SUBSYS, QXKCOM_DIAG_BATTERY_LEVEL, 4);
  if (!SendDiag(4, kDiagTimeoutMs)) {
    level = -1;
    return false;
  }
  uint32_t status = 0;
  uint8_t raw = 0;
  // The status fills bytes 4 to 7 and the level is byte 8, so a payload under 9 bytes fails here.
  if (!RspLe32(4, status) || status != 0 || !RspU8(8, raw)) return false;
  // The byte is signed: 0x64 gives 100, 0xFF gives -1.
  level = static_cast<int8_t>(raw);
  return true;
}

bool CQxkDiag::GetNvIdRange(ST_NV_RANGES* pRanges) {
  if (pRanges == nullptr || !m_pPacket) return false;
  SubsysRequest(QXKCOM_DIAG_SUBSYS, QXKCOM_DIAG_NV_ID_RANGE, 4);
  if (!SendDiag(4, kQxkLongTimeoutMs)) return false;
  // Filled locally first, so that a payload shorter than 12 bytes leaves the caller's ranges
  // untouched.
  ST_NV_RANGES r;
  if (!RspLe16(4, r.qctMin) || !RspLe16(6, r.qctMax) || !RspLe16(8, r.qxkMin) || !RspLe16(10, r.qxkMax))
    return false;
  *pRanges = r;
  return true;
}

int CQxkDiag::LockPdk() {
  Trace(GetLogFile(), ">>Lock PDK & LCD Update [QXKCOM_DIAG_PDK_LOCK]");
  if (!m_pPacket) return kPdkLockFailed;
  SubsysRequest(QXKCOM_DIAG_SUBSYS, QXKCOM_DIAG_PDK_LOCK, 5)[4] = 1;
  if (!SendDiag(5, kQxkLongTimeoutMs)) {
    Trace(GetLogFile(), "  FAIL");
    return kPdkLockFailed;
  }
  // Starts as not locked, so an answer without byte 4 is a failure.
  uint8_t locked = 0;
  return RspU8(4, locked) && locked == 1 ? 0 : kPdkLockFailed;
}
