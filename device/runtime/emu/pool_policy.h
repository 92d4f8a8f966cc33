// The worker pool's policy: when its workers spin and are bound to cores,
// how large each worker's share is, when a worker has fallen behind, and
// how many jobs it then sits out.
// Plain functions of their inputs, so that each rule is tested with known
// values apart from any clock.  Internal to device/runtime/emu.
#pragma once

#if !defined(VORTRACE_EMU_INTERNAL)
#error "device/runtime/emu/ is the emulated runtime's own: include device/runtime/runtime.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/runtime/emu/chunking.h"

namespace vortrace::emu::policy {

// How a waiting thread waits: launches of a run follow each other within
// microseconds, so it first spins with a pause, reading the clock every
// turns_per_clock_check turns, and sees a new launch or the end of one
// within a fraction of a microsecond; after spin_alone_ns it also gives
// up its core between turns (sched_yield), so that a thread ready to run
// on it (the frames' own thread, say) no longer waits for the rest of its
// time on the core; after spin_limit_ns it sleeps, so that an idle device
// takes no cores.
constexpr std::int64_t spin_alone_ns = 5000;
constexpr std::int64_t spin_limit_ns = 1000000;
constexpr int turns_per_clock_check = 64;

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

// A copy between host and device of this many bytes or more is shared
// among the workers (memory.cpp); a smaller one costs the launching thread
// less than a job of the pool would.
constexpr std::size_t shared_copy_bytes = std::size_t{64} << 10;

// The chunks of a share a launch asks for: a sixteenth of it, so that the
// others can still help with the rest of a slow worker's share, while each
// worker finds most of its items' data in its own core's cache from the
// launch before.  A short launch is cut coarser: a chunk costs a claim and
// a finish, about a tenth of a microsecond, which for a kernel that does
// little is more than its items take.  Its chunks are of about chunk_ns by
// the time the kernel's last launch took (last_ns, its shares running at
// once; negative for none yet), and never more than chunks_per_share.
constexpr unsigned chunks_per_share = 16;
constexpr std::int64_t chunk_ns = 4000;
constexpr unsigned chunks_for_launch(std::int64_t last_ns) {
  if (last_ns < 0) return chunks_per_share;
  return static_cast<unsigned>(std::clamp<std::int64_t>(last_ns / chunk_ns, 1, chunks_per_share));
}

// The shares follow each core's speed, as the machine's bound splits: the
// cores of a machine are not alike (the same cores fast or slow a whole
// run), and equal shares end apart.
// A thread's rate is the items of its own share it ran over the time they
// took, in a job that rates the cores, smoothed over jobs: a quarter of the
// way to each new measure, so that one interrupted share moves it little
// and a core that slows down (another process on it) has a smaller share
// within a few rounds.  A kernel's launches rate the cores once its last
// launch took at least min_rated_ns: a shorter one says more of the
// launch's own cost than of the cores.  Every thread's share of such a
// launch counts, however small: were only the longer shares to count, a
// thread given a larger share would be rated more often, by jobs not all
// alike, and its share would follow that.
constexpr std::int64_t min_rated_ns = 20000;
constexpr bool rates_cores(std::int64_t last_launch_ns) { return last_launch_ns >= min_rated_ns; }
constexpr double smoothed_rate(double old, double measured) {
  return old > 0 ? old + (measured - old) / 4 : measured;
}

// Every resplit_every jobs the launching thread sizes the shares by the
// rates: shares in proportion to them, a thread not yet rated counted at
// the mean of the others; false (no split) while none is rated.  at holds
// rates.size() + 1 bounds in parts of whole.
constexpr std::uint64_t resplit_every = 16;
inline bool split_by_rates(const std::vector<double>& rates, std::uint32_t* at,
                           std::uint32_t whole = split::whole) {
  const auto rated = [](double r) { return r > 0 && std::isfinite(r); };
  double sum = 0;
  int count = 0;
  for (double r : rates) {
    if (rated(r)) {
      sum += r;
      ++count;
    }
  }
  if (count == 0) return false;
  const double mean = sum / count;
  double total = 0;
  for (double r : rates) total += rated(r) ? r : mean;
  double so_far = 0;
  at[0] = 0;
  for (std::size_t w = 0; w < rates.size(); ++w) {
    so_far += rated(rates[w]) ? rates[w] : mean;
    at[w + 1] = w + 1 == rates.size() ? whole
                                      : static_cast<std::uint32_t>(std::min<double>(whole, std::round(so_far / total * whole)));
  }
  return true;
}
// A new split is published only where it moves some bound by more than a
// part in move_threshold of the items: the workers copy a split only when
// it changes.
constexpr std::uint32_t move_threshold = 2048;
inline bool split_moved(const std::uint32_t* old, const std::uint32_t* next, int workers,
                        std::uint32_t whole = split::whole) {
  for (int w = 1; w < workers; ++w) {
    const std::uint32_t a = old[w], b = next[w];
    if ((a > b ? a - b : b - a) > whole / move_threshold) return true;
  }
  return false;
}

}  // namespace vortrace::emu::policy
