// The one request/response path of a port: frame the request, write it, wait for a framed answer, judge
// whether it answers the request, and try up to three times. Every command set (DIAG, NV, DLOAD, EFS2,
// step record) holds the port's CHdlcComm and its buffer pair from GetPacket(): it writes the request into
// pReq, calls AsyncTxRx and reads the answer from pRsp (the framer's decode buffer, FCS bytes included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "link/async.h"
#include "link/hdlc_codes.h"
#include "link/serial.h"

struct ST_PACKET {
  uint8_t* pReq;
  uint8_t* pRsp;
};

// Names used in the log for DLOAD NAK reasons (14) and NAND programmer errors (138, unpadded).
const char* DloadErrorName(uint8_t c);  // null when c >= 14
const char* JnandErrorName(uint8_t c);  // null when c >= 138

class CHdlcComm;

// How the command sets of a communication mode judge an answer that arrived whole (RX_OK) with a
// payload: 1 or 0 to return from AsyncTxRx, -1 to end the try (the check may set m_RxState). rsp is the
// answer's payload. The exchange itself knows no command codes: each command set binds the check of its
// mode (SetAnswerCheck) when it is bound to the port.
using AnswerCheck = int (*)(CHdlcComm& comm, std::span<const uint8_t> req, std::span<const uint8_t> rsp,
                            int nTimeoutMs);

class CHdlcComm : public CSerial {
 public:
  CHdlcComm();
  ~CHdlcComm() override;  // frees the buffers; does not close the port

  // 1 = an answer to the request arrived, 0 = failure after the tries or a fatal answer, TX_SENT = written
  // without waiting (m_bNoWait). m_RxState and m_nRxFrames tell more. A frame the device did not take
  // whole within the write time-out fails at once with RX_TIMEOUT; no more of it is sent.
  int AsyncTxRx(uint8_t* pReq, uint8_t* pRsp, int nReqLen, int nTimeoutMs, int bDiagFraming, int nFrameMode,
                int reserved);
  // Waits up to nTimeoutMs for a framed answer; sets m_RxState and m_nRxFrames and fills the record area.
  void WaitRsp(int nTimeoutMs);
  // WaitRsp, once more when it throws.
  void WaitRspGuarded(int nTimeoutMs);

  // The check for answers in communication mode nCommMode (COMM_MODE_DLOAD or COMM_MODE_DIAG); an
  // answer in a mode without one is unknown.
  void SetAnswerCheck(int nCommMode, AnswerCheck check);

  void SetCommMode(int nMode) { m_nCommMode = nMode; }
  int GetCommMode() const { return m_nCommMode; }
  ST_PACKET* GetPacket() { return &m_Packet; }
  void SetAbort() { m_bAbort = 1; }
  int IsAbort() const { return m_bAbort ? 1 : 0; }
  int GetRxState() const { return m_RxState; }
  void PrintDloadError(uint8_t c);
  void PrintJnandError(uint8_t c);

  // Record area: payload and FCS of every good frame of the last WaitRsp, in arrival order, back to back
  // (the pipelined write examines the acknowledgements it holds). Frames past kRecordCapacity bytes in
  // one wait are counted in m_nRxFrames but not recorded (RecordOverflow()).
  static constexpr size_t kRecordCapacity = 4 * HDLC_BUF_SIZE;
  std::span<const uint8_t> RecordData() const { return {m_Record.data(), m_Record.size()}; }
  size_t RecordFrameCount() const { return m_RecordEnds.size(); }
  // Frame i of the record (payload + 2 FCS bytes).
  std::span<const uint8_t> RecordFrame(size_t i) const;
  bool RecordOverflow() const { return m_bRecordOverflow; }

  CAsync& Framer() { return m_Async; }

  int m_nFrameMode = 0;
  int m_RxState = RX_NOK;
  int m_nCommMode = COMM_MODE_DIAG;
  int m_nTxSeq = 0;
  int m_nRxFrames = 0;
  int m_bNoWait = 0;
  int m_bNoSend = 0;
  int m_bSkipDummy = 0;

 protected:
  // Judges m_RxState, then the answer by the mode's check: 1 / 0 to return, -1 to end the try.
  int Judge(const uint8_t* pReq, int nReqLen, const uint8_t* pRsp, int nTimeoutMs);
  void RecordGoodFrame();

  std::unique_ptr<uint8_t[]> m_ReqStore;  // owns the request buffer m_pReqBuf views
  uint8_t* m_pReqBuf;
  uint8_t m_abReadBuf[1024];
  CAsync m_Async;
  ST_PACKET m_Packet;
  int m_bAbort = 0;
  std::vector<uint8_t> m_Record;
  std::vector<size_t> m_RecordEnds;
  bool m_bRecordOverflow = false;
  AnswerCheck m_Checks[2] = {nullptr, nullptr};
};
