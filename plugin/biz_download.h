// The port instance: one per host port. It waits for the previous phone to leave and the next to
// arrive, identifies it, runs its download through the controller, and recovers a stuck port through
// the port box and the control port. Its dialog (m_dlg) turns the download code's messages into host
// notifications on the thread that created the instance.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugin/dll_interface.h"
#include "plugin/port_seams.h"
#include "plugin/qualcomm_dialog.h"

class CBizDownload : public CDllInterface {
 public:
  explicit CBizDownload(int nPort, const qx::SPortSeams& seams = qx::DefaultPortSeams());
  ~CBizDownload() override;

  int Initialize(int nReserved) override;
  int WaitForPhone() override;
  int GetPhoneInfo(int nType, char* pszOut) override;
  int Download() override;
  int Stop() override;
  int SetWaitTimer(int nCmd) override;

  // The wait limit, and the control COM port the relay listens on.
  static constexpr uint32_t kWaitLimitMs = 40000;
  static constexpr int kControlComPort = 103;
  // Size of the host's identity buffer, NUL included.
  static constexpr int kPhoneInfoSize = 400;

  CQualcommClassEx<CBizDownload*>& Dialog() { return m_dlg; }

 private:
  uint32_t Elapsed() const;
  bool WaitLimitPassed() const;
  int IdentifyPhone();
  // True (after telling the host) when the box port belongs to another program.
  bool BoxPortLost();

  int m_nPort;
  std::atomic<uint32_t> m_dwWaitStart;
  std::atomic<int> m_bWaitTimer;
  CQualcommClassEx<CBizDownload*> m_dlg;
};
