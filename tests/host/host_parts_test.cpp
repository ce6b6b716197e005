// The host's pure pieces: the port list, the table row, what is recorded of a phone's identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "host/identity.h"
#include "host/memory_history.h"
#include "host/options.h"
#include "host/phone_text.h"
#include "host/station_view.h"
#include "plugin/result_codes.h"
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
      {"62-63", {62, 63}},  // COM103: the relay board's number is a phone's in the COM device transport
      {"215", {215}},       // COM255, the last 8-bit COM number
  };
  for (const Case& c : cases) {
    std::string error;
    auto ports = ParsePortList(c.text, error);
    ASSERT_TRUE(ports.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*ports, c.ports) << c.text;
  }
}

TEST(PortList, RejectsWithAReason) {
  for (const char* text : {"", "0", "216", "1-216", "3-1", "x", "1-", "-1", "1,,2", "1-2-3", "99999999999"}) {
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

// The station's own table of texts and advice must keep up with the plug-in's codes: a code it lacks is
// shown without its text.
TEST(ResultTexts, EveryCodeOfThePluginHasItsTextAndAdvice) {
  for (const ST_RESULT_TEXT& entry : g_ResultText) {
    SCOPED_TRACE(entry.nCode);
    std::string text = entry.pszText;
    // Line breaks as blanks, runs of blanks as one.
    std::replace(text.begin(), text.end(), '\n', ' ');
    text.erase(std::unique(text.begin(), text.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
               text.end());
    const ResultAdvice advice = AdviceFor(entry.nCode);
    EXPECT_EQ(advice.code, entry.nCode);
    EXPECT_EQ(advice.text, text);
    EXPECT_FALSE(advice.advice.empty());
  }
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

// What the plug-in gave for a phone, and what is recorded of it.
TEST(Identity, PlaceholdersAndLeftoversAreUnread) {
  PhoneIdentity before;
  before.serial = "QXA512KR2612000041";
  before.imei = "356938035643809";
  before.serialUnread = before.imeiUnread = false;
  struct Case {
    const char* desc;
    const char* info0;
    const char* notified;
    const char* info1;
    bool afterAnother;   // the port's last read phone is `before`
    const char* serial;  // nullptr: unread
    const char* imei;    // nullptr: unread
  } cases[] = {
      {"host type 20", "QXA512KR2612000042", "", "356938035643810", true, "QXA512KR2612000042",
       "356938035643810"},
      {"host type 21: the text, no IMEI", "", "QXA512KR2612000042", "", false, "QXA512KR2612000042", nullptr},
      {"a failed DIAG read, then download mode", "", "DLOAD_READ_FAIL", "NOT_ACTIVE______", false, nullptr,
       nullptr},
      {"string 0 a placeholder, the text read", "DIAG_READ_FAIL", "QXA512KR2612000042", "", false,
       "QXA512KR2612000042", nullptr},
      {"every placeholder", "NOT_ACTIVE", "DIAG_UNDEFINED_2", "DIAG_UNDEFINED_1", false, nullptr, nullptr},
      {"an IMEI item of zeros", "QXA512KR2612000042", "", "000000000000000", false, "QXA512KR2612000042",
       nullptr},
      {"the IMEI left from the phone before", "", "QXA512KR2612000042", "356938035643809", true,
       "QXA512KR2612000042", nullptr},
      {"the IMEI left, serial unread", "", "DLOAD_READ_FAIL", "356938035643809", true, nullptr, nullptr},
      {"the same phone again", "", "QXA512KR2612000041", "356938035643809", true, "QXA512KR2612000041",
       "356938035643809"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    PhoneIdentity id = ResolveIdentity(c.info0, c.notified, c.info1, c.afterAnother ? &before : nullptr);
    EXPECT_EQ(id.serialUnread, c.serial == nullptr);
    EXPECT_EQ(id.serial, c.serial != nullptr ? c.serial : "");
    EXPECT_EQ(id.imeiUnread, c.imei == nullptr);
    EXPECT_EQ(id.imei, c.imei != nullptr ? c.imei : "");
  }
  // A later read fills only what is unread.
  PhoneIdentity id = ResolveIdentity("", "QXA512KR2612000042", "NOT_ACTIVE______", nullptr);
  CompleteIdentity(id, ResolveIdentity("OTHER", "", "356938035643810", nullptr));
  EXPECT_EQ(id.serial, "QXA512KR2612000042");
  EXPECT_EQ(id.imei, "356938035643810");
}

// "Flashed before" finds a phone by its IMEI or its serial, and unread phones are not one phone.
TEST(MemoryHistory, FlashedBeforeByImeiOrSerial) {
  MemoryResultsHistory history;
  ResultRow row;
  row.ok = true;
  row.mode = "flash";
  row.containerDigest = "d";
  row.factoryInfo = "S1";
  row.imei = "I1";
  history.Add(row);
  row.factoryInfo = "";
  row.imei = "";
  row.serialUnread = row.imeiUnread = true;
  history.Add(row);
  EXPECT_TRUE(history.FlashedOkBefore("I1", "", "d"));
  EXPECT_TRUE(history.FlashedOkBefore("", "S1", "d"));
  EXPECT_TRUE(history.FlashedOkBefore("other", "S1", "d"));
  EXPECT_FALSE(history.FlashedOkBefore("I1", "S1", "other digest"));
  EXPECT_FALSE(history.FlashedOkBefore("", "", "d"));
}

}  // namespace
}  // namespace qxhost
