// The program's one clock: the steady clock, in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace vortrace {

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The seconds from start_ns, a reading of now_ns, to now.
inline double seconds_since(std::int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) * 1e-9; }

}  // namespace vortrace
