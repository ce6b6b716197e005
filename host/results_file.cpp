/*
 * Appends each record to one open stream as a single JSON line and reports whether it was written
 * and flushed.
 */
#include "host/results_file.h"

#include <cerrno>
#include <cstring>

namespace qxhost {

ResultsFile::~ResultsFile() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool ResultsFile::Open(const std::string& path, std::string& error) {
  m_file = std::fopen(path.c_str(), "a");
  if (m_file == nullptr) {
    error = "cannot open the results file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ResultsFile::Write(const nlohmann::ordered_json& record) {
  if (m_file == nullptr) return false;
  // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
  std::string line = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  bool ok = std::fwrite(line.data(), 1, line.size(), m_file) == line.size();
  // Flushes even after a short write.
  return std::fflush(m_file) == 0 && ok;
}

}  // namespace qxhost
