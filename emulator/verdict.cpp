/*
 * Compares what the emulated phones hold after a run with what the firmware container should have
 * put there. LoadContainerDigests reduces the container to sizes and SHA-256 sums; JudgePhones
 * walks the station report against them and collects a text for each mismatch. A served phone is
 * ok exactly when that list stays empty. VerdictJson and VerdictLine only format the outcome.
 * Report fields are read leniently, so an image entry that lacks its flags is reported as a
 * problem and does not throw.
 */
#include "emulator/verdict.h"

#include <algorithm>

#include "container/image_table.h"
#include "emulator/phone_model.h"

namespace qx::emu {

namespace {

// The partition table request carries this many bytes of the image, zero-padded.
constexpr size_t kPartitionTableBytes = 512;

// On a value that is not an object, find returns end(), so these three readers need no type check
// of j. A field that is missing or of another type gives an empty string, the default or false.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename T>
T Num(const nlohmann::json& j, const char* key, T def = T{}) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<T>() : def;
}

bool Flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

void JudgeImages(const nlohmann::json& phone, const ContainerDigests& c, PhoneVerdict& v) {
  const nlohmann::json nand = phone.value("nand", nlohmann::json::object());
  const bool bcpl = Flag(phone, "bcplOn");
  for (const auto& img : c.images) {
    // With the lock on, boot loader images are passed over entirely: missing ones are no problem,
    // and present ones are not compared.
    if (img.bootLoader && bcpl) continue;
    auto it = nand.find(img.name);
    if (it == nand.end() || !it->is_object()) {
      v.problems.push_back(img.name + " not written");
      continue;
    }
    const uint64_t size = Num<uint64_t>(*it, "size");
    // The size is compared first because a different length already implies a different digest;
    // one of the two problems is enough.
    if (size != img.size)
      v.problems.push_back(img.name + " holds " + std::to_string(size) + " bytes, the container " +
                           std::to_string(img.size));
    else if (Str(*it, "sha256") != img.sha256)
      v.problems.push_back(img.name + " bytes differ from the container's (SHA-256)");
    // These two flags are checked whatever the comparison found, so one image can add up to three
    // problems.
    if (!Flag(*it, "complete")) v.problems.push_back(img.name + " has bytes that were never written");
    if (!Flag(*it, "finalized")) v.problems.push_back(img.name + " was not finalized");
  }
  if (c.hasPartitionTable) {
    const nlohmann::json pt = phone.value("partitionTable", nlohmann::json::object());
    if (!Flag(pt, "set"))
      v.problems.push_back("no partition table");
    else if (Str(pt, "sha256") != c.partitionTableSha256)
      v.problems.push_back("partition table differs from the container's");
  }
}

void JudgeCalibration(const nlohmann::json& phone, PhoneVerdict& v) {
  const nlohmann::json cal = phone.value("calibration", nlohmann::json::object());
  const nlohmann::json cnv = phone.value("cnv", nlohmann::json::object());
  // A phone that was never touched still has its original items and would pass the next check
  // alone, so the restore itself must have been counted.
  if (Num<uint32_t>(cnv, "restores") == 0)
    v.problems.push_back("calibration never restored (no CNV restore)");
  if (!Flag(cal, "original")) v.problems.push_back("calibration items differ from the phone's own");
}

}  // namespace

bool LoadContainerDigests(const std::string& dzPath, ContainerDigests& out, std::string* err) {
  // Clears results of an earlier call. When a later image fails, out keeps the ones read before
  // it.
  out = ContainerDigests{};
  if (!CheckModelName(dzPath.c_str())) {
    if (err) *err = "cannot read the container " + dzPath + " (or it is not made for this model)";
    return false;
  }
  for (int type = 0; type < IMAGE_TYPE_COUNT; ++type) {
    // The mask has one bit per image type: type 3 is tested against 1 << 3 = 8.
    if (!(IMAGE_MASK_HOST & (1u << type))) continue;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!LoadImageFile(dzPath.c_str(), &data, &size, type)) {
      // The array is ours to free on this path too; delete[] accepts null.
      delete[] data;
      if (err) *err = std::string("cannot read the image ") + g_ImageType[type].pszName + " of " + dzPath;
      return false;
    }
    // A load can succeed and still leave data null with a size set; hashing it would read through
    // the null pointer.
    if (size > 0 && data == nullptr) {
      if (err) *err = std::string("the image ") + g_ImageType[type].pszName + " is too large to verify";
      return false;
    }
    if (type == IMAGE_PARTITION_TBL) {
      if (size > 0) {
        std::vector<uint8_t> table(kPartitionTableBytes, 0);
        // The digest must cover what the request carries: a 300-byte table is hashed with 212
        // zeros behind it, a longer one is cut at 512 bytes.
        std::copy_n(data, std::min<size_t>(size, table.size()), table.begin());
        out.hasPartitionTable = true;
        out.partitionTableSha256 = Sha256Hex(table.data(), table.size());
      }
    } else if (size > 0) {
      // Images of size zero are not listed, so no phone is expected to hold them.
      const bool boot = type == IMAGE_DBL || type == IMAGE_FSBL || type == IMAGE_OSBL;
      out.images.push_back({type, g_ImageType[type].pszName, size, Sha256Hex(data, size), boot});
    }
    delete[] data;
  }
  return true;
}

std::vector<PhoneVerdict> JudgePhones(const nlohmann::json& report, const ContainerDigests& c) {
  std::vector<PhoneVerdict> out;
  const nlohmann::json phones = report.value("phones", nlohmann::json::array());
  for (const auto& phone : phones) {
    if (!phone.is_object()) continue;
    PhoneVerdict v;
    v.com = Num<int>(phone, "com");
    v.serial = Num<uint32_t>(phone, "serial");
    v.served = Flag(phone, "served");
    const nlohmann::json id = phone.value("identity", nlohmann::json::object());
    v.identity = Str(id, "factoryInfo");
    if (!Str(id, "imei").empty()) v.identity += (v.identity.empty() ? "" : " ") + Str(id, "imei");
    // A phone the host did not serve keeps an empty problem list and ok = false.
    if (v.served) {
      JudgeImages(phone, c, v);
      JudgeCalibration(phone, v);
      const nlohmann::json errors = phone.value("errors", nlohmann::json::array());
      // An error without a command number is shown as command -1.
      for (const auto& e : errors)
        v.problems.push_back("protocol error: " + Str(e, "text") + " (" + Str(e, "mode") + " mode, command " +
                             std::to_string(Num<int>(e, "command", -1)) + ")");
      // Errors that did not fit the phone's list still fail it, as one problem with their count.
      if (Num<uint32_t>(phone, "errorsDropped") > 0)
        v.problems.push_back(std::to_string(Num<uint32_t>(phone, "errorsDropped")) + " more protocol errors");
      v.ok = v.problems.empty();
    }
    out.push_back(std::move(v));
  }
  return out;
}

nlohmann::json VerdictJson(const std::vector<PhoneVerdict>& verdicts) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& v : verdicts)
    j.push_back({{"com", v.com},
                 {"serial", v.serial},
                 {"served", v.served},
                 {"ok", v.ok},
                 {"identity", v.identity},
                 {"problems", v.problems}});
  return j;
}

std::string VerdictLine(const PhoneVerdict& v, size_t imageCount) {
  // Serials in the report count from 0, while people read the first phone as phone 1.
  std::string s =
      "COM" + std::to_string(v.com) + " phone " + std::to_string(v.serial + 1) + " (" + v.identity + "): ";
  // Tested before ok, which is false for such a phone as well; it would otherwise read as FAILED
  // without a reason.
  if (!v.served) return s + "not served by the host";
  if (v.ok)
    return s + "OK, " + std::to_string(imageCount) +
           " images, the partition table and the calibration as expected";
  s += "FAILED";
  for (size_t i = 0; i < v.problems.size(); ++i) s += (i ? "; " : ": ") + v.problems[i];
  return s;
}

}  // namespace qx::emu
