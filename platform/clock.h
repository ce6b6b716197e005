// The one clock of the system. Every sleep and every time-out goes through it, so that tests and the demo
// can run the long waits of a download (40 s, 100 s, 140 s) scaled down by the time-scale setting.
//
// How the scale works:
// - The tick count is virtual time: it advances 1/scale times as fast as real time, and wraps at 2^32 ms
//   like the Windows tick count. Code that compares tick differences against fixed limits therefore sees
//   the same number of virtual milliseconds pass as at scale 1.0.
// - Sleep(ms) sleeps ms * scale real milliseconds (at least 1 ms of real time for any nonzero request,
//   so a polling loop still yields the processor).
// - Protocol time-outs (the wait for a phone's answer) are different: a loaded 2-core machine can delay an
//   answer by tens of milliseconds whatever the scale, so a ProtocolDeadline never expires before
//   min(timeout, protocol floor) real milliseconds (setting `MinProtocolTimeoutMs`, default 500). At
//   scale 1.0 the floor never matters.
#pragma once

#include <chrono>
#include <cstdint>

namespace qx {

// Process-wide time scale (default 1.0, from the settings). Tests may override it.
double TimeScale();
void SetTimeScale(double scale);

// Virtual milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount semantics).
uint32_t GetTickCount();

// Virtual nanoseconds since the same start as the tick count, without wrapping: for models that need
// steps finer than a millisecond (the emulator's link, whose exchanges last a few milliseconds). Under a
// VirtualClock, its milliseconds.
uint64_t VirtualNs();

// Sleeps ms virtual milliseconds.
void Sleep(uint32_t ms);

// Converts virtual milliseconds to the real duration they take at the current scale.
std::chrono::nanoseconds ScaledDuration(uint32_t ms);
// The same for virtual nanoseconds.
std::chrono::nanoseconds ScaledDurationNs(uint64_t ns);

// Real (unscaled) monotonic milliseconds, for measurements that must not be scaled.
uint64_t RealMs();

// A stopped clock for tests that run the protocol on one thread. While one exists, virtual time moves only
// when code sleeps (Sleep advances it by the request, without waiting) or the test calls Advance; the tick
// count, every ProtocolDeadline made meanwhile (without the floor) and the waits above them run on it, so
// "three time-outs" are three whatever the machine's load. One at a time; not for threads that sleep
// while another waits on them.
class VirtualClock {
 public:
  explicit VirtualClock(uint64_t startMs = 0);
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  void Advance(uint32_t ms);
  uint64_t NowMs() const;
};
// True while a VirtualClock exists; its milliseconds.
bool VirtualClockRunning();
uint64_t VirtualNowMs();

// The deadline of one wait for a phone's answer (see the header comment for the floor).
class ProtocolDeadline {
 public:
  explicit ProtocolDeadline(uint32_t timeoutMs);
  bool Expired() const;
  // Real milliseconds left, 0 when expired.
  uint32_t RemainingRealMs() const;
  // Milliseconds passed since construction in the caller's terms: the real time mapped onto the requested
  // time-out, so a 3000 ms wait that ran out reads 3000 whatever the scale or floor (for log texts such as
  // "RX Timeout : 3.0 seconds").
  uint32_t ElapsedMs() const;

 private:
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_end;
  uint32_t m_timeoutMs;
  // Set when made under a VirtualClock: the deadline runs on its milliseconds.
  bool m_bVirtual = false;
  uint64_t m_virtualStart = 0;
};

}  // namespace qx
