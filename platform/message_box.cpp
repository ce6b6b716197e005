/*
 * Passes a message text to an installed handler, or to standard error and the log when none is
 * set.
 */
#include "platform/message_box.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "log/st_log_file.h"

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
    // The pair is copied under the lock but called after its release, so a handler may call either
    // function here without deadlock.
    std::lock_guard<std::mutex> g(g_lock);
    handler = g_handler;
    context = g_context;
  }
  if (handler) {
    handler(text, caption, context);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", caption && *caption ? caption : "qxflash", text ? text : "");
  Trace(GetLogFile(), "MessageBox : %s", text ? text : "");
}

}  // namespace qx
