#include "link/async.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qx::fcs {
namespace {

uint16_t UpdateSliced(uint16_t fcs, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 16) {
    const unsigned x = fcs ^ (p[0] | (p[1] << 8));
    fcs =
        static_cast<uint16_t>(t[15][x & 0xFF] ^ t[14][x >> 8] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^
                              t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^
                              t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]]);
    p += 16;
    n -= 16;
  }
  return UpdateBytewise(fcs, p, n);
}

#if defined(__x86_64__)
// Carry-less multiply folding. A 16-byte block loaded little-endian is a 128-bit register whose bit i is
// the coefficient of x^(127 - i) (bit 0 of byte 0 comes first on the line). Folding keeps a register
// congruent to the message so far modulo P; the last register is then run through the table algorithm as
// 16 message bytes. A carry-less product of two such qwords stands one bit off (it holds x times the
// product), so the constants are x^(k - 1) mod P.
constexpr uint32_t kPolyNormal = 0x11021;  // x^16 + x^12 + x^5 + 1, bit d = coefficient of x^d

constexpr uint16_t XPowMod(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= kPolyNormal;
  }
  return static_cast<uint16_t>(r);
}

constexpr long long QwordOf(uint16_t k) {
  uint64_t q = 0;
  for (int d = 0; d < 16; ++d)
    if ((k >> d) & 1) q |= uint64_t{1} << (63 - d);
  return static_cast<long long>(q);
}

// Folds x forward over `blocks` 128-bit blocks: low qword times x^(128 blocks + 64), high times x^(128
// blocks).
constexpr long long kFold1Lo = QwordOf(XPowMod(128 + 64 - 1));
constexpr long long kFold1Hi = QwordOf(XPowMod(128 - 1));
constexpr long long kFold4Lo = QwordOf(XPowMod(4 * 128 + 64 - 1));
constexpr long long kFold4Hi = QwordOf(XPowMod(4 * 128 - 1));

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i d) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), d);
}

// n >= 64.
__attribute__((target("pclmul,sse2"))) uint16_t UpdateClmul(uint16_t fcs, const uint8_t* p, size_t n) {
  const auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // Starting from register fcs is starting from 0 with fcs added to the first two message bytes.
  __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(fcs));
  __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k4 = _mm_set_epi64x(kFold4Hi, kFold4Lo);
  while (n >= 64) {
    a0 = Fold(a0, k4, load(p));
    a1 = Fold(a1, k4, load(p + 16));
    a2 = Fold(a2, k4, load(p + 32));
    a3 = Fold(a3, k4, load(p + 48));
    p += 64;
    n -= 64;
  }
  const __m128i k1 = _mm_set_epi64x(kFold1Hi, kFold1Lo);
  __m128i a = Fold(Fold(Fold(a0, k1, a1), k1, a2), k1, a3);
  while (n >= 16) {
    a = Fold(a, k1, load(p));
    p += 16;
    n -= 16;
  }
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), a);
  return UpdateSliced(UpdateSliced(0, last, 16), p, n);
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return have;
}
#endif

}  // namespace

uint16_t Update(uint16_t fcs, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (n >= 128 && HaveClmul()) return UpdateClmul(fcs, p, n);
#endif
  return UpdateSliced(fcs, p, n);
}

}  // namespace qx::fcs

namespace {

// Copies n bytes to out, escaping 7D and 7E; returns the bytes written (at most 2n).
size_t Stuff(const uint8_t* p, size_t n, uint8_t* out) {
  uint8_t* o = out;
#if defined(__SSE2__)
  const __m128i flag = _mm_set1_epi8(static_cast<char>(HDLC_FLAG));
  const __m128i esc = _mm_set1_epi8(static_cast<char>(HDLC_ESC));
  while (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, flag), _mm_cmpeq_epi8(v, esc))));
    // The whole block is stored even when it holds a special byte: the bytes past it are overwritten by
    // what follows, and they lie inside the frame since every remaining input byte gives an output byte.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (m == 0) {
      o += 16;
      p += 16;
      n -= 16;
      continue;
    }
    const size_t k = static_cast<size_t>(std::countr_zero(m));
    o += k;
    p += k;
    *o++ = HDLC_ESC;
    *o++ = static_cast<uint8_t>(*p++ ^ HDLC_ESC_XOR);
    n -= k + 1;
  }
#endif
  for (; n > 0; --n, ++p) {
    if (*p == HDLC_FLAG || *p == HDLC_ESC) {
      *o++ = HDLC_ESC;
      *o++ = static_cast<uint8_t>(*p ^ HDLC_ESC_XOR);
    } else {
      *o++ = *p;
    }
  }
  return static_cast<size_t>(o - out);
}

}  // namespace

CAsync::CAsync()
    : m_txStore(std::make_unique<uint8_t[]>(HDLC_BUF_SIZE)),
      m_rxStore(std::make_unique<uint8_t[]>(HDLC_BUF_SIZE)),
      m_asmStore(std::make_unique<uint8_t[]>(HDLC_BUF_SIZE)),
      m_pTxBuf(m_txStore.get()),
      m_pRxBuf(m_rxStore.get()),
      m_pAsm(m_asmStore.get()) {}

CAsync::~CAsync() {
  // Released in the order they were made.
  m_txStore.reset();
  m_rxStore.reset();
  m_asmStore.reset();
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
