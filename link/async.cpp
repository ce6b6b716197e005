#include "link/async.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx::fcs {

uint16_t Update(uint16_t fcs, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 8) {
    const uint16_t x = static_cast<uint16_t>(fcs ^ (p[0] | (p[1] << 8)));
    fcs = static_cast<uint16_t>(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                                t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    n -= 8;
  }
  return UpdateBytewise(fcs, p, n);
}

}  // namespace qx::fcs

namespace {

// Index of the first 7D or 7E in p[0, n), or n.
size_t FindSpecial(const uint8_t* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i flag = _mm_set1_epi8(static_cast<char>(HDLC_FLAG));
  const __m128i esc = _mm_set1_epi8(static_cast<char>(HDLC_ESC));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, flag), _mm_cmpeq_epi8(v, esc)));
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(m)));
  }
#endif
  for (; i < n; ++i)
    if (p[i] == HDLC_FLAG || p[i] == HDLC_ESC) return i;
  return n;
}

// Copies n bytes to out, escaping 7D and 7E; returns the bytes written (at most 2n).
size_t Stuff(const uint8_t* p, size_t n, uint8_t* out) {
  uint8_t* o = out;
  while (n > 0) {
    const size_t run = FindSpecial(p, n);
    std::memcpy(o, p, run);
    o += run;
    p += run;
    n -= run;
    if (n == 0) break;
    *o++ = HDLC_ESC;
    *o++ = static_cast<uint8_t>(*p++ ^ HDLC_ESC_XOR);
    --n;
  }
  return static_cast<size_t>(o - out);
}

}  // namespace

CAsync::CAsync()
    : m_pTxBuf(new uint8_t[HDLC_BUF_SIZE]()),
      m_pRxBuf(new uint8_t[HDLC_BUF_SIZE]()),
      m_pAsm(new uint8_t[HDLC_BUF_SIZE]()) {}

CAsync::~CAsync() {
  delete[] m_pTxBuf;
  delete[] m_pRxBuf;
  delete[] m_pAsm;
}

int CAsync::NeedEscape(uint8_t b, uint8_t* pOut) {
  if (b == HDLC_FLAG || b == HDLC_ESC) {
    *pOut = static_cast<uint8_t>(b ^ HDLC_ESC_XOR);
    return 1;
  }
  *pOut = b;
  return 0;
}

void CAsync::ComputeTxCRC(const uint8_t* pData, int nLen, int bDiag, int nFrameMode) {
  const size_t oldLen = static_cast<size_t>(m_nTxLen);
  const size_t n = nLen > 0 ? static_cast<size_t>(nLen) : 0;
  const bool raw = (nLen == HDLC_RAW_REQ_LEN || nFrameMode == 2) && bDiag != 1;
  const size_t worst = raw ? n + 4 : 2 * n + 6;
  size_t len = 0;
  if (worst <= HDLC_BUF_SIZE) {
    uint8_t* o = m_pTxBuf;
    *o++ = HDLC_FLAG;
    if (raw) {
      if (n) std::memcpy(o, pData, n);
      o += n;
    } else {
      o += Stuff(pData, n, o);
    }
    const uint16_t fcs = qx::fcs::Compute(pData, n);
    const uint8_t fcsBytes[2] = {static_cast<uint8_t>(fcs), static_cast<uint8_t>(fcs >> 8)};
    if (raw) {
      *o++ = fcsBytes[0];
      *o++ = fcsBytes[1];
    } else {
      o += Stuff(fcsBytes, 2, o);
    }
    *o++ = HDLC_FLAG;
    len = static_cast<size_t>(o - m_pTxBuf);
  }
  // The buffer past the frame stays zero, as if cleared before every frame, at the cost of the stale tail.
  if (oldLen > len) std::memset(m_pTxBuf + len, 0, oldLen - len);
  m_nTxLen = static_cast<int>(len);
}

int CAsync::CheckRxCRC(const uint8_t* pData, int nLen) {
  m_nRxLen = 0;
  size_t n = nLen > 0 ? static_cast<size_t>(nLen) : 0;
  const uint8_t* p = pData;
  uint8_t* o = m_pRxBuf;
  size_t room = HDLC_BUF_SIZE;
  bool ok = true;
  while (n > 0) {
    const uint8_t* e = static_cast<const uint8_t*>(std::memchr(p, HDLC_ESC, n));
    size_t run = e ? static_cast<size_t>(e - p) : n;
    if (run > room) {
      run = room;
      ok = false;
    }
    std::memcpy(o, p, run);
    o += run;
    room -= run;
    if (!ok || !e) break;
    p = e + 1;
    n -= run + 1;
    if (n == 0) {
      ok = false;  // the frame ends in the escape byte: nothing to unescape
      break;
    }
    if (room == 0) {
      ok = false;
      break;
    }
    *o++ = static_cast<uint8_t>(*p++ ^ HDLC_ESC_XOR);
    --room;
    --n;
  }
  m_nRxLen = static_cast<int>(o - m_pRxBuf);
  if (m_nRxLen == 0 || !ok) return 0;
  return qx::fcs::Update(qx::fcs::kInit, m_pRxBuf, static_cast<size_t>(m_nRxLen)) == qx::fcs::kGood ? 1 : 0;
}

void CAsync::ResetRx() { m_nAsmLen = 0; }

CAsync::RxEvent CAsync::FeedRx(const uint8_t* pData, size_t nLen, size_t* pUsed) {
  size_t i = 0;
  while (i < nLen) {
    if (m_nAsmLen == 0) {
      // Leading flags, the previous frame's closing flag among them, are not part of the frame.
      while (i < nLen && pData[i] == HDLC_FLAG) ++i;
      if (i == nLen) break;
    }
    const uint8_t* f = static_cast<const uint8_t*>(std::memchr(pData + i, HDLC_FLAG, nLen - i));
    const size_t run = (f ? static_cast<size_t>(f - pData) : nLen) - i;
    // One byte of the buffer stays free for the closing flag.
    const size_t room = HDLC_BUF_SIZE - 1 - m_nAsmLen;
    if (run > room) {
      // Too long for any frame: drop what was assembled and go on with the bytes that did not fit.
      ++m_nOverflows;
      i += room;
      m_nAsmLen = 0;
      continue;
    }
    std::memcpy(m_pAsm + m_nAsmLen, pData + i, run);
    m_nAsmLen += run;
    i += run;
    if (!f) break;
    m_pAsm[m_nAsmLen] = HDLC_FLAG;
    ++i;
    m_nLastAsmLen = m_nAsmLen + 1;
    const int good = CheckRxCRC(m_pAsm, static_cast<int>(m_nAsmLen));
    m_nAsmLen = 0;
    if (pUsed) *pUsed = i;
    return good ? RX_GOOD : RX_BAD;
  }
  if (pUsed) *pUsed = nLen;
  return RX_NONE;
}

std::span<const uint8_t> CAsync::RxPayload() const {
  if (m_nRxLen < 2) return {};
  return {m_pRxBuf, static_cast<size_t>(m_nRxLen - 2)};
}
