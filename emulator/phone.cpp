#include "emulator/phone.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "emulator/frame_rx.h"
#include "emulator/link_timing.h"
#include "emulator/protocol_server.h"
#include "emulator/published_pty.h"
#include "link/async.h"
#include "log/st_log_file.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/poll_set.h"
#include "platform/serial_port.h"
#include "platform/settings.h"
#include "platform/tcp_socket.h"

namespace fs = std::filesystem;

namespace qx::emu {

namespace {

constexpr int kChanMain = 0;
constexpr int kChanAt = 1;
// Largest amount of answer bytes held for a host that does not read (a phone's USB buffers are small;
// beyond this the phone drops its output).
constexpr size_t kMaxHeldOutput = 1u << 20;
// A pseudo-terminal write that cannot finish within this many real milliseconds is dropped: the host has
// stopped reading.
constexpr uint32_t kWriteTimeoutMs = 200;
// After the last answer before dropping off the bus, wait this long (real ms) for the host to read it.
constexpr uint64_t kDrainBeforeUnplugMs = 300;
constexpr uint64_t kMinDrainMs = 30;
// A delayed answer never leaves sooner than this after the immediate one (real ms), so the host's wait
// sees two separate reads even at a small time scale.
constexpr uint64_t kMinDelayedRealMs = 30;
constexpr uint64_t kBoxConnectRetryMs = 100;
// The operator never takes a phone away sooner than this (real ms) after the host last talked to it: the
// host's waits for an answer keep a real-time floor at any time scale (the protocol floor setting, which
// host and emulator read alike), and the operator waits twice that (1 s at the default floor).
uint64_t MinSwapIdleRealMs() { return 2 * static_cast<uint64_t>(GetSettings().MinProtocolTimeoutMs()); }
// Nor does it put the next phone on sooner than this (real ms) after taking one away: a port sees a phone
// leave only when it looks while the port is empty, and a busy machine lets a port's thread look late.
constexpr uint64_t kMinSwapGapRealMs = 500;
// The link model reads ahead of the modelled transfer by this much, so that the next chunk is on its way
// while the current one is still "on the wire" and a bulk transfer runs at the link's rate (reading only
// once the previous chunk has arrived would add a poll turnaround to every pseudo-terminal chunk).
constexpr size_t kLinkReadAheadBytes = 32 * 1024;
// Once the read-ahead is full, the phone takes the host's bytes again only when half of it has gone: the
// host then finds room for most of a packet in one write. Taking 4 KiB (a pseudo-terminal read) whenever
// there is room for it made the host write each 16 KiB packet in four or five pieces, with a wake-up for
// each. The link itself never runs dry: 16 KiB is 13 ms at 1.2 MB/s.
constexpr size_t kLinkReadResumeBytes = kLinkReadAheadBytes / 2;

// The box link's TCP ports, from the same settings the plug-in's side reads.
int BoxSetting(const char* name, int def) {
  const std::string v = GetSettings().Get(name, std::to_string(def));
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  return (end && *end == 0 && n > 0 && n < 65536) ? static_cast<int>(n) : def;
}

bool Due(uint32_t now, uint32_t when) { return static_cast<int32_t>(now - when) >= 0; }

// Faults the phone applies to the transport of an answer (the server never sees them).
bool IsTransportFault(FaultKind k) {
  return k == FaultKind::NoAnswer || k == FaultKind::LateAnswer || k == FaultKind::BadFcs ||
         k == FaultKind::Nak || k == FaultKind::DiagError || k == FaultKind::CablePull;
}

struct OutFrame {
  uint64_t due;  // virtual ns
  uint64_t realNotBefore;
  uint64_t seq;
  int channel;
  bool later;  // a delayed answer (does not hold back a mode switch)
  std::vector<uint8_t> bytes;
  // Not an answer: the cable is pulled when this is due (a fault on a delayed answer), and the phone
  // comes back after pullBackMs when pullBack is set.
  bool pull = false;
  bool pullBack = false;
  uint32_t pullBackMs = 0;
};

}  // namespace

bool OperatorSwapDue(uint32_t swapIdleMs, uint32_t idleMs, uint64_t idleRealMs, uint64_t minRealMs,
                     bool midFlash) {
  if (swapIdleMs == 0 || idleMs < swapIdleMs) return false;
  return idleRealMs >= (midFlash ? std::max(minRealMs, kMidFlashSwapIdleRealMs) : minRealMs);
}

struct CEmuPhone::Impl final : IResponder {
  Impl(CEmuPhone& o) : owner(o), opt(o.m_opt), model(o.m_model), linkTiming(o.m_opt.link) {}

  CEmuPhone& owner;
  PhoneOptions& opt;
  CPhoneModel& model;
  std::string deviceDir;

  std::thread thread;
  std::atomic<bool> stop{false};
  CWakePipe wake;
  mutable std::mutex mtx;
  mutable std::condition_variable cv;
  std::deque<std::function<void()>> commands;
  std::atomic<int> shownMode{static_cast<int>(PhoneMode::Off)};
  std::atomic<uint32_t> arrivals{0};
  std::vector<std::string> retired;  // under mtx
  // Held across a swap, from the old phone's report to the new phone's state, and by Reports: a report
  // never shows the phone being taken away twice (retired and still on the port) or not at all.
  mutable std::mutex swapMtx;

  // --- phone thread only ---
  PhoneMode mode = PhoneMode::Off;
  bool plugged = false;
  bool plugPending = false;
  uint32_t plugAt = 0;
  uint64_t plugNotBeforeReal = 0;  // the operator's real-time floor of a swap's gap
  PhoneMode plugMode = PhoneMode::Normal;
  bool plugResume = false;  // the coming plug-in ends a cable pull of a phone that kept running
  bool atProbed = false;    // the AT port answered a bare AT since the phone came up
  bool neverReturn = false;
  // The operator's view: the host has talked to this phone, and when it did so last.
  bool hostSeen = false;
  uint32_t lastHostTick = 0;
  uint64_t lastHostReal = 0;                // the same in real ms: the idle time has a real floor
  std::atomic<bool> hostSeenReport{false};  // hostSeen, readable by the report

  CPublishedPty mainPty, atPty;
  std::unique_ptr<IProtocolServer> diag, dload;
  IProtocolServer* server = nullptr;
  CPhoneFrameRx rx;
  CAsync tx;
  std::string atLine;

  // port box transport
  int boxSock = -1;
  std::vector<uint8_t> boxIn;
  std::vector<uint8_t> boxOut[2];
  bool boxRecvPending = false;
  int boxRecvChan = kChanMain;
  uint32_t boxRecvSize = 0;
  uint64_t boxNextConnect = 0;
  int resetListen = -1;

  // Link model and output, in virtual nanoseconds (qx::VirtualNs).
  CLinkTiming linkTiming;
  std::multimap<std::pair<uint64_t, uint64_t>, OutFrame> out;
  uint64_t outSeq = 0;
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> inQueue;
  size_t inQueueBytes = 0;
  // While modelled input is being handled: the time at which it reached the phone. Answers are timed
  // from it rather than from the moment the thread got round to it.
  std::optional<uint64_t> arrivalNs;
  bool readAheadFull = false;  // the link model holds kLinkReadAheadBytes and has not come down to resume

  struct PendingSwitch {
    PhoneMode next;
    uint32_t offBusMs;
    uint64_t drainUntil = 0;
    uint64_t earliest = 0;
  };
  std::optional<PendingSwitch> pendingSwitch;

  uint64_t lastDue[2] = {0, 0};  // of the last immediate answer per channel

  // the request being handled
  std::optional<FaultRule> fault;
  // A transport fault for one answer of the request alone (answer=immediate or answer=delayed).
  std::optional<FaultRule> answerFault;
  std::vector<uint8_t> request;
  bool unopenableAfterRequest = false;
  bool portBlocked = false;       // the port cannot be opened from now on, also after re-enumerating
  bool pullAfterRequest = false;  // an immediate answer's cable pull: once the server is done
  bool pullBack = false;
  uint32_t pullBackMs = 0;
  bool dropAnswers = false;  // handled, but what it answers is lost
  uint32_t extraDelay = 0;
  bool corruptFcs = false;

  // ---------------------------------------------------------------------------------------------------
  // IResponder
  void Send(std::span<const uint8_t> payload) override { Answer(payload, 0, false); }
  void SendLater(uint32_t delayMs, std::vector<uint8_t> payload) override { Answer(payload, delayMs, true); }

  // Queues one answer, with the fault that the scenario chose for this answer alone.
  void Answer(std::span<const uint8_t> payload, uint32_t delayMs, bool later) {
    const FaultAnswer which = later ? FaultAnswer::Delayed : FaultAnswer::Immediate;
    if (!answerFault || answerFault->answer != which) {
      Queue(kChanMain, Frame(payload), delayMs, later);
      return;
    }
    const FaultRule f = *answerFault;
    Trace(GetLogFile(), "[COM%d] [PHONE] fault %s on the %s answer", opt.comPort, FaultKindName(f.kind),
          later ? "delayed" : "immediate");
    std::vector<uint8_t> body(payload.begin(), payload.end());
    switch (f.kind) {
      case FaultKind::NoAnswer:
        return;
      case FaultKind::LateAnswer:
        delayMs += f.delayMs;
        break;
      case FaultKind::BadFcs: {
        const bool keep = corruptFcs;
        corruptFcs = true;
        auto frame = Frame(body);
        corruptFcs = keep;
        Queue(kChanMain, std::move(frame), delayMs, later);
        return;
      }
      case FaultKind::Nak:
        body = {0x03, static_cast<uint8_t>(f.reason >> 8), static_cast<uint8_t>(f.reason)};
        break;
      case FaultKind::DiagError:
        body = {static_cast<uint8_t>(f.reason)};
        body.insert(body.end(), request.begin(),
                    request.begin() + static_cast<long>(std::min<size_t>(request.size(), 32)));
        break;
      case FaultKind::CablePull:
        if (!later) {
          pullAfterRequest = true;
          pullBack = f.hasDelay;
          pullBackMs = f.delayMs;
          return;
        }
        Queue(kChanMain, {}, delayMs, true);
        for (auto& [k, o] : out)
          if (o.seq == outSeq) {
            o.pull = true;
            o.pullBack = f.hasDelay;
            o.pullBackMs = f.delayMs;
          }
        return;
      default:
        break;
    }
    Queue(kChanMain, Frame(body), delayMs, later);
  }
  void SwitchMode(PhoneMode next, uint32_t offBusMs) override {
    if (fault && fault->kind == FaultKind::NeverReturn) neverReturn = true;
    if (fault && fault->kind == FaultKind::BootDload) next = PhoneMode::Download;
    pendingSwitch = PendingSwitch{next, offBusMs};
  }
  void Delay(uint32_t delayMs) override { extraDelay += delayMs; }
  const FaultRule* Fault() const override { return fault ? &*fault : nullptr; }
  std::optional<FaultRule> Condition(FaultKind kind, uint16_t item) override {
    if (!opt.scenario) return std::nullopt;
    return opt.scenario->TakeCondition(opt.comPort, kind, item, model.serial);
  }
  void Error(int command, std::string text) override {
    auto g = model.Lock();
    model.AddError(mode, command, std::move(text));
  }
  int ComPort() const override { return opt.comPort; }

  // ---------------------------------------------------------------------------------------------------
  std::vector<uint8_t> Frame(std::span<const uint8_t> payload) {
    // Answers always go out stuffed, whatever the host's framing.
    tx.ComputeTxCRC(payload.data(), static_cast<int>(payload.size()), 1, 0);
    std::vector<uint8_t> f(tx.m_pTxBuf, tx.m_pTxBuf + tx.m_nTxLen);
    if (corruptFcs && f.size() >= 3) {
      uint8_t& b = f[f.size() - 2];
      uint8_t v = static_cast<uint8_t>(b ^ 0x01);
      if (v == HDLC_FLAG || v == HDLC_ESC) v = static_cast<uint8_t>(b ^ 0x10);
      b = v;
    }
    return f;
  }

  void Queue(int channel, std::vector<uint8_t> bytes, uint32_t delayMs, bool later) {
    if (dropAnswers) return;
    const uint64_t now = arrivalNs ? *arrivalNs : VirtualNs();
    uint64_t due = linkTiming.AnswerDue(now, bytes.size(), uint64_t{extraDelay} + delayMs, !later);
    // A port keeps the order of what the phone sends: an answer held back holds back what follows it.
    if (!later) {
      due = std::max(due, lastDue[channel]);
      lastDue[channel] = due;
    }
    OutFrame f{due, later ? RealMs() + kMinDelayedRealMs : 0, ++outSeq, channel, later, std::move(bytes)};
    // Ordered by due time, then by queueing order.
    out.emplace(std::make_pair(due, f.seq), std::move(f));
  }

  // ---------------------------------------------------------------------------------------------------
  // plugging
  static std::string FriendlyName() { return "QXK Mobile USB Serial Port"; }

  bool PlugNow(PhoneMode m, std::string* err) {
    plugPending = false;
    const bool resumeAt = plugResume;
    if (m == PhoneMode::Off) return true;
    if (!opt.box) {
      if (!mainPty.Open(deviceDir, opt.comPort, FriendlyName(), err)) return false;
      // COM numbers are 8-bit: a phone above COM155 has no number for its modem port, so it shows none.
      if (m == PhoneMode::Normal && opt.modemPort && opt.comPort + 100 <= 255 &&
          !atPty.Open(deviceDir, opt.comPort + 100, "QXK Mobile USB Modem", err)) {
        mainPty.Close();
        return false;
      }
    }
    plugged = true;
    mode = m;
    lastHostTick = GetTickCount();  // the operator's idle clock starts when the phone is put on
    lastHostReal = RealMs();
    server = m == PhoneMode::Normal ? diag.get() : dload.get();
    rx.Reset();
    atLine.clear();
    if (!resumeAt) atProbed = false;
    const bool resume = std::exchange(plugResume, false);
    {
      auto g = model.Lock();
      model.mode = m;
      if (resume) {
        if (server) server->OnReattach(model);
      } else {
        ++model.powerUps;
        if (server) server->OnStart(model);
      }
    }
    Trace(GetLogFile(), "[COM%d] [PHONE] %s in %s mode", opt.comPort, resume ? "back on the bus" : "up",
          PhoneModeName(m));
    if (portBlocked && !opt.box) mainPty.Block();
    if (!opt.box) Announce();
    return true;
  }

  void Announce() {
    ++arrivals;
    {
      std::lock_guard g(mtx);
      shownMode = static_cast<int>(mode);
    }
    cv.notify_all();
  }

  void UnplugNow() {
    if (plugged) Trace(GetLogFile(), "[COM%d] [PHONE] off the bus", opt.comPort);
    // Shown as off before the ports go, so that whoever sees a port vanish also sees the phone off.
    {
      std::lock_guard g(mtx);
      shownMode = static_cast<int>(PhoneMode::Off);
    }
    mainPty.Close();
    atPty.Close();
    BoxDisconnect();
    plugged = false;
    mode = PhoneMode::Off;
    server = nullptr;
    out.clear();
    inQueue.clear();
    inQueueBytes = 0;
    rx.Reset();
    pendingSwitch.reset();
    {
      auto g = model.Lock();
      model.mode = PhoneMode::Off;
    }
    {
      std::lock_guard g(mtx);
      shownMode = static_cast<int>(PhoneMode::Off);
    }
    cv.notify_all();
  }

  void ScheduleUp(PhoneMode m, uint32_t afterMs, bool resume = false) {
    if (neverReturn || m == PhoneMode::Off) return;
    plugPending = true;
    plugMode = m;
    plugResume = resume;
    plugAt = GetTickCount() + afterMs;
    plugNotBeforeReal = 0;
  }

  // The cable is pulled, and put back after `backMs` when `back`. A phone with a battery keeps running
  // what it ran (download mode included, unlock and programmer set-up kept) and only re-enumerates; one
  // without a battery loses power and boots its normal software when the cable is back.
  void PullCable(PhoneMode m, bool back, uint32_t backMs) {
    bool battery;
    {
      auto g = model.Lock();
      battery = model.config.hasBattery;
    }
    Trace(GetLogFile(), "[COM%d] [PHONE] cable pulled (%s)", opt.comPort,
          battery ? "battery keeps it running" : "no battery: power lost");
    UnplugNow();
    if (back) ScheduleUp(battery ? m : PhoneMode::Normal, backMs, battery);
  }

  // ---------------------------------------------------------------------------------------------------
  // port box transport: the phone plays the box, which connects to the plug-in's listening port.
  void BoxDisconnect() {
    if (boxSock >= 0) TcpClose(boxSock);
    boxSock = -1;
    boxIn.clear();
    boxOut[0].clear();
    boxOut[1].clear();
    boxRecvPending = false;
  }

  void BoxTryConnect() {
    if (!plugged || boxSock >= 0 || RealMs() < boxNextConnect) return;
    boxNextConnect = RealMs() + kBoxConnectRetryMs;
    int e = 0;
    const int port = opt.comPort + BoxSetting("box_port_base", 3960);
    if (port > 65535) return;
    const int s = TcpConnect("127.0.0.1", static_cast<uint16_t>(port), 50, &e);
    if (s < 0) return;
    boxSock = s;
    Trace(GetLogFile(), "[COM%d] [PHONE] box link connected", opt.comPort);
    Announce();
  }

  void BoxRead() {
    uint8_t buf[8192];
    int e = 0;
    const long n = TcpRecv(boxSock, buf, sizeof buf, false, &e);
    if (n == 0 || (n < 0 && e != WSAEWOULDBLOCK)) {
      // The plug-in closed its side: the phone stays plugged and the box connects again.
      TcpClose(boxSock);
      boxSock = -1;
      boxIn.clear();
      boxRecvPending = false;
      return;
    }
    if (n < 0) return;
    boxIn.insert(boxIn.end(), buf, buf + n);
    // Take the complete frames out first: handling one may drop the link (a cable pull), which empties
    // the buffer.
    struct BoxFrame {
      int chan;
      std::vector<uint8_t> data;
    };
    std::vector<BoxFrame> frames;
    size_t off = 0;
    bool bad = false;
    while (boxIn.size() - off >= 5) {
      const uint8_t kind = boxIn[off];
      const uint32_t len = GetLe32(&boxIn[off + 1]);
      if (kind == 0x01) {
        if (len > HDLC_BUF_SIZE * 4) {
          Error(-1, "box data frame of " + std::to_string(len) + " bytes");
          bad = true;
          break;
        }
        if (boxIn.size() - off - 5 < len) break;
        BoxFrame f{kChanMain, std::vector<uint8_t>(boxIn.begin() + static_cast<long>(off + 5),
                                                   boxIn.begin() + static_cast<long>(off + 5 + len))};
        off += 5 + len;
        // The box has one data frame for both of the phone's ports; text beginning with AT is the modem's.
        const bool at = f.data.size() >= 2 && f.data[0] == 'A' && f.data[1] == 'T';
        if (at || (boxRecvChan == kChanAt && !f.data.empty() && f.data[0] != HDLC_FLAG)) f.chan = kChanAt;
        frames.push_back(std::move(f));
      } else if (kind == 0x00 || kind == 0x09) {
        off += 5;
        boxRecvPending = true;
        boxRecvChan = kind == 0x09 ? kChanAt : kChanMain;
        boxRecvSize = len;
      } else {
        Error(-1, "unknown box frame kind " + std::to_string(kind));
        bad = true;
        break;
      }
    }
    if (bad)
      boxIn.clear();
    else
      boxIn.erase(boxIn.begin(), boxIn.begin() + static_cast<long>(off));
    for (auto& f : frames) {
      if (boxSock < 0) return;
      if (f.chan == kChanAt)
        AtInput(f.data.data(), f.data.size());
      else
        MainInput(f.data.data(), f.data.size());
    }
    BoxAnswer();
  }

  // Answers a pending receive command with what the phone has queued for that port (raw, no header).
  void BoxAnswer() {
    if (boxSock < 0 || !boxRecvPending || boxRecvSize == 0) return;
    auto& q = boxOut[boxRecvChan];
    if (q.empty()) return;
    const size_t n = std::min<size_t>(q.size(), boxRecvSize);
    size_t sent = 0;
    while (sent < n) {
      int e = 0;
      const long k = TcpSend(boxSock, q.data() + sent, n - sent, &e);
      if (k <= 0) break;
      sent += static_cast<size_t>(k);
    }
    q.erase(q.begin(), q.begin() + static_cast<long>(sent));
    boxRecvPending = false;
  }

  void OpenResetService(std::string* err) {
    const std::string net = GetSettings().BoxNetwork();
    if (net.rfind("127.", 0) != 0) {
      // The emulator never listens outside loopback.
      Trace(GetLogFile(), "[COM%d] [PHONE] box network is not loopback: no reset service", opt.comPort);
      return;
    }
    int e = 0;
    resetListen = TcpCreate(&e);
    const std::string addr = net + "." + std::to_string(opt.comPort + 60);
    const int port = BoxSetting("box_reset_port", 6000);
    if (resetListen < 0 || !TcpBind(resetListen, addr, static_cast<uint16_t>(port), &e) ||
        !TcpListen(resetListen, 4, &e)) {
      Trace(GetLogFile(), "[COM%d] [PHONE] cannot serve the reset service on %s:%d (%d)", opt.comPort,
            addr.c_str(), port, e);
      if (resetListen >= 0) TcpClose(resetListen);
      resetListen = -1;
    }
  }

  void ResetServiceAccept() {
    int e = 0;
    std::string peer;
    const int c = TcpAccept(resetListen, &peer, &e);
    if (c >= 0) TcpClose(c);
    Trace(GetLogFile(), "[COM%d] [PHONE] reset service: power cycle", opt.comPort);
    PowerCycleNow();
  }

  void PowerCycleNow() {
    UnplugNow();
    neverReturn = false;
    uint32_t offMs;
    {
      auto g = model.Lock();
      offMs = model.config.powerCycleMs;
    }
    ScheduleUp(PhoneMode::Normal, offMs);
  }

  // ---------------------------------------------------------------------------------------------------
  // input
  void HostActivity() {
    hostSeen = true;
    hostSeenReport = true;
    lastHostTick = GetTickCount();
    lastHostReal = RealMs();
  }

  // The station has backed up the phone's calibration and not yet restored it: the flash is under way
  // (or was given up).
  bool MidFlash() {
    auto g = model.Lock();
    return model.cnvBackups > 0 && model.cnvRestores == 0;
  }

  void SwapNow() {
    std::lock_guard swapping(swapMtx);
    std::string report = owner.ReportJson();
    {
      std::lock_guard g(mtx);
      retired.push_back(std::move(report));
    }
    plugPending = false;
    UnplugNow();
    neverReturn = false;
    portBlocked = false;
    hostSeen = false;
    hostSeenReport = false;
    {
      auto g = model.Lock();
      model.Renew(model.serial + 1);
      std::string err;
      for (const auto& a : opt.settings)
        if (!ApplyPhoneSetting(model, a, &err))
          Trace(GetLogFile(), "[COM%d] [PHONE] %s", opt.comPort, err.c_str());
    }
    Trace(GetLogFile(), "[COM%d] [PHONE] the operator takes the phone away; a new one follows", opt.comPort);
    ScheduleUp(opt.startMode, opt.swapGapMs);
    plugNotBeforeReal = RealMs() + kMinSwapGapRealMs;
  }

  void MainInput(const uint8_t* p, size_t n) {
    if (!plugged || n == 0) return;
    HostActivity();
    if (linkTiming.Modelled()) {
      // The bytes reach the phone after the link's transfer time.
      inQueue.emplace_back(linkTiming.Received(VirtualNs(), n), std::vector<uint8_t>(p, p + n));
      inQueueBytes += n;
      return;
    }
    FeedMain(p, n);
  }

  void FeedMain(const uint8_t* p, size_t n) {
    // The software is going down for a mode switch: what the host sends now reaches nobody.
    if (pendingSwitch) return;
    while (n > 0 && plugged && !pendingSwitch) {
      size_t used = 0;
      const auto ev = rx.Feed(p, n, &used, server);
      p += used;
      n -= used;
      if (ev == CPhoneFrameRx::kGood)
        OnRequest(rx.Payload());
      else if (ev == CPhoneFrameRx::kBad) {
        auto g = model.Lock();
        if (server) server->OnBadFrame(model, rx.Assembled(), *this);
      } else if (ev == CPhoneFrameRx::kOverflow) {
        auto g = model.Lock();
        Error(-1, "frame longer than the phone's buffer");
      }
    }
  }

  void OnRequest(std::span<const uint8_t> req) {
    const int modeNo = static_cast<int>(mode);
    fault.reset();
    answerFault.reset();
    unopenableAfterRequest = false;
    pullAfterRequest = false;
    extraDelay = 0;
    corruptFcs = false;
    if (opt.scenario) fault = opt.scenario->Take(opt.comPort, modeNo, req, model.serial);
    if (fault && fault->answer != FaultAnswer::Both && IsTransportFault(fault->kind)) {
      // The server runs as usual; the fault waits for the answer it was meant for.
      answerFault = fault;
      fault.reset();
      request.assign(req.begin(), req.end());
    }
    if (fault) {
      Trace(GetLogFile(), "[COM%d] [PHONE] fault %s on request %02X", opt.comPort, FaultKindName(fault->kind),
            req.empty() ? 0 : req[0]);
      switch (fault->kind) {
        case FaultKind::Unopenable:
          unopenableAfterRequest = true;
          break;
        case FaultKind::NoAnswer:
          fault.reset();
          // A pipelined packet is taken (the programmer stores it); only its record, if any, is lost.
          if (mode == PhoneMode::Download && req.size() >= 2 && req[0] == 0x50 && req[1] == 0x10) {
            dropAnswers = true;
            break;
          }
          return;
        case FaultKind::LateAnswer:
          extraDelay = fault->delayMs;
          break;
        case FaultKind::BadFcs:
          corruptFcs = true;
          break;
        case FaultKind::Nak: {
          const uint8_t r[3] = {0x03, static_cast<uint8_t>(fault->reason >> 8),
                                static_cast<uint8_t>(fault->reason)};
          Send(r);
          fault.reset();
          return;
        }
        case FaultKind::DiagError: {
          std::vector<uint8_t> r{static_cast<uint8_t>(fault->reason)};
          r.insert(r.end(), req.begin(), req.begin() + static_cast<long>(std::min<size_t>(req.size(), 32)));
          Send(r);
          fault.reset();
          return;
        }
        case FaultKind::CablePull: {
          const PhoneMode m = mode;
          const bool back = fault->hasDelay;
          const uint32_t delay = fault->delayMs;
          fault.reset();
          PullCable(m, back, delay);
          return;
        }
        default:
          break;
      }
    }
    {
      auto g = model.Lock();
      if (server) server->OnFrame(model, req, *this);
    }
    fault.reset();
    answerFault.reset();
    extraDelay = 0;
    corruptFcs = false;
    if (unopenableAfterRequest) {
      unopenableAfterRequest = false;
      portBlocked = true;
      if (!opt.box) mainPty.Block();
    }
    if (pullAfterRequest) {
      pullAfterRequest = false;
      PullCable(mode, pullBack, pullBackMs);
    }
    dropAnswers = false;
  }

  void AtInput(const uint8_t* p, size_t n) {
    if (!plugged || mode != PhoneMode::Normal || pendingSwitch) return;
    HostActivity();
    for (size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(p[i]);
      if (c == '\r' || c == '\n') {
        if (!atLine.empty()) AtCommand(atLine);
        atLine.clear();
      } else if (atLine.size() < 256) {
        atLine.push_back(c);
      }
    }
  }

  // The modem side of the phone: echoes the command line, answers a bare AT with OK and FBOOT with its
  // result between STX and ETX. FBOOT is the last step of a download; the phone takes it only after the
  // host has seen the port answer.
  void AtCommand(const std::string& line) {
    std::string u;
    for (char c : line) u.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    std::optional<FaultRule> f;
    if (opt.scenario)
      f = opt.scenario->Take(opt.comPort, 3, {reinterpret_cast<const uint8_t*>(u.data()), u.size()},
                             model.serial);
    if (f && f->kind == FaultKind::NoAnswer) {
      Trace(GetLogFile(), "[COM%d] [PHONE] fault no-answer on AT command %s", opt.comPort, u.c_str());
      return;
    }
    std::string reply = line + "\r";
    {
      auto g = model.Lock();
      if (u == "AT") {
        ++model.atProbes;
        atProbed = true;
        reply += "\r\nOK\r\n";
      } else if (u == "AT%FBOOT") {
        const bool zero = f && f->kind == FaultKind::AtFbootZero;
        if (!atProbed) {
          // The modem takes FBOOT only from a host that has seen it answer since it came up.
          Error(-1, "AT FBOOT before the AT port answered a probe");
          reply += "\r\nERROR\r\n";
        } else {
          if (!zero) {
            ++model.atFboots;
            model.fbootDone = true;
          }
          reply += std::string("\r\n\x02") + (zero ? "0" : "1") + "\x03\r\n\r\nOK\r\n";
        }
      } else if (u.rfind("AT", 0) == 0) {
        reply += "\r\nERROR\r\n";
      } else {
        return;  // not a command: a modem ignores it
      }
    }
    const uint32_t keep = extraDelay;
    if (f && f->kind == FaultKind::LateAnswer) extraDelay = f->delayMs;
    Queue(kChanAt, std::vector<uint8_t>(reply.begin(), reply.end()), 0, false);
    extraDelay = keep;
  }

  // ---------------------------------------------------------------------------------------------------
  // output
  void WriteChannel(int ch, const std::vector<uint8_t>& bytes) {
    if (opt.box) {
      auto& q = boxOut[ch];
      if (q.size() + bytes.size() <= kMaxHeldOutput) q.insert(q.end(), bytes.begin(), bytes.end());
      BoxAnswer();
      return;
    }
    CPublishedPty& pty = ch == kChanMain ? mainPty : atPty;
    if (!pty.IsOpen()) return;
    const IoResult r = SerialWrite(pty.master, bytes.data(), bytes.size(), kWriteTimeoutMs);
    if (r.status != IoStatus::kOk)
      Trace(GetLogFile(), "[COM%d] [PHONE] answer of %zu bytes not taken by the host (%zu written)",
            opt.comPort, bytes.size(), r.n);
  }

  void FlushOutput() {
    const uint64_t now = VirtualNs();
    const uint64_t real = RealMs();
    for (auto it = out.begin(); it != out.end();) {
      if (now < it->second.due) break;
      if (it->second.realNotBefore > real) {
        ++it;
        continue;
      }
      if (it->second.pull) {
        const OutFrame f = it->second;
        PullCable(mode, f.pullBack, f.pullBackMs);  // empties `out`
        return;
      }
      WriteChannel(it->second.channel, it->second.bytes);
      it = out.erase(it);
    }
  }

  bool ImmediateOutputPending() const {
    for (const auto& [k, f] : out)
      if (!f.later) return true;
    return false;
  }

  void RunPendingSwitch() {
    if (!pendingSwitch || ImmediateOutputPending()) return;
    const uint64_t now = RealMs();
    if (pendingSwitch->drainUntil == 0) {
      pendingSwitch->drainUntil = now + kDrainBeforeUnplugMs;
      pendingSwitch->earliest = now + kMinDrainMs;
    }
    // Give the host a moment to read the last answer before the port vanishes. The tty's queue count
    // lags behind the master's write, so a minimum wait comes first.
    if (now < pendingSwitch->earliest) return;
    const bool hostRead = opt.box ? boxOut[0].empty() : (mainPty.hold < 0 || SerialQueued(mainPty.hold) <= 0);
    if (!hostRead && now < pendingSwitch->drainUntil) return;
    const PendingSwitch sw = *pendingSwitch;
    UnplugNow();
    uint32_t offBusMs = 0;
    {
      auto g = model.Lock();
      offBusMs = model.SwitchOffBusMs(sw.offBusMs);
      ++model.modeSwitches;
    }
    ScheduleUp(sw.next, offBusMs);
  }

  // ---------------------------------------------------------------------------------------------------
  void Post(std::function<void()> f) {
    {
      std::lock_guard g(mtx);
      commands.push_back(std::move(f));
    }
    wake.Wake();
  }

  void RunCommands() {
    std::deque<std::function<void()>> cmds;
    {
      std::lock_guard g(mtx);
      cmds.swap(commands);
    }
    for (auto& f : cmds) f();
  }

  // Real time until tick `when`, at most a second; never early, since the tick count is rounded down.
  static std::chrono::nanoseconds RealUntil(uint32_t when) {
    const int32_t v = static_cast<int32_t>(when - GetTickCount());
    if (v <= 0) return std::chrono::nanoseconds(0);
    return std::min<std::chrono::nanoseconds>(ScaledDuration(static_cast<uint32_t>(v)),
                                              std::chrono::seconds(1));
  }
  // Real time until virtual nanosecond `when`, never early.
  static std::chrono::nanoseconds RealUntilNs(uint64_t when) {
    const uint64_t now = VirtualNs();
    return when > now ? ScaledDurationNs(when - now) : std::chrono::nanoseconds(0);
  }
  // Until the next answer may leave: the first one not due yet, or a due one held for its real floor.
  std::chrono::nanoseconds OutputWait() const {
    using namespace std::chrono;
    nanoseconds wait = milliseconds(1000);
    const uint64_t now = VirtualNs();
    const uint64_t real = RealMs();
    for (const auto& [k, f] : out) {
      if (now < f.due) return std::min(wait, RealUntilNs(f.due));
      // Real milliseconds are whole: waiting one more never wakes before the floor.
      if (f.realNotBefore > real)
        wait = std::min<nanoseconds>(wait, milliseconds(f.realNotBefore - real + 1));
    }
    return wait;
  }

  void Loop() {
    using namespace std::chrono;
    UseFineTimerSlack();
    uint8_t buf[16384];
    while (!stop) {
      RunCommands();
      if (plugPending && Due(GetTickCount(), plugAt) && RealMs() >= plugNotBeforeReal) {
        std::string err;
        if (!PlugNow(plugMode, &err))
          Trace(GetLogFile(), "[COM%d] [PHONE] cannot come up: %s", opt.comPort, err.c_str());
      }
      if (opt.box) BoxTryConnect();
      while (!inQueue.empty() && VirtualNs() >= inQueue.front().first) {
        auto chunk = std::move(inQueue.front().second);
        arrivalNs = inQueue.front().first;
        inQueue.pop_front();
        inQueueBytes -= chunk.size();
        FeedMain(chunk.data(), chunk.size());
        arrivalNs.reset();
      }
      FlushOutput();
      RunPendingSwitch();
      if (opt.swapIdleMs && !pendingSwitch && !plugPending &&
          OperatorSwapDue(opt.swapIdleMs, GetTickCount() - lastHostTick, RealMs() - lastHostReal,
                          MinSwapIdleRealMs(), MidFlash()))
        SwapNow();

      nanoseconds timeout = milliseconds(50);
      if (plugPending) {
        const uint64_t now = RealMs();
        const nanoseconds realLeft = milliseconds(plugNotBeforeReal > now ? plugNotBeforeReal - now : 0);
        timeout = std::min(timeout, std::max(RealUntil(plugAt), realLeft));
      }
      if (!inQueue.empty()) timeout = std::min(timeout, RealUntilNs(inQueue.front().first));
      if (!out.empty()) timeout = std::min(timeout, OutputWait());
      if (pendingSwitch) timeout = std::min<nanoseconds>(timeout, milliseconds(5));
      if (opt.box && plugged && boxSock < 0)
        timeout = std::min<nanoseconds>(timeout, milliseconds(kBoxConnectRetryMs));
      if (opt.swapIdleMs) {
        const uint64_t now = RealMs(), floor = lastHostReal + MinSwapIdleRealMs();
        const nanoseconds realLeft = milliseconds(floor > now ? std::min<uint64_t>(floor - now, 1000) : 0);
        timeout = std::min(timeout, std::max(RealUntil(lastHostTick + opt.swapIdleMs), realLeft) +
                                        nanoseconds(milliseconds(1)));
      }

      // Input waits while the link model holds enough earlier bytes, so the host feels the link's rate.
      if (inQueueBytes >= kLinkReadAheadBytes)
        readAheadFull = true;
      else if (inQueueBytes < kLinkReadResumeBytes)
        readAheadFull = false;
      const bool takeMain = !readAheadFull;
      int fds[5] = {wake.ReadFd(), takeMain ? mainPty.master : -1, atPty.master, boxSock, resetListen};
      int ev[5] = {};
      if (PollDescriptors(fds, 5, timeout, ev) <= 0) continue;
      if (ev[0]) wake.Drain();
      if (ev[1] & kPollReadable) {
        const IoResult r = SerialRead(mainPty.master, buf, sizeof buf);
        if (r.status == IoStatus::kOk && r.n) MainInput(buf, r.n);
      }
      if (ev[2] & kPollReadable) {
        const IoResult r = SerialRead(atPty.master, buf, sizeof buf);
        if (r.status == IoStatus::kOk && r.n) AtInput(buf, r.n);
      }
      if (ev[3] && boxSock >= 0) BoxRead();
      if (ev[4] & kPollReadable) ResetServiceAccept();
    }
    UnplugNow();
  }
};

// -----------------------------------------------------------------------------------------------------

CEmuPhone::CEmuPhone(PhoneOptions opt) : m_opt(std::move(opt)), m_model(m_opt.comPort) {
  m_impl = std::make_unique<Impl>(*this);
}

CEmuPhone::~CEmuPhone() { Stop(); }

bool CEmuPhone::Start(std::string* err) {
  Impl& d = *m_impl;
  if (d.thread.joinable()) return true;
  if (m_opt.comPort < 1 || m_opt.comPort > 255) {
    if (err) *err = "COM number out of range: " + std::to_string(m_opt.comPort);
    return false;
  }
  if (m_opt.box && (m_opt.comPort < 41 || m_opt.comPort > 56)) {
    if (err) *err = "the port box has no slot for COM" + std::to_string(m_opt.comPort);
    return false;
  }
  d.deviceDir = m_opt.deviceDir.empty() ? GetSettings().DeviceDir() : m_opt.deviceDir;
  if (!m_opt.box && d.deviceDir.empty()) {
    if (err) *err = "no device folder set";
    return false;
  }
  d.diag = CreateDiagServer(ServerContext{m_opt.comPort});
  d.dload = CreateDloadServer(ServerContext{m_opt.comPort});
  if (m_opt.box) d.OpenResetService(err);
  d.lastHostTick = GetTickCount();
  d.lastHostReal = RealMs();
  if (m_opt.startPlugged && !d.PlugNow(m_opt.startMode, err)) return false;
  d.stop = false;
  d.thread = std::thread([&d] { d.Loop(); });
  return true;
}

void CEmuPhone::Stop() {
  Impl& d = *m_impl;
  if (!d.thread.joinable()) return;
  d.stop = true;
  d.wake.Wake();
  d.thread.join();
  if (d.resetListen >= 0) TcpClose(d.resetListen);
  d.resetListen = -1;
}

PhoneMode CEmuPhone::Mode() const { return static_cast<PhoneMode>(m_impl->shownMode.load()); }

void CEmuPhone::Unplug() {
  Impl& d = *m_impl;
  d.Post([&d] {
    d.plugPending = false;
    d.UnplugNow();
  });
}

void CEmuPhone::Plug(PhoneMode mode) {
  Impl& d = *m_impl;
  d.Post([&d, mode] {
    d.UnplugNow();
    d.neverReturn = false;
    std::string err;
    if (!d.PlugNow(mode, &err))
      Trace(GetLogFile(), "[COM%d] [PHONE] cannot come up: %s", d.opt.comPort, err.c_str());
  });
}

void CEmuPhone::PowerCycle() {
  Impl& d = *m_impl;
  d.Post([&d] { d.PowerCycleNow(); });
}

bool CEmuPhone::WaitForMode(PhoneMode mode, uint32_t realTimeoutMs) const {
  Impl& d = *m_impl;
  std::unique_lock g(d.mtx);
  return d.cv.wait_for(g, std::chrono::milliseconds(realTimeoutMs),
                       [&] { return d.shownMode.load() == static_cast<int>(mode); });
}

uint32_t CEmuPhone::Arrivals() const { return m_impl->arrivals; }

bool CEmuPhone::WaitForArrival(uint32_t arrivals, PhoneMode mode, uint32_t realTimeoutMs) const {
  Impl& d = *m_impl;
  std::unique_lock g(d.mtx);
  return d.cv.wait_for(g, std::chrono::milliseconds(realTimeoutMs), [&] {
    return d.arrivals.load() >= arrivals && d.shownMode.load() == static_cast<int>(mode);
  });
}

std::vector<std::string> CEmuPhone::RetiredReports() const {
  std::lock_guard g(m_impl->mtx);
  return m_impl->retired;
}

std::vector<std::string> CEmuPhone::Reports() const {
  std::lock_guard swapping(m_impl->swapMtx);
  std::vector<std::string> all = RetiredReports();
  all.push_back(ReportJson());
  return all;
}

void CEmuPhone::Swap() {
  Impl& d = *m_impl;
  d.Post([&d] { d.SwapNow(); });
}

std::string CEmuPhone::DevicePath() const {
  const std::string dir = m_opt.deviceDir.empty() ? GetSettings().DeviceDir() : m_opt.deviceDir;
  return dir + "/COM" + std::to_string(m_opt.comPort);
}

std::string CEmuPhone::AtDevicePath() const {
  const std::string dir = m_opt.deviceDir.empty() ? GetSettings().DeviceDir() : m_opt.deviceDir;
  return dir + "/COM" + std::to_string(m_opt.comPort + 100);
}

std::string CEmuPhone::ReportJson() const {
  using nlohmann::json;
  auto g = m_model.Lock();
  const CPhoneModel& m = m_model;
  json j;
  j["com"] = m.comPort;
  j["serial"] = m.serial;
  j["served"] = m_impl->hostSeenReport.load();
  j["mode"] = PhoneModeName(Mode());
  j["powerUps"] = m.powerUps;
  j["modeSwitches"] = m.modeSwitches;
  j["step"] = {{"step", m.step.wStep}, {"mark", m.step.wAuthMark}, {"extra", m.step.wExtra}};
  {
    std::array<uint8_t, kNvDataSize> v{};
    const std::string imei = DefaultImei(m.IdentityNumber());
    bool original = true, backupOriginal = m.cnvBackupValid;
    for (const auto& [item, value] : m.calibrationFactory) {
      original = original && m.ReadNv(item, v) == NV_DONE_S && v == value;
      const auto b = m.cnvBackup.find(item);
      backupOriginal = backupOriginal && b != m.cnvBackup.end() && b->second == value;
    }
    // backupOriginal: the phone's own backup holds the calibration the factory left, so a restore can
    // bring it back. lostAtNextStart: the file system was replaced since the software last ran, so it
    // comes up without its calibration items whatever they read now.
    j["cnv"] = {{"backupValid", m.cnvBackupValid},
                {"backupOriginal", backupOriginal},
                {"backups", m.cnvBackups},
                {"restores", m.cnvRestores}};
    j["identity"] = {{"factoryInfo", DefaultFactoryInfo(m.IdentityNumber())}, {"imei", imei}};
    j["calibration"] = {{"original", original},
                        {"lostAtNextStart", m.FileSystemStamp() != m.fileSystemSeen},
                        {"fileSystemsReplaced", m.fileSystemsReplaced}};
  }
  j["at"] = {{"probes", m.atProbes}, {"fboots", m.atFboots}, {"fbootDone", m.fbootDone}};
  j["pdkLocked"] = m.pdkLocked;
  j["trustedMode"] = m.trustedMode;
  j["bcplOn"] = m.bcplOn;
  j["efsErases"] = m.efsErases;
  json nand = json::object();
  for (const auto& [name, img] : m.nand)
    nand[name] = {{"size", img.data.size()},    {"sha256", Sha256Hex(img.data.data(), img.data.size())},
                  {"complete", img.Complete()}, {"finalized", img.finalized},
                  {"nandAddr", img.nandAddr},   {"writeOps", img.writeOps},
                  {"writtenBy", img.writtenBy}};
  j["nand"] = nand;
  j["partitionTable"] = {{"set", m.partitionTableSet},
                         {"sha256", Sha256Hex(m.partitionTable.data(), m.partitionTable.size())}};
  json efs = json::array();
  for (const auto& [path, node] : m.efs.nodes) {
    json e = {{"path", path}, {"dir", node.isDir}};
    if (!node.isDir) {
      e["size"] = node.data.size();
      e["sha256"] = Sha256Hex(node.data.data(), node.data.size());
    }
    efs.push_back(e);
  }
  j["efs"] = efs;
  // Files the host left open (a real phone runs out of descriptors).
  json efsOpen = json::array();
  for (const auto& [fd, f] : m.efs.openFiles) efsOpen.push_back(f.path);
  j["efsOpen"] = efsOpen;
  size_t active = 0, readOnly = 0, written = 0;
  sha256_ctx c;
  sha256_init(&c);
  for (const auto& [id, it] : m.nv) {
    if (it.active) {
      ++active;
      uint8_t idb[2] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
      sha256_update(&c, 2, idb);
      sha256_update(&c, it.data.size(), it.data.data());
    }
    if (it.readOnly) ++readOnly;
    if (it.writes) ++written;
  }
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_digest(&c, sizeof d, d);
  j["nv"] = {{"items", m.nv.size()},
             {"active", active},
             {"readOnly", readOnly},
             {"written", written},
             {"sha256", Hex(d, sizeof d)}};
  json errs = json::array();
  for (const auto& e : m.errors)
    errs.push_back(
        {{"tick", e.tick}, {"mode", PhoneModeName(e.mode)}, {"command", e.command}, {"text", e.text}});
  j["errors"] = errs;
  j["errorsDropped"] = m.errorsDropped;
  return j.dump();
}

}  // namespace qx::emu
