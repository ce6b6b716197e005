// The two process-wide host parameters. The host writes them with SetParameter before its ports run;
// every layer reads them without a lock.
#pragma once

#include "link/transport_mode.h"

// SetParameter type 1 (initial 2); what it changes: link/transport_mode.h. Declared by the serial port
// too.
extern int g_nTransportMode;
// SetParameter type 20 (initial 21). 21 selects the reporting style of the station hosts this plug-in
// was made for.
extern int g_nHostType;

namespace qx {

constexpr int kHostTypeStation = 21;

inline bool IsPortBoxTransport() { return g_nTransportMode == kTransportPortBox; }
inline bool IsStationHost() { return g_nHostType == kHostTypeStation; }

}  // namespace qx
