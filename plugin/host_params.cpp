#include "plugin/host_params.h"

// The serial port defines g_nTransportMode beside the code that tests it most; this weak definition
// stands in when a program uses the host parameters without the serial port.
__attribute__((weak)) int g_nTransportMode = 2;
int g_nHostType = 21;
