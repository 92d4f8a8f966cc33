// Text the programs read from users and files, and the way they show it
// back: one rule for a number, one escaping for a name.
#pragma once

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vortrace {

// A whole number written as decimal digits only (no sign, no spaces;
// leading zeros allowed), from low to high: the rule of every number the
// programs read, options and settings alike.
inline std::optional<int> whole_number(std::string_view text, int low, int high) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || value < low || value > high) return {};
  return value;
}

// text with its bytes outside printable ASCII, the quote and the backslash
// written as \xHH, so that a name read from a user or a file cannot steer
// a terminal.
inline std::string printable(std::string_view text) {
  std::string shown;
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    }
  }
  return shown;
}

}  // namespace vortrace
