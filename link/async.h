// The asynchronous HDLC-like framer of the phone's serial link: 7E flag, 7D escape (only 7D and 7E are
// escaped, no control-character map), the RFC 1662 FCS-16 sent low byte first, 7E flag. It knows nothing
// of packet contents. Both sides of the link use it: the plug-in's exchange and the handset emulator.
//
// Speed matters here (the pipelined NAND write pushes megabytes through it): the FCS folds 64 bytes a
// step with carry-less multiplies where the processor has them, else sixteen bytes a step from computed
// tables; escaping works on 16-byte blocks and unescaping copies whole runs between escape bytes, so a
// payload without 7D/7E costs no per-byte branch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qx::fcs {

constexpr uint16_t kPoly = 0x8408;  // x^16 + x^12 + x^5 + 1, bit-reversed
constexpr uint16_t kInit = 0xFFFF;
constexpr uint16_t kGood = 0xF0B8;  // register after a frame's payload and its own FCS

constexpr int kSlices = 16;

// Table t[k][b]: the register contribution of byte b followed by k zero bytes; t[0] is RFC 1662's table.
constexpr std::array<std::array<uint16_t, 256>, kSlices> MakeTables() {
  std::array<std::array<uint16_t, 256>, kSlices> t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint16_t v = static_cast<uint16_t>(b);
    for (int i = 0; i < 8; ++i) v = static_cast<uint16_t>((v & 1) ? (v >> 1) ^ kPoly : v >> 1);
    t[0][b] = v;
  }
  for (int k = 1; k < kSlices; ++k)
    for (unsigned b = 0; b < 256; ++b)
      t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
  return t;
}
inline constexpr auto kTables = MakeTables();
inline constexpr const std::array<uint16_t, 256>& kTable = kTables[0];

// Byte-at-a-time update, the definition the faster Update must match.
constexpr uint16_t UpdateBytewise(uint16_t fcs, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) fcs = static_cast<uint16_t>((fcs >> 8) ^ kTable[(fcs ^ p[i]) & 0xFF]);
  return fcs;
}

// Runs the register over n bytes.
uint16_t Update(uint16_t fcs, const uint8_t* p, size_t n);

// The FCS value as transmitted: ones' complement of the register over the payload.
inline uint16_t Compute(const uint8_t* p, size_t n) { return static_cast<uint16_t>(~Update(kInit, p, n)); }

namespace detail {
constexpr uint16_t CheckValue() {
  const uint8_t s[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  return static_cast<uint16_t>(~UpdateBytewise(kInit, s, sizeof s));
}
constexpr uint16_t Residue() {
  const uint8_t s[] = {0x01, 0x02, 0x03, 0x04, 0x91, 0x39};
  return UpdateBytewise(kInit, s, sizeof s);
}
}  // namespace detail
static_assert(kTable[1] == 0x1189 && kTable[255] == 0x0F78, "RFC 1662 table");
static_assert(detail::CheckValue() == 0x906E, "CRC-16/IBM-SDLC check value of \"123456789\"");
static_assert(detail::Residue() == kGood, "good-frame residue");

}  // namespace qx::fcs

constexpr uint8_t HDLC_FLAG = 0x7E;
constexpr uint8_t HDLC_ESC = 0x7D;
constexpr uint8_t HDLC_ESC_XOR = 0x20;
// Size of every frame and packet buffer of a port.
constexpr size_t HDLC_BUF_SIZE = 69632;
// Request length of the pipelined write's second form, always sent as a raw frame (no escaping).
constexpr int HDLC_RAW_REQ_LEN = 16914;

class CAsync {
  // The frame, decode and assembly buffers, owned here; declared first, as the pointers below view them.
  std::unique_ptr<uint8_t[]> m_txStore, m_rxStore, m_asmStore;

 public:
  // What one call of FeedRx ended with.
  enum RxEvent {
    RX_NONE = 0,  // every byte consumed, no frame completed
    RX_GOOD = 1,  // a frame completed and its FCS is good: m_pRxBuf/m_nRxLen hold it
    RX_BAD = 2,   // a frame completed and failed its check (bad FCS, or it ended in the escape byte)
  };

  CAsync();
  ~CAsync();
  CAsync(const CAsync&) = delete;
  CAsync& operator=(const CAsync&) = delete;

  // Builds the frame of one request in m_pTxBuf / m_nTxLen. Raw framing (nothing escaped) applies when
  // (n == 16914 or nFrameMode == 2) and bDiag != 1. A payload that could not fit (more than
  // (69632 - 6) / 2 bytes stuffed, more than 69628 raw) leaves an empty frame (m_nTxLen 0).
  void ComputeTxCRC(const uint8_t* pData, int nLen, int bDiag, int nFrameMode);

  // Unescapes the frame bytes between the flags into m_pRxBuf (m_nRxLen = payload + 2 FCS bytes) and
  // returns 1 when the FCS is good. A frame ending in a lone escape byte, an empty frame and one longer
  // than the buffer return 0; the decoded bytes stay in m_pRxBuf either way.
  int CheckRxCRC(const uint8_t* pData, int nLen);

  // 1 when b must be sent as 7D, b ^ 0x20; out gets the byte to send.
  static int NeedEscape(uint8_t b, uint8_t* pOut);

  // Receive-side frame assembly. Feeds received bytes; stops right after the first frame that completes
  // (good or bad) and sets *pUsed to the bytes taken, so the caller can go on with the rest. Leading flags
  // (also the previous frame's closing flag) are dropped; after any completed frame, assembly starts empty.
  // More than 69632 bytes without a closing flag: the partial frame is discarded and assembly goes on.
  RxEvent FeedRx(const uint8_t* pData, size_t nLen, size_t* pUsed);
  // Drops any partial frame.
  void ResetRx();
  // The last frame FeedRx completed, leading flags removed, closing flag included (for dumps of bad frames).
  std::span<const uint8_t> LastAssembled() const { return {m_pAsm, m_nLastAsmLen}; }
  // Bytes of the frame being assembled (0 when idle).
  size_t PendingRxBytes() const { return m_nAsmLen; }
  // Partial frames discarded because they grew past the buffer.
  size_t OverflowCount() const { return m_nOverflows; }

  // Decoded payload of the last frame without its 2 FCS bytes (empty when m_nRxLen < 2).
  std::span<const uint8_t> RxPayload() const;

  int m_nTxLen = 0;
  int m_nRxLen = 0;
  uint8_t* m_pTxBuf;
  uint8_t* m_pRxBuf;

 private:
  uint8_t* m_pAsm;           // assembly buffer
  size_t m_nAsmLen = 0;      // bytes in m_pAsm (no leading flags)
  size_t m_nLastAsmLen = 0;  // length of the last completed frame in m_pAsm, closing flag included
  size_t m_nOverflows = 0;
};
