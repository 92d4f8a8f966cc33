#include "device/runtime/emu/settings.h"

#include "device/runtime/emu/core_binding.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vortrace::emu {

std::optional<int> parse_workers(const char* text) {
  if (text == nullptr) return available_cores();
  int value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > max_workers) return std::nullopt;
  }
  if (p == text || *p != '\0' || value < 1) return std::nullopt;
  return value;
}

int available_cores() {
  const auto count = static_cast<int>(allowed_cores().size());
  if (count > 0) return std::min(count, max_workers);
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? std::min(static_cast<int>(hardware), max_workers) : 1;
}

namespace {

// text with its bytes outside printable ASCII, and the quote and the
// backslash, written as \xHH, so that it cannot steer a terminal.
std::string printable(const char* text) {
  std::string shown;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') {
      shown += static_cast<char>(*p);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", *p);
      shown += escaped;
    }
  }
  return shown;
}

}  // namespace

std::string settings_error() {
  const char* text = std::getenv(workers_variable);
  if (parse_workers(text)) return {};
  return std::string(workers_variable) + "=\"" + printable(text) +
         "\" is not a worker count: give a whole number from 1 to " + std::to_string(max_workers);
}

}  // namespace vortrace::emu
