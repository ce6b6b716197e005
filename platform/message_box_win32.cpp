// The modal message box of the Windows build: MessageBoxA with an OK button, unless the host installed a
// handler of its own (a host without a desktop, or a test).
#include <windows.h>

#include "platform/message_box_shared.h"

namespace qx::message_box_detail {

const bool kLogHandledText = true;

void ShowSystemMessageBox(const char* text, const char* caption) {
  MessageBoxA(nullptr, text, caption && *caption ? caption : "QX512A", MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace qx::message_box_detail
