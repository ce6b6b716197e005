/*
 * Holds a port instance's stop flag and host pointer, and turns a missing host or a throwing
 * callback into a plain 0.
 */
#include "plugin/dll_interface.h"

CDllInterface::CDllInterface() : m_bStop(1), m_pHost(nullptr) {}

CDllInterface::~CDllInterface() { m_bStop = 1; }

int CDllInterface::SetHost(CHostCallback* pHost) {
  if (pHost == nullptr) return 0;
  m_pHost = pHost;
  return 1;
}

int CDllInterface::NotifyHost(int nCode, int nValue, const std::string& strText) {
  if (m_pHost == nullptr) return 0;
  try {
    return m_pHost->Notify(nCode, nValue, strText.c_str());
  } catch (...) {
    return 0;
  }
}
