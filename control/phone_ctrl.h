// The phone operations of one port: each is a short, fixed sequence of protocol commands with its log
// lines, host texts and step messages, and one result code (0 = success, else a code of
// plugin/result_codes.h). CPhoneCtrlClass owns the port's command exchange, every command set and the
// message output; the controller decides which operations run in which order.
//
// No operation throws. Where a failure is reported as T(x), a time-out of the last exchange gives 500
// instead of x, so the host can tell a silent phone from one that refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/dload_step.h"
#include "link/port_discovery.h"
#include "link/serial.h"
#include "plugin/msg_output.h"

class CHdlcComm;
class CQxkDiag;
class CDloadExComm;
class CNvExDiag;
class CEfsExDiag;

// Boot modes: how the phone answered last.
constexpr uint8_t BOOT_MODE_UNKNOWN = 0;
constexpr uint8_t BOOT_MODE_NORMAL = 1;     // normal software, DIAG
constexpr uint8_t BOOT_MODE_EMERGENCY = 2;  // download mode
constexpr uint8_t BOOT_MODE_NORMAL_CSW = 5;
constexpr uint8_t BOOT_MODE_EMERGENCY_C = 6;

// Option flags.
constexpr uint32_t OPT_ERASE_EFS = 0x1;
constexpr uint32_t OPT_NV_BACKUP = 0x100;
constexpr uint32_t OPT_NV_RESTORE_MEMORY = 0x200;
constexpr uint32_t OPT_NV_RESTORE_FILE = 0x400;
constexpr uint32_t OPT_CNV_BACKUP = 0x800;
constexpr uint32_t OPT_CNV_RESTORE = 0x1000;

// The controller's step-record mode: the operations keep the phone's download step record up to date.
constexpr int kStepRecordMode = 4;
// The controller's full-flash procedures: a phone in download mode (0), a phone in its software (1).
constexpr int kDloadMode = 0;
constexpr int kDiagMode = 1;

// The phone's AT command port is the phone port's COM number plus this.
constexpr int kAtPortOffset = 100;

class CPhoneCtrlClass {
 public:
  CPhoneCtrlClass(int nMode, CWnd* pHostWnd, uint32_t nHostMsg, int* pnDetail, uint32_t dwImageMask,
                  uint32_t dwOptions);
  virtual ~CPhoneCtrlClass();
  CPhoneCtrlClass(const CPhoneCtrlClass&) = delete;
  CPhoneCtrlClass& operator=(const CPhoneCtrlClass&) = delete;

  void CreateObjects();
  void Configure(int nMode, CWnd* pHostWnd, uint32_t nHostMsg, int* pnDetail, uint32_t dwImageMask,
                 uint32_t dwOptions, int nPort);

  // Command sets and link, for the controller.
  CHdlcComm* Hdlc() const { return m_pHdlc.get(); }
  CQxkDiag* Diag() const { return m_pDiag.get(); }
  CDloadExComm* Dload() const { return m_pDload.get(); }
  CNvExDiag* Nv() const { return m_pNv.get(); }
  CEfsExDiag* Efs() const { return m_pEfs.get(); }
  CDloadStep* Step() const { return m_pStep.get(); }
  CMsgOutput* MsgOutput() const { return m_pMsgOutput.get(); }
  uint8_t BootMode() const { return m_nBootMode; }
  void SetBootMode(uint8_t nMode) { m_nBootMode = nMode; }

  // ---- identification and unlocking --------------------------------------------------------------
  // mode = 1 when the phone answers DIAG, 2 when it answers the download protocol, else unchanged; 0.
  [[nodiscard]] int GetBootMode(uint8_t& mode);
  // Identifies the phone starting from the protocols `mode` names (0 both, 1/5 DIAG first, 2/6 download
  // mode only; any other value probes both) and compares its model: 0, 502, 503.
  [[nodiscard]] int _CheckPhoneModel(uint8_t& mode);
  [[nodiscard]] int _CheckBatteryLevel();
  [[nodiscard]] int _SecurityUnlock(uint8_t mode);
  [[nodiscard]] int _OfflineMode();
  [[nodiscard]] int _FtmMode(int nMode);
  // Switches a DIAG phone to download mode and closes the port: 0, 6, 506, 511 (the phone refused).
  [[nodiscard]] int _DloadMode(int nQuiet);

  // ---- download step record -----------------------------------------------------------------------
  [[nodiscard]] int _LockPdk();
  [[nodiscard]] int _InitializeStep(uint16_t mark);
  [[nodiscard]] int GetCurrentStep(STEP_INFO& info);
  [[nodiscard]] int _SetLastStep();

  // ---- NV -----------------------------------------------------------------------------------------
  // With the CNV backup option and the restore option, a calibration that could not be read (the phone
  // did not answer) and no earlier backup on the phone gives QX3G_ERROR_CNV_NOT_TAKEN before anything
  // is changed; invalid calibration items are passed over without a backup.
  [[nodiscard]] int _NV_Backup(const std::string& path);
  // pszPath may be null: restore from the records in memory.
  [[nodiscard]] int _NV_Restore(const char* pszPath);

  // ---- download mode ------------------------------------------------------------------------------
  [[nodiscard]] int _PreNandDownload();
  [[nodiscard]] int _NandDownload(int nType);
  [[nodiscard]] int _EraseEfs();
  [[nodiscard]] int _AmssRamDownload();
  [[nodiscard]] int _FlashWrite(int nType);
  [[nodiscard]] int _ModuleDownload(int nWrite);
  // Resets the phone and closes the port: 0, 6. A phone in its normal software (the exchange in DIAG mode)
  // is restarted by the DIAG mode change, and its refusal gives 1012.
  [[nodiscard]] int _Reset_N_Close(bool bFirst);

  // ---- ports --------------------------------------------------------------------------------------
  [[nodiscard]] int _GetUsbPort(uint8_t& port);
  // The last listing of _GetUsbPort or _CheckUsbPort holds this COM number.
  bool ListedUsbPort(int nComPort) const;
  [[nodiscard]] int _CheckUsbPort(int nPort);
  // AT command port: 1 when the phone answered OK (the port stays open), 0 otherwise.
  [[nodiscard]] int _OpenATCmdPort(int nPort);
  // 1 when the phone confirmed the FBOOT command (the port stays open), 0 otherwise (closed).
  [[nodiscard]] int _CheckATCmdFBoot();
  void CloseATCmdPort() {
    if (m_AtPort.GetOpenFlag()) m_AtPort.Close();
  }
  CCom& AtPort() { return m_AtPort; }

 private:
  bool IsOpen() const;
  int T(int nCode) const;
  void SetDetail(int nCode);
  // Posts or sends a step message to the host window, then logs pszLog with the port and the step.
  // Nothing without a host window.
  void PostStep(int nStep, intptr_t lParam, const char* pszLog);
  void SendStep(int nStep, const char* pszLog);
  // Step-record mode: step 12 written and read back before a flash write (detail 63 when not).
  [[nodiscard]] int MarkFlashStep();
  bool InMask(int nType) const { return nType >= 0 && nType < 32 && (m_dwImageMask >> nType) & 1u; }
  // Sets the step record's step and reads it back; false unless the phone then reports `step`.
  bool SetAndCheckStep(uint16_t step);
  // The step record carries the mark of a calibration backup an earlier run took.
  bool HasCnvMark();
  void ReportPort(int nComPort);
  bool ListPorts();

  std::unique_ptr<CHdlcComm> m_pHdlc;
  std::unique_ptr<CQxkDiag> m_pDiag;
  std::unique_ptr<CDloadExComm> m_pDload;
  std::unique_ptr<CNvExDiag> m_pNv;
  std::unique_ptr<CEfsExDiag> m_pEfs;
  std::unique_ptr<CDloadStep> m_pStep;
  std::unique_ptr<CMsgOutput> m_pMsgOutput;
  CCom m_AtPort;
  int m_nAtOpenCount = 0;
  int m_nMode;
  uint32_t m_dwOptions;
  uint32_t m_dwImageMask;
  int m_nPort = 0;
  std::vector<SSerInfo> m_arrPorts;
  uint8_t m_nBootMode = BOOT_MODE_NORMAL;
  uint32_t m_nHostMsg;
  CWnd* m_pHostWnd;
  int* m_pnDetail;
};
