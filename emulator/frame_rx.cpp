#include "emulator/frame_rx.h"

#include <algorithm>
#include <cstring>

namespace qx::emu {

namespace {
constexpr size_t kHeadBytes = 8;
}

void CPhoneFrameRx::Reset() { m_buf.clear(); }

CPhoneFrameRx::Event CPhoneFrameRx::Feed(const uint8_t* p, size_t n, size_t* pUsed,
                                         const IProtocolServer* server) {
  // Runs between flags are taken whole: a packet of the pipelined write is 16 KiB, and the phone's thread
  // must not spend per byte what the link delivers in one piece.
  size_t i = 0;
  while (i < n) {
    const auto* flag = static_cast<const uint8_t*>(std::memchr(p + i, HDLC_FLAG, n - i));
    const size_t run = (flag ? static_cast<size_t>(flag - p) : n) - i;
    const size_t room = HDLC_BUF_SIZE - m_buf.size();
    if (run > room) {
      // No closing flag within a buffer: drop what came so far and go on assembling after the byte that
      // did not fit.
      m_buf.clear();
      *pUsed = i + room + 1;
      return kOverflow;
    }
    m_buf.insert(m_buf.end(), p + i, p + i + run);
    i += run;
    if (!flag) break;
    ++i;                          // the flag itself
    if (m_buf.empty()) continue;  // leading flag, or the previous frame's closing flag
    if (server) {
      const auto len = server->RawRequestLength({m_buf.data(), std::min(m_buf.size(), kHeadBytes)});
      // Shorter than the raw request plus FCS: a stuffed frame cannot end here, so the flag is payload.
      if (len && m_buf.size() < *len + 2) {
        if (m_buf.size() == HDLC_BUF_SIZE) {
          m_buf.clear();
          *pUsed = i;
          return kOverflow;
        }
        m_buf.push_back(HDLC_FLAG);
        continue;
      }
      if (len) {
        // A raw frame is expected: a stuffed one is not decoded in its place (it fails like a raw frame
        // with the wrong bytes would).
        m_lastRaw = true;
        m_last.swap(m_buf);
        m_buf.clear();
        *pUsed = i;
        if (m_last.size() != *len + 2 ||
            qx::fcs::Update(qx::fcs::kInit, m_last.data(), m_last.size()) != qx::fcs::kGood) {
          m_payload.clear();
          return kBad;
        }
        m_payload.assign(m_last.begin(), m_last.end() - 2);
        return kGood;
      }
    }
    *pUsed = i;
    return Complete(server);
  }
  *pUsed = n;
  return kNone;
}

CPhoneFrameRx::Event CPhoneFrameRx::Complete(const IProtocolServer*) {
  m_lastRaw = false;
  m_last.swap(m_buf);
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
