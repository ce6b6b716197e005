#include "support/pattern.h"

#include <iterator>
#include <regex>

namespace qxtest {

struct Pattern::Impl {
  std::regex re;
};

Pattern::Pattern(const std::string& expression) : m_impl(new Impl{std::regex(expression)}) {}
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::Search(const std::string& text) const { return std::regex_search(text, m_impl->re); }

bool Pattern::Match(const std::string& text) const { return std::regex_match(text, m_impl->re); }

std::vector<std::string> Pattern::Groups(const std::string& text) const {
  std::smatch m;
  if (!std::regex_search(text, m, m_impl->re)) return {};
  return std::vector<std::string>(m.begin(), m.end());
}

size_t Pattern::Count(const std::string& text) const {
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), m_impl->re), std::sregex_iterator()));
}

std::string Pattern::Replace(const std::string& text, const std::string& with) const {
  return std::regex_replace(text, m_impl->re, with);
}

}  // namespace qxtest
