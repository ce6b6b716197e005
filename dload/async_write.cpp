// The pipelined NAND write: packets of 50 10 go out in windows without waiting, only the last packet of
// a window waits, and the phone's acknowledgement records (every good frame of that wait, in arrival
// order, from the exchange's record area) steer the next window.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "container/image_table.h"
#include "dload/dload_comm.h"
#include "dload/image_reader.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"

struct CDloadExComm::SAsyncForm {
  const char* name;  // for the log lines
  bool bNew;
  size_t header;
  int reqLen;
  int window;
};

namespace {

constexpr int kAsyncTimeoutMs = 70000;
constexpr int kPacketKindFirst = 0;
constexpr int kPacketKindNext = 1;
constexpr int kPacketKindFinal = 2;
constexpr uint32_t kErrPacketLost = 48;
constexpr size_t kRecordLen = 15;
constexpr uint32_t kExceptionWaitMs = 100;
constexpr uint32_t kOtherExceptionWaitMs = 300;
constexpr int kMaxExceptionResumes = 3;
// Answers in a row that acknowledge nothing new while nothing is sent: a phone that keeps talking without
// moving on must not hold the port for ever.
constexpr int kMaxIdleAnswers = 64;

uint16_t PacketLen(int nType, bool bNew) {
  if (nType == IMAGE_ZIMAGE_RAMDISK || nType == IMAGE_SYSTEM) return 2112;
  if (nType == IMAGE_MASTER_ROM) return bNew ? 16896 : 2112;
  return 16384;
}

// Clamps a count the phone reported into the 16-bit window.
uint16_t ToWindow(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xFFFF)); }

// Leaves the exchange's pipelining controls cleared whatever way the write ends.
class CControlsGuard {
 public:
  explicit CControlsGuard(CHdlcComm* p) : m_p(p) {}
  ~CControlsGuard() {
    m_p->m_nTxSeq = 0;
    m_p->m_nRxFrames = 0;
    m_p->m_bNoWait = 0;
    m_p->m_bNoSend = 0;
    m_p->m_bSkipDummy = 0;
  }

 private:
  CHdlcComm* m_p;
};

}  // namespace

bool CDloadExComm::Dl_AsyncOptimizeWrite(int nType) {
  static const SAsyncForm kForm{"Dl_AsyncOptimizeWrite", false, 16, 16464, 15};
  Trace(GetLogFile(), ">>Dl_AsyncOptimizeWrite()");
  return AsyncWrite(nType, kForm);
}

bool CDloadExComm::Dl_AsyncOptimizeWrite_New(int nType) {
  static const SAsyncForm kForm{"Dl_AsyncOptimizeWrite_New", true, 18, HDLC_RAW_REQ_LEN, 25};
  Trace(GetLogFile(), ">>Dl_AsyncOptimizeWrite_New()");
  return AsyncWrite(nType, kForm);
}

bool CDloadExComm::AsyncWrite(int nType, const SAsyncForm& form) {
  if (!m_pPacket || nType < 0 || nType >= IMAGE_TYPE_COUNT) return false;
  CControlsGuard guard(m_pHdlc);
  CImageReader image;
  if (!image.Open(nType)) {
    Trace(GetLogFile(), "[COM%d] %s - no image data for %s", Port(), form.name, g_ImageType[nType].pszName);
    return false;
  }
  CSTLogFile* log = GetLogFile();
  const int port = Port();
  const char* name = g_ImageType[nType].pszName;
  const int W = form.window;
  const uint32_t dwSize = image.Size();

  uint32_t dwRemainLen = dwSize;
  uint32_t dwOffset = 0;
  uint32_t wPktLen = PacketLen(nType, form.bNew);
  int64_t nPktSeq = 0;
  uint16_t nWindow = static_cast<uint16_t>(W);
  int64_t nAckStep = 0;
  int64_t nAcked = 0;
  int64_t nPrevAck = -1;
  int64_t nLastAck = 0;
  int64_t nWaitSeq = 0;
  int64_t nLastSeq = 0;
  int64_t nSentSeq = -1;  // highest sequence number written
  bool bLastSent = false;
  bool bFinalSent = false;  // the final packet itself has been written
  bool bDraining = false;
  int nIdleAnswers = 0;
  int nExceptions = 0;

  Trace(log, "[COM%d] %s FLASHING ...", port, name);
  const int nPackets = static_cast<int>((static_cast<uint64_t>(dwSize) + wPktLen - 1) / wPktLen);
  HostText(std::string(name) + " WRITING");
  ProgressInit(nPackets);
  const auto progress = [&](int64_t amount) {
    ProgressStep(static_cast<int>(std::clamp<int64_t>(amount, 0, nPackets)));
  };
  const auto setUpFinal = [&]() {
    if (bLastSent || dwRemainLen > wPktLen) return;
    wPktLen = dwRemainLen;
    nWindow = 1;
    bLastSent = true;
    nLastSeq = nPktSeq;
    Trace(log, "Tx packet : Last packet sequence : %d", static_cast<int>(nLastSeq));
  };
  // An image of one packet or less is its own final packet.
  setUpFinal();

  m_pHdlc->m_bSkipDummy = 1;
  uint8_t* req = m_pPacket->pReq;
  while (dwRemainLen > 0 && !Aborted()) {
    try {
      // Only the very first packet purges unread input; later waits must keep queued acknowledgements.
      m_pHdlc->m_nTxSeq = static_cast<int>(std::min<int64_t>(nSentSeq + 1, INT32_MAX));
      m_pHdlc->m_bNoWait = nWindow > 1 ? 1 : 0;
      m_pHdlc->m_bNoSend = nWindow == 0 ? 1 : 0;
      const bool bSend = nWindow != 0;
      if (nWindow == 1) nWaitSeq = nPktSeq;
      if (bSend) {
        // Never past the image, whatever state the window is in.
        const uint32_t len = std::min(wPktLen, dwSize - dwOffset);
        const int kind = bLastSent ? kPacketKindFinal : nPktSeq > 0 ? kPacketKindNext : kPacketKindFirst;
        std::memset(req, 0, static_cast<size_t>(form.reqLen));
        req[0] = DLOAD_QXK_CMD;
        req[1] = DLOAD_QXK_SUB_ASYNC_WRITE_CMD;
        qx::PutLe32(req + 2, dwOffset);
        size_t p = 6;
        if (form.bNew) {
          qx::PutLe32(req + p, len);
          p += 4;
        } else {
          qx::PutLe16(req + p, static_cast<uint16_t>(len));
          p += 2;
        }
        qx::PutLe32(req + p, static_cast<uint32_t>(nPktSeq));
        qx::PutLe32(req + p + 4, static_cast<uint32_t>(kind));
        if (!image.Read(dwOffset, req + form.header, len)) {
          Trace(log, "[COM%d] %s - image read failed at 0x%08X", port, form.name, dwOffset);
          return false;
        }
        if (!form.bNew)
          Trace(log, "Dl_AsyncWrite_New : Addr -> %d, Len -> %d, Pos -> %d, nPktSeq ->%d",
                static_cast<int>(dwOffset), static_cast<int>(len), static_cast<int>(dwOffset),
                static_cast<int>(nPktSeq));
      }
      int r = 0;
      try {
        r = m_pHdlc->AsyncTxRx(req, m_pPacket->pRsp, form.reqLen, kAsyncTimeoutMs, 0, 0, 0);
      } catch (...) {
        Trace(log,
              form.bNew ? "Dl_AsyncWrite_New() - Exception occured while TxRx! GetLastError %d"
                        : "Dl_AsyncWrite_New() - Exception occured while TxRx! GetLasetError %d",
              errno);
        if (++nExceptions > kMaxExceptionResumes) return false;
        qx::Sleep(kExceptionWaitMs);
        continue;
      }
      nExceptions = 0;
      if (r == 0) {
        Trace(log, "nResult==END_COMM || m_bRxOK == FALSE");
        return false;
      }
      if (bSend) {
        nSentSeq = nPktSeq;
        if (bLastSent) bFinalSent = true;
      }
      int64_t frames = 0;
      if (r == 1) {
        if (m_pHdlc->RecordOverflow()) {
          Trace(log, "[COM%d] %s - acknowledgements overflow the record area (%d frames)", port, form.name,
                m_pHdlc->m_nRxFrames);
          return false;
        }
        frames = static_cast<int64_t>(m_pHdlc->RecordFrameCount());
        const int64_t nPrevBefore = nPrevAck;
        int64_t lastSeen = -1;
        for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
          const auto f = m_pHdlc->RecordFrame(i);
          // The record area holds payload and FCS; an acknowledgement is 15 payload bytes beginning 50 10.
          if (f.size() != kRecordLen + 2 || f[0] != DLOAD_QXK_CMD || f[1] != DLOAD_QXK_SUB_ASYNC_WRITE_CMD) {
            Trace(log, "[COM%d] %s - answer %zu is no acknowledgement record (%zu bytes, %02X %02X)", port,
                  form.name, i, f.size() >= 2 ? f.size() - 2 : 0, f.empty() ? 0 : f[0],
                  f.size() < 2 ? 0 : f[1]);
            return false;
          }
          const int64_t v = qx::GetLe32(f.data() + 2);
          const uint32_t step = qx::GetLe32(f.data() + 6);
          const uint32_t err = qx::GetLe32(f.data() + 10);
          if (i == 0) nAckStep = step;
          if (err == kErrPacketLost) {
            Trace(log, "%s - Packet is lost! : Sent packet(%d), Lost packet(%d)", form.name,
                  static_cast<int>(v), static_cast<int>(step));
            Trace(log, "if(bPktLost == TRUE)");
            return false;
          }
          if (err != 0) {
            Trace(log, "[COM%d] %s - ErrNo(%d), Addr(0x%08X), NandErrNo(0x%02X)", port, form.name,
                  static_cast<int>(err), dwOffset, f[14]);
            return false;
          }
          lastSeen = v;
          if (v == nPrevAck + nAckStep || v == 1) {
            // A record for a packet not yet written can only come from a confused phone.
            if (v > nSentSeq) {
              Trace(log, "[COM%d] %s() - Record for packet seq %d, last sent packet seq : %d", port,
                    form.name, static_cast<int>(v), static_cast<int>(nSentSeq));
              return false;
            }
            nPrevAck = v;
            if (i + 1 == static_cast<size_t>(frames)) nLastAck = v;
            continue;
          }
          if (bFinalSent && v == nLastSeq) break;
          Trace(log, "[COM%d] %s() - Lost packet seq : %d, Recieved packet seq : %d", port, form.name,
                static_cast<int>(nPrevAck + nAckStep), static_cast<int>(v));
          return false;
        }
        if (bFinalSent && lastSeen == nLastSeq) dwRemainLen -= wPktLen;
        nAcked += frames * nAckStep;
        if (!bSend && nPrevAck == nPrevBefore && dwRemainLen > 0) {
          if (++nIdleAnswers > kMaxIdleAnswers) {
            Trace(log, "[COM%d] %s - %d answers acknowledged nothing new", port, form.name, nIdleAnswers);
            return false;
          }
        } else {
          nIdleAnswers = 0;
        }
      }
      const int64_t acked = frames * nAckStep;
      if (bDraining) {
        if (nAcked >= W) {
          nWindow = ToWindow(std::max<int64_t>(nAcked, nLastAck - nWaitSeq + W));
          nAcked = 0;
          bDraining = false;
          // The drain may have begun with the rest of the image fitting one packet.
          setUpFinal();
        }
        progress(acked);
      } else if (bLastSent) {
        nWindow = 0;
        progress(acked);
      } else if (!bSend) {
        // A step of 0 left the window empty: this wait sent nothing, so nothing is counted as sent.
        nWindow = ToWindow(acked);
        nAcked = 0;
      } else {
        --nWindow;
        dwRemainLen -= wPktLen;
        dwOffset += wPktLen;
        ++nPktSeq;
        if (nWindow == 0) {
          progress(acked);
          if (nAcked >= 1 && nAcked <= W - 1) {
            bDraining = true;
            continue;
          }
          nWindow = ToWindow(acked);
          nAcked = 0;
        }
        setUpFinal();
      }
    } catch (...) {
      Trace(log, "[COM%d] %s() - Exception has occured", port, form.name);
      if (form.bNew || ++nExceptions > kMaxExceptionResumes) return false;
      qx::Sleep(kOtherExceptionWaitMs);
    }
  }
  if (Aborted()) {
    Trace(log, "[COM%d] %s - aborted", port, form.name);
    return false;
  }
  return true;
}
