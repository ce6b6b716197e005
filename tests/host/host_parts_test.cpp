// The host's pure pieces: the port list and the table row.
#include <gtest/gtest.h>

#include "host/options.h"
#include "host/station_view.h"

namespace qxhost {
namespace {

TEST(PortList, AcceptsNumbersAndRanges) {
  struct Case {
    const char* text;
    std::vector<int> ports;
  } cases[] = {
      {"1-4,7", {1, 2, 3, 4, 7}},
      {" 3 , 1-2,2", {1, 2, 3}},  // blanks, any order, duplicates merged
      {"16", {16}},
      {"215", {215}},  // COM255, the highest 8-bit COM number
  };
  for (const Case& c : cases) {
    std::string error;
    auto ports = ParsePortList(c.text, error);
    ASSERT_TRUE(ports.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*ports, c.ports) << c.text;
  }
}

TEST(PortList, RejectsWithAReason) {
  for (const char* text : {"", "0", "216", "3-1", "x", "1-", "-1", "1,,2", "1-2-3", "99999999999"}) {
    std::string error;
    EXPECT_FALSE(ParsePortList(text, error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(TableRow, StaysOnOneLineOfTheTerminal) {
  PortRow row;
  row.com = 41;
  row.state = "Write Flash";
  row.progress = 150;  // out of range from the plug-in
  row.identity = std::string("ID\x1b[2J\xff") + std::string(200, 'x');
  row.lastResult = "FAILED EMERGENCY\nMODEL";
  row.elapsedMs = 61000;
  std::string line = TableRowLine(row, 80);
  EXPECT_LE(line.size(), 79u);
  EXPECT_NE(line.find("[####################] 100%"), std::string::npos) << line;
  for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;

  std::string wide = TableRowLine(row, 200);
  EXPECT_NE(wide.find("01:01"), std::string::npos) << wide;
  EXPECT_NE(wide.find("FAILED EMERGENCY MODEL "), std::string::npos) << wide;
  row.progress = -1;
  EXPECT_NE(TableRowLine(row, 200).find("[                    ]    -"), std::string::npos);
}

}  // namespace
}  // namespace qxhost
