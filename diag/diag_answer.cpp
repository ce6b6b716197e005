#include "diag/diag_answer.h"

#include <algorithm>
#include <cstdio>

#include "diag/diag_comm.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"

namespace {

// The log texts keep the exchange's name: the station's maintainers search the logs for them.
constexpr SDiagErrorAnswer kErrorAnswers[] = {
    {DIAG_BAD_SPC_MODE, RX_BAD_SPC_MODE, -1, "[COM%d] DIAG_BAD_SPC_MODE : %d"},
    {DIAG_BAD_SEC_MODE_F, -1, -1, "[COM%d] DIAG ERROR : DIAG_BAD_SEC_MODE_F : %d"},
    {DIAG_BAD_PARM_F, RX_BAD_PARAM, 0, "[CHdlcComm::AsyncTxRx] m_RxState is RX_BAD_PARAM !"},
    {DIAG_BAD_CMD_F, RX_BAD_CMD, 0, "[CHdlcComm::AsyncTxRx] m_RxState is RX_BAD_CMD !"},
    {DIAG_BAD_LEN_F, RX_BAD_LEN, -1, "[COM%d] BAD_LEN : %d"},
    {0x03, RX_BAD_CONN_MODE, -1, "[COM%d] BAD CONN MODE : Req(%d) -> Rsp(%d)"},
};

// A version 2 subsystem command is answered twice: at once, with a zero response count and its
// delayed-response id (bytes 8-9), and later with the result under the same id (a zero count there is a
// failure the command set reports). A retry can meet the
// answers of an earlier try of the same request (one whose answers were unreadable or late): only the
// delayed answer with the id of an immediate answer seen in this try is taken; an earlier try's delayed
// answer is dropped and the wait goes on. The answer taken is left as the exchange's response.
constexpr size_t kV2HeaderLen = 12;
// Waits for one try: the immediate and the delayed answer, and up to two earlier tries' delayed answers
// that the phone still sends.
constexpr int kMaxDelayedWaits = 4;

bool SameV2Command(std::span<const uint8_t> f, std::span<const uint8_t> req) {
  return f.size() >= kV2HeaderLen && req.size() >= 4 && f[0] == DIAG_SUBSYS_CMD_VER_2_F && f[1] == req[1] &&
         f[2] == req[2] && f[3] == req[3];
}

// Puts a recorded frame (payload and FCS) back into the framer's buffer as the last answer.
void TakeAsAnswer(CHdlcComm& comm, std::span<const uint8_t> frame) {
  CAsync& a = comm.Framer();
  std::copy(frame.begin(), frame.end(), a.m_pRxBuf);
  a.m_nRxLen = static_cast<int>(frame.size());
}

int CheckDelayedAnswer(CHdlcComm& comm, std::span<const uint8_t> req, int nTimeoutMs) {
  const int port = comm.GetPortNum();
  bool bImmediate = false;
  uint16_t wId = 0;
  for (int nWait = 0; nWait < kMaxDelayedWaits; ++nWait) {
    if (nWait > 0) {
      comm.WaitRspGuarded(nTimeoutMs);
      if (comm.m_RxState != RX_OK) return -1;
    }
    for (size_t i = 0; i < comm.RecordFrameCount(); ++i) {
      const std::span<const uint8_t> frame = comm.RecordFrame(i);
      if (frame.size() < 2) continue;
      const std::span<const uint8_t> f = frame.first(frame.size() - 2);
      if (!SameV2Command(f, req)) continue;
      const uint16_t id = qx::GetLe16(f.data() + 8);
      if (!bImmediate && qx::GetLe16(f.data() + 10) == 0) {
        bImmediate = true;
        wId = id;
        Trace(GetLogFile(), "[COM%d] DIAG_SUBSYS_CMD_VER_2_F : Wait for one more response packet", port);
      } else if (bImmediate && id == wId) {
        // The result under this try's id, whatever it says (a zero count is the phone's failure).
        TakeAsAnswer(comm, frame);
        return 1;
      } else {
        Trace(GetLogFile(),
              "[COM%d] DIAG_SUBSYS_CMD_VER_2_F : delayed response %d of an earlier request dropped", port,
              id);
      }
    }
  }
  return -1;
}

void LogAnswer(const char* format, int port, int q, int r) {
  // Each format uses a prefix of (port, q, r).
  char line[160];
  std::snprintf(line, sizeof line, format, port, q, r);
  Trace(GetLogFile(), "%s", line);
}

}  // namespace

std::span<const SDiagErrorAnswer> DiagErrorAnswers() { return kErrorAnswers; }

int CheckDiagAnswer(CHdlcComm& comm, std::span<const uint8_t> req, std::span<const uint8_t> rsp,
                    int nTimeoutMs) {
  const int port = comm.GetPortNum();
  const int q = req[0];
  const int r = rsp[0];
  if (r == q) {
    if (q == DIAG_SUBSYS_CMD_F) {
      // Subsystem id and command code must match the request's.
      return req.size() >= 4 && rsp.size() >= 4 && qx::GetLe16(req.data() + 2) == qx::GetLe16(rsp.data() + 2)
                 ? 1
                 : -1;
    }
    if (q == DIAG_SUBSYS_CMD_VER_2_F) return CheckDelayedAnswer(comm, req, nTimeoutMs);
    return 1;
  }
  // A refused NV item is an answer the NV command set reads itself.
  if ((q == DIAG_NV_READ_F || q == DIAG_NV_WRITE_F) && r == DIAG_BAD_PARM_F) {
    comm.m_RxState = RX_NV_BAD_PARAM;
    return 1;
  }
  for (const SDiagErrorAnswer& e : kErrorAnswers) {
    if (e.code != r) continue;
    if (e.rxState >= 0) comm.m_RxState = e.rxState;
    LogAnswer(e.format, port, q, r);
    return e.verdict;
  }
  comm.m_RxState = RX_UNKNOWN;
  Trace(GetLogFile(), "[COM%d] UNKNOWN : Req(%d) -> Rsp(%d)", port, q, r);
  return -1;
}
