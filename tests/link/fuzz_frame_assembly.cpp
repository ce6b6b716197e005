// Receive-side frame assembly on arbitrary bytes, fed in chunks whose sizes the input picks: never reads
// or writes out of bounds, and every good frame re-encodes to a frame that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/async.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CAsync rx;
  static CAsync tx;
  rx.ResetRx();
  size_t off = 0;
  size_t chunk = size ? (data[0] % 64) + 1 : 1;
  while (off < size) {
    const size_t n = chunk < size - off ? chunk : size - off;
    size_t used = 0;
    const auto ev = rx.FeedRx(data + off, n, &used);
    if (used == 0 || used > n) std::abort();
    if (ev == CAsync::RX_GOOD) {
      if (rx.m_nRxLen < 2 || rx.m_nRxLen > static_cast<int>(HDLC_BUF_SIZE)) std::abort();
      const auto payload = rx.RxPayload();
      tx.ComputeTxCRC(payload.data(), static_cast<int>(payload.size()), 1, 0);
      CAsync check;
      size_t u = 0;
      if (tx.m_nTxLen > 0) {
        if (check.FeedRx(tx.m_pTxBuf, tx.m_nTxLen, &u) != CAsync::RX_GOOD) std::abort();
        if (check.m_nRxLen != rx.m_nRxLen || std::memcmp(check.m_pRxBuf, rx.m_pRxBuf, rx.m_nRxLen) != 0)
          std::abort();
      }
    }
    off += used;
    chunk = (chunk * 7 + 3) % 97 + 1;
  }
  return 0;
}
