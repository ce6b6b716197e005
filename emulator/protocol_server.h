// The seam between the phone's transport and the software it runs. A protocol server (the DIAG service of
// the normal software, the boot loader / NAND programmer of download mode) gets one decoded request frame
// at a time and answers through a responder; it never touches the port itself. CEmuPhone owns the port,
// the framing, the link model and the fault injection, and runs every server call on the phone's thread
// with the model locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "emulator/phone_model.h"
#include "emulator/scenario.h"

namespace qx::emu {

// The phone's answer to a DIAG request its software does not know (the DIAG and the EFS2 service).
constexpr uint8_t DIAG_BAD_CMD_F = 0x13;

// How a server answers a request. Everything goes out framed (7E, stuffed payload, FCS, 7E) in the order
// it was queued, after the link model's latency and transfer time.
class IResponder {
 public:
  virtual ~IResponder() = default;

  // Queues one response frame.
  virtual void Send(std::span<const uint8_t> payload) = 0;
  // Queues one response frame that leaves delayMs virtual milliseconds from now (the delayed response of
  // a 0x80 command, a slow NAND erase). Later Sends are not held back by it.
  virtual void SendLater(uint32_t delayMs, std::vector<uint8_t> payload) = 0;

  // Holds every answer queued for the request being handled (and, as the link keeps order, whatever
  // follows them) back by delayMs virtual milliseconds: a slow programmer, a late record.
  virtual void Delay(uint32_t delayMs) {}

  // Drops off the bus once everything queued so far has gone out (ports removed, as a USB device that
  // re-enumerates), and shows up again in `next` after offBusMs virtual milliseconds on the same COM
  // number. Normal -> Download after DIAG_DLOAD_F, Download -> Normal after DLOAD_RESET_F. A scenario
  // fault may keep the phone away for good.
  virtual void SwitchMode(PhoneMode next, uint32_t offBusMs) = 0;

  // The fault the scenario chose for the request being handled, or null. Faults that only change the
  // transport (no answer, late answer, bad FCS, NAK, DIAG error, cable pull) are applied by the phone
  // before or after the server and never reach it; the others (refused partition table, EFS no space,
  // short write and size skew, lost pipelined packet, write error, battery read failure) are the server's
  // to act on.
  virtual const FaultRule* Fault() const = 0;
  // A condition fault of the scenario (nv-inactive for `item`) that applies now, or nullopt. Each call that
  // returns a rule counts as one hit of it.
  virtual std::optional<FaultRule> Condition(FaultKind kind, uint16_t item = 0) = 0;

  // Records a protocol error the host made (also logged).
  virtual void Error(int command, std::string text) = 0;

  virtual int ComPort() const = 0;
};

class IProtocolServer {
 public:
  virtual ~IProtocolServer() = default;

  virtual const char* Name() const = 0;
  // The mode this server runs in.
  virtual PhoneMode Mode() const = 0;

  // The phone has just come up in this server's mode (power-up, re-enumeration). Per-session state of the
  // server starts fresh here; the model is what survives.
  virtual void OnStart(CPhoneModel& model) {}
  // The phone is back on the bus after a cable pull without having lost power: the session goes on; only
  // what belongs to the USB link starts again.
  virtual void OnReattach(CPhoneModel& model) {}

  // One good request frame: payload without FCS, bounds unchecked (a server checks every length and
  // field itself; the payload may be shorter than any layout).
  virtual void OnFrame(CPhoneModel& model, std::span<const uint8_t> payload, IResponder& rsp) = 0;

  // A frame whose FCS failed (or that ended in a lone escape byte); `raw` is the frame as assembled. The
  // DIAG service says nothing; a boot loader answers NAK_INVALID_FCS.
  virtual void OnBadFrame(CPhoneModel& model, std::span<const uint8_t> raw, IResponder& rsp) {}

  // Frames of this mode may arrive raw (no escaping, flags possible inside the payload). Given the first
  // bytes of a frame as received, returns the payload length (without FCS) a raw frame of that request
  // has, or nullopt when the request is unknown or its length not yet decidable from `head` (the phone
  // then ends the frame at the first flag, as for a stuffed frame). The phone asks again as more bytes
  // come in (up to 8 head bytes).
  virtual std::optional<size_t> RawRequestLength(std::span<const uint8_t> head) const { return std::nullopt; }
};

// What a server factory gets.
struct ServerContext {
  int comPort = 0;
};

// The normal software's DIAG service (diag_server.cpp).
std::unique_ptr<IProtocolServer> CreateDiagServer(const ServerContext& ctx);
// The boot loader and NAND programmer of download mode (dload_server.cpp).
std::unique_ptr<IProtocolServer> CreateDloadServer(const ServerContext& ctx);

}  // namespace qx::emu
