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
  EXPECT_NE(line.find("[##########] 100%"), std::string::npos) << line;
  for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;

  std::string wide = TableRowLine(row, 200);
  EXPECT_NE(wide.find("01:01"), std::string::npos) << wide;
  EXPECT_NE(wide.find("FAILED EMERGENCY MODEL "), std::string::npos) << wide;
  row.progress = -1;
  EXPECT_NE(TableRowLine(row, 200).find("[                    ]    -"), std::string::npos);
}

TEST(TableRow, ShowsTheWholeImeiAndFitsEveryWidth) {
  PortRow row;
  row.com = 56;
  row.state = "Remove the phone";
  row.progress = 100;
  row.imei = "355120100000016";
  row.identity = "QX512A-FACTORY-0016";
  row.lastResult = "FAILED -.ERROR 1015 : NO IMAGE";
  row.elapsedMs = 3723000;
  for (int width : {40, 60, 80, 100, 120, 132, 160, 250}) {
    std::string line = TableRowLine(row, width);
    EXPECT_LE(line.size(), static_cast<size_t>(width - 1)) << width;
    if (width >= 80) {
      EXPECT_NE(line.find("Remove the phone"), std::string::npos) << line;
      EXPECT_NE(line.find("355120100000016"), std::string::npos) << width << ": " << line;
    }
    if (width >= 160) {
      EXPECT_NE(line.find("355120100000016 QX512A-FACTORY-0016"), std::string::npos) << line;
      EXPECT_NE(line.find("FAILED -.ERROR 1015 : NO IMAGE"), std::string::npos) << line;
      EXPECT_NE(line.find("1:02:03"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace qxhost
