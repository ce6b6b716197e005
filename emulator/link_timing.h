// The phone's end of a modelled USB link, in virtual nanoseconds (qx::VirtualNs): when the bytes the host
// wrote have reached the phone, and when an answer has left it. A stop-and-wait exchange lasts a few
// milliseconds (4 KiB at 1.2 MB/s is 3.4 ms), so nothing here is rounded to whole milliseconds: a
// millisecond gained at each step would cost a fifth of the link's rate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "emulator/phone.h"

namespace qx::emu {

class CLinkTiming {
 public:
  static constexpr uint64_t kNsPerMs = 1000000;

  explicit CLinkTiming(LinkModel link) : m_link(link) {}

  bool Modelled() const { return m_link.bytesPerSec != 0 || m_link.latencyMs != 0; }

  // n bytes read from the host at `now`: when they have all reached the phone. The line carries one
  // chunk after the other, and is idle until the host writes again.
  uint64_t Received(uint64_t now, size_t n) {
    m_rxFreeAt = std::max(m_rxFreeAt, now);
    m_rxFreeAt += TransferNs(n, m_rxCarry);
    return m_rxFreeAt;
  }

  // An answer of n bytes from a request that reached the phone at `from`, after delayMs of the phone's own
  // work: when its last byte has left, behind the turnaround and whatever the line still carries. A
  // delayed answer (`timed` false) leaves at its time, outside the line's order.
  uint64_t AnswerDue(uint64_t from, size_t n, uint64_t delayMs, bool timed = true) {
    uint64_t due = from + (m_link.latencyMs + delayMs) * kNsPerMs;
    if (!timed || m_link.bytesPerSec == 0) return due;
    due = std::max(due, m_txFreeAt);
    m_txFreeAt = due + TransferNs(n, m_txCarry);
    return m_txFreeAt;
  }

 private:
  // What is left below a nanosecond is carried over, so that chunks of any size add up to the rate.
  uint64_t TransferNs(size_t n, uint64_t& carry) const {
    if (m_link.bytesPerSec == 0) return 0;
    carry += uint64_t{n} * 1000000000ull;
    const uint64_t ns = carry / m_link.bytesPerSec;
    carry %= m_link.bytesPerSec;
    return ns;
  }

  LinkModel m_link;
  uint64_t m_rxFreeAt = 0, m_txFreeAt = 0;
  uint64_t m_rxCarry = 0, m_txCarry = 0;
};

}  // namespace qx::emu
