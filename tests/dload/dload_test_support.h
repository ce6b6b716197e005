// Shared by the download-mode tests: images placed in the image table, a private log file to check log
// lines in, the progress positions and texts the host would receive, and the command sets of one port
// against a scripted phone on an in-memory line and a virtual clock (the unit tier).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "container/image_table.h"
#include "dload/dload_comm.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/message_sink.h"
#include "plugin/msg_output.h"
#include "support/exchange.h"
#include "support/images.h"
#include "support/loopback_phone.h"
#include "support/station.h"

namespace dltest {

using qxtest::Bytes;
using Frames = std::vector<Bytes>;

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
  ASSERT_TRUE(qxtest::PutFileImage(nType, path, size));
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

// The 15-byte acknowledgement record of the pipelined write, as the phone sends it.
inline Bytes AckRecord(uint32_t seq, uint32_t step, uint32_t err = 0, uint8_t nand = 0) {
  Bytes r(15, 0);
  r[0] = 0x50;
  r[1] = 0x10;
  qx::PutLe32(&r[2], seq);
  qx::PutLe32(&r[6], step);
  qx::PutLe32(&r[10], err);
  r[14] = nand;
  return r;
}

// A pipelined packet as the phone reads it: the 16464-byte form (16-bit length, 16-byte header) or the
// 16914-byte form (32-bit length, 18-byte header); nullopt for any other request.
struct SPacket {
  uint32_t offset = 0, len = 0, seq = 0, kind = 0;
  bool bNew = false;
  bool padClean = true;  // every byte after the data is 0
  std::span<const uint8_t> data;
};
inline std::optional<SPacket> ReadPacket(const Bytes& p) {
  if (p.size() < 2 || p[0] != 0x50 || p[1] != 0x10 || (p.size() != 16464 && p.size() != 16914)) return {};
  SPacket pk;
  pk.bNew = p.size() == 16914;
  const size_t header = pk.bNew ? 18 : 16;
  pk.offset = qx::GetLe32(&p[2]);
  pk.len = pk.bNew ? qx::GetLe32(&p[6]) : qx::GetLe16(&p[6]);
  pk.seq = qx::GetLe32(&p[pk.bNew ? 10 : 8]);
  pk.kind = qx::GetLe32(&p[pk.bNew ? 14 : 12]);
  if (pk.len > p.size() - header) {
    pk.padClean = false;
    return pk;
  }
  for (size_t i = header + pk.len; i < p.size(); ++i) pk.padClean = pk.padClean && p[i] == 0;
  pk.data = std::span<const uint8_t>(p).subspan(header, pk.len);
  return pk;
}

// The download-mode command sets of COM41 against a phone on an in-memory line, with a virtual clock:
// every request is answered at once on the test's thread by a script (the frames it returns, each
// framed), so a silence costs the exchange's time-outs in virtual time only.
class DloadLineTest : public ::testing::Test {
 protected:
  static constexpr int kCom = 41;
  using Script = std::function<Frames(const Bytes& req, int index)>;

  void SetUp() override {
    g_nTransportMode = 1;
    ResetImageTable();
    Reopen();
  }
  // A fresh line and exchange: nothing of an earlier session is left queued on either side.
  void Reopen() {
    hdlc.Close();
    phone = std::make_unique<qxtest::LoopbackPhone>(hdlc.Port());
    ASSERT_EQ(hdlc.Open(kCom), 1);
    hdlc.SetCommMode(COMM_MODE_DLOAD);
    hdlc.SetFrameMode(0);
    dl.Init(hdlc.Comm(), &out, nullptr);
  }
  void TearDown() override {
    hdlc.Close();
    ResetImageTable();
  }
  // Answers each request with the frames script gives (none: silence). Raw requests are taken too.
  void Serve(Script script) {
    phone->TakeRawFrames(true);
    phone->ServeRaw([this, script = std::move(script)](const Bytes& req, int i) {
      m_bInScript = true;
      const Frames frames = script(req, i);
      m_bInScript = false;
      if (!frames.empty()) phone->Send(Raw(frames));
      // What the script sent for later goes behind its answer.
      for (auto& [bytes, ms] : m_later) phone->Send(bytes, ms);
      m_later.clear();
      return Bytes{};
    });
  }
  // Frames on the line nMs virtual milliseconds from now (behind the answer being made, when called from
  // a script), whatever the host is doing then.
  void Later(const Frames& frames, uint32_t nMs) {
    if (m_bInScript)
      m_later.emplace_back(Raw(frames), nMs);
    else
      phone->Send(Raw(frames), nMs);
  }
  static Bytes Raw(const Frames& frames) {
    Bytes raw;
    for (const Bytes& f : frames) {
      const Bytes framed = qxtest::Frame(f);
      raw.insert(raw.end(), framed.begin(), framed.end());
    }
    return raw;
  }
  std::vector<Bytes> Requests() const { return phone->Requests(); }
  // Requests whose first bytes are `head`.
  int CountOf(const Bytes& head) const {
    int n = 0;
    for (const Bytes& r : phone->Requests())
      n += r.size() >= head.size() && std::equal(head.begin(), head.end(), r.begin());
    return n;
  }

  qx::VirtualClock clock;
  TempLog log;  // also the device folder
  qxtest::Exchange hdlc;
  std::unique_ptr<qxtest::LoopbackPhone> phone;
  CMsgOutput out;
  HostWindow window;
  CDloadExComm dl;

 private:
  bool m_bInScript = false;
  std::vector<std::pair<Bytes, uint32_t>> m_later;
};

}  // namespace dltest
