// The download controller of one attached phone, and the settings record the port instance hands it.
//
// IController is everything the port instance asks of a controller: the phone port, the boot mode, the
// identity reads, and the run. The port instance reaches controllers only through it (and through
// IControllerFactory, plugin/port_seams.h), so its wait loops and Download can be tested with fakes.
// CController is the real one. It owns the phone port (a CHdlcComm, through the port box link in
// transport mode 2); the identity reads and the download procedures are built on that port by the
// command sets. Until the procedures are there, RunDownload tells the host plainly that it cannot flash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/msg_output.h"

class CHdlcComm;
class CQxkDiag;
class CNvExDiag;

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

// Image mask and option flags the port instance always runs with.
constexpr uint32_t kPortImageMask = 0x7010148;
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

  // The phone port's command exchange and the port's message output, for the command sets.
  CHdlcComm* Hdlc() { return m_pHdlc.get(); }
  CMsgOutput* MsgOutput() { return &m_MsgOutput; }

 private:
  int __DownloadThread(int nQuiet);
  void PostStep(int nStep, int nValue);

  int m_nMode;
  CWnd* m_pWnd;
  uint16_t m_wInitStep;
  uint8_t m_nComPort;
  uint32_t m_dwImageMask;
  uint32_t m_dwOption;
  uint32_t m_nMsgId;
  int m_nDetailCode = 0;
  int m_nAtPort;
  CMsgOutput m_MsgOutput;
  std::unique_ptr<CHdlcComm> m_pHdlc;
  // DIAG command sets on the phone port: the boot-mode probe and the identity reads.
  std::unique_ptr<CQxkDiag> m_pDiag;
  std::unique_ptr<CNvExDiag> m_pNvDiag;
};
