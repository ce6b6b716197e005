// What each system's message box twin (message_box.cpp, message_box_win32.cpp) supplies to the shared
// ShowMessageBox of message_box_shared.cpp. Only the platform layer includes this header.
#pragma once

namespace qx::message_box_detail {

// Shows text without a host handler: standard error on Linux, MessageBoxA on Windows.
void ShowSystemMessageBox(const char* text, const char* caption);
// Whether the log gets a text a host handler takes too. On Windows it does: the host's own box may be
// modal and the log is where a station's engineer looks first.
extern const bool kLogHandledText;

}  // namespace qx::message_box_detail
