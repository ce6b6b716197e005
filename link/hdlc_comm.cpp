/*
 * Carries one request/response exchange over the serial port, from framing the request to a
 * verdict on the answer. AsyncTxRx frames the request once, then for each try writes it, waits in
 * WaitRsp through WaitRspGuarded and passes the outcome to Judge. WaitRsp feeds the bytes it reads
 * to the framer, leaves its result in m_RxState and copies good frames to the record area. Judge
 * turns that state into a verdict and leaves the meaning of an answer to the check bound for the
 * communication mode. The name tables serve the log only.
 */
#include "link/hdlc_comm.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"

namespace {

// Upper limit on the tries of one AsyncTxRx call; a verdict of 0 or 1 ends it sooner.
constexpr int kTries = 3;
constexpr uint32_t kPollMs = 10;

// Indexed directly by the reason code, so the order is fixed and the size must match the bound in
// DloadErrorName.
const char* const kDloadErrors[14] = {
    "KR",
    "NAK_INVALID_FCS",
    "NAK_INVALID_DEST",
    "NAK_INVALID_LEN",
    "NAK_EARLY_END",
    "NAK_TOO_LARGE",
    "NAK_INVALID_CMD",
    "NAK_FAILED",
    "NAK_WRONG_IID",
    "NAK_BAD_VPP",
    "NAK_VERIFY_FAILED",
    "NAK_NO_SEC_CODE",
    "NAK_BAD_SEC_CODE",
    "NAK_UPGRADE",
};

const char* const kJnandErrorsLow[53] = {
    "ERR_OK",
    "ERR_BAD_CMD",
    "ERR_DEV_MISSING",
    "ERR_REQ_BLK_BAD",
    "ERR_OUT_OF_NAND",
    "ERR_SPANS_TOO_BIG",
    "ERR_PAGE_TOO_BIG",
    "ERR_PAST_SPANS_END",
    "ERR_PAST_NAND_END",
    "ERR_ERASE_FAIL",
    "ERR_WRITE_FAIL",
    "ERR_READ_FAIL",
    "ERR_VERIFY_FAIL",
    "ERR_COMPARE_FAIL",
    "ERR_CRC_FAIL",
    "ERR_BIBCRC_FAIL",
    "ERR_MAGIC1_FAIL",
    "ERR_MAGIC2_FAIL",
    "ERR_BIBVER_FAIL",
    "ERR_OVER_CONSUME",
    "ERR_PAGE_UNIT_CALC",
    "ERR_BIB_TOO_BIG",
    "ERR_BIB_BAD",
    "ERR_SPAN_DIVIDE",
    "ERR_SPAN_NOTALIGN",
    "ERR_ADDR_REVERSE",
    "ERR_PPI_TOO_BIG",
    "ERR_ECC_READ",
    "ERR_ECC",
    "ERR_ECC_SELF",
    "ERR_BAD_BLOCK",
    "ERR_BAD_BOOT",
    "ERR_GOOD_BOOT",
    "ERR_PAST_BLOCK_END",
    "ERR_NO_MIBIB_BLOCK",
    "ERR_PARTI_NOMATCH",
    "ERR_PARTI_NOT_RCVD",
    "ERR_PARTI_NO_QCSBL",
    "ERR_PARTI_NO_OEMSBL",
    "ERR_PARTI_NO_AMSS",
    "ERR_PARTI_INVALID",
    "ERR_SECURE_PBL",
    "ERR_SECURE_BAD_MODE",
    "ERR_SECURE_MODE_CHG",
    "ERR_SEC_BAD_ORDER",
    "ERR_ALLOC_EXCEEDED",
    "ERR_PARTI_NO_EFS2",
    "ERR_PARTI_NO_FOTA",
    "ERR_MIBIB_DAMAGED",
    "ERR_NOT_ERASED",
    "ERR_NO_BBT_BLOCK",
    "ERR_BBT_MAGIC1_FAIL",
    "ERR_BBT_MAGIC2_FAIL",
};

// Entry 0 stands for code 128, so code 130 gives index 2, ERR_EX_OTP_LOCK.
const char* const kJnandErrorsHigh[10] = {
    "ERR_EX_UPGRADE_FAIL", "ERR_EX_NO_GOOD_BLOCK",  "ERR_EX_OTP_LOCK",      "ERR_EX_EN_FLEX_SIZE",
    "ERR_EX_DE_FLEX_SIZE", "ERR_EX_READ_VER_BLK",   "ERR_EX_WRITE_VER_BLK", "ERR_EX_OTP_INIT",
    "ERR_EX_FLEX_DEC",     "ERR_EX_MASTER_ROM_MAP",
};

// Codes 53..127 are reserved names built from the code.
struct ReservedNames {
  // 75 names cover codes 53 to 127. Each takes 16 characters and a terminator, which fits in 20;
  // code 53 becomes ERR_RESERVED_x35.
  char names[75][20];
  ReservedNames() {
    for (int c = 53; c < 128; ++c) std::snprintf(names[c - 53], sizeof names[0], "ERR_RESERVED_x%02X", c);
  }
};
const ReservedNames g_reserved;

}  // namespace

const char* DloadErrorName(uint8_t c) { return c < 14 ? kDloadErrors[c] : nullptr; }

const char* JnandErrorName(uint8_t c) {
  if (c < 53) return kJnandErrorsLow[c];
  if (c < 128) return g_reserved.names[c - 53];
  if (c < 138) return kJnandErrorsHigh[c - 128];
  return nullptr;
}

// m_ReqStore is declared before m_pReqBuf in the class, so it already owns its buffer when get()
// runs. Swapping the two declarations would break this.
CHdlcComm::CHdlcComm() : m_ReqStore(std::make_unique<uint8_t[]>(HDLC_BUF_SIZE)), m_pReqBuf(m_ReqStore.get()) {
  m_nPortNum = 0;
  std::memset(m_abReadBuf, 0, sizeof m_abReadBuf);
  m_Packet.pReq = m_pReqBuf;
  // The answer is read straight from the framer's decode buffer. Judge compares against this same
  // pointer to learn the payload length.
  m_Packet.pRsp = m_Async.m_pRxBuf;
}

CHdlcComm::~CHdlcComm() = default;

// m_RecordEnds holds the offset just past each frame, so a frame begins where the one before it
// ended. With ends 10 and 25, frame 1 is the 15 bytes from offset 10. An index past the last frame
// gives an empty span.
std::span<const uint8_t> CHdlcComm::RecordFrame(size_t i) const {
  if (i >= m_RecordEnds.size()) return {};
  const size_t begin = i == 0 ? 0 : m_RecordEnds[i - 1];
  return {m_Record.data() + begin, m_RecordEnds[i] - begin};
}

void CHdlcComm::RecordGoodFrame() {
  const size_t n = static_cast<size_t>(m_Async.m_nRxLen);
  if (m_Record.capacity() < kRecordCapacity) m_Record.reserve(kRecordCapacity);
  if (!qx::InBounds(kRecordCapacity, m_Record.size(), n)) {
    // A frame that does not fit is left out whole, so the recorded ones stay complete. A shorter
    // frame later in the same wait may still be recorded, so after an overflow record indices need
    // not match arrival order.
    m_bRecordOverflow = true;
    return;
  }
  m_Record.insert(m_Record.end(), m_Async.m_pRxBuf, m_Async.m_pRxBuf + n);
  m_RecordEnds.push_back(m_Record.size());
}

void CHdlcComm::PrintDloadError(uint8_t c) {
  if (const char* name = DloadErrorName(c))
    Trace(GetLogFile(), "[COM%d] [ DLOAD ERROR ] : %s", m_nPortNum, name);
  else
    Trace(GetLogFile(), "[COM%d] Unknown Dload Error : %d", m_nPortNum, c);
}

void CHdlcComm::PrintJnandError(uint8_t c) {
  if (const char* name = JnandErrorName(c))
    Trace(GetLogFile(), "[COM%d] [ JNAND ERROR ] : %-21s", m_nPortNum, name);
  else
    Trace(GetLogFile(), "[COM%d] Unknown Jnand Error : %d", m_nPortNum, c);
}

void CHdlcComm::WaitRsp(int nTimeoutMs) {
  const uint32_t timeout = nTimeoutMs > 0 ? static_cast<uint32_t>(nTimeoutMs) : 0;
  const qx::ProtocolDeadline deadline(timeout);
  // A phone that streams bytes without ever closing a frame must not hold the wait for ever.
  const qx::ProtocolDeadline hardDeadline(2 * timeout + 1000);
  // Each wait starts from nothing: frames, record and any partial frame of the wait before are
  // dropped, so a retry cannot be judged by old bytes.
  m_nRxFrames = 0;
  m_Async.m_nRxLen = 0;
  m_Async.ResetRx();
  m_Record.clear();
  m_RecordEnds.clear();
  m_bRecordOverflow = false;
  for (;;) {
    if (m_bAbort) {
      m_RxState = RX_ABORT;
      Trace(GetLogFile(), "[COM%d]    RX_ABORT", m_nPortNum);
      return;
    }
    // Stays 0 when Read throws, so an exception counts as nothing received and the loop goes on
    // until the time-out.
    int n = 0;
    try {
      n = Read(m_abReadBuf, static_cast<int>(sizeof m_abReadBuf));
    } catch (...) {
      Trace(GetLogFile(), "[COM%d] Error Read in WaitRsp", m_nPortNum);
    }
    if (n <= 0) {
      // Looked at only when a read brings nothing, so at least one read is made even with a
      // time-out of 0, and bytes already waiting are still taken after it has run out.
      if (deadline.Expired()) {
        Trace(GetLogFile(), "[COM%d] RX Timeout : %2.1f seconds", m_nPortNum, deadline.ElapsedMs() / 1000.0);
        m_RxState = RX_TIMEOUT;
        return;
      }
      // Wakes as soon as the answer arrives instead of sleeping the whole poll interval.
      WaitReadable(kPollMs);
      continue;
    }
    const size_t len = static_cast<size_t>(n);
    size_t off = 0;
    // One read can hold several frames or parts of them. FeedRx stops after each completed frame,
    // so the rest of the block is fed from where it stopped.
    while (off < len) {
      size_t used = 0;
      const CAsync::RxEvent ev = m_Async.FeedRx(m_abReadBuf + off, len - off, &used);
      off += used;
      // A bad frame ends the wait at once, even after good ones, and the rest of the block is not
      // looked at.
      if (ev == CAsync::RX_BAD) {
        m_RxState = RX_CRC_ERROR;
        Trace(GetLogFile(), "[COM%d] CRC Error", m_nPortNum);
        const auto frame = m_Async.LastAssembled();
        HexDump(GetLogFile(), frame.data(), frame.size());
        return;
      }
      if (ev == CAsync::RX_GOOD) {
        ++m_nRxFrames;
        m_RxState = RX_OK;
        // Must run before the next FeedRx call, as the decode buffer holds one frame at a time;
        // earlier frames of the wait survive only in the record.
        RecordGoodFrame();
        if (off == len) return;
      }
    }
    // A good frame followed only by flag bytes: no frame is under way, so the answer is complete.
    if (m_nRxFrames > 0 && m_Async.PendingRxBytes() == 0) return;
    // Reached only when bytes came in but no answer is complete. For a time-out of 3000 ms this
    // limit is 7000 ms.
    if (hardDeadline.Expired()) {
      Trace(GetLogFile(), "[COM%d] RX Timeout : %2.1f seconds", m_nPortNum, deadline.ElapsedMs() / 1000.0);
      m_RxState = RX_TIMEOUT;
      return;
    }
  }
}

// The second attempt is a whole new wait with the full time-out. If it throws too, the exception
// goes no further than the log.
void CHdlcComm::WaitRspGuarded(int nTimeoutMs) {
  try {
    WaitRsp(nTimeoutMs);
  } catch (...) {
    try {
      WaitRsp(nTimeoutMs);
    } catch (...) {
      Trace(GetLogFile(), "[COM%d] Second Exceptional Case: Error WaitRsp", m_nPortNum);
    }
  }
}

int CHdlcComm::Judge(const uint8_t* pReq, int nReqLen, const uint8_t* pRsp, int nTimeoutMs) {
  const int port = m_nPortNum;
  CSTLogFile* log = GetLogFile();
  switch (m_RxState) {
    case RX_OK:
      break;
    case RX_CRC_ERROR:
      Trace(log, "[COM%d] CRC ERROR", port);
      return -1;
    case RX_TIMEOUT:
      Trace(log, "[COM%d] RX TIMEOUT", port);
      return -1;
    case RX_NOK:
      Trace(log, "[COM%d] RX NOK", port);
      return -1;
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "Unknown Rx Error : %d", m_RxState);
      Trace(log, "[COM%d] Error %s", port, text);
      return -1;
    }
  }
  // The answer's payload length is known when it stands in the framer's buffer (the usual case); bytes
  // past it are never judged.
  const size_t rspLen = pRsp == m_Async.m_pRxBuf ? m_Async.RxPayload().size() : HDLC_BUF_SIZE;
  // Used for the log lines only; pReq must hold at least one byte, which AsyncTxRx has checked.
  const int q = pReq[0];
  // A good frame can consist of its FCS alone. There is no first byte to report then, so the log
  // shows -1.
  if (rspLen == 0) {
    m_RxState = RX_UNKNOWN;
    Trace(log,
          m_nCommMode == COMM_MODE_DLOAD ? "[COM%d] DLOAD MODE : Req(%d) -> Rsp(%d)"
                                         : "[COM%d] UNKNOWN : Req(%d) -> Rsp(%d)",
          port, q, -1);
    return -1;
  }
  // m_Checks has two entries, so the mode is tested before it serves as an index.
  const AnswerCheck check =
      m_nCommMode == COMM_MODE_DLOAD || m_nCommMode == COMM_MODE_DIAG ? m_Checks[m_nCommMode] : nullptr;
  if (!check) {
    m_RxState = RX_UNKNOWN;
    Trace(log, "[COM%d] UNKNOWN : Req(%d) -> Rsp(%d)", port, q, pRsp[0]);
    return -1;
  }
  return check(*this, {pReq, static_cast<size_t>(nReqLen)}, {pRsp, rspLen}, nTimeoutMs);
}

void CHdlcComm::SetAnswerCheck(int nCommMode, AnswerCheck check) {
  if (nCommMode == COMM_MODE_DLOAD || nCommMode == COMM_MODE_DIAG) m_Checks[nCommMode] = check;
}

int CHdlcComm::AsyncTxRx(uint8_t* pReq, uint8_t* pRsp, int nReqLen, int nTimeoutMs, int bDiagFraming,
                         int nFrameMode, int reserved) {
  (void)reserved;
  CSTLogFile* log = GetLogFile();
  m_RxState = RX_NOK;
  // A non-zero mode is remembered for later calls; passing 0 keeps the one last set.
  if (nFrameMode != 0) m_nFrameMode = nFrameMode;
  try {
    if (!GetOpenFlag()) {
      Trace(log, "[CHdlcComm::AsyncTxRx] GetOpenFlag() fail !");
      return 0;
    }
  } catch (...) {
    Trace(log, "[COM%d] Exception AsyncTxRx - GetOpenFlag Failed", m_nPortNum);
  }
  if (!pReq || !pRsp || nReqLen < 1 || static_cast<size_t>(nReqLen) > HDLC_BUF_SIZE) {
    Trace(log, "[COM%d] AsyncTxRx - bad request length %d", m_nPortNum, nReqLen);
    return 0;
  }
  try {
    // Framed once, ahead of the loop: every try sends the same bytes.
    m_Async.ComputeTxCRC(pReq, nReqLen, bDiagFraming, m_nFrameMode);
  } catch (...) {
    Trace(log, "[COM%d] Exception AsyncTxRx - ComputeTxCRC Failed", m_nPortNum);
  }
  // An empty frame marks a payload too long for the buffer: with escaping the limit is (69632 - 6)
  // / 2 = 34813 bytes.
  if (m_Async.m_nTxLen == 0) {
    Trace(log, "[COM%d] AsyncTxRx - request of %d bytes does not fit a frame", m_nPortNum, nReqLen);
    return 0;
  }
  if (m_nCommMode == COMM_MODE_DLOAD && m_bSkipDummy == 0) {
    try {
      // Leading flags resynchronise a download-mode phone that saw a broken frame.
      static const uint8_t kFlags[3] = {HDLC_FLAG, HDLC_FLAG, HDLC_FLAG};
      Purge();
      Write(kFlags, 3);
    } catch (...) {
      Trace(log, "[COM%d] Exception AsyncTxRx - dummy Write Failed", m_nPortNum);
    }
  }
  for (int t = 0; t < kTries; ++t) {
    if (m_nTxSeq == 0) {
      try {
        Clear_Async();
      } catch (...) {
        Trace(log, "[COM%d] Exception AsyncTxRx - Clear Failed", m_nPortNum);
      }
    }
    // The driver's queue must have sent what earlier writes left in it. A packet of the pipelined write
    // (m_nTxSeq != 0) waits only until at most two frames are left (the one on the line and one behind
    // it; drivers count their own overhead too): the next frame follows them, so a driver that reports
    // its queue keeps the line busy instead of one packet in flight.
    size_t queued = 0;
    // A raw request of 16914 bytes makes a frame of 16918 with two flags and the FCS, so the
    // pipelined write goes on once 33836 bytes or fewer are queued. A queue that does not drain is
    // logged and the write is still attempted.
    if (!FlushOutput(m_nTxSeq != 0 ? 2 * static_cast<size_t>(m_Async.m_nTxLen) : 0, &queued))
      Trace(log, "[COM%d] AsyncTxRx - output queue did not drain : %zu bytes still queued", m_nPortNum,
            queued);
    // Stays true when sending is switched off or Write throws; only a Write that returns 0 ends
    // the exchange below.
    bool bWritten = true;
    if (m_bNoSend == 0) {
      try {
        bWritten = Write(m_Async.m_pTxBuf, m_Async.m_nTxLen) != 0;
      } catch (...) {
        Trace(log, "[COM%d] Exception AsyncTxRx - Write Failed", m_nPortNum);
      }
    }
    try {
      if (!GetOpenFlag()) {
        Trace(log, "[CHdlcComm::AsyncTxRx] GetOpenFlag() fail !!");
        return 0;
      }
    } catch (...) {
      Trace(log, "[COM%d] Exception AsyncTxRx - GetOpenFlag Failed", m_nPortNum);
    }
    if (!bWritten) {
      // The device took part of the frame at most (it stopped reading): the rest must never follow
      // later, and a resend would follow the cut frame with a whole one, so the exchange ends here.
      m_RxState = RX_TIMEOUT;
      Trace(log, "[COM%d] TX Timeout : the frame of %d bytes was not all written", m_nPortNum,
            m_Async.m_nTxLen);
      return 0;
    }
    // Leaves before any wait, so m_RxState is still RX_NOK and the caller has to collect the
    // answer itself.
    if (m_bNoWait == 1) return TX_SENT;
    WaitRspGuarded(nTimeoutMs);
    const int verdict = Judge(pReq, nReqLen, pRsp, nTimeoutMs);
    // Both 1 and 0 are final, so a check can refuse an answer without a resend; only -1 leads to
    // another try.
    if (verdict >= 0) return verdict;
  }
  // All tries are used up; m_RxState still tells how the last one ended.
  return 0;
}
