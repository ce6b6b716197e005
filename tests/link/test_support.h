// Test helpers of the link layer: frames of payloads, a station's folders (support/station.h) and the
// phone side of a real pseudo-terminal (support/pty_peer.h), or of an in-memory line
// (support/loopback_phone.h).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/async.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/settings.h"
#include "support/files.h"
#include "support/pty_peer.h"
#include "support/station.h"

namespace qxtest {

inline Bytes Framed(const Bytes& payload) {
  CAsync a;
  a.ComputeTxCRC(payload.data(), static_cast<int>(payload.size()), 1, 0);
  return Bytes(a.m_pTxBuf, a.m_pTxBuf + a.m_nTxLen);
}

}  // namespace qxtest
