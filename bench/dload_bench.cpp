// The host's NAND writes to an emulated phone in another process, over a pseudo-terminal:
//
//   bench_dload [--mib N] [--link-only|--no-link]
//
// For each link (an unlimited pseudo-terminal, then the USB full-speed model: 1.2 MB/s, 1 ms turnaround)
// it writes an N MiB image (default 64) with the pipelined write of both forms and with the block-by-block
// write, and prints the image rate, its ratio to the reference (the raw pseudo-terminal rate measured in
// the same run with 16 KiB writes and one process each side, or the modelled link rate), the host's CPU
// time per MiB (user + system of this process only: the phone runs in a child) and its peak memory. The
// pipelined forms also run from an image kept in a file, as the image table keeps very large ones.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "container/image_table.h"
#include "dload/dload_comm.h"
#include "emulator/phone.h"
#include "link/hdlc_comm.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"

namespace {

namespace fs = std::filesystem;
constexpr int kCom = 41;

// CPU of the calling thread: the write runs on it, and the resident-set sampler must not count.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Current resident set (KiB), from /proc.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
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
void StopPhone(pid_t pid, const fs::path& dir) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ec;
  for (const char* suffix : {"", ".name"}) fs::remove(dir / ("COM" + std::to_string(kCom) + suffix), ec);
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

void PutFileImage(int nType, const std::string& path, uint32_t size) {
  FreeImage(nType);
  {
    std::lock_guard<std::mutex> lock(g_csImageTable);
    ST_IMAGE_ENTRY& e = g_ImageTable[nType];
    e.pData = nullptr;
    e.dwSize = size;
    e.bLoaded = 1;
  }
  (void)SetImageFile(nType, path);
}

enum class Method { kPipelined, kPipelinedNew, kBlock };

struct Result {
  bool ok = false;
  double rate = 0;  // image bytes per second
  double cpuPerMiB = 0;
  long peakKiB = 0;
  long rssBeforeKiB = 0;
};

Result Run(const fs::path& dir, Method m, bool usbLink, size_t size) {
  Result r;
  const pid_t pid = StartPhone(dir, m == Method::kPipelinedNew, usbLink);
  const fs::path port = dir / ("COM" + std::to_string(kCom));
  for (int i = 0; i < 500 && !fs::exists(port); ++i) usleep(10000);
  usleep(100000);  // the phone publishes its port before it serves it
  CHdlcComm hdlc;
  CDloadExComm dl;
  if (hdlc.Open(kCom) == 1) {
    hdlc.SetCommMode(COMM_MODE_DLOAD);
    dl.Init(&hdlc, nullptr, nullptr);
    std::vector<uint8_t> table(512, 0x11);
    PutImage(IMAGE_PARTITION_TBL, table);
    const bool ready = dl.GetParameters() && dl.SetTrustedMode(1) &&
                       dl.NandFlashInitWithFile(IMAGE_PARTITION_TBL, 0) && dl.NandFlashImageInit(IMAGE_AMSS);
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
      const uint64_t t0 = qx::RealMs();
      r.ok = m == Method::kBlock          ? dl.NandFlashWrite(IMAGE_AMSS)
             : m == Method::kPipelinedNew ? dl.Dl_AsyncOptimizeWrite_New(IMAGE_AMSS)
                                          : dl.Dl_AsyncOptimizeWrite(IMAGE_AMSS);
      if (m == Method::kBlock) r.ok = r.ok && dl.NandFlashFinalize();
      const uint64_t ms = qx::RealMs() - t0;
      r.cpuPerMiB = (CpuSeconds() - cpu0) / (static_cast<double>(size) / (1 << 20));
      r.rate = ms ? static_cast<double>(size) * 1000.0 / static_cast<double>(ms) : 0;
      sampling = false;
      sampler.join();
      r.peakKiB = peak;
    }
  }
  hdlc.Close();
  StopPhone(pid, dir);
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
  size_t mib = 64;
  bool link = true, plain = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) mib = std::stoul(argv[++i]);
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

  const double raw = plain ? RawPtyRate(size_t{256} << 20) : 0;
  std::printf("image %zu MiB; raw pseudo-terminal %.1f MB/s (16 KiB writes, one process each side)\n", mib,
              raw / 1e6);
  for (bool usb : {false, true}) {
    if ((usb && !link) || (!usb && !plain)) continue;
    const double ref = usb ? 1200000.0 : raw;
    std::printf("\n%s (reference %.2f MB/s)\n",
                usb ? "USB full-speed link model: 1.2 MB/s, 1 ms turnaround" : "unlimited pseudo-terminal",
                ref / 1e6);
    for (Method m : {Method::kPipelined, Method::kPipelinedNew, Method::kBlock}) {
      for (bool fromFile : {false, true}) {
        if (fromFile && (m == Method::kBlock || usb)) continue;
        if (fromFile)
          PutFileImage(IMAGE_AMSS, file, static_cast<uint32_t>(size));
        else
          PutMemoryImage(IMAGE_AMSS, file, static_cast<uint32_t>(size));
        // The machine may be shared: the raw rate is taken again right before each write.
        const double localRef = usb ? ref : RawPtyRate(size);
        const Result r = Run(dir, m, usb, size);
        std::printf(
            "  %-36s %-7s %s %7.2f MB/s  ratio %.3f (to %.1f MB/s)  cpu %.2f ms/MiB  rss peak %ld MiB "
            "(%ld MiB before)\n",
            MethodName(m), fromFile ? "file" : "memory", r.ok ? "ok  " : "FAIL", r.rate / 1e6,
            r.rate / localRef, localRef / 1e6, r.cpuPerMiB * 1000.0, r.peakKiB / 1024, r.rssBeforeKiB / 1024);
        std::fflush(stdout);
      }
    }
  }
  log->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
