/*
 * Builds the in-memory state of an emulated handset and applies the rules for changing it.
 * LoadDefaults fills the NV items, calibration snapshot, EFS tree and empty NAND store; Renew
 * wipes the whole state first and then runs it again for the next serial. The content is computed
 * from the COM number, the serial and item ids, so a run can be repeated exactly. Renew,
 * LoadDefaults and ApplyPhoneSetting take the model's recursive lock themselves, while the NV
 * helpers, FileSystemStamp, SwitchOffBusMs and AddError rely on the caller holding it. Image
 * writes go through NandImage, which leaves CWrittenRanges to track which bytes arrived.
 */
#include "emulator/phone_model.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "emulator/station.h"
#include "log/st_log_file.h"
#include "platform/clock.h"
#include "platform/settings.h"

namespace qx::emu {

// LoadDefaults copies exactly these items into calibrationFactory through nv[id]. An id added here
// needs its value set before that copy, or the lookup creates an active item full of zeros.
const std::array<uint16_t, 6> kCalibrationItems = {NV_RF_CAL_DATE_I,
                                                   NV_FACTORY_INFO_I,
                                                   NV_RF_CAL_VER_I,
                                                   NV_WCDMA_TX_LIN_MASTER_3_I,
                                                   NV_WCDMA_2100_TX_LIN_MASTER_0_ENH_I,
                                                   NV_WCDMA_2100_EXP_HDET_VS_AGC_V2_I};

const char* PhoneModeName(PhoneMode m) {
  switch (m) {
    case PhoneMode::Off:
      return "off";
    case PhoneMode::Normal:
      return "normal";
    case PhoneMode::Download:
      return "download";
  }
  return "?";
}

// Sums file contents on each call, so there is no running total to keep in step with edits.
// Directories created by LoadDefaults carry no data and add nothing: the default tree uses 16 +
// 1500 = 1516 bytes.
uint64_t EfsState::UsedBytes() const {
  uint64_t n = 0;
  for (const auto& [path, node] : nodes) n += node.data.size();
  return n;
}

// Absorbs every range that overlaps or touches the new one, then stores a single merged range.
// With 0-100 and 200-300 stored, Mark(100, 250) finds 50 bytes already written, leaves 0-300 and
// returns 150 - 50 = 100. An empty or reversed range changes nothing.
uint64_t CWrittenRanges::Mark(uint64_t begin, uint64_t end) {
  if (begin >= end) return 0;
  uint64_t before = 0;  // bytes of [begin, end) written already
  // The first range that reaches begin (touching counts: the two are merged).
  auto it = m_ranges.upper_bound(begin);
  // upper_bound skips a range that starts at or before begin, so step back when that range reaches
  // begin. One step is enough because stored ranges are disjoint and sorted.
  if (it != m_ranges.begin() && std::prev(it)->second >= begin) --it;
  uint64_t newBegin = begin, newEnd = end;
  while (it != m_ranges.end() && it->first <= end) {
    const uint64_t from = std::max(it->first, begin), to = std::min(it->second, end);
    if (to > from) before += to - from;
    newBegin = std::min(newBegin, it->first);
    newEnd = std::max(newEnd, it->second);
    it = m_ranges.erase(it);
  }
  // Inserted only after the loop has erased all it absorbed, which keeps the ranges disjoint and
  // never touching. FirstHole depends on that.
  m_ranges.emplace(newBegin, newEnd);
  return (end - begin) - before;
}

// Needs to look at one range only: since no two ranges touch, the end of the range covering begin
// is itself unwritten. With 0-100 stored, FirstHole(0, 150) gives 100 and FirstHole(0, 100) gives
// none.
std::optional<uint64_t> CWrittenRanges::FirstHole(uint64_t begin, uint64_t end) const {
  auto it = m_ranges.upper_bound(begin);
  if (it != m_ranges.begin() && std::prev(it)->second > begin) begin = std::prev(it)->second;
  if (begin >= end) return std::nullopt;
  return begin;
}

void NandImage::WriteAt(uint64_t offset, const uint8_t* p, size_t n) {
  // Callers bound offsets by the 32-bit fields of the requests, so this cannot grow without limit.
  const uint64_t end = offset + n;
  // Bytes skipped between the old end and offset become FF but are not marked, so Complete still
  // reports them as a hole.
  if (data.size() < end) data.resize(static_cast<size_t>(end), 0xFF);  // erased NAND reads as FF
  // The test keeps memcpy away from a possibly null pointer when n is 0. Such a call can still
  // grow the image up to offset, and it counts as a write.
  if (n) std::memcpy(data.data() + offset, p, n);
  written.Mark(offset, end);
  ++writeOps;
}

// Checks only up to the current size: an image with no data counts as complete, and a missing tail
// does not show here.
bool NandImage::Complete() const { return !written.FirstHole(0, data.size()); }

namespace {

// A small deterministic generator, so that every phone's content is the same in every run.
uint32_t Mix(uint32_t x) {
  // Each step can be undone in 32 bits, so different inputs give different results; 0 stays 0.
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

}  // namespace

// COM 41 gives the 14 digits 35512012100041. Adding 100000 keeps the serial at six digits, so the
// check digit lands in fifteenth place.
std::string DefaultImei(int comPort) {
  // 35 + a maker code + a serial derived from the COM number; the 15th digit is the Luhn check digit.
  std::string s = "35512012" + std::to_string(100000 + (comPort % 900000));
  int sum = 0;
  for (size_t i = 0; i < 14; ++i) {
    int d = s[i] - '0';
    // Counting from 0, the odd positions are doubled, and subtracting 9 equals adding the two
    // digits of the product. For COM 41 the sum is 25, so the check digit is 5.
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  // The outer % 10 turns a result of 10 into 0 when the sum is already a multiple of ten.
  s += static_cast<char>('0' + (10 - sum % 10) % 10);
  return s;
}

std::vector<uint8_t> EncodeImei(const std::string& d) {
  // Length byte 8, then the first digit in the high nibble of byte 1 (low nibble A: IMEI type), then
  // two digits a byte, low nibble first.
  std::vector<uint8_t> v(9, 0);
  v[0] = 8;
  // Digits missing from a short text are encoded as 0. Characters are not checked, so the caller
  // must pass decimal digits only.
  auto digit = [&](size_t i) -> uint8_t { return i < d.size() ? static_cast<uint8_t>(d[i] - '0') : 0; };
  // An IMEI starting 355 gives 3A here and 55 in the next byte.
  v[1] = static_cast<uint8_t>((digit(0) << 4) | 0x0A);
  for (size_t b = 0; b < 7; ++b) v[2 + b] = static_cast<uint8_t>(digit(1 + 2 * b) | (digit(2 + 2 * b) << 4));
  return v;
}

std::string DefaultFactoryInfo(int comPort) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "QXA512KR2612%05d", comPort % 100000);
  // The 12 fixed characters and five digits make exactly 17, and the modulo keeps the number from
  // growing past five. COM 41 ends in 00041.
  return std::string(buf, 17);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(hex[p[i] >> 4]);
    s.push_back(hex[p[i] & 15]);
  }
  return s;
}

std::string Sha256Hex(const uint8_t* p, size_t n) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, n, p);
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_digest(&c, sizeof d, d);
  return Hex(d, sizeof d);
}

CPhoneModel::CPhoneModel(int com) {
  comPort = com;
  LoadDefaults();
}

// Assigns only the PhoneState part, so the mutex held by this call stays untouched. The
// configuration returns to its defaults too, so phone settings have to be applied again
// afterwards.
void CPhoneModel::Renew(uint32_t newSerial) {
  auto g = Lock();
  const int com = comPort;
  static_cast<PhoneState&>(*this) = PhoneState{};
  // The assignment above reset comPort to its default. Both it and serial must be in place before
  // LoadDefaults, which derives the identity texts from them.
  comPort = com;
  serial = newSerial;
  LoadDefaults();
}

// Replaces the whole value: a shorter one is padded with zeros and a longer one is cut at 128
// bytes. It overrides a read-only item and does not count as a host write.
void CPhoneModel::SetNv(uint16_t item, const std::vector<uint8_t>& value, bool readOnly) {
  NvItem& it = nv[item];
  it.data.fill(0);
  std::memcpy(it.data.data(), value.data(), std::min(value.size(), kNvDataSize));
  it.active = true;
  it.readOnly = readOnly;
}

// Resets the stored content but leaves config, params, the serial and the life cycle counters as
// they are; Renew clears those beforehand.
void CPhoneModel::LoadDefaults() {
  auto g = Lock();
  const Settings& s = GetSettings();
  securityCode = s.SecurityCode();
  spcCode = s.SpcCode();

  nv.clear();
  // Ordinary items in both id ranges: most active with pseudo-random values, every 7th not active,
  // every 31st read-only; about 2800 items in all.
  for (uint32_t id = 1; id < nvRanges[1]; id += 2) {
    NvItem it;
    for (size_t i = 0; i < kNvDataSize; i += 4) {
      // Seeded with comPort rather than IdentityNumber, so successive phones on one port share
      // these values and differ in IMEI and factory information.
      const uint32_t r = Mix(id * 131u + static_cast<uint32_t>(i) + static_cast<uint32_t>(comPort) * 7919u);
      std::memcpy(it.data.data() + i, &r, 4);
    }
    it.active = (id % 7) != 0;
    it.readOnly = (id % 31) == 0;
    nv[static_cast<uint16_t>(id)] = it;
  }
  for (uint32_t id = nvRanges[2]; id < nvRanges[3]; ++id) {
    NvItem it;
    for (size_t i = 0; i < 16; ++i) it.data[i] = static_cast<uint8_t>(Mix(id + i) & 0xFF);
    it.active = (id % 5) != 0;
    nv[static_cast<uint16_t>(id)] = it;
  }

  const std::string banner = config.model;
  // The named items are set after the bulk fill so that they replace whatever it put under the
  // same ids.
  SetNv(NV_BANNER_I, std::vector<uint8_t>(banner.begin(), banner.end()));
  const std::string info = DefaultFactoryInfo(IdentityNumber());
  SetNv(NV_FACTORY_INFO_I, std::vector<uint8_t>(info.begin(), info.end()));
  SetNv(NV_UE_IMEI_I, EncodeImei(DefaultImei(IdentityNumber())));
  // Calibration: RF calibration version with the 'c' marker at byte 7, the calibration date, and three
  // calibration tables.
  SetNv(NV_RF_CAL_VER_I, {'R', 'F', 'C', 'A', 'L', '0', '3', 'c', '1'});
  SetNv(NV_RF_CAL_DATE_I, {0xE6, 0x07, 11, 20});
  for (uint16_t id : {NV_WCDMA_TX_LIN_MASTER_3_I, NV_WCDMA_2100_TX_LIN_MASTER_0_ENH_I,
                      NV_WCDMA_2100_EXP_HDET_VS_AGC_V2_I}) {
    std::vector<uint8_t> v(kNvDataSize);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<uint8_t>(Mix(id * 977u + static_cast<uint32_t>(i) + comPort));
    SetNv(id, v);
  }

  calibrationFactory.clear();
  // Must follow all the calibration SetNv calls, because this copy is the reference for judging a
  // later restore.
  for (uint16_t id : kCalibrationItems) calibrationFactory[id] = nv[id].data;
  cnvBackup.clear();
  cnvBackupValid = false;
  step = StepRecord{};

  efs = EfsState{};
  // The mode words are octal with POSIX type bits: 0040000 marks a directory and 0100000 a regular
  // file.
  auto dir = [&](const std::string& p) { efs.nodes[p] = EfsNode{true, {}, 0040777, 0, 0, 0}; };
  auto file = [&](const std::string& p, const std::string& text) {
    efs.nodes[p] = EfsNode{false, std::vector<uint8_t>(text.begin(), text.end()), 0100644, 0, 0, 0};
  };
  dir("/");
  dir("QXAPP");
  dir("QXAPP/Pxo");
  file("QXAPP/Pxo/setting.cfg", "volume=5\nring=2\n");
  dir("nv");
  dir("mmc1");
  dir("mmc1/photo");
  file("mmc1/photo/default.jpg", std::string(1500, 'J'));

  nand.clear();
  // Taken after nand is cleared, so that no image of the previous content enters the stamp.
  fileSystemSeen = FileSystemStamp();
  partitionTable.clear();
  partitionTableSet = false;
  ram = RamArea{};
  errors.clear();
}

std::string CPhoneModel::FileSystemStamp() const {
  std::string s = "erases " + std::to_string(efsErases);
  auto it = nand.find("EFS GANG");
  // An image counts only once the host has closed it; a partly written one leaves the stamp
  // unchanged. After one erase and a finished image the text is "erases 1, image " and 64 hex
  // digits.
  if (it != nand.end() && it->second.finalized)
    s += ", image " + Sha256Hex(it->second.data.data(), it->second.data.size());
  return s;
}

NvStatus CPhoneModel::ReadNv(uint16_t item, std::array<uint8_t, kNvDataSize>& out) const {
  // Cleared first, so that every answer other than NV_DONE_S comes with zeros instead of the
  // caller's old bytes.
  out.fill(0);
  auto it = nv.find(item);
  if (it == nv.end()) {
    // The upper limits are exclusive. By default item 2 is absent but in range, so not active,
    // while item 6000 lies between the ranges and is a bad parameter.
    const bool inRange =
        (item >= nvRanges[0] && item < nvRanges[1]) || (item >= nvRanges[2] && item < nvRanges[3]);
    return inRange ? NV_NOTACTIVE_S : NV_BADPARM_S;
  }
  if (!it->second.active) return NV_NOTACTIVE_S;
  out = it->second.data;
  return NV_DONE_S;
}

// Reads a full 128 bytes from data128, so the caller must pad shorter data. An accepted write
// creates a missing item or activates an inactive one, but the read-only rule comes first and
// holds for inactive items too.
NvStatus CPhoneModel::WriteNv(uint16_t item, const uint8_t* data128) {
  auto it = nv.find(item);
  if (it != nv.end() && it->second.readOnly) return NV_READONLY_S;
  const bool known = it != nv.end() || (item >= nvRanges[0] && item < nvRanges[1]) ||
                     (item >= nvRanges[2] && item < nvRanges[3]) || item == NV_BANNER_I;
  if (!known) return NV_BADPARM_S;
  NvItem& n = nv[item];
  std::memcpy(n.data.data(), data128, kNvDataSize);
  n.active = true;
  ++n.writes;
  return NV_DONE_S;
}

// Depends on modeSwitches without changing it, so repeated calls agree until the count moves on. A
// base of 5000 with a jitter of 2000 gives 5000 to 7000 ms, both ends included.
uint32_t CPhoneModel::SwitchOffBusMs(uint32_t baseMs) const {
  if (config.reattachJitterMs == 0) return baseMs;
  // A mix of the phone's identity and the switch count (splitmix64's finaliser).
  uint64_t x = (static_cast<uint64_t>(IdentityNumber()) << 32) ^ modeSwitches ^ 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  // Added in 64 bits so that a large base plus jitter stops at UINT32_MAX instead of wrapping
  // round to a short time.
  const uint64_t total =
      static_cast<uint64_t>(baseMs) + x % (static_cast<uint64_t>(config.reattachJitterMs) + 1);
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

void CPhoneModel::AddError(PhoneMode m, int command, std::string text) {
  // A host that keeps sending garbage must not make the record (or the log) grow without bound.
  if (errors.size() >= kMaxErrors) {
    ++errorsDropped;
    return;
  }
  Trace(GetLogFile(), "[COM%d] [PHONE] protocol error (%s, cmd %d): %s", comPort, PhoneModeName(m), command,
        text.c_str());
  errors.push_back(ProtocolError{GetTickCount(), m, command, std::move(text)});
}

namespace {

// ApplyPhoneSetting checks the value against max before calling apply, so the narrowing casts in
// the table lose nothing. A new entry needs a max that fits its field.
struct PhoneSetting {
  const char* name;
  uint64_t max;
  void (*apply)(CPhoneModel&, uint64_t);
};

const PhoneSetting kPhoneSettings[] = {
    {"ack-step", 1000, [](CPhoneModel& m, uint64_t v) { m.config.ackStep = static_cast<uint32_t>(v); }},
    {"packet-delay-ms", UINT32_MAX,
     [](CPhoneModel& m, uint64_t v) { m.config.packetDelayMs = static_cast<uint32_t>(v); }},
    {"partition-needs-force", 1, [](CPhoneModel& m, uint64_t v) { m.config.partitionNeedsForce = v != 0; }},
    {"dload-switch-ms", UINT32_MAX,
     [](CPhoneModel& m, uint64_t v) { m.config.dloadSwitchMs = static_cast<uint32_t>(v); }},
    {"reset-ms", UINT32_MAX, [](CPhoneModel& m, uint64_t v) { m.config.resetMs = static_cast<uint32_t>(v); }},
    {"reattach-jitter-ms", 600000,
     [](CPhoneModel& m, uint64_t v) { m.config.reattachJitterMs = static_cast<uint32_t>(v); }},
    {"power-cycle-ms", UINT32_MAX,
     [](CPhoneModel& m, uint64_t v) { m.config.powerCycleMs = static_cast<uint32_t>(v); }},
    {"cnv-delay-ms", UINT32_MAX,
     [](CPhoneModel& m, uint64_t v) { m.config.cnvDelayMs = static_cast<uint32_t>(v); }},
    {"require-security", 1, [](CPhoneModel& m, uint64_t v) { m.config.requireSecurityForDload = v != 0; }},
    {"require-spc", 1, [](CPhoneModel& m, uint64_t v) { m.config.requireSpcForNvWrite = v != 0; }},
    {"boot-loader-original", 1, [](CPhoneModel& m, uint64_t v) { m.config.bootLoaderIsOriginal = v != 0; }},
    {"has-battery", 1, [](CPhoneModel& m, uint64_t v) { m.config.hasBattery = v != 0; }},
    {"zi-region", UINT32_MAX,
     [](CPhoneModel& m, uint64_t v) { m.config.ziRegionSize = static_cast<uint32_t>(v); }},
    {"packet-param", UINT32_MAX,
     [](CPhoneModel& m, uint64_t v) { m.params.dwPacketParam = static_cast<uint32_t>(v); }},
    {"param-flags", 0xFF, [](CPhoneModel& m, uint64_t v) { m.params.byFlags = static_cast<uint8_t>(v); }},
    {"dload-comm-mode", UINT32_MAX,
     [](CPhoneModel& m, uint64_t v) { m.dloadCommMode = static_cast<uint32_t>(v); }},
    {"bcpl", 1, [](CPhoneModel& m, uint64_t v) { m.bcplOn = v != 0; }},
    // Bounded so that a host writing at a wild offset cannot make the emulator allocate without limit.
    {"efs-capacity", 256u << 20, [](CPhoneModel& m, uint64_t v) { m.efs.capacity = v; }},
    {"efs-write-probe", 1, [](CPhoneModel& m, uint64_t v) { m.efs.writeProbe = v != 0; }},
    {"battery", 100, [](CPhoneModel& m, uint64_t v) { m.batteryLevel = static_cast<int8_t>(v); }},
    {"step", 0xFFFF, [](CPhoneModel& m, uint64_t v) { m.step.wStep = static_cast<uint16_t>(v); }},
    // The mark is also the CNV flag: a phone that carries it took its calibration backup earlier.
    {"mark", 0xFFFF,
     [](CPhoneModel& m, uint64_t v) {
       m.step.wAuthMark = static_cast<uint16_t>(v);
       // Other marks leave an existing backup alone. For 1 the backup comes from the factory copy,
       // not from the current NV values.
       if (v != 1) return;
       m.cnvBackup = m.calibrationFactory;
       m.cnvBackupValid = true;
     }},
};

}  // namespace

// For "com=41-48:ack-step=10", COM 41 to 48 get the value; other phones only have it checked and
// also return true.
bool ApplyPhoneSetting(CPhoneModel& model, const std::string& assignment, std::string* err) {
  // "com=LIST:NAME=VALUE" sets it on the phones of those COM numbers only (checked for all).
  std::string rest = assignment;
  bool applies = true;
  if (rest.rfind("com=", 0) == 0) {
    const auto colon = rest.find(':');
    std::vector<int> coms;
    if (colon == std::string::npos || !ParsePortList(rest.substr(4, colon - 4), coms)) {
      if (err) *err = "bad COM list in '" + assignment + "' (com=41-48:NAME=VALUE)";
      return false;
    }
    applies = std::find(coms.begin(), coms.end(), model.comPort) != coms.end();
    rest = rest.substr(colon + 1);
  }
  const auto eq = rest.find('=');
  // Without "=" the whole text is the name and the value is empty, which a known setting rejects
  // as a bad value.
  const std::string name = rest.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : rest.substr(eq + 1);
  for (const auto& s : kPhoneSettings) {
    if (name != s.name) continue;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x and leading-zero octal, so 010 means 8.
    const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    // strtoull reads an empty text as 0 and wraps a negative number to a large one, hence the
    // explicit tests. errno catches overflow and *end catches trailing characters such as "10ms".
    if (value.empty() || value[0] == '-' || errno || *end || v > s.max) {
      if (err) *err = "bad value for " + name + ": '" + value + "'";
      return false;
    }
    // Comes after the value check, so a typing error is reported even by a phone the COM list
    // leaves out.
    if (!applies) return true;
    auto g = model.Lock();
    s.apply(model, v);
    return true;
  }
  if (err) *err = "unknown phone setting '" + name + "' (known: " + PhoneSettingNames() + ")";
  return false;
}

std::string PhoneSettingNames() {
  std::string s;
  for (const auto& e : kPhoneSettings) s += (s.empty() ? "" : ", ") + std::string(e.name);
  return s;
}

}  // namespace qx::emu
