// The port instance's base: the stop request and the host's callback.
#pragma once

#include <atomic>
#include <string>

#include "qx512a/plugin_api.h"

class CDllInterface : public CInterfaceTemplate {
 public:
  CDllInterface();
  ~CDllInterface() override;
  CDllInterface(const CDllInterface&) = delete;
  CDllInterface& operator=(const CDllInterface&) = delete;

  // Stores the host's callback; a null pointer is refused (0).
  int SetHost(CHostCallback* pHost);
  // Calls the host's Notify; 0 without a host or when Notify throws.
  int NotifyHost(int nCode, int nValue, const std::string& strText);

 protected:
  // Written by Stop from any thread, read by the worker once per wait-loop turn.
  std::atomic<int> m_bStop;
  CHostCallback* m_pHost;
};
