#include "diag/nv_diag.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/settings.h"

namespace {

constexpr int kNvReadTimeoutMs = 3000;
constexpr int kNvItemTimeoutMs = 5000;
constexpr int kSpcTimeoutMs = 3000;
constexpr int kCnvTimeoutMs = 100000;
constexpr size_t kSpcLength = 6;

// Length of a text in a fixed field that need not hold a NUL.
int FieldTextLen(const uint8_t* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  return static_cast<int>(nul ? static_cast<const uint8_t*>(nul) - p : n);
}

bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ParseFactoryInfo(const uint8_t* text, size_t len, char out[18]) {
  if (text == nullptr || len == 0) return false;
  if (IsUpper(text[0])) {
    if (len < 17) return false;
    std::memcpy(out, text, 17);
    out[17] = 0;
    return true;
  }
  if (len < 20) return false;
  for (size_t i = 0; i < 20; ++i)
    if (!IsDigit(text[i])) return false;
  const auto code = [&](size_t i) {
    return static_cast<uint8_t>((text[i] - '0') * 10 + (text[i + 1] - '0'));
  };
  const uint8_t c0 = code(0), c1 = code(2), c4 = code(6);
  if (!IsUpper(c0) || !IsUpper(c1) || !IsUpper(c4)) return false;
  out[0] = static_cast<char>(c0);
  out[1] = static_cast<char>(c1);
  out[2] = static_cast<char>(text[4]);
  out[3] = static_cast<char>(text[5]);
  out[4] = static_cast<char>(c4);
  std::memcpy(out + 5, text + 8, 12);
  out[17] = 0;
  return true;
}

std::string DecodeImei(const nv_diag_item_type& item) {
  const auto& d = item.abData;
  if (item.bValid != 1 || d[0] >= 9) return kImeiNotActive;
  if (d[0] != 8) return std::string(15, '0');
  // BCD digits, low nibble first; a phone storing a non-decimal nibble still gets a printable text.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string imei;
  imei.push_back(kDigits[d[1] >> 4]);
  for (size_t i = 2; i <= 8; ++i) {
    imei.push_back(kDigits[d[i] & 0x0F]);
    imei.push_back(kDigits[d[i] >> 4]);
  }
  return imei;
}

CNvDiag::CNvDiag() = default;
CNvDiag::~CNvDiag() = default;

bool CNvDiag::SendNvRequest(uint8_t cmd, const nv_diag_item_type& record, uint8_t index, int nTimeoutMs) {
  if (!m_pPacket) return false;
  uint8_t* req = Request(NV_ITEM_PACKET_SIZE);
  if (cmd == DIAG_NV_WRITE_F) {
    PackNvItem(record, req);
    qx::PutLe16(req + 131, 0);
  } else {
    qx::PutLe16(req + 1, record.wItem);
    req[3] = index;
  }
  req[0] = cmd;
  if (!SendDiag(static_cast<int>(NV_ITEM_PACKET_SIZE), nTimeoutMs)) return false;
  // The bad-parameter answer is judged by the caller; any other answer must hold the whole record.
  return RxState() == RX_NV_BAD_PARAM || Rsp().size() >= NV_ITEM_PACKET_SIZE;
}

bool CNvDiag::NvRead(uint16_t item, nv_diag_item_type* pOut) {
  nv_diag_item_type local;
  nv_diag_item_type& out = pOut ? *pOut : local;
  out = nv_diag_item_type{};
  nv_diag_item_type req;
  req.wItem = item;
  if (!SendNvRequest(DIAG_NV_READ_F, req, 0, kNvReadTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]   Nv Read Failed (item %d)", Port(), item);
    return false;
  }
  if (RxState() == RX_NV_BAD_PARAM) return true;
  const nv_diag_item_type rsp = UnpackNvItem(Rsp().data());
  if (rsp.wItem != item) return true;
  if (rsp.wStatus == NV_DONE_S) {
    out.bValid = 1;
    out.wItem = item;
    out.abData = rsp.abData;
  } else if (rsp.wStatus == NV_NOTACTIVE_S || rsp.wStatus == NV_BADPARM_S) {
    // The phone's own statement that it has no value for the item: kept, for the calibration check.
    out.wItem = item;
    out.wStatus = rsp.wStatus;
    Trace(GetLogFile(), "[COM%d] NV_NOTACTIVE_S", Port());
  }
  return true;
}

bool CNvDiag::NvReadItem(nv_diag_item_type& record, uint8_t index) {
  record.bValid = 0;
  if (!SendNvRequest(DIAG_NV_READ_F, record, index, kNvItemTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]  FAIL : %s", Port(), GetNvItemName(record.wItem).c_str());
    return false;
  }
  if (RxState() == RX_NV_BAD_PARAM) return true;
  const nv_diag_item_type rsp = UnpackNvItem(Rsp().data());
  record.wStatus = rsp.wStatus;
  switch (rsp.wStatus) {
    case NV_DONE_S:
      break;
    case NV_NOTACTIVE_S:
      Trace(GetLogFile(), "NV_NOTACTIVE_S=> %d - %s", record.wItem, "NV_NOTACTIVE_S");
      break;
    case NV_BADPARM_S:
      Trace(GetLogFile(), "NV_BADPARM_S=> %d - %s", record.wItem, "NV_BADPARM_S");
      break;
    case NV_READONLY_S:
      Trace(GetLogFile(), "%d - ReadOnly Item", record.wItem);
      break;
    default:
      Trace(GetLogFile(), "NV Read Error => %d - %s", record.wItem, NvStatusName(rsp.wStatus));
      break;
  }
  if (rsp.wItem == record.wItem && rsp.wStatus == NV_DONE_S) {
    record.bValid = 1;
    record.abData = rsp.abData;
  }
  return true;
}

bool CNvDiag::NvWriteItem(nv_diag_item_type& record) {
  if (record.bValid == 0) return true;
  if (!SendNvRequest(DIAG_NV_WRITE_F, record, 0, kNvItemTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]    NV Write Fail : %s(%d)", Port(), GetNvItemName(record.wItem).c_str(),
          record.wItem);
    return false;
  }
  // The bad-parameter answer echoes the request, whose status field is zero: it must not read as done.
  record.wStatus = RxState() == RX_NV_BAD_PARAM ? uint16_t{NV_BADPARM_S} : UnpackNvItem(Rsp().data()).wStatus;
  if (record.wStatus == NV_READONLY_S)
    Trace(GetLogFile(), "[COM%d] %d - ReadOnly Item", Port(), record.wItem);
  else if (record.wStatus != NV_DONE_S)
    Trace(GetLogFile(), "[COM%d] NV Write Error => %d - %s", Port(), record.wItem,
          NvStatusName(record.wStatus));
  // A refused item does not stop a restore.
  return true;
}

int CNvDiag::ReadBackupFile(const std::string& path) {
  Trace(GetLogFile(), "[COM%d] Read Backup File : %s", Port(), path.c_str());
  m_pBackupFile.reset();
  m_pBackupFile.reset(new (std::nothrow) CNvBackupFile);
  if (!m_pBackupFile) return NV_ERROR_NO_OBJECT;
  return m_pBackupFile->Open(path, NV_FILE_READ) ? NV_OK : NV_ERROR_FILE_READ;
}

int CNvDiag::BackupNv(const std::string& path, const ST_NV_RANGES& ranges) {
  Trace(GetLogFile(), "[COM%d] MIN/MAX : qct(%d:%d), qxk(%d:%d)", Port(), ranges.qctMin, ranges.qctMax,
        ranges.qxkMin, ranges.qxkMax);
  // A phone reporting its maker range upside down gets no maker items read rather than a negative count.
  const int qxkCount = ranges.qxkMax > ranges.qxkMin ? ranges.qxkMax - ranges.qxkMin : 0;
  const int total = ranges.qctMax + qxkCount;
  Trace(GetLogFile(), "Total Number of NV Item to be read = %d", total);
  if (!m_pBackupFile) {
    m_pBackupFile.reset(new (std::nothrow) CNvBackupFile);
    if (!m_pBackupFile) return NV_ERROR_NO_OBJECT;
  }
  if (!m_pBackupFile->Open(path, NV_FILE_WRITE)) {
    Trace(GetLogFile(), "NV_ERROR_FILE_CREATE %s", path.c_str());
    return NV_ERROR_FILE_CREATE;
  }
  for (int i = 0; i < total; ++i) {
    nv_diag_item_type record;
    record.wItem = static_cast<uint16_t>(i < ranges.qctMax ? i : ranges.qxkMin + (i - ranges.qctMax));
    if (!NvReadItem(record, 0)) {
      Trace(GetLogFile(), "[COM%d] Error NV Read", Port());
      return NV_ERROR_READ;
    }
    if (record.bValid == 1 && record.wStatus == NV_DONE_S) m_pBackupFile->AddItem(&record);
  }
  if (!m_pBackupFile->Save()) {
    Trace(GetLogFile(), "NV_ERROR_FILE_CREATE %s", path.c_str());
    return NV_ERROR_FILE_CREATE;
  }
  return NV_OK;
}

int CNvDiag::RestoreNv() {
  if (!m_pBackupFile) return NV_ERROR_NO_BACKUP;
  const int n = m_pBackupFile->GetCount();
  if (m_pMsgOutput) CorvoFunction(m_pMsgOutput, 3, "Restoring NV(%d)", n);
  for (int i = 0; i < n; ++i) {
    nv_diag_item_type record;
    if (!m_pBackupFile->GetItem(i, &record)) return NV_ERROR_GET_ITEM;
    if (!NvWriteItem(record)) return NV_ERROR_WRITE;
  }
  return NV_OK;
}

int CNvDiag::CnvCommand(uint16_t cmd, const char* what, int exchangeFailure, int phoneFailure) {
  Trace(GetLogFile(), "[COM%d] CNV %s", Port(), what);
  bool ok = false;
  uint32_t status = 0;
  uint16_t count = 0;
  if (m_pPacket) {
    uint8_t* req = Request(12);
    req[0] = DIAG_SUBSYS_CMD_VER_2_F;
    req[1] = DIAG_SUBSYS_CNV;
    qx::PutLe16(req + 2, cmd);
    // The exchange waits for the delayed answer that follows the immediate one.
    ok = SendDiag(12, kCnvTimeoutMs) && RspLe32(4, status) && RspLe16(10, count);
  }
  if (!ok) {
    Trace(GetLogFile(), "[COM%d]    CNV %s Failed", Port(), what);
    return exchangeFailure;
  }
  if (status != 1 && count != 0) {
    Trace(GetLogFile(), "[COM%d]    CNV %s SUCCESS", Port(), what);
    return NV_OK;
  }
  Trace(GetLogFile(), "[COM%d]    CNV %s Failed (status = %d, rsp_cnt = %d ", Port(), what,
        static_cast<int>(status), count);
  return phoneFailure;
}

int CNvDiag::CnvBackup() {
  return CnvCommand(CNV_CMD_BACKUP, "Backup", NV_ERROR_CNV_EXCHANGE, NV_ERROR_CNV_PHONE);
}

int CNvDiag::CnvRestore() { return CnvCommand(CNV_CMD_RESTORE, "Restore", QX3G_ERROR_CNV, QX3G_ERROR_CNV); }

int CNvDiag::CnvCheck(bool* pUnread) {
  if (pUnread) *pUnread = false;
  // 2 valid; 1 the phone answered the item as not active (or, for 569, not calibrated); 0 no answer that
  // says anything about the item (no answer, a DIAG error, another item's answer, a status such as
  // busy). An item answered as not valid is asked once more before it counts: one stray status must not
  // make a calibrated phone pass for one without calibration, which is flashed without a backup.
  const auto read = [this](uint16_t wItem, bool bCalVer) {
    int state = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      nv_diag_item_type item;
      if (!NvRead(wItem, &item)) return 0;
      if (item.bValid == 1 && (!bCalVer || item.abData[7] == 'c')) return 2;
      state = item.bValid == 1 || (item.wItem == wItem && item.wStatus != NV_DONE_S) ? 1 : 0;
    }
    return state;
  };
  // The calibration date is reported, not required: it is read once.
  nv_diag_item_type date;
  (void)NvRead(NV_RF_CAL_DATE_I, &date);
  const int bCalDate = date.bValid == 1;
  const int pid = read(NV_FACTORY_INFO_I, false);
  const int calVerState = read(NV_RF_CAL_VER_I, true);
  const int lin3 = read(NV_WCDMA_TX_LIN_MASTER_3_I, false);
  const int lin0 = read(NV_WCDMA_2100_TX_LIN_MASTER_0_ENH_I, false);
  const int hdet = read(NV_WCDMA_2100_EXP_HDET_VS_AGC_V2_I, false);
  const int port = Port();
  const int required[] = {pid, calVerState, lin3, lin0, hdet};
  if (std::all_of(std::begin(required), std::end(required), [](int s) { return s == 2; })) {
    Trace(GetLogFile(), "[COM%d]  CNV Check OK", port);
    return NV_OK;
  }
  Trace(GetLogFile(), "[COM%d]  Invalid NV Item inserted on the Phone", port);
  Trace(GetLogFile(), "[COM%d]  bCalDateEnabled=%d", port, bCalDate);
  Trace(GetLogFile(), "[COM%d]  bPIDEnabled=%d", port, pid == 2);
  Trace(GetLogFile(), "[COM%d]  bNV_RF_CAL_VER_I=%d", port, calVerState == 2);
  Trace(GetLogFile(), "[COM%d]  bNV_WCDMA_TX_LIN_MASTER_3_I=%d", port, lin3 == 2);
  Trace(GetLogFile(), "[COM%d]  bNV_WCDMA_2100_TX_LIN_MASTER_0_ENH_I=%d", port, lin0 == 2);
  Trace(GetLogFile(), "[COM%d]  bNV_WCDMA_2100_EXP_HDET_VS_AGC_V2_I=%d", port, hdet == 2);
  // Items the phone confirmed as not valid decide it; otherwise some went unanswered, and nothing is
  // known about the calibration.
  const bool bInvalid = std::any_of(std::begin(required), std::end(required), [](int s) { return s == 1; });
  if (!bInvalid) {
    Trace(GetLogFile(), "[COM%d]  CNV Check: calibration items not read (no answer)", port);
    if (pUnread) *pUnread = true;
  }
  return QX3G_ERROR_CNV;
}

bool CNvExDiag::SendSpc(const uint8_t* pCode, int nLength) {
  if (!m_pPacket) return false;
  uint8_t* req = Request(1 + kSpcLength);
  req[0] = DIAG_SPC_F;
  if (pCode != nullptr && nLength == static_cast<int>(kSpcLength)) {
    std::memcpy(req + 1, pCode, kSpcLength);
  } else {
    const std::string spc = qx::GetSettings().SpcCode();
    std::memcpy(req + 1, spc.data(), spc.size() < kSpcLength ? spc.size() : kSpcLength);
  }
  const bool sent = SendDiag(static_cast<int>(1 + kSpcLength), kSpcTimeoutMs);
  // A refusal the exchange retried (0x47) also ends in RX_OK; only the phone's own answer counts.
  uint8_t cmd = 0, accepted = 0;
  return sent && RxState() == RX_OK && RspU8(0, cmd) && cmd == DIAG_SPC_F && RspU8(1, accepted) &&
         accepted != 0;
}

std::string CNvExDiag::GetImei() {
  nv_diag_item_type item;
  (void)NvRead(NV_UE_IMEI_I, &item);
  const std::string imei = DecodeImei(item);
  Trace(GetLogFile(), "[COM%d] IMEI : %s", Port(), imei.c_str());
  return imei;
}

std::string CNvExDiag::GetFactoryInfo() {
  m_Item = nv_diag_item_type{};
  m_Item.wItem = NV_FACTORY_INFO_I;
  if (!NvReadItem(m_Item, 0)) return kInfoReadFail;
  if (m_Item.bValid != 1 || m_Item.wStatus != NV_DONE_S) {
    if (m_Item.wStatus == NV_BADPARM_S) {
      Trace(GetLogFile(), "[COM%d] Info : %s", Port(), "NV_BADPARM_S");
      return kInfoUndefined2;
    }
    return kInfoNotActive;
  }
  const uint8_t* data = m_Item.abData.data();
  Trace(GetLogFile(), "[COM%d] Info : %.*s", Port(), FieldTextLen(data, NV_ITEM_DATA_SIZE),
        reinterpret_cast<const char*>(data));
  char info[18];
  if (!ParseFactoryInfo(data, NV_ITEM_DATA_SIZE, info)) return kInfoUndefined1;
  return info;
}

bool CNvExDiag::GetBanner(std::string& out) {
  m_Item = nv_diag_item_type{};
  m_Item.wItem = NV_BANNER_I;
  if (!NvReadItem(m_Item, 0) || m_Item.wStatus != NV_DONE_S || m_Item.bValid != 1) {
    Trace(GetLogFile(), "[COM%d] ERROR Get Banner Failed", Port());
    return false;
  }
  // A banner without a NUL ends with the record's data, never in the status that follows.
  const uint8_t* data = m_Item.abData.data();
  out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(FieldTextLen(data, NV_ITEM_DATA_SIZE)));
  Trace(GetLogFile(), "[COM%d] Banner : %s", Port(), out.c_str());
  return true;
}
