// The download-mode server on request sequences the input picks: each step chooses a request (right
// length or not, fields from the input) and perhaps a fault. The phone must never read out of bounds,
// crash or grow without bound, and every answer must be one a host can judge. Time is a virtual clock
// that only the input moves (a slow programmer's busy time passes or not), so a run never waits and the
// same input always takes the same path.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "emulator/dload_protocol.h"
#include "emulator/protocol_server.h"
#include "platform/clock.h"
#include "tests/support/fuzz_sink.h"

namespace {

using namespace qx::emu;
using namespace qx::emu::dload;

// An answer a host can judge: one of the download-mode answer codes, of a size a host reads.
bool Judgeable(std::span<const uint8_t> p) {
  if (p.empty() || p.size() > 300) return false;
  switch (p[0]) {
    case DLOAD_ACK_F:
    case DLOAD_NAK_F:
    case DLOAD_VERRSP_F:
    case DLOAD_QXK_CMD:
    case DLOAD_STEP_CMD:
      return true;
    default:
      return false;
  }
}

struct Shape {
  uint8_t cmd, sub;
};
constexpr Shape kShapes[] = {
    {0x01, 0},    {0x0A, 0},    {0x0B, 0},    {0x0C, 0},    {0x21, 0},    {0x22, 0},    {0x24, 0},
    {0x31, 0},    {0x40, 0},    {0x41, 0},    {0x44, 0},    {0x48, 0},    {0x49, 0},    {0x50, 0x00},
    {0x50, 0x01}, {0x50, 0x02}, {0x50, 0x04}, {0x50, 0x07}, {0x50, 0x0C}, {0x50, 0x0F}, {0x50, 0x10},
    {0x50, 0x12}, {0x50, 0x18}, {0x60, 0x00}, {0x60, 0x01}, {0x77, 0},
};

// The phone is built once: its defaults (NV items, the file system) take far longer to make than any
// input takes to run. Each input starts with a fresh session of the one server (OnStart starts all its
// per-session state anew) on the fresh phone's download-mode state: everything of the model that
// dload_server.cpp reads or writes is copied back (the NV items and the file system it never touches).
struct SPhone {
  const CPhoneModel fresh{41};
  CPhoneModel model{41};
  std::unique_ptr<IProtocolServer> server = CreateDloadServer(ServerContext{41});

  CPhoneModel& Fresh() {
    const CPhoneModel& f = fresh;
    CPhoneModel& m = model;
    m.config = f.config;
    m.securityCode = f.securityCode;
    m.step = f.step;
    m.dloadUnlocked = f.dloadUnlocked;
    m.trustedMode = f.trustedMode;
    m.bcplOn = f.bcplOn;
    m.params = f.params;
    m.dloadCommMode = f.dloadCommMode;
    m.partitionTable = f.partitionTable;
    m.partitionTableSet = f.partitionTableSet;
    m.nand = f.nand;
    m.currentImage = f.currentImage;
    m.ram = f.ram;
    m.efsErases = f.efsErases;
    m.dloadResets = f.dloadResets;
    m.errors.clear();
    m.errorsDropped = 0;
    return m;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qx::VirtualClock clock;
  static SPhone phone;
  if (size < 2) return 0;
  CPhoneModel& model = phone.Fresh();
  model.config.ziRegionSize = 1u << 20;  // keeps RAM areas small
  model.config.partitionNeedsForce = data[0] & 1;
  model.config.bootLoaderIsOriginal = data[0] & 2;
  model.config.ackStep = data[0] >> 3;
  model.config.packetDelayMs = (data[1] & 2) ? 50 : 0;
  model.params.dwPacketParam = (data[1] & 1) ? 0x4200 : 0;
  IProtocolServer* server = phone.server.get();
  server->OnStart(model);
  qxtest::CFuzzSink sink(&Judgeable);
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
