// NV item access over DIAG (CNvDiag: single reads and writes, the NV backup and restore, the phone's
// own calibration (CNV) backup and its check) and the identity reads of the port instance (CNvExDiag:
// IMEI, factory information, banner, service programming code).
#pragma once

#include <memory>
#include <string>

#include "diag/command_set.h"
#include "diag/diag_comm.h"
#include "diag/nv_backup_file.h"
#include "diag/nv_item.h"

// Results of the backup and restore operations.
enum : int {
  NV_OK = 0,
  NV_ERROR_NO_OBJECT = 1,
  NV_ERROR_FILE_CREATE = 2,
  NV_ERROR_READ = 4,
  NV_ERROR_WRITE = 5,
  NV_ERROR_GET_ITEM = 6,
  NV_ERROR_NO_BACKUP = 7,
  NV_ERROR_FILE_READ = 8,
  NV_ERROR_CNV_EXCHANGE = 9,
  NV_ERROR_CNV_PHONE = 10,
};
// CnvRestore and CnvCheck failures, as the phone operations report them.
constexpr int QX3G_ERROR_CNV = 3006;

// The phone's calibration backup: DIAG subsystem (second version) 0x37, commands 0 and 1.
constexpr uint8_t DIAG_SUBSYS_CNV = 0x37;
constexpr uint16_t CNV_CMD_BACKUP = 0;
constexpr uint16_t CNV_CMD_RESTORE = 1;

// Identity placeholders.
constexpr const char* kImeiNotActive = "NOT_ACTIVE______";
constexpr const char* kInfoNotActive = "NOT_ACTIVE";
constexpr const char* kInfoReadFail = "DIAG_READ_FAIL";
constexpr const char* kInfoUndefined1 = "DIAG_UNDEFINED_1";
constexpr const char* kInfoUndefined2 = "DIAG_UNDEFINED_2";

// Builds the 17-character factory information text from an item value of len bytes (letters may be
// stored as two-digit decimal character codes). out gets 17 characters and a NUL. False when the value
// has neither form.
bool ParseFactoryInfo(const uint8_t* text, size_t len, char out[18]);
// Decodes the IMEI item value (stored length, then BCD digits); kImeiNotActive when it is not valid.
std::string DecodeImei(const nv_diag_item_type& item);

class CNvDiag : public CCommandSet {
 public:
  CNvDiag();
  ~CNvDiag() override;

  // Plain read; out is cleared first and valid only for status 0 of the same item. An answer of the same
  // item with status 5 or 6 (not active, bad parameter) keeps its item number and status.
  [[nodiscard]] bool NvRead(uint16_t item, nv_diag_item_type* pOut);
  // Reads record.wItem (index into request byte 3); sets bValid and wStatus.
  [[nodiscard]] bool NvReadItem(nv_diag_item_type& record, uint8_t index);
  // Writes a valid record (an invalid one is skipped); true also when the phone refused the item.
  [[nodiscard]] bool NvWriteItem(nv_diag_item_type& record);

  int ReadBackupFile(const std::string& path);
  int BackupNv(const std::string& path, const ST_NV_RANGES& ranges);
  int RestoreNv();
  int CnvBackup();
  int CnvRestore();
  // 0 when the calibration items check out, else QX3G_ERROR_CNV. *pUnread tells a failure that came
  // from items the phone did not answer (none confirmed invalid) from one where the items are invalid.
  int CnvCheck(bool* pUnread = nullptr);

  CNvBackupFile* BackupFile() const { return m_pBackupFile.get(); }

 protected:
  int CnvCommand(uint16_t cmd, const char* what, int exchangeFailure, int phoneFailure);
  bool SendNvRequest(uint8_t cmd, const nv_diag_item_type& record, uint8_t index, int nTimeoutMs);

  std::unique_ptr<CNvBackupFile> m_pBackupFile;
};

class CNvExDiag : public CNvDiag {
 public:
  ~CNvExDiag() override = default;

  // DIAG_SPC_F with pCode when it is 6 bytes, else with the SpcCode setting; true when the phone
  // accepted the code.
  [[nodiscard]] bool SendSpc(const uint8_t* pCode = nullptr, int nLength = 0);
  std::string GetImei();
  std::string GetFactoryInfo();
  [[nodiscard]] bool GetBanner(std::string& out);

 protected:
  nv_diag_item_type m_Item;
};
