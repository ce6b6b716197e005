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

constexpr int kFactoryInfoTries = 3;

// Size of a loaded image, 0 when it is not loaded.
uint32_t LoadedSize(int nType, bool* pLoaded = nullptr) {
  std::lock_guard<std::mutex> lock(g_csImageTable);
  const ST_IMAGE_ENTRY& e = g_ImageTable[nType];
  if (pLoaded) *pLoaded = e.bLoaded == 1;
  return e.bLoaded == 1 ? e.dwSize : 0;
}

// Bytes of an image's start a request area of `field` bytes takes: all of a shorter image, 0 when the
// image is not loaded (the area then stays zero).
size_t HeadLen(CImageReader& image, int nType, size_t field) {
  return image.Open(nType) ? std::min<size_t>(field, image.Size()) : 0;
}

bool ReadHead(CImageReader& image, std::span<uint8_t> dst) {
  return dst.empty() || image.Read(0, dst.data(), dst.size());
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
  std::optional<SDloadParams> p;
  if (m_pPacket) {
    const size_t len = EncodeQxk(RequestBuffer(), DLOAD_QXK_SUB_GET_PARAM_CMD);
    if (SendDload(static_cast<int>(len), kShortTimeoutMs)) p = DecodeParams(Rsp());
  }
  if (!p) {
    ClearParameters();
    Trace(GetLogFile(), "  FAIL");
    return false;
  }
  m_bParamValid = 1;
  m_byParam = p->byParam;
  m_dwPacketParam = p->dwPacketParam;
  m_pHdlc->m_nFrameMode = p->dwPacketParam == DLOAD_PACKET_PARAM_RAW ? 2 : 1;
  for (int n = 0; n < 7; ++n) m_abParamFlag[n] = n != 5 && (p->byFlags >> n) & 1 ? 1 : 0;
  return true;
}

bool CDloadExComm::GetCommMode(int32_t& nMode) {
  Trace(GetLogFile(), ">> GET DLOAD COMM MODE");
  const size_t len = EncodeQxk(RequestBuffer(), DLOAD_QXK_SUB_COMM_MODE_CMD);
  const auto mode = SendDload(static_cast<int>(len), kShortTimeoutMs) ? DecodeLe32At2(Rsp()) : std::nullopt;
  if (!mode) {
    Trace(GetLogFile(), "[COM%d]  FAIL", Port());
    return false;
  }
  nMode = static_cast<int32_t>(*mode);
  Trace(GetLogFile(), "[GetCommMode] Communication mode : %d", nMode);
  return true;
}

bool CDloadExComm::CheckBCPLStatus() {
  Trace(GetLogFile(), "[COM%d] Check BCPL Status ...", Port());
  const size_t len = EncodeQxk(RequestBuffer(), DLOAD_QXK_SUB_BCPL_STATUS_CMD);
  const auto on = SendDload(static_cast<int>(len), kShortTimeoutMs) ? DecodeVerdictByte(Rsp()) : std::nullopt;
  if (!on) {
    Trace(GetLogFile(), "[COM%d]  Fail", Port());
    return false;
  }
  if (*on == 1) {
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
  const SDloadRequest req = EncodeBcpe(RequestBuffer(), std::min<size_t>(DLOAD_BCPE_DATA, osbl.Size()));
  if (req.len == 0 || !ReadHead(osbl, req.data)) {
    Trace(GetLogFile(), "[COM%d] BCPE - OSBL read failed", Port());
    return false;
  }
  // The exchange takes any answer but a refusal here; the verdict byte decides.
  if (!SendDload(static_cast<int>(req.len), kShortTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]  Fail", Port());
    return false;
  }
  if (DecodeVerdictByte(Rsp()) == uint8_t{1}) {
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
  CImageReader header;
  const size_t headerLen = HeadLen(header, IMAGE_AMSS_MODEM_HEADER, DLOAD_RAM_HEADER_FIELD);
  const SDloadRequest req = EncodeRamInit(RequestBuffer(), amss, headerLen);
  if (req.len == 0 || !ReadHead(header, req.data)) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - header read failed", Port());
    return false;
  }
  if (!SendDload(static_cast<int>(req.len), kRamInitTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]  FAIL", Port());
    return false;
  }
  const auto a = DecodeRamInit(Rsp());
  if (a && a->err == 0 && bAmssLoaded && a->room >= amss) return true;
  Trace(GetLogFile(), "[COM%d] Dl_Init - ZI_REGION Error(%d)", Port(), static_cast<int>(a ? a->err : 0));
  return false;
}

bool CDloadExComm::Dl_Init_2nd(int nType) {
  Trace(GetLogFile(), "[COM%d] %s RAM INIT 2nd", Port(), DloadImageName(nType));
  if ((nType != IMAGE_AMSS && nType != IMAGE_WINCE) || !m_pPacket) return false;
  const uint32_t size = LoadedSize(nType);
  // WINCE goes without a header: its area stays zero.
  CImageReader header;
  const size_t headerLen =
      nType == IMAGE_AMSS ? HeadLen(header, IMAGE_AMSS_MODEM_HEADER, DLOAD_RAM_HEADER_FIELD) : 0;
  const SDloadRequest req = EncodeRamInit2nd(RequestBuffer(), nType == IMAGE_AMSS ? 0 : 2, size, headerLen);
  if (req.len == 0 || !ReadHead(header, req.data)) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - header read failed", Port());
    return false;
  }
  if (!SendDload(static_cast<int>(req.len), kRamInitTimeoutMs)) return false;
  const auto a = DecodeRamInit(Rsp());
  if (!a) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - answer of %zu bytes is too short", Port(), Rsp().size());
    return false;
  }
  if (a->err != 0) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - ErrNo(%d)", Port(), static_cast<int>(a->err));
    return false;
  }
  if (a->room < size) {
    Trace(GetLogFile(), "[COM%d] Dl_Init - ZI_REGION Error(%d<%d)", Port(), static_cast<int>(a->room),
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
  uint32_t block = std::min(DLOAD_RAM_BLOCK, remain);
  HostText(std::string("Write RAM (") + name + ")...");
  ProgressInit(static_cast<int>((static_cast<uint64_t>(remain) + DLOAD_RAM_BLOCK - 1) / DLOAD_RAM_BLOCK));
  Trace(GetLogFile(), "      dwRemainLen = %d", static_cast<int>(remain));
  while (remain > 0 && !Aborted()) {
    const SDloadRequest req = EncodeRamWrite(RequestBuffer(), offset, static_cast<uint16_t>(block));
    if (req.len == 0 || !image.Read(offset, req.data.data(), req.data.size())) {
      Trace(GetLogFile(), "[COM%d] %s RAM WRITING - image read failed at 0x%08X", Port(), name, offset);
      return false;
    }
    const auto err =
        SendDload(static_cast<int>(req.len), kRamWriteTimeoutMs) ? DecodeLe32At2(Rsp()) : std::nullopt;
    if (!err) {
      Trace(GetLogFile(), "[COM%d] FAIL Return Code =%d", Port(), 0);
      return false;
    }
    if (*err != 0) {
      Trace(GetLogFile(), "[COM%d] Dl_Write - ErrNo(%d), Addr(0x%08X), Len(0x%08X)", Port(),
            static_cast<int>(*err), offset, block);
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
  const size_t len = EncodeQxk(RequestBuffer(), DLOAD_QXK_SUB_RAM_PROGRAM_CMD);
  const auto a =
      SendDload(static_cast<int>(len), kRamProgramTimeoutMs) ? DecodeRamProgram(Rsp()) : std::nullopt;
  if (!a) {
    Trace(GetLogFile(), "[COM%d]  FAIL", Port());
    return false;
  }
  if (a->word == 0) return true;
  Trace(GetLogFile(), "[COM%d] Nand Error : %d", Port(), a->nandErr);
  return false;
}

std::string CDloadExComm::GetFactoryInfoDload(int which, std::string& imei) {
  std::string result = "NOT_ACTIVE______";
  imei = "NOT_ACTIVE______";
  if (!m_pPacket) return "DLOAD_READ_FAIL";
  for (int attempt = 1; attempt <= kFactoryInfoTries; ++attempt) {
    const size_t len = EncodeFactoryInfo(RequestBuffer(), static_cast<uint8_t>(which));
    // An answer too short to hold the status counts as a failed attempt.
    const auto a =
        SendDload(static_cast<int>(len), kShortTimeoutMs) ? DecodeFactoryInfo(Rsp()) : std::nullopt;
    if (!a) {
      if (attempt < kFactoryInfoTries)
        Trace(GetLogFile(), "[COM%d] Check Phone Info In Dload : Fail", Port());
      result = "DLOAD_READ_FAIL";
      continue;
    }
    if (a->status != 0) return result;
    if (which != 0) return "DLOAD_UNDEFINED_2";
    // The text field runs up to the status; it need not be terminated inside it.
    const char* text = reinterpret_cast<const char*>(a->text.data());
    const size_t textLen = strnlen(text, a->text.size());
    Trace(GetLogFile(), "[COM%d] Info : %.*s", Port(), static_cast<int>(textLen), text);
    char info[18] = {};
    result = ParseFactoryInfo(a->text.data(), a->text.size(), info) ? std::string(info)
                                                                    : std::string("DLOAD_UNDEFINED_1");
    imei.assign(reinterpret_cast<const char*>(a->imei.data()), a->imei.size());
    return result;
  }
  return result;
}
