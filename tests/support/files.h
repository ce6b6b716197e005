// Files and folders of tests: a temporary folder removed at the end, and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qxtest {

using Bytes = std::vector<uint8_t>;

// The whole file as text; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The whole file as bytes; empty when it cannot be read.
Bytes ReadBytes(const std::string& path);
// Creates or replaces path with the bytes; false when it could not be written whole.
bool WriteBytes(const std::string& path, std::span<const uint8_t> bytes);
// Bytes written as hex pairs, blanks between them ignored ("50 10 00 80").
Bytes Hex(const std::string& hex);
// How often needle occurs in hay (overlapping occurrences count).
int CountOf(const std::string& hay, const std::string& needle);

// A fresh folder under the system's temporary folder (a new name every time, so a folder a killed run
// left behind is never reused), removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qxtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

}  // namespace qxtest
