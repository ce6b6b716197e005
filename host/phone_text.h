// What the station tells a technician: every result code with the plug-in's own text, the one thing to do
// about it (a large action word on the screen) and one line of advice; the download's steps in words of
// the line rather than the plug-in's internal names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qxhost {

// Action words, shown large on a port that needs a person.
inline constexpr const char* kActRemove = "REMOVE";
inline constexpr const char* kActRetry = "RETRY";
inline constexpr const char* kActCheckCable = "CHECK CABLE";
inline constexpr const char* kActReplacePhone = "REPLACE PHONE";
inline constexpr const char* kActSetAside = "SET ASIDE";
inline constexpr const char* kActCharge = "CHARGE";
inline constexpr const char* kActCheckFirmware = "CHECK FIRMWARE";
inline constexpr const char* kActCheckStation = "CHECK STATION";
inline constexpr const char* kActCheckPort = "CHECK PORT";
inline constexpr const char* kActStopped = "STOPPED";

struct ResultAdvice {
  int code = 0;
  std::string text;    // the plug-in's text for the code, line breaks as blanks; empty when it has none
  std::string action;  // one of the action words
  std::string advice;  // one line for the technician
};

// Every result code the plug-in has a text for, in code order, plus the codes the host gives itself
// (1: a failure without a code).
const std::vector<ResultAdvice>& KnownResults();
// The advice for any code; a code without an entry gets the advice of its range.
ResultAdvice AdviceFor(int code);
// "-.ERROR 6 : OPEN PORT" -> 6; 1 when the text carries no number.
int ResultCodeOf(const std::string& failureText);

// Image sizes by the container's image type id, for "writing modem software 8.4 MB".
using ImageSizes = std::map<int, uint64_t>;
// "12.3 MB", "850 KB".
std::string SizeWords(uint64_t bytes);

}  // namespace qxhost
