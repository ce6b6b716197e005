#include "dload/dload_comm.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "container/image_table.h"
#include "dload/dload_answer.h"
#include "dload/image_reader.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace {

constexpr int kVerReqTimeoutMs = 5000;
constexpr int kUnlockTimeoutMs = 500;
constexpr int kSecModeTimeoutMs = 3000;
constexpr int kAnnounceTimeoutMs = 70000;
constexpr int kImageInitTimeoutMs = 60000;
constexpr int kBlockTimeoutMs = 10000;
constexpr int kFinalizeTimeoutMs = 20000;
constexpr int kEraseTimeoutMs = 30000;
constexpr int kResetTimeoutMs = 3000;

constexpr int kBlockTries = 3;
constexpr uint32_t kRetryWaitMs = 500;

constexpr uint32_t kBlockLen = 0x1000;
constexpr uint32_t kMasterRomBlockLen = 0x1080;
constexpr uint32_t kBlocksPerBuffer = 4;

bool IsLoaded(int nType) {
  if (nType < 0 || nType >= IMAGE_TYPE_COUNT) return false;
  std::lock_guard<std::mutex> lock(g_csImageTable);
  return g_ImageTable[nType].bLoaded == 1;
}

bool IsBlockWritten(int nType) {
  switch (nType) {
    case IMAGE_BOOTLOADER:
    case IMAGE_BOOTSHELL:
    case IMAGE_AMSS:
    case IMAGE_EFS_GANG:
    case IMAGE_PBL:
    case IMAGE_QCSBL_HEADER:
    case IMAGE_QCSBL:
    case IMAGE_OEMSBL_HEADER:
    case IMAGE_OEMSBL:
    case IMAGE_AMSS_MODEM_HEADER:
    case IMAGE_H3G_FLEX:
    case IMAGE_FLEXIBLE_LOGO:
    case IMAGE_MASTER_ROM:
    case IMAGE_DBL:
    case IMAGE_FSBL:
    case IMAGE_OSBL:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* DloadImageName(int nType) {
  return nType >= 0 && nType < IMAGE_TYPE_COUNT ? g_ImageType[nType].pszName : "UNKNOWN";
}

int DloadImageCode(int nType) {
  switch (nType) {
    case IMAGE_AMSS:
      return 5;
    case IMAGE_APPS:
      return 6;
    case IMAGE_EFS_GANG:
      return 9;
    case IMAGE_APPSBL:
      return 10;
    case IMAGE_EFS_GANG_APPS:
      return 11;
    case IMAGE_WINCE:
      return 12;
    case IMAGE_DBL:
      return 15;
    case IMAGE_FSBL:
      return 16;
    case IMAGE_OSBL:
      return 17;
    case IMAGE_FLEXIBLE_LOGO:
      return 21;
    default:
      return -1;
  }
}

void CDloadComm::HostText(const std::string& text) {
  if (m_pMsgOutput) CorvoFunction(m_pMsgOutput, 3, "%s", text.c_str());
}

void CDloadComm::BindAnswerChecks() {
  CCommandSet::BindAnswerChecks();
  m_pHdlc->SetAnswerCheck(COMM_MODE_DLOAD, &CheckDloadAnswer);
}

void CDloadComm::ProgressInit(int nMax) {
  if (m_pMsgOutput) m_pMsgOutput->ProgressInit(DLOAD_PROGRESS_STEP, nMax);
}

void CDloadComm::ProgressStep(int nAmount) {
  if (m_pMsgOutput) m_pMsgOutput->ProgressStep(DLOAD_PROGRESS_STEP, nAmount);
}

bool CDloadComm::GetEmergencyModelName(std::string& out) {
  Trace(GetLogFile(), "[COM%d] >> Try to Get Model Name in Emergency Mode [DLOAD_VERREQ_F]", Port());
  out.clear();
  if (!m_pPacket) return false;
  m_pHdlc->SetCommMode(COMM_MODE_DLOAD);
  const size_t len = EncodeDloadCode(RequestBuffer(), DLOAD_VERREQ_F);
  if (!SendDload(static_cast<int>(len), kVerReqTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d] >> Get Model Name in Emergency Mode FAIL", Port());
    return false;
  }
  // A bare acknowledgement carries no text; a length past the frame is cut to what arrived.
  auto text = DecodeVersionText(Rsp());
  if (!text || text->empty()) return false;
  out = std::move(*text);
  Trace(GetLogFile(), "[COM%d]   %s", Port(), out.c_str());
  if (out.size() >= 2 && std::toupper(static_cast<unsigned char>(out[0])) == 'B' &&
      std::toupper(static_cast<unsigned char>(out[1])) == 'S')
    return true;
  out.clear();
  Trace(GetLogFile(), "[COM%d]  First two character of model name is not BS", Port());
  return false;
}

bool CDloadComm::ProbeVersion(int nTimeoutMs) {
  if (!m_pHdlc || !m_pPacket) return false;
  m_pHdlc->SetCommMode(COMM_MODE_DLOAD);
  const size_t len = EncodeDloadCode(RequestBuffer(), DLOAD_VERREQ_F);
  if (!SendDload(static_cast<int>(len), nTimeoutMs)) return false;
  const auto text = DecodeVersionText(Rsp());
  return text && text->size() >= 2 && std::toupper(static_cast<unsigned char>((*text)[0])) == 'B' &&
         std::toupper(static_cast<unsigned char>((*text)[1])) == 'S';
}

bool CDloadComm::DloadUnlock(const std::array<uint8_t, 8>& code) {
  Trace(GetLogFile(), "[COM%d] >> DloadUnlock [DLOAD_UNLOCK_F]", Port());
  if (!m_pPacket) return false;
  const size_t len = EncodeDloadUnlock(RequestBuffer(), code);
  if (SendDload(static_cast<int>(len), kUnlockTimeoutMs)) return true;
  Trace(GetLogFile(), "[COM%d] >> DloadUnlock FAILED]", Port());
  if (RxState() == RX_TIMEOUT) {
    // A boot loader without the lock does not answer the unlock at all.
    Trace(GetLogFile(), "[COM%d] >> DloadUnlock FAILED TIMEOUT]", Port());
    return true;
  }
  return false;
}

bool CDloadComm::SetTrustedMode(int mode) {
  Trace(GetLogFile(),
        "[COM%d] >>Set Trusted Mode [DLOAD_NAND_SEC_MODE] sec_mode = %d (1=trusted 0=NonTrusted)", Port(),
        mode);
  const size_t len = EncodeSecMode(RequestBuffer(), mode);
  if (len == 0) return false;
  HostText(std::string(mode == 0 ? "NON-" : "") + "TRUSTED MODE");
  if (!SendDload(static_cast<int>(len), kSecModeTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]   FAIL", Port());
    return false;
  }
  return true;
}

bool CDloadComm::NandFlashInitWithFile(int nType, int bForce) {
  Trace(GetLogFile(), "[COM%d] >>NandFlashInitWithFile(%s)", Port(), DloadImageName(nType));
  const SDloadHeaderForm* form = DloadHeaderForm(nType);
  if (!m_pPacket || !IsLoaded(nType) || !form) return false;
  CImageReader image;
  // An empty loaded header goes out as an all-zero field; a header longer than the field would be cut.
  const bool bHasData = image.Open(nType);
  const size_t imageLen = bHasData ? image.Size() : 0;
  const SDloadRequest req = EncodeHeaderImage(RequestBuffer(), *form, bForce != 0, imageLen);
  if (req.len == 0) {
    Trace(GetLogFile(),
          "[COM%d] NandFlashInitWithFile(%s) - image of %zu bytes does not fit the %zu-byte field", Port(),
          DloadImageName(nType), imageLen, form->field);
    return false;
  }
  if (bHasData && !image.Read(0, req.data.data(), req.data.size())) {
    Trace(GetLogFile(), "[COM%d] NandFlashInitWithFile(%s) - image read failed", Port(),
          DloadImageName(nType));
    return false;
  }
  if (!SendDload(static_cast<int>(req.len), form->timeoutMs)) {
    Trace(GetLogFile(), "[COM%d]   FAIL", Port());
    return false;
  }
  return true;
}

bool CDloadComm::NandFlashInitWithoutFile(int nType) {
  Trace(GetLogFile(), "[COM%d] >>NandFlashInitWithoutFile(%s)", Port(), DloadImageName(nType));
  if (!m_pPacket) return false;
  const size_t len = EncodeAnnouncement(RequestBuffer(), nType);
  if (len == 0) return false;
  if (!SendDload(static_cast<int>(len), kAnnounceTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]   FAIL", Port());
    return false;
  }
  return true;
}

bool CDloadComm::NandFlashImageInit(int nType) {
  Trace(GetLogFile(), "[COM%d] >>NandFlashImageInit(%s)", Port(), DloadImageName(nType));
  const int code = DloadImageCode(nType);
  if (code < 0 || !m_pPacket) return false;
  const size_t len = EncodeImageInit(RequestBuffer(), static_cast<uint32_t>(code));
  return SendDload(static_cast<int>(len), kImageInitTimeoutMs);
}

namespace {

void LogDebugBlock(int port, const char* what, uint32_t nand, uint32_t fill, const uint32_t* pRam) {
  CSTLogFile* log = GetLogFile();
  Trace(log, "  [COM%d]FAIL", port);
  Trace(log, "  Debug Log Start ======================================");
  Trace(log, "  %s", what);
  Trace(log, "  NandAddr   : 0x%08x, Size : %d", nand, static_cast<int>(fill));
  if (pRam) Trace(log, "  TargetAddr : 0x%08x", *pRam);
  Trace(log, "  Debug Log End ========================================");
}

}  // namespace

bool CDloadComm::NandFlashWrite(int nType) {
  Trace(GetLogFile(), "[COM%d] >>NandFlashWrite %s", Port(), DloadImageName(nType));
  if (!m_pPacket || !IsBlockWritten(nType)) return false;
  CImageReader image;
  if (!image.Open(nType)) return false;
  const char* name = DloadImageName(nType);
  const uint32_t B = nType == IMAGE_MASTER_ROM ? kMasterRomBlockLen : kBlockLen;
  const uint32_t S = kBlocksPerBuffer * B;
  uint32_t N = g_ImageType[nType].dwNandAddr;
  uint32_t A = 0, F = 0, O = 0;
  uint32_t R = image.Size();
  uint32_t C = std::min(B, R);

  HostText(std::string("FLASHING ") + name);
  ProgressInit(static_cast<int>((static_cast<uint64_t>(R) + B - 1) / B));

  // Each step commits its counters only when it completed, so an exception resumes at the step it hit.
  bool bBlockDone = false;  // the block at O has been written but not yet counted
  int nResumes = 0;
  const auto program = [&]() -> bool {
    const size_t len = EncodeNandProgram(RequestBuffer(), N, F);
    if (!SendDload(static_cast<int>(len), kBlockTimeoutMs)) {
      LogDebugBlock(Port(), "Flash Programming", N, F, nullptr);
      return false;
    }
    N += F;
    F = 0;
    A = 0;
    return true;
  };
  while (R > 0 && !Aborted()) {
    try {
      if (!bBlockDone) {
        bool ok = false;
        for (int attempt = 1; attempt <= kBlockTries && !ok; ++attempt) {
          const SDloadRequest req = EncodeWriteBlock(RequestBuffer(), A, static_cast<uint16_t>(B), C);
          if (req.len == 0 || !image.Read(O, req.data.data(), req.data.size())) {
            Trace(GetLogFile(), "[COM%d] NandFlashWrite %s - image read failed at 0x%08x", Port(), name, O);
            return false;
          }
          ok = SendDload(static_cast<int>(req.len), kBlockTimeoutMs);
          if (ok) {
            if (attempt > 1) Trace(GetLogFile(), "[COM%d] >> %s BURNING ...", Port(), name);
            break;
          }
          LogDebugBlock(Port(), "Ram Writing", N, F, &A);
          if (attempt == kBlockTries) return false;
          Trace(GetLogFile(), ">> RETRY(%d)", attempt);
          qx::Sleep(kRetryWaitMs);
        }
        A += C;
        O += C;
        F += C;
        R -= C;
        C = std::min(C, R);
        bBlockDone = true;
        ProgressStep(1);
        if (Aborted()) {
          Trace(GetLogFile(), "[COM%d] After Updating Progress - Abort Break", Port());
          return false;
        }
      }
      if ((F == S || R == 0) && !program()) return false;
      bBlockDone = false;
      nResumes = 0;
    } catch (...) {
      Trace(GetLogFile(), "[COM%d] NandFlashWrite() - Exception has occured", Port());
      if (++nResumes > DLOAD_MAX_EXCEPTION_RESUMES) return false;
      qx::Sleep(DLOAD_EXCEPTION_WAIT_MS);
      if (bBlockDone && F > 0 && (F == S || R == 0))
        Trace(GetLogFile(), "  [COM%d] Exception and flashing recovery", Port());
    }
  }
  return !Aborted();
}

bool CDloadComm::NandFlashFinalize() {
  Trace(GetLogFile(), "[COM%d] >>Nand FLASH FINALIZE [DLOAD_NAND_FINALIZE_F]", Port());
  if (!m_pPacket) return false;
  if (!SendDload(static_cast<int>(EncodeDloadCode(RequestBuffer(), DLOAD_NAND_FINALIZE_F)),
                 kFinalizeTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]   FAIL", Port());
    return false;
  }
  qx::Sleep(30);
  return true;
}

bool CDloadComm::EraseEfs() {
  Trace(GetLogFile(), "[COM%d] >>Erase EFS [DLOAD_NAND_ERASE_F]", Port());
  if (!m_pPacket) return false;
  HostText("ERASE EFS ...");
  if (!SendDload(static_cast<int>(EncodeDloadCode(RequestBuffer(), DLOAD_NAND_ERASE_F)), kEraseTimeoutMs)) {
    Trace(GetLogFile(), "[COM%d]   FAIL", Port());
    return false;
  }
  return true;
}

bool CDloadComm::DloadReset() {
  Trace(GetLogFile(), "[COM%d] Reset [DLOAD]", Port());
  if (!m_pPacket) return true;
  qx::Sleep(300);
  // The phone restarts at once; an answer may never come.
  (void)SendDload(static_cast<int>(EncodeDloadCode(RequestBuffer(), DLOAD_RESET_F)), kResetTimeoutMs);
  m_pHdlc->Close();
  qx::Sleep(300);
  return true;
}

bool CDloadComm::Aborted() const { return m_pHdlc && m_pHdlc->IsAbort(); }
