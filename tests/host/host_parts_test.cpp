// The host's pure pieces: the port list and the table row.
#include <gtest/gtest.h>

#include <cstdio>

#include "host/options.h"
#include "host/station_view.h"
#include "qx512a/plugin_api.h"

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
      {"62", {62}},  // COM102, the last below the relay board's COM103
  };
  for (const Case& c : cases) {
    std::string error;
    auto ports = ParsePortList(c.text, error);
    ASSERT_TRUE(ports.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*ports, c.ports) << c.text;
  }
}

TEST(PortList, RejectsWithAReason) {
  for (const char* text : {"", "0", "63", "216", "3-1", "x", "1-", "-1", "1,,2", "1-2-3", "99999999999"}) {
    std::string error;
    EXPECT_FALSE(ParsePortList(text, error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// Plain mode is read by people: a phone's hundreds of progress notifications (each after a "0" prefix)
// become steps of 10, and a progress that starts over (the next image) is shown again.
TEST(PlainView, ProgressInStepsAndNoPrefixNoise) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    StationView view(OutputMode::Plain, out, stderr);
    for (int pass = 0; pass < 2; ++pass)
      for (int v = 0; v <= 100; ++v) {
        view.Notification(1, 41, QX_NOTIFY_PROGRESS_PREFIX, 0, "0", 0);
        view.Notification(1, 41, QX_NOTIFY_PROGRESS, v, "", 0);
        view.Notification(1, 41, QX_NOTIFY_PROGRESS, v, "", 0);  // repeated
      }
    view.Notification(1, 41, QX_NOTIFY_STATUS, 0, "OK", 0);
  }
  std::fflush(out);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  EXPECT_EQ(text.find("progress-prefix"), std::string::npos) << text;
  std::string expected;
  for (int pass = 0; pass < 2; ++pass)
    for (int v = 0; v <= 100; v += 10) expected += "COM41 progress: " + std::to_string(v) + "\n";
  expected += "COM41 status: OK\n";
  EXPECT_EQ(text, expected);
}

TEST(TableRow, StaysOnOneLineOfTheTerminal) {
  PortRow row;
  row.com = 41;
  row.state = "Write Flash";
  row.word = "FLASHING";
  row.progress = 150;  // out of range
  row.identity = std::string("ID\x1b[2J\xff") + std::string(200, 'x');
  row.lastResult = "FAILED EMERGENCY\nMODEL";
  row.elapsedMs = 61000;
  std::string line = TableRowLine(row, 80);
  EXPECT_LE(line.size(), 79u);
  EXPECT_NE(line.find(" 100% "), std::string::npos) << line;
  for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;

  std::string wide = TableRowLine(row, 200);
  EXPECT_NE(wide.find("[####################] 100%"), std::string::npos) << wide;
  EXPECT_NE(wide.find("01:01"), std::string::npos) << wide;
  EXPECT_NE(wide.find("FAILED EMERGENCY MODEL"), std::string::npos) << wide;
  row.progress = -1;
  EXPECT_NE(TableRowLine(row, 200).find("[                    ]    -"), std::string::npos);
}

TEST(TableRow, ShowsTheWholeImeiAlignedUnderItsHeaderAtEveryWidth) {
  PortRow row;
  row.com = 56;
  row.state = "Remove the phone";
  row.word = "CHECK CABLE";
  row.needsPerson = true;
  row.step = "writing modem software 8.4 MB";
  row.progress = 40;
  row.imei = "355120100000016";
  row.identity = "QX512A-FACTORY-0016";
  row.lastResult = "FAILED -.ERROR 1015 : NO IMAGE";
  row.elapsedMs = 3723000;
  for (int width : {40, 60, 80, 100, 120, 132, 160, 250}) {
    SCOPED_TRACE(width);
    // COM numbers of any width line up: the table's widest decides.
    for (int com : {56, 104}) {
      row.com = com;
      std::string line = TableRowLine(row, width, 6);
      std::string header = TableHeaderLine(width, 6);
      EXPECT_LE(line.size(), static_cast<size_t>(width - 1)) << line;
      EXPECT_LE(header.size(), static_cast<size_t>(width - 1)) << header;
      if (width < 80) continue;
      EXPECT_EQ(line.find("355120100000016"), header.find("IMEI")) << header << "\n" << line;
      EXPECT_EQ(line.find("CHECK CABLE"), header.find("DO / STATE")) << header << "\n" << line;
      EXPECT_EQ(line.find("1:02:03"), header.find("TIME")) << header << "\n" << line;
      EXPECT_NE(line.find(width >= 150 ? "E1015 NO IMAGE" : "E1015"), std::string::npos) << line;
      if (width >= 120) {
        EXPECT_NE(line.find("writing modem software 8.4 MB"), std::string::npos) << line;
      }
    }
  }
  // Colour goes around the word only; the columns stay where they were.
  std::string plain = TableRowLine(row, 120, 6);
  std::string coloured = TableRowLine(row, 120, 6, true);
  EXPECT_NE(coloured.find("\x1b[1;31mCHECK CABLE"), std::string::npos) << coloured;
  std::string stripped = coloured;
  for (size_t at = stripped.find('\x1b'); at != std::string::npos; at = stripped.find('\x1b'))
    stripped.erase(at, stripped.find('m', at) - at + 1);
  EXPECT_EQ(stripped, plain);
}

}  // namespace
}  // namespace qxhost
