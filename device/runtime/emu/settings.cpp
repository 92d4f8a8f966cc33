/*
 * Reads the worker count from the environment afresh on each call, falling back to the core count
 * when the variable is unset, and turns an unusable value into a message.
 */
#include "device/runtime/emu/settings.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/cores.h"
#include "common/text.h"

namespace vortrace::emu {

std::optional<int> parse_workers(const char* text) {
  if (text == nullptr) return default_workers();
  return whole_number(text, 1, cudaEmuMaxWorkers);
}

std::optional<int> workers_from_environment() { return parse_workers(std::getenv(workers_variable)); }

int default_workers() { return std::max(available_cores() - 1, 1); }

int available_cores() {
  const auto count = static_cast<int>(allowed_cores().size());
  if (count > 0) return std::min<int>(count, cudaEmuMaxWorkers);
  // Reached when the list of allowed cores is empty; hardware_concurrency may itself return 0 for
  // unknown, which counts as one core.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? std::min<int>(static_cast<int>(hardware), cudaEmuMaxWorkers) : 1;
}

std::string settings_error() {
  if (workers_from_environment()) return {};
  // Not null here: an unset variable gives default_workers(), which is a value, so the return
  // above was taken.
  const char* text = std::getenv(workers_variable);
  return std::string(workers_variable) + "=\"" + printable(text) +
         "\" is not a worker count: give a whole number from 1 to " + std::to_string(cudaEmuMaxWorkers);
}

}  // namespace vortrace::emu
