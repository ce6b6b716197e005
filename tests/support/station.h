// A station's folders for one test: a fresh device directory (setting device_dir) and a private log
// file, both removed at the end.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.h"

namespace qxtest {

class TempStation {
 public:
  TempStation();
  ~TempStation();
  TempStation(const TempStation&) = delete;
  TempStation& operator=(const TempStation&) = delete;
  const std::filesystem::path& Dir() const { return m_dir.Path(); }
  // The log written so far.
  std::string Log() const { return ReadFile(m_log); }
  static int Count(const std::string& hay, const std::string& needle) { return CountOf(hay, needle); }

 private:
  TempDir m_dir{"qxlink"};
  std::string m_log;
};

}  // namespace qxtest
