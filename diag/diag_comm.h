// The DIAG commands of a phone running its normal software (CDiagComm: identity, security code, offline,
// factory-test and download-mode switches) and the handset maker's own subsystem 0xFC (CQxkDiag: battery
// level, NV item id ranges, PDK lock). Multi-byte DIAG fields are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "diag/command_set.h"

// DIAG command codes.
constexpr uint8_t DIAG_VERNO_F = 0x00;
constexpr uint8_t DIAG_BAD_CMD_F = 0x13;
constexpr uint8_t DIAG_BAD_PARM_F = 0x14;
constexpr uint8_t DIAG_BAD_LEN_F = 0x15;
constexpr uint8_t DIAG_NV_READ_F = 0x26;
constexpr uint8_t DIAG_NV_WRITE_F = 0x27;
constexpr uint8_t DIAG_CONTROL_F = 0x29;
constexpr uint8_t DIAG_DLOAD_F = 0x3A;
constexpr uint8_t DIAG_SPC_F = 0x41;
constexpr uint8_t DIAG_BAD_SPC_MODE = 0x42;
constexpr uint8_t DIAG_PASSWORD_F = 0x46;
constexpr uint8_t DIAG_BAD_SEC_MODE_F = 0x47;
constexpr uint8_t DIAG_SUBSYS_CMD_F = 0x4B;
constexpr uint8_t DIAG_SUBSYS_CMD_VER_2_F = 0x80;

// The maker's subsystem and its commands.
constexpr uint8_t QXKCOM_DIAG_SUBSYS = 0xFC;
constexpr uint16_t QXKCOM_DIAG_BATTERY_LEVEL = 4;
constexpr uint16_t QXKCOM_DIAG_NV_ID_RANGE = 9;
constexpr uint16_t QXKCOM_DIAG_PDK_LOCK = 13;

// DIAG_CONTROL_F modes the phone operations use.
constexpr uint16_t DIAG_MODE_OFFLINE = 1;
constexpr uint16_t DIAG_MODE_RESET = 2;
constexpr uint16_t DIAG_MODE_FTM = 3;

// Model text placed by a failed identity read.
constexpr const char* kNoPhone = "No Phone";
// Result of a refused or failed PDK lock.
constexpr int kPdkLockFailed = 509;

// The NV id ranges: chipset vendor's items [qctMin, qctMax), then the handset maker's [qxkMin, qxkMax).
struct ST_NV_RANGES {
  uint16_t qctMin = 0;
  uint16_t qctMax = 0;
  uint16_t qxkMin = 0;
  uint16_t qxkMax = 0;
};
// What a backup reads when the phone does not report its ranges.
constexpr ST_NV_RANGES kFallbackNvRanges{0, 4393, 9001, 9181};

class CDiagComm : public CCommandSet {
 public:
  ~CDiagComm() override = default;

  // Sets the exchange to DIAG mode and reads the version response (one retry). out gets the model text
  // (bounded by the received frame) or "No Phone".
  [[nodiscard]] bool GetModelName(std::string& out);
  // One version request, nothing retried or logged beyond the exchange: true when the phone answers it
  // as a phone running its software does. Reads only; for polls that must not wait long.
  [[nodiscard]] bool ProbeVersion(int nTimeoutMs);
  // DIAG_PASSWORD_F with the 8 code bytes in their stored order; false also when the phone's answer
  // carries a verdict byte of 0 (code refused).
  [[nodiscard]] bool SetSecurityCode(const std::array<uint8_t, 8>& code);
  // DIAG_DLOAD_F, then closes the port whatever the phone answered. True unless the phone answered with a
  // refusal (a DIAG error answer, such as 0x47 to every try): then it is still in its normal software.
  [[nodiscard]] bool ChangeDloadMode();
  [[nodiscard]] bool ChangeOfflineMode(uint16_t mode);
  // As ChangeOfflineMode with a 200 ms time-out (the factory-test switch).
  [[nodiscard]] bool SendControlMode(uint16_t mode);

 protected:
  bool SendControl(uint16_t mode, int nTimeoutMs);
  // Writes a 0x4B request for subsystem `subsys`, command `code`, cleared to nLen bytes.
  uint8_t* SubsysRequest(uint8_t subsys, uint16_t code, size_t nLen);
};

class CQxkDiag : public CDiagComm {
 public:
  ~CQxkDiag() override = default;

  // level: -1 after a failed exchange; untouched when the phone reports a nonzero status.
  [[nodiscard]] bool GetBatteryLevel(int& level);
  [[nodiscard]] bool GetNvIdRange(ST_NV_RANGES* pRanges);
  // 0 when the phone locked the PDK, else 509.
  int LockPdk();
};
