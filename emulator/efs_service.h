// The EFS2 file-system service of the phone's DIAG software (subsystem 0x13).
#pragma once

#include <span>

#include "emulator/phone_model.h"
#include "emulator/protocol_server.h"

namespace qx::emu {

// Answers one 4B 13 request; false when the EFS2 command code is unknown (the caller refuses it).
bool HandleEfsRequest(CPhoneModel& model, std::span<const uint8_t> req, IResponder& rsp);

// The path as the phone stores it: the bytes received, without the one trailing "/" a directory path may
// end in. A leading "/" (other than the root itself) or a trailing line feed is part of the path.
std::string EfsCanonicalPath(const std::string& path);

}  // namespace qx::emu
