/*
 * Turns the flat list of runs and aggregates the benchmark library reports into one row per run
 * name, and derives the figures that compare rows. rows_of gathers times and statistics in
 * seconds, sorts the rows, marks the noisy ones and lastly has derive fill in the ratios, which
 * needs the medians in place. The methods of result_row work out per-particle and per-launch
 * figures from the stored statistics when asked, and give nothing where the mode has no such
 * figure.
 */
#include "bench/figures.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>

namespace vortrace::bench {
namespace {

double median_of_sorted(const double* first, std::size_t n) {
  return n % 2 == 1 ? first[n / 2] : (first[n / 2 - 1] + first[n / 2]) / 2;
}

}  // namespace

// Taken by value because it is sorted. For 10, 10, 10.1, 10.2 and 20 the median is 10.1, the
// deviations 0, 0.1, 0.1, 0.1 and 9.9, and the result 0.1 / 10.1, about 0.01: the stray 20 hardly
// counts.
double spread(std::vector<double> seconds) {
  const std::size_t n = seconds.size();
  if (n < 2) return 0;
  std::sort(seconds.begin(), seconds.end());
  const double median = median_of_sorted(seconds.data(), n);
  std::vector<double> deviations;
  for (double t : seconds) deviations.push_back(std::fabs(t - median));
  std::sort(deviations.begin(), deviations.end());
  return median > 0 ? median_of_sorted(deviations.data(), n) / median : 0;
}

// With 16 cpus and 15 workers one processor is spare, so more than 1 busy counts; with 16 workers
// or more the floor of 0.5 applies.
bool is_contended(double others_busy_processors, int workers, int cpus) {
  return others_busy_processors > std::max(0.5, static_cast<double>(cpus - workers));
}

namespace {

// Speed-up, efficiency and time over another mode, from the other rows, as
// each row's mode says.
void derive(std::vector<result_row>& rows) {
  const auto find = [&](mode m, int workers, int particles) -> const result_row* {
    for (const result_row& r : rows) {
      if (r.m == m && r.workers == workers && r.particles == particles) return &r;
    }
    return nullptr;
  };
  for (result_row& r : rows) {
    const mode_info& m = info(r.m);
    if (m.speedup_over && m.steps_particles) {
      if (const result_row* base = find(*m.speedup_over, 1, r.particles)) r.speedup = base->stats.median / r.stats.median;
    }
    if (m.takes_workers && !m.per_launch) {
      // 8 s on one worker and 2.5 s on four give 8 / (2.5 * 4) = 0.8; the one-worker row finds
      // itself and gets 1.
      if (const result_row* one = find(r.m, 1, r.particles)) r.efficiency = one->stats.median / (r.stats.median * r.workers);
    }
    if (m.over) {
      if (const result_row* base = find(*m.over, r.workers, r.particles)) r.over = r.stats.median / base->stats.median;
    }
  }
}

template <class T>
std::ptrdiff_t position(const std::vector<T>& items, const T& item) {
  // An item not in the list gets the list's size, and so sorts after those listed.
  return std::find(items.begin(), items.end(), item) - items.begin();
}

}  // namespace

std::string row_name(mode m, int workers, int particles) {
  return std::string(info(m).name) + "/workers:" + std::to_string(workers) + "/particles:" + std::to_string(particles) +
         "/manual_time";
}

std::string result_row::name() const { return row_name(m, workers, particles); }

std::optional<double> result_row::ns_per_particle_step() const {
  if (!info(m).steps_particles || steps == 0 || particles == 0) return {};
  // The cast comes before the product, which as int could overflow: 200 steps of 20 million
  // particles are 4e9.
  return stats.median / (static_cast<double>(steps) * particles) * 1e9;
}

std::optional<double> result_row::particle_steps_per_s() const {
  if (!info(m).steps_particles || !(stats.median > 0)) return {};
  return static_cast<double>(steps) * particles / stats.median;
}

std::optional<statistics> result_row::us_per_launch() const {
  if (!info(m).per_launch || steps == 0) return {};
  const double per = 1e6 / steps;
  return statistics{stats.min * per, stats.median * per, stats.mean * per, stats.stddev * per, stats.max * per, stats.spread};
}

bool result_row::short_of_workers() const { return workers_started < workers; }

std::vector<result_row> rows_of(const std::vector<benchmark::BenchmarkReporter::Run>& runs, const options& o,
                                int cpus) {
  using library_run = benchmark::BenchmarkReporter::Run;
  std::vector<result_row> rows;
  std::vector<std::string> names;  // of rows, as the library names their runs
  std::vector<bool> aggregated;
  for (const library_run& r : runs) {
    const mode_info* m = find_mode(r.run_name.function_name);
    if (r.error_occurred || m == nullptr) continue;
    const auto counter = [&](const char* name) {
      const auto c = r.counters.find(name);
      return c == r.counters.end() ? 0.0 : static_cast<double>(c->second);
    };
    const std::size_t k = static_cast<std::size_t>(std::find(names.begin(), names.end(), r.run_name.str()) - names.begin());
    if (k == names.size()) {
      // Only a timed run opens a row; an aggregate with none before it is dropped.
      if (r.run_type != library_run::RT_Iteration) continue;
      result_row fresh;
      fresh.m = m->id;
      // workers_started begins at the number asked for, so that the min below can only lower it:
      // one short run marks the row.
      fresh.workers = fresh.workers_started = static_cast<int>(counter("workers"));
      fresh.particles = static_cast<int>(counter("particles"));
      rows.push_back(fresh);
      names.push_back(r.run_name.str());
      aggregated.push_back(false);
    }
    result_row& row = rows[k];
    // The library gives the time in the run's own unit: 250 ms divided by 1000 is 0.25 s.
    const double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    if (r.run_type == library_run::RT_Iteration) {
      // Until the library's statistics come, the figures of the one run.
      if (!aggregated[k]) row.stats = statistics{seconds, seconds, seconds, 0, seconds, 0};
      if (!aggregated[k]) row.others_busy = counter("others_busy");
      row.seconds.push_back(seconds);
      row.steps = static_cast<int>(counter("steps"));
      row.workers_started = std::min(row.workers_started, static_cast<int>(counter("workers_started")));
      continue;
    }
    aggregated[k] = true;
    const std::string& what = r.aggregate_name;
    if (what == "median") {
      row.stats.median = seconds;
      // An aggregate's counters are the same statistic of the runs' counters, so this is their
      // median.
      row.others_busy = counter("others_busy");
    }
    if (what == "mean") row.stats.mean = seconds;
    if (what == "stddev") row.stats.stddev = seconds;
    if (what == "min") row.stats.min = seconds;
    if (what == "max") row.stats.max = seconds;
    if (what == "spread") row.stats.spread = r.real_accumulated_time;  // a ratio, not a time
  }
  const auto order = [&](const result_row& r) {
    return std::make_tuple(position(o.particles, r.particles), position(o.modes, r.m), r.workers);
  };
  // Sorting must wait until the runs are read, as it breaks the pairing by index of rows with
  // names and aggregated.
  std::stable_sort(rows.begin(), rows.end(), [&](const result_row& a, const result_row& b) { return order(a) < order(b); });
  for (result_row& r : rows) {
    r.contended = is_contended(r.others_busy, r.workers, cpus);
    r.noisy = is_noisy(r.stats.spread, r.contended);
  }
  derive(rows);
  return rows;
}

}  // namespace vortrace::bench
