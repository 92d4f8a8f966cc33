// The emulated device's settings from the environment.
#pragma once

#include <optional>
#include <string>

#include "device/runtime/emu/emu.h"

namespace vortrace::emu {

inline constexpr const char* workers_variable = "VORTRACE_THREADS";

// The worker count that a value of VORTRACE_THREADS asks for: a whole number
// from 1 to cudaEmuMaxWorkers in decimal, nothing else (no sign, no spaces).  A
// null text (the variable unset) means default_workers().  Any other text
// gives no value.
std::optional<int> parse_workers(const char* text);

// The worker count the environment asks for, as parse_workers reads
// VORTRACE_THREADS: the pool and the program's check of its settings both
// take it from here (settings_error reads the text only to show it).
std::optional<int> workers_from_environment();

// The worker count when VORTRACE_THREADS is unset: every core this process
// may use but one, which is left to the program's own threads beside the
// device (the frames' writer, which a worker on its core would take turns
// with while it holds a chunk, and the whole launch wait); on one core, one.
int default_workers();

// The number of cores this process may run on, from 1 to cudaEmuMaxWorkers.
int available_cores();

// What is wrong with the settings of the environment, naming the value
// (its unprintable bytes as \xHH) and the reason; empty when nothing is.
std::string settings_error();

}  // namespace vortrace::emu
