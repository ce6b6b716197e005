// The host's NAND writes to an emulated phone in another process, over a pseudo-terminal:
//
//   bench_dload [--mib N] [--pairs P] [--link-only|--no-link] [--block-only|--pipelined-only]
//
// The machine may be shared, so every figure is taken in pairs: the reference and the measured run one
// after the other, alternately first (ABAB...), and each pair gives one ratio; the median of the P ratios
// (default 5) is reported with the least and the largest.
//
// - Unlimited pseudo-terminal: each method (the pipelined write of both forms, the block-by-block write)
//   against the raw pseudo-terminal rate (16 KiB writes, one process each side), measured right beside it.
// - USB full-speed link model (1.2 MB/s, 1 ms turnaround): the pipelined forms against the link rate; the
//   block-by-block write and a minimal stop-and-wait driver of the same blocks, in pairs, each against
//   its stop-and-wait floor (the bytes over the link rate plus 1 ms per exchange).
//
// CPU per MiB is the writing thread's own (user + system; the phone runs in a child), write() calls per
// packet are that thread's (the first form's per-packet log line included), and the peak resident set
// is the process's during the write. The phone's CPU per MiB is its whole process's (set-up included).
// The load averages at the start and the end are printed with the figures.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "container/image_table.h"
#include "dload/dload_comm.h"
#include "emulator/dload_protocol.h"
#include "emulator/phone.h"
#include "link/async.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"
#include "support/exchange.h"
#include "support/images.h"

namespace {

using qxbench::Median;
using qxbench::Spread;

namespace fs = std::filesystem;
constexpr int kCom = 41;
constexpr double kLinkRate = 1200000.0;

// CPU of the calling thread: the write runs on it, and the resident-set sampler must not count.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The machine's load averages, as a text for the figures' lines.
std::string LoadText() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "load average unknown";
  char t[80];
  std::snprintf(t, sizeof t, "load average %.1f %.1f %.1f", l[0], l[1], l[2]);
  return t;
}

// Current resident set (KiB), from /proc.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// write() calls of the calling thread so far (/proc/thread-self/io).
long ThreadWrites() {
  std::ifstream f("/proc/thread-self/io");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("syscw:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Raw pseudo-terminal throughput: 16 KiB writes from this process, a child reading the master side.
double RawPtyRate(size_t total) {
  std::string slave;
  const int master = qx::PtyOpenMaster(&slave);
  if (master < 0) return 0;
  int err = 0;
  const int fd = qx::SerialOpen(slave, &err);
  if (fd < 0) return 0;
  qx::SerialConfigure(fd, 115200, 8, 0, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    while (got < total) {
      const ssize_t n = read(master, buf.data(), buf.size());
      if (n > 0)
        got += static_cast<size_t>(n);
      else if (n < 0 && errno != EINTR && errno != EAGAIN)
        _exit(1);
    }
    _exit(0);
  }
  close(master);
  std::vector<uint8_t> chunk(16384, 0x5A);
  const uint64_t t0 = qx::RealMs();
  for (size_t sent = 0; sent < total; sent += chunk.size())
    if (qx::SerialWrite(fd, chunk.data(), chunk.size(), 10000).status != qx::IoStatus::kOk) break;
  int status = 0;
  waitpid(pid, &status, 0);
  const uint64_t ms = qx::RealMs() - t0;
  qx::SerialClose(fd);
  return ms ? static_cast<double>(total) * 1000.0 / static_cast<double>(ms) : 0;
}

// A phone in download mode in a child process, until it is killed.
pid_t StartPhone(const fs::path& dir, bool newForm, bool usbLink) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  qx::emu::PhoneOptions o;
  o.comPort = kCom;
  o.deviceDir = dir.string();
  o.startMode = qx::emu::PhoneMode::Download;
  if (usbLink) o.link = {1200000, 1};
  qx::emu::CEmuPhone phone(o);
  {
    auto lock = phone.Model().Lock();
    phone.Model().params.dwPacketParam = newForm ? 0x4200 : 0x4000;
  }
  std::string err;
  if (!phone.Start(&err)) _exit(1);
  for (;;) pause();
}

// The killed phone cannot unpublish its port: remove it, so the next phone's is not mistaken for it.
// Returns the CPU seconds the phone's process used in its life (user + system).
double StopPhone(pid_t pid, const fs::path& dir) {
  kill(pid, SIGKILL);
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  std::error_code ec;
  for (const char* suffix : {"", ".name"}) fs::remove(dir / ("COM" + std::to_string(kCom) + suffix), ec);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void PutImage(int nType, const std::vector<uint8_t>& data) {
  FreeImage(nType);
  std::lock_guard<std::mutex> lock(g_csImageTable);
  ST_IMAGE_ENTRY& e = g_ImageTable[nType];
  e.pData = new uint8_t[data.size()];
  std::memcpy(e.pData, data.data(), data.size());
  e.dwSize = static_cast<uint32_t>(data.size());
  e.bLoaded = 1;
}

// The image read from its file into the table's own buffer, as the loader keeps an image in memory.
void PutMemoryImage(int nType, const std::string& path, uint32_t size) {
  FreeImage(nType);
  std::lock_guard<std::mutex> lock(g_csImageTable);
  ST_IMAGE_ENTRY& e = g_ImageTable[nType];
  e.pData = new uint8_t[size];
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(e.pData), size);
  e.dwSize = size;
  e.bLoaded = 1;
}

enum class Method { kPipelined, kPipelinedNew, kBlock };

struct Result {
  bool ok = false;
  double rate = 0;  // image bytes per second
  double cpuPerMiB = 0;
  double phoneCpuPerMiB = 0;  // the emulated phone's process, set-up included
  long peakKiB = 0;
  long rssBeforeKiB = 0;
  double writesPerPacket = 0;
  double floorSeconds = 0;  // block write on the link model: its stop-and-wait floor
  double seconds = 0;
};

Result Run(const fs::path& dir, Method m, bool usbLink, size_t size) {
  Result r;
  const pid_t pid = StartPhone(dir, m == Method::kPipelinedNew, usbLink);
  const fs::path port = dir / ("COM" + std::to_string(kCom));
  for (int i = 0; i < 500 && !fs::exists(port); ++i) usleep(10000);
  usleep(100000);  // the phone publishes its port before it serves it
  qxtest::Exchange hdlc;
  CDloadExComm dl;
  if (hdlc.Open(kCom) == 1) {
    hdlc.SetCommMode(COMM_MODE_DLOAD);
    dl.Init(hdlc.Comm(), nullptr, nullptr);
    std::vector<uint8_t> table(512, 0x11);
    PutImage(IMAGE_PARTITION_TBL, table);
    // The phone's programmer takes commands once unlocked with the security code, as the phone
    // operations do right after the switch to download mode.
    const bool ready = dl.DloadUnlock(qx::GetSettings().SecurityCode()) && dl.GetParameters() &&
                       dl.SetTrustedMode(1) && dl.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 0) &&
                       dl.NandFlashImageInit(IMAGE_AMSS);
    if (ready) {
      r.rssBeforeKiB = RssKiB();
      // Resident set sampled through the write: the peak of the write itself, not of the set-up.
      std::atomic<bool> sampling{true};
      std::atomic<long> peak{r.rssBeforeKiB};
      std::thread sampler([&] {
        while (sampling) {
          peak = std::max(peak.load(), RssKiB());
          usleep(5000);
        }
      });
      const double cpu0 = CpuSeconds();
      const long w0 = ThreadWrites();
      const uint64_t t0 = qx::RealMs();
      r.ok = m == Method::kBlock          ? dl.NandFlashWrite(IMAGE_AMSS)
             : m == Method::kPipelinedNew ? dl.Dl_AsyncOptimizeWrite_New(IMAGE_AMSS)
                                          : dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS);
      if (m == Method::kBlock) r.ok = r.ok && dl.NandFlashFinalize();
      const uint64_t ms = qx::RealMs() - t0;
      r.seconds = static_cast<double>(ms) / 1000.0;
      r.cpuPerMiB = (CpuSeconds() - cpu0) / (static_cast<double>(size) / (1 << 20));
      const double packets = static_cast<double>(size) / (m == Method::kBlock ? 4096 : 16384);
      r.writesPerPacket = static_cast<double>(ThreadWrites() - w0) / packets;
      r.rate = ms ? static_cast<double>(size) * 1000.0 / static_cast<double>(ms) : 0;
      sampling = false;
      sampler.join();
      r.peakKiB = peak;
    }
  }
  hdlc.Close();
  r.phoneCpuPerMiB = StopPhone(pid, dir) / (static_cast<double>(size) / (1 << 20));
  return r;
}

// The block-by-block write as a minimal driver does it: the same requests and framing as the host's
// (stuffed frames, 4 KiB blocks, a program step every 16 KiB), each sent when the previous one was
// acknowledged, waiting in poll. Its floor counts the bytes both ways and 1 ms per exchange.
Result MinimalBlockWrite(const fs::path& dir, size_t size, const std::string& file) {
  namespace dl = qx::emu::dload;
  Result r;
  const pid_t pid = StartPhone(dir, false, true);
  const fs::path port = dir / ("COM" + std::to_string(kCom));
  for (int i = 0; i < 500 && !fs::exists(port); ++i) usleep(10000);
  usleep(100000);
  int err = 0;
  const int fd = qx::SerialOpen(port.string(), &err);
  std::vector<uint8_t> img(size);
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(img.data()), static_cast<long>(size));
  if (fd >= 0 && qx::SerialConfigure(fd, 115200, 8, 0, 0)) {
    CAsync tx, rx;
    std::vector<uint8_t> pending;
    size_t bytes = 0, exchanges = 0;
    const auto xfer = [&](const std::vector<uint8_t>& req) {
      tx.ComputeTxCRC(req.data(), static_cast<int>(req.size()), 0, 1);
      bytes += static_cast<size_t>(tx.m_nTxLen);
      ++exchanges;
      if (qx::SerialWrite(fd, tx.m_pTxBuf, static_cast<size_t>(tx.m_nTxLen), 10000).status !=
          qx::IoStatus::kOk)
        return false;
      for (;;) {
        if (!pending.empty()) {
          size_t used = 0;
          const auto ev = rx.FeedRx(pending.data(), pending.size(), &used);
          pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
          if (ev == CAsync::RX_GOOD) {
            bytes += rx.LastAssembled().size() + 1;  // with its leading flag
            const auto p = rx.RxPayload();
            return p.size() == 1 && p[0] == dl::DLOAD_ACK_F;
          }
          if (ev == CAsync::RX_BAD) return false;
          continue;
        }
        if (qx::SerialWaitReadable(fd, 5000) != qx::PollStatus::kReadable) return false;
        uint8_t buf[4096];
        const qx::IoResult k = qx::SerialRead(fd, buf, sizeof buf);
        pending.insert(pending.end(), buf, buf + k.n);
      }
    };
    std::vector<uint8_t> table(4 + dl::kHeaderImageSize, 0x11);
    table[0] = dl::DLOAD_NAND_PARTITION_F, table[1] = 2, table[2] = 0, table[3] = 0;
    std::vector<uint8_t> unlock{dl::DLOAD_UNLOCK_F};
    const auto code = qx::GetSettings().SecurityCode();
    unlock.insert(unlock.end(), code.begin(), code.end());
    bool ok = xfer(unlock) && xfer({dl::DLOAD_NAND_SEC_MODE, 1}) && xfer(table) &&
              xfer({dl::DLOAD_NAND_IMAGE_INIT_F, 5, 0, 0, 0});
    bytes = exchanges = 0;
    const uint64_t t0 = qx::RealMs();
    uint32_t nand = g_ImageType[IMAGE_AMSS].dwNandAddr;
    for (size_t off = 0; ok && off < size; off += 0x4000) {
      const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(0x4000, size - off));
      for (uint32_t ram = 0; ok && ram < chunk; ram += 0x1000) {
        const uint32_t n = std::min<uint32_t>(0x1000, chunk - ram);
        std::vector<uint8_t> b(dl::kWriteHeader + 0x1000, 0);
        b[0] = dl::DLOAD_WRITE_F;
        b[1] = static_cast<uint8_t>(ram >> 16);
        qx::PutBe16(&b[2], static_cast<uint16_t>(ram));
        qx::PutBe16(&b[4], 0x1000);
        std::memcpy(&b[dl::kWriteHeader], &img[off + ram], n);
        ok = xfer(b);
      }
      std::vector<uint8_t> pr(9, 0);
      pr[0] = dl::DLOAD_NAND_PROGRAM_F;
      qx::PutBe32(&pr[1], nand);
      qx::PutBe32(&pr[5], chunk);
      ok = ok && xfer(pr);
      nand += chunk;
    }
    ok = ok && xfer({dl::DLOAD_NAND_FINALIZE_F});
    const uint64_t ms = qx::RealMs() - t0;
    r.ok = ok;
    r.seconds = static_cast<double>(ms) / 1000.0;
    r.rate = ms ? static_cast<double>(size) * 1000.0 / static_cast<double>(ms) : 0;
    r.floorSeconds = static_cast<double>(bytes) / kLinkRate + static_cast<double>(exchanges) * 0.001;
    // The host sends three flags before every download-mode request as well.
    r.writesPerPacket = static_cast<double>(exchanges);
  }
  qx::SerialClose(fd);
  r.phoneCpuPerMiB = StopPhone(pid, dir) / (static_cast<double>(size) / (1 << 20));
  return r;
}

const char* MethodName(Method m) {
  switch (m) {
    case Method::kPipelined:
      return "pipelined (16464-byte packets)";
    case Method::kPipelinedNew:
      return "pipelined (16914-byte raw packets)";
    case Method::kBlock:
      return "block by block";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 16;
  int pairs = 5;
  bool link = true, plain = true, pipelined = true, block = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--block-only")) pipelined = false;
    if (!std::strcmp(argv[i], "--pipelined-only")) block = false;
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) mib = std::stoul(argv[++i]);
    if (!std::strcmp(argv[i], "--pairs") && i + 1 < argc) pairs = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--link-only")) plain = false;
    if (!std::strcmp(argv[i], "--no-link")) link = false;
  }
  const size_t size = mib << 20;
  const fs::path dir = fs::temp_directory_path() / ("qxbench-dload-" + std::to_string(getpid()));
  fs::create_directories(dir);
  g_nTransportMode = 1;
  qx::GetSettings().Set("device_dir", dir.string());
  CSTLogFile* log = GetLogFile();
  log->Close();
  log->Open((dir / "bench_log.txt").string().c_str());

  const std::string file = (dir / "AMSS.img").string();
  {
    std::ofstream f(file, std::ios::binary);
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t base = 0; base < size; base += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<uint8_t>(((base + i) * 2654435761u) >> 13);
      f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
  }
  std::printf("image %zu MiB, %d pairs each; median [min, max] of the per-pair figures; %s\n", mib, pairs,
              LoadText().c_str());
  int status = 0;
  const auto line = [&](const char* what, const char* where, const std::vector<double>& ratio, const char* to,
                        const std::vector<double>& rate, const std::vector<double>& cpu,
                        const std::vector<double>& writes, const std::vector<double>& phoneCpu, long peak,
                        int failures) {
    std::printf(
        "  %-36s %-7s %s ratio %s to %s, %s MB/s, cpu %s ms/MiB, write() per packet %s, rss peak %ld MiB, "
        "phone cpu %s ms/MiB\n",
        what, where, failures ? "FAIL" : "ok  ", Spread(ratio).c_str(), to, Spread(rate, "%.2f").c_str(),
        Spread(cpu, "%.2f").c_str(), Spread(writes, "%.2f").c_str(), peak / 1024,
        Spread(phoneCpu, "%.1f").c_str());
    std::fflush(stdout);
    if (failures) status = 1;
  };

  if (plain) {
    std::printf(
        "\nunlimited pseudo-terminal (reference: the raw rate, 16 KiB writes, one process each side)\n");
    for (Method m : {Method::kPipelined, Method::kPipelinedNew, Method::kBlock}) {
      for (bool fromFile : {false, true}) {
        if (fromFile && m == Method::kBlock) continue;
        if (!fromFile) {
          PutMemoryImage(IMAGE_AMSS, file, static_cast<uint32_t>(size));
        } else if (!qxtest::PutFileImage(IMAGE_AMSS, file, static_cast<uint32_t>(size))) {
          std::fprintf(stderr, "bench_dload: the image table does not take %s\n", file.c_str());
          return 1;
        }
        std::vector<double> ratio, rate, cpu, writes, refs, phoneCpu;
        long peak = 0;
        int failures = 0;
        for (int i = 0; i < pairs; ++i) {
          double ref = 0;
          Result r;
          if (i % 2 == 0) ref = RawPtyRate(size);
          r = Run(dir, m, false, size);
          if (i % 2 == 1) ref = RawPtyRate(size);
          failures += r.ok ? 0 : 1;
          refs.push_back(ref / 1e6);
          ratio.push_back(ref > 0 ? r.rate / ref : 0);
          rate.push_back(r.rate / 1e6);
          cpu.push_back(r.cpuPerMiB * 1000.0);
          writes.push_back(r.writesPerPacket);
          phoneCpu.push_back(r.phoneCpuPerMiB * 1000.0);
          peak = std::max(peak, r.peakKiB);
        }
        char to[64];
        std::snprintf(to, sizeof to, "raw (%s MB/s)", Spread(refs, "%.0f").c_str());
        line(MethodName(m), fromFile ? "file" : "memory", ratio, to, rate, cpu, writes, phoneCpu, peak,
             failures);
      }
    }
  }
  if (link) {
    std::printf("\nUSB full-speed link model: 1.2 MB/s, 1 ms turnaround\n");
    PutMemoryImage(IMAGE_AMSS, file, static_cast<uint32_t>(size));
    for (Method m : {Method::kPipelined, Method::kPipelinedNew}) {
      if (!pipelined) break;
      std::vector<double> ratio, rate, cpu, writes, phoneCpu;
      long peak = 0;
      int failures = 0;
      for (int i = 0; i < pairs; ++i) {
        const Result r = Run(dir, m, true, size);
        failures += r.ok ? 0 : 1;
        ratio.push_back(r.rate / kLinkRate);
        rate.push_back(r.rate / 1e6);
        cpu.push_back(r.cpuPerMiB * 1000.0);
        writes.push_back(r.writesPerPacket);
        phoneCpu.push_back(r.phoneCpuPerMiB * 1000.0);
        peak = std::max(peak, r.peakKiB);
      }
      line(MethodName(m), "memory", ratio, "the link rate", rate, cpu, writes, phoneCpu, peak, failures);
    }
    // The block path in pairs with the minimal driver, each against its own floor.
    std::vector<double> hostRatio, driverRatio, hostToDriver, hostRate, driverRate, cpu, floors, hostPhoneCpu,
        driverPhoneCpu;
    int failures = 0;
    for (int i = 0; block && i < pairs; ++i) {
      Result d, h;
      if (i % 2 == 0) d = MinimalBlockWrite(dir, size, file);
      h = Run(dir, Method::kBlock, true, size);
      if (i % 2 == 1) d = MinimalBlockWrite(dir, size, file);
      failures += (d.ok ? 0 : 1) + (h.ok ? 0 : 1);
      // The host's requests are the driver's, each after three flags.
      const double hostFloor = d.floorSeconds + 3.0 * d.writesPerPacket / kLinkRate;
      hostRatio.push_back(h.seconds > 0 ? hostFloor / h.seconds : 0);
      driverRatio.push_back(d.seconds > 0 ? d.floorSeconds / d.seconds : 0);
      hostToDriver.push_back(d.seconds > 0 ? h.seconds / d.seconds : 0);
      hostRate.push_back(h.rate / 1e6);
      driverRate.push_back(d.rate / 1e6);
      cpu.push_back(h.cpuPerMiB * 1000.0);
      floors.push_back(hostFloor);
      hostPhoneCpu.push_back(h.phoneCpuPerMiB * 1000.0);
      driverPhoneCpu.push_back(d.phoneCpuPerMiB * 1000.0);
    }
    if (block) {
      std::printf(
          "  block by block: stop-and-wait floor %s s (bytes both ways over 1.2 MB/s + 1 ms per exchange)\n",
          Spread(floors, "%.2f").c_str());
      std::printf("  %-36s %s floor/time %s, %s MB/s, cpu %s ms/MiB, phone cpu %s ms/MiB\n",
                  "host (CDloadComm::NandFlashWrite)", failures ? "FAIL" : "ok  ", Spread(hostRatio).c_str(),
                  Spread(hostRate, "%.2f").c_str(), Spread(cpu, "%.2f").c_str(),
                  Spread(hostPhoneCpu, "%.1f").c_str());
      std::printf("  %-36s %s floor/time %s, %s MB/s, phone cpu %s ms/MiB\n", "minimal stop-and-wait driver",
                  failures ? "FAIL" : "ok  ", Spread(driverRatio).c_str(), Spread(driverRate, "%.2f").c_str(),
                  Spread(driverPhoneCpu, "%.1f").c_str());
      std::printf("  host time / driver time per pair: %s\n", Spread(hostToDriver).c_str());
    }
    if (failures) status = 1;
  }
  std::printf("end: %s\n", LoadText().c_str());
  log->Close();
  std::error_code ec;
  if (status == 0 || !std::getenv("QX_BENCH_KEEP"))
    fs::remove_all(dir, ec);
  else
    std::printf("work folder kept: %s\n", dir.c_str());
  return status;
}
