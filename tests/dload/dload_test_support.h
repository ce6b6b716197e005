// Shared by the download-mode tests: images placed in the image table, a private log file to check log
// lines in, and the progress positions and texts the host would receive.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "container/image_table.h"
#include "log/st_log_file.h"
#include "platform/message_sink.h"
#include "plugin/msg_output.h"
#include "tests/link/test_support.h"

namespace dltest {

using Bytes = std::vector<uint8_t>;

// Puts bytes into the image table entry of nType as a loaded image.
inline void SetImage(int nType, const Bytes& data) {
  FreeImage(nType);
  std::lock_guard<std::mutex> lock(g_csImageTable);
  ST_IMAGE_ENTRY& e = g_ImageTable[nType];
  e.pData = data.empty() ? nullptr : new uint8_t[data.size()];
  if (!data.empty()) std::memcpy(e.pData, data.data(), data.size());
  e.dwSize = static_cast<uint32_t>(data.size());
  e.bLoaded = 1;
}

// An image the table keeps in a file: no bytes in memory, its size, and the file's path.
inline void SetFileImage(int nType, const std::string& path, uint32_t size) {
  FreeImage(nType);
  {
    std::lock_guard<std::mutex> lock(g_csImageTable);
    ST_IMAGE_ENTRY& e = g_ImageTable[nType];
    e.pData = nullptr;
    e.dwSize = size;
    e.bLoaded = 1;
  }
  ASSERT_TRUE(SetImageFile(nType, path));
}

// Image bytes that differ at every offset, with flag and escape bytes among them.
inline Bytes Pattern(size_t n, uint32_t seed = 1) {
  Bytes v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
    if (i % 97 == 0) v[i] = 0x7E;
    if (i % 89 == 0) v[i] = 0x7D;
  }
  return v;
}

// A temporary device folder (setting device_dir) with the process log redirected into it, and marks in
// the log so that a check sees only the lines of the step under test.
class TempLog : public qxtest::TempStation {
 public:
  // Log written since the last Mark().
  std::string Since() const { return Log().substr(m_mark); }
  void Mark() { m_mark = Log().size(); }
  bool Has(const std::string& line) const { return Since().find(line) != std::string::npos; }

 private:
  size_t m_mark = 0;
};

// The dialog side: texts and progress positions posted to a message sink on the test's thread.
class HostWindow {
 public:
  static constexpr uint32_t kStepMsg = qx::kWmApp + 5;
  HostWindow()
      : m_sink([this](const qx::Message& m) {
          if (m.msg == qx::kWmCopyData) texts.push_back(m.text);
          if (m.msg == kStepMsg) positions.push_back(static_cast<int>(m.lParam));
          return intptr_t{0};
        }) {}
  // Binds the output to this window with progress on (command sets' Init turns progress off).
  void Attach(CMsgOutput& out) { out.SetTarget(&m_sink, kStepMsg, 0); }
  void Pump() { qx::PumpThreadMessages(0); }
  void Clear() {
    Pump();
    texts.clear();
    positions.clear();
  }
  // Positions of the last progress phase rise one by one from 0.
  ::testing::AssertionResult RiseWithoutGap() {
    Pump();
    if (positions.empty()) return ::testing::AssertionFailure() << "no progress";
    size_t start = 0;
    for (size_t i = 0; i < positions.size(); ++i)
      if (positions[i] == 0) start = i;
    if (positions.size() - start < 2) return ::testing::AssertionFailure() << "no progress step";
    for (size_t i = start + 1; i < positions.size(); ++i)
      if (positions[i] != positions[i - 1] + 1)
        return ::testing::AssertionFailure() << "position " << positions[i] << " after " << positions[i - 1];
    return ::testing::AssertionSuccess();
  }
  int Last() {
    Pump();
    return positions.empty() ? -1 : positions.back();
  }

  std::vector<std::string> texts;
  std::vector<int> positions;

 private:
  qx::MessageSink m_sink;
};

}  // namespace dltest
