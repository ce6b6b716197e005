// Regular expressions for the tests' text checks (log lines, a server's start line, metrics), compiled in
// the support library only: std::regex costs a few seconds of compile time in every file that uses it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qxtest {

// An ECMAScript regular expression (std::regex's default grammar).
class Pattern {
 public:
  explicit Pattern(const std::string& expression);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // A match somewhere in text.
  bool Search(const std::string& text) const;
  // text matches as a whole.
  bool Match(const std::string& text) const;
  // The first match in text and its groups (element 0 the whole match); empty when nothing matches.
  std::vector<std::string> Groups(const std::string& text) const;
  // The non-overlapping matches in text.
  size_t Count(const std::string& text) const;
  // text with every match replaced by with.
  std::string Replace(const std::string& text, const std::string& with) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qxtest
