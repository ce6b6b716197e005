/*
 * Converts NV items between the struct and their 133-byte layout, and turns status values and item
 * numbers into text for log lines. PackNvItem and UnpackNvItem mirror each other field by field,
 * so a change of layout has to be made in both. For an item's name the whole table file is read
 * into memory and handed to IniLookup; an empty result, whatever its cause, falls back to a name
 * made from the number. Nothing is kept between calls.
 */
#include "diag/nv_item.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/bytes.h"
#include "platform/module_path.h"

namespace {

const char* const kStatusNames[11] = {
    "NV_DONE_S",    "NV_BUSY_S",     "NV_BADCMD_S", "NV_FULL_S",  "NV_FAIL_S",     "NV_NOTACTIVE_S",
    "NV_BADPARM_S", "NV_READONLY_S", "NV_BADTG_S",  "NV_NOMEM_S", "NV_NOTALLOC_S",
};

// GetPrivateProfileString's limit: a buffer of 260 characters, NUL included.
constexpr size_t kMaxNameLen = 259;

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// p must have room for 133 bytes: the data starts at 3 and ends before 3 + 128 = 131, where the
// two status bytes follow.
void PackNvItem(const nv_diag_item_type& item, uint8_t* p) {
  p[0] = item.bValid;
  qx::PutLe16(p + 1, item.wItem);
  std::memcpy(p + 3, item.abData.data(), NV_ITEM_DATA_SIZE);
  qx::PutLe16(p + 131, item.wStatus);
}

nv_diag_item_type UnpackNvItem(const uint8_t* p) {
  nv_diag_item_type item;
  item.bValid = p[0];
  item.wItem = qx::GetLe16(p + 1);
  std::memcpy(item.abData.data(), p + 3, NV_ITEM_DATA_SIZE);
  item.wStatus = qx::GetLe16(p + 131);
  return item;
}

const char* NvStatusName(uint16_t status) {
  if (status < 11) return kStatusNames[status];
  if (status == NV_STAT_ENUM_PAD) return "NV_STAT_ENUM_PAD";
  return "NV_UNKNOWN_S";
}

std::string IniLookup(const std::string& text, const std::string& section, const std::string& key,
                      size_t maxLen) {
  std::istringstream in(text);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    // The table is read in binary mode, so a line may still end in a carriage return; trimming
    // removes it.
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      // A header without ']' ends the current section, and the keys below it are ignored until a
      // matching header comes.
      inSection = close != std::string::npos && EqualNoCase(Trim(t.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos || !EqualNoCase(Trim(t.substr(0, eq)), key)) continue;
    std::string value = Trim(t.substr(eq + 1));
    // Trimming came first, so blanks inside the quotes survive. A value that is a single quote
    // character stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.size() > maxLen) value.resize(maxLen);
    // The first matching key wins, even when its value is empty, which the caller cannot tell from
    // a missing key.
    return value;
  }
  return {};
}

std::string NvItemTablePath() { return qx::HostExecutableDir() + "/NvItemTable.txt"; }

std::string GetNvItemNameFrom(const std::string& tablePath, uint16_t item) {
  std::string name;
  std::ifstream f(tablePath, std::ios::binary);
  if (f) {
    std::ostringstream text;
    text << f.rdbuf();
    name = IniLookup(text.str(), "NV_ITEM", std::to_string(item), kMaxNameLen);
  }
  if (name.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "NV ITEM %d", item);
    name = buf;
  }
  return name;
}

std::string GetNvItemName(uint16_t item) { return GetNvItemNameFrom(NvItemTablePath(), item); }
