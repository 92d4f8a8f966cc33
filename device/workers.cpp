/*
 * Derives a worker count from decimal text, or from the process's affinity mask without one,
 * bounded by max_workers.
 */
#include "device/workers.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vortrace::device {

std::optional<int> parse_workers(const char* text) {
  if (text == nullptr) return available_cores();
  int value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value cannot overflow however long the text: 99999 stops at
    // 9999.
    if (value > max_workers) return std::nullopt;
  }
  // Rejects empty text, trailing characters and zero.
  if (p == text || *p != '\0' || value < 1) return std::nullopt;
  return value;
}

int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return std::min(count, max_workers);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? std::min(static_cast<int>(hardware), max_workers) : 1;
}

}  // namespace vortrace::device
