// The host side of an emulated phone's port for the emulator's own tests: frames requests with the link
// layer's framer and reads answer frames back, with generous real-time bounds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/async.h"
#include "support/files.h"

namespace qx::emu::test {

class CHostPort {
 public:
  ~CHostPort() { Close(); }
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  bool Send(std::span<const uint8_t> payload, bool diag = true, int frameMode = 0);
  bool SendBytes(std::span<const uint8_t> bytes);
  enum class Rx { kGood, kBad, kTimeout, kGone };
  // Waits up to realTimeoutMs for one frame; its payload (without FCS) in *pOut.
  Rx Recv(std::vector<uint8_t>* pOut, uint32_t realTimeoutMs = 5000);
  // Send, then one good frame's payload (empty when none came).
  std::vector<uint8_t> Xfer(std::span<const uint8_t> payload, uint32_t realTimeoutMs = 5000);
  // Raw text of the AT port: everything that arrives until `until` is seen or the time-out.
  std::string ReadText(const std::string& until, uint32_t realTimeoutMs = 5000);

 private:
  int m_fd = -1;
  CAsync m_async;
  std::vector<uint8_t> m_pending;
};

using qxtest::Hex;

}  // namespace qx::emu::test
