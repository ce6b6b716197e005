// What the station shows: a live table on a terminal, otherwise one line (plain or JSON) per notification.
// Not thread-safe: the station calls it under its own lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/options.h"

namespace qxhost {

struct PortRow {
  int com = 0;
  std::string state;  // the plug-in's or the host's own step text
  std::string word;   // the large word: what a person must do, or the port's state (FLASHING, WAITING ...)
  std::string step;   // the step in the words of the line; empty: state
  bool needsPerson = false;
  int progress = -1;     // the whole phone in percent, -1: no phone on its way
  std::string imei;      // shown whole
  std::string identity;  // the other identification text
  std::string lastResult;
  int64_t elapsedMs = 0;
};

// Texts from the plug-in (and through it from the phone) may hold control characters: line feeds in the
// error texts, and whatever a rogue phone sends. Line breaks become blanks, other controls '?'; with
// asciiOnly, bytes above 0x7e too (the table counts one column per byte).
std::string Printable(const std::string& text, bool asciiOnly);

// One plain line for a notification, e.g. "COM41 status: Load Bin".
std::string PlainNotificationLine(int com, int code, int value, const std::string& text);

// One table row for a terminal of width columns: the columns share the width, the row never wraps; the
// IMEI stays whole (other columns shrink first). comWidth: the widest "COMn" of the table, so that COM
// numbers of any width line up. With colour, the word is coloured (escape codes take no columns).
std::string TableRowLine(const PortRow& row, int width, size_t comWidth = 5, bool colour = false);
// The column headers for the same layout.
std::string TableHeaderLine(int width, size_t comWidth = 5);

class StationView {
 public:
  StationView(OutputMode mode, std::FILE* out, std::FILE* err);

  bool IsTable() const { return m_table; }
  void Notification(int port, int com, int code, int value, const std::string& text, int64_t wallMs);
  // A host event about a port or phone: a plain line on stdout (JSON mode: standard error).
  void Event(const std::string& line);
  // A message for the user on standard error.
  void Message(const std::string& line);
  // Table mode: redraws the table in place.
  void Draw(const std::string& header, const std::vector<PortRow>& rows);
  // Table mode: leaves the last table on the screen and moves below it.
  void Finish();

 private:
  void ClearTable();
  void Redraw();
  // Lines on the screen that the last drawing took at the terminal's width now: a terminal made
  // narrower wraps the lines drawn before.
  int DrawnScreenLines(int width) const;

  bool m_table = false;
  bool m_colour = false;
  bool m_json = false;
  std::FILE* m_out;
  std::FILE* m_err;
  int m_drawnLines = 0;
  std::vector<size_t> m_drawnLengths;
  std::string m_header;
  std::vector<PortRow> m_rows;
  // Plain mode: the progress last written per COM number.
  std::map<int, int> m_plainProgress;
};

}  // namespace qxhost
