#include "plugin/biz_download.h"

#include <algorithm>
#include <cstring>

#include "log/st_log_file.h"
#include "platform/clock.h"
#include "plugin/host_params.h"

CBizDownload::CBizDownload(int nPort, const qx::SPortSeams& seams)
    : m_nPort(0), m_dwWaitStart(0), m_bWaitTimer(0), m_dlg(seams) {
  m_dlg.m_pOwner = nullptr;
  m_dlg.Create();
  m_nPort = nPort;
  m_dlg.m_nComPort = nPort + 40;
  m_dlg.m_pOwner = this;
}

// The dialog is torn down after this body, when this object is no longer whole: it must not report
// back through it.
CBizDownload::~CBizDownload() { m_dlg.m_pOwner = nullptr; }

int CBizDownload::Initialize(int) {
  m_bStop = 0;
  m_bWaitTimer = 0;
  return 1;
}

uint32_t CBizDownload::Elapsed() const { return qx::GetTickCount() - m_dwWaitStart.load(); }

bool CBizDownload::WaitLimitPassed() const { return m_bWaitTimer.load() && Elapsed() > kWaitLimitMs; }

bool CBizDownload::BoxPortLost() {
  if (m_dlg.BoxPortProblem().empty()) return false;
  NotifyHost(3, 0, m_dlg.BoxPortProblem());
  return true;
}

int CBizDownload::WaitForPhone() {
  try {
    // Phase 1: the previous phone must leave the port first, or the same phone would be flashed again.
    for (;;) {
      if (m_bStop) {
        NotifyHost(8, 0, "STOP (1)");
        return 0;
      }
      // A phone on a port another program serves is never ours: neither "gone" nor "arrived" means
      // anything there, and a box connection taken in that program's reconnect gap would be stolen.
      if (BoxPortLost()) return 0;
      if (m_dlg.IsPortReleased()) break;
      qx::Sleep(1000);
      if (WaitLimitPassed()) {
        m_dlg.ResetPortBox();
        NotifyHost(3, 0, "DISCONNECT TIMEOUT");
        return 0;
      }
    }
    if (m_bStop) {
      NotifyHost(8, 0, "STOP (1)");
      return 0;
    }

    // Phase 2: wait for the next phone; with the port box, try a box power-cycle and then the relay
    // before giving up.
    int nStage = 0;
    for (;;) {
      if (m_bStop) {
        NotifyHost(8, 0, "STOP (2)");
        return 0;
      }
      if (BoxPortLost()) return 0;
      if (m_dlg.AttachPhone()) break;
      // Nor is its phone ours to power-cycle.
      if (BoxPortLost()) return 0;
      qx::Sleep(1000);
      if (!WaitLimitPassed()) continue;
      if (!qx::IsPortBoxTransport() || nStage >= 2) {
        NotifyHost(3, 0, "WAIT TIMEOUT");
        return 0;
      }
      if (nStage == 0) {
        nStage = 1;
        NotifyHost(2, 0, "Pebble Port Reset...");
        m_dlg.ResetPortBox();
      } else {
        nStage = 2;
        NotifyHost(2, 0, "Control Port Reset Start");
        if (!m_dlg.ResetControlPort(m_dlg.m_nComPort, kControlComPort)) {
          NotifyHost(3, 0, "WAIT TIMEOUT");
          return 0;
        }
        qx::Sleep(15000);
        NotifyHost(2, 0, "Control Port Reset End");
      }
      m_dwWaitStart = qx::GetTickCount();
    }
    if (m_bStop) {
      NotifyHost(8, 0, "STOP (2)");
      return 0;
    }
    return IdentifyPhone();
  } catch (...) {
    return 0;
  }
}

int CBizDownload::IdentifyPhone() {
  IController* pCtrl = m_dlg.m_pController.get();
  if (pCtrl == nullptr) return 0;
  const int nCom = m_dlg.m_nComPort;
  // Every phone starts without an identity: a string a read leaves alone must not carry the previous
  // phone's IMEI or factory text into this phone's record.
  m_dlg.m_strInfo0.clear();
  m_dlg.m_strInfo1.clear();
  if (qx::IsStationHost()) {
    if (qx::IsPortBoxTransport()) {
      // The attach left the link open; reopen it so the identity reads start on a clean channel.
      pCtrl->ClosePort();
      if (!pCtrl->OpenPort(nCom)) {
        Trace(GetLogFile(), "[COM%d] FactoryInfo :: Port[%d] LAN Open Fail", nCom, nCom);
        return 0;
      }
      if (pCtrl->GetBootMode() == kBootModeDload) {
        m_dlg.m_strInfo0 = pCtrl->GetFactoryInfoDload(m_dlg.m_strInfo1);
        if (m_dlg.m_strInfo0.size() != 17) m_dlg.m_strInfo0 = pCtrl->GetFactoryInfoDload(m_dlg.m_strInfo1);
      } else {
        m_dlg.m_strInfo0 = pCtrl->GetFactoryInfo();
      }
      NotifyHost(5, 0, m_dlg.m_strInfo0);
      return 1;
    }
    // Nothing has opened the phone port of a USB station yet (the attach only listed it); without this
    // every phone would read as "DIAG_READ_FAIL" and then "DLOAD_READ_FAIL".
    if (!pCtrl->OpenPort(nCom)) Trace(GetLogFile(), "[COM%d] FactoryInfo :: Port[%d] Open Fail", nCom, nCom);
    std::string strText = pCtrl->GetFactoryInfo();
    if (strText == "DIAG_READ_FAIL") strText = pCtrl->GetFactoryInfoDload(m_dlg.m_strInfo1);
    NotifyHost(16, 0, strText);
    return 1;
  }
  pCtrl->ClosePort();
  if (pCtrl->OpenPort(nCom)) {
    if (pCtrl->GetBootMode() == kBootModeDload) {
      m_dlg.m_strInfo0 = pCtrl->GetFactoryInfoDload(m_dlg.m_strInfo1);
    } else {
      m_dlg.m_strInfo0 = pCtrl->GetFactoryInfo();
      m_dlg.m_strInfo1 = pCtrl->GetImei();
    }
  }
  // This host fetches the strings itself with GetPhoneInfo.
  NotifyHost(16, 0, "");
  return 1;
}

int CBizDownload::GetPhoneInfo(int nType, char* pszOut) {
  if (nType == 3) return 1;
  if ((nType != 0 && nType != 1) || pszOut == nullptr) throw CQxFailure();
  const std::string& str = nType == 0 ? m_dlg.m_strInfo0 : m_dlg.m_strInfo1;
  const size_t n = std::min<size_t>(str.size(), kPhoneInfoSize - 1);
  std::memcpy(pszOut, str.data(), n);
  pszOut[n] = '\0';
  return 1;
}

int CBizDownload::Download() {
  try {
    if (!m_dlg.m_pController) {
      // Called without a phone from WaitForPhone: there is nothing to run and no port to power-cycle.
      Trace(GetLogFile(), "[COM%d] Download :: no phone attached", m_dlg.m_nComPort);
      return 0;
    }
    if (qx::IsPortBoxTransport() && qx::IsStationHost()) {
      // The first attempt stays quiet so that a failure cured by the power-cycle never reaches the
      // host as an error.
      if (m_dlg.DoDownload(1) == 1) return 1;
      NotifyHost(2, 0, "Pebble Port Reset...");
      m_dlg.ResetPortBox();
    }
    return m_dlg.DoDownload(0);
  } catch (...) {
    return 0;
  }
}

int CBizDownload::Stop() {
  m_bStop = 1;
  return 1;
}

int CBizDownload::SetWaitTimer(int nCmd) {
  if (nCmd == 0) {
    m_dwWaitStart = qx::GetTickCount();
    m_bWaitTimer = 1;
  } else if (nCmd == 1) {
    m_bWaitTimer = 0;
  } else {
    throw CQxFailure();
  }
  return 1;
}
