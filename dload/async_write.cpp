// The pipelined NAND write: drives the window of async_window.h through the exchange. Packets the window
// allows go out without waiting, the one that uses the last credit (and the final one) waits, and the
// records of every good frame of that wait (in arrival order, from the exchange's record area) go back to
// the window.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "container/image_table.h"
#include "dload/async_window.h"
#include "dload/dload_comm.h"
#include "dload/image_reader.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"

struct CDloadExComm::SAsyncForm {
  const char* name;  // for the log lines
  bool bNew;
  size_t reqLen;
  int window;
};

// The framer sends a request of this length raw, whatever the framing mode.
static_assert(DLOAD_ASYNC_NEW_LEN == HDLC_RAW_REQ_LEN);

namespace {

constexpr int kAsyncTimeoutMs = 70000;
constexpr uint32_t kOtherExceptionWaitMs = 300;

// Data bytes per packet for an image type. The largest value, 16896, is given only to the new
// form: the old form's request of 16464 bytes could not hold it behind its 16-byte header.
uint16_t PacketLen(int nType, bool bNew) {
  if (nType == IMAGE_ZIMAGE_RAMDISK || nType == IMAGE_SYSTEM) return 2112;
  if (nType == IMAGE_MASTER_ROM) return bNew ? 16896 : 2112;
  return 16384;
}

// Leaves the exchange's pipelining controls cleared whatever way the write ends.
class CControlsGuard {
 public:
  explicit CControlsGuard(CHdlcComm* p) : m_p(p) {}
  // Runs on each return of AsyncWrite, the early ones included, so that a later exchange on the
  // same port does not inherit a no-wait or no-send setting.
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
  static const SAsyncForm kForm{"Dl_AsyncOptimizeWrite", false, DLOAD_ASYNC_LEN, 15};
  Trace(GetLogFile(), ">>Dl_AsyncOptimizeWrite()");
  return AsyncWrite(nType, kForm);
}

bool CDloadExComm::Dl_AsyncOptimizeWrite_New(int nType) {
  static const SAsyncForm kForm{"Dl_AsyncOptimizeWrite_New", true, DLOAD_ASYNC_NEW_LEN, 25};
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
  CAsyncWindow win(image.Size(), PacketLen(nType, form.bNew), static_cast<uint32_t>(form.window));
  if (win.Fault().kind == CAsyncWindow::EFault::TooSmall) {
    Trace(log, "[COM%d] %s - %s holds %u bytes, too few for a first and a final packet", port, form.name,
          name, image.Size());
    return false;
  }
  int nExceptions = 0;
  bool bFinalLogged = false;

  Trace(log, "[COM%d] %s FLASHING ...", port, name);
  HostText(std::string(name) + " WRITING");
  ProgressInit(static_cast<int>(win.PacketCount()));

  m_pHdlc->m_bSkipDummy = 1;
  uint8_t* req = m_pPacket->pReq;
  std::vector<ST_ACK_RECORD> records;
  while (!Aborted()) {
    try {
      const CAsyncWindow::EStep step = win.Next();
      if (step == CAsyncWindow::EStep::Done) break;
      if (step == CAsyncWindow::EStep::Failed) return LogWindowFault(win, form.name);
      const bool bSend = step == CAsyncWindow::EStep::Send;
      const ST_ASYNC_PACKET pkt = bSend ? win.Packet() : ST_ASYNC_PACKET{};
      // Only the very first packet purges unread input; later waits must keep queued acknowledgements.
      m_pHdlc->m_nTxSeq = static_cast<int>(std::min<int64_t>(win.SentCount(), INT32_MAX));
      m_pHdlc->m_bNoWait = bSend && !pkt.bWait ? 1 : 0;
      m_pHdlc->m_bNoSend = bSend ? 0 : 1;
      if (bSend) {
        if (pkt.dwKind == ASYNC_KIND_FINAL && !bFinalLogged) {
          Trace(log, "Tx packet : Last packet sequence : %d", static_cast<int>(pkt.dwSeq));
          bFinalLogged = true;
        }
        const SDloadRequest packet =
            EncodeAsyncPacket(RequestBuffer(), form.bNew, {pkt.dwOffset, pkt.dwLen, pkt.dwSeq, pkt.dwKind});
        if (packet.len != form.reqLen || !image.Read(pkt.dwOffset, packet.data.data(), packet.data.size())) {
          Trace(log, "[COM%d] %s - image read failed at 0x%08X", port, form.name, pkt.dwOffset);
          return false;
        }
        if (!form.bNew)
          Trace(log, "Dl_AsyncWrite_New : Addr -> %d, Len -> %d, Pos -> %d, nPktSeq ->%d",
                static_cast<int>(pkt.dwOffset), static_cast<int>(pkt.dwLen), static_cast<int>(pkt.dwOffset),
                static_cast<int>(pkt.dwSeq));
      }
      int r = 0;
      try {
        r = m_pHdlc->AsyncTxRx(req, m_pPacket->pRsp, static_cast<int>(form.reqLen), kAsyncTimeoutMs, 0, 0, 0);
      } catch (...) {
        Trace(log,
              form.bNew ? "Dl_AsyncWrite_New() - Exception occured while TxRx! GetLastError %d"
                        : "Dl_AsyncWrite_New() - Exception occured while TxRx! GetLasetError %d",
              errno);
        if (++nExceptions > DLOAD_MAX_EXCEPTION_RESUMES) return false;
        qx::Sleep(DLOAD_EXCEPTION_WAIT_MS);
        continue;
      }
      nExceptions = 0;
      if (r == 0) {
        Trace(log, "nResult==END_COMM || m_bRxOK == FALSE");
        return false;
      }
      if (bSend) win.OnSent();
      if (r != 1) continue;
      if (m_pHdlc->RecordOverflow()) {
        Trace(log, "[COM%d] %s - acknowledgements overflow the record area (%d frames)", port, form.name,
              m_pHdlc->m_nRxFrames);
        return false;
      }
      records.clear();
      for (size_t i = 0; i < m_pHdlc->RecordFrameCount(); ++i) {
        const auto f = m_pHdlc->RecordFrame(i);
        // A plain acknowledgement answers no packet: it is the second answer to a request before the
        // write that the exchange sent again after its time-out, still on its way when that ended.
        if (f.size() == 3 && f[0] == DLOAD_ACK_F) {
          Trace(log, "[COM%d] %s - answer %zu is a late acknowledgement of an earlier request, dropped", port,
                form.name, i);
          continue;
        }
        // The record area holds payload and FCS of each frame.
        const auto rec = f.size() >= 2 ? DecodeAckRecord(f.first(f.size() - 2)) : std::nullopt;
        if (!rec) {
          Trace(log, "[COM%d] %s - answer %zu is no acknowledgement record (%zu bytes, %02X %02X)", port,
                form.name, i, f.size() >= 2 ? f.size() - 2 : 0, f.empty() ? 0 : f[0],
                f.size() < 2 ? 0 : f[1]);
          return false;
        }
        records.push_back(*rec);
      }
      const uint32_t newly = win.OnAnswer(records);
      ProgressStep(static_cast<int>(std::min(newly, win.PacketCount())));
    } catch (...) {
      Trace(log, "[COM%d] %s() - Exception has occured", port, form.name);
      if (form.bNew || ++nExceptions > DLOAD_MAX_EXCEPTION_RESUMES) return false;
      qx::Sleep(kOtherExceptionWaitMs);
    }
  }
  if (Aborted()) {
    Trace(log, "[COM%d] %s - aborted", port, form.name);
    return false;
  }
  return true;
}

// Returns false for every kind, so that the caller can log and fail in one statement.
bool CDloadExComm::LogWindowFault(const CAsyncWindow& win, const char* pszForm) const {
  CSTLogFile* log = GetLogFile();
  const int port = Port();
  const CAsyncWindow::SFault& f = win.Fault();
  const ST_ACK_RECORD& r = f.record;
  switch (f.kind) {
    case CAsyncWindow::EFault::PacketLost:
      Trace(log, "%s - Packet is lost! : Sent packet(%d), Lost packet(%d)", pszForm,
            static_cast<int>(r.dwSeq), static_cast<int>(r.dwStep));
      Trace(log, "if(bPktLost == TRUE)");
      break;
    case CAsyncWindow::EFault::WriteError:
      Trace(log, "[COM%d] %s - ErrNo(%d), Addr(0x%08X), NandErrNo(0x%02X)", port, pszForm,
            static_cast<int>(r.dwErr), win.LastSentOffset(), r.byNandErr);
      break;
    case CAsyncWindow::EFault::Sequence:
    case CAsyncWindow::EFault::Unsent:
      // The lost number is the last acknowledged packet plus the record's step. With packets up to
      // 9 acknowledged, a record for 12 with step 1 logs 10 as lost and 12 as received. It is
      // worked out again here because nExpected holds the last sent packet for Unsent.
      Trace(log, "[COM%d] %s() - Lost packet seq : %d, Recieved packet seq : %d", port, pszForm,
            static_cast<int>(win.AckedCount() - 1 + r.dwStep), static_cast<int>(r.dwSeq));
      if (f.kind == CAsyncWindow::EFault::Unsent)
        Trace(log, "[COM%d] %s() - Record for packet seq %d, last sent packet seq : %d", port, pszForm,
              static_cast<int>(r.dwSeq), static_cast<int>(f.nExpected));
      else
        Trace(log,
              "[COM%d] %s() - record of packet %d with step %u does not follow the acknowledged packet %d",
              port, pszForm, static_cast<int>(r.dwSeq), r.dwStep, static_cast<int>(win.AckedCount() - 1));
      break;
    case CAsyncWindow::EFault::Idle:
      Trace(log, "[COM%d] %s - %d answers acknowledged nothing new", port, pszForm,
            static_cast<int>(f.nExpected));
      break;
    case CAsyncWindow::EFault::TooSmall:
    case CAsyncWindow::EFault::None:
      break;
  }
  return false;
}
