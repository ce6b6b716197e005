// Station check behind `qxflash doctor`: device directory and its permissions, ModemManager and brltty,
// the station port map, and the COM numbers present with their friendly names.
#pragma once

#include <cstdio>

// Writes a report to out; returns 0 when nothing needs attention, 1 when a check failed.
int RunStationDoctor(std::FILE* out);
