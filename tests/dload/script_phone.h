// A scripted download-mode phone for the pipelined write: the master side of a pseudo-terminal published
// as <dir>/COM<n>, which takes the host's 50 10 packets (first form, stuffed frames), keeps their data,
// and answers each packet with the frames a script gives. Frames can also be sent on their own, for
// acknowledgements that come while the host only waits. Used by the tests and by the fuzz target.
#pragma once

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/async.h"
#include "platform/bytes.h"
#include "platform/serial_port.h"

namespace dltest {

struct SPacket {
  uint32_t offset = 0, len = 0, seq = 0, kind = 0;
  bool padClean = true;  // every byte after the data is 0
};

// The 15-byte acknowledgement record.
inline std::vector<uint8_t> AckRecord(uint32_t seq, uint32_t step, uint32_t err = 0, uint8_t nand = 0) {
  std::vector<uint8_t> r(15, 0);
  r[0] = 0x50;
  r[1] = 0x10;
  qx::PutLe32(&r[2], seq);
  qx::PutLe32(&r[6], step);
  qx::PutLe32(&r[10], err);
  r[14] = nand;
  return r;
}

class CScriptPhone {
 public:
  // answer(packet, index) gives the payloads of the frames to send back (may be empty).
  using Script = std::function<std::vector<std::vector<uint8_t>>(const SPacket&, size_t)>;

  CScriptPhone(const std::filesystem::path& dir, int nCom, size_t imageSize) : m_image(imageSize, 0) {
    m_fd = qx::PtyOpenMaster(&m_slave);
    m_link = dir / ("COM" + std::to_string(nCom));
    std::error_code ec;
    std::filesystem::remove(m_link, ec);
    std::filesystem::create_symlink(m_slave, m_link, ec);
  }
  ~CScriptPhone() {
    Stop();
    if (m_fd >= 0) qx::SerialClose(m_fd);
    std::error_code ec;
    std::filesystem::remove(m_link, ec);
  }
  bool Ok() const { return m_fd >= 0; }
  void Serve(Script script) {
    m_script = std::move(script);
    m_run = true;
    m_thread = std::thread([this] { Loop(); });
  }
  void Stop() {
    m_run = false;
    if (m_thread.joinable()) m_thread.join();
  }
  // Sends frames now, from the calling thread.
  void SendFrames(const std::vector<std::vector<uint8_t>>& payloads) {
    std::vector<uint8_t> out;
    for (const auto& p : payloads) Frame(p, out);
    std::lock_guard<std::mutex> g(m_writeLock);
    if (!out.empty()) qx::SerialWrite(m_fd, out.data(), out.size(), 5000);
  }
  std::vector<SPacket> Packets() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_packets;
  }
  std::vector<uint8_t> Image() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_image;
  }
  // Packets that reached past the image or carried bytes after their data.
  int Overruns() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_overruns;
  }

 private:
  static void Frame(const std::vector<uint8_t>& p, std::vector<uint8_t>& out) {
    CAsync a;
    a.ComputeTxCRC(p.data(), static_cast<int>(p.size()), 1, 0);
    out.insert(out.end(), a.m_pTxBuf, a.m_pTxBuf + a.m_nTxLen);
  }
  void Loop() {
    CAsync rx;
    std::vector<uint8_t> buf(16384);
    while (m_run) {
      if (qx::SerialWaitReadable(m_fd, 5) != qx::PollStatus::kReadable) continue;
      const auto r = qx::SerialRead(m_fd, buf.data(), buf.size());
      if (r.status != qx::IoStatus::kOk || r.n == 0) continue;
      size_t off = 0;
      while (off < r.n) {
        size_t used = 0;
        const auto ev = rx.FeedRx(buf.data() + off, r.n - off, &used);
        off += used;
        if (ev != CAsync::RX_GOOD) continue;
        const auto p = rx.RxPayload();
        if (p.size() != 16464 || p[0] != 0x50 || p[1] != 0x10) continue;
        SPacket pk;
        pk.offset = qx::GetLe32(&p[2]);
        pk.len = qx::GetLe16(&p[6]);
        pk.seq = qx::GetLe32(&p[8]);
        pk.kind = qx::GetLe32(&p[12]);
        for (size_t i = 16 + pk.len; i < p.size(); ++i) pk.padClean = pk.padClean && p[i] == 0;
        size_t index = 0;
        {
          std::lock_guard<std::mutex> g(m_lock);
          if (!qx::InBounds(m_image.size(), pk.offset, pk.len) || !pk.padClean || pk.len > 16384)
            ++m_overruns;
          else
            std::memcpy(&m_image[pk.offset], &p[16], pk.len);
          index = m_packets.size();
          m_packets.push_back(pk);
        }
        SendFrames(m_script(pk, index));
      }
    }
  }

  int m_fd = -1;
  std::string m_slave;
  std::filesystem::path m_link;
  Script m_script;
  std::atomic<bool> m_run{false};
  std::thread m_thread;
  std::mutex m_lock, m_writeLock;
  std::vector<SPacket> m_packets;
  std::vector<uint8_t> m_image;
  int m_overruns = 0;
};

}  // namespace dltest
