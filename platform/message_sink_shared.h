// What the message sink twins (message_sink.cpp, message_sink_win32.cpp) share besides message_sink.h.
// Only the platform layer and its tests include this header.
#pragma once

#include <cstddef>
#include <string>

namespace qx::message_sink_detail {

// The text a WM_COPYDATA record carries: the sender's NUL-terminated bytes, never read past their count n,
// without the terminating NULs (a sender may count them or not). p may be null (empty text).
std::string CopyDataText(const char* p, size_t n);

}  // namespace qx::message_sink_detail
