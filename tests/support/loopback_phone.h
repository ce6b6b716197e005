// The phone side of a port on an in-memory line (qx::CLoopbackTransport): frames the port writes are
// answered at once, on the test's own thread, so a test runs a whole exchange on bytes and a
// qx::VirtualClock, without a peer thread or a pseudo-terminal (tests/diag/diag_peer.h builds the
// command sets' fixture on it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "link/async.h"
#include "link/serial.h"
#include "platform/clock.h"
#include "support/files.h"

namespace qxtest {

class LoopbackPhone {
 public:
  // script(request payload, index) gives the answer payload (empty: silence).
  using Script = std::function<Bytes(const Bytes& req, int index)>;
  // Virtual milliseconds the phone takes before answering frame `index`.
  using Delay = std::function<uint32_t(int index)>;

  // Fixes the port's transport to a new in-memory line (before the port opens).
  explicit LoopbackPhone(CSerial& port, bool bPurges = false);
  LoopbackPhone(const LoopbackPhone&) = delete;
  LoopbackPhone& operator=(const LoopbackPhone&) = delete;

  void Serve(Script script, Delay delay = nullptr);
  // As Serve, but the script's bytes go on the line as they are (its own frames, damaged ones, junk).
  void ServeRaw(Script script, Delay delay = nullptr);
  // Also takes raw frames (nothing escaped, flags possible inside), as a download-mode phone does once the
  // host sends raw: a write that is one whole frame whose FCS checks unescaped is taken as it stands.
  void TakeRawFrames(bool bOn) { m_bTakeRaw = bOn; }
  // Raw bytes on the line, now or after nMs.
  void Send(const Bytes& raw, uint32_t nMs = 0);
  void Hangup() { m_line->Hangup(); }
  // Puts another port object on the same line (a fresh exchange on the same phone).
  void Attach(CSerial& other) { other.UseTransport(m_line->SameLine()); }
  // Payloads of the frames the port sent, in order.
  std::vector<Bytes> Requests() const { return m_requests; }
  // Every byte the port wrote.
  Bytes Received() const { return m_line->Written(); }
  int Frames() const { return static_cast<int>(m_requests.size()); }
  qx::CLoopbackTransport& Line() { return *m_line; }

 private:
  Bytes OnWrite(std::span<const uint8_t> written);
  // The payload of a write that is one raw frame, or nullopt.
  static std::optional<Bytes> RawFrame(std::span<const uint8_t> written);
  void OnRequest(Bytes payload);

  std::unique_ptr<qx::CLoopbackTransport> m_line;  // the phone's own handle of the line (never opened)
  std::unique_ptr<CAsync> m_asm = std::make_unique<CAsync>();
  Script m_script;
  Delay m_delay;
  bool m_bRaw = false;
  bool m_bTakeRaw = false;
  std::vector<Bytes> m_requests;
};

// A framed payload (DIAG framing).
Bytes Frame(const Bytes& payload);

}  // namespace qxtest
