#include "dload/dload_answer.h"

#include "dload/async_window.h"
#include "dload/dload_comm.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"

namespace {

// Requests echoed in their answer's first byte: 0x25, the step record's 0x60 and the maker's commands.
constexpr uint8_t kEchoed[] = {0x25, 0x60, DLOAD_QXK_CMD};

// A pipelined write whose final packet went out again after its time-out (the phone was only slow) ends
// on the first record for it, but the phone answers every send, in order: the record for the second send
// comes ahead of the answer to the next request, which no record answers. Taking it for that answer
// would be wrong, and ending the try would send the request again and leave a second answer to it
// behind in turn. Such records are dropped while the wait goes on: two at most (a request goes out three
// times at most), one more is a phone that talks past its requests.
constexpr int kMaxLateRecords = 3;

bool IsLateRecord(std::span<const uint8_t> req, std::span<const uint8_t> rsp) {
  const bool bPacket = req.size() >= 2 && req[0] == DLOAD_QXK_CMD && req[1] == DLOAD_QXK_SUB_ASYNC_WRITE_CMD;
  return !bPacket && DecodeAckRecord(rsp).has_value();
}

int JudgeAnswer(CHdlcComm& comm, std::span<const uint8_t> req, std::span<const uint8_t> rsp) {
  const int q = req[0];
  const int r = rsp[0];
  const auto rspByte = [&](size_t i) -> int { return i < rsp.size() ? rsp[i] : 0; };
  if (r == DLOAD_ACK_F) return 1;
  if (q == DLOAD_VERREQ_F && r == DLOAD_VERRSP_F) return 1;
  for (const uint8_t code : kEchoed)
    if (q == code && r == code) return 1;
  if (r == DLOAD_NAK_F) {
    const int msb = rspByte(1);
    const int lsb = rspByte(2);
    Trace(GetLogFile(), "[COM%d]       DLOAD_NAK_F reason_msb = %d, reason_lsb = %d", comm.GetPortNum(), msb,
          lsb);
    // A zero high byte is a boot loader reason, anything else the NAND programmer's.
    if (msb == 0)
      comm.PrintDloadError(static_cast<uint8_t>(lsb));
    else
      comm.PrintJnandError(static_cast<uint8_t>(lsb));
    return -1;
  }
  // Reset and unlock of a phone that still runs the DIAG download switch are answered with its code.
  if ((q == DLOAD_RESET_F || q == DLOAD_UNLOCK_F) && r == 0x3A) return 1;
  // The BCPE sub-command takes whatever comes back.
  if (q == DLOAD_QXK_CMD && req.size() >= 2 && req[1] == DLOAD_QXK_SUB_BCPE_CMD) return 1;
  comm.m_RxState = RX_UNKNOWN;
  Trace(GetLogFile(), "[COM%d] DLOAD MODE : Req(%d) -> Rsp(%d)", comm.GetPortNum(), q, r);
  return -1;
}

}  // namespace

int CheckDloadAnswer(CHdlcComm& comm, std::span<const uint8_t> req, std::span<const uint8_t> rsp,
                     int nTimeoutMs) {
  for (int nLate = 1; IsLateRecord(req, rsp); ++nLate) {
    Trace(GetLogFile(), "[COM%d] DLOAD MODE : Req(%d) -> late acknowledgement record of packet %u dropped",
          comm.GetPortNum(), req[0], DecodeAckRecord(rsp)->dwSeq);
    if (nLate > kMaxLateRecords) {
      comm.m_RxState = RX_UNKNOWN;
      return -1;
    }
    comm.WaitRspGuarded(nTimeoutMs);
    if (comm.m_RxState != RX_OK) return -1;
    rsp = comm.Framer().RxPayload();
    if (rsp.empty()) return -1;
  }
  return JudgeAnswer(comm, req, rsp);
}
