// vortrace-bench's figures: the rule that marks a row as too noisy to
// trust, and the rows made of the runs and statistics the library reports,
// with the figures that compare them.  Values only: the reporters format
// them.
#pragma once

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/modes.h"
#include "bench/options.h"

namespace vortrace::bench {

// The statistics of the timed runs of one row, in seconds, as the library
// computes them (min, max and spread by the functions the rows give it).
struct statistics {
  double min = 0, median = 0, mean = 0, stddev = 0, max = 0;
  double spread = 0;  // see below
};

// A row is noisy when half of its runs or more lie farther than
// noisy_spread from its median (its median absolute deviation exceeds
// noisy_spread of the median): its median is then not to be trusted to a
// few per cent.  Stray runs, fewer than half, do not make a row noisy; one
// run never does.
inline constexpr double noisy_spread = 0.05;
// The spread the rule reads: the median absolute deviation of the runs over
// their median (0 for fewer than two runs).
double spread(std::vector<double> seconds);

// A row is also noisy when other processes kept so many of the processors
// this process may use busy while it ran that its workers cannot all have
// had one: more than cpus - workers of them on average (and more than half
// a processor when the workers take every one).  A steady load slows every
// run alike, which the spread of the runs does not show.
bool is_contended(double others_busy_processors, int workers, int cpus);

// The rule a row is marked by: its runs spread, or it was contended.
inline bool is_noisy(double spread, bool contended) { return contended || spread > noisy_spread; }

// A row's name, as the library names the benchmark it registers for the
// row and as every output names it: device/workers:15/particles:65536/manual_time
// (its time the runner's own, not the library's clock).
std::string row_name(mode m, int workers, int particles);

// One row of results: a mode at a worker count and a particle count, from
// the runs of it that did not fail.
struct result_row {
  mode m{};
  int workers = 1, particles = 0;
  std::vector<double> seconds;  // each run's time, in the order they ran
  statistics stats;
  double others_busy = 0;  // processors other processes kept busy: the median over the runs
  // The fewest workers any run had: the device's workers, the OpenCL
  // part's compute units; the workers asked for in the other modes.
  int workers_started = 0;
  bool contended = false;  // others kept too many of the allowed processors busy
  bool noisy = false;      // contended, or the runs spread
  int steps = 0;           // steps a run took
  // As its mode says: the speed-up over its speedup_over mode's one-worker
  // row of the same size; the efficiency, over the one-worker row of the
  // same mode and size; its time over its over mode's row of the same
  // workers and size.  Absent where there is no such row or it does not
  // apply.
  std::optional<double> speedup, efficiency, over;

  std::string name() const;  // its row_name
  // For a mode that steps particles.
  std::optional<double> ns_per_particle_step() const;
  std::optional<double> particle_steps_per_s() const;
  // For a mode of launches: a run's time over its launches, in microseconds.
  std::optional<statistics> us_per_launch() const;
  bool short_of_workers() const;
};

// The rows of the runs the library reported (the runs that failed left
// out), their statistics the library's aggregates (of a row of one run,
// that run), ordered by size, mode and workers as o lists them, with the
// figures that compare rows; cpus is the number of processors this process
// may use.  A run carries the counters workers, particles, steps,
// workers_started and others_busy (the processors other processes kept
// busy while it ran).
std::vector<result_row> rows_of(const std::vector<benchmark::BenchmarkReporter::Run>& runs, const options& o,
                                int cpus);

}  // namespace vortrace::bench
