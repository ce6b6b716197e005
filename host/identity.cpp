#include "host/identity.h"

#include <algorithm>

namespace qxhost {

bool IsUnreadIdentity(const std::string& text) {
  static const char* const kPlaceholders[] = {"NOT_ACTIVE",      "NOT_ACTIVE______", "DIAG_READ_FAIL",
                                              "DLOAD_READ_FAIL", "DIAG_UNDEFINED_1", "DIAG_UNDEFINED_2"};
  if (text.empty()) return true;
  for (const char* placeholder : kPlaceholders)
    if (text == placeholder) return true;
  // An IMEI item that holds nothing reads as zeros; every such phone would share it.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

PhoneIdentity ResolveIdentity(const std::string& info0, const std::string& notified, const std::string& info1,
                              const PhoneIdentity* previous) {
  PhoneIdentity identity;
  // Host type 21 sends the factory text with the notification and may leave identity string 0 as it
  // was; other host types leave the text empty and fill the string.
  for (const std::string* candidate : {&info0, &notified}) {
    if (!IsUnreadIdentity(*candidate)) {
      identity.serial = *candidate;
      identity.serialUnread = false;
      break;
    }
  }
  if (identity.serialUnread) identity.serialPlaceholder = !notified.empty() ? notified : info0;
  identity.imeiUnread = IsUnreadIdentity(info1);
  // Identity string 1 is set only by some of the plug-in's reads and otherwise keeps the previous
  // phone's IMEI: the same IMEI under a different serial (or none) belongs to that phone.
  if (!identity.imeiUnread && previous != nullptr && !previous->imeiUnread && previous->imei == info1 &&
      (identity.serialUnread || identity.serial != previous->serial))
    identity.imeiUnread = true;
  if (!identity.imeiUnread) identity.imei = info1;
  return identity;
}

void CompleteIdentity(PhoneIdentity& identity, const PhoneIdentity& later) {
  if (identity.serialUnread && !later.serialUnread) {
    identity.serial = later.serial;
    identity.serialUnread = false;
    identity.serialPlaceholder.clear();
  }
  if (identity.imeiUnread && !later.imeiUnread) {
    identity.imei = later.imei;
    identity.imeiUnread = false;
  }
}

}  // namespace qxhost
