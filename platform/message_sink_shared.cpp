// The system-independent part of MessageSink: a post or a send as a Message, and the text of a copy-data
// record. The queues and windows are the twins' (message_sink.cpp, message_sink_win32.cpp).
#include "platform/message_sink_shared.h"

#include "platform/message_sink.h"

namespace qx {

namespace message_sink_detail {

std::string CopyDataText(const char* p, size_t n) {
  if (p == nullptr) return {};
  while (n > 0 && p[n - 1] == '\0') --n;
  return std::string(p, n);
}

}  // namespace message_sink_detail

intptr_t MessageSink::Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  Message m;
  m.msg = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  return SendAndWait(std::move(m));
}

intptr_t MessageSink::SendCopyData(uintptr_t copyClass, const char* text) {
  Message m;
  m.msg = kWmCopyData;
  m.copyClass = copyClass;
  m.text = text ? text : "";
  return SendAndWait(std::move(m));
}

}  // namespace qx
