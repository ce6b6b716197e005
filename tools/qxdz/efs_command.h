// The "qxdz efs" subcommands (pack, list, extract of EFS images); args follow "efs". Returns the exit
// status.
#pragma once

#include <string>
#include <vector>

int EfsCommand(const std::vector<std::string>& args);
