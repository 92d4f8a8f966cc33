// vortrace-bench's results: the statistics of a row's timed runs, the rule
// that marks a row as too noisy to trust, the comparison of two rows by a
// rank test, and the JSON document the results are kept in.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vortrace::bench {

// JSON objects keep their keys in the order they were written.
using json = nlohmann::ordered_json;

// The statistics of the timed runs of one row, in seconds.
struct statistics {
  double min = 0, median = 0, mean = 0, stddev = 0, max = 0;
};
// Of one run or more; stddev is the sample standard deviation (0 for one run).
statistics summarize(std::vector<double> seconds);

// A row is noisy when half of its runs or more lie farther than
// noisy_spread from its median (its median absolute deviation exceeds
// noisy_spread of the median): its median is then not to be trusted to a
// few per cent.  Stray runs, fewer than half, do not make a row noisy; one
// run never does.
inline constexpr double noisy_spread = 0.05;
bool is_noisy(std::vector<double> seconds);

// A row is also noisy when other processes kept so many of the machine's
// processors busy while it ran that its workers cannot all have had one:
// more than cpus - workers of them on average (and more than half a
// processor when the workers take every one).  A steady load slows every
// run alike, which the spread of the runs does not show.
bool is_contended(double others_busy_processors, int workers, int cpus);

// The rule a row is marked by: its runs spread, or it was contended.
inline bool is_noisy(const std::vector<double>& seconds, bool contended) {
  return contended || is_noisy(seconds);
}

// The two-sided p-value of the Mann-Whitney U test that the runs a and b
// come from the same distribution, exact (counting every ordering of the
// ranks) for ties-free samples of up to 20 runs each, else by the normal
// approximation with the correction for ties.
double mann_whitney_p(const std::vector<double>& a, const std::vector<double>& b);

// What --compare says of a row: a change whose p-value lies below alpha,
// and otherwise no change beyond the noise.
enum class change { faster, slower, within_noise };
inline constexpr double alpha = 0.05;
change compare_runs(const std::vector<double>& baseline, const std::vector<double>& now);
const char* name_of(change c);

// One row of the results as kept in the JSON document.
struct row_result {
  std::string mode;
  int workers = 0, particles = 0;
  std::vector<double> times_s;  // every timed run, in the order they ran
  int workers_started = 0;
  double speedup = 0, efficiency = 0;  // 0: not given (no host row, no one-worker row)
  double others_busy = 0;  // processors other processes kept busy, the median over the runs
  bool contended = false;  // is_contended of that
};

// The JSON object of a row: its identity, raw times, statistics, the rates
// derived from the median and whether it is noisy.
json row_json(const row_result& r);

// The row of a results document that matches mode, workers and particles,
// or null.
const json* find_row(const json& document, const std::string& mode, int workers,
                               int particles);

// One line of --compare for every row of now that the baseline has too:
// the new median over the old, the p-value and the verdict.  Sets
// any_slower when a row got slower beyond the noise.
std::vector<std::string> compare_documents(const json& baseline, const json& now,
                                           bool& any_slower);

}  // namespace vortrace::bench
