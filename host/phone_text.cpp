/*
 * Turns a failure reported by the plug-in into what a technician reads at the port. The number
 * travels in two steps: ResultCodeOf takes it out of the error line, and AdviceFor looks it up in
 * one constant table, falling back to a sentence for the code's thousand when the table has no
 * row. KnownResults hands out that same table for callers that want the whole list. SizeWords
 * stands apart and only formats byte counts. Nothing here keeps state between calls except the
 * table, which is built on first use and not changed afterwards.
 */
#include "host/phone_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace qxhost {

namespace {

// The table is a static inside the function, so it is built once, on the first call, and the
// language makes that first call thread-safe. Rows must stay in ascending code order with no code
// twice, because AdviceFor searches by halving: a row in the wrong place can be missed, and the
// phone would then get only the general advice. A new code goes in at its numeric place, not at
// the end.
const std::vector<ResultAdvice>& Table() {
  // The texts are the plug-in's (its error line reads "-.ERROR <code> : <text>"); the action and the advice
  // are what a technician at the port does next.
  static const std::vector<ResultAdvice> kTable = {
      {1, "", kActRetry,
       "The download failed without a code: plug the phone in again; if it repeats, see the log"},
      {2, "NO DEVICE", kActCheckCable,
       "No phone answered on the port: check the cable and the hub port, then plug the phone in again"},
      {3, "TOO MANY DEVICE", kActCheckCable,
       "More than one phone seen for this port: one phone per port, check the port map"},
      {4, "USB DETECT CANCEL", kActRetry, "The wait for the phone was cancelled: plug the phone in again"},
      {5, "INVALID PARAM", kActCheckStation,
       "The station passed a wrong setting: call the line supervisor (see the log)"},
      {6, "OPEN PORT", kActCheckCable,
       "The port could not be opened: check the cable; close any other program on the port"},
      {7, "REOPEN PORT", kActCheckCable,
       "The phone did not come back after switching modes: check the cable, plug it in again; it is flashed "
       "from download mode"},
      {8, "BOOT MODE", kActRetry, "The phone did not enter download mode: plug it in again"},
      {9, "USB DETECT", kActCheckCable, "The phone was not seen on USB: check the cable and the hub port"},
      {500, "TIMEOUT", kActRetry,
       "The phone stopped answering: plug it in again; if it repeats on this port, check the cable"},
      {501, "LOAD IMAGE", kActCheckFirmware,
       "An image of the firmware container could not be loaded: check the container"},
      {502, "EMERGENCY MODEL FAIL", kActSetAside,
       "The phone in download mode is not this model: set it aside for the repair desk"},
      {503, "COMPARE MODEL NAME FAIL", kActSetAside,
       "The phone is not this model: set it aside, check the batch"},
      {504, "DM FAIL", kActRetry, "The phone refused the diagnostic mode: plug it in again"},
      {505, "LOW BATTERY", kActCharge,
       "Battery too low to flash safely: charge the phone, then plug it in again"},
      {506, "CONTROL OFFLINE", kActCheckCable,
       "The phone would not go offline for the download: plug it in again; check the cable"},
      {507, "DLOAD", kActRetry, "The switch to download mode failed: plug the phone in again"},
      {508, "SECURITY CODE", kActSetAside,
       "The phone refused the security code: set it aside for the repair desk"},
      {511, "DLOAD SWITCH REFUSED", kActRetry,
       "The phone refused to switch to download mode (nothing was written): plug it in again"},
      {1000, "DLOAD START", kActRetry, "Download mode did not start: plug the phone in again"},
      {1001, "SET TRUST MODE", kActRetry, "The phone refused the trusted mode: plug it in again"},
      {1002, "PARTI TBL", kActRetry, "Writing the partition table failed: plug the phone in again"},
      {1003, "PARTI TBL NOMATCH", kActSetAside,
       "The phone's partition table does not match this firmware: set it aside"},
      {1004, "PBL INIT", kActRetry, "The boot loader did not start: plug the phone in again"},
      {1005, "QCSBLHD INIT", kActRetry, "Boot loader header rejected: plug the phone in again"},
      {1006, "QCSBL INIT", kActRetry, "Boot loader rejected: plug the phone in again"},
      {1007, "AMSSHD INIT", kActRetry, "Modem software header rejected: plug the phone in again"},
      {1008, "MASTERROM INIT", kActRetry, "Flash start rejected: plug the phone in again"},
      {1009, "FLEXIBLE LOGO INIT", kActRetry, "Logo image rejected: plug the phone in again"},
      {1010, "WRITE", kActRetry,
       "Writing to the phone failed: plug it in again; if it repeats on this port, check the cable"},
      {1011, "FINALIZE", kActRetry, "The phone did not confirm the written image: plug it in again"},
      {1012, "RESET", kActRetry, "The phone did not restart: plug it in again"},
      {1013, "ERASE FILE SYSTEM", kActRetry, "Erasing the phone's file system failed: plug it in again"},
      {1014, "UNLOCK CODE", kActSetAside,
       "The phone refused the unlock code: set it aside for the repair desk"},
      {1015, "NO IMAGE", kActCheckFirmware,
       "The container lacks an image this phone needs: check the firmware"},
      {1016, "APPS INIT", kActRetry, "Applications image rejected: plug the phone in again"},
      {2000, "EFS START", kActRetry, "The phone's file system did not answer: plug it in again"},
      {2001, "REMOVE MODULE", kActRetry, "Removing the old applications failed: plug the phone in again"},
      {2002, "DOWNLOAD MODULE", kActRetry, "Writing the applications failed: plug the phone in again"},
      {2003, "REMOVE MEDIA", kActRetry, "Removing the old media failed: plug the phone in again"},
      {2004, "DOWNLOAD MEDIA", kActRetry, "Writing the media failed: plug the phone in again"},
      {2009, "MMC_FORMAT", kActRetry, "Formatting the memory card failed: plug the phone in again"},
      {3000, "NV START", kActRetry, "The phone's settings memory did not answer: plug it in again"},
      {3001, "NV BACKUP", kActRetry, "Saving the phone's settings failed: plug it in again"},
      {3002, "NV RESTORE", kActSetAside,
       "Restoring the phone's settings failed: set it aside; its backup is kept"},
      {3003, "READ BACKUP FILE", kActCheckStation,
       "The settings backup file could not be read: call the line supervisor"},
      {3004, "SPC", kActSetAside, "The phone refused the service code: set it aside for the repair desk"},
      {3005, "CNV BACKUP", kActRetry,
       "Saving the calibration failed (nothing was written): plug the phone in again"},
      {3006, "RETRY CAL", kActRetry, "The calibration must be read again: plug the phone in again"},
      {3008, "CNV SET FLAG", kActRetry, "Marking the calibration failed: plug the phone in again"},
      {3009, "NO CNV BACKUP", kActSetAside,
       "The phone has no calibration backup: set it aside, do not flash it again"},
      {3010, "CNV NOT TAKEN RETRY", kActRetry,
       "The calibration could not be saved, so nothing was written: plug the phone in again"},
      {4000, "DLOAD STEP START", kActRetry, "Reading the download record failed: plug the phone in again"},
      {4001, "DLOAD STEP GET STEP", kActRetry, "Reading the download record failed: plug the phone in again"},
      {4002, "DLOAD STEP SET STEP", kActRetry, "Writing the download record failed: plug the phone in again"},
      {4003, "DLOAD STEP AUTHMARK", kActRetry,
       "Writing the authentication mark failed: plug the phone in again"},
      {4004, "DLOAD STEP LOGO WRITE", kActRetry, "Writing the logo failed: plug the phone in again"},
      {4005, "DLOAD STEP LOGO DISPLAY", kActRetry, "Showing the logo failed: plug the phone in again"},
      {4006, "RAM INIT", kActRetry, "The flash loader did not start: plug the phone in again"},
      {4007, "RAM WRITE", kActRetry, "Loading the flash loader failed: plug the phone in again"},
      {4008, "RAM PROGRAM", kActRetry, "The flash loader did not run: plug the phone in again"},
  };
  return kTable;
}

}  // namespace

// Returns a reference to the table itself, without a copy, so a listing of the codes and a lookup
// through AdviceFor cannot show different texts.
const std::vector<ResultAdvice>& KnownResults() { return Table(); }

// Returns a copy, so the caller may change it without touching the table. Any integer is accepted,
// also zero and negative ones; there is no failure result.
ResultAdvice AdviceFor(int code) {
  const std::vector<ResultAdvice>& table = Table();
  // Finds the first row whose code is not below the one asked for, which need not be the same
  // code: 510 stops at the row for 511, and 5001 runs past the last row.
  auto it = std::lower_bound(table.begin(), table.end(), code,
                             [](const ResultAdvice& a, int c) { return a.code < c; });
  // The test for the end must come first, since the iterator may not be read there. The comparison
  // after it rejects a neighbour such as 511 when 510 was asked for.
  if (it != table.end() && it->code == code) return *it;
  // A code without a text (3007, 4010, 5001 ...): the advice of its family.
  ResultAdvice advice{code, "", kActRetry,
                      "The download failed: plug the phone in again; if it repeats, see the log"};
  // The ranges do not overlap, so at most one of these conditions replaces the sentence set above.
  // Only the advice changes: the action stays RETRY and the text stays empty. A code outside 1000
  // to 4999, such as 600 or 5001, keeps the general sentence.
  if (code >= 1000 && code < 2000) advice.advice = "Flash write step failed: plug the phone in again";
  if (code >= 2000 && code < 3000) advice.advice = "File system step failed: plug the phone in again";
  // 3007 has no row in the table and ends here.
  if (code >= 3000 && code < 4000)
    advice.advice = "Settings or calibration step failed: plug the phone in again";
  // 4010 lies above the last row, 4008, so the search finds nothing and this range supplies the
  // sentence.
  if (code >= 4000 && code < 5000)
    advice.advice = "Download record or loader step failed: plug the phone in again";
  return advice;
}

// Yields a positive number in every case. The result 1 stands for each way of not finding one: no
// prefix, no digits after it, a value too large for int, or a value of zero or less. It is also a
// row of the table, so the result can go straight to AdviceFor.
int ResultCodeOf(const std::string& failureText) {
  static constexpr const char kPrefix[] = "-.ERROR";
  // The prefix may stand anywhere in the text, and its first occurrence counts.
  size_t at = failureText.find(kPrefix);
  if (at == std::string::npos) return 1;
  // strlen leaves out the closing NUL that sizeof would count; with one more byte the pointer
  // would skip the first character after the prefix.
  const char* begin = failureText.c_str() + at + std::strlen(kPrefix);
  const char* end = failureText.c_str() + failureText.size();
  while (begin < end && *begin == ' ') ++begin;
  // Blanks are skipped beforehand because from_chars, unlike strtol, does not accept leading white
  // space.
  int number = 0;
  // Reading stops at the first character that is not part of the number, so " 6 : OPEN PORT" gives
  // 6 and the rest is ignored.
  auto [stop, ec] = std::from_chars(begin, end, number);
  // from_chars accepts a minus sign, so "-5" is read as a number and is turned into 1 only by the
  // test for a positive value. A number too large for int sets ec and also gives 1.
  return ec == std::errc() && stop != begin && number > 0 ? number : 1;
}

// Units are decimal, 1000 and not 1024: 8400000 bytes become "8.4 MB".
std::string SizeWords(uint64_t bytes) {
  // Wide enough for the largest 64-bit count, which has 14 digits before the point when written in
  // MB.
  char text[32];
  // Below one million the size is rounded up to whole KB, so a single byte shows as "1 KB" and
  // only an empty image as "0 KB". 850001 bytes give "851 KB", and 999999 give "1000 KB" because
  // the choice of unit is made before rounding.
  if (bytes >= 1000 * 1000)
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else
    std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>((bytes + 999) / 1000));
  return text;
}

}  // namespace qxhost
