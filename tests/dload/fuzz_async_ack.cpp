// Feeds arbitrary acknowledgement frames to the pipelined write over a pseudo-terminal. Whatever the
// phone answers, the write must end, leave the exchange's controls cleared, never send a packet past
// the image or with bytes other than the image's.
//
// Input: byte 0 = packets of the image (1..40), byte 1 = length of the last packet (0 = full); then
// answer items, each for the packet the phone takes next:
//   c & 0x80: an acknowledgement record 50 10 + the next 13 bytes (sequence, step, error, NAND error)
//   else:     a frame of (c & 0x3F) bytes that follow
//   c & 0x40: this item ends the answer to the current packet
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "container/image_table.h"
#include "dload/dload_comm.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "tests/dload/script_phone.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kCom = 43;

std::filesystem::path Setup() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("qxfuzz-dload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    g_nTransportMode = 1;
    qx::GetSettings().Set("device_dir", d.string());
    qx::GetSettings().Set("min_protocol_timeout_ms", "2");
    qx::SetTimeScale(0.0001);
    CSTLogFile* log = GetLogFile();
    log->Close();
    log->Open((d / "fuzz_log.txt").string().c_str());
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path dir = Setup();
  if (size < 2) return 0;
  const uint32_t packets = 1 + data[0] % 40;
  const uint32_t tail = data[1] ? data[1] * 64u : 16384u;
  const size_t imageSize = (packets - 1) * size_t{16384} + tail;

  std::vector<std::vector<Bytes>> answers(1);
  for (size_t i = 2; i < size;) {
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

  Bytes image(imageSize);
  for (size_t i = 0; i < imageSize; ++i) image[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  FreeImage(IMAGE_AMSS);
  {
    std::lock_guard<std::mutex> lock(g_csImageTable);
    ST_IMAGE_ENTRY& e = g_ImageTable[IMAGE_AMSS];
    e.pData = new uint8_t[imageSize];
    std::memcpy(e.pData, image.data(), imageSize);
    e.dwSize = static_cast<uint32_t>(imageSize);
    e.bLoaded = 1;
  }

  dltest::CScriptPhone phone(dir, kCom, imageSize);
  if (!phone.Ok()) return 0;
  phone.Serve([&](const dltest::SPacket&, size_t index) {
    return index < answers.size() ? answers[index] : std::vector<Bytes>{};
  });
  CHdlcComm hdlc;
  if (hdlc.Open(kCom) != 1) return 0;
  hdlc.SetCommMode(COMM_MODE_DLOAD);
  CDloadExComm dl;
  dl.Init(&hdlc, nullptr, nullptr);
  const bool ok = dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS);
  hdlc.Close();
  phone.Stop();

  if (hdlc.m_nTxSeq || hdlc.m_nRxFrames || hdlc.m_bNoWait || hdlc.m_bNoSend || hdlc.m_bSkipDummy) abort();
  if (phone.Overruns() != 0) abort();
  // A scripted phone may acknowledge packets it has not read yet, or never gets (a frame cut by a write
  // time-out at this time scale), so success proves nothing here; what it did get must be the image's
  // bytes at their place.
  (void)ok;
  const Bytes got = phone.Image();
  for (const auto& p : phone.Packets())
    if (std::memcmp(got.data() + p.offset, image.data() + p.offset, p.len) != 0) abort();
  return 0;
}
