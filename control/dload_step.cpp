#include "control/dload_step.h"

#include <algorithm>

#include "dload/dload_answer.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"

namespace {

constexpr int kStepTimeoutMs = 2000;

// Download mode puts the fields right after the 2-byte head, DIAG mode after the 4-byte subsystem head.
size_t Head(bool bDload) { return bDload ? 2 : 4; }

// Clears the request with its fields and writes the head of get (sub 0 / command 1) or set.
size_t EncodeHead(std::span<uint8_t> out, bool bDload, bool bSet, size_t fields) {
  const size_t len = Head(bDload) + fields;
  if (out.size() < len) return 0;
  std::fill(out.begin(), out.begin() + static_cast<long>(len), uint8_t{0});
  if (bDload) {
    out[0] = DLOAD_STEP_CMD;
    out[1] = bSet ? DLOAD_SET_CURRENT_STEP : DLOAD_GET_CURRENT_STEP;
  } else {
    out[0] = 0x4B;
    out[1] = DLOAD_DIAG_SUBSYS;
    qx::PutLe16(out.data() + 2, bSet ? DLOAD_DIAG_SET_CURRENT_STEP : DLOAD_DIAG_GET_CURRENT_STEP);
  }
  return len;
}

}  // namespace

size_t EncodeStepGet(std::span<uint8_t> out, bool bDload) { return EncodeHead(out, bDload, false, 0); }

size_t EncodeStepSet(std::span<uint8_t> out, bool bDload, uint16_t step, uint16_t mark) {
  const size_t len = EncodeHead(out, bDload, true, 4);
  if (len == 0) return 0;
  qx::PutLe16(out.data() + Head(bDload), step);
  qx::PutLe16(out.data() + Head(bDload) + 2, mark);
  return len;
}

size_t EncodeLogoDisplay(std::span<uint8_t> out) {
  if (out.size() < 4) return 0;
  out[0] = 0x4B;
  out[1] = DLOAD_DIAG_SUBSYS;
  qx::PutLe16(out.data() + 2, DLOAD_DIAG_LOGO_DISPLAY);
  return 4;
}

std::optional<SStepAnswer> DecodeStepGet(std::span<const uint8_t> rsp, bool bDload) {
  const size_t h = Head(bDload);
  if (!qx::InBounds(rsp.size(), h, 10)) return std::nullopt;
  SStepAnswer a;
  a.info.wStep = qx::GetLe16(rsp.data() + h);
  a.info.wAuthMark = qx::GetLe16(rsp.data() + h + 2);
  a.info.wExtra = qx::GetLe16(rsp.data() + h + 4);
  a.status = qx::GetLe32(rsp.data() + h + 6);
  return a;
}

std::optional<SStepAnswer> DecodeStepSet(std::span<const uint8_t> rsp, bool bDload) {
  const size_t h = Head(bDload);
  if (!qx::InBounds(rsp.size(), h, 8)) return std::nullopt;
  SStepAnswer a;
  a.info.wStep = qx::GetLe16(rsp.data() + h);
  a.info.wAuthMark = qx::GetLe16(rsp.data() + h + 2);
  a.status = qx::GetLe32(rsp.data() + h + 4);
  return a;
}

std::optional<uint32_t> DecodeLogoStatus(std::span<const uint8_t> rsp) {
  if (!qx::InBounds(rsp.size(), 4, 4)) return std::nullopt;
  return qx::GetLe32(rsp.data() + 4);
}

// The base class binds its own checks first; this adds the one for download mode. m_pHdlc has to
// be set by then.
void CDloadStep::BindAnswerChecks() {
  CCommandSet::BindAnswerChecks();
  m_pHdlc->SetAnswerCheck(COMM_MODE_DLOAD, &CheckDloadAnswer);
}

bool CDloadStep::IsDload() const { return m_pHdlc && m_pHdlc->GetCommMode() == COMM_MODE_DLOAD; }

bool CDloadStep::ReadRecord(STEP_INFO& info, const char* pszFail) {
  const bool dload = IsDload();
  const size_t len = EncodeStepGet(RequestBuffer(), dload);
  if (!Send(static_cast<int>(len), kStepTimeoutMs, dload ? 0 : 1)) {
    Trace(GetLogFile(), pszFail, Port());
    return false;
  }
  // A short answer (a bare acknowledgement in download mode) carries no record.
  const auto a = DecodeStepGet(Rsp(), dload);
  if (!a || a->status != 0) return false;
  info = a->info;
  return true;
}

bool CDloadStep::WriteRecord(uint16_t step, uint16_t mark) {
  const bool dload = IsDload();
  const size_t len = EncodeStepSet(RequestBuffer(), dload, step, mark);
  if (!Send(static_cast<int>(len), kStepTimeoutMs, dload ? 0 : 1)) {
    Trace(GetLogFile(), "[COM%d]   FAIL", Port());
    return false;
  }
  const auto a = DecodeStepSet(Rsp(), dload);
  if (!a || a->status != 0) return false;
  Trace(GetLogFile(), "[COM%d]   Current Step = %d", Port(), a->info.wStep);
  Trace(GetLogFile(), "[COM%d]   AUTH Mark    = %d", Port(), a->info.wAuthMark);
  return true;
}

bool CDloadStep::GetCurrentStep(STEP_INFO& info) {
  info = STEP_INFO{};
  if (!IsOpen()) return false;
  const bool dload = IsDload();
  Trace(GetLogFile(),
        dload ? "[COM%d] >>Get Current Step [DLOAD_GET_CURRENT_STEP]"
              : "[COM%d] >>Get Current Step [DLOAD_DIAG_GET_CURRENT_STEP]",
        Port());
  STEP_INFO r;
  if (!ReadRecord(r, dload ? "[COM%d]  FAIL" : "[COM%d]   FAIL")) return false;
  info = r;
  Trace(GetLogFile(), "[COM%d]   Current Step = %d", Port(), info.wStep);
  Trace(GetLogFile(), "[COM%d]   AUTH Mark    = %d", Port(), info.wAuthMark);
  return true;
}

// wStep stays 0 even on success, so it must not be taken for the phone's progress.
bool CDloadStep::GetCnvFlag(STEP_INFO& info) {
  info = STEP_INFO{};
  if (!IsOpen()) return false;
  Trace(GetLogFile(),
        IsDload() ? "[COM%d] >>Get CNV_FLAG [DLOAD_GET_CURRENT_STEP]"
                  : "[COM%d] >>Get CNV_FLAG [DLOAD_DIAG_GET_CURRENT_STEP]",
        Port());
  STEP_INFO r;
  if (!ReadRecord(r, "[COM%d]   FAIL")) return false;
  info.wAuthMark = r.wAuthMark;
  info.wExtra = r.wExtra;
  Trace(GetLogFile(), "[COM%d]   CNV Flag    = %d", Port(), info.wAuthMark);
  return true;
}

bool CDloadStep::SetCnvFlag(uint16_t flag) {
  if (!IsOpen()) return false;
  Trace(GetLogFile(), "[COM%d] >>Set CNV Flag %d", Port(), flag);
  // The set request always carries a step; sending the phone's own keeps the record's progress.
  STEP_INFO current;
  if (!ReadRecord(current, "[COM%d]   FAIL")) return false;
  return WriteRecord(current.wStep, flag);
}

// mark lands in the word that also holds the CNV flag, so a mark of 0 overwrites a flag set
// earlier.
bool CDloadStep::SetCurrentStep(uint16_t step, uint16_t mark) {
  if (!IsOpen()) return false;
  Trace(GetLogFile(),
        IsDload() ? "[COM%d] >>Set Current Step [DLOAD_SET_CURRENT_STEP]"
                  : "[COM%d] >>Set Current Step [DLOAD_DIAG_SET_CURRENT_STEP]",
        Port());
  return WriteRecord(step, mark);
}

bool CDloadStep::DisplayLogo() {
  if (!IsOpen()) return false;
  Trace(GetLogFile(), "[COM%d] >>Display Logo [DLOAD_DIAG_LOGO_DISPLAY]", Port());
  if (!m_pHdlc || m_pHdlc->GetCommMode() != COMM_MODE_DIAG) return false;
  if (!SendDiag(static_cast<int>(EncodeLogoDisplay(RequestBuffer())), kStepTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]   FAIL", Port());
    return false;
  }
  return DecodeLogoStatus(Rsp()) == uint32_t{0};
}
