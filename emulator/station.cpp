#include "emulator/station.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "emulator/published_pty.h"
#include "log/st_log_file.h"
#include "platform/poll_set.h"
#include "platform/serial_port.h"
#include "platform/settings.h"

namespace fs = std::filesystem;

namespace qx::emu {

namespace {
constexpr int kRelayCom = 103;
}

// The relay controller on COM103: F3 EA n F4 power-cycles the phone on COM 40 + n.
struct CStation::Impl {
  CStation& st;
  CPublishedPty pty;
  std::thread thread;
  std::atomic<bool> stop{false};
  CWakePipe wake;
  std::vector<uint8_t> in;

  explicit Impl(CStation& s) : st(s) {}

  bool OpenRelay(const std::string& dir, std::string* err) {
    if (!pty.Open(dir, kRelayCom, "Relay Controller", err)) return false;
    thread = std::thread([this] { Loop(); });
    return true;
  }

  void CloseRelay() {
    if (thread.joinable()) {
      stop = true;
      // The flag is set before the wake, so a loop roused from its poll sees it. Without the wake
      // the join could wait out the 200 ms poll.
      wake.Wake();
      thread.join();
    }
    // The thread is gone by now, so nothing still reads the master descriptor. A station without a
    // relay gets here with no thread to join.
    pty.Close();
  }

  void Loop() {
    uint8_t buf[256];
    while (!stop) {
      int fds[2] = {wake.ReadFd(), pty.master};
      int ev[2] = {};
      if (PollDescriptors(fds, 2, 200, ev) <= 0) continue;
      if (ev[0]) wake.Drain();
      if (!(ev[1] & kPollReadable)) continue;
      const IoResult r = SerialRead(pty.master, buf, sizeof buf);
      if (r.status != IoStatus::kOk) continue;
      // Bytes carry over between reads, so a command split across two reads is still recognised.
      // At most three are left over after the loop below.
      in.insert(in.end(), buf, buf + r.n);
      // Resynchronise on the F3 EA start bytes; anything else on the line is noise.
      while (in.size() >= 4) {
        // Dropping one byte at a time keeps a command that begins inside the noise: 00 F3 EA 05 F4
        // loses only the 00 and then matches with n = 5.
        if (in[0] != 0xF3 || in[1] != 0xEA || in[3] != 0xF4) {
          in.erase(in.begin());
          continue;
        }
        const int n = in[2];
        in.erase(in.begin(), in.begin() + 4);
        // Port 5 is COM45. A number outside 1 to 16, or a port without a phone, is logged and
        // otherwise ignored.
        CEmuPhone* p = (n >= 1 && n <= 16) ? st.Phone(40 + n) : nullptr;
        Trace(GetLogFile(), "[COM%d] [RELAY] power cycle port %d%s", kRelayCom, n, p ? "" : " (no phone)");
        if (p) p->PowerCycle();
      }
    }
  }
};

CStation::CStation(StationOptions opt) : m_opt(std::move(opt)), m_impl(std::make_unique<Impl>(*this)) {}

CStation::~CStation() { Stop(); }

bool CStation::Start(std::string* err) {
  const std::string dir = m_opt.deviceDir.empty() ? GetSettings().DeviceDir() : m_opt.deviceDir;
  for (int com : m_opt.ports) {
    if (m_phones.count(com)) continue;
    if (m_opt.relay && (com == kRelayCom || com + 100 == kRelayCom)) {
      if (err) *err = "COM" + std::to_string(com) + " collides with the relay on COM103";
      Stop();
      return false;
    }
    PhoneOptions po;
    po.comPort = com;
    po.deviceDir = dir;
    po.box = m_opt.box;
    po.link = m_opt.link;
    po.scenario = m_opt.scenario;
    po.startMode = m_opt.startMode;
    po.startPlugged = std::find(m_opt.startOff.begin(), m_opt.startOff.end(), com) == m_opt.startOff.end();
    po.settings = m_opt.phoneSettings;
    // The phone port wins: an AT port published over it would take its name and, when unplugged, remove it.
    po.modemPort =
        m_opt.modemPorts && std::find(m_opt.ports.begin(), m_opt.ports.end(), com + 100) == m_opt.ports.end();
    po.swapIdleMs = m_opt.swapIdleMs;
    po.swapGapMs = m_opt.swapGapMs;
    auto p = std::make_unique<CEmuPhone>(po);
    for (const auto& a : m_opt.phoneSettings) {
      if (!ApplyPhoneSetting(p->Model(), a, err)) {
        Stop();
        return false;
      }
    }
    if (!p->Start(err)) {
      Stop();
      return false;
    }
    m_phones[com] = std::move(p);
  }
  if (m_opt.relay && !m_impl->OpenRelay(dir, err)) {
    Stop();
    return false;
  }
  return true;
}

void CStation::Stop() {
  // The relay thread calls PowerCycle, so it must end first, or a late command could reach a phone
  // that is already stopped.
  m_impl->CloseRelay();
  for (auto& [com, p] : m_phones) p->Stop();
}

// The station keeps ownership of the phone; null means that the COM number has none.
CEmuPhone* CStation::Phone(int comPort) {
  auto it = m_phones.find(comPort);
  return it == m_phones.end() ? nullptr : it->second.get();
}

std::vector<int> CStation::Ports() const {
  std::vector<int> v;
  for (const auto& [com, p] : m_phones) v.push_back(com);
  return v;
}

std::string CStation::ReportJson() const {
  using nlohmann::json;
  json j;
  j["phones"] = json::array();
  for (const auto& [com, p] : m_phones)
    for (const auto& r : p->Reports()) j["phones"].push_back(json::parse(r));
  j["scenario"] = json::array();
  if (m_opt.scenario)
    for (const auto& r : m_opt.scenario->Rules())
      j["scenario"].push_back(
          {{"rule", r.text}, {"kind", FaultKindName(r.kind)}, {"seen", r.seen}, {"hit", r.hit}});
  return j.dump(2);
}

bool CStation::WriteReport(const std::string& path, std::string* err) const {
  std::ofstream f(path);
  if (f) f << ReportJson() << "\n";
  if (!f) {
    if (err) *err = "cannot write the report " + path;
    return false;
  }
  return true;
}

// Each round reads a number or a range and the comma behind it: "41,43-44" gives 41, 43, 44. After
// a false return, out may hold the ports read so far.
bool ParsePortList(const std::string& text, std::vector<int>& out) {
  out.clear();
  size_t pos = 0;
  auto num = [&](int& v) {
    size_t start = pos;
    long n = 0;
    // The bound on n stops a long run of digits before it can overflow; a number cut short there
    // is over 255 and is refused below.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && n <= 1000)
      n = n * 10 + (text[pos++] - '0');
    if (pos == start || n < 1 || n > 255) return false;
    v = static_cast<int>(n);
    return true;
  };
  while (pos < text.size()) {
    int a = 0, b = 0;
    if (!num(a)) return false;
    b = a;
    if (pos < text.size() && text[pos] == '-') {
      ++pos;
      if (!num(b) || b < a) return false;
    }
    for (int i = a; i <= b; ++i) {
      // Two phones on one port would fight over its link.
      if (std::find(out.begin(), out.end(), i) != out.end()) return false;
      out.push_back(i);
    }
    if (pos < text.size()) {
      if (text[pos] != ',') return false;
      ++pos;
      // A trailing comma would otherwise end the loop and pass.
      if (pos == text.size()) return false;
    }
  }
  return !out.empty();
}

CTempDeviceDir::CTempDeviceDir() {
  std::string tmpl = (fs::temp_directory_path() / "qxphone-dev.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  if (char* p = mkdtemp(tmpl.data())) {
    m_path = p;
  } else {
    // Never fall back to an empty folder: the phones would publish their links in "/".
    std::fprintf(stderr, "CTempDeviceDir: cannot create %s\n", tmpl.c_str());
    std::abort();
  }
  m_previous = GetSettings().DeviceDir();
  GetSettings().Set("device_dir", m_path);
}

CTempDeviceDir::~CTempDeviceDir() {
  GetSettings().Set("device_dir", m_previous);
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  if (!m_path.empty()) fs::remove_all(m_path, ec);
}

}  // namespace qx::emu
