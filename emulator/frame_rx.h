// The phone's receive side of the HDLC-like framing. Stuffed frames are decoded by the link layer's
// CAsync; on top of that the phone accepts raw frames (nothing escaped, so flags may occur inside the
// payload), which the host sends in download mode once the programmer announced packet parameter 0x4200,
// and always for the 16914-byte pipelined packets. When the server expects a raw frame it gives the length
// its request must have (IProtocolServer::RawRequestLength): a flag before that length is payload, and a
// frame of another length or FCS is bad (a stuffed frame is not decoded in its place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "emulator/protocol_server.h"
#include "link/async.h"

namespace qx::emu {

class CPhoneFrameRx {
 public:
  enum Event { kNone, kGood, kBad, kOverflow };

  // Feeds bytes; stops right after the first frame that completes and sets *pUsed to the bytes taken.
  // `server` (may be null) decides raw lengths.
  Event Feed(const uint8_t* p, size_t n, size_t* pUsed, const IProtocolServer* server);
  void Reset();
  // The payload of the last good frame (FCS removed).
  std::span<const uint8_t> Payload() const { return {m_payload.data(), m_payload.size()}; }
  // The last completed frame as assembled (leading flags dropped, closing flag not included).
  std::span<const uint8_t> Assembled() const { return {m_last.data(), m_last.size()}; }
  bool LastWasRaw() const { return m_lastRaw; }
  size_t Pending() const { return m_buf.size(); }

 private:
  Event Complete(const IProtocolServer* server);
  std::vector<uint8_t> m_buf;
  std::vector<uint8_t> m_last;
  std::vector<uint8_t> m_payload;
  bool m_lastRaw = false;
  CAsync m_async;
};

}  // namespace qx::emu
