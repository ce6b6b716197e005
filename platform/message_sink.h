// Per-instance message sink: the Linux stand-in for a hidden dialog window that worker threads post and
// send messages to.
//
// - A sink belongs to the thread that created it. Its messages are handled only on that thread, inside
//   PumpThreadMessages, in the order they were posted or sent (one queue per thread, first in first out;
//   a send that follows a post is handled after it).
// - Post queues a message and returns at once.
// - Send queues a message and waits until the owner thread has handled it, then returns the handler's
//   result. A send from the owner thread itself calls the handler directly.
// - SendCopyData copies the text, so the sender's buffer may go away once the call returns.
// - Closing a sink drops its queued messages; senders still waiting get 0 and go on. A message posted
//   or sent to a closed sink is dropped (0), also a send from the owner thread. Destroying a sink
//   closes it; its owner closes it first when parts that still point at it must be torn down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qx {

constexpr uint32_t kWmCopyData = 0x004A;
constexpr uint32_t kWmApp = 0x8000;
constexpr uint32_t kWmUser = 0x0400;

struct Message {
  uint32_t msg = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  // WM_COPYDATA: the text class (dwData) and a copy of the text.
  uintptr_t copyClass = 0;
  std::string text;
};

class MessageSink {
 public:
  using Handler = std::function<intptr_t(const Message&)>;

  explicit MessageSink(Handler handler);
  ~MessageSink();
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;

  bool Post(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  intptr_t SendCopyData(uintptr_t copyClass, const char* text);
  bool IsOwnerThread() const;
  // Stops the sink for good (see above); the object stays valid until it is destroyed.
  void Close();

  struct Core;

 private:
  // Send's delivery, the system's part (not named SendMessage: windows.h makes that a macro).
  intptr_t SendAndWait(Message m);
  std::shared_ptr<Core> m_core;
};

// Handles every message queued for sinks of the calling thread, waiting up to waitMs real milliseconds
// for the first one (0: do not wait; negative: wait without limit). Returns how many it handled.
int PumpThreadMessages(int waitMs);

// Number of messages waiting for sinks of the calling thread.
int QueuedThreadMessages();

// Ends the wait of every thread that waits in PumpThreadMessages now, or the next wait of each thread that
// has pumped before: the call returns after handling what is queued (possibly nothing). For a host whose
// interface thread sleeps in the message wait until its own events (a worker's news, a signal) need it
// too. Safe from any thread; not from a signal handler.
void WakeThreadMessagePumps();

}  // namespace qx
