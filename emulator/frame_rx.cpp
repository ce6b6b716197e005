#include "emulator/frame_rx.h"

#include <algorithm>

namespace qx::emu {

namespace {
constexpr size_t kHeadBytes = 8;
}

void CPhoneFrameRx::Reset() { m_buf.clear(); }

CPhoneFrameRx::Event CPhoneFrameRx::Feed(const uint8_t* p, size_t n, size_t* pUsed,
                                         const IProtocolServer* server) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (b != HDLC_FLAG) {
      m_buf.push_back(b);
      if (m_buf.size() > HDLC_BUF_SIZE) {
        // No closing flag within a buffer: drop what came so far and go on assembling.
        m_buf.clear();
        *pUsed = i + 1;
        return kOverflow;
      }
      continue;
    }
    if (m_buf.empty()) continue;  // leading flag, or the previous frame's closing flag
    if (server) {
      const auto len = server->RawRequestLength({m_buf.data(), std::min(m_buf.size(), kHeadBytes)});
      // Shorter than the raw request plus FCS: a stuffed frame cannot end here, so the flag is payload.
      if (len && m_buf.size() < *len + 2) {
        m_buf.push_back(b);
        continue;
      }
      if (len) {
        // A raw frame is expected: a stuffed one is not decoded in its place (it fails like a raw frame
        // with the wrong bytes would).
        m_lastRaw = true;
        m_last = m_buf;
        m_buf.clear();
        *pUsed = i + 1;
        if (m_last.size() != *len + 2 ||
            qx::fcs::Update(qx::fcs::kInit, m_last.data(), m_last.size()) != qx::fcs::kGood) {
          m_payload.clear();
          return kBad;
        }
        m_payload.assign(m_last.begin(), m_last.end() - 2);
        return kGood;
      }
    }
    *pUsed = i + 1;
    return Complete(server);
  }
  *pUsed = n;
  return kNone;
}

CPhoneFrameRx::Event CPhoneFrameRx::Complete(const IProtocolServer*) {
  m_lastRaw = false;
  m_last = m_buf;
  m_buf.clear();
  const int ok = m_async.CheckRxCRC(m_last.data(), static_cast<int>(m_last.size()));
  if (!ok || m_async.m_nRxLen < 2) {
    m_payload.clear();
    return kBad;
  }
  m_payload.assign(m_async.m_pRxBuf, m_async.m_pRxBuf + m_async.m_nRxLen - 2);
  return kGood;
}

}  // namespace qx::emu
