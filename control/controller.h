// The download controller of one attached phone, and the settings record the port instance hands it.
//
// IController is everything the port instance asks of a controller: the phone port, the boot mode, the
// identity reads, and the run. The port instance reaches controllers only through it (and through
// IControllerFactory, plugin/port_seams.h), so its wait loops and Download can be tested with fakes.
// CController is the real one: it owns the port's phone operations (CPhoneCtrlClass, which owns the
// phone port and every command set) and runs the download procedures of its seven modes on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "container/image_table.h"
#include "plugin/msg_output.h"

class CPhoneCtrlClass;

// Download settings of one run.
struct ST_DL_PARAM {
  CWnd* pWnd = nullptr;      // receives step messages and texts (the port instance's dialog)
  int nMode = 0;             // procedure 0 to 6
  std::string strName;       // not read by the controller
  int nComPort = 0;          // phone port; the controller keeps the low 8 bits
  uint32_t dwImageMask = 0;  // bit n selects image type id n
  uint32_t dwOption = 0;     // option flags
  uint32_t nMsgId = 0;       // message id of step messages
  uint16_t wInitStep = 0;    // flag for the step-record procedure
};

// Controller modes (procedures).
enum : int {
  CTRL_MODE_DLOAD = 0,       // the phone is already in download mode
  CTRL_MODE_DIAG = 1,        // the phone runs its normal software (the port instance's mode)
  CTRL_MODE_EFS_GANG = 2,    // file-system images only
  CTRL_MODE_MASTER_ROM = 3,  // the master ROM image only
  CTRL_MODE_STEP = 4,        // follows the phone's download step record
  CTRL_MODE_NV_BACKUP = 5,   // NV backup into the nv_backup_test_file setting
  CTRL_MODE_NV_RESTORE = 6,  // NV restore from the nv_restore_test_file setting
};

// Option flags the port instance always runs with (its image mask is IMAGE_MASK_HOST).
constexpr uint32_t kPortOptions = 0x1800;

// Boot modes as the port instance's identification reads them.
constexpr int kBootModeNone = 0;
constexpr int kBootModeDiag = 1;
constexpr int kBootModeDload = 2;

class IController {
 public:
  virtual ~IController() = default;

  // Opens the phone port on nComPort; true when it is open. In the port box transport this opens the
  // box link's data channel rather than a COM device.
  virtual bool OpenPort(int nComPort) = 0;
  virtual void ClosePort() = 0;
  // 1 when the phone answers DIAG, 2 when it answers the download protocol, 0 when neither answers.
  virtual int GetBootMode() = 0;
  // Factory information text: 17 characters when valid, else a placeholder such as "NOT_ACTIVE" or
  // "DIAG_READ_FAIL". Never fails.
  virtual std::string GetFactoryInfo() = 0;
  // 15 IMEI digits, or "NOT_ACTIVE______".
  virtual std::string GetImei() = 0;
  // The factory information read in download mode; also stores the IMEI in strImei when the read
  // succeeded. Placeholders as GetFactoryInfo ("DLOAD_READ_FAIL", ...).
  virtual std::string GetFactoryInfoDload(std::string& strImei) = 0;
  // Copies the settings for the next run.
  virtual void SetParam(const ST_DL_PARAM& param) = 0;
  // Runs the download; 1 when it succeeded, else 0 (the result code reached the dialog as step 100
  // unless nQuiet). Step 12 and step 100 are posted, so they may reach the host after the return.
  virtual int RunDownload(int nQuiet) = 0;
};

class CController : public IController {
 public:
  explicit CController(const ST_DL_PARAM& param);
  ~CController() override;
  CController(const CController&) = delete;
  CController& operator=(const CController&) = delete;

  bool OpenPort(int nComPort) override;
  void ClosePort() override;
  int GetBootMode() override;
  std::string GetFactoryInfo() override;
  std::string GetImei() override;
  std::string GetFactoryInfoDload(std::string& strImei) override;
  void SetParam(const ST_DL_PARAM& param) override;
  int RunDownload(int nQuiet) override;

  // Sleeps nSeconds (scaled by the time-scale setting); 0.
  int WaitSeconds(int nSeconds);

  CPhoneCtrlClass* Phone() { return m_pPhone.get(); }
  int DetailCode() const { return m_nDetailCode; }

 private:
  int __DownloadThread(int nQuiet);
  int DloadDownload();
  int DiagDownload();
  int EfsGangDownload();
  int MasterRomDownload();
  int StepDownload();
  int NvBackupTest();
  int NvRestoreTest();
  // What modes 0 and 1 share once the phone is in download mode, from the partition table to the AT
  // boot check.
  int FlashPart();
  // Modes 2 and 3: one file-system or ROM image (and, with bit 23, the EFS GANG APPS image).
  int SingleImageDownload(int nType, int nSecondType);
  // Modes 5 and 6 up to the offline switch.
  int NvTestPrologue();
  // Opens nPort, up to nAttempts in a row without pause.
  bool OpenWithRetry(int nPort, int nAttempts);
  bool Open(int nPort);
  void Close();
  void Configure();
  void PostStep(int nStep, int nValue);
  void PostError(int nResult);

  int m_nMode;
  CWnd* m_pWnd;
  uint16_t m_wInitStep;
  uint8_t m_nComPort;
  uint32_t m_dwImageMask;
  uint32_t m_dwOption;
  uint32_t m_nMsgId;
  int m_nDetailCode = 0;
  int m_nAtPort;
  uint8_t m_nBootMode = 0;
  std::unique_ptr<CPhoneCtrlClass> m_pPhone;
};
