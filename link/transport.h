// The transports of a port: the COM device, the port box link and an in-memory loopback behind one
// interface (which one a port uses: link/transport_mode.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "link/transport_mode.h"

namespace qx {

enum class LinkStatus {
  kOk,         // done (a read may still have got 0 bytes)
  kFailed,     // refused or failed; the link stays as it was
  kTimeout,    // a write that did not finish in its time-out
  kLineError,  // the device reported line errors (err holds them); queued bytes stay queued
  kGone,       // the device went away; the port closes itself
  kLinkDown,   // the port box link went down and the transport closed it
};

struct LinkResult {
  LinkStatus status = LinkStatus::kOk;
  int n = 0;    // bytes read or written
  int err = 0;  // errno of a device, line error bits, or the box link's result
};

// Speed and line settings a device transport opens with.
struct LinkLine {
  uint32_t baud = 115200;
  bool raiseRts = false;  // the AT command port raises RTS too
};

class ILinkTransport {
 public:
  virtual ~ILinkTransport() = default;
  virtual TransportKind Kind() const = 0;
  // Brings the link of COM number nPort up. True when it is usable; a failure leaves it closed.
  virtual bool Open(int nPort, const LinkLine& line) = 0;
  virtual void Close() = 0;
  // Takes what is queued now, at most nCap bytes, without waiting (a port box link waits by its own rule
  // on nBoxWait, the link's wait argument).
  virtual LinkResult Read(uint8_t* p, int nCap, int nBoxWait) = 0;
  virtual LinkResult Write(const uint8_t* p, int n) = 0;
  // The AT command port's read of a short reply: what arrives in a short burst, at most nCap bytes.
  virtual LinkResult ReadReply(uint8_t* p, int nCap) = 0;
  // Bytes queued for reading; -1 when the device cannot tell.
  virtual int Queued() = 0;
  // Drops queued bytes; false when the device refused.
  virtual bool Purge(bool bInput, bool bOutput) = 0;
  // Waits until at most maxQueued written bytes are still in the device's queue (bounded by the write
  // time-out). kTimeout with n = the bytes still queued when they did not leave in time; kOk also when
  // the transport cannot tell.
  virtual LinkResult FlushOutput(size_t maxQueued) {
    (void)maxQueued;
    return {};
  }
  // Waits up to nMs virtual milliseconds for input; true when input (or a hang-up) is there.
  virtual bool WaitReadable(uint32_t nMs) = 0;
  // The device descriptor, or -1 when the transport has none.
  virtual int Handle() const { return -1; }
  // False for a link that is not a device of this port: its open state is the link's own (Open sets the
  // port's open flag, Close does not clear it).
  virtual bool HasDevice() const { return true; }
};

// The COM device <device dir>/COM<n> (through platform/serial_port).
class CDeviceTransport : public ILinkTransport {
 public:
  explicit CDeviceTransport(bool bPurges) : m_bPurges(bPurges) {}
  ~CDeviceTransport() override;
  TransportKind Kind() const override {
    return m_bPurges ? TransportKind::kDevicePurging : TransportKind::kDevice;
  }
  bool Open(int nPort, const LinkLine& line) override;
  void Close() override;
  LinkResult Read(uint8_t* p, int nCap, int nBoxWait) override;
  LinkResult Write(const uint8_t* p, int n) override;
  LinkResult ReadReply(uint8_t* p, int nCap) override;
  int Queued() override;
  bool Purge(bool bInput, bool bOutput) override;
  LinkResult FlushOutput(size_t maxQueued) override;
  bool WaitReadable(uint32_t nMs) override;
  int Handle() const override { return m_fd; }

  // The device only opened (no line set-up), for the serial port's own open sequence. errno in *pErr.
  bool OpenRaw(int nPort, int* pErr);
  bool Configure(uint32_t dwBaud, int nBits, int nParity, int nStop);
  bool SetDtr(bool bOn);
  bool SetRts(bool bOn);
  // Line errors that came up since the last call (0: none).
  uint32_t TakeLineErrors();

 private:
  bool m_bPurges;
  int m_fd = -1;
  uint32_t m_dwLastErrors[6] = {};
};

// The port box link of the COM number (portbox/pebble_comm): no device is opened.
class CPortBoxTransport : public ILinkTransport {
 public:
  TransportKind Kind() const override { return TransportKind::kPortBox; }
  bool Open(int nPort, const LinkLine& line) override;
  void Close() override;
  LinkResult Read(uint8_t* p, int nCap, int nBoxWait) override;
  LinkResult Write(const uint8_t* p, int n) override;
  LinkResult ReadReply(uint8_t* p, int nCap) override;
  int Queued() override { return 0; }
  bool Purge(bool, bool) override { return true; }
  bool WaitReadable(uint32_t nMs) override;
  bool HasDevice() const override { return false; }
  // The COM number whose link is used (set by Open; Close before any Open uses it too).
  void SetPort(int nPort) { m_nPort = nPort; }

 private:
  int m_nPort = 0;
};

// A phone in memory. What the port writes is kept and handed to the answer function, whose result is
// queued for the port to read at once: a test drives a whole exchange on one thread with a VirtualClock
// and no peer. Thread-safe, so a peer thread may also Inject.
class CLoopbackTransport : public ILinkTransport {
 public:
  using Answer = std::function<std::vector<uint8_t>(std::span<const uint8_t> written)>;

  explicit CLoopbackTransport(bool bPurges = false) : m_s(std::make_shared<Line>()) {
    m_s->bPurges = bPurges;
  }
  TransportKind Kind() const override { return TransportKind::kLoopback; }
  bool Open(int nPort, const LinkLine& line) override;
  void Close() override;
  LinkResult Read(uint8_t* p, int nCap, int nBoxWait) override;
  LinkResult Write(const uint8_t* p, int n) override;
  LinkResult ReadReply(uint8_t* p, int nCap) override { return Read(p, nCap, 0); }
  int Queued() override;
  bool Purge(bool bInput, bool bOutput) override;
  bool WaitReadable(uint32_t nMs) override;

  bool Purges() const { return m_s->bPurges; }
  // A transport for another port object on the same line: the phone stays, a new port opens it.
  std::unique_ptr<CLoopbackTransport> SameLine() const;
  // Called with each write's bytes; what it returns becomes readable.
  void SetAnswer(Answer answer);
  void Inject(std::span<const uint8_t> bytes);
  // Bytes that become readable nMs virtual milliseconds from now (a phone that takes its time to
  // answer); the line stays in order, so later bytes wait behind them. Immediate without a VirtualClock.
  void InjectAfter(uint32_t nMs, std::span<const uint8_t> bytes);
  // The phone went away: reads and writes report kGone from now on.
  void Hangup();
  // The next Open fails (the device is not there).
  void RefuseOpen(bool bRefuse);
  // Writes end with kTimeout after taking only the first nBytes of each (a device that stopped reading).
  void StallWritesAfter(int nBytes);
  std::vector<uint8_t> Written() const;
  int Opens() const;

 private:
  struct Chunk {
    uint64_t due;  // virtual time the bytes become readable
    std::vector<uint8_t> bytes;
    size_t off = 0;
  };
  // The line and its phone, shared by the transports of every port object on it.
  struct Line {
    std::mutex lock;
    bool bPurges = false;
    bool bGone = false;
    bool bRefuse = false;
    int nStallAfter = -1;
    int nOpens = 0;
    Answer answer;
    std::deque<Chunk> in;
    std::vector<uint8_t> written;
  };
  explicit CLoopbackTransport(std::shared_ptr<Line> line) : m_s(std::move(line)) {}
  // Bytes readable now (caller holds the lock).
  size_t ReadableLocked() const;

  std::shared_ptr<Line> m_s;
  bool m_bOpen = false;
};

// Whether Purge and Clear_Async of the serial port touch this transport's queues.
inline bool PurgesQueues(const ILinkTransport& t) {
  if (t.Kind() == TransportKind::kLoopback) return static_cast<const CLoopbackTransport&>(t).Purges();
  return t.Kind() == TransportKind::kDevicePurging;
}

// The transport a port opening now uses under transport mode nTransportMode.
std::unique_ptr<ILinkTransport> MakeTransport(int nTransportMode);

}  // namespace qx
