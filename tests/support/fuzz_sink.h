// The responder the emulator's fuzz targets hand a protocol server: it keeps no answer, offers the fault
// the input chose for the request being handled, and ends the run (abort) on an answer no host could
// judge, so that libFuzzer reports the input.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/protocol_server.h"

namespace qxtest {

class CFuzzSink final : public qx::emu::IResponder {
 public:
  // True for an answer a host can judge.
  using Judge = std::function<bool(std::span<const uint8_t> payload)>;

  explicit CFuzzSink(Judge judge) : m_judge(std::move(judge)) {}
  void Send(std::span<const uint8_t> p) override { Check(p); }
  void SendLater(uint32_t, std::vector<uint8_t> p) override { Check(p); }
  void SwitchMode(qx::emu::PhoneMode, uint32_t) override {}
  const qx::emu::FaultRule* Fault() const override { return fault ? &*fault : nullptr; }
  std::optional<qx::emu::FaultRule> Condition(qx::emu::FaultKind, uint16_t) override { return std::nullopt; }
  void Error(int, std::string) override {}
  int ComPort() const override { return 41; }

  std::optional<qx::emu::FaultRule> fault;

 private:
  void Check(std::span<const uint8_t> p) const {
    if (!m_judge(p)) std::abort();
  }
  Judge m_judge;
};

}  // namespace qxtest
