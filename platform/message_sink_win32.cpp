// The port instance's hidden window on Windows: a message-only window created on the thread that makes the
// sink, so the host's own message loop on that thread delivers every report. Posted messages queue in the
// thread's message queue in order; a sent message (SendMessage, also WM_COPYDATA) makes the sending worker
// wait until the window procedure has handled it, and Windows delivers a cross-thread send only while the
// owner thread is in GetMessage, PeekMessage or another waiting call, so it never runs in the middle of
// other code. After Close the window is gone: posts fail, and sends return 0 at once.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/message_sink.h"

namespace qx {

struct MessageSink::Core {
  HWND hwnd = nullptr;
  DWORD ownerThread = 0;
  Handler handler;
  std::atomic<bool> alive{true};
};

namespace {

constexpr const char* kClassName = "QxPortInstanceWindow";

// The sink's messages: the download code's own (WM_USER and up) and the texts (WM_COPYDATA). Messages
// the system sends to every window go to the default procedure.
bool IsSinkMessage(UINT msg) { return msg == WM_COPYDATA || msg >= WM_USER; }

LRESULT CALLBACK SinkWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* core = reinterpret_cast<MessageSink::Core*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (core == nullptr || !IsSinkMessage(msg)) return DefWindowProcA(hwnd, msg, wParam, lParam);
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
    // The sender's buffer holds a NUL-terminated text; never read past cbData.
    const char* p = static_cast<const char*>(cds->lpData);
    size_t n = p ? cds->cbData : 0;
    while (n > 0 && p[n - 1] == '\0') --n;
    m.text.assign(p ? p : "", n);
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
    m_core->hwnd = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  if (m_core->hwnd == nullptr) {
    m_core->alive = false;
    return;
  }
  SetWindowLongPtrA(m_core->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(m_core.get()));
}

MessageSink::~MessageSink() { Close(); }

void MessageSink::Close() {
  m_core->alive = false;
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

intptr_t MessageSink::Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  Message m;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  return SendMessage(std::move(m));
}

intptr_t MessageSink::SendCopyData(uintptr_t copyClass, const char* text) {
  Message m;
  m.msg = kWmCopyData;
  m.copyClass = copyClass;
  m.text = text ? text : "";
  return SendMessage(std::move(m));
}

intptr_t MessageSink::SendMessage(Message m) {
  HWND hwnd = m_core->hwnd;
  if (!m_core->alive.load() || hwnd == nullptr) return 0;
  if (m.msg == kWmCopyData) {
    COPYDATASTRUCT cds{};
    cds.dwData = m.copyClass;
    cds.cbData = static_cast<DWORD>(m.text.size() + 1);
    cds.lpData = const_cast<char*>(m.text.c_str());
    return ::SendMessageA(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  }
  return ::SendMessageA(hwnd, m.msg, m.wParam, m.lParam);
}

int PumpThreadMessages(int waitMs) {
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
