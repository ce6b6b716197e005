#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "container/image_table.h"
#include "diag/nv_diag.h"
#include "dload/dload_comm.h"
#include "dload/image_reader.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"

namespace {

constexpr int kShortTimeoutMs = 3000;
constexpr int kRamInitTimeoutMs = 40000;
constexpr int kRamWriteTimeoutMs = 90000;
constexpr int kRamProgramTimeoutMs = 270000;

constexpr int kRamInitLen = 518;
constexpr int kRamInit2ndLen = 522;
constexpr int kRamWriteLen = 8200;
constexpr uint32_t kRamBlock = 8192;
constexpr int kBcpeLen = 2050;
constexpr size_t kBcpeData = 2048;
constexpr int kFactoryInfoLen = 2057;
constexpr int kFactoryInfoTries = 3;
// The modem header field of both RAM initialisations.
constexpr size_t kHeaderField = 512;

// Fields of the answers.
constexpr size_t kParamPacketOffset = 35;
constexpr size_t kParamFlagsOffset = 39;
constexpr size_t kImeiOffset = 2;
constexpr size_t kImeiLen = 15;
constexpr size_t kInfoOffset = 17;
constexpr size_t kInfoStatusOffset = 145;

// Size of a loaded image, 0 when it is not loaded.
uint32_t LoadedSize(int nType, bool* pLoaded = nullptr) {
  std::lock_guard<std::mutex> lock(g_csImageTable);
  const ST_IMAGE_ENTRY& e = g_ImageTable[nType];
  if (pLoaded) *pLoaded = e.bLoaded == 1;
  return e.bLoaded == 1 ? e.dwSize : 0;
}

// Copies at most `field` bytes of an image's start to dst (already zeroed); a shorter image leaves zeros.
bool CopyImageHead(int nType, uint8_t* dst, size_t field) {
  CImageReader image;
  if (!image.Open(nType)) return true;
  return image.Read(0, dst, std::min<size_t>(field, image.Size()));
}

}  // namespace

void CDloadExComm::ClearParameters() {
  m_bParamValid = 0;
  m_byParam = 0;
  m_dwPacketParam = 0;
  m_abParamFlag.fill(0);
}

bool CDloadExComm::GetParameters() {
  Trace(GetLogFile(), "[COM%d] Get Parameters [DLOAD_QXK_SUB_GET_PARAM_CMD]", Port());
  uint8_t param = 0, flags = 0;
  uint32_t packet = 0;
  bool ok = false;
  if (m_pPacket) {
    uint8_t* req = Request(2);
    req[0] = DLOAD_QXK_CMD;
    req[1] = DLOAD_QXK_SUB_GET_PARAM_CMD;
    // An answer too short for the block is no parameter block.
    ok = SendDload(2, kShortTimeoutMs) && RspU8(2, param) && RspLe32(kParamPacketOffset, packet) &&
         RspU8(kParamFlagsOffset, flags);
  }
  if (!ok) {
    ClearParameters();
    Trace(GetLogFile(), "  FAIL");
    return false;
  }
  m_bParamValid = 1;
  m_byParam = param;
  m_dwPacketParam = packet;
  m_pHdlc->m_nFrameMode = packet == DLOAD_PACKET_PARAM_RAW ? 2 : 1;
  for (int n = 0; n < 7; ++n) m_abParamFlag[n] = n != 5 && (flags >> n) & 1 ? 1 : 0;
  return true;
}

bool CDloadExComm::GetCommMode(int32_t& nMode) {
  Trace(GetLogFile(), ">> GET DLOAD COMM MODE");
  uint32_t mode = 0;
  if (m_pPacket) {
    uint8_t* req = Request(2);
    req[0] = DLOAD_QXK_CMD;
    req[1] = DLOAD_QXK_SUB_COMM_MODE_CMD;
  }
  if (!m_pPacket || !SendDload(2, kShortTimeoutMs) || !RspLe32(2, mode)) {
    Trace(GetLogFile(), "[COM%d]  FAIL", Port());
    return false;
  }
  nMode = static_cast<int32_t>(mode);
  Trace(GetLogFile(), "[GetCommMode] Communication mode : %d", nMode);
  return true;
}

bool CDloadExComm::CheckBCPLStatus() {
  Trace(GetLogFile(), "[COM%d] Check BCPL Status ...", Port());
  uint8_t on = 0;
  if (m_pPacket) {
    uint8_t* req = Request(2);
    req[0] = DLOAD_QXK_CMD;
    req[1] = DLOAD_QXK_SUB_BCPL_STATUS_CMD;
  }
  if (!m_pPacket || !SendDload(2, kShortTimeoutMs) || !RspU8(2, on)) {
    Trace(GetLogFile(), "[COM%d]  Fail", Port());
    return false;
  }
  if (on == 1) {
    Trace(GetLogFile(), "[COM%d] >> BCPL On ...", Port());
    return true;
  }
  Trace(GetLogFile(), "[COM%d] >> BCPL Off ...", Port());
  return false;
}

bool CDloadExComm::ExecuteBCPE() {
  Trace(GetLogFile(), "[COM%d] BCPE ...", Port());
  CImageReader osbl;
  if (!osbl.Open(IMAGE_OSBL)) {
    Trace(GetLogFile(), "[COM%d] BCPE OEMSBL Version = NULL ...", Port());
    return false;
  }
  if (!m_pPacket) return false;
  uint8_t* req = Request(kBcpeLen);
  req[0] = DLOAD_QXK_CMD;
  req[1] = DLOAD_QXK_SUB_BCPE_CMD;
  if (!osbl.Read(0, req + 2, std::min<size_t>(kBcpeData, osbl.Size()))) {
    Trace(GetLogFile(), "[COM%d] BCPE - OSBL read failed", Port());
    return false;
  }
  // The exchange takes any answer but a refusal here; the verdict byte decides.
  if (!SendDload(kBcpeLen, kShortTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]  Fail", Port());
    return false;
  }
  uint8_t unlocked = 0;
  if (RspU8(2, unlocked) && unlocked == 1) {
    Trace(GetLogFile(), "[COM%d] >> Unlocked BCPL ...", Port());
    return true;
  }
  Trace(GetLogFile(), "[COM%d] >> Unlock BCPL Failed ...", Port());
  return false;
}

bool CDloadExComm::Dl_Init() {
  Trace(GetLogFile(), "[COM%d] Initialize RAM DL", Port());
  if (!m_pPacket) return false;
  bool bAmssLoaded = false;
  const uint32_t amss = LoadedSize(IMAGE_AMSS, &bAmssLoaded);
  uint8_t* req = Request(kRamInitLen);
  req[0] = DLOAD_QXK_CMD;
  req[1] = DLOAD_QXK_SUB_RAM_INIT_CMD;
  qx::PutLe32(req + 2, amss);
  if (!CopyImageHead(IMAGE_AMSS_MODEM_HEADER, req + 6, kHeaderField)) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - header read failed", Port());
    return false;
  }
  if (!SendDload(kRamInitLen, kRamInitTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]  FAIL", Port());
    return false;
  }
  uint32_t room = 0, err = 0;
  const bool bFields = RspLe32(2, room) && RspLe32(7, err);
  if (bFields && err == 0 && bAmssLoaded && room >= amss) return true;
  Trace(GetLogFile(), "[COM%d] Dl_Init - ZI_REGION Error(%d)", Port(), static_cast<int>(err));
  return false;
}

bool CDloadExComm::Dl_Init_2nd(int nType) {
  Trace(GetLogFile(), "[COM%d] %s RAM INIT 2nd", Port(), DloadImageName(nType));
  if ((nType != IMAGE_AMSS && nType != IMAGE_WINCE) || !m_pPacket) return false;
  const uint32_t size = LoadedSize(nType);
  uint8_t* req = Request(kRamInit2ndLen);
  req[0] = DLOAD_QXK_CMD;
  req[1] = DLOAD_QXK_SUB_RAM_INIT_2ND_CMD;
  qx::PutLe32(req + 2, nType == IMAGE_AMSS ? 0 : 2);
  qx::PutLe32(req + 6, size);
  if (nType == IMAGE_AMSS && !CopyImageHead(IMAGE_AMSS_MODEM_HEADER, req + 10, kHeaderField)) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - header read failed", Port());
    return false;
  }
  if (!SendDload(kRamInit2ndLen, kRamInitTimeoutMs)) return false;
  uint32_t room = 0, err = 0;
  if (!RspLe32(2, room) || !RspLe32(7, err)) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - answer of %zu bytes is too short", Port(), Rsp().size());
    return false;
  }
  if (err != 0) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - ErrNo(%d)", Port(), static_cast<int>(err));
    return false;
  }
  if (room < size) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - ZI_REGION Error(%d<%d)", Port(), static_cast<int>(room),
          static_cast<int>(size));
    return false;
  }
  return true;
}

bool CDloadExComm::Dl_Write(int nType) {
  const char* name = DloadImageName(nType);
  Trace(GetLogFile(), "[COM%d] %s RAM WRITING START ...", Port(), name);
  if (!m_pPacket || !IsOpen()) return false;
  CImageReader image;
  if (!image.Open(nType)) {
    Trace(GetLogFile(), "[COM%d] %s RAM WRITING - no image data", Port(), name);
    return false;
  }
  uint32_t remain = image.Size();
  uint32_t offset = 0;
  uint32_t block = std::min(kRamBlock, remain);
  HostText(std::string("Write RAM (") + name + ")...");
  ProgressInit(static_cast<int>((static_cast<uint64_t>(remain) + kRamBlock - 1) / kRamBlock));
  Trace(GetLogFile(), "      dwRemainLen = %d", static_cast<int>(remain));
  while (remain > 0 && !Aborted()) {
    uint8_t* req = Request(kRamWriteLen);
    req[0] = DLOAD_QXK_CMD;
    req[1] = DLOAD_QXK_SUB_RAM_WRITE_CMD;
    qx::PutLe32(req + 2, offset);
    qx::PutLe16(req + 6, static_cast<uint16_t>(block));
    if (!image.Read(offset, req + 8, block)) {
      Trace(GetLogFile(), "[COM%d] %s RAM WRITING - image read failed at 0x%08X", Port(), name, offset);
      return false;
    }
    uint32_t err = 0;
    if (!SendDload(kRamWriteLen, kRamWriteTimeoutMs) || !RspLe32(2, err)) {
      Trace(GetLogFile(), "[COM%d] FAIL Return Code =%d", Port(), 0);
      return false;
    }
    if (err != 0) {
      Trace(GetLogFile(), "[COM%d] Dl_Write - ErrNo(%d), Addr(0x%08X), Len(0x%08X)", Port(),
            static_cast<int>(err), offset, block);
      return false;
    }
    ProgressStep(1);
    remain -= block;
    offset += block;
    block = std::min(block, remain);
  }
  if (Aborted()) return false;
  Trace(GetLogFile(), "[COM%d] %s RAM WRITING END ...", Port(), name);
  return true;
}

bool CDloadExComm::Dl_Program() {
  Trace(GetLogFile(), "[COM%d] Program RAM DL [DLOAD_QXK_SUB_RAM_PROGRAM_CMD]", Port());
  uint32_t word = 0;
  if (m_pPacket) {
    uint8_t* req = Request(2);
    req[0] = DLOAD_QXK_CMD;
    req[1] = DLOAD_QXK_SUB_RAM_PROGRAM_CMD;
  }
  if (!m_pPacket || !SendDload(2, kRamProgramTimeoutMs) || !RspLe32(3, word)) {
    Trace(GetLogFile(), "[COM%d]  FAIL", Port());
    return false;
  }
  if (word == 0) return true;
  uint8_t nand = 0;
  (void)RspU8(2, nand);
  Trace(GetLogFile(), "[COM%d] Nand Error : %d", Port(), nand);
  return false;
}

std::string CDloadExComm::GetFactoryInfoDload(int which, std::string& imei) {
  std::string result = "NOT_ACTIVE______";
  imei = "NOT_ACTIVE______";
  if (!m_pPacket) return "DLOAD_READ_FAIL";
  for (int attempt = 1; attempt <= kFactoryInfoTries; ++attempt) {
    uint8_t* req = Request(kFactoryInfoLen);
    req[0] = DLOAD_QXK_CMD;
    req[1] = DLOAD_QXK_SUB_FACTORY_INFO_CMD;
    req[2] = static_cast<uint8_t>(which);
    uint32_t status = 0;
    // An answer too short to hold the status counts as a failed attempt.
    if (!SendDload(kFactoryInfoLen, kShortTimeoutMs) || !RspLe32(kInfoStatusOffset, status)) {
      if (attempt < kFactoryInfoTries)
        Trace(GetLogFile(), "[COM%d] Check Phone Info In Dload : Fail", Port());
      result = "DLOAD_READ_FAIL";
      continue;
    }
    if (status != 0) return result;
    if (which != 0) return "DLOAD_UNDEFINED_2";
    const auto rsp = Rsp();
    // The text field runs up to the status; it need not be terminated inside it.
    const uint8_t* text = rsp.data() + kInfoOffset;
    const size_t field = kInfoStatusOffset - kInfoOffset;
    const size_t textLen = strnlen(reinterpret_cast<const char*>(text), field);
    Trace(GetLogFile(), "[COM%d] Info : %.*s", Port(), static_cast<int>(textLen),
          reinterpret_cast<const char*>(text));
    char info[18] = {};
    result = ParseFactoryInfo(text, field, info) ? std::string(info) : std::string("DLOAD_UNDEFINED_1");
    imei.assign(reinterpret_cast<const char*>(rsp.data() + kImeiOffset), kImeiLen);
    return result;
  }
  return result;
}
