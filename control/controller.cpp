#include "control/controller.h"

#include <cstdio>

#include "container/image_table.h"
#include "control/phone_ctrl.h"
#include "control/reattach_wait.h"
#include "diag/nv_diag.h"
#include "dload/dload_comm.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/message_sink.h"
#include "platform/settings.h"
#include "plugin/host_params.h"
#include "plugin/result_codes.h"

namespace {

constexpr int kOpenAttempts = 10;
constexpr uint32_t MASK_AMSS = 1u << IMAGE_AMSS;
constexpr uint32_t MASK_EFS_GANG = 1u << IMAGE_EFS_GANG;
constexpr uint32_t MASK_FLEXIBLE_LOGO = 1u << IMAGE_FLEXIBLE_LOGO;
constexpr uint32_t MASK_EFS_GANG_APPS = 1u << IMAGE_EFS_GANG_APPS;

bool AnswersDiag(uint8_t mode) { return (mode & 0x1) != 0; }
bool InDownloadMode(uint8_t mode) { return (mode & 0x2) != 0; }
// After the reset the phone must run its normal software (1, or 5 with the banner). Bit 2 alone would also
// pass 6, a C-model phone still in download mode, whose new software never started.
bool BackFromReset(uint8_t mode) { return AnswersDiag(mode); }

// Seconds until a phone switched to download mode shows up again: the box re-enumerates faster.
int DloadSwitchWait() { return qx::IsPortBoxTransport() ? 10 : 40; }

}  // namespace

#define QX_TRY(expr)              \
  do {                            \
    const int qx_r_ = (expr);     \
    if (qx_r_ != 0) return qx_r_; \
  } while (0)

CController::CController(const ST_DL_PARAM& param)
    : m_nMode(param.nMode),
      m_pWnd(param.pWnd),
      m_wInitStep(param.wInitStep),
      m_nComPort(static_cast<uint8_t>(param.nComPort)),
      m_dwImageMask(param.dwImageMask),
      m_dwOption(param.dwOption),
      m_nMsgId(param.nMsgId),
      m_nAtPort(m_nComPort + kAtPortOffset),
      m_pPhone(std::make_unique<CPhoneCtrlClass>(m_nMode, m_pWnd, m_nMsgId, &m_nDetailCode, m_dwImageMask,
                                                 m_dwOption)) {
  m_pPhone->CreateObjects();
  // The identity reads run before the first SetParam; their log lines need the port.
  Configure();
}

CController::~CController() = default;

bool CController::OpenPort(int nComPort) { return Open(nComPort); }

void CController::ClosePort() { Close(); }

bool CController::Open(int nPort) { return m_pPhone->Hdlc()->Open(static_cast<uint8_t>(nPort)) != 0; }

void CController::Close() { m_pPhone->Hdlc()->Close(); }

int CController::GetBootMode() {
  uint8_t mode = kBootModeNone;
  (void)m_pPhone->GetBootMode(mode);
  return mode;
}

std::string CController::GetFactoryInfo() { return m_pPhone->Nv()->GetFactoryInfo(); }

std::string CController::GetImei() { return m_pPhone->Nv()->GetImei(); }

std::string CController::GetFactoryInfoDload(std::string& strImei) {
  // The boot probe may have left the exchange in DIAG mode (variant B reads DIAG first).
  m_pPhone->Hdlc()->SetCommMode(COMM_MODE_DLOAD);
  return m_pPhone->Dload()->GetFactoryInfoDload(0, strImei);
}

void CController::SetParam(const ST_DL_PARAM& param) {
  m_nMode = param.nMode;
  m_pWnd = param.pWnd;
  m_wInitStep = param.wInitStep;
  m_nComPort = static_cast<uint8_t>(param.nComPort);
  m_dwImageMask = param.dwImageMask;
  m_dwOption = param.dwOption;
  m_nMsgId = param.nMsgId;
  m_nAtPort = m_nComPort + kAtPortOffset;
  Configure();
}

void CController::Configure() {
  m_pPhone->Configure(m_nMode, m_pWnd, m_nMsgId, &m_nDetailCode, m_dwImageMask, m_dwOption, m_nComPort);
}

int CController::RunDownload(int nQuiet) { return __DownloadThread(nQuiet) == 0 ? 1 : 0; }

int CController::WaitSeconds(int nSeconds) {
  if (nSeconds > 0) qx::Sleep(static_cast<uint32_t>(nSeconds) * 1000u);
  return 0;
}

void CController::PostStep(int nStep, int nValue) {
  if (m_pWnd == nullptr) return;
  m_pWnd->Post(m_nMsgId, static_cast<uintptr_t>(nStep), nValue);
}

void CController::PostError(int nResult) {
  if (m_pWnd == nullptr) return;
  PostStep(TYPE_WPARAM_UPGRADE_ERROR, nResult);
  Trace(GetLogFile(), "[COM%d] 메시지 보냄 - TYPE_WPARAM_UPGRADE_ERROR", m_nComPort);
}

bool CController::OpenWithRetry(int nPort, int nAttempts) {
  for (int i = 0; i < nAttempts; ++i)
    if (Open(nPort)) return true;
  return false;
}

int CController::__DownloadThread(int nQuiet) {
  m_nDetailCode = 0;
  m_nBootMode = 0;
  bool bOpen = false;
  for (int i = 0; i < kOpenAttempts; ++i) {
    bOpen = Open(m_nComPort);
    if (bOpen) break;
    Close();
    Trace(GetLogFile(), "[COM%d] __DownloadThread :: Port[%d] Open Fail", m_nComPort, m_nComPort);
    if (!nQuiet) PostError(QX3G_ERROR_OPEN_PORT);
  }
  if (!bOpen) return QX3G_ERROR_OPEN_PORT;

  const int rCheck = m_pPhone->_CheckPhoneModel(m_nBootMode);
  if (rCheck != 0) {
    // Also a quiet run closes the port: the retry after the power-cycle opens it afresh.
    Close();
    if (!nQuiet) PostError(rCheck);
    return rCheck;
  }
  // A phone already in download mode skips the switch. Only the phone-software procedure is redirected:
  // the file-system and ROM procedures need download mode, and the step-record one handles both.
  if (InDownloadMode(m_nBootMode) && m_nMode == CTRL_MODE_DIAG) m_nMode = CTRL_MODE_DLOAD;
  Configure();
  PostStep(TYPE_WPARAM_LOAD_BIN, 0);

  int r = QX3G_ERROR_INVALID_PARAM;
  switch (m_nMode) {
    case CTRL_MODE_DLOAD:
      r = DloadDownload();
      break;
    case CTRL_MODE_DIAG:
      r = DiagDownload();
      break;
    case CTRL_MODE_EFS_GANG:
      r = EfsGangDownload();
      break;
    case CTRL_MODE_MASTER_ROM:
      r = MasterRomDownload();
      break;
    case CTRL_MODE_STEP:
      r = StepDownload();
      break;
    case CTRL_MODE_NV_BACKUP:
      r = NvBackupTest();
      break;
    case CTRL_MODE_NV_RESTORE:
      r = NvRestoreTest();
      break;
    default:
      Trace(GetLogFile(), "[COM%d] __DownloadThread :: unknown mode %d", m_nComPort, m_nMode);
      break;
  }
  Close();
  m_pPhone->CloseATCmdPort();

  if (m_nMode == CTRL_MODE_DLOAD || m_nMode == CTRL_MODE_DIAG || m_nMode == CTRL_MODE_STEP) {
    if (r == 0) {
      if (m_pWnd) {
        PostStep(TYPE_WPARAM_UPGRADE_OK, 0);
        Trace(GetLogFile(), "[COM%d] 메시지 보냄 - TYPE_WPARAM_UPGRADE_OK", m_nComPort);
      }
    } else if (!nQuiet) {
      PostError(r);
    }
  }
  return r;
}

int CController::FlashPart() {
  CDloadExComm& dl = *m_pPhone->Dload();
  (void)dl.GetParameters();
  QX_TRY(m_pPhone->_PreNandDownload());
  bool bBcpl = dl.CheckBCPLStatus();
  if (bBcpl && dl.ExecuteBCPE()) {
    bBcpl = dl.CheckBCPLStatus();
    if (bBcpl) Trace(GetLogFile(), "[COM%d] BCPE Operation Failed", m_nComPort);
  }
  if (!dl.GetCommMode(dl.m_nDloadCommMode)) return QX3G_ERROR_COMM_MODE;
  if (!bBcpl) {
    // Boot loaders under a boot-chain lock would not run; they are written only while it is off.
    for (int nType : {IMAGE_DBL, IMAGE_FSBL, IMAGE_OSBL})
      if (m_dwImageMask & (1u << nType)) QX_TRY(m_pPhone->_NandDownload(nType));
  }
  if (m_dwImageMask & MASK_FLEXIBLE_LOGO) QX_TRY(m_pPhone->_NandDownload(IMAGE_FLEXIBLE_LOGO));
  (void)dl.GetParameters();
  const bool bAsync = dl.m_nDloadCommMode == DLOAD_COMM_MODE_ASYNC;
  if (m_dwImageMask & MASK_AMSS) {
    if (bAsync)
      QX_TRY(m_pPhone->_FlashWrite(IMAGE_AMSS));
    else if ((dl.m_bParamValid && dl.m_abParamFlag[1]) || dl.m_abParamFlag[6])
      QX_TRY(m_pPhone->_AmssRamDownload());
    else
      QX_TRY(m_pPhone->_NandDownload(IMAGE_AMSS));
  }
  QX_TRY(m_pPhone->_EraseEfs());
  if (m_dwImageMask & MASK_EFS_GANG)
    QX_TRY(bAsync ? m_pPhone->_FlashWrite(IMAGE_EFS_GANG) : m_pPhone->_NandDownload(IMAGE_EFS_GANG));
  QX_TRY(m_pPhone->_Reset_N_Close(true));
  PostStep(TYPE_WPARAM_PROGRESS, 99);
  WaitForPhoneBack(*m_pPhone, m_nComPort, m_dwImageMask & (MASK_EFS_GANG | MASK_EFS_GANG_APPS) ? 100 : 140,
                   EPhoneBack::Diag);

  if (!Open(m_nComPort)) {
    Trace(GetLogFile(), "[COM%d] Final QX3G_ERROR_OPEN_PORT::Port[%d]", m_nComPort, m_nComPort);
    return QX3G_ERROR_REOPEN_PORT;
  }
  m_nBootMode = 0;
  QX_TRY(m_pPhone->_CheckPhoneModel(m_nBootMode));
  if (!BackFromReset(m_nBootMode)) {
    Trace(GetLogFile(), "[COM%d] Error Invalid Booting Mode = %d", m_nComPort, m_nBootMode);
    Close();
    return QX3G_ERROR_BOOT_MODE;
  }
  if (m_dwOption & OPT_CNV_RESTORE) {
    Trace(GetLogFile(), "[COM%d] CNV Restore", m_nComPort);
    QX_TRY(m_pPhone->_SecurityUnlock(m_nBootMode));
    QX_TRY(m_pPhone->_FtmMode(DIAG_MODE_FTM));
    QX_TRY(m_pPhone->Nv()->CnvRestore());
    QX_TRY(m_pPhone->Nv()->CnvCheck());
  }
  if (qx::IsPortBoxTransport() && !qx::IsStationHost()) {
    Close();
    Trace(GetLogFile(), "[COM%d]ATCmdPort%d", m_nComPort, m_nAtPort);
    if (!m_pPhone->_OpenATCmdPort(m_nAtPort) || !m_pPhone->_CheckATCmdFBoot()) return QX3G_ERROR_OPEN_PORT;
    m_pPhone->CloseATCmdPort();
  }
  return QX3G_OK;
}

int CController::DloadDownload() {
  if (!Open(m_nComPort)) {
    Trace(GetLogFile(), "[COM%d] Port Open Fail", m_nComPort);
    return QX3G_ERROR_OPEN_PORT;
  }
  m_nBootMode = BOOT_MODE_EMERGENCY;
  QX_TRY(m_pPhone->_CheckPhoneModel(m_nBootMode));
  if (!InDownloadMode(m_nBootMode)) return QX3G_ERROR_BOOT_MODE;
  if (!m_pPhone->Hdlc()->GetOpenFlag()) return QX3G_ERROR_OPEN_PORT;
  QX_TRY(m_pPhone->_SecurityUnlock(m_nBootMode));
  STEP_INFO info;
  QX_TRY(m_pPhone->GetCurrentStep(info));
  // The calibration restore at the end needs the backup an earlier run marked.
  if (info.wAuthMark == 0) return QX3G_ERROR_NO_CNV_BACKUP;
  return FlashPart();
}

int CController::DiagDownload() {
  m_nBootMode = BOOT_MODE_NORMAL_CSW;
  m_pPhone->SetBootMode(BOOT_MODE_NORMAL_CSW);
  if (!m_pPhone->Hdlc()->GetOpenFlag()) return QX3G_ERROR_OPEN_PORT;
  QX_TRY(m_pPhone->_SecurityUnlock(BOOT_MODE_NORMAL_CSW));
  QX_TRY(m_pPhone->_OfflineMode());
  char szBackup[32];
  std::snprintf(szBackup, sizeof szBackup, "nv_backup_%d.nv2", m_nComPort);
  QX_TRY(m_pPhone->_NV_Backup(szBackup));
  QX_TRY(m_pPhone->_DloadMode(0));
  Close();
  WaitForPhoneBack(*m_pPhone, m_nComPort, DloadSwitchWait(), EPhoneBack::Dload);
  if (!OpenWithRetry(m_nComPort, kOpenAttempts)) {
    Trace(GetLogFile(), "[COM%d] Port _DloadMode Open Fail[%d]", m_nComPort, kOpenAttempts - 1);
    return QX3G_ERROR_OPEN_PORT;
  }
  m_nBootMode = BOOT_MODE_EMERGENCY;
  QX_TRY(m_pPhone->_CheckPhoneModel(m_nBootMode));
  QX_TRY(m_pPhone->_SecurityUnlock(m_nBootMode));
  return FlashPart();
}

int CController::SingleImageDownload(int nType, int nSecondType) {
  QX_TRY(m_pPhone->_CheckUsbPort(m_nComPort));
  if (!Open(m_nComPort)) return QX3G_ERROR_OPEN_PORT;
  m_nBootMode = BOOT_MODE_NORMAL;
  QX_TRY(m_pPhone->_CheckPhoneModel(m_nBootMode));
  Close();
  if (!InDownloadMode(m_nBootMode)) return QX3G_ERROR_BOOT_MODE;
  if (!Open(m_nComPort)) return QX3G_ERROR_OPEN_PORT;
  // A phone with its original boot loader takes no programmer command before the unlock, and the
  // programmer no image before the trusted mode and the partition table.
  QX_TRY(m_pPhone->_SecurityUnlock(m_nBootMode));
  QX_TRY(m_pPhone->_PreNandDownload());
  QX_TRY(m_pPhone->_NandDownload(nType));
  if (nSecondType >= 0 && (m_dwImageMask & (1u << nSecondType))) QX_TRY(m_pPhone->_NandDownload(nSecondType));
  QX_TRY(m_pPhone->_Reset_N_Close(true));
  WaitForPhoneBack(*m_pPhone, m_nComPort, 30, EPhoneBack::Diag);
  return QX3G_OK;
}

int CController::EfsGangDownload() { return SingleImageDownload(IMAGE_EFS_GANG, IMAGE_EFS_GANG_APPS); }

int CController::MasterRomDownload() { return SingleImageDownload(IMAGE_MASTER_ROM, -1); }

int CController::StepDownload() {
  m_nBootMode = BOOT_MODE_NORMAL;
  STEP_INFO info;
  uint8_t nPort = m_nComPort;
  QX_TRY(m_pPhone->_GetUsbPort(nPort));
  // The listing names every phone of the station, the last one last: a port instance's run stays with
  // its own phone whenever that is among them, and takes the listed one only on a host with no port of
  // its own in the list (a single-phone bench).
  if (nPort != m_nComPort && m_pPhone->ListedUsbPort(m_nComPort)) {
    Trace(GetLogFile(), "[COM%d] Step download stays on its own port, not COM%d", m_nComPort, nPort);
    nPort = m_nComPort;
  }
  if (!Open(nPort)) {
    m_nDetailCode = 72;
    return QX3G_ERROR_OPEN_PORT;
  }
  QX_TRY(m_pPhone->_CheckPhoneModel(m_nBootMode));
  QX_TRY(m_pPhone->GetCurrentStep(info));
  if (!Open(nPort)) return QX3G_ERROR_OPEN_PORT;
  const bool bDiag = AnswersDiag(m_nBootMode);
  if (bDiag) {
    QX_TRY(m_pPhone->_SecurityUnlock(m_nBootMode));
    QX_TRY(m_pPhone->_CheckBatteryLevel());
    QX_TRY(m_pPhone->_OfflineMode());
    if (info.wStep < 2) {
      if (info.wAuthMark == 0) QX_TRY(m_pPhone->_InitializeStep(m_wInitStep));
      QX_TRY(m_pPhone->_LockPdk());
      QX_TRY(m_pPhone->GetCurrentStep(info));
    }
    if (info.wStep < 6 || info.wStep == 14) {
      QX_TRY(m_pPhone->_ModuleDownload(0));
      QX_TRY(m_pPhone->GetCurrentStep(info));
    }
  }
  if (info.wStep < 14) {
    if (bDiag) {
      QX_TRY(m_pPhone->_DloadMode(0));
      // The switch closes the port and the phone re-enumerates in download mode; wait for it as the
      // phone-software download does.
      WaitForPhoneBack(*m_pPhone, nPort, DloadSwitchWait(), EPhoneBack::Dload);
      if (!OpenWithRetry(nPort, kOpenAttempts)) {
        m_nDetailCode = 72;
        return QX3G_ERROR_OPEN_PORT;
      }
      // Every boot loader is unlocked before the programmer, not only the C variant's.
      QX_TRY(m_pPhone->_SecurityUnlock(m_nBootMode == BOOT_MODE_NORMAL_CSW ? BOOT_MODE_EMERGENCY_C
                                                                           : BOOT_MODE_EMERGENCY));
    } else {
      QX_TRY(m_pPhone->_SecurityUnlock(m_nBootMode));
    }
    (void)m_pPhone->Dload()->GetParameters();
    QX_TRY(m_pPhone->_PreNandDownload());
    const CDloadExComm& dl = *m_pPhone->Dload();
    if (bDiag && dl.m_bParamValid && dl.m_abParamFlag[1])
      QX_TRY(m_pPhone->_AmssRamDownload());
    else
      QX_TRY(m_pPhone->_NandDownload(IMAGE_AMSS));
    QX_TRY(m_pPhone->GetCurrentStep(info));
    QX_TRY(m_pPhone->_Reset_N_Close(true));
    WaitForPhoneBack(*m_pPhone, nPort, 140, EPhoneBack::Diag);
  }
  Close();
  if (!Open(nPort)) {
    m_nDetailCode = 72;
    return QX3G_ERROR_OPEN_PORT;
  }
  m_nBootMode = BOOT_MODE_NORMAL;
  QX_TRY(m_pPhone->_CheckPhoneModel(m_nBootMode));
  // A phone still in download mode has not finished: its modules are not written.
  if (!AnswersDiag(m_nBootMode)) {
    Trace(GetLogFile(), "[COM%d] Error Invalid Booting Mode = %d", m_nComPort, m_nBootMode);
    return QX3G_ERROR_BOOT_MODE;
  }
  if (!Open(nPort)) return QX3G_ERROR_REOPEN_PORT;
  QX_TRY(m_pPhone->_OfflineMode());
  QX_TRY(m_pPhone->GetCurrentStep(info));
  if (info.wStep < 24) {
    QX_TRY(m_pPhone->_ModuleDownload(1));
    QX_TRY(m_pPhone->GetCurrentStep(info));
  }
  QX_TRY(m_pPhone->_SetLastStep());
  QX_TRY(m_pPhone->_DloadMode(1));
  // The second reset is a download-mode command: wait for the phone to show up in that mode first.
  WaitForPhoneBack(*m_pPhone, nPort, DloadSwitchWait(), EPhoneBack::Dload);
  if (!OpenWithRetry(nPort, kOpenAttempts)) return QX3G_ERROR_OPEN_PORT;
  QX_TRY(m_pPhone->_Reset_N_Close(false));
  WaitForPhoneBack(*m_pPhone, nPort, 30, EPhoneBack::Diag);
  return QX3G_OK;
}

int CController::NvTestPrologue() {
  QX_TRY(m_pPhone->_CheckUsbPort(m_nComPort));
  if (!Open(m_nComPort)) return QX3G_ERROR_OPEN_PORT;
  CorvoFunction(m_pPhone->MsgOutput(), 1, "COM%d", m_nComPort);
  m_nBootMode = BOOT_MODE_NORMAL;
  QX_TRY(m_pPhone->_CheckPhoneModel(m_nBootMode));
  Close();
  if (!AnswersDiag(m_nBootMode)) return QX3G_ERROR_BOOT_MODE;
  if (!Open(m_nComPort)) return QX3G_ERROR_OPEN_PORT;
  return m_pPhone->_OfflineMode();
}

int CController::NvBackupTest() {
  QX_TRY(NvTestPrologue());
  QX_TRY(m_pPhone->_NV_Backup(qx::GetSettings().NvBackupTestFile()));
  Close();
  return QX3G_OK;
}

int CController::NvRestoreTest() {
  QX_TRY(NvTestPrologue());
  QX_TRY(m_pPhone->_SecurityUnlock(m_nBootMode));
  const std::string strPath = qx::GetSettings().NvRestoreTestFile();
  QX_TRY(m_pPhone->_NV_Restore(strPath.c_str()));
  QX_TRY(m_pPhone->_Reset_N_Close(true));
  return QX3G_OK;
}
