// How many host workers run the emulated device's threads.
#pragma once

#include <optional>

namespace vortrace::device {

inline constexpr const char* workers_variable = "VORTRACE_THREADS";
inline constexpr int max_workers = 1024;

// The worker count that a value of VORTRACE_THREADS asks for: a whole number
// from 1 to max_workers in decimal, nothing else (no sign, no spaces).  A
// null text (the variable unset) means the cores this process may use.
// Any other text gives no value.
std::optional<int> parse_workers(const char* text);

// The number of cores this process may run on, from 1 to max_workers.
int available_cores();

}  // namespace vortrace::device
