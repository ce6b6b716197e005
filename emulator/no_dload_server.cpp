// Download mode while no boot loader model is built in: every request is refused with NAK_INVALID_CMD,
// so a host sees a phone that answers but cannot be flashed.
#include "emulator/protocol_server.h"

namespace qx::emu {

namespace {

class CNoDloadServer final : public IProtocolServer {
 public:
  const char* Name() const override { return "DLOAD (none)"; }
  PhoneMode Mode() const override { return PhoneMode::Download; }
  void OnFrame(CPhoneModel& m, std::span<const uint8_t> req, IResponder& rsp) override {
    const uint8_t nak[3] = {0x03, 0x00, 0x06};
    rsp.Send(nak);
  }
};

}  // namespace

std::unique_ptr<IProtocolServer> CreateDloadServer(const ServerContext& ctx) {
  return std::make_unique<CNoDloadServer>();
}

}  // namespace qx::emu
