// The modal message box of the Windows build: MessageBoxA with an OK button, unless the host installed a
// handler of its own (a host without a desktop, or a test).
#include <windows.h>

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
  Trace(GetLogFile(), "MessageBox : %s", text ? text : "");
  if (handler) {
    handler(text, caption, context);
    return;
  }
  MessageBoxA(nullptr, text ? text : "", caption && *caption ? caption : "QX512A",
              MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace qx
