#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "platform/settings.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;

// Stored as bits so that reads on every poll are lock-free; -1 means "not read from the settings yet".
std::atomic<double> g_scale{-1.0};

std::atomic<bool> g_virtual{false};
// Kept in 64 bits, so deadline subtractions don't meet the 2^32 wrap that tick readers see.
std::atomic<uint64_t> g_virtualNow{0};

const Clock::time_point& Epoch() {
  static const Clock::time_point epoch = Clock::now();
  return epoch;
}

}  // namespace

double TimeScale() {
  double s = g_scale.load(std::memory_order_relaxed);
  if (s < 0) {
    s = GetSettings().TimeScale();
    g_scale.store(s, std::memory_order_relaxed);
  }
  return s;
}

// Zero, negative and NaN all become 1.0: GetTickCount divides by the scale, and a negative value
// would read as "not loaded yet".
void SetTimeScale(double scale) { g_scale.store(scale > 0 ? scale : 1.0, std::memory_order_relaxed); }

namespace {

// The tick count of a virtual time: it wraps like the Windows tick count; the modulo is taken in 64 bits so
// the conversion is defined.
uint32_t WrapTicks(double virtualMs) {
  // For example, 4294967301 (2^32 + 5) comes out as 5.
  return static_cast<uint32_t>(static_cast<uint64_t>(std::fmod(virtualMs, 18446744073709551616.0)));
}

}  // namespace

uint32_t GetTickCount() {
  if (g_virtual.load(std::memory_order_acquire)) return WrapTicks(static_cast<double>(g_virtualNow.load()));
  // The epoch is fetched first: on the very first call it is initialised by this read, and a "now" taken
  // before it would give a negative difference.
  const Clock::time_point epoch = Epoch();
  const double realMs = std::chrono::duration<double, std::milli>(Clock::now() - epoch).count();
  // At scale 0.1, 50 real ms read as 500 ticks.
  return WrapTicks(realMs > 0 ? realMs / TimeScale() : 0.0);
}

uint64_t VirtualNs() {
  if (g_virtual.load(std::memory_order_acquire)) return g_virtualNow.load() * 1000000ull;
  const Clock::time_point epoch = Epoch();
  const auto realNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
  if (realNs <= 0) return 0;
  const double scale = TimeScale();
  // At scale 1 the integer itself, so that a wait of exactly the real difference is never short.
  return scale == 1.0 ? static_cast<uint64_t>(realNs)
                      : static_cast<uint64_t>(static_cast<double>(realNs) / scale);
}

std::chrono::nanoseconds ScaledDurationNs(uint64_t ns) {
  const double scale = TimeScale();
  if (scale == 1.0) return std::chrono::nanoseconds(static_cast<int64_t>(ns));
  // Rounded up: a wait for a virtual time never ends before it.
  return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(static_cast<double>(ns) * scale)));
}

std::chrono::nanoseconds ScaledDuration(uint32_t ms) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(ms) * 1e6 * TimeScale()));
}

void Sleep(uint32_t ms) {
  if (g_virtual.load(std::memory_order_acquire)) {
    g_virtualNow.fetch_add(ms);
    std::this_thread::yield();
    return;
  }
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(
      std::max<std::chrono::nanoseconds>(ScaledDuration(ms), std::chrono::milliseconds(1)));
}

uint64_t RealMs() {
  const Clock::time_point epoch = Epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count());
}

VirtualClock::VirtualClock(uint64_t startMs) {
  // The start time is stored before the release of the flag, so a thread that sees the flag set
  // also sees this start, not an older count.
  g_virtualNow.store(startMs);
  g_virtual.store(true, std::memory_order_release);
}

// The counter keeps its last value, and deadlines made under this clock go on reading it.
VirtualClock::~VirtualClock() { g_virtual.store(false, std::memory_order_release); }

void VirtualClock::Advance(uint32_t ms) { g_virtualNow.fetch_add(ms); }

uint64_t VirtualClock::NowMs() const { return g_virtualNow.load(); }

bool VirtualClockRunning() { return g_virtual.load(std::memory_order_acquire); }

uint64_t VirtualNowMs() { return g_virtualNow.load(); }

ProtocolDeadline::ProtocolDeadline(uint32_t timeoutMs) : m_start(Clock::now()), m_timeoutMs(timeoutMs) {
  if (g_virtual.load(std::memory_order_acquire)) {
    m_bVirtual = true;
    m_virtualStart = g_virtualNow.load();
    m_end = m_start;
    return;
  }
  const auto scaled = ScaledDuration(timeoutMs);
  // The floor is at most the time-out itself, so at a scale of 1 or more it never counts; the settings
  // lookup it needs is skipped there (a deadline is made for every write and wait of a download).
  if (TimeScale() >= 1.0) {
    m_end = m_start + scaled;
    return;
  }
  const auto floor =
      std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, GetSettings().MinProtocolTimeoutMs()));
  m_end = m_start + std::max<std::chrono::nanoseconds>(scaled, floor);
}

bool ProtocolDeadline::Expired() const {
  if (m_bVirtual) return g_virtualNow.load() - m_virtualStart >= m_timeoutMs;
  return Clock::now() >= m_end;
}

uint32_t ProtocolDeadline::RemainingRealMs() const {
  if (m_bVirtual) {
    const uint64_t passed = g_virtualNow.load() - m_virtualStart;
    return passed >= m_timeoutMs ? 0 : static_cast<uint32_t>(m_timeoutMs - passed);
  }
  const auto now = Clock::now();
  if (now >= m_end) return 0;
  // The cast truncates, so one is added: 0.4 ms left gives 1, and 0 is kept for expired.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(m_end - now).count() +
                               1);
}

uint32_t ProtocolDeadline::ElapsedMs() const {
  if (m_bVirtual)
    return static_cast<uint32_t>(std::min<uint64_t>(g_virtualNow.load() - m_virtualStart, UINT32_MAX));
  const double window = std::chrono::duration<double>(m_end - m_start).count();
  const double passed = std::chrono::duration<double>(Clock::now() - m_start).count();
  // A zero time-out leaves an empty window, which must not be divided by.
  if (window <= 0) return m_timeoutMs;
  // Halfway through a 500 ms real window, a 3000 ms time-out reads 1500; past the end it keeps
  // growing.
  return static_cast<uint32_t>(passed / window * m_timeoutMs);
}

}  // namespace qx
