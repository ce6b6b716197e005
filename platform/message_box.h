// Modal message box stand-in. The default writes the text to standard error and the log; a host with a
// user interface installs its own handler.
#pragma once

namespace qx {

using MessageBoxHandler = void (*)(const char* text, const char* caption, void* context);

void SetMessageBoxHandler(MessageBoxHandler handler, void* context);
void ShowMessageBox(const char* text, const char* caption);

}  // namespace qx
