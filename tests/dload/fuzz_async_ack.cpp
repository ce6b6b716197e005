// Feeds arbitrary answer frames to the pipelined write's window (no I/O, no clock): whatever the phone
// answers, the window must end, never offer a packet past the image or out of order, and report success
// only when every packet it sent was acknowledged.
//
// Input: byte 0 = packets of the image (1..40), byte 1 = length of the last packet in 64-byte units (0 =
// full), byte 2 = the window (1..16); then answer items, each for the wait the host is in:
//   c & 0x80: an acknowledgement record 50 10 + the next 13 bytes (sequence, step, error, NAND error)
//   else:     a frame of (c & 0x3F) bytes that follow
//   c & 0x40: this item ends the answer to the current wait
#include <cstdlib>
#include <optional>
#include <vector>

#include "dload/async_window.h"
#include "tests/support/files.h"

namespace {

using qxtest::Bytes;
constexpr uint32_t kPacketLen = 16384;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t packets = 1 + data[0] % 40;
  const uint32_t tail = data[1] ? data[1] * 64u : kPacketLen;
  const uint32_t imageSize = (packets - 1) * kPacketLen + tail;
  const uint32_t window = 1 + data[2] % 16;

  std::vector<std::vector<Bytes>> answers(1);
  for (size_t i = 3; i < size;) {
    const uint8_t c = data[i++];
    Bytes frame;
    if (c & 0x80) {
      frame = {0x50, 0x10};
      const size_t n = std::min<size_t>(13, size - i);
      frame.insert(frame.end(), data + i, data + i + n);
      i += n;
    } else {
      const size_t n = std::min<size_t>(c & 0x3F, size - i);
      frame.assign(data + i, data + i + n);
      i += n;
    }
    if (!frame.empty()) answers.back().push_back(std::move(frame));
    if (c & 0x40) answers.emplace_back();
  }

  CAsyncWindow w(imageSize, kPacketLen, window);
  size_t answer = 0;
  int64_t expectSeq = 0;
  uint32_t expectOffset = 0;
  // Every step either sends, or takes one answer (an empty one once the script is used up): bounded by
  // the packets plus the idle limit plus the answers given.
  const size_t bound = 2 * (w.PacketCount() + CAsyncWindow::kMaxIdleAnswers + answers.size()) + 8;
  for (size_t steps = 0;; ++steps) {
    if (steps > bound) std::abort();  // the window never ends
    const CAsyncWindow::EStep s = w.Next();
    if (s == CAsyncWindow::EStep::Done || s == CAsyncWindow::EStep::Failed) break;
    if (s == CAsyncWindow::EStep::Send) {
      const ST_ASYNC_PACKET p = w.Packet();
      if (static_cast<int64_t>(p.dwSeq) != expectSeq || p.dwOffset != expectOffset) std::abort();  // a gap
      if (p.dwLen == 0 || p.dwOffset > imageSize || p.dwLen > imageSize - p.dwOffset) std::abort();
      if ((p.dwKind == ASYNC_KIND_FINAL) != (p.dwOffset + p.dwLen == imageSize)) std::abort();
      expectOffset += p.dwLen;
      ++expectSeq;
      w.OnSent();
      continue;
    }
    // A wait: the next scripted answer's records, the frames that are none dropped as the loop drops them.
    std::vector<ST_ACK_RECORD> records;
    if (answer < answers.size())
      for (const Bytes& f : answers[answer])
        if (const auto r = DecodeAckRecord(f)) records.push_back(*r);
    ++answer;
    const int64_t before = w.AckedCount();
    const uint32_t newly = w.OnAnswer(records);
    if (w.AckedCount() != before + newly || w.AckedCount() > w.SentCount()) std::abort();
  }
  if (w.Next() == CAsyncWindow::EStep::Done) {
    if (w.AckedCount() != w.PacketCount() || w.SentCount() != w.PacketCount()) std::abort();
    if (expectOffset != imageSize) std::abort();
  }
  return 0;
}
