#include "control/dload_step.h"

#include "dload/dload_answer.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"

namespace {

constexpr int kStepTimeoutMs = 2000;

// Field offsets of the two request forms: download mode puts the fields right after the 2-byte head,
// DIAG mode after the 4-byte subsystem head.
struct StepLayout {
  size_t head;  // request head length, also the offset of the step field
  int framing;  // DIAG framing flag of the exchange
};
constexpr StepLayout kDloadLayout{2, 0};
constexpr StepLayout kDiagLayout{4, 1};

}  // namespace

void CDloadStep::BindAnswerChecks() {
  CCommandSet::BindAnswerChecks();
  m_pHdlc->SetAnswerCheck(COMM_MODE_DLOAD, &CheckDloadAnswer);
}

bool CDloadStep::IsDload() const { return m_pHdlc && m_pHdlc->GetCommMode() == COMM_MODE_DLOAD; }

bool CDloadStep::ReadRecord(STEP_INFO& info, const char* pszFail) {
  const StepLayout L = IsDload() ? kDloadLayout : kDiagLayout;
  uint8_t* req = Request(L.head);
  if (IsDload()) {
    req[0] = DLOAD_STEP_CMD;
    req[1] = DLOAD_GET_CURRENT_STEP;
  } else {
    req[0] = 0x4B;
    req[1] = DLOAD_DIAG_SUBSYS;
    qx::PutLe16(req + 2, DLOAD_DIAG_GET_CURRENT_STEP);
  }
  if (!Send(static_cast<int>(L.head), kStepTimeoutMs, L.framing)) {
    Trace(GetLogFile(), pszFail, Port());
    return false;
  }
  STEP_INFO r;
  uint32_t status = 0;
  // A short answer (a bare acknowledgement in download mode) carries no record.
  if (!RspLe16(L.head, r.wStep) || !RspLe16(L.head + 2, r.wAuthMark) || !RspLe16(L.head + 4, r.wExtra) ||
      !RspLe32(L.head + 6, status) || status != 0)
    return false;
  info = r;
  return true;
}

bool CDloadStep::WriteRecord(uint16_t step, uint16_t mark) {
  const StepLayout L = IsDload() ? kDloadLayout : kDiagLayout;
  uint8_t* req = Request(L.head + 4);
  if (IsDload()) {
    req[0] = DLOAD_STEP_CMD;
    req[1] = DLOAD_SET_CURRENT_STEP;
  } else {
    req[0] = 0x4B;
    req[1] = DLOAD_DIAG_SUBSYS;
    qx::PutLe16(req + 2, DLOAD_DIAG_SET_CURRENT_STEP);
  }
  qx::PutLe16(req + L.head, step);
  qx::PutLe16(req + L.head + 2, mark);
  if (!Send(static_cast<int>(L.head + 4), kStepTimeoutMs, L.framing)) {
    Trace(GetLogFile(), "[COM%d]   FAIL", Port());
    return false;
  }
  uint16_t rspStep = 0, rspMark = 0;
  uint32_t status = 0;
  if (!RspLe16(L.head, rspStep) || !RspLe16(L.head + 2, rspMark) || !RspLe32(L.head + 4, status) ||
      status != 0)
    return false;
  Trace(GetLogFile(), "[COM%d]   Current Step = %d", Port(), rspStep);
  Trace(GetLogFile(), "[COM%d]   AUTH Mark    = %d", Port(), rspMark);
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
  uint8_t* req = Request(4);
  req[0] = 0x4B;
  req[1] = DLOAD_DIAG_SUBSYS;
  qx::PutLe16(req + 2, DLOAD_DIAG_LOGO_DISPLAY);
  if (!SendDiag(4, kStepTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]   FAIL", Port());
    return false;
  }
  uint32_t status = 0;
  return RspLe32(4, status) && status == 0;
}
