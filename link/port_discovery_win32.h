// The Windows listing of the phone's USB serial ports: SetupAPI's present COM-port interfaces, and, when
// the device_dir setting is given (QXFLASH_DEVICE_DIR, a Windows path such as Z:\tmp\dev), the COM<n>
// entries of that folder as the emulator publishes them (Wine presents no USB serial device through
// SetupAPI). The name filter of EnumUsbSerialPorts applies to both.
#pragma once

#include <vector>

#include "link/port_discovery.h"
#include "platform/com_port_api.h"

// The SetupAPI part, through api; throws CPortListError with the listing's texts.
void ListComPortInterfaces(qx::IComPortApi& api, std::vector<SSerInfo>& arr);
