// vortrace-bench's statistics and comparison: the figures of a row's timed
// runs, the rule that marks a row as too noisy to trust, the rank test, and
// the comparison of two sets of results row by row.  Values only: the
// reporters format them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vortrace::bench {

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
inline bool is_noisy(const std::vector<double>& seconds, bool contended) {
  return contended || is_noisy(seconds);
}

// The two-sided p-value of the Mann-Whitney U test that the runs a and b
// come from the same distribution, exact (counting every ordering of the
// ranks) for ties-free samples of up to 20 runs each, else by the normal
// approximation with the correction for ties.
double mann_whitney_p(const std::vector<double>& a, const std::vector<double>& b);

// The smallest p-value the test can give for m runs against n: that of two
// samples apart.  A verdict needs it below the level.
double smallest_p(int m, int n);

// The fewest runs against m kept ones that can give a p-value below alpha
// (at most 1000), or nothing when no such count exists.
std::optional<int> runs_needed(int m, double alpha);

inline constexpr double default_alpha = 0.05;

// What the comparison says of a row: a change whose p-value lies below
// alpha; no change beyond the noise; or no verdict at all, when the runs
// are too few for any p-value to reach alpha.
enum class verdict { faster, slower, same, too_few_runs };
verdict judge(const std::vector<double>& before, const std::vector<double>& after, double alpha);

// One row of a set of results, as a comparison reads it: its name (such as
// "device/workers:15/particles:65536") and its raw times in seconds.
struct timed_row {
  std::string name;
  std::vector<double> seconds;
};

// A row that both sets of results have, compared.
struct row_change {
  std::string name;
  double before = 0, after = 0;  // the medians, in seconds
  double ratio = 0;              // after / before
  double percent = 0;            // the relative change, (ratio - 1) * 100
  double p = 1;
  verdict judged = verdict::same;
  int runs_before = 0, runs_after = 0;
};

struct comparison {
  std::vector<row_change> rows;  // in the order of the later results
  double geometric_mean_ratio = 1;  // of every compared row's ratio; 1 for none
  bool any_slower = false, any_too_few = false;
  // Where some row had too few runs: the fewest runs a side, given the
  // fewest kept runs of those rows, that can reach alpha.
  std::optional<int> runs_needed;
};

comparison compare(const std::vector<timed_row>& before, const std::vector<timed_row>& after,
                   double alpha);

}  // namespace vortrace::bench
