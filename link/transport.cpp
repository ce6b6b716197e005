/*
 * Carries a port's bytes over one of three links behind one interface: a serial descriptor, the
 * port box library, or a line held in memory. Data and failures come back together in a
 * LinkResult, so a caller has to look at both the status and the count, as several failures still
 * carry bytes. Open comes first; without it the device and the in-memory line refuse reads and
 * writes. The device owns its descriptor and its line error baseline, while in-memory transports
 * share one locked line and each keep just their own open flag. Waits are given in virtual
 * milliseconds.
 */
#include "link/transport.h"

#include <algorithm>
#include <chrono>

#include "link/serial.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "portbox/pebble_comm.h"

namespace qx {
namespace {

constexpr uint32_t kWriteTimeoutMs = 10000;  // the write time-out constant of the port

// Real milliseconds that nMs virtual milliseconds take, at least 1 so a wait still yields.
int RealWaitMs(uint32_t nMs) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(ScaledDuration(nMs)).count();
  // The cast cuts fractions off, so a scaled wait of 0.4 ms would become 0 and a polling loop
  // would spin; it becomes 1 instead.
  return static_cast<int>(std::max<int64_t>(1, d));
}

}  // namespace

std::unique_ptr<ILinkTransport> MakeTransport(int nTransportMode) {
  switch (TransportKindOf(nTransportMode)) {
    case TransportKind::kPortBox:
      return std::make_unique<CPortBoxTransport>();
    case TransportKind::kDevicePurging:
      return std::make_unique<CDeviceTransport>(true);
    // A loopback mode gets the plain device too: an in-memory line is built by its own constructor
    // or by SameLine, not from a mode number.
    case TransportKind::kDevice:
    case TransportKind::kLoopback:
      break;
  }
  return std::make_unique<CDeviceTransport>(false);
}

// ---- COM device ----

CDeviceTransport::~CDeviceTransport() {
  if (m_fd >= 0) SerialClose(m_fd);
}

bool CDeviceTransport::OpenRaw(int nPort, int* pErr) {
  // An open descriptor is kept whatever nPort says, and *pErr is left unwritten. Close first to
  // move to another port.
  if (m_fd >= 0) return true;
  m_fd = SerialOpen(ComDevicePath(nPort), pErr);
  if (m_fd < 0) return false;
  // Takes the device's present error state as the baseline and drops the result, so the first Read
  // doesn't report errors from before the open.
  for (auto& v : m_dwLastErrors) v = 0;
  SerialTakeLineErrors(m_fd, m_dwLastErrors);
  return true;
}

bool CDeviceTransport::Open(int nPort, const LinkLine& line) {
  int err = 0;
  if (!OpenRaw(nPort, &err)) return false;
  // The steps run in this order and stop at the first refusal. Closing then matters: OpenRaw
  // returns true for any open descriptor, so a half-configured one would pass for ready.
  if (!Configure(line.baud, 8, NOPARITY, ONESTOPBIT) || !SetDtr(true) || (line.raiseRts && !SetRts(true))) {
    Close();
    return false;
  }
  return true;
}

void CDeviceTransport::Close() {
  if (m_fd < 0) return;
  SerialClose(m_fd);
  m_fd = -1;
}

bool CDeviceTransport::Configure(uint32_t dwBaud, int nBits, int nParity, int nStop) {
  return m_fd >= 0 && SerialConfigure(m_fd, dwBaud, nBits, nParity, nStop);
}

bool CDeviceTransport::SetDtr(bool bOn) { return m_fd >= 0 && SerialSetDtr(m_fd, bOn); }

bool CDeviceTransport::SetRts(bool bOn) { return m_fd >= 0 && SerialSetRts(m_fd, bOn); }

uint32_t CDeviceTransport::TakeLineErrors() {
  return m_fd >= 0 ? SerialTakeLineErrors(m_fd, m_dwLastErrors) : 0;
}

LinkResult CDeviceTransport::Read(uint8_t* p, int nCap, int /*nBoxWait*/) {
  if (m_fd < 0 || nCap <= 0) return {LinkStatus::kFailed, 0, 0};
  // Errors go ahead of data. Taking them moves the baseline, so the next Read gets on to the bytes
  // still queued.
  const uint32_t errors = TakeLineErrors();
  if (errors != 0) return {LinkStatus::kLineError, 0, static_cast<int>(errors)};
  // While bytes are queued a hang-up isn't looked for, so what arrived before it is still
  // delivered. With 12 queued and nCap 8, this call takes 8 and leaves 4.
  const int queued = SerialQueued(m_fd);
  IoResult r;
  if (queued > 0) {
    r = SerialRead(m_fd, p, static_cast<size_t>(std::min(queued, nCap)));
  } else {
    // Nothing queued: read only when the port reports a hang-up, to tell a vanished device.
    const auto st = SerialWaitReadable(m_fd, 0);
    if (st == PollStatus::kTimeout) return {};
    r = SerialRead(m_fd, p, static_cast<size_t>(nCap));
    // A successful read of 0 bytes is an ordinary empty result unless the wait reported a hang-up;
    // only both together mean the device is gone.
    if (r.status == IoStatus::kOk && r.n == 0 && st == PollStatus::kHangup) r.status = IoStatus::kGone;
  }
  if (r.status == IoStatus::kOk) return {LinkStatus::kOk, static_cast<int>(r.n), 0};
  if (r.status == IoStatus::kGone) return {LinkStatus::kGone, 0, r.err};
  return {LinkStatus::kFailed, 0, r.err};
}

LinkResult CDeviceTransport::Write(const uint8_t* p, int n) {
  if (m_fd < 0) return {LinkStatus::kFailed, 0, 0};
  if (n <= 0) return {};
  const IoResult r = SerialWrite(m_fd, p, static_cast<size_t>(n), kWriteTimeoutMs);
  if (r.status == IoStatus::kOk) return {LinkStatus::kOk, static_cast<int>(r.n), 0};
  if (r.status == IoStatus::kGone) return {LinkStatus::kGone, static_cast<int>(r.n), r.err};
  // Every status other than kOk and kGone ends up here; n tells how much was written before the
  // stop.
  return {LinkStatus::kTimeout, static_cast<int>(r.n), r.err};
}

LinkResult CDeviceTransport::ReadReply(uint8_t* p, int nCap) {
  if (m_fd < 0) return {LinkStatus::kFailed, 0, 0};
  int count = 0;
  // The pause before each look at the queue is what ends a burst: 6 bytes, then 4 more during the
  // next pause, then an empty queue give one reply of 10.
  Sleep(10);
  for (;;) {
    const int queued = SerialQueued(m_fd);
    if (queued < 0) return {LinkStatus::kFailed, count, 0};
    if (queued == 0) {
      // Looked at only once the queue is empty, so bytes sent before the hang-up are already in p
      // and counted.
      if (SerialWaitReadable(m_fd, 0) == PollStatus::kHangup) return {LinkStatus::kGone, count, 0};
      return {LinkStatus::kOk, count, 0};
    }
    // A full buffer ends the read; what is still queued stays for the next one.
    if (count >= nCap) return {LinkStatus::kOk, count, 0};
    const IoResult r = SerialRead(m_fd, p + count, static_cast<size_t>(std::min(queued, nCap - count)));
    if (r.status != IoStatus::kOk) return {LinkStatus::kFailed, count, r.err};
    count += static_cast<int>(r.n);
    Sleep(10);
  }
}

int CDeviceTransport::Queued() { return m_fd >= 0 ? SerialQueued(m_fd) : -1; }

bool CDeviceTransport::Purge(bool bInput, bool bOutput) {
  return m_fd >= 0 && SerialFlush(m_fd, bInput, bOutput);
}

LinkResult CDeviceTransport::FlushOutput(size_t maxQueued) {
  // A closed port has nothing left to send and counts as drained.
  if (m_fd < 0) return {};
  const IoResult r = SerialDrain(m_fd, maxQueued, kWriteTimeoutMs);
  if (r.status == IoStatus::kOk) return {};
  return {LinkStatus::kTimeout, static_cast<int>(r.n), 0};
}

bool CDeviceTransport::WaitReadable(uint32_t nMs) {
  if (m_fd < 0) {
    // Sleeps the full time even when closed, so a caller polling in a loop keeps its pace.
    Sleep(nMs);
    return false;
  }
  // A hang-up counts as readable, which sends the caller on to Read, where it is reported.
  return SerialWaitReadable(m_fd, RealWaitMs(nMs)) != PollStatus::kTimeout;
}

// ---- port box link ----

bool CPortBoxTransport::Open(int nPort, const LinkLine& /*line*/) {
  // Set before anything can fail: the other calls find their link by this number. A link that is
  // already connected is used as it is.
  m_nPort = nPort;
  int connected = 0;
  if (PebbleComm_IsConnected(nPort, &connected) == 0 && connected) return true;
  if (PebbleComm_Open(nPort) != 0) return false;
  // The link open returns 0 also when the box did not come; only a connected link counts as open.
  connected = 0;
  return PebbleComm_IsConnected(nPort, &connected) == 0 && connected;
}

void CPortBoxTransport::Close() { PebbleComm_Close(m_nPort); }

LinkResult CPortBoxTransport::Read(uint8_t* p, int nCap, int nBoxWait) {
  if (nCap <= 0) return {};
  int got = 0;
  const int r = PebbleComm_Recv(m_nPort, p, nCap, &got, nBoxWait);
  // The clamp keeps n within the buffer whatever the library reports: with nCap 80, a got of -1
  // becomes 0 and 100 becomes 80. ReadReply advances its pointer by this n.
  if (r == 0) return {LinkStatus::kOk, std::clamp(got, 0, nCap), 0};
  if (r == PEBBLE_ERR_LINK_GONE) {
    // A gone link is closed here, so the next open builds it anew.
    PebbleComm_Close(m_nPort);
    return {LinkStatus::kLinkDown, 0, r};
  }
  return {LinkStatus::kFailed, 0, r};
}

LinkResult CPortBoxTransport::ReadReply(uint8_t* p, int nCap) {
  // Three short receives of at most 80 bytes in all: the AT replies are short.
  const int limit = std::min(nCap, 80);
  int total = 0;
  for (int i = 0; i < 3 && total < limit; ++i) {
    // A failed receive uses up one of the three tries and the loop goes on, so the result can be
    // kOk with 0 bytes. After 50 bytes, the next receive may take 30 at most.
    const LinkResult r = Read(p + total, limit - total, 300);
    if (r.status == LinkStatus::kLinkDown) return {LinkStatus::kLinkDown, total, r.err};
    if (r.status == LinkStatus::kOk) total += r.n;
  }
  return {LinkStatus::kOk, total, 0};
}

LinkResult CPortBoxTransport::Write(const uint8_t* p, int n) {
  int sent = 0;
  const int r = PebbleComm_Send(m_nPort, p, n, &sent);
  if (r == 0) return {LinkStatus::kOk, n, 0};
  return {LinkStatus::kFailed, sent, r};
}

bool CPortBoxTransport::WaitReadable(uint32_t nMs) {
  // The link's receive waits by itself; the caller only paces its loop.
  Sleep(nMs);
  // Always false, even if the link holds data, so a caller must call Read regardless.
  return false;
}

// ---- loopback ----

std::unique_ptr<CLoopbackTransport> CLoopbackTransport::SameLine() const {
  // The constructor that takes a line is private, which rules out make_unique. The new transport
  // starts closed but sees the same queue, flags and counters.
  return std::unique_ptr<CLoopbackTransport>(new CLoopbackTransport(m_s));
}

bool CLoopbackTransport::Open(int /*nPort*/, const LinkLine& /*line*/) {
  std::lock_guard<std::mutex> g(m_s->lock);
  // Nothing resets bGone, so after a Hangup no transport on this line can open again.
  if (m_s->bRefuse || m_s->bGone) return false;
  m_bOpen = true;
  ++m_s->nOpens;
  return true;
}

void CLoopbackTransport::Close() {
  std::lock_guard<std::mutex> g(m_s->lock);
  m_bOpen = false;
}

size_t CLoopbackTransport::ReadableLocked() const {
  const uint64_t now = VirtualClockRunning() ? VirtualNowMs() : 0;
  size_t n = 0;
  for (const Chunk& c : m_s->in) {
    // Stops at the first chunk not yet due, even if later ones are. With 4 bytes due at 500 and 3
    // injected behind them at 100, nothing is readable at 200 and 7 bytes are at 500.
    if (c.due > now) break;
    n += c.bytes.size() - c.off;
  }
  return n;
}

LinkResult CLoopbackTransport::Read(uint8_t* p, int nCap, int /*nBoxWait*/) {
  std::lock_guard<std::mutex> g(m_s->lock);
  // A closed port reads nothing; an open one whose phone went away sees it gone.
  if (!m_bOpen || nCap <= 0) return {LinkStatus::kFailed, 0, 0};
  if (m_s->bGone) return {LinkStatus::kGone, 0, 0};
  const uint64_t now = VirtualClockRunning() ? VirtualNowMs() : 0;
  int n = 0;
  // A chunk may be taken in parts, with off marking the place. From chunks of 5 and 4 bytes, a
  // read of 7 removes the first and leaves off at 2 in the second.
  while (n < nCap && !m_s->in.empty() && m_s->in.front().due <= now) {
    Chunk& c = m_s->in.front();
    const size_t take = std::min(c.bytes.size() - c.off, static_cast<size_t>(nCap - n));
    std::copy_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(c.off), take, p + n);
    c.off += take;
    n += static_cast<int>(take);
    if (c.off == c.bytes.size()) m_s->in.pop_front();
  }
  return {LinkStatus::kOk, n, 0};
}

LinkResult CLoopbackTransport::Write(const uint8_t* p, int n) {
  Answer answer;
  std::vector<uint8_t> bytes;
  LinkResult result{LinkStatus::kOk, n, 0};
  {
    std::lock_guard<std::mutex> g(m_s->lock);
    if (!m_bOpen) return {LinkStatus::kFailed, 0, 0};
    if (m_s->bGone) return {LinkStatus::kGone, 0, 0};
    if (n <= 0) return {};
    int take = n;
    // The limit applies to each write afresh. With a limit of 3, a write of 10 records 3 bytes,
    // hands those 3 to the answer function and returns kTimeout with n = 3; a negative limit turns
    // this off.
    if (m_s->nStallAfter >= 0 && m_s->nStallAfter < n) {
      take = m_s->nStallAfter;
      result = {LinkStatus::kTimeout, take, 0};
    }
    bytes.assign(p, p + take);
    m_s->written.insert(m_s->written.end(), bytes.begin(), bytes.end());
    answer = m_s->answer;
  }
  // Outside the lock: the answer function may Inject or Hangup.
  if (answer) {
    // The result is already fixed here, so a Hangup made by the answer function shows at the next
    // call. Bytes it injects itself are queued ahead of the reply it returns.
    const std::vector<uint8_t> reply = answer(bytes);
    Inject(reply);
  }
  return result;
}

int CLoopbackTransport::Queued() {
  std::lock_guard<std::mutex> g(m_s->lock);
  return static_cast<int>(ReadableLocked());
}

bool CLoopbackTransport::Purge(bool bInput, bool /*bOutput*/) {
  std::lock_guard<std::mutex> g(m_s->lock);
  // Only what has arrived: bytes the phone sends later are not on the line yet.
  const uint64_t now = VirtualClockRunning() ? VirtualNowMs() : 0;
  while (bInput && !m_s->in.empty() && m_s->in.front().due <= now) m_s->in.pop_front();
  return true;
}

bool CLoopbackTransport::WaitReadable(uint32_t nMs) {
  {
    std::lock_guard<std::mutex> g(m_s->lock);
    if (ReadableLocked() > 0 || m_s->bGone) return true;
  }
  // Sleeps without the lock so a peer can inject meanwhile. An arrival doesn't cut the sleep
  // short; it is seen in the check afterwards.
  Sleep(nMs);
  std::lock_guard<std::mutex> g(m_s->lock);
  return ReadableLocked() > 0 || m_s->bGone;
}

void CLoopbackTransport::SetAnswer(Answer answer) {
  std::lock_guard<std::mutex> g(m_s->lock);
  m_s->answer = std::move(answer);
}

void CLoopbackTransport::Inject(std::span<const uint8_t> bytes) { InjectAfter(0, bytes); }

void CLoopbackTransport::InjectAfter(uint32_t nMs, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // Without a virtual clock both due and the readers' now are 0, which makes the bytes readable at
  // once.
  const uint64_t due = VirtualClockRunning() ? VirtualNowMs() + nMs : 0;
  std::lock_guard<std::mutex> g(m_s->lock);
  m_s->in.push_back({due, {bytes.begin(), bytes.end()}});
}

void CLoopbackTransport::Hangup() {
  std::lock_guard<std::mutex> g(m_s->lock);
  m_s->bGone = true;
  // Unread bytes are lost with the phone. The open flag stays set, so an open port reads kGone,
  // not kFailed.
  m_s->in.clear();
}

void CLoopbackTransport::RefuseOpen(bool bRefuse) {
  std::lock_guard<std::mutex> g(m_s->lock);
  m_s->bRefuse = bRefuse;
}

void CLoopbackTransport::StallWritesAfter(int nBytes) {
  std::lock_guard<std::mutex> g(m_s->lock);
  m_s->nStallAfter = nBytes;
}

std::vector<uint8_t> CLoopbackTransport::Written() const {
  std::lock_guard<std::mutex> g(m_s->lock);
  // Returns a copy of all bytes taken since the line was made, from every transport on it; closing
  // or reopening doesn't clear them.
  return m_s->written;
}

int CLoopbackTransport::Opens() const {
  std::lock_guard<std::mutex> g(m_s->lock);
  return m_s->nOpens;
}

}  // namespace qx
