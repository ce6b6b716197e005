#include "host/station_view.h"

#include <algorithm>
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

std::string TableRowLine(const PortRow& row, int width) {
  // One column short of the width: a full line would wrap on some terminals and break the redraw.
  int limit = std::max(width - 1, 20);
  int barWidth = width >= 140 ? 20 : width >= 60 ? 10 : 0;
  int stateWidth = width >= 100 ? 22 : 16;
  constexpr int kComWidth = 6;
  constexpr int kPercentWidth = 4;
  constexpr int kElapsedWidth = 8;
  constexpr int kGaps = 3 * 2;
  int barPart = barWidth > 0 ? barWidth + 4 : 1;
  // The identity gets the larger share and at least room for a whole IMEI.
  int rest = limit - (kComWidth + stateWidth + barPart + kPercentWidth + kGaps + kElapsedWidth);
  int identityWidth = std::max(16, rest * 3 / 5);
  int resultWidth = std::max(rest - identityWidth, 0);

  std::string bar(static_cast<size_t>(barWidth), ' ');
  std::string percent = "   -";
  if (row.progress >= 0) {
    int p = std::clamp(row.progress, 0, 100);
    std::fill_n(bar.begin(), p * barWidth / 100, '#');
    char text[8];
    std::snprintf(text, sizeof text, "%3d%%", p);
    percent = text;
  }
  std::string identity = row.imei;
  if (!row.identity.empty() && row.identity != row.imei)
    identity += identity.empty() ? row.identity : " " + row.identity;
  std::string line = Pad("COM" + std::to_string(row.com), kComWidth) +
                     Pad(Printable(row.state, true), stateWidth) + (barWidth > 0 ? " [" + bar + "] " : " ") +
                     percent + "  " + Pad(Printable(identity, true), identityWidth) + "  " +
                     Pad(Printable(row.lastResult, true), resultWidth) + "  " + FormatElapsed(row.elapsedMs);
  if (line.size() > static_cast<size_t>(limit)) line.resize(limit);
  return line;
}

StationView::StationView(OutputMode mode, std::FILE* out, std::FILE* err) : m_out(out), m_err(err) {
  m_json = mode == OutputMode::Json;
  m_table = mode == OutputMode::Auto && IsTerminal(out);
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
    m_drawnLengths.push_back(line.size());
  };
  std::string header = Printable(m_header, true);
  if (header.size() >= static_cast<size_t>(width)) header.resize(std::max(width - 1, 0));
  add(header);
  for (const PortRow& row : m_rows) add(TableRowLine(row, width));
  frame += "\x1b[J";
  std::fwrite(frame.data(), 1, frame.size(), m_out);
  std::fflush(m_out);
  m_drawnLines = static_cast<int>(m_rows.size()) + 1;
}

}  // namespace qxhost
