#include "platform/settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/module_path.h"

namespace qx {
namespace {

struct Spec {
  const char* name;
  const char* def;
  bool secret;
};

// Every known setting with its default. The defaults of the codes and the pass phrase are the values the
// phones and containers of this model are made with.
constexpr Spec kSpecs[] = {
    {"security_code", "3C915E07A2D4681F", true},
    {"spc_code", "000000", true},
    {"dz_pass_phrase", "kOalAsTeW", true},
    {"box_network", "127.0.0", false},
    {"device_dir", "/dev/qxflash", false},
    {"time_scale", "1.0", false},
    {"min_protocol_timeout_ms", "500", false},
    {"log_file", "", false},
    {"log_viewer", "Tail", false},
    {"nv_backup_test_file", "d:\\test.nv2", false},
    {"nv_restore_test_file", "D:\\test.nv2", false},
    {"fast_reattach", "0", false},
    {"fast_reattach_settle_ms", "2000", false},
};

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

const Spec* Find(const std::string& name) {
  for (const auto& s : kSpecs)
    if (name == s.name) return &s;
  return nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex8(const std::string& text, std::array<uint8_t, 8>& out) {
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() != 16) return false;
  for (size_t i = 0; i < 8; ++i) {
    const int hi = HexDigit(digits[2 * i]), lo = HexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

std::string SettingEnvName(const std::string& name) {
  std::string env = "QXFLASH_";
  for (char c : name) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

Settings::Settings() { Load(); }

void Settings::Reload() {
  std::lock_guard<std::mutex> g(m_lock);
  m_values.clear();
  m_problems.clear();
  m_nReported = 0;
  m_path.clear();
  Load();
}

void Settings::Load() {
  const char* cfg = std::getenv("QXFLASH_CONFIG");
  std::string path = (cfg && *cfg) ? cfg : SettingsFileDir() + "/qxflash.conf";
  std::ifstream in(path);
  if (in) {
    m_path = path;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      const auto hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      line = Trim(line);
      if (line.empty()) continue;
      const auto eq = line.find('=');
      if (eq == std::string::npos) {
        m_problems.push_back(path + ":" + std::to_string(lineNo) + ": expected 'name = value'");
        continue;
      }
      const std::string name = Trim(line.substr(0, eq));
      // Unknown names are kept: components read their own settings through Get.
      m_values[name] = Trim(line.substr(eq + 1));
    }
  } else if (cfg && *cfg && path != "/dev/null") {
    m_problems.push_back("cannot read config file " + path);
  }
  for (const auto& s : kSpecs) {
    if (const char* v = std::getenv(SettingEnvName(s.name).c_str())) m_values[s.name] = v;
  }
}

std::string Settings::Raw(const std::string& name, const std::string& def) const {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_values.find(name);
  if (it != m_values.end()) return it->second;
  if (const char* v = std::getenv(SettingEnvName(name).c_str())) return v;
  return def;
}

void Settings::Problem(std::string text) const {
  std::lock_guard<std::mutex> g(m_lock);
  bool bKnown = false;
  for (const auto& p : m_problems) bKnown = bKnown || p == text;
  if (!bKnown) m_problems.push_back(std::move(text));
  // Problems of the file itself, found while it was read, go out with the first one of a value.
  ReportPendingLocked();
}

void Settings::ReportPendingLocked() const {
  for (; m_nReported < m_problems.size(); ++m_nReported)
    std::fprintf(stderr, "qxflash: %s\n", m_problems[m_nReported].c_str());
}

void Settings::Check() const {
  (void)SecurityCode();
  (void)SpcCode();
  (void)BoxNetwork();
  (void)TimeScale();
  (void)MinProtocolTimeoutMs();
  (void)FastReattach();
  (void)FastReattachSettleMs();
  std::lock_guard<std::mutex> g(m_lock);
  ReportPendingLocked();
}

std::string Settings::Get(const std::string& name, const std::string& def) const {
  const Spec* s = Find(name);
  return Raw(name, s && def.empty() ? s->def : def);
}

std::array<uint8_t, 8> Settings::SecurityCode() const {
  std::array<uint8_t, 8> code{};
  if (!ParseHex8(Raw("security_code", kSpecs[0].def), code)) {
    Problem("setting security_code must be 16 hex digits; using the default");
    ParseHex8(kSpecs[0].def, code);
  }
  return code;
}

std::string Settings::SpcCode() const {
  std::string v = Raw("spc_code", "000000");
  if (v.size() != 6) {
    Problem("setting spc_code must be 6 characters; using the default");
    return "000000";
  }
  return v;
}

std::string Settings::DzPassPhrase() const { return Raw("dz_pass_phrase", "kOalAsTeW"); }

std::string Settings::BoxNetwork() const {
  const std::string v = Raw("box_network", "127.0.0");
  int parts = 0, val = -1;
  bool ok = !v.empty();
  for (size_t i = 0; i <= v.size() && ok; ++i) {
    if (i == v.size() || v[i] == '.') {
      ok = val >= 0 && val <= 255;
      ++parts;
      val = -1;
    } else if (std::isdigit(static_cast<unsigned char>(v[i]))) {
      val = (val < 0 ? 0 : val) * 10 + (v[i] - '0');
      if (val > 255) ok = false;
    } else {
      ok = false;
    }
  }
  if (!ok || parts != 3) {
    Problem("setting box_network must be three octets such as 127.0.0; using 127.0.0");
    return "127.0.0";
  }
  return v;
}

std::string Settings::DeviceDir() const { return Raw("device_dir", "/dev/qxflash"); }

double Settings::TimeScale() const {
  const std::string v = Raw("time_scale", "1.0");
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || *end != '\0' || !(d > 0) || d > 1000) {
    Problem("setting time_scale must be a number above 0; using 1.0");
    return 1.0;
  }
  return d;
}

uint32_t Settings::Milliseconds(const char* name, uint32_t def) const {
  const std::string v = Raw(name, std::to_string(def));
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n < 0 || n > 600000) {
    Problem(std::string("setting ") + name + " must be a whole number of milliseconds; using " +
            std::to_string(def));
    return def;
  }
  return static_cast<uint32_t>(n);
}

uint32_t Settings::MinProtocolTimeoutMs() const { return Milliseconds("min_protocol_timeout_ms", 500); }

std::string Settings::LogFile() const { return Raw("log_file", ""); }
std::string Settings::LogViewer() const { return Raw("log_viewer", "Tail"); }
std::string Settings::NvBackupTestFile() const { return Raw("nv_backup_test_file", "d:\\test.nv2"); }
std::string Settings::NvRestoreTestFile() const { return Raw("nv_restore_test_file", "D:\\test.nv2"); }

bool Settings::FastReattach() const {
  std::string v = Raw("fast_reattach", "0");
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "1" || v == "on" || v == "true" || v == "yes") return true;
  if (v == "0" || v == "off" || v == "false" || v == "no" || v.empty()) return false;
  Problem("setting fast_reattach must be on or off (1 or 0); using off");
  return false;
}

uint32_t Settings::FastReattachSettleMs() const { return Milliseconds("fast_reattach_settle_ms", 2000); }

std::string Settings::ConfigPath() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_path;
}

std::vector<std::string> Settings::Problems() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_problems;
}

void Settings::Set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> g(m_lock);
  m_values[name] = value;
}

Settings& GetSettings() {
  static Settings settings;
  return settings;
}

}  // namespace qx
