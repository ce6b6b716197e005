/*
 * Keeps three constant tables and the lookups over them, which turn a result code, a step code or
 * a region index into a static string. A number outside a table gets a fallback string and not a
 * null pointer, so callers can print the answer without a test.
 */
#include "plugin/result_codes.h"

#include <array>

namespace {

// Searched by nCode, so gaps are allowed and position does not matter to the lookup. Some texts
// contain a line break, which a one-line display has to handle.
constexpr ST_RESULT_TEXT kResultText[] = {
    {2, "NO DEVICE"},
    {3, "TOO MANY DEVICE"},
    {4, "USB DETECT CANCEL"},
    {5, "INVALID PARAM"},
    {6, "OPEN PORT"},
    {7, "REOPEN PORT"},
    {8, "BOOT MODE"},
    {9, "USB DETECT"},
    {500, "TIMEOUT"},
    {501, "LOAD IMAGE"},
    {502, "EMERGENCY\nMODEL FAIL"},
    {503, "COMPARE MODEL\nNAME FAIL"},
    {504, "DM FAIL"},
    {505, "LOW BATTERY"},
    {506, "CONTROL OFFLINE"},
    {507, "DLOAD"},
    {508, "SECURITY CODE"},
    {511, "DLOAD SWITCH\nREFUSED"},
    {1000, "DLOAD START"},
    {1001, "SET TRUST MODE"},
    {1002, "PARTI TBL"},
    {1003, "PARTI TBL NOMATCH"},
    {1004, "PBL INIT"},
    {1005, "QCSBLHD INIT"},
    {1006, "QCSBL INIT"},
    {1007, "AMSSHD INIT"},
    {1008, "MASTERROM INIT"},
    {1009, "FLEXIBLE LOGO INIT"},
    {1010, "WRITE"},
    {1011, "FINALIZE"},
    {1012, "RESET"},
    {1013, "ERASE FILE SYSTEM"},
    {1014, "UNLOCK CODE"},
    {1015, "NO IMAGE"},
    {1016, "APPS INIT"},
    {2000, "EFS START"},
    {2001, "REMOVE MODULE"},
    {2002, "DOWNLOAD MODULE"},
    {2003, "REMOVE MEDIA"},
    {2004, "DOWNLOAD MEDIA"},
    {2009, "MMC_FORMAT"},
    {3000, "NV START"},
    {3001, "NV BACKUP"},
    {3002, "NV RESTORE"},
    {3003, "READ BACKUP FILE"},
    {3004, "SPC"},
    {3005, "CNV BACKUP"},
    {3006, "RETRY CAL"},
    {3008, "CNV SET FLAG"},
    {3009, "NO CNV BACKUP"},
    {3010, "CNV NOT TAKEN\nRETRY"},
    {4000, "DLOAD STEP \nSTART"},
    {4001, "DLOAD STEP \nGET STEP"},
    {4002, "DLOAD STEP \nSET STEP"},
    {4003, "DLOAD STEP\n AUTHMARK"},
    {4004, "DLOAD STEP\n LOGO WRITE"},
    {4005, "DLOAD STEP\n LOGO DISPLAY"},
    {4006, "RAM INIT"},
    {4007, "RAM WRITE"},
    {4008, "RAM PROGRAM"},
};

// Indexed directly by step code: the order must follow QxStep from 0 to 14, and entry 0 doubles as
// the fallback.
constexpr std::array<const char*, 15> kStepLogName = {
    "NULL",         "BATTERY_LEVEL_CHECK", "NV_BACKUP",
    "ERASE_MODULE", "CHANGE_DLOAD",        "WRITE_AMSS_TO_RAM",
    "ERASE_FLASH",  "WRITE_TO_FLASH",      "RESET_THE_PHONE_1ST",
    "NV_RESTORE",   "WRITE_MODULE",        "RESET_THE_PHONE_2ND",
    "UPGRADE_OK",   "ERASE_MEDIA",         "WRITE_MEDIA",
};

// std::array fills missing entries with null pointers, so the list and kRegionCodeCount must
// change together.
constexpr std::array<const char*, kRegionCodeCount> kRegionCode = {
    "XX", "UK", "IT", "HK", "SW", "DU", "AU", "DE", "NL", "JP", "CA", "DK", "NO", "FI", "US", "KR",
    "FR", "SP", "PT", "CH", "NR", "GR", "IR", "ID", "NZ", "BG", "BR", "MX", "VE", "CO", "CL", "PE",
    "EC", "AT", "CZ", "ES", "HR", "HU", "MT", "RO", "SL", "TR", "ZA", "PL", "RE", "SK", "SE", "BE",
};

}  // namespace

// A view of the array, not a copy.
const std::span<const ST_RESULT_TEXT> g_ResultText(kResultText);

const char* ResultCodeText(int nCode) {
  for (const ST_RESULT_TEXT& e : kResultText)
    if (e.nCode == nCode) return e.pszText;
  // The empty string lets callers append the result to a message as it is.
  return "";
}

const char* StepLogName(int nStep) {
  // Steps such as 100 (error) or 205 (progress) lie past the table and log as "NULL".
  if (nStep < 0 || static_cast<size_t>(nStep) >= kStepLogName.size()) return kStepLogName[0];
  return kStepLogName[static_cast<size_t>(nStep)];
}

const char* RegionCode(int nIndex) {
  if (nIndex < 0 || nIndex >= kRegionCodeCount) return "??";
  return kRegionCode[static_cast<size_t>(nIndex)];
}
