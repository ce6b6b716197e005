#include "host/station_view.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "host/host_os.h"
#include "qx512a/plugin_api.h"

namespace qxhost {

namespace {

constexpr int kDefaultColumns = 120;

std::string Pad(std::string text, size_t width) {
  if (text.size() > width) {
    text.resize(width);
    if (width > 1) text.back() = '~';
  }
  text.append(width - text.size(), ' ');
  return text;
}

std::string FormatElapsed(int64_t ms) {
  int64_t seconds = std::max<int64_t>(ms, 0) / 1000;
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

void WriteLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

std::string Printable(const std::string& text, bool asciiOnly) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n' || c == '\r' || c == '\t')
      out += ' ';
    else if (c < 0x20 || c == 0x7f || (asciiOnly && c > 0x7e))
      out += '?';
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string PlainNotificationLine(int com, int code, int value, const std::string& text) {
  std::string prefix = "COM" + std::to_string(com) + " ";
  std::string shown = Printable(text, false);
  switch (code) {
    case QX_NOTIFY_PROGRESS:
      return prefix + "progress: " + std::to_string(value);
    case QX_NOTIFY_STATUS:
      return prefix + "status: " + shown;
    case QX_NOTIFY_FAILED:
      return prefix + "failed: " + shown;
    case QX_NOTIFY_COMPLETED:
      return prefix + "completed: " + std::to_string(value);
    case QX_NOTIFY_IDENTIFIED:
    case QX_NOTIFY_IDENTIFIED_EX:
      // Host type 20 identifies with an empty text: the identity is fetched with GetPhoneInfo instead.
      return shown.empty() ? prefix + "identified" : prefix + "identified: " + shown;
    case QX_NOTIFY_STOPPED:
      return prefix + "stopped: " + shown;
    case QX_NOTIFY_PROGRESS_PREFIX:
      return prefix + "progress-prefix: " + shown;
    default:
      return prefix + "code " + std::to_string(code) + " (value " + std::to_string(value) + "): " + shown;
  }
}

namespace {

// Column widths of a table width columns wide.
struct Layout {
  size_t com = 5;
  size_t word = 12;  // "CHECK CABLE", "SET ASIDE", "FLASHING"
  size_t bar = 0;    // without the brackets
  size_t percent = 4;
  size_t imei = 15;
  size_t step = 0;
  size_t last = 0;
  size_t time = 7;
};

Layout LayoutFor(int width, size_t comWidth) {
  // One column short of the width: a full line would wrap on some terminals and break the redraw.
  size_t limit = static_cast<size_t>(std::max(width - 1, 20));
  Layout l;
  l.com = std::max<size_t>(comWidth, 4);
  l.bar = width >= 150 ? 20 : width >= 120 ? 10 : 0;
  l.last = width >= 150 ? 24 : width >= 100 ? 12 : 5;
  size_t fixed =
      l.com + 1 + l.word + 1 + (l.bar > 0 ? l.bar + 3 : 0) + l.percent + 1 + l.imei + 1 + l.last + 1 + l.time;
  l.step = limit > fixed + 1 ? limit - fixed - 1 : 0;
  return l;
}

// "E1010" for a failure text that carries its code, for the narrow last-result column.
std::string ShortResult(const std::string& last, size_t width) {
  if (last.size() <= width) return last;
  size_t at = last.find("-.ERROR ");
  if (at != std::string::npos) {
    size_t end = last.find(' ', at + 8);
    std::string code =
        "E" + last.substr(at + 8, end == std::string::npos ? std::string::npos : end - (at + 8));
    size_t colon = last.find(": ", at);
    // The code first; its text where there is room.
    return colon == std::string::npos || width < code.size() + 4 ? code : code + " " + last.substr(colon + 2);
  }
  return last.rfind("FAILED", 0) == 0 ? "FAIL" : last;
}

const char* WordColour(const PortRow& row) {
  const std::string& w = row.word;
  if (w == "OK") return "\x1b[32m";
  if (w == "REMOVE") return "\x1b[1;33m";
  if (w == "FLASHING" || w == "IDENTIFIED") return "\x1b[34m";
  if (w == "STOPPED" || w == "STOPPING") return "\x1b[35m";
  if (row.needsPerson) return "\x1b[1;31m";
  return "\x1b[2m";
}

}  // namespace

std::string TableRowLine(const PortRow& row, int width, size_t comWidth, bool colour) {
  Layout l = LayoutFor(width, comWidth);
  std::string percent = "   -";
  std::string bar;
  if (row.progress >= 0) {
    int p = std::clamp(row.progress, 0, 100);
    char text[8];
    std::snprintf(text, sizeof text, "%3d%%", p);
    percent = text;
    bar.assign(static_cast<size_t>(p) * l.bar / 100, '#');
  }
  std::string word = Pad(Printable(row.word.empty() ? row.state : row.word, true), l.word);
  std::string step = row.step.empty() ? row.state : row.step;
  std::string identity = !row.imei.empty() ? row.imei : row.identity;
  std::string line = Pad("COM" + std::to_string(row.com), l.com) + " " + word + " " +
                     (l.bar > 0 ? "[" + Pad(bar, l.bar) + "] " : "") + percent + " " +
                     Pad(Printable(identity, true), l.imei) + " " +
                     (l.step > 0 ? Pad(Printable(step, true), l.step) + " " : "") +
                     Pad(Printable(ShortResult(row.lastResult, l.last), true), l.last) + " " +
                     FormatElapsed(row.elapsedMs);
  size_t limit = static_cast<size_t>(std::max(width - 1, 20));
  if (line.size() > limit) line.resize(limit);
  size_t at = l.com + 1;
  if (colour && line.size() >= at + l.word) {
    line.insert(at + l.word, "\x1b[0m");
    line.insert(at, WordColour(row));
  }
  return line;
}

std::string TableHeaderLine(int width, size_t comWidth) {
  Layout l = LayoutFor(width, comWidth);
  std::string header = Pad("PORT", l.com) + " " + Pad("DO / STATE", l.word) + " " +
                       (l.bar > 0 ? Pad("PROGRESS", l.bar + 3) : "") + Pad("DONE", l.percent) + " " +
                       Pad("IMEI", l.imei) + " " + (l.step > 0 ? Pad("STEP", l.step) + " " : "") +
                       Pad("LAST", l.last) + " " + "TIME";
  size_t limit = static_cast<size_t>(std::max(width - 1, 20));
  if (header.size() > limit) header.resize(limit);
  return header;
}

StationView::StationView(OutputMode mode, std::FILE* out, std::FILE* err) : m_out(out), m_err(err) {
  m_json = mode == OutputMode::Json;
  m_table = mode == OutputMode::Auto && IsTerminal(out);
  // https://no-color.org: any non-empty NO_COLOR turns colour off.
  const char* noColour = std::getenv("NO_COLOR");
  m_colour = m_table && (noColour == nullptr || *noColour == '\0');
}

void StationView::Notification(int port, int com, int code, int value, const std::string& text,
                               int64_t wallMs) {
  if (m_table) return;
  if (m_json) {
    nlohmann::ordered_json line = {{"port", port},   {"com", com},   {"code", code},
                                   {"value", value}, {"text", text}, {"time", FormatUtc(wallMs)}};
    // Texts are in the plug-in's code page and may not be UTF-8; never let that end the station.
    WriteLine(m_out, line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    // A plain line is for a person (or a log collector): the "0" that precedes every progress value says
    // nothing, and the progress goes out in steps of 10 (and when it starts over), not per packet. --json
    // keeps every notification.
    if (code == QX_NOTIFY_PROGRESS_PREFIX) return;
    if (code == QX_NOTIFY_PROGRESS) {
      auto last = m_plainProgress.find(com);
      const bool shown = last != m_plainProgress.end();
      if (shown && value >= last->second && value / 10 == last->second / 10 && value != 100) return;
      if (shown && value == last->second) return;
      m_plainProgress[com] = value;
    } else if (code != QX_NOTIFY_STATUS) {
      m_plainProgress.erase(com);
    }
    WriteLine(m_out, PlainNotificationLine(com, code, value, text));
  }
}

void StationView::Event(const std::string& line) {
  if (m_table) {
    ClearTable();
    WriteLine(m_out, Printable(line, false));
    Redraw();
  } else {
    WriteLine(m_json ? m_err : m_out, Printable(line, false));
  }
}

void StationView::Message(const std::string& line) {
  if (m_table) ClearTable();
  WriteLine(m_err, line);
  if (m_table) Redraw();
}

void StationView::Draw(const std::string& header, const std::vector<PortRow>& rows) {
  if (!m_table) return;
  m_header = header;
  m_rows = rows;
  Redraw();
}

void StationView::Finish() {
  if (m_table) Redraw();
  // The last table stays as it is; later messages go below it.
  m_drawnLines = 0;
  m_drawnLengths.clear();
  m_header.clear();
  m_rows.clear();
}

int StationView::DrawnScreenLines(int width) const {
  int lines = 0;
  for (size_t length : m_drawnLengths)
    lines += width > 0 && length > 0 ? static_cast<int>((length - 1) / static_cast<size_t>(width)) + 1 : 1;
  return std::max(lines, m_drawnLines);
}

void StationView::ClearTable() {
  if (m_drawnLines == 0) return;
  int width = TerminalColumns(m_out);
  std::fprintf(m_out, "\x1b[%dA\r\x1b[J", DrawnScreenLines(width > 0 ? width : kDefaultColumns));
  std::fflush(m_out);
  m_drawnLines = 0;
  m_drawnLengths.clear();
}

void StationView::Redraw() {
  if (m_header.empty() && m_rows.empty()) return;
  int width = TerminalColumns(m_out);
  if (width <= 0) width = kDefaultColumns;
  std::string frame;
  // Back to the table's first line; after the terminal got narrower, the old lines take more rows,
  // and everything below is cleared before the table is drawn anew.
  int up = DrawnScreenLines(width);
  if (up > 0) frame += "\x1b[" + std::to_string(up) + "A";
  if (up > m_drawnLines) frame += "\r\x1b[J";
  m_drawnLengths.clear();
  auto add = [&](const std::string& line) {
    frame += "\r" + line + "\x1b[K\n";
    // Columns on the screen: colour escapes take none.
    size_t visible = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && line[i] != 'm') ++i;
        continue;
      }
      ++visible;
    }
    m_drawnLengths.push_back(visible);
  };
  std::string header = Printable(m_header, true);
  if (header.size() >= static_cast<size_t>(width)) header.resize(std::max(width - 1, 0));
  add(header);
  size_t comWidth = 4;
  for (const PortRow& row : m_rows) comWidth = std::max(comWidth, 3 + std::to_string(row.com).size());
  add(TableHeaderLine(width, comWidth));
  // The table never takes more lines than the screen has: a taller one would scroll its top away and every
  // redraw would leave a copy in the scrollback. With more ports than lines, the ports that need a person
  // come first, then one line per state.
  int rows = TerminalRows(m_out);
  size_t room = rows > 3 ? static_cast<size_t>(rows - 3) : m_rows.size();
  if (m_rows.size() <= room) {
    for (const PortRow& row : m_rows) add(TableRowLine(row, width, comWidth, m_colour));
  } else {
    std::vector<const PortRow*> attention;
    std::vector<std::pair<std::string, std::string>> states;  // word, its COM numbers
    for (const PortRow& row : m_rows) {
      if (row.needsPerson) attention.push_back(&row);
      std::string word = row.word.empty() ? row.state : row.word;
      auto it = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.first == word; });
      if (it == states.end()) it = states.insert(states.end(), {word, ""});
      it->second += " " + std::to_string(row.com);
    }
    size_t summaryLines = std::min(states.size(), room);
    size_t shown = std::min(attention.size(), room - summaryLines);
    if (shown < attention.size() && shown > 0) --shown;  // room for the "more" line
    for (size_t i = 0; i < shown; ++i) add(TableRowLine(*attention[i], width, comWidth, m_colour));
    if (shown < attention.size() && room > summaryLines)
      add(std::to_string(attention.size() - shown) + " more ports need a person (see the summary below)");
    for (size_t i = 0; i < summaryLines; ++i) {
      size_t count = static_cast<size_t>(std::count(states[i].second.begin(), states[i].second.end(), ' '));
      std::string line = Pad(states[i].first, 12) + " " + std::to_string(count) + ": COM" + states[i].second;
      if (line.size() >= static_cast<size_t>(width))
        line.resize(static_cast<size_t>(std::max(width - 2, 0))), line += "~";
      add(line);
    }
  }
  frame += "\x1b[J";
  std::fwrite(frame.data(), 1, frame.size(), m_out);
  std::fflush(m_out);
  m_drawnLines = static_cast<int>(m_drawnLengths.size());
}

}  // namespace qxhost
