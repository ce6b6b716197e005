#include "control/controller.h"

#include "diag/diag_comm.h"
#include "diag/nv_diag.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/message_sink.h"
#include "plugin/result_codes.h"

namespace {

// Said to the host before the run ends with QX3G_ERROR_NOT_AVAILABLE.
constexpr const char* kNotAvailableText = "Download procedures not available";

}  // namespace

CController::CController(const ST_DL_PARAM& param)
    : m_nMode(param.nMode),
      m_pWnd(param.pWnd),
      m_wInitStep(param.wInitStep),
      m_nComPort(static_cast<uint8_t>(param.nComPort)),
      m_dwImageMask(param.dwImageMask),
      m_dwOption(param.dwOption),
      m_nMsgId(param.nMsgId),
      m_nAtPort(m_nComPort + 100),
      m_pHdlc(std::make_unique<CHdlcComm>()),
      m_pDiag(std::make_unique<CQxkDiag>()),
      m_pNvDiag(std::make_unique<CNvExDiag>()) {
  m_MsgOutput.SetTargetEx(m_pWnd, 0, 0, m_nComPort);
  m_pHdlc->SetMsgOutput(&m_MsgOutput);
  m_pDiag->Init(m_pHdlc.get(), &m_MsgOutput, m_pWnd);
  m_pNvDiag->Init(m_pHdlc.get(), &m_MsgOutput, m_pWnd);
}

CController::~CController() { ClosePort(); }

bool CController::OpenPort(int nComPort) { return m_pHdlc->Open(static_cast<uint8_t>(nComPort)) != 0; }

void CController::ClosePort() { m_pHdlc->Close(); }

// A phone answering the DIAG version request runs its normal software. The download-mode probe arrives
// with the DLOAD command set; until then a phone that does not answer DIAG reads as no boot mode.
int CController::GetBootMode() {
  std::string model;
  return m_pDiag->GetModelName(model) ? kBootModeDiag : kBootModeNone;
}

std::string CController::GetFactoryInfo() { return m_pNvDiag->GetFactoryInfo(); }

std::string CController::GetImei() { return m_pNvDiag->GetImei(); }

std::string CController::GetFactoryInfoDload(std::string& strImei) {
  strImei = "NOT_ACTIVE______";
  return "DLOAD_READ_FAIL";
}

void CController::SetParam(const ST_DL_PARAM& param) {
  m_nMode = param.nMode;
  m_pWnd = param.pWnd;
  m_wInitStep = param.wInitStep;
  m_nComPort = static_cast<uint8_t>(param.nComPort);
  m_dwImageMask = param.dwImageMask;
  m_dwOption = param.dwOption;
  m_nMsgId = param.nMsgId;
  m_nAtPort = m_nComPort + 100;
  m_MsgOutput.SetTargetEx(m_pWnd, 0, 0, m_nComPort);
  m_pDiag->Init(m_pHdlc.get(), &m_MsgOutput, m_pWnd);
  m_pNvDiag->Init(m_pHdlc.get(), &m_MsgOutput, m_pWnd);
}

int CController::RunDownload(int nQuiet) { return __DownloadThread(nQuiet) == 0 ? 1 : 0; }

int CController::WaitSeconds(int nSeconds) {
  if (nSeconds > 0) qx::Sleep(static_cast<uint32_t>(nSeconds) * 1000u);
  return 0;
}

int CController::__DownloadThread(int nQuiet) {
  m_nDetailCode = 0;
  Trace(GetLogFile(), "[COM%d] __DownloadThread :: mode %d : %s", m_nComPort, m_nMode, kNotAvailableText);
  CorvoFunction(&m_MsgOutput, 3, "%s", kNotAvailableText);
  if (!nQuiet) {
    PostStep(TYPE_WPARAM_UPGRADE_ERROR, QX3G_ERROR_NOT_AVAILABLE);
    Trace(GetLogFile(), "[COM%d] 메시지 보냄 - TYPE_WPARAM_UPGRADE_ERROR", m_nComPort);
  }
  return QX3G_ERROR_NOT_AVAILABLE;
}

void CController::PostStep(int nStep, int nValue) {
  if (m_pWnd == nullptr) return;
  m_pWnd->Post(m_nMsgId, static_cast<uintptr_t>(nStep), nValue);
}
