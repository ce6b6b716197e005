// The message box of the Linux build: the text on standard error (the shared part has logged it).
#include <cstdio>

#include "platform/message_box_shared.h"

namespace qx::message_box_detail {

const bool kLogHandledText = false;

void ShowSystemMessageBox(const char* text, const char* caption) {
  std::fprintf(stderr, "%s: %s\n", caption && *caption ? caption : "qxflash", text);
}

}  // namespace qx::message_box_detail
