// A phone on a pseudo-terminal in a temporary device folder, with the waits of the phone scaled down.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "emulator/station.h"
#include "platform/clock.h"
#include "tests/emulator/host_port.h"

namespace qx::emu::test {

class EmuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTimeScale(0.01);
    m_scenario = std::make_shared<CScenario>();
  }
  void TearDown() override {
    m_host.Close();
    if (m_phone) m_phone->Stop();
    m_phone.reset();
    SetTimeScale(1.0);
  }
  // Starts phone `com` and opens its port.
  void StartPhone(int com = 41, PhoneMode mode = PhoneMode::Normal, bool box = false) {
    PhoneOptions o;
    o.comPort = com;
    o.startMode = mode;
    o.box = box;
    o.scenario = m_scenario;
    m_phone = std::make_unique<CEmuPhone>(o);
    std::string err;
    ASSERT_TRUE(m_phone->Start(&err)) << err;
    if (!box) {
      ASSERT_TRUE(m_host.Open(m_phone->DevicePath()));
    }
  }
  std::vector<uint8_t> X(const std::string& hex) { return m_host.Xfer(Hex(hex)); }
  // Unlocks what the phone guards: the security code (settings default) and the SPC.
  void Unlock() {
    ASSERT_EQ(X("46 3C915E07A2D4681F"), Hex("46 01"));
    ASSERT_EQ(X("41 303030303030"), Hex("41 01"));
  }
  // Waits (bounded, real time) for the phone to leave and come back in `mode`, then reopens its port.
  void ExpectReturn(PhoneMode mode) {
    ASSERT_TRUE(m_phone->WaitForMode(mode, 10000)) << "phone did not come back";
    ASSERT_TRUE(m_host.Open(m_phone->DevicePath()));
  }
  // The same for a phone that goes off and comes back in the mode it had: waits (bounded) for its
  // `arrivals`-th coming up, which a wait for Off would miss when the phone is off only briefly.
  void ExpectArrival(uint32_t arrivals, PhoneMode mode) {
    ASSERT_TRUE(m_phone->WaitForArrival(arrivals, mode, 60000)) << "phone did not come back";
    ASSERT_TRUE(m_host.Open(m_phone->DevicePath()));
  }

  CTempDeviceDir m_dir;
  std::shared_ptr<CScenario> m_scenario;
  std::unique_ptr<CEmuPhone> m_phone;
  CHostPort m_host;
};

// Request of the NV commands: 133 bytes, item at 1-2.
inline std::vector<uint8_t> NvReq(uint8_t cmd, uint16_t item, uint8_t fill = 0) {
  std::vector<uint8_t> r(133, 0);
  r[0] = cmd;
  r[1] = static_cast<uint8_t>(item);
  r[2] = static_cast<uint8_t>(item >> 8);
  if (cmd == 0x27)
    for (size_t i = 3; i < 131; ++i) r[i] = fill;
  return r;
}

}  // namespace qx::emu::test
