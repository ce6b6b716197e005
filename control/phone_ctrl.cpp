/*
 * Carries out the single stages of a phone download, from identification and backup through the
 * image writes to the reset, and turns each outcome into a result code. The command sets share one
 * exchange, m_pHdlc, and its communication mode decides which protocol is spoken; _DloadMode
 * switches it once the phone has agreed. CreateObjects must run before the stages, which use the
 * command sets without testing for them. Progress goes to the host window, while m_pnDetail
 * receives a finer code for the stage concerned. In step-record mode the stages also store their
 * progress in the phone.
 */
#include "control/phone_ctrl.h"

#include <algorithm>
#include <cctype>

#include "container/image_table.h"
#include "diag/diag_comm.h"
#include "diag/nv_diag.h"
#include "dload/dload_comm.h"
#include "dload/image_reader.h"
#include "efs/efs_ex_diag.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/message_sink.h"
#include "platform/settings.h"
#include "plugin/result_codes.h"

namespace {

constexpr const char* const kModuleDirs[] = {kEfsModuleDir};

const char* ImageName(int nType) {
  return nType >= 0 && nType < IMAGE_TYPE_COUNT ? g_ImageType[nType].pszName : "UNKNOWN";
}

// The range test comes first, so an unknown type counts as not loaded and never indexes the table.
bool ImageLoaded(int nType) { return nType >= 0 && nType < IMAGE_TYPE_COUNT && g_ImageTable[nType].bLoaded; }

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Only stores the settings; the exchange and the command sets stay null until CreateObjects.
CPhoneCtrlClass::CPhoneCtrlClass(int nMode, CWnd* pHostWnd, uint32_t nHostMsg, int* pnDetail,
                                 uint32_t dwImageMask, uint32_t dwOptions)
    : m_nMode(nMode),
      m_dwOptions(dwOptions),
      m_dwImageMask(dwImageMask),
      m_nHostMsg(nHostMsg),
      m_pHostWnd(pHostWnd),
      m_pnDetail(pnDetail) {}

CPhoneCtrlClass::~CPhoneCtrlClass() {
  // The serial port releases nothing on its own; a port left open would keep its descriptor.
  if (m_pHdlc) m_pHdlc->Close();
  CloseATCmdPort();
  // The command sets and the exchange go in this order, the message output they report to last.
  m_pHdlc.reset();
  m_pDiag.reset();
  m_pDload.reset();
  m_pNv.reset();
  m_pEfs.reset();
  m_pStep.reset();
  m_pMsgOutput.reset();
}

// Creates every object before the first Init, because each command set is handed raw pointers to
// the exchange and the message output. Ownership stays here.
void CPhoneCtrlClass::CreateObjects() {
  m_pHdlc = std::make_unique<CHdlcComm>();
  m_pDload = std::make_unique<CDloadExComm>();
  m_pMsgOutput = std::make_unique<CMsgOutput>();
  m_pDiag = std::make_unique<CQxkDiag>();
  m_pNv = std::make_unique<CNvExDiag>();
  m_pEfs = std::make_unique<CEfsExDiag>();
  m_pStep = std::make_unique<CDloadStep>();
  m_pMsgOutput->SetTargetEx(m_pHostWnd, 0, 0, m_nPort);
  m_pHdlc->SetMsgOutput(m_pMsgOutput.get());
  m_pDload->Init(m_pHdlc.get(), m_pMsgOutput.get(), m_pHostWnd);
  m_pDiag->Init(m_pHdlc.get(), m_pMsgOutput.get(), m_pHostWnd);
  m_pNv->Init(m_pHdlc.get(), m_pMsgOutput.get(), m_pHostWnd);
  m_pEfs->Init(m_pHdlc.get(), m_pMsgOutput.get(), m_pHostWnd);
  m_pStep->Init(m_pHdlc.get(), m_pMsgOutput.get(), m_pHostWnd);
}

// Prepares the same objects for another run. Each Init is repeated so that no command set keeps
// the previous host window; before CreateObjects only the settings are stored.
void CPhoneCtrlClass::Configure(int nMode, CWnd* pHostWnd, uint32_t nHostMsg, int* pnDetail,
                                uint32_t dwImageMask, uint32_t dwOptions, int nPort) {
  m_nMode = nMode;
  m_pHostWnd = pHostWnd;
  m_nHostMsg = nHostMsg;
  m_pnDetail = pnDetail;
  m_dwImageMask = dwImageMask;
  m_dwOptions = dwOptions;
  m_nPort = nPort;
  // Forgets the previous phone's kind, which would otherwise still choose how _ModuleDownload
  // removes its files.
  m_nBootMode = BOOT_MODE_NORMAL;
  if (m_pMsgOutput) m_pMsgOutput->SetTargetEx(pHostWnd, 0, 0, nPort);
  if (m_pHdlc) m_pHdlc->SetMsgOutput(m_pMsgOutput.get());
  if (m_pDload) m_pDload->Init(m_pHdlc.get(), m_pMsgOutput.get(), pHostWnd);
  if (m_pDiag) m_pDiag->Init(m_pHdlc.get(), m_pMsgOutput.get(), pHostWnd);
  if (m_pNv) m_pNv->Init(m_pHdlc.get(), m_pMsgOutput.get(), pHostWnd);
  if (m_pEfs) m_pEfs->Init(m_pHdlc.get(), m_pMsgOutput.get(), pHostWnd);
  if (m_pStep) m_pStep->Init(m_pHdlc.get(), m_pMsgOutput.get(), pHostWnd);
}

// ---- helpers ------------------------------------------------------------------------------------

bool CPhoneCtrlClass::IsOpen() const { return m_pHdlc && m_pHdlc->GetOpenFlag(); }

// Prefers the timeout code when the last receive timed out: T(QX3G_ERROR_RAM_WRITE) then gives
// QX3G_ERROR_TIMEOUT. It reads the state of the latest exchange, so call it before starting
// another one.
int CPhoneCtrlClass::T(int nCode) const {
  return m_pHdlc && m_pHdlc->m_RxState == RX_TIMEOUT ? QX3G_ERROR_TIMEOUT : nCode;
}

void CPhoneCtrlClass::SetDetail(int nCode) {
  if (m_pnDetail) *m_pnDetail = nCode;
}

// pszLog is a format that must take two integers, the port and then the step. Without a host
// window neither the message nor the log line appears.
void CPhoneCtrlClass::PostStep(int nStep, intptr_t lParam, const char* pszLog) {
  if (!m_pHostWnd) return;
  m_pHostWnd->Post(m_nHostMsg, static_cast<uintptr_t>(nStep), lParam);
  Trace(GetLogFile(), pszLog, m_nPort, nStep);
}

// Uses Send where PostStep uses Post, and always passes 0 as lParam. Trouble in the host can
// surface here as an exception, which _Reset_N_Close catches.
void CPhoneCtrlClass::SendStep(int nStep, const char* pszLog) {
  if (!m_pHostWnd) return;
  m_pHostWnd->Send(m_nHostMsg, static_cast<uintptr_t>(nStep), 0);
  Trace(GetLogFile(), pszLog, m_nPort, nStep);
}

// Records step 12 just before flash is written, so an interrupted phone shows how far it came.
// Outside step-record mode the phone is not contacted and the result is QX3G_OK.
int CPhoneCtrlClass::MarkFlashStep() {
  if (m_nMode != kStepRecordMode) return QX3G_OK;
  if (m_pHostWnd) m_pMsgOutput->SetTarget(nullptr, 0, 0);
  if (SetAndCheckStep(12)) return QX3G_OK;
  SetDetail(63);
  return T(QX3G_ERROR_DLOAD_STEP_SET_STEP);
}

// Reads the step back because SetCurrentStep does not compare the value the phone returns. The
// mark is written as 0.
bool CPhoneCtrlClass::SetAndCheckStep(uint16_t step) {
  STEP_INFO info;
  return m_pStep->SetCurrentStep(step, 0) && m_pStep->GetCurrentStep(info) && info.wStep == step;
}

bool CPhoneCtrlClass::HasCnvMark() {
  STEP_INFO info;
  // An unreadable record proves no backup.
  return m_pStep->GetCnvFlag(info) && info.wAuthMark != 0;
}

// ---- identification and unlocking --------------------------------------------------------------

int CPhoneCtrlClass::GetBootMode(uint8_t& mode) {
  std::string s;
  // DIAG is asked first and the download protocol only if that fails. When neither answers, mode
  // keeps the value passed in and the result is still QX3G_OK, so the caller must preset mode.
  if (m_pDiag->GetModelName(s))
    mode = BOOT_MODE_NORMAL;
  else if (m_pDload->GetEmergencyModelName(s))
    mode = BOOT_MODE_EMERGENCY;
  return QX3G_OK;
}

// mode is both input and output: 1 and 5 start with DIAG, 2 and 6 go straight to the download
// protocol, and 0 allows both. On return it holds the kind of phone found.
int CPhoneCtrlClass::_CheckPhoneModel(uint8_t& mode) {
  // Other values are never handed in; probing both protocols is the one answer that cannot pass a phone
  // without identifying it.
  if (mode != 0 && mode != 1 && mode != 2 && mode != 5 && mode != 6) mode = BOOT_MODE_UNKNOWN;
  std::string s;
  if (mode == 0 || mode == 1 || mode == 5) {
    if (m_pDiag->GetModelName(s)) {
      mode = BOOT_MODE_NORMAL;
      std::string banner;
      // An unreadable banner is no error; the phone then simply stays BOOT_MODE_NORMAL.
      if (m_pNv->GetBanner(banner)) {
        Trace(GetLogFile(), "Banner : %s", banner.c_str());
        if (banner.find("CSW") != std::string::npos) mode = BOOT_MODE_NORMAL_CSW;
      }
    } else {
      // Changing mode here, before the next test, is what sends a phone that is silent on DIAG on
      // to the download-protocol probe.
      mode = BOOT_MODE_EMERGENCY;
    }
  }
  if (mode == 0 || mode == 2 || mode == 6) {
    Trace(GetLogFile(), "[COM%d] EMERGENCY Booting Mode", m_nPort);
    if (!m_pDload->GetEmergencyModelName(s)) {
      CorvoFunction(m_pMsgOutput.get(), 0, "%s", kNoPhone);
      Trace(GetLogFile(), "[COM%d] GetEmergencyModelName - FAIL (No Phone)", m_nPort);
      return QX3G_ERROR_EMERGENCY_MODEL;
    }
    // Must look at the last character before the text is cut down to the model name below.
    mode = !s.empty() && s.back() == 'C' ? BOOT_MODE_EMERGENCY_C : BOOT_MODE_EMERGENCY;
    // "BS" and one character, then the model up to the last slash, then the boot version.
    const size_t slash = s.rfind('/');
    // For "BSxMODEL/1" the slash is at index 8, so substr(3, 5) gives "MODEL". Without a slash
    // beyond index 3 the name becomes empty; the test also keeps slash - 3 from wrapping.
    s = slash != std::string::npos && slash > 3 ? s.substr(3, slash - 3) : std::string();
    Trace(GetLogFile(), "DLOAD_VERRSP_F : %s", s.c_str());
  }
  s = Upper(s);
  // Only the phone's name was converted, so IMAGE_MODEL_NAME has to be in upper case for a phone
  // to match.
  if (s != IMAGE_MODEL_NAME) {
    Trace(GetLogFile(), "[COM%d] Compare Model Name FAIL...Phone %s vs Dll %s", m_nPort, s.c_str(),
          IMAGE_MODEL_NAME);
    return QX3G_ERROR_COMPARE_MODEL_NAME;
  }
  CorvoFunction(m_pMsgOutput.get(), 0, "%s", s.c_str());
  // Stored only after the model matched; _ModuleDownload relies on it later.
  m_nBootMode = mode;
  return QX3G_OK;
}

// Reports the level but never stops the run: a failed read is posted as -1 and the result is still
// QX3G_OK.
int CPhoneCtrlClass::_CheckBatteryLevel() {
  Trace(GetLogFile(), "[COM%d] >>Check Battery Level", m_nPort);
  SetDetail(54);
  int level = -1;
  // Sets the value again in case the failed call had already changed it.
  if (!m_pDiag->GetBatteryLevel(level)) level = -1;
  // The post's line names the step, as every step line does; the level has its own line.
  PostStep(TYPE_WPARAM_BATTERY_LEVEL_CHECK, level, "[COM%d] 메시지 보냄 TYPE_WPARAM_BATTERY_LEVEL_CHECK %d");
  Trace(GetLogFile(), "[COM%d] Battery Level : %d", m_nPort, level);
  return QX3G_OK;
}

// The boot mode selects the protocol the code is sent through. A mode that is neither normal nor
// emergency needs no unlock here and returns QX3G_OK.
int CPhoneCtrlClass::_SecurityUnlock(uint8_t mode) {
  const auto code = qx::GetSettings().SecurityCode();
  if (mode == BOOT_MODE_NORMAL || mode == BOOT_MODE_NORMAL_CSW)
    return m_pDiag->SetSecurityCode(code) ? QX3G_OK : QX3G_ERROR_SECURITY_CODE;
  if (mode == BOOT_MODE_EMERGENCY || mode == BOOT_MODE_EMERGENCY_C)
    return m_pDload->DloadUnlock(code) ? QX3G_OK : QX3G_ERROR_UNLOCK_CODE;
  return QX3G_OK;
}

int CPhoneCtrlClass::_OfflineMode() {
  return m_pDiag->ChangeOfflineMode(DIAG_MODE_OFFLINE) ? QX3G_OK : QX3G_ERROR_CONTROL_OFFLINE;
}

int CPhoneCtrlClass::_FtmMode(int nMode) {
  Trace(GetLogFile(), "[COM%d] FTM Mode :%d", m_nPort, nMode);
  return m_pDiag->SendControlMode(static_cast<uint16_t>(nMode)) ? QX3G_OK : QX3G_ERROR_FTM_MODE;
}

int CPhoneCtrlClass::_DloadMode(int nQuiet) {
  if (!IsOpen()) return QX3G_ERROR_OPEN_PORT;
  Trace(GetLogFile(), "[COM%d] _DloadMode()", m_nPort);
  // A quiet call leaves out the host message, the output target and the detail code; the mode
  // change itself is the same.
  if (nQuiet == 0) {
    PostStep(TYPE_WPARAM_CHANGE_DLOAD, 0, "[COM%d] 메시지 보냄 TYPE_WPARAM_CHANGE_DLOAD %d");
    if (m_pHostWnd) m_pMsgOutput->SetTarget(m_pHostWnd, 0, 0);
    SetDetail(60);
  }
  // The phone has to go offline before it is asked for download mode; if it does not, the request
  // is never sent.
  if (_OfflineMode() != QX3G_OK) {
    Trace(GetLogFile(), "[COM%d] ERROR _OfflineMode() ... _OfflineMode", m_nPort);
    return QX3G_ERROR_CONTROL_OFFLINE;
  }
  if (!m_pDiag->ChangeDloadMode()) {
    // Waiting for a download mode the phone refused would only end as "No Phone" after the wait.
    Trace(GetLogFile(), "[COM%d] ERROR _DloadMode() ... DIAG_DLOAD_F refused", m_nPort);
    return QX3G_ERROR_DLOAD_REFUSED;
  }
  // From here on CDloadStep builds the download-mode request and _Reset_N_Close uses the
  // download-mode reset. Switching only after the phone accepted keeps a refused phone reachable
  // over DIAG.
  m_pHdlc->SetCommMode(COMM_MODE_DLOAD);
  return QX3G_OK;
}

// ---- download step record -----------------------------------------------------------------------

int CPhoneCtrlClass::_LockPdk() {
  // The lock's own result is logged by the command set; only the logo display and the step count.
  (void)m_pDiag->LockPdk();
  // DisplayLogo works in DIAG mode only, so this stage has to run before _DloadMode. Step 2 is not
  // written if the logo fails.
  if (!m_pStep->DisplayLogo()) return QX3G_ERROR_DLOAD_STEP_LOGO_DISPLAY;
  return m_pStep->SetCurrentStep(2, 0) ? QX3G_OK : QX3G_ERROR_DLOAD_STEP_SET_STEP;
}

// The caller chooses the mark because going back to step 0 rewrites that word too: 0 drops the
// sign of an earlier calibration backup, 1 keeps it.
int CPhoneCtrlClass::_InitializeStep(uint16_t mark) {
  Trace(GetLogFile(), "[COM%d] Initialize Step", m_nPort);
  if (m_pStep->SetCurrentStep(0, mark)) return QX3G_OK;
  SetDetail(74);
  return QX3G_ERROR_DLOAD_STEP_SET_STEP;
}

int CPhoneCtrlClass::GetCurrentStep(STEP_INFO& info) {
  if (m_pStep->GetCurrentStep(info)) return QX3G_OK;
  SetDetail(52);
  return QX3G_ERROR_DLOAD_STEP_GET_STEP;
}

// The mark is written as 0 along with the step, so HasCnvMark finds no backup in a later run.
int CPhoneCtrlClass::_SetLastStep() {
  return m_pStep->SetCurrentStep(30, 0) ? QX3G_OK : QX3G_ERROR_DLOAD_STEP_SET_STEP;
}

// ---- NV -----------------------------------------------------------------------------------------

int CPhoneCtrlClass::_NV_Backup(const std::string& path) {
  // The full backup takes precedence: with both options set, the calibration branch below is not
  // reached. With neither, nothing is read and the result is QX3G_OK. Only the full backup uses
  // path.
  if (m_dwOptions & OPT_NV_BACKUP) {
    if (!IsOpen()) return QX3G_ERROR_OPEN_PORT;
    CorvoFunction(m_pMsgOutput.get(), 3, "BACKUP NV");
    ST_NV_RANGES ranges;
    // A phone that does not report its item ranges is still backed up, using the fixed ranges.
    if (!m_pDiag->GetNvIdRange(&ranges)) ranges = kFallbackNvRanges;
    if (!m_pNv->SendSpc()) return QX3G_ERROR_SPC;
    if (m_pNv->CnvCheck() != NV_OK) return QX3G_ERROR_CNV_CHECK;
    if (m_pNv->BackupNv(path, ranges) != NV_OK) return QX3G_ERROR_NV_BACKUP;
    return QX3G_OK;
  }
  if (m_dwOptions & OPT_CNV_BACKUP) {
    if (!IsOpen()) return QX3G_ERROR_OPEN_PORT;
    bool bUnread = false;
    if (m_pNv->CnvCheck(&bUnread) != NV_OK) {
      // A phone whose calibration items are invalid has nothing worth keeping. One that did not answer
      // may well have them: flashing it now, with the restore to come, would erase a calibration that
      // was never backed up. Unless an earlier run left its backup (the mark), stop while it is untouched.
      if (bUnread && (m_dwOptions & OPT_CNV_RESTORE) && !HasCnvMark()) {
        Trace(GetLogFile(),
              "[COM%d] ERROR calibration items not read: no CNV backup, the phone is left as it is", m_nPort);
        return QX3G_ERROR_CNV_NOT_TAKEN;
      }
      // Goes on without a new backup: the items are invalid, or they were not read but no restore
      // is planned, or the mark shows that an earlier backup exists.
      return QX3G_OK;
    }
    CorvoFunction(m_pMsgOutput.get(), 3, "BACKUP CNV");
    if (m_pNv->CnvBackup() != NV_OK) return QX3G_ERROR_CNV_BACKUP;
    // The mark is set only after CnvBackup succeeded, since later runs take it as proof of a
    // backup. It is then read back and must be exactly 1.
    if (!m_pStep->SetCnvFlag(1)) return QX3G_ERROR_DLOAD_STEP_SET_STEP;
    STEP_INFO info;
    if (!m_pStep->GetCnvFlag(info)) return QX3G_ERROR_DLOAD_STEP_GET_STEP;
    if (info.wAuthMark != 1) return QX3G_ERROR_CNV_SET_FLAG;
  }
  return QX3G_OK;
}

int CPhoneCtrlClass::_NV_Restore(const char* pszPath) {
  // The file option first loads the backup into m_pNv, and the common part below writes it to the
  // phone. With a null path, or with the memory option alone, whatever m_pNv already holds is
  // restored.
  if (m_dwOptions & OPT_NV_RESTORE_FILE) {
    if (!IsOpen()) return QX3G_ERROR_OPEN_PORT;
    CorvoFunction(m_pMsgOutput.get(), 3, "RESTORE NV");
    if (pszPath != nullptr) {
      Trace(GetLogFile(), "[COM%d] _NV_Restore", m_nPort);
      if (m_pNv->ReadBackupFile(pszPath) != NV_OK) {
        Trace(GetLogFile(), "[COM%d] ERROR _NV_Restore ... QX3G_ERROR_READ_BACKUP_FILE", m_nPort);
        return QX3G_ERROR_READ_BACKUP_FILE;
      }
    }
  }
  if (m_dwOptions & (OPT_NV_RESTORE_MEMORY | OPT_NV_RESTORE_FILE)) {
    // Only a refused SPC stops here. The results of the offline switch and the unlock are ignored,
    // and RestoreNv decides the outcome; the boot mode passed below just selects the DIAG form of
    // the unlock.
    if (!m_pNv->SendSpc()) return QX3G_ERROR_SPC;
    (void)_OfflineMode();
    (void)_SecurityUnlock(BOOT_MODE_NORMAL_CSW);
    Trace(GetLogFile(), "[COM%d] _NV_Restore", m_nPort);
    if (m_pNv->RestoreNv() != NV_OK) return QX3G_ERROR_NV_RESTORE;
  }
  return QX3G_OK;
}

// ---- download mode ------------------------------------------------------------------------------

int CPhoneCtrlClass::_PreNandDownload() {
  Trace(GetLogFile(), "[COM%d] Pre Nand Download", m_nPort);
  if (!IsOpen()) return QX3G_ERROR_OPEN_PORT;
  // Trusted mode comes before the partition table; if the phone refuses it, the table is not sent.
  if (!m_pDload->SetTrustedMode(1)) return QX3G_ERROR_SET_TRUST_MODE;
  if (m_pDload->NandFlashInitWithFile(IMAGE_PARTITION_TBL, 0)) return QX3G_OK;
  // A phone whose table differs takes it only when forced, and a new table moves the partitions under
  // every image: only the procedures that then write all of them (download mode 0, phone software 1)
  // force it. The step-record mode and the single-image modes 2 and 3 would leave the rest misplaced.
  if ((m_nMode == kDloadMode || m_nMode == kDiagMode) &&
      m_pDload->NandFlashInitWithFile(IMAGE_PARTITION_TBL, 1))
    return QX3G_OK;
  // Mode 2, for example, gets here after one refusal, mode 1 only after the forced attempt was
  // refused as well.
  return QX3G_ERROR_PARTI_TBL;
}

int CPhoneCtrlClass::_NandDownload(int nType) {
  const char* pszName = ImageName(nType);
  Trace(GetLogFile(), "[COM%d] _NandDownload(%s)", m_nPort, pszName);
  if (!IsOpen()) return QX3G_ERROR_OPEN_PORT;
  // A selected image that is not loaded is refused before anything is sent to the phone.
  if (InMask(nType) && !ImageLoaded(nType)) {
    Trace(GetLogFile(), "[COM%d] ERROR :  _NandDownload(%s) ... QX3G_ERROR_NO_IMAGE", m_nPort, pszName);
    return QX3G_ERROR_NO_IMAGE;
  }
  // Serves as both flag and result: the types listed below must be announced first and have their
  // own failure code, while 0 sends a type straight to the write.
  int nInitFailure = 0;
  switch (nType) {
    case IMAGE_AMSS:
      nInitFailure = QX3G_ERROR_IMAGE_INIT;
      break;
    case IMAGE_FLEXIBLE_LOGO:
      nInitFailure = QX3G_ERROR_FLEXIBLE_LOGO_INIT;
      break;
    case IMAGE_DBL:
      nInitFailure = QX3G_ERROR_DBL_INIT;
      break;
    case IMAGE_FSBL:
      nInitFailure = QX3G_ERROR_FSBL_INIT;
      break;
    case IMAGE_OSBL:
      nInitFailure = QX3G_ERROR_OSBL_INIT;
      break;
    default:
      break;
  }
  if (nInitFailure != 0 && !m_pDload->NandFlashImageInit(nType)) return nInitFailure;
  if (m_pHostWnd && m_pMsgOutput) m_pMsgOutput->SetTargetEx(m_pHostWnd, m_nHostMsg, 7, m_nPort);
  if (!m_pDload->NandFlashWrite(nType)) {
    Trace(GetLogFile(), "[COM%d] ERROR :  NandFlashWrite(%s)", m_nPort, pszName);
    return QX3G_ERROR_WRITE;
  }
  // The write counts only once it is finalized, so the step below is recorded after this.
  if (!m_pDload->NandFlashFinalize()) {
    Trace(GetLogFile(), "[COM%d] ERROR :  NandFlashFinalize(%s)", m_nPort, pszName);
    return QX3G_ERROR_FINALIZE;
  }
  // _ModuleDownload looks for this 14 and leaves it in place when it erases.
  if (m_nMode == kStepRecordMode && nType == IMAGE_AMSS && !m_pStep->SetCurrentStep(14, 0))
    return QX3G_ERROR_DLOAD_STEP_SET_STEP;
  return QX3G_OK;
}

// Without the erase option this returns QX3G_OK and leaves the phone's file system alone.
int CPhoneCtrlClass::_EraseEfs() {
  if (!(m_dwOptions & OPT_ERASE_EFS)) return QX3G_OK;
  if (m_pDload->EraseEfs()) return QX3G_OK;
  Trace(GetLogFile(), "[COM%d] ERROR EFS_ERASE", m_nPort);
  return T(QX3G_ERROR_ERASE_FILE_SYSTEM);
}

// Loads AMSS into the phone's RAM and then has the phone program it to flash. In step-record mode
// the record moves to 10 before the transfer, 12 before programming and 14 after it.
int CPhoneCtrlClass::_AmssRamDownload() {
  if (!InMask(IMAGE_AMSS)) return QX3G_OK;
  Trace(GetLogFile(), "[COM%d] >>DOWNLOAD AMSS (RAM)", m_nPort);
  (void)m_pDload->GetParameters();
  // The parameter flags decide, not the result of GetParameters. Flag 6 is preferred over flag 1,
  // and with neither set there is no way to start the transfer.
  if (m_pDload->m_abParamFlag[6]) {
    if (!m_pDload->Dl_Init_2nd(IMAGE_AMSS)) {
      qx::Sleep(1000);
      Trace(GetLogFile(), "[COM%d] ERROR Dl_Init_2nd() TYPE_LPARAM_UPGRADE_ERROR_WRITE_TO_SDRAM", m_nPort);
      SetDetail(62);
      return T(QX3G_ERROR_RAM_INIT);
    }
  } else if (m_pDload->m_abParamFlag[1]) {
    Trace(GetLogFile(), "[COM%d] >>Dl_Init()", m_nPort);
    if (!m_pDload->Dl_Init()) {
      qx::Sleep(1000);
      Trace(GetLogFile(), "[COM%d] ERROR Dl_Init() TYPE_LPARAM_UPGRADE_ERROR_WRITE_TO_SDRAM", m_nPort);
      SetDetail(62);
      return T(QX3G_ERROR_RAM_INIT);
    }
  } else {
    return T(QX3G_ERROR_RAM_INIT);
  }
  if (m_nMode == kStepRecordMode && !m_pStep->SetCurrentStep(10, 0)) {
    SetDetail(61);
    return T(QX3G_ERROR_DLOAD_STEP_SET_STEP);
  }
  SendStep(TYPE_WPARAM_WRITE_AMSS_TO_RAM, "[COM%d] 메시지 보냄 TYPE_WPARAM_WRITE_TO_SDRAM = %d");
  if (m_pMsgOutput) m_pMsgOutput->SetTargetEx(m_pHostWnd, m_nHostMsg, 5, m_nPort);
  Trace(GetLogFile(), "[COM%d] >>Dl_Write(IMAGE_AMSS)", m_nPort);
  if (!m_pDload->Dl_Write(IMAGE_AMSS)) {
    Trace(GetLogFile(), "[COM%d] ERROR Dl_Write() TYPE_LPARAM_UPGRADE_ERROR_WRITE_TO_SDRAM", m_nPort);
    SetDetail(62);
    return T(QX3G_ERROR_RAM_WRITE);
  }
  // Has to precede Dl_Program so that the record already says flashing when the flash changes. The
  // test relies on QX3G_OK being 0; MarkFlashStep has set the detail code itself.
  if (const int r = MarkFlashStep()) return r;
  SendStep(TYPE_WPARAM_WRITE_TO_FLASH, "[COM%d] 메시지 보냄 TYPE_WPARAM_WRITE_TO_FLASH %d");
  Trace(GetLogFile(), "[COM%d] >>Dl_Program()", m_nPort);
  if (!m_pDload->Dl_Program()) {
    Trace(GetLogFile(), "[COM%d] ERROR Dl_Program() TYPE_LPARAM_UPGRADE_ERROR_WRITE_TO_SDRAM", m_nPort);
    SetDetail(64);
    return T(QX3G_ERROR_RAM_PROGRAM);
  }
  if (m_nMode == kStepRecordMode && !m_pStep->SetCurrentStep(14, 0)) {
    SetDetail(65);
    return T(QX3G_ERROR_DLOAD_STEP_SET_STEP);
  }
  return QX3G_OK;
}

int CPhoneCtrlClass::_FlashWrite(int nType) {
  // Tests the mask, not nType: with neither AMSS nor WINCE selected, a call for any other type
  // also returns QX3G_OK without writing.
  if (!InMask(IMAGE_AMSS) && !InMask(IMAGE_WINCE)) return QX3G_OK;
  if (const int r = MarkFlashStep()) return r;
  // Stays false unless the case below announces the image and the phone accepts. The function then
  // returns nRefused and sends no image data.
  bool bAnnounced = false;
  int nRefused = QX3G_ERROR_IMAGE_INIT;
  switch (nType) {
    case IMAGE_AMSS:
      if (m_pHostWnd) {
        Trace(GetLogFile(), "[COM%d] 메시지 보냄 TYPE_WPARAM_WRITE_AMSS %d", m_nPort, 15);
        m_pMsgOutput->SetTargetEx(m_pHostWnd, m_nHostMsg, 5, m_nPort);
      }
      bAnnounced = m_pDload->NandFlashImageInit(IMAGE_AMSS);
      nRefused = QX3G_ERROR_AMSSHD_INIT;
      break;
    case IMAGE_EFS_GANG:
    case IMAGE_APPS:
    case IMAGE_EFS_GANG_APPS:
    case IMAGE_ZIMAGE_RAMDISK:
    case IMAGE_SYSTEM:
      bAnnounced = m_pDload->NandFlashInitWithoutFile(nType);
      nRefused = nType == IMAGE_EFS_GANG        ? QX3G_ERROR_EFS_GANG_INIT
                 : nType == IMAGE_APPS          ? QX3G_ERROR_APPS_INIT
                 : nType == IMAGE_EFS_GANG_APPS ? QX3G_ERROR_EFS_GANG_APPS_INIT
                                                : QX3G_ERROR_IMAGE_INIT;
      break;
    case IMAGE_APPSBL:
      // The announcement uses its own image type, IMAGE_APPSBLHD; the data written afterwards is
      // still that of nType. A refusal keeps the general QX3G_ERROR_IMAGE_INIT.
      bAnnounced = m_pDload->NandFlashInitWithFile(IMAGE_APPSBLHD, 0);
      break;
    case IMAGE_MASTER_ROM:
      nRefused = QX3G_ERROR_MASTERROM_INIT;
      break;
    default:
      break;
  }
  if (!bAnnounced) return nRefused;
  // The packet parameter held by m_pDload picks one of the two writers; both take the same image
  // type.
  const bool bNew = m_pDload->m_dwPacketParam == DLOAD_PACKET_PARAM_RAW;
  if (bNew ? m_pDload->Dl_AsyncOptimizeWrite_New(nType) : m_pDload->Dl_AsyncOptimizeWrite(nType))
    return QX3G_OK;
  if (bNew)
    Trace(GetLogFile(), "    ERROR Dl_AsyncOptimizeWrite_New() TYPE_LPARAM_UPGRADE_ERROR_WRITE_TO_FLASH");
  else
    Trace(GetLogFile(), "[COM%d] ERROR Dl_AsyncOptimizeWrite() TYPE_LPARAM_UPGRADE_ERROR_WRITE_TO_FLASH",
          m_nPort);
  SetDetail(64);
  return T(QX3G_ERROR_ASYNC_WRITE);
}

// Serves two separate stages: nWrite 0 removes the old module files, any other value uploads the
// new ones. Both return QX3G_OK at once when the module is not selected.
int CPhoneCtrlClass::_ModuleDownload(int nWrite) {
  if (!InMask(IMAGE_MODULE)) return QX3G_OK;
  if (nWrite == 0) {
    Trace(GetLogFile(), "[COM%d] ERASING MODULE", m_nPort);
    CorvoFunction(m_pMsgOutput.get(), 3, "ERASING MODULE");
    SendStep(TYPE_WPARAM_ERASE_MODULE, "[COM%d] 메시지 보냄 TYPE_WPARAM_ERASE_MODULE %d ");
    if (m_pMsgOutput) m_pMsgOutput->SetTargetEx(m_pHostWnd, m_nHostMsg, 3, m_nPort);
    Trace(GetLogFile(), "[COM%d] REMOVE_MODULE ", m_nPort);
    for (const char* pszDir : kModuleDirs) {
      bool bRemoved = false;
      if (m_nBootMode == BOOT_MODE_NORMAL_CSW)
        bRemoved = m_pEfs->RemoveFiles(pszDir, 0);
      else
        bRemoved = m_pEfs->RemoveSubDirectory(pszDir, 0) || m_pEfs->RemoveSubDirectory(pszDir, 0);
      if (!bRemoved) {
        SetDetail(58);
        Trace(GetLogFile(), "[COM%d] ERROR QX3G_ERROR_REMOVE_MODULE", m_nPort);
        return QX3G_ERROR_REMOVE_MODULE;
      }
    }
    if (m_nMode == kStepRecordMode) {
      STEP_INFO info;
      // A failed read counts as step 0.
      if (!m_pStep->GetCurrentStep(info)) info = STEP_INFO{};
      // A record at 14 stays there, so erasing does not hide that AMSS is already written. Any
      // other value becomes 6, for example 2 or the 0 of a failed read.
      if (info.wStep != 14 && !m_pStep->SetCurrentStep(6, 0)) {
        SetDetail(57);
        return QX3G_ERROR_DLOAD_STEP_SET_STEP;
      }
    }
    return QX3G_OK;
  }
  Trace(GetLogFile(), "[COM%d] FLASHING MODULE...", m_nPort);
  CorvoFunction(m_pMsgOutput.get(), 3, "FLASHING MODULE...");
  SendStep(TYPE_WPARAM_WRITE_MODULE, "[COM%d] 메시지 보냄 TYPE_WPARAM_WRITE_MODULE %d");
  if (m_pMsgOutput) m_pMsgOutput->SetTargetEx(m_pHostWnd, m_nHostMsg, 10, m_nPort);
  // The upload needs the image whole: the table's bytes, or a copy read from the file beside the
  // container that the table keeps for a large image.
  const ST_IMAGE_ENTRY& e = g_ImageTable[IMAGE_MODULE];
  // Declared outside the block below because pModule may point into it until PutMergeFile returns.
  std::vector<uint8_t> abFromFile;
  const uint8_t* pModule = e.pData;
  uint32_t dwModule = e.dwSize;
  bool bRead = e.bLoaded != 0;
  // A null pointer with a nonzero size means the bytes are still in the file. An empty image skips
  // the read and is passed on with size 0.
  if (bRead && pModule == nullptr && dwModule > 0) {
    CImageReader image;
    bRead = image.Open(IMAGE_MODULE);
    if (bRead) {
      abFromFile.resize(image.Size());
      bRead = image.Read(0, abFromFile.data(), abFromFile.size());
      pModule = abFromFile.data();
      dwModule = image.Size();
    }
  }
  // If the image could not be read, the upload is not attempted; both cases give the same error.
  if (!bRead || !m_pEfs->PutMergeFile(pModule, dwModule, 0)) {
    SetDetail(69);
    Trace(GetLogFile(), "[COM%d] ERROR G3G_ERROR_DOWNLOAD_MODULE", m_nPort);
    return QX3G_ERROR_DOWNLOAD_MODULE;
  }
  if (m_nMode == kStepRecordMode && !m_pStep->SetCurrentStep(24, 0)) {
    SetDetail(68);
    Trace(GetLogFile(), "[COM%d] ERROR QX3G_ERROR_DLOAD_STEP_SET_STEP", m_nPort);
    return QX3G_ERROR_DLOAD_STEP_SET_STEP;
  }
  return QX3G_OK;
}

// Past the open check every path closes the port, even when the reset is refused. bFirst changes
// only the message and the detail code, 66 or 71, not the reset.
int CPhoneCtrlClass::_Reset_N_Close(bool bFirst) {
  if (!IsOpen()) return QX3G_ERROR_OPEN_PORT;
  Trace(GetLogFile(), "[COM%d] _Reset_N_Close bFirst = %d", m_nPort, bFirst ? 1 : 0);
  if (m_pHostWnd) {
    SetDetail(bFirst ? 66 : 71);
    try {
      if (bFirst)
        SendStep(TYPE_WPARAM_RESET_THE_PHONE_1ST, "[COM%d] 메시지 보냄 TYPE_WPARAM_RESET_THE_PHONE_1ST %d");
      else
        SendStep(TYPE_WPARAM_RESET_THE_PHONE_2ND, "[COM%d] 메시지 보냄 TYPE_WPARAM_RESET_THE_PHONE_2ND %d");
    } catch (...) {
      // The host's trouble with a status message must not keep the phone from its reset.
    }
  }
  if (m_pHdlc->GetCommMode() == COMM_MODE_DIAG) {
    // A phone in its normal software does not know the download-mode reset (the NV restore procedure
    // ends here): it restarts on the DIAG mode change, and only its answer tells that it will.
    const bool bReset = m_pDiag->ChangeOfflineMode(DIAG_MODE_RESET);
    // Closes before the answer is judged, so a refusal does not leave the port open.
    m_pHdlc->Close();
    if (!bReset) {
      Trace(GetLogFile(), "[COM%d] ERROR _Reset_N_Close ... the phone refused the reset", m_nPort);
      return QX3G_ERROR_RESET;
    }
    return QX3G_OK;
  }
  (void)m_pDload->DloadReset();
  // In download mode the reset's result is ignored, so this path always reports success.
  m_pHdlc->Close();
  return QX3G_OK;
}

// ---- ports --------------------------------------------------------------------------------------

bool CPhoneCtrlClass::ListPorts() {
  try {
    EnumUsbSerialPorts(m_arrPorts);
  } catch (const std::exception& e) {
    Trace(GetLogFile(), "[COM%d] %s", m_nPort, e.what());
    // Drops entries gathered before the exception, so a failed listing looks the same as no ports.
    m_arrPorts.clear();
  }
  return !m_arrPorts.empty();
}

void CPhoneCtrlClass::ReportPort(int nComPort) {
  if (!m_pMsgOutput) return;
  Trace(GetLogFile(), "[COM%d]   Port = COM%d", m_nPort, nComPort);
  m_pMsgOutput->SetTarget(m_pHostWnd, 0, 0);
  CorvoFunction(m_pMsgOutput.get(), 1, "COM%d", nComPort);
}

// Every listed port is reported, but port keeps the last one: COM5 followed by COM7 gives 7. Only
// the low 8 bits fit, so COM260 would give 4.
int CPhoneCtrlClass::_GetUsbPort(uint8_t& port) {
  Trace(GetLogFile(), "[COM%d] Get Usb Port", m_nPort);
  if (!ListPorts()) return QX3G_ERROR_NO_DEVICE;
  for (const SSerInfo& s : m_arrPorts) {
    port = static_cast<uint8_t>(s.nComPort);
    ReportPort(s.nComPort);
  }
  return QX3G_OK;
}

// Searches the list left by the latest ListPorts without refreshing it. Comparing the low 8 bits
// matches the stored form of a port, so 4 also finds COM260.
bool CPhoneCtrlClass::ListedUsbPort(int nComPort) const {
  return std::any_of(m_arrPorts.begin(), m_arrPorts.end(),
                     [&](const SSerInfo& s) { return (s.nComPort & 0xFF) == (nComPort & 0xFF); });
}

int CPhoneCtrlClass::_CheckUsbPort(int nPort) {
  // The result can be ignored: after a failure the list is empty and the loop falls through to
  // QX3G_ERROR_NO_DEVICE.
  ListPorts();
  for (const SSerInfo& s : m_arrPorts) {
    if ((s.nComPort & 0xFF) != (nPort & 0xFF)) continue;
    ReportPort(s.nComPort);
    return QX3G_OK;
  }
  return QX3G_ERROR_NO_DEVICE;
}
