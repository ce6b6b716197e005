// The download-mode command sets of a port. CDloadComm speaks the boot loader's and NAND programmer's
// standard DLOAD commands (model name, unlock, security mode, image announcements, block-by-block NAND
// write, finalize, EFS erase, reset); CDloadExComm adds the handset maker's 0x50 sub-commands: the phone's
// parameter block, the communication mode, BCPL, the RAM download, the factory information and the
// pipelined NAND write. Standard DLOAD fields are big-endian, the maker's 0x50/0x31 fields little-endian.
// Every request is built and every answer read by the pure encoders and decoders of dload_packets.h: a
// field that does not lie inside the received frame counts as not answered.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "diag/command_set.h"
#include "dload/dload_packets.h"

// Progress step of every write.
constexpr int DLOAD_PROGRESS_STEP = 205;
// m_dwPacketParam of a phone that takes raw frames and the second pipelined form.
constexpr uint32_t DLOAD_PACKET_PARAM_RAW = 0x4200;
// m_nDloadCommMode value that selects the pipelined write.
constexpr int32_t DLOAD_COMM_MODE_ASYNC = 2;
// A write step that throws (the port gone for a moment) resumes after DLOAD_EXCEPTION_WAIT_MS, and is given
// up after DLOAD_MAX_EXCEPTION_RESUMES resumes rather than retried for ever; the block and the pipelined
// write share the rule.
constexpr uint32_t DLOAD_EXCEPTION_WAIT_MS = 100;
constexpr int DLOAD_MAX_EXCEPTION_RESUMES = 3;

// DLOAD_NAND_IMAGE_INIT_F code of an image type; -1 for a type without one.
int DloadImageCode(int nType);
// The image type's name for log lines and host texts ("UNKNOWN" outside the table).
const char* DloadImageName(int nType);

class CAsyncWindow;

class CDloadComm : public CCommandSet {
 public:
  ~CDloadComm() override = default;

  // Puts the exchange in DLOAD mode and asks for the boot loader's version text. True with out = the
  // text when it begins with "BS" (any case); otherwise out is emptied.
  [[nodiscard]] bool GetEmergencyModelName(std::string& out);
  // One version request in DLOAD mode: true when a boot loader answers it with its "BS" text. Reads only;
  // for polls that must not wait long.
  [[nodiscard]] bool ProbeVersion(int nTimeoutMs);
  // The 8 code bytes in their stored order. A phone that does not answer counts as unlocked (true).
  [[nodiscard]] bool DloadUnlock(const std::array<uint8_t, 8>& code);
  // mode 1 trusted, 0 non-trusted; any other value sends nothing and fails.
  [[nodiscard]] bool SetTrustedMode(int mode);
  // Sends the whole header image of PARTITION TBL, OEMSBL HEADER, AMSS MODEM HEADER or MASTER ROM in one
  // request; bForce sets the partition table's override byte. An image longer than the request's data
  // field is refused before anything is sent.
  [[nodiscard]] bool NandFlashInitWithFile(int nType, int bForce);
  // Announces an image by its code alone (EFS GANG, PBL, QCSBL HEADER, QCSBL, H3G FLEX, FLEXIBLE LOGO,
  // APPS, EFS GANG APPS).
  [[nodiscard]] bool NandFlashInitWithoutFile(int nType);
  // DLOAD_NAND_IMAGE_INIT_F with the type's image code.
  [[nodiscard]] bool NandFlashImageInit(int nType);
  // Writes the loaded image of nType to NAND at its table address: DLOAD_WRITE_F blocks into the
  // programmer's RAM buffer, DLOAD_NAND_PROGRAM_F for every filled buffer. Progress step 205, one unit
  // per block.
  [[nodiscard]] bool NandFlashWrite(int nType);
  [[nodiscard]] bool NandFlashFinalize();
  [[nodiscard]] bool EraseEfs();
  // Sends DLOAD_RESET_F (answer ignored) and closes the port; always true.
  bool DloadReset();

  // DLOAD communication mode stored by CDloadExComm::GetCommMode on the controller's request; 2 selects
  // the pipelined write. Valid only after a successful GetCommMode.
  int32_t m_nDloadCommMode = 0;

 protected:
  // DIAG's check, and download mode's (dload/dload_answer.h).
  void BindAnswerChecks() override;
  // Sends nLen request bytes with the DLOAD framing.
  [[nodiscard]] bool SendDload(int nLen, int nTimeoutMs) { return Send(nLen, nTimeoutMs, 0); }

  // Host text of class 3 and progress of step 205; nothing without a message output.
  void HostText(const std::string& text);
  void ProgressInit(int nMax);
  void ProgressStep(int nAmount);
  bool Aborted() const;
};

class CDloadExComm : public CDloadComm {
 public:
  CDloadExComm() = default;
  ~CDloadExComm() override = default;

  // Reads the phone's parameter block and sets the exchange's framing mode from it (2 = raw frames when
  // m_dwPacketParam is 0x4200, else 1). A failed read clears the block.
  [[nodiscard]] bool GetParameters();
  // nMode = the phone's DLOAD communication mode (the controller passes m_nDloadCommMode).
  [[nodiscard]] bool GetCommMode(int32_t& nMode);
  // True when BCPL is on; false when it is off or the exchange failed.
  [[nodiscard]] bool CheckBCPLStatus();
  // Sends the first 2048 bytes of the OSBL image; true when the phone reports BCPL unlocked.
  [[nodiscard]] bool ExecuteBCPE();
  // RAM download: announce the AMSS image with its modem header (Dl_Init, or Dl_Init_2nd for type 3 AMSS
  // or 21 WINCE), write it in 8192-byte blocks (Dl_Write), have the phone program it (Dl_Program).
  [[nodiscard]] bool Dl_Init();
  [[nodiscard]] bool Dl_Init_2nd(int nType);
  [[nodiscard]] bool Dl_Write(int nType);
  [[nodiscard]] bool Dl_Program();
  // Factory information read in download mode (17 characters when valid, else a placeholder such as
  // "DLOAD_READ_FAIL"); imei gets the 15 IMEI characters when the read succeeded.
  std::string GetFactoryInfoDload(int which, std::string& imei);

  // The pipelined NAND write of the loaded image of nType (announced beforehand): packets of 50 10 sent
  // in windows, the phone's acknowledgement records checked in arrival order. The second form sends raw
  // 16914-byte frames (phones with m_dwPacketParam 0x4200). True when the final packet was acknowledged.
  // The exchange's pipelining controls are all 0 afterwards, whatever the outcome.
  [[nodiscard]] bool Dl_AsyncOptimizeWrite(int nType);
  [[nodiscard]] bool Dl_AsyncOptimizeWrite_New(int nType);

  // Parameter block of the last GetParameters.
  uint8_t m_bParamValid = 0;
  uint8_t m_byParam = 0;
  uint32_t m_dwPacketParam = 0;
  // Entry n = bit n of the parameter flags (n = 0..4, 6); 1 = Dl_Init offered, 6 = Dl_Init_2nd offered.
  std::array<uint8_t, 7> m_abParamFlag{};

 private:
  struct SAsyncForm;
  bool AsyncWrite(int nType, const SAsyncForm& form);
  // Logs why the window ended the write; always false.
  bool LogWindowFault(const CAsyncWindow& win, const char* pszForm) const;
  void ClearParameters();
};
