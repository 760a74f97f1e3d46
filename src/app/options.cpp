#include "app/options.h"

#include <locale.h>

#include <cstdlib>
#include <utility>

namespace {

std::vector<std::string>& arguments() {
  static std::vector<std::string> value;
  return value;
}

// The C locale, made once and kept: the decimal separator is a point whatever the process's
// locale, without touching the process-wide setting.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return locale;
}

bool isLeadingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void setArguments(std::vector<std::string> values) { arguments() = std::move(values); }

std::optional<std::string> argument(std::string_view name) {
  const auto& args = arguments();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool given(std::string_view name) {
  const auto& args = arguments();
  for (const auto& arg : args) {
    if (arg == name) return true;
  }
  return false;
}

std::optional<std::string> firstOf(std::initializer_list<std::string_view> names) {
  const auto& args = arguments();
  for (size_t i = 1; i < args.size(); ++i) {
    for (std::string_view name : names) {
      if (args[i] == name) return args[i];
    }
  }
  return std::nullopt;
}

std::optional<double> parseNumber(std::string_view text) {
  if (text.empty() || isLeadingSpace(text.front())) return std::nullopt;
  const std::string terminated(text);  // an embedded NUL ends the parse early, so it is refused
  char* end = nullptr;
  const double value = strtod_l(terminated.c_str(), &end, cLocale());
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  return value;
}
