// The normal-mode DIAG service (with EFS2) on request sequences the input picks, under an EFS2 fault the
// input picks too. The phone must never read out of bounds, crash or grow without bound, every answer
// must begin with the request's code or a DIAG error code, and the EFS2 tree must stay whole (every
// entry's parent a directory that is there).
#include <cstdlib>

#include "emulator/protocol_server.h"
#include "tests/support/fuzz_sink.h"

namespace {

using namespace qx::emu;

// Command prefixes worth reaching; the rest of each request comes from the input.
constexpr uint8_t kPrefixes[][4] = {
    {0x00},
    {0x26},
    {0x27},
    {0x29},
    {0x3A},
    {0x41},
    {0x46},
    {0x4B, 0xFC, 0x04, 0x00},
    {0x4B, 0xFC, 0x09, 0x00},
    {0x4B, 0xFC, 0x0D, 0x00},
    {0x4B, 0xFB, 0x01, 0x00},
    {0x4B, 0xFB, 0x02, 0x00},
    {0x80, 0x37, 0x00, 0x00},
    {0x80, 0x37, 0x01, 0x00},
    {0x4B, 0x13, 0x02, 0x00},
    {0x4B, 0x13, 0x03, 0x00},
    {0x4B, 0x13, 0x05, 0x00},
    {0x4B, 0x13, 0x08, 0x00},
    {0x4B, 0x13, 0x09, 0x00},
    {0x4B, 0x13, 0x0A, 0x00},
    {0x4B, 0x13, 0x0B, 0x00},
    {0x4B, 0x13, 0x0C, 0x00},
    {0x4B, 0x13, 0x0D, 0x00},
    {0x4B, 0x13, 0x0F, 0x00},
    {0x4B, 0x13, 0x32, 0x00},
};
constexpr size_t kPrefixLen[] = {1, 1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
static_assert(std::size(kPrefixes) == std::size(kPrefixLen));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CPhoneModel model(41);
  static auto server = CreateDiagServer(ServerContext{41});
  model.efs.capacity = 1u << 16;
  server->OnStart(model);
  // Every answer begins with the request's code or one of the DIAG error codes.
  uint8_t cmd = 0;
  qxtest::CFuzzSink sink([&cmd](std::span<const uint8_t> p) {
    return !p.empty() && p.size() <= 4096 &&
           (p[0] == cmd || p[0] == 0x13 || p[0] == 0x14 || p[0] == 0x15 || p[0] == 0x42 || p[0] == 0x47);
  });
  size_t off = 0;
  // The first two bytes: an EFS2 fault that every request of the run meets, and its value.
  if (size >= 2) {
    constexpr FaultKind kKinds[] = {FaultKind::EfsNoSpace, FaultKind::EfsShortWrite, FaultKind::EfsSizeSkew};
    if (data[0] % 4) {
      FaultRule f;
      f.kind = kKinds[data[0] % 4 - 1];
      f.hasValue = data[0] & 0x80;
      f.value = data[1];
      sink.fault = f;
    }
    model.efs.writeProbe = !(data[0] & 0x40);
    off = 2;
  }
  // Each step: one byte picks the prefix, one the body length, then the body.
  while (off + 2 <= size) {
    const size_t k = data[off] % std::size(kPrefixes);
    const size_t body = data[off + 1];
    off += 2;
    const size_t n = std::min(body, size - off);
    std::vector<uint8_t> req(kPrefixes[k], kPrefixes[k] + kPrefixLen[k]);
    req.insert(req.end(), data + off, data + off + n);
    off += n;
    cmd = req[0];
    server->OnFrame(model, req, sink);
  }
  if (model.efs.nodes.size() > 9000 || model.errors.size() > CPhoneModel::kMaxErrors) std::abort();
  if (model.efs.openFiles.size() > 32 || model.efs.openDirs.size() > 16) std::abort();
  for (const auto& [path, node] : model.efs.nodes) {
    if (path == "/") continue;
    // As the phone's tree has it: a name without a "/" inside, or one whose only "/" leads it (the phone
    // takes paths byte for byte), hangs under the root.
    const auto slash = path.rfind('/');
    const auto parent =
        model.efs.nodes.find(slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash));
    if (parent == model.efs.nodes.end() || !parent->second.isDir) std::abort();
  }
  return 0;
}
