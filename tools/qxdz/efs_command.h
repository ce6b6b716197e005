// The "qxdz efs" subcommands (pack, list, extract of EFS images); args follow "efs". Returns the exit
// status.
#pragma once

#include <string>
#include <vector>

int EfsCommand(const std::vector<std::string>& args);

// Text for the terminal: bytes outside printable ASCII (a damaged file's name or header) as \xNN, so no
// raw byte reaches it.
std::string QxdzPrintable(const std::string& text);
// Makes the output folder (and its parents) unless it is one already; false with the reason otherwise.
bool QxdzMakeOutputDir(const std::string& dir, std::string& error);
// Prints "qxdz: text" on stderr and returns the exit status: 1 for a failure, 2 for bad usage (as qxflash
// and qxphone give).
int QxdzFail(const std::string& text);
int QxdzUsage(const std::string& text);
