/*
 * Turns fault rules written as text lines or JSON into FaultRule records and decides, request by
 * request, which one fires. JSON is first rewritten as rule lines, so both forms pass the checks
 * of ParseFaultRule. CScenario keeps the rules in the order they were added, and that order is
 * their priority: Take serves requests and TakeCondition lasting states, each returning the first
 * rule whose filters fit, whose skip is used up and whose count is not. The running counts sit in
 * the stored rules and change under m_lock; callers receive copies.
 */
#include "emulator/scenario.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qx::emu {

namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};
// The one table behind naming, parsing and listing the kinds. A kind left out of it cannot be
// written in a rule, prints as "?" and is absent from AllFaultKinds.
constexpr KindName kKinds[] = {
    {FaultKind::NoAnswer, "no-answer"},
    {FaultKind::LateAnswer, "late-answer"},
    {FaultKind::BadFcs, "bad-fcs"},
    {FaultKind::Nak, "nak"},
    {FaultKind::DiagError, "diag-error"},
    {FaultKind::CablePull, "cable-pull"},
    {FaultKind::NeverReturn, "never-return"},
    {FaultKind::NvInactive, "nv-inactive"},
    {FaultKind::RefusePartition, "refuse-partition"},
    {FaultKind::EfsNoSpace, "efs-no-space"},
    {FaultKind::EfsShortWrite, "efs-short-write"},
    {FaultKind::EfsSizeSkew, "efs-size-skew"},
    {FaultKind::LostPacket, "lost-packet"},
    {FaultKind::WriteError, "write-error"},
    {FaultKind::AckLost, "ack-lost"},
    {FaultKind::AckMisnumber, "ack-misnumber"},
    {FaultKind::AckLate, "ack-late"},
    {FaultKind::BatteryFail, "battery-fail"},
    {FaultKind::AtFbootZero, "at-fboot-zero"},
    {FaultKind::CnvFail, "cnv-fail"},
    {FaultKind::Unopenable, "unopenable"},
    {FaultKind::WrongModel, "wrong-model"},
    {FaultKind::BootDload, "boot-dload"},
    {FaultKind::EfsEndlessDir, "efs-endless-dir"},
};

// Base 0 lets the prefix choose the notation: 0x107 and 263 are the same number, and 010 is 8. On
// failure out is left untouched.
bool ParseNumber(const std::string& v, uint64_t max, uint64_t& out) {
  if (v.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so an old error
  // would make a good number look bad.
  errno = 0;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  // The sign is tested because strtoull accepts "-1" and wraps it to the largest value. *end is
  // nonzero when characters are left over, as in "12ms".
  if (errno || *end || n > max || v[0] == '-') return false;
  out = n;
  return true;
}

// Colons may separate the digits: "4B:13" becomes the bytes 4B 13. An odd number of digits is
// refused, while an empty string succeeds with no bytes, which as a match fits every request.
bool ParseHex(const std::string& v, std::vector<uint8_t>& out) {
  std::string h;
  for (char c : v)
    if (c != ' ' && c != ':') h.push_back(c);
  if (h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<uint8_t>(a * 16 + b));
  }
  return true;
}

// Faults that describe a state of the phone rather than one request.
bool IsCondition(FaultKind k) { return k == FaultKind::NvInactive; }

// Faults that last unless count= limits them: a full file system stays full.
bool LastsByDefault(FaultKind k) {
  return IsCondition(k) || k == FaultKind::EfsNoSpace || k == FaultKind::EfsEndlessDir;
}

// The EFS2 requests (4B 13 and the 16-bit command, little-endian) an EFS fault concerns; empty for the
// other kinds, which see every request of their mode.
using Prefix = std::array<uint8_t, 4>;
constexpr Prefix kEfsOpen{0x4B, 0x13, 2, 0}, kEfsClose{0x4B, 0x13, 3, 0}, kEfsWrite{0x4B, 0x13, 5, 0},
    kEfsMkdir{0x4B, 0x13, 9, 0}, kEfsReadDir{0x4B, 0x13, 12, 0};
constexpr Prefix kNoSpaceScope[] = {kEfsOpen, kEfsWrite, kEfsClose, kEfsMkdir};
constexpr Prefix kWriteScope[] = {kEfsWrite};
constexpr Prefix kCloseScope[] = {kEfsClose};
constexpr Prefix kReadDirScope[] = {kEfsReadDir};

// The spans point at constants with static storage, so they outlive the call. An empty one means
// no restriction, and InScope reads it that way.
std::span<const Prefix> KindScope(FaultKind k) {
  switch (k) {
    case FaultKind::EfsNoSpace:
      return kNoSpaceScope;
    case FaultKind::EfsShortWrite:
      return kWriteScope;
    case FaultKind::EfsSizeSkew:
      return kCloseScope;
    case FaultKind::EfsEndlessDir:
      return kReadDirScope;
    default:
      return {};
  }
}

constexpr uint32_t kMaxSizeSkew = 1u << 16;

// An empty prefix fits everything, and a request shorter than the prefix never fits. The size test
// comes first because std::equal would otherwise read past the end of the request.
bool IsPrefix(std::span<const uint8_t> prefix, std::span<const uint8_t> of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

// A request falls in a scope when it begins with one of its prefixes.
bool InScope(std::span<const Prefix> scope, std::span<const uint8_t> req) {
  if (scope.empty()) return true;
  for (const auto& s : scope)
    if (IsPrefix(s, req)) return true;
  return false;
}

// The whole line must be equal, case included, so a longer command that merely starts this way
// does not count. The sizeof is 9 with the terminating zero, hence the 8 characters compared.
bool IsFboot(std::span<const uint8_t> line) {
  static constexpr char kFboot[] = "AT%FBOOT";
  return line.size() == sizeof kFboot - 1 && std::equal(line.begin(), line.end(), kFboot);
}

}  // namespace

const char* FaultKindName(FaultKind k) {
  for (const auto& e : kKinds)
    if (e.kind == k) return e.name;
  return "?";
}

std::vector<FaultKind> AllFaultKinds() {
  std::vector<FaultKind> v;
  for (const auto& e : kKinds) v.push_back(e.kind);
  return v;
}

std::optional<FaultKind> ParseFaultKind(const std::string& name) {
  for (const auto& e : kKinds)
    if (name == e.name) return e.kind;
  return std::nullopt;
}

// Builds the rule in a local and moves it to out only once every check has passed, so a caller's
// rule is unchanged after a failure. err may be null.
bool ParseFaultRule(const std::string& line, FaultRule& out, std::string* err) {
  auto fail = [&](const std::string& why) {
    if (err) *err = why + " in \"" + line + "\"";
    return false;
  };
  std::istringstream in(line);
  std::string tok;
  if (!(in >> tok)) return fail("empty rule");
  // The leading word is optional: "fault nak" and "nak" give the same kind.
  if (tok == "fault" && !(in >> tok)) return fail("no fault kind");
  const auto kind = ParseFaultKind(tok);
  if (!kind) return fail("unknown fault kind '" + tok + "'");
  FaultRule r;
  r.kind = *kind;
  r.text = line;
  // Set before the keys are read, so an explicit count= still overrides it.
  if (LastsByDefault(r.kind)) r.count = 0;
  while (in >> tok) {
    const auto eq = tok.find('=');
    if (eq == std::string::npos) return fail("expected key=value, got '" + tok + "'");
    const std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
    uint64_t n = 0;
    if (k == "com") {
      if (!ParseNumber(v, 255, n)) return fail("bad com");
      r.comPort = static_cast<int>(n);
    } else if (k == "mode") {
      if (v == "any")
        r.mode = 0;
      else if (v == "diag" || v == "normal")
        r.mode = 1;
      else if (v == "dload" || v == "download")
        r.mode = 2;
      else if (v == "at")
        r.mode = 3;
      else
        return fail("bad mode '" + v + "'");
    } else if (k == "match") {
      if (!ParseHex(v, r.match)) return fail("bad hex in match");
    } else if (k == "skip") {
      if (!ParseNumber(v, UINT32_MAX, n)) return fail("bad skip");
      r.skip = static_cast<uint32_t>(n);
    } else if (k == "count") {
      if (!ParseNumber(v, UINT32_MAX, n)) return fail("bad count");
      r.count = static_cast<uint32_t>(n);
    } else if (k == "delay") {
      if (!ParseNumber(v, UINT32_MAX, n)) return fail("bad delay");
      r.delayMs = static_cast<uint32_t>(n);
      // Tells delay=0 from a missing delay, which the check after the loop depends on.
      r.hasDelay = true;
    } else if (k == "reason") {
      if (!ParseNumber(v, 0xFFFF, n)) return fail("bad reason");
      r.reason = static_cast<uint16_t>(n);
    } else if (k == "item") {
      if (!ParseNumber(v, 0xFFFF, n)) return fail("bad item");
      r.item = static_cast<uint16_t>(n);
    } else if (k == "value") {
      if (!ParseNumber(v, UINT32_MAX, n)) return fail("bad value");
      r.value = static_cast<uint32_t>(n);
      r.hasValue = true;
    } else if (k == "phone") {
      if (!ParseNumber(v, UINT32_MAX, n)) return fail("bad phone");
      // Clamped so that a huge number cannot turn negative in the cast; a negative phone would
      // make the rule apply to every phone.
      r.phone = static_cast<int>(std::min<uint64_t>(n, INT32_MAX));
    } else if (k == "answer") {
      if (v == "both")
        r.answer = FaultAnswer::Both;
      else if (v == "immediate")
        r.answer = FaultAnswer::Immediate;
      else if (v == "delayed")
        r.answer = FaultAnswer::Delayed;
      else
        return fail("bad answer '" + v + "' (both, immediate or delayed)");
    } else {
      return fail("unknown key '" + k + "'");
    }
  }
  // The checks that combine keys wait until the loop is done, as keys may come in any order and a
  // later one overrides an earlier one.
  if ((r.kind == FaultKind::LateAnswer || r.kind == FaultKind::AckLate) && !r.hasDelay)
    return fail(std::string(FaultKindName(r.kind)) + " needs delay=");
  // Zero counts as not given, so an explicit reason=0 also becomes 0x13.
  if (r.kind == FaultKind::DiagError && r.reason == 0) r.reason = 0x13;
  if (r.mode == 3 && r.kind != FaultKind::NoAnswer && r.kind != FaultKind::LateAnswer &&
      r.kind != FaultKind::AtFbootZero)
    return fail("only no-answer, late-answer and at-fboot-zero act on the AT port");
  // The skew is stored on the phone: keep it to a size that shows the fault, not one that exhausts memory.
  if (r.kind == FaultKind::EfsSizeSkew && r.value > kMaxSizeSkew)
    return fail("efs-size-skew value above " + std::to_string(kMaxSizeSkew));
  // A match that no request of the kind's scope can begin with would never fire: say so now.
  if (const auto scope = KindScope(r.kind); !scope.empty() && !r.match.empty()) {
    bool overlaps = false;
    // Tested both ways, since a match may be shorter or longer than a scope prefix. For
    // efs-short-write, 4B13 is the start of 4B130500 and passes, 4B13050001 extends it and passes,
    // and 4B130300 does neither and is refused.
    for (const auto& s : scope) overlaps = overlaps || IsPrefix(s, r.match) || IsPrefix(r.match, s);
    if (!overlaps)
      return fail(std::string("match outside the EFS2 requests ") + FaultKindName(r.kind) + " concerns");
  }
  out = std::move(r);
  return true;
}

namespace {

// A rule list needs three levels ({"faults": [{...}]}); the margin is for values a later rule may take.
constexpr int kMaxJsonDepth = 16;

// Nesting depth of JSON text, counted outside strings. Checked before parsing, since formatting or
// freeing a deeply nested document recurses once per level.
int JsonDepth(const std::string& text) {
  // Balance is not checked here; broken text is left to the parser. The text [{"a":"[["}] yields
  // 2, because the brackets inside the string do not count.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// A bounded excerpt of a JSON value for an error text.
std::string Excerpt(const nlohmann::json& j) {
  std::string text = j.dump();
  // 77 characters and three dots keep a shortened excerpt at 80.
  return text.size() > 80 ? text.substr(0, 77) + "..." : text;
}

// A JSON scenario: an array of rule objects (or {"faults": [...]}) whose keys are those of a rule line;
// each object becomes a line, so both forms share one set of checks.
bool JsonToLines(const std::string& text, std::string& lines, std::string* err) {
  if (JsonDepth(text) > kMaxJsonDepth) {
    if (err) *err = "JSON scenario is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep";
    return false;
  }
  // The false switches exceptions off: bad text comes back as a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    if (err) *err = "scenario is not valid JSON";
    return false;
  }
  // The assignment takes its argument by value, so the array is copied out before the object that
  // contains it is replaced.
  if (j.is_object() && j.contains("faults")) j = j["faults"];
  if (!j.is_array()) {
    if (err) *err = "JSON scenario must be an array of rules or {\"faults\": [...]}";
    return false;
  }
  for (const auto& r : j) {
    if (!r.is_object() || !r.contains("kind") || !r["kind"].is_string()) {
      if (err) *err = "JSON rule without a \"kind\": " + Excerpt(r);
      return false;
    }
    // The object {"kind": "nak", "mode": "dload", "reason": 263} becomes "fault nak mode=dload
    // reason=263". Unknown keys are carried over too and refused later by ParseFaultRule.
    std::string line = "fault " + r["kind"].get<std::string>();
    for (const auto& [k, v] : r.items()) {
      if (k == "kind") continue;
      // Fractions, booleans, null and nested values are refused here. A negative integer gets
      // through, to fail in ParseNumber where the key takes a number.
      if (v.is_string())
        line += " " + k + "=" + v.get<std::string>();
      else if (v.is_number_unsigned() || v.is_number_integer())
        line += " " + k + "=" + v.dump();
      else {
        if (err) *err = "JSON rule value of " + k + " must be a string or a number";
        return false;
      }
    }
    lines += line + "\n";
  }
  return true;
}

}  // namespace

bool CScenario::Parse(const std::string& input, std::string* err) {
  std::string text = input;
  const auto first = text.find_first_not_of(" \t\r\n");
  // The first character that is not blank decides the form; no text rule can begin with a bracket
  // or brace, since no kind does.
  if (first != std::string::npos && (text[first] == '[' || text[first] == '{')) {
    std::string lines;
    // JSON that fails to convert adds no rule at all, unlike a bad line further down, which leaves
    // the ones before it in place.
    if (!JsonToLines(input, lines, err)) return false;
    text = lines;
  }
  std::istringstream in(text);
  std::string line;
  // Counts blank and comment lines as well, so the number agrees with the text file. For JSON it
  // refers to the converted lines, one written per object.
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const auto hash = line.find('#');
    // Cut before the blank test, so a line holding only a comment is skipped like an empty one.
    if (hash != std::string::npos) line.resize(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    FaultRule r;
    std::string why;
    if (!ParseFaultRule(line, r, &why)) {
      if (err) *err = "line " + std::to_string(n) + ": " + why;
      return false;
    }
    // Add takes m_lock for each rule. Parse must not hold it here, as the mutex is not recursive.
    Add(std::move(r));
  }
  return true;
}

bool CScenario::LoadFile(const std::string& path, std::string* err) {
  // A folder opens as a stream that reads nothing, which would pass for an empty scenario.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    if (err) *err = "scenario " + path + " is a folder, not a file";
    return false;
  }
  std::ifstream f(path);
  std::stringstream ss;
  if (f) ss << f.rdbuf();
  // Only f is tested: copying an empty file sets the fail bit on ss, not on f, so it loads as a
  // scenario without rules.
  if (!f || f.bad()) {
    if (err) *err = "cannot read scenario file " + path;
    return false;
  }
  return Parse(ss.str(), err);
}

void CScenario::Add(FaultRule rule) {
  std::lock_guard g(m_lock);
  m_rules.push_back(std::move(rule));
}

// Needs m_lock held by the caller, since the rule is one of the stored ones. A comPort or mode of
// 0 and a negative phone act as wildcards; the counts are not looked at.
bool CScenario::Matches(const FaultRule& r, int comPort, int mode, std::span<const uint8_t> req,
                        uint32_t serial) const {
  if (r.comPort && r.comPort != comPort) return false;
  if (r.phone >= 0 && static_cast<uint32_t>(r.phone) != serial) return false;
  if (r.mode && r.mode != mode) return false;
  return IsPrefix(r.match, req) && InScope(KindScope(r.kind), req);
}

std::optional<FaultRule> CScenario::Take(int comPort, int mode, std::span<const uint8_t> request,
                                         uint32_t serial) {
  std::lock_guard g(m_lock);
  for (auto& r : m_rules) {
    if (IsCondition(r.kind) || !Matches(r, comPort, mode, request, serial)) continue;
    // The AT port is reached only by rules made for it (mode=at, or the FBOOT fault), and those never
    // fire on the phone's main port.
    const bool atRule = r.mode == 3 || r.kind == FaultKind::AtFbootZero;
    if (atRule != (mode == 3)) continue;
    // Tested before counting, so other AT commands do not use up the skip of an FBOOT rule.
    if (r.kind == FaultKind::AtFbootZero && !IsFboot(request)) continue;
    // With skip=2 count=1, two requests raise seen to 1 and 2 and pass, the third makes it 3 and
    // fires with hit 1, and the fourth finds hit at count. A rule that passes or is spent does not
    // end the search: the next rules still get their chance.
    ++r.seen;
    if (r.seen <= r.skip) continue;
    if (r.count && r.hit >= r.count) continue;
    ++r.hit;
    // Returning at once means that later rules do not see this request; their seen counts advance
    // only on requests no earlier rule took.
    return r;
  }
  return std::nullopt;
}

// Compares the kind, the port, the phone and, for nv-inactive, the item. A rule's mode= and match=
// play no part, as there is no request to hold them against.
std::optional<FaultRule> CScenario::TakeCondition(int comPort, FaultKind kind, uint16_t item,
                                                  uint32_t serial) {
  std::lock_guard g(m_lock);
  for (auto& r : m_rules) {
    if (r.kind != kind || (r.comPort && r.comPort != comPort)) continue;
    if (r.phone >= 0 && static_cast<uint32_t>(r.phone) != serial) continue;
    if (kind == FaultKind::NvInactive && r.item != item) continue;
    ++r.seen;
    if (r.seen <= r.skip) continue;
    if (r.count && r.hit >= r.count) continue;
    ++r.hit;
    return r;
  }
  return std::nullopt;
}

std::vector<FaultRule> CScenario::Rules() const {
  std::lock_guard g(m_lock);
  // The copy is made under the lock, so its seen and hit counts belong to one moment even while
  // phones go on taking rules.
  return m_rules;
}

bool CScenario::Empty() const {
  std::lock_guard g(m_lock);
  return m_rules.empty();
}

}  // namespace qx::emu
