/*
 * Reads and writes whole files in binary mode, turns hex text into bytes, counts matches and
 * manages a temporary folder.
 */
#include "support/files.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace qxtest {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool WriteBytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The flush brings out errors of buffered writes; a failed open shows here as well.
  return static_cast<bool>(out.flush());
}

Bytes Hex(const std::string& hex) {
  Bytes v;
  std::string h;
  for (char c : hex)
    if (c != ' ') h.push_back(c);
  // "5010" gives 0x50, 0x10. An odd last digit is dropped, and a pair such as "zz" makes stoi
  // throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

int CountOf(const std::string& hay, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failure without throwing out of the destructor.
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace qxtest
