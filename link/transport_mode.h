// Where a port's bytes go. The serial port (CSerial) and the AT command port (CCom) choose one transport
// when they open, from the transport mode, and then only talk to it:
//
// | Transport mode (host parameter 1) | Transport              | Queues purged by Purge / Clear_Async |
// |-----------------------------------|------------------------|--------------------------------------|
// | 2 (kTransportPortBox)             | the port box link      | never (there is no device)           |
// | 1 (kTransportPurging)             | the COM device         | yes                                  |
// | any other value                   | the COM device         | no                                   |
// | (tests only, set on the port)     | an in-memory loopback  | as the loopback was made             |
//
// Above the serial port the same mode is tested through qx::IsPortBoxTransport (plugin/host_params.h) in
// these places only: the download's second attempt after a port box power-cycle (plugin/biz_download),
// the port released / attached tests and the 40-second recovery of the wait for a phone
// (plugin/qualcomm_dialog), the controller's AT boot check and its wait before re-opening
// (control/controller) and the re-attach wait's box query (control/reattach_wait).
#pragma once

namespace qx {

constexpr int kTransportPurging = 1;
constexpr int kTransportPortBox = 2;

enum class TransportKind {
  kDevice,         // the COM device, queues never purged
  kDevicePurging,  // the COM device, queues purged
  kPortBox,        // the port box link of the COM number
  kLoopback,       // bytes in memory (tests)
};

constexpr TransportKind TransportKindOf(int nTransportMode) {
  if (nTransportMode == kTransportPortBox) return TransportKind::kPortBox;
  if (nTransportMode == kTransportPurging) return TransportKind::kDevicePurging;
  return TransportKind::kDevice;
}

}  // namespace qx
