// The port instance's hidden window on Windows: a message-only window created on the thread that makes the
// sink, so the host's own message loop on that thread delivers every report, in the order they were made.
// A post is PostMessage. A send makes the worker wait until the window procedure has handled it, but it
// travels as a posted record rather than through SendMessage: Windows hands a sent message to the owner
// thread ahead of everything posted before it, which would put a text ahead of the step posted just
// before it (the Linux build keeps them in order, and so do the reports of both builds). After Close the
// window takes nothing: posts fail, sends return 0, and senders still waiting are let go with 0.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <vector>

#include "platform/message_sink.h"
#include "platform/message_sink_shared.h"

namespace qx {

namespace {

// A sent message waiting for the owner thread; lives on the sender's stack until done is set.
struct SendRecord {
  Message message;
  HANDLE done = nullptr;  // set when handled or dropped
  intptr_t result = 0;
};

// The private message that carries a send record (lParam).
constexpr UINT kSendRecordMsg = WM_APP + 0x3FF0;

}  // namespace

struct MessageSink::Core {
  HWND hwnd = nullptr;
  DWORD ownerThread = 0;
  Handler handler;
  std::atomic<bool> alive{true};
  // Records posted and not yet taken by the window procedure (guarded by lock).
  std::mutex lock;
  std::list<SendRecord*> pending;
};

namespace {

constexpr const char* kClassName = "QxPortInstanceWindow";

// The sink's messages: the download code's own (WM_USER and up) and the texts (WM_COPYDATA). Messages
// the system sends to every window go to the default procedure.
bool IsSinkMessage(UINT msg) { return msg == WM_COPYDATA || msg >= WM_USER; }

// Runs a posted send record, unless Close let it go already.
LRESULT RunSendRecord(MessageSink::Core* core, SendRecord* rec) {
  {
    std::lock_guard<std::mutex> g(core->lock);
    auto it = std::find(core->pending.begin(), core->pending.end(), rec);
    if (it == core->pending.end()) return 0;
    core->pending.erase(it);
  }
  rec->result = core->alive.load() && core->handler ? core->handler(rec->message) : 0;
  SetEvent(rec->done);
  return 0;
}

LRESULT CALLBACK SinkWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* core = reinterpret_cast<MessageSink::Core*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (core == nullptr || !IsSinkMessage(msg)) return DefWindowProcA(hwnd, msg, wParam, lParam);
  if (msg == kSendRecordMsg) return RunSendRecord(core, reinterpret_cast<SendRecord*>(lParam));
  if (!core->alive.load() || !core->handler) return 0;
  Message m;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  if (msg == WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (cds == nullptr) return 0;
    m.msg = kWmCopyData;
    m.lParam = 0;
    m.copyClass = cds->dwData;
    m.text = message_sink_detail::CopyDataText(static_cast<const char*>(cds->lpData), cds->cbData);
  }
  return core->handler(m);
}

HINSTANCE ThisModule() {
  HMODULE h = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&SinkWindowProc), &h);
  return h;
}

bool RegisterSinkClass() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SinkWindowProc;
    wc.hInstance = ThisModule();
    wc.lpszClassName = kClassName;
    ok = RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  });
  return ok;
}

}  // namespace

MessageSink::MessageSink(Handler handler) : m_core(std::make_shared<Core>()) {
  m_core->handler = std::move(handler);
  m_core->ownerThread = GetCurrentThreadId();
  if (RegisterSinkClass())
    m_core->hwnd =
        CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  if (m_core->hwnd == nullptr) {
    m_core->alive = false;
    return;
  }
  SetWindowLongPtrA(m_core->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(m_core.get()));
}

MessageSink::~MessageSink() { Close(); }

void MessageSink::Close() {
  m_core->alive = false;
  {
    std::lock_guard<std::mutex> g(m_core->lock);
    for (SendRecord* rec : m_core->pending) {
      rec->result = 0;
      SetEvent(rec->done);
    }
    m_core->pending.clear();
  }
  HWND hwnd = m_core->hwnd;
  if (hwnd == nullptr) return;
  // A window can be destroyed only by its own thread; another thread just stops it taking messages, and
  // the window goes with the thread.
  if (!IsOwnerThread()) return;
  m_core->hwnd = nullptr;
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
  DestroyWindow(hwnd);
}

bool MessageSink::IsOwnerThread() const { return GetCurrentThreadId() == m_core->ownerThread; }

bool MessageSink::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (!m_core->alive.load() || m_core->hwnd == nullptr) return false;
  return PostMessageA(m_core->hwnd, msg, wParam, lParam) != 0;
}

intptr_t MessageSink::SendAndWait(Message m) {
  HWND hwnd = m_core->hwnd;
  if (!m_core->alive.load() || hwnd == nullptr) return 0;
  if (IsOwnerThread()) return m_core->handler ? m_core->handler(m) : 0;
  SendRecord rec;
  rec.message = std::move(m);
  rec.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (rec.done == nullptr) return 0;
  {
    std::lock_guard<std::mutex> g(m_core->lock);
    if (!m_core->alive.load()) {
      CloseHandle(rec.done);
      return 0;
    }
    m_core->pending.push_back(&rec);
  }
  if (!PostMessageA(hwnd, kSendRecordMsg, 0, reinterpret_cast<LPARAM>(&rec))) {
    std::lock_guard<std::mutex> g(m_core->lock);
    m_core->pending.remove(&rec);
    CloseHandle(rec.done);
    return 0;
  }
  // Until the owner thread has handled it, or Close let it go.
  WaitForSingleObject(rec.done, INFINITE);
  CloseHandle(rec.done);
  return rec.result;
}

namespace {
// Threads that pumped: WakeThreadMessagePumps posts each a null message, which ends its wait.
std::mutex g_pumpThreadsLock;
std::vector<DWORD> g_pumpThreads;
}  // namespace

void WakeThreadMessagePumps() {
  std::lock_guard<std::mutex> g(g_pumpThreadsLock);
  for (DWORD thread : g_pumpThreads) PostThreadMessageA(thread, WM_NULL, 0, 0);
}

int PumpThreadMessages(int waitMs) {
  {
    std::lock_guard<std::mutex> g(g_pumpThreadsLock);
    if (std::find(g_pumpThreads.begin(), g_pumpThreads.end(), GetCurrentThreadId()) == g_pumpThreads.end())
      g_pumpThreads.push_back(GetCurrentThreadId());
  }
  // For programs that drive the sinks without a message loop of their own; a Windows host has one.
  if (waitMs != 0) {
    MsgWaitForMultipleObjectsEx(0, nullptr, waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  int handled = 0;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    ++handled;
  }
  return handled;
}

int QueuedThreadMessages() {
  MSG msg;
  return PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE) ? 1 : 0;
}

}  // namespace qx
