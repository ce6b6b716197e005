#include "control/reattach_wait.h"

#include <algorithm>
#include <vector>

#include "control/phone_ctrl.h"
#include "diag/diag_comm.h"
#include "dload/dload_comm.h"
#include "link/hdlc_comm.h"
#include "link/port_discovery.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "plugin/host_params.h"
#include "portbox/pebble_comm.h"

namespace {

// How often the port is looked at; short against the waits it shortens, cheap for the listing.
constexpr uint32_t kPollMs = 250;
// One probe's time-out: a phone that is back answers its version request at once.
constexpr double kProbeMs = 1000;
// Real milliseconds a probe may take at least on a scaled clock (a loaded machine's scheduling delay).
constexpr double kProbeFloorRealMs = 50;
// What the box link's open waits for the box at most.
constexpr uint32_t kBoxOpenMs = 3000;

class CReattachWait {
 public:
  CReattachWait(CPhoneCtrlClass& phone, int nPort, uint32_t nLimitMs, EPhoneBack back)
      : m_phone(phone),
        m_hdlc(*phone.Hdlc()),
        m_nPort(static_cast<uint8_t>(nPort)),
        m_nLimitMs(nLimitMs),
        m_back(back),
        m_nSettleMs(qx::GetSettings().FastReattachSettleMs()),
        m_nStart(qx::GetTickCount()),
        m_nCommMode(m_hdlc.GetCommMode()) {}

  uint32_t Run() {
    bool bGone = false, bSettling = false;
    uint32_t nAnswered = 0;
    while (Rest() > 0) {
      if (!Present()) {
        if (!bGone) Trace(GetLogFile(), "[COM%d] off the bus after %u ms", m_nPort, Elapsed());
        if (bSettling)
          Trace(GetLogFile(), "[COM%d] off the bus again %u ms after it answered", m_nPort,
                Elapsed() - nAnswered);
        bGone = true;
        bSettling = false;
        // A port that vanished is stale: it is opened afresh when the phone is back.
        if (m_hdlc.GetOpenFlag()) m_hdlc.Close();
      } else if (!bSettling || Elapsed() - nAnswered >= m_nSettleMs) {
        const bool bAnswers = Probe();
        if (bAnswers && bSettling) return Done(true);
        bSettling = bAnswers;
        if (bAnswers) {
          nAnswered = Elapsed();
          Trace(GetLogFile(), "[COM%d] answers after %u ms%s", m_nPort, nAnswered,
                bGone ? "" : " (never seen off)");
          if (m_nSettleMs == 0) return Done(true);
        }
      }
      uint32_t nSleep = std::min(kPollMs, Rest());
      if (bSettling)
        nSleep = std::min(nSleep,
                          std::max<uint32_t>(1, m_nSettleMs - std::min(m_nSettleMs, Elapsed() - nAnswered)));
      if (nSleep > 0) qx::Sleep(nSleep);
    }
    return Done(false);
  }

 private:
  uint32_t Elapsed() const { return qx::GetTickCount() - m_nStart; }
  uint32_t Rest() const {
    const uint32_t e = Elapsed();
    return e >= m_nLimitMs ? 0 : m_nLimitMs - e;
  }

  bool Present() {
    if (qx::IsPortBoxTransport()) {
      int bConnected = 0;
      if (m_hdlc.GetOpenFlag() && PebbleComm_IsConnected(m_nPort, &bConnected) == 0 && bConnected)
        return true;
      // The link's open waits for the box; begun only when it cannot outlast the bound (a protocol
      // floor can make it longer than its nominal time on a scaled clock).
      const double floorMs =
          std::min<uint32_t>(kBoxOpenMs, qx::GetSettings().MinProtocolTimeoutMs()) / qx::TimeScale();
      if (Rest() < std::max<double>(kBoxOpenMs, floorMs)) return false;
      return m_hdlc.Open(m_nPort) != 0;
    }
    try {
      if (IsUsbSerialPortPresent(m_nPort)) return true;
    } catch (...) {
      // A listing that fails shows nothing: the wait goes on to its bound at worst.
    }
    return false;
  }

  // The version request of the protocol the next step needs; nothing that changes the phone.
  bool Probe() {
    if (!m_hdlc.GetOpenFlag() && !m_hdlc.Open(m_nPort)) return false;
    // Time-outs are never shorter than a protocol floor of real time; a time-out of t asks for
    // min(t, floor) real ms at least. This one asks for 1 s of virtual time, or 50 ms of real time when
    // the clock runs so fast that 1 s is less, so a silent probe never outlasts a scaled wait by much.
    const int nTimeout =
        static_cast<int>(std::clamp(kProbeMs * qx::TimeScale(), kProbeFloorRealMs, kProbeMs));
    const bool bOk = m_back == EPhoneBack::Dload ? m_phone.Dload()->ProbeVersion(nTimeout)
                                                 : m_phone.Diag()->ProbeVersion(nTimeout);
    // A silent port may be a stale one; a port that answered, if wrongly, stays open for the next probe.
    const int nRx = m_hdlc.GetRxState();
    if (!bOk && (nRx == RX_TIMEOUT || nRx == RX_NOK || nRx == RX_ABORT)) m_hdlc.Close();
    return bOk;
  }

  uint32_t Done(bool bBack) {
    m_hdlc.SetCommMode(m_nCommMode);
    const uint32_t e = Elapsed();
    if (bBack)
      Trace(GetLogFile(), "[COM%d] back after %d ms", m_nPort, static_cast<int>(e));
    else if (m_hdlc.GetOpenFlag())
      m_hdlc.Close();
    return e;
  }

  CPhoneCtrlClass& m_phone;
  CHdlcComm& m_hdlc;
  uint8_t m_nPort;
  uint32_t m_nLimitMs;
  EPhoneBack m_back;
  uint32_t m_nSettleMs;
  uint32_t m_nStart;
  int m_nCommMode;
};

}  // namespace

uint32_t WaitForPhoneBack(CPhoneCtrlClass& phone, int nPort, int nSeconds, EPhoneBack back) {
  if (nSeconds <= 0) return 0;
  const uint32_t nLimitMs = static_cast<uint32_t>(nSeconds) * 1000u;
  if (!qx::GetSettings().FastReattach()) {
    qx::Sleep(nLimitMs);
    return nLimitMs;
  }
  Trace(GetLogFile(), "[COM%d] waiting up to %d s for the phone (%s)", nPort & 0xFF, nSeconds,
        back == EPhoneBack::Dload ? "download mode" : "restart");
  return CReattachWait(phone, nPort, nLimitMs, back).Run();
}
