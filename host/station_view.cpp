#include "host/station_view.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "host/host_os.h"
#include "qx512a/plugin_api.h"

namespace qxhost {

namespace {

constexpr int kDefaultColumns = 120;
constexpr int kBarWidth = 20;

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
  std::string bar(kBarWidth, ' ');
  std::string percent = "   -";
  if (row.progress >= 0) {
    int p = std::clamp(row.progress, 0, 100);
    std::fill_n(bar.begin(), p * kBarWidth / 100, '#');
    char text[8];
    std::snprintf(text, sizeof text, "%3d%%", p);
    percent = text;
  }
  std::string line = Pad("COM" + std::to_string(row.com), 6) + Pad(Printable(row.state, true), 22) + " [" +
                     bar + "] " + percent + "  " + Pad(Printable(row.identity, true), 26) + "  " +
                     Pad(Printable(row.lastResult, true), 26) + "  " + FormatElapsed(row.elapsedMs);
  // One column short of the width: a full line would wrap on some terminals and break the redraw.
  size_t limit = static_cast<size_t>(std::max(width - 1, 20));
  if (line.size() > limit) line.resize(limit);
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
  m_header.clear();
  m_rows.clear();
}

void StationView::ClearTable() {
  if (m_drawnLines == 0) return;
  std::fprintf(m_out, "\x1b[%dA\r\x1b[J", m_drawnLines);
  std::fflush(m_out);
  m_drawnLines = 0;
}

void StationView::Redraw() {
  if (m_header.empty() && m_rows.empty()) return;
  int width = TerminalColumns(m_out);
  if (width <= 0) width = kDefaultColumns;
  std::string frame;
  if (m_drawnLines > 0) frame += "\x1b[" + std::to_string(m_drawnLines) + "A";
  auto add = [&](const std::string& line) { frame += "\r" + line + "\x1b[K\n"; };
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
