// The results file: one JSON line per phone, appended and flushed at once so that a station that is
// stopped or crashes keeps every record written so far.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace qxhost {

class ResultsFile {
 public:
  ResultsFile() = default;
  ~ResultsFile();
  ResultsFile(const ResultsFile&) = delete;
  ResultsFile& operator=(const ResultsFile&) = delete;

  [[nodiscard]] bool Open(const std::string& path, std::string& error);
  bool IsOpen() const { return m_file != nullptr; }
  // False when the line could not be written completely.
  [[nodiscard]] bool Write(const nlohmann::ordered_json& record);

 private:
  std::FILE* m_file = nullptr;
};

}  // namespace qxhost
