// The host handler and the log line of a message box, the same on every system; the system's own box
// is the twin's (message_box.cpp, message_box_win32.cpp).
#include "platform/message_box_shared.h"

#include <mutex>

#include "log/st_log_file.h"
#include "platform/message_box.h"

namespace qx {
namespace {

std::mutex g_lock;
MessageBoxHandler g_handler = nullptr;
void* g_context = nullptr;

}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler, void* context) {
  std::lock_guard<std::mutex> g(g_lock);
  g_handler = handler;
  g_context = context;
}

void ShowMessageBox(const char* text, const char* caption) {
  MessageBoxHandler handler;
  void* context;
  {
    std::lock_guard<std::mutex> g(g_lock);
    handler = g_handler;
    context = g_context;
  }
  if (!handler || message_box_detail::kLogHandledText)
    Trace(GetLogFile(), "MessageBox : %s", text ? text : "");
  if (handler) {
    handler(text, caption, context);
    return;
  }
  message_box_detail::ShowSystemMessageBox(text ? text : "", caption);
}

}  // namespace qx
