/*
 * Checks the four-byte command built for a COM number, and that a reset writes it to the relay's
 * port, returning 0 without a relay and 1 with one.
 */
#include "portbox/control_port.h"

#include <gtest/gtest.h>

#include "link/test_support.h"

namespace {

using qxtest::Bytes;

TEST(ControlPort, CommandBytes) {
  const struct {
    // The third byte starts again at 1 after 56: 56 gives 16, 57 gives 1.
    int com;
    uint8_t n;
  } cases[] = {{41, 1}, {42, 2}, {55, 15}, {56, 16}, {57, 1}, {72, 16}};
  for (const auto& c : cases)
    EXPECT_EQ(BuildControlPortCommand(c.com), (std::array<uint8_t, 4>{0xF3, 0xEA, c.n, 0xF4})) << c.com;
}

TEST(ControlPort, ResetWritesTheCommandToTheRelay) {
  qxtest::TempStation station;
  qx::SetTimeScale(0.01);
  EXPECT_EQ(ResetControlPort(56, CONTROL_PORT_COM), 0) << "no relay present, after four attempts";
  qxtest::PtyPeer relay(station.Dir(), CONTROL_PORT_COM);
  EXPECT_EQ(ResetControlPort(56, CONTROL_PORT_COM), 1);
  EXPECT_EQ(relay.ReadN(4), (Bytes{0xF3, 0xEA, 0x10, 0xF4}));
  qx::SetTimeScale(1.0);
}

}  // namespace
