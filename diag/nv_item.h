// One NV item as the DIAG NV commands carry it and as a backup file stores it: 133 bytes, little-endian.
//
//   0 bValid (or the command code in a request)   1 wItem   3 abData[128]   131 wStatus
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t NV_ITEM_DATA_SIZE = 128;
constexpr size_t NV_ITEM_PACKET_SIZE = 133;

struct nv_diag_item_type {
  uint8_t bValid = 0;
  uint16_t wItem = 0;
  std::array<uint8_t, NV_ITEM_DATA_SIZE> abData{};
  uint16_t wStatus = 0;
};

// Writes the 133-byte layout (byte 0 = bValid) into p.
void PackNvItem(const nv_diag_item_type& item, uint8_t* p);
// Reads the 133-byte layout from p.
nv_diag_item_type UnpackNvItem(const uint8_t* p);

// NV status values of the phone's NV service.
enum : uint16_t {
  NV_DONE_S = 0,
  NV_BUSY_S = 1,
  NV_BADCMD_S = 2,
  NV_FULL_S = 3,
  NV_FAIL_S = 4,
  NV_NOTACTIVE_S = 5,
  NV_BADPARM_S = 6,
  NV_READONLY_S = 7,
  NV_BADTG_S = 8,
  NV_NOMEM_S = 9,
  NV_NOTALLOC_S = 10,
  NV_STAT_ENUM_PAD = 0x7FFF,
};

// Name of a status for log lines; "NV_UNKNOWN_S" for values the NV service does not define.
const char* NvStatusName(uint16_t status);

// Item numbers the system reads by name.
constexpr uint16_t NV_BANNER_I = 71;
constexpr uint16_t NV_FACTORY_INFO_I = 114;
constexpr uint16_t NV_UE_IMEI_I = 550;
constexpr uint16_t NV_RF_CAL_VER_I = 569;
constexpr uint16_t NV_RF_CAL_DATE_I = 571;
constexpr uint16_t NV_WCDMA_TX_LIN_MASTER_3_I = 2010;
constexpr uint16_t NV_WCDMA_2100_TX_LIN_MASTER_0_ENH_I = 5059;
constexpr uint16_t NV_WCDMA_2100_EXP_HDET_VS_AGC_V2_I = 5459;

// Name of an item for log lines, from section NV_ITEM of "NvItemTable.txt" beside the host executable;
// "NV ITEM <n>" when the file or the key is missing. Reads the file on each call, so threads share
// nothing.
std::string GetNvItemName(uint16_t item);
// The same lookup in a given table file (tests).
std::string GetNvItemNameFrom(const std::string& tablePath, uint16_t item);
// Path of the table beside the host executable.
std::string NvItemTablePath();

// Looks up key in [section] of an INI-style text (section and key compared without regard to case,
// blanks around them and around the value dropped, a value in matching quotes unquoted, ';' lines are
// comments). At most maxLen characters of the value are kept. Empty when not found.
std::string IniLookup(const std::string& text, const std::string& section, const std::string& key,
                      size_t maxLen);
