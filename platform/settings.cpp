/*
 * Turns name and value text from a configuration file and the environment into typed,
 * range-checked settings, held in one object that GetSettings shares with the whole process. Load
 * fills the value map from the file and then lays the environment over it; the typed getters fetch
 * their text through Raw, parse it anew on each call and mostly fall back to a default when it is
 * bad. Complaints gather in a list without duplicates and go to stderr once each. m_lock guards
 * the map and the list and is not recursive, so code that holds it must not call Raw, Problem or a
 * getter.
 */
#include "platform/settings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/module_path.h"
#include "platform/process.h"

namespace qx {
namespace {

// One row of the table. The default is text in the form a user would write, so it goes through the
// same parser as a configured value.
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
    {"log_viewer", "", false},
    {"log_max_kib", "32768", false},
    {"log_keep", "5", false},
    {"port_map", "/etc/qxflash/port-map", false},
    {"nv_backup_test_file", "d:\\test.nv2", false},
    {"nv_restore_test_file", "D:\\test.nv2", false},
    {"fast_reattach", "0", false},
    {"fast_reattach_settle_ms", "2000", false},
};

// Text of nothing but blanks gives an empty string. The casts matter because isspace is undefined
// for a negative char.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Null means the name is not in the table, which is allowed: such a setting simply has no built-in
// default.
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

// Takes 16 hex digits with blanks anywhere between them; the pair "1B" gives 1 * 16 + 11 = 27. On
// a bad digit the bytes before it are already in out, so a caller must not use out after false.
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

std::string BaseNameOf(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Programs that take their first argument as a script (or, like env, as a program to run): started on
// the log they would run whatever text a phone's answer put into it.
bool IsInterpreter(const std::string& path) {
  static const char* const kNames[] = {
      "sh",      "bash", "dash",   "zsh",     "ksh",  "mksh", "csh",   "tcsh",  "fish",   "ash",
      "busybox", "env",  "python", "python3", "perl", "ruby", "lua",   "node",  "tclsh",  "wish",
      "awk",     "gawk", "mawk",   "php",     "sudo", "su",   "xargs", "nohup", "setsid", "exec"};
  // The folder plays no part: an interpreter is known by its last path component wherever it is
  // installed.
  const std::string base = BaseNameOf(path);
  for (const char* n : kNames)
    if (base == n) return true;
  // python3.11, perl5.36 ...
  for (const char* n : {"python", "perl", "ruby", "lua", "php"})
    if (base.rfind(n, 0) == 0) return true;
  // Adds the login shells this system lists, by full path or by last component. If the file cannot
  // be opened, the loop ends at once and the built-in names alone decide.
  std::ifstream shells("/etc/shells");
  for (std::string line; std::getline(shells, line);) {
    line = Trim(line);
    if (!line.empty() && line[0] != '#' && (line == path || BaseNameOf(line) == base)) return true;
  }
  return false;
}

}  // namespace

// The whole text must be a number: "0.5x" stops at the x and is refused. *scale is written only on
// success.
bool ParseTimeScale(const std::string& text, double* scale) {
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // Below 0.0001 the virtual tick count (1/scale times real time, 32 bits) would wrap within minutes and
  // a wait could never end; NaN fails every comparison and is refused with the rest.
  if (text.empty() || end == text.c_str() || *end != '\0' || !(d >= kMinTimeScale) || !(d <= kMaxTimeScale))
    return false;
  *scale = d;
  return true;
}

bool IsPassPhraseForm(const std::string& v) {
  // Containers of this model are made with 9 ASCII letters; anything else cannot open one and would only
  // show later as a damaged container.
  bool ok = v.size() == 9;
  // The plain ranges keep letters that a locale might add, which isalpha could accept, out of the
  // phrase.
  for (char c : v) ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  return ok;
}

// Gives the program to start, or an empty string with the reason in *why, which must not be null.
// A bare name is looked for beside the executable and not in PATH: "view" with the program in
// /opt/qx becomes /opt/qx/view.
std::string LogViewerPath(const std::string& value, std::string* why) {
  std::string path = value;
  if (path.find_first_of(kPathSeparators) == std::string::npos) {
    path = HostExecutableDir() + "/" + path;
  } else if (!IsAbsolutePath(path)) {
    *why = "\"" + value + "\" is relative; name the viewer by its absolute path";
    return "";
  }
  std::string resolved;
  switch (ResolveProgram(path, &resolved)) {
    case ProgramPath::kMissing:
      *why = path + " does not exist";
      return "";
    case ProgramPath::kNotProgram:
      *why = path + " is not an executable file";
      return "";
    case ProgramPath::kProgram:
      break;
  }
  // Both names are tested, since a link with an ordinary name may lead to an interpreter, and an
  // interpreter's name may lead to a binary called something else.
  if (IsInterpreter(path) || IsInterpreter(resolved)) {
    *why = path + " is a shell or script interpreter, which would run the log file";
    return "";
  }
  // The resolved path is returned so that the file started is the one examined here.
  return resolved;
}

// For example log_file becomes QXFLASH_LOG_FILE.
std::string SettingEnvName(const std::string& name) {
  std::string env = "QXFLASH_";
  for (char c : name) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

// No lock is needed here, as no other thread can have the object yet.
Settings::Settings() { Load(); }

// Values given through Set are lost as well. The lock is held until Load is done, so a reader
// never sees a half-filled map.
void Settings::Reload() {
  std::lock_guard<std::mutex> g(m_lock);
  m_values.clear();
  m_problems.clear();
  // This is an index into m_problems and must go back to 0 whenever that list is emptied, or new
  // problems would not be printed.
  m_nReported = 0;
  m_path.clear();
  m_configProblem.clear();
  Load();
}

// Takes no lock itself; Reload calls it with m_lock held. For that reason problems are pushed
// straight onto the list: Problem would lock the same mutex again.
void Settings::Load() {
  const char* cfg = std::getenv("QXFLASH_CONFIG");
  // A QXFLASH_CONFIG that is set but empty counts as not set.
  std::string path = (cfg && *cfg) ? cfg : SettingsFileDir() + "/qxflash.conf";
  if (IsFolder(path)) {
    // An ifstream opens a folder and reads nothing: the station would run on defaults unnoticed.
    m_configProblem = "config file " + path + " is a folder; name the file itself";
    m_problems.push_back(m_configProblem);
    return LoadEnvironment();
  }
  std::ifstream in(path);
  if (in) {
    m_path = path;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      // A comment may start anywhere in the line, so a value cannot contain '#': "log_file =
      // /tmp/a#b" yields /tmp/a.
      const auto hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      line = Trim(line);
      if (line.empty()) continue;
      // Only the first '=' splits, so "a = b=c" gives a the value "b=c". When a name comes twice,
      // the later line wins.
      const auto eq = line.find('=');
      if (eq == std::string::npos) {
        // A line that cannot be split is reported and skipped; the lines after it still count.
        m_problems.push_back(path + ":" + std::to_string(lineNo) + ": expected 'name = value'");
        continue;
      }
      const std::string name = Trim(line.substr(0, eq));
      // Unknown names are kept: components read their own settings through Get.
      m_values[name] = Trim(line.substr(eq + 1));
    }
  } else if (cfg && *cfg && path != "/dev/null") {
    // Only a file named by QXFLASH_CONFIG has to be readable. When there is none in the default
    // place, nothing is reported.
    m_configProblem = "cannot read config file " + path;
    m_problems.push_back(m_configProblem);
  }
  LoadEnvironment();
}

void Settings::LoadEnvironment() {
  for (const auto& s : kSpecs) {
    // A variable set to nothing also overrides the file, with an empty value.
    if (const char* v = std::getenv(SettingEnvName(s.name).c_str())) m_values[s.name] = v;
  }
}

// A known name set in the environment is already in the map, so it beats the file. For a name
// outside the table the order is the reverse: the environment is asked only when the map has no
// entry.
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
  // Getters parse on each call and would otherwise add the same complaint every time.
  for (const auto& p : m_problems) bKnown = bKnown || p == text;
  if (!bKnown) m_problems.push_back(std::move(text));
  // Problems of the file itself, found while it was read, go out with the first one of a value.
  ReportPendingLocked();
}

// The caller holds m_lock. With three problems of which one is printed, m_nReported is 1 and
// entries 1 and 2 go out now.
void Settings::ReportPendingLocked() const {
  for (; m_nReported < m_problems.size(); ++m_nReported)
    std::fprintf(stderr, "qxflash: %s\n", m_problems[m_nReported].c_str());
}

// The getters are called only for the complaints they raise, so bad values show up at once and not
// at first use. Each locks for itself, so the lock is taken only after them; the last step prints
// problems of the file when no value was bad.
void Settings::Check() const {
  (void)SecurityCode();
  (void)SpcCode();
  (void)DzPassPhrase();
  (void)BoxNetwork();
  (void)LogViewer();
  (void)LogMaxKiB();
  (void)LogKeep();
  (void)TimeScale();
  (void)MinProtocolTimeoutMs();
  (void)FastReattach();
  (void)FastReattachSettleMs();
  std::lock_guard<std::mutex> g(m_lock);
  ReportPendingLocked();
}

std::string Settings::Get(const std::string& name, const std::string& def) const {
  const Spec* s = Find(name);
  // A default given by the caller goes before the table's. An entry that is present but empty is
  // returned empty, without any default.
  return Raw(name, s && def.empty() ? s->def : def);
}

std::array<uint8_t, 8> Settings::SecurityCode() const {
  std::array<uint8_t, 8> code{};
  // Row 0 of the table must stay security_code, as its default is taken by position here and
  // below.
  if (!ParseHex8(Raw("security_code", kSpecs[0].def), code)) {
    Problem("setting security_code must be 16 hex digits; using the default");
    ParseHex8(kSpecs[0].def, code);
  }
  return code;
}

std::string Settings::SpcCode() const {
  // The typed getters repeat the table's defaults, while Get reads them from the table; a change
  // must be made in both places. The length is all that is tested here, so the six characters need
  // not be digits.
  std::string v = Raw("spc_code", "000000");
  if (v.size() != 6) {
    Problem("setting spc_code must be 6 characters; using the default");
    return "000000";
  }
  return v;
}

std::string Settings::DzPassPhrase() const {
  const std::string v = Raw("dz_pass_phrase", "kOalAsTeW");
  // Reported, but used as it is: falling back to the default would read (and write) containers with a
  // phrase the station was not set up with; qxflash refuses such a setting at start.
  if (!IsPassPhraseForm(v)) Problem("setting dz_pass_phrase must be 9 ASCII letters");
  return v;
}

std::string Settings::BoxNetwork() const {
  const std::string v = Raw("box_network", "127.0.0");
  int parts = 0, val = -1;
  bool ok = !v.empty();
  // Runs one step past the end, so that the end of the text closes the last octet just as a dot
  // does.
  for (size_t i = 0; i <= v.size() && ok; ++i) {
    if (i == v.size() || v[i] == '.') {
      // val is -1 until a digit is seen, so an empty octet as in "10..1" is refused.
      ok = val >= 0 && val <= 255;
      ++parts;
      val = -1;
    } else if (std::isdigit(static_cast<unsigned char>(v[i]))) {
      val = (val < 0 ? 0 : val) * 10 + (v[i] - '0');
      // Stopping at the first value above 255 also keeps a long run of digits from overflowing
      // val: "300" goes 3, 30, 300 and ends there.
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
  double d = 1.0;
  if (!ParseTimeScale(v, &d)) {
    Problem("setting time_scale must be a number from 0.0001 to 1000; using 1.0");
    return 1.0;
  }
  return d;
}

// Accepts 0 to 600000, which is ten minutes. "500ms" is refused because parsing stops at the m,
// and a number too big for long comes back as the largest long and fails the upper limit.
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
std::string Settings::LogViewer() const {
  const std::string v = Raw("log_viewer", "");
  // Not set means no viewer and is no problem; a refused value also gives an empty path, but with
  // a complaint.
  if (v.empty()) return v;
  std::string why;
  const std::string path = LogViewerPath(v, &why);
  if (path.empty()) Problem("setting log_viewer: " + why + "; no log viewer is started");
  return path;
}

// The upper limit of 4194304 KiB is 4 GiB.
uint32_t Settings::LogMaxKiB() const { return Count("log_max_kib", 32768, 1, 4194304); }

int Settings::LogKeep() const { return static_cast<int>(Count("log_keep", 5, 0, 100)); }

std::string Settings::PortMap() const { return Raw("port_map", "/etc/qxflash/port-map"); }

uint32_t Settings::Count(const char* name, uint32_t def, uint32_t lo, uint32_t hi) const {
  const std::string v = Raw(name, std::to_string(def));
  char* end = nullptr;
  // Parsed as a signed type wider than the limits, so "-1" stays below lo and does not turn into a
  // large unsigned number. Overflowing text gives the largest value and is refused by hi.
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n < static_cast<long long>(lo) || n > static_cast<long long>(hi)) {
    Problem(std::string("setting ") + name + " must be a whole number from " + std::to_string(lo) + " to " +
            std::to_string(hi) + "; using " + std::to_string(def));
    return def;
  }
  return static_cast<uint32_t>(n);
}
std::string Settings::NvBackupTestFile() const { return Raw("nv_backup_test_file", "d:\\test.nv2"); }
std::string Settings::NvRestoreTestFile() const { return Raw("nv_restore_test_file", "D:\\test.nv2"); }

bool Settings::FastReattach() const {
  std::string v = Raw("fast_reattach", "0");
  // Makes "On" and "TRUE" as good as "on" and "true". An empty value is off without a complaint.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "1" || v == "on" || v == "true" || v == "yes") return true;
  if (v == "0" || v == "off" || v == "false" || v == "no" || v.empty()) return false;
  Problem("setting fast_reattach must be on or off (1 or 0); using off");
  return false;
}

uint32_t Settings::FastReattachSettleMs() const { return Milliseconds("fast_reattach_settle_ms", 2000); }

// Empty when no file was opened and the values come from the environment and the defaults alone.
std::string Settings::ConfigPath() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_path;
}

std::string Settings::ConfigFileProblem() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_configProblem;
}

// Returns a copy, so the caller can walk through it while other threads add problems.
std::vector<std::string> Settings::Problems() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_problems;
}

// Goes before file and environment until the next Reload. Nothing is checked here; a bad value is
// reported by the getter that reads it.
void Settings::Set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> g(m_lock);
  m_values[name] = value;
}

Settings& GetSettings() {
  // Built on the first call, which reads the file and the environment; variables changed later may
  // need a Reload to take effect. The language makes this first construction happen once even when
  // threads race for it.
  static Settings settings;
  return settings;
}

}  // namespace qx
