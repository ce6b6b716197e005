// A phone's identity as the station records it: the factory serial (the factory information text) and
// the IMEI. The plug-in never fails an identity read: it hands over a placeholder ("NOT_ACTIVE______",
// "DIAG_READ_FAIL", "DLOAD_READ_FAIL", ...) instead, and some of its strings keep the previous phone's
// value when nothing was read. A placeholder stored as an identity would give unrelated phones one
// identity, so such a value is recorded as unread: empty, with a flag.
#pragma once

#include <string>

namespace qxhost {

// True for an empty text, a placeholder of the plug-in's reads, or an IMEI of zeros only.
bool IsUnreadIdentity(const std::string& text);

struct PhoneIdentity {
  std::string serial;  // empty when unread
  std::string imei;    // empty when unread
  bool serialUnread = true;
  bool imeiUnread = true;
  // What the plug-in gave for the serial when it is unread ("DLOAD_READ_FAIL", or empty), for messages.
  std::string serialPlaceholder;
};

// What the plug-in gave for one phone: identity string 0, the identification text of its notification,
// and identity string 1. previous is the identity recorded for the port's last phone whose IMEI was read
// (null before one): that IMEI, which the plug-in may leave in identity string 1, under another serial
// is not this phone's.
PhoneIdentity ResolveIdentity(const std::string& info0, const std::string& notified, const std::string& info1,
                              const PhoneIdentity* previous);

// Fills what is unread in identity from a later read (the same sources); what was read stays.
void CompleteIdentity(PhoneIdentity& identity, const PhoneIdentity& later);

}  // namespace qxhost
