// Result codes of the download operations, the step codes of the step message, and the tables the
// dialog and the message output look them up in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Result codes (0 = success). Every download operation returns one; the dialog shows the text of
// g_ResultText, or nothing after the colon for a code that has none (510, 1017 to 1021, 3007, 4010,
// 5001, 5004 have none).
enum QxResult : int {
  QX3G_OK = 0,
  QX3G_ERROR_NO_DEVICE = 2,
  QX3G_ERROR_TOO_MANY_DEVICE = 3,
  QX3G_ERROR_USB_DETECT_CANCEL = 4,
  QX3G_ERROR_INVALID_PARAM = 5,
  QX3G_ERROR_OPEN_PORT = 6,
  QX3G_ERROR_REOPEN_PORT = 7,
  QX3G_ERROR_BOOT_MODE = 8,
  QX3G_ERROR_USB_DETECT = 9,
  QX3G_ERROR_TIMEOUT = 500,
  QX3G_ERROR_LOAD_IMAGE = 501,
  QX3G_ERROR_EMERGENCY_MODEL = 502,
  QX3G_ERROR_COMPARE_MODEL_NAME = 503,
  QX3G_ERROR_DM = 504,
  QX3G_ERROR_LOW_BATTERY = 505,
  QX3G_ERROR_CONTROL_OFFLINE = 506,
  QX3G_ERROR_DLOAD = 507,
  QX3G_ERROR_SECURITY_CODE = 508,
  QX3G_ERROR_FTM_MODE = 510,
  // The phone answered DIAG_DLOAD_F with a refusal: it is still in its normal software, untouched.
  QX3G_ERROR_DLOAD_REFUSED = 511,
  QX3G_ERROR_DLOAD_START = 1000,
  QX3G_ERROR_SET_TRUST_MODE = 1001,
  QX3G_ERROR_PARTI_TBL = 1002,
  QX3G_ERROR_PARTI_TBL_NOMATCH = 1003,
  QX3G_ERROR_PBL_INIT = 1004,
  QX3G_ERROR_QCSBLHD_INIT = 1005,
  QX3G_ERROR_QCSBL_INIT = 1006,
  QX3G_ERROR_AMSSHD_INIT = 1007,
  QX3G_ERROR_MASTERROM_INIT = 1008,
  QX3G_ERROR_FLEXIBLE_LOGO_INIT = 1009,
  QX3G_ERROR_WRITE = 1010,
  QX3G_ERROR_FINALIZE = 1011,
  QX3G_ERROR_RESET = 1012,
  QX3G_ERROR_ERASE_FILE_SYSTEM = 1013,
  QX3G_ERROR_UNLOCK_CODE = 1014,
  QX3G_ERROR_NO_IMAGE = 1015,
  QX3G_ERROR_APPS_INIT = 1016,
  QX3G_ERROR_EFS_GANG_INIT = 1017,
  QX3G_ERROR_DBL_INIT = 1018,
  QX3G_ERROR_FSBL_INIT = 1019,
  QX3G_ERROR_OSBL_INIT = 1020,
  QX3G_ERROR_EFS_GANG_APPS_INIT = 1021,
  QX3G_ERROR_EFS_START = 2000,
  QX3G_ERROR_REMOVE_MODULE = 2001,
  QX3G_ERROR_DOWNLOAD_MODULE = 2002,
  QX3G_ERROR_REMOVE_MEDIA = 2003,
  QX3G_ERROR_DOWNLOAD_MEDIA = 2004,
  QX3G_ERROR_MMC_FORMAT = 2009,
  QX3G_ERROR_NV_START = 3000,
  QX3G_ERROR_NV_BACKUP = 3001,
  QX3G_ERROR_NV_RESTORE = 3002,
  QX3G_ERROR_READ_BACKUP_FILE = 3003,
  QX3G_ERROR_SPC = 3004,
  QX3G_ERROR_CNV_BACKUP = 3005,
  QX3G_ERROR_RETRY_CAL = 3006,
  QX3G_ERROR_CNV_CHECK = 3007,
  QX3G_ERROR_CNV_SET_FLAG = 3008,
  QX3G_ERROR_NO_CNV_BACKUP = 3009,
  // The calibration items could not be read, so no calibration backup was taken and the download stopped
  // before the switch: the phone is untouched and can be tried again.
  QX3G_ERROR_CNV_NOT_TAKEN = 3010,
  QX3G_ERROR_DLOAD_STEP_START = 4000,
  QX3G_ERROR_DLOAD_STEP_GET_STEP = 4001,
  QX3G_ERROR_DLOAD_STEP_SET_STEP = 4002,
  QX3G_ERROR_DLOAD_STEP_AUTHMARK = 4003,
  QX3G_ERROR_DLOAD_STEP_LOGO_WRITE = 4004,
  QX3G_ERROR_DLOAD_STEP_LOGO_DISPLAY = 4005,
  QX3G_ERROR_RAM_INIT = 4006,
  QX3G_ERROR_RAM_WRITE = 4007,
  QX3G_ERROR_RAM_PROGRAM = 4008,
  QX3G_ERROR_ASYNC_WRITE = 4010,
  QX3G_ERROR_COMM_MODE = 5001,
  QX3G_ERROR_IMAGE_INIT = 5004,
};

struct ST_RESULT_TEXT {
  int nCode;
  const char* pszText;
};

// In the order the dialog fills its code-text map.
extern const std::span<const ST_RESULT_TEXT> g_ResultText;

// The display text of a result code; "" for a code without one.
const char* ResultCodeText(int nCode);

// Message id of step messages (WM_APP + 1).
constexpr uint32_t kStepMessageId = 0x8001;

// Step codes (wParam of a step message).
enum QxStep : int {
  TYPE_WPARAM_NULL = 0,
  TYPE_WPARAM_BATTERY_LEVEL_CHECK = 1,
  TYPE_WPARAM_NV_BACKUP = 2,
  TYPE_WPARAM_ERASE_MODULE = 3,
  TYPE_WPARAM_CHANGE_DLOAD = 4,
  TYPE_WPARAM_WRITE_AMSS_TO_RAM = 5,
  TYPE_WPARAM_ERASE_FLASH = 6,
  TYPE_WPARAM_WRITE_TO_FLASH = 7,
  TYPE_WPARAM_RESET_THE_PHONE_1ST = 8,
  TYPE_WPARAM_NV_RESTORE = 9,
  TYPE_WPARAM_WRITE_MODULE = 10,
  TYPE_WPARAM_RESET_THE_PHONE_2ND = 11,
  TYPE_WPARAM_UPGRADE_OK = 12,
  TYPE_WPARAM_ERASE_MEDIA = 13,
  TYPE_WPARAM_WRITE_MEDIA = 14,
  TYPE_WPARAM_UPGRADE_ERROR = 100,
  TYPE_WPARAM_PROGRESS = 205,
  TYPE_WPARAM_LOAD_BIN = 206,
  TYPE_WPARAM_REGION_H3G = 300,
  TYPE_WPARAM_REGION_ORG = 301,
  TYPE_WPARAM_REGION_VDF = 302,
};

// Log names of steps 0 to 14 ("NULL", "BATTERY_LEVEL_CHECK", ...); "NULL" outside that range.
const char* StepLogName(int nStep);

constexpr int kRegionCodeCount = 48;
// Region code of steps 300 to 302 ("XX", "UK", ...); "??" outside 0 to 47.
const char* RegionCode(int nIndex);
