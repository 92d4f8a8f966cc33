// The worker pool's policy: when its workers spin and are bound to cores,
// when a worker has fallen behind, and how many jobs it then sits out.
// Plain functions of their inputs, so that each rule is tested with known
// values apart from any clock.  Internal to device/runtime/emu.
#pragma once

#if !defined(VORTRACE_EMU_INTERNAL)
#error "device/runtime/emu/ is the emulated runtime's own: include device/runtime/runtime.h"
#endif

#include <algorithm>
#include <cstdint>

namespace vortrace::emu::policy {

// Spinning only pays when every worker has a core of its own, and the
// workers then are each bound to one: left to the system, two of them were
// now and then put on one core while another stayed idle.  With more
// workers than cores a spinning worker would take the core of one that has
// work, so they sleep at once and run where the system puts them.
constexpr bool spins_and_binds(int workers, int cores) { return workers <= cores; }

// A worker has fallen behind when the launching thread waited for its
// chunk longer than four of its own chunks took, and longer than the
// floor: more than the system's ordinary preemptions (a thread writing
// frames takes a core for half a millisecond), as a starved or stopped
// thread would.
constexpr std::int64_t straggle_floor_ns = 2000000;
constexpr std::int64_t straggle_limit_ns(std::int64_t launcher_chunk_ns) {
  return 4 * launcher_chunk_ns + straggle_floor_ns;
}

// The jobs a worker sits out when it has fallen behind, given what it sat
// out the last time it did (0 when it has since taken part in a job
// without falling behind): one, then three, seven ... up to 63 while it
// keeps falling behind, so that a core the system keeps from it costs
// little and a worker that caught up is back within a few jobs.
constexpr int max_sit_out = 63;
constexpr int next_sit_out(int last) { return std::min(2 * last + 1, max_sit_out); }

}  // namespace vortrace::emu::policy
