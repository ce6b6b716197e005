#include "diag/diag_answer.h"

#include <cstdio>

#include "diag/diag_comm.h"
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

// A version 2 subsystem answer whose status word (bytes 10-11) is 0 is the immediate answer; the
// delayed one follows.
bool IsImmediateV2(std::span<const uint8_t> f, size_t minLen) {
  return f.size() >= minLen && f[0] == DIAG_SUBSYS_CMD_VER_2_F && qx::GetLe16(f.data() + 10) == 0;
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
    if (q == DIAG_SUBSYS_CMD_VER_2_F) {
      if (IsImmediateV2(rsp, 12)) {
        Trace(GetLogFile(), "[COM%d] DIAG_SUBSYS_CMD_VER_2_F : Wait for one more response packet", port);
        comm.WaitRspGuarded(nTimeoutMs);
        return comm.m_RxState == RX_OK ? 1 : -1;
      }
      // A slow host can read the immediate and the delayed response in one go: the record shows the
      // immediate one (count 0) before this frame.
      for (size_t i = 0; i + 1 < comm.RecordFrameCount(); ++i)
        if (IsImmediateV2(comm.RecordFrame(i), 14)) return 1;
      return -1;
    }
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
