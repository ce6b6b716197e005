// The download-mode server on request sequences the input picks: each step chooses a request (right
// length or not, fields from the input) and perhaps a fault. The phone must never read out of bounds,
// crash or grow without bound, and every answer must be one a host can judge. Time is a virtual clock
// that only the input moves (a slow programmer's busy time passes or not), so a run never waits and the
// same input always takes the same path.
#include <cstdlib>
#include <cstring>

#include "emulator/dload_protocol.h"
#include "emulator/protocol_server.h"
#include "platform/clock.h"

namespace {

using namespace qx::emu;
using namespace qx::emu::dload;

class CSink final : public IResponder {
 public:
  void Send(std::span<const uint8_t> p) override { Check(p); }
  void SendLater(uint32_t, std::vector<uint8_t> p) override { Check(p); }
  void SwitchMode(PhoneMode, uint32_t) override {}
  const FaultRule* Fault() const override { return fault ? &*fault : nullptr; }
  std::optional<FaultRule> Condition(FaultKind, uint16_t) override { return std::nullopt; }
  void Error(int, std::string) override {}
  int ComPort() const override { return 41; }
  std::optional<FaultRule> fault;

 private:
  static void Check(std::span<const uint8_t> p) {
    if (p.empty() || p.size() > 300) std::abort();
    switch (p[0]) {
      case DLOAD_ACK_F:
      case DLOAD_NAK_F:
      case DLOAD_VERRSP_F:
      case DLOAD_QXK_CMD:
      case DLOAD_STEP_CMD:
        return;
      default:
        std::abort();
    }
  }
};

struct Shape {
  uint8_t cmd, sub;
};
constexpr Shape kShapes[] = {
    {0x01, 0},    {0x0A, 0},    {0x0B, 0},    {0x0C, 0},    {0x21, 0},    {0x22, 0},    {0x24, 0},
    {0x31, 0},    {0x40, 0},    {0x41, 0},    {0x44, 0},    {0x48, 0},    {0x49, 0},    {0x50, 0x00},
    {0x50, 0x01}, {0x50, 0x02}, {0x50, 0x04}, {0x50, 0x07}, {0x50, 0x0C}, {0x50, 0x0F}, {0x50, 0x10},
    {0x50, 0x12}, {0x50, 0x18}, {0x60, 0x00}, {0x60, 0x01}, {0x77, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qx::VirtualClock clock;
  if (size < 2) return 0;
  CPhoneModel model(41);
  model.config.ziRegionSize = 1u << 20;  // keeps RAM areas small
  model.config.partitionNeedsForce = data[0] & 1;
  model.config.bootLoaderIsOriginal = data[0] & 2;
  model.config.ackStep = data[0] >> 3;
  model.config.packetDelayMs = (data[1] & 2) ? 50 : 0;
  model.params.dwPacketParam = (data[1] & 1) ? 0x4200 : 0;
  auto server = CreateDloadServer(ServerContext{41});
  server->OnStart(model);
  CSink sink;
  if (data[0] & 4) {
    // Most sequences only get far inside a session set up as a download sets it up.
    std::vector<uint8_t> table(516, 0x11);
    table[0] = DLOAD_NAND_PARTITION_F, table[1] = 2, table[2] = 0, table[3] = 1;
    server->OnFrame(model, std::vector<uint8_t>{DLOAD_NAND_SEC_MODE, 1}, sink);
    server->OnFrame(model, table, sink);
  }
  size_t off = 2;
  std::vector<uint8_t> req;
  while (off + 2 <= size) {
    const uint8_t sel = data[off++];
    const uint8_t how = data[off++];
    const Shape& s = kShapes[sel % (sizeof kShapes / sizeof kShapes[0])];
    const uint8_t head[2] = {s.cmd, s.sub};
    size_t len = RequestLength(head, model.params.dwPacketParam == 0x4200).value_or(2);
    if (how & 0x80) len = how & 0x3F;  // a wrong length
    req.assign(len, 0);
    if (len > 0) req[0] = s.cmd;
    if (len > 1 && s.cmd >= 0x50) req[1] = s.sub;
    // Fields from the input: the first bytes after the codes, so addresses, sizes and sequence numbers
    // vary while the bulk stays zero.
    const size_t fieldStart = s.cmd >= 0x50 ? 2 : 1;
    for (size_t i = fieldStart; i < len && i < fieldStart + 16 && off < size; ++i) req[i] = data[off++];
    sink.fault.reset();
    if (how & 0x40) {
      FaultRule r;
      constexpr FaultKind kinds[] = {FaultKind::RefusePartition, FaultKind::LostPacket,
                                     FaultKind::WriteError,      FaultKind::AckLost,
                                     FaultKind::AckMisnumber,    FaultKind::AckLate};
      r.kind = kinds[((how >> 4) & 3) + ((how & 0x8) ? 2 : 0)];
      r.hasValue = how & 1;
      r.value = how & 0x7;
      r.delayMs = 100;
      r.reason = how & 0x6;
      sink.fault = r;
    }
    server->OnFrame(model, req, sink);
    // The host's own pace: some requests follow at once, others after the programmer's busy time.
    if (how & 0x20) clock.Advance(60);
    for (const auto& [name, img] : model.nand)
      if (img.data.size() > (64u << 20)) std::abort();
  }
  return 0;
}
