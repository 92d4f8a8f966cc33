// vortrace-bench's measurement: a benchmark of Google Benchmark's for every
// mode, worker count and particle count of the options, and the rows of
// figures the reporters show, made from the runs the library reports.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/checks.h"
#include "bench/options.h"
#include "bench/results.h"

namespace vortrace::bench {

// One row of results: a mode at a worker count and a particle count.
struct result_row {
  mode m{};
  int workers = 1, particles = 0;
  std::int64_t family = 0;          // the library's number of its benchmark: the order it was registered in
  std::vector<double> seconds;      // wall-clock of each timed run, in the order they ran
  std::vector<double> cpu_seconds;  // this process's processor time of each run
  std::vector<double> others_busy;  // processors other processes kept busy, each run
  statistics stats, cpu_stats;
  // The fewest workers any run had: the device's workers, the OpenCL
  // part's compute units; the workers asked for in the other modes.
  int workers_started = 0;
  bool contended = false;   // others kept too many of the allowed processors busy
  bool noisy = false;       // contended, or the runs spread
  int steps = 0;            // steps a run took
  // Over the host row of the same size; over the one-worker row of the same
  // mode and size; the device's time over the bound row of the same
  // workers and size.  Absent where there is no such row or it does not
  // apply.
  std::optional<double> speedup, efficiency, over_bound;

  std::string name() const;  // such as "device/workers:15/particles:65536"
  double ns_per_particle_step() const { return stats.median / (static_cast<double>(steps) * particles) * 1e9; }
  double particle_steps_per_s() const { return static_cast<double>(steps) * particles / stats.median; }
  // A launch's own cost, for the launch mode: a run's time over its launches.
  std::optional<statistics> us_per_launch() const;
  bool short_of_workers() const;
};

// Why the opencl mode cannot run with these options (no platform), or
// nothing when it can.  Sets device to the device's description.
struct opencl_device_info {
  int number = 0;
  std::string platform, name, version;
  int compute_units = 0;
};
struct opencl_status {
  std::optional<opencl_device_info> device;  // when it can run
  std::string why_not;                        // when it cannot
  bool no_such_device = false;                // the named device does not exist
};
opencl_status opencl_available(const options& o);

// Lists the OpenCL devices on the standard output; the exit status.
int list_opencl_devices();

// A row's name, as the benchmark is registered and reported:
// "device/workers:15/particles:65536"; and the row a name stands for.
struct row_key {
  mode m{};
  int workers = 1, particles = 0;
};
std::string row_name(mode m, int workers, int particles);
std::optional<row_key> parse_row_name(const std::string& name);

// The rows the options ask for, in the order they are registered: every
// size, mode and worker count, but no bound of more threads than cores.
std::vector<row_key> rows_to_run(const options& o);

// Registers a benchmark for each row: one iteration a repetition (the
// library's --benchmark_repetitions, which -n sets), its time the timed
// steps' own (manual time, in milliseconds), an untimed warm-up run before
// its first, counters of each run (others_busy_processors,
// process_cpu_seconds, steps, workers_started), and the statistics min, max
// and spread (the median absolute deviation over the median) beside the
// library's own.  The positions of each row's last run go to checks, which
// must outlive the runs, as must o.  A run exits with status 1 where the
// particles cannot be had or the opencl mode fails in the middle.
void register_rows(const options& o, position_checks& checks);

// The rows of figures from the runs the library reported, in the order
// they were registered; rows of no run are absent.
std::vector<result_row> rows_of(const std::vector<benchmark::BenchmarkReporter::Run>& runs);

// Seconds in a time unit of the library.
double seconds_per(benchmark::TimeUnit unit);

// The reporter the library's runner is given: it keeps every run the
// library reports, for our reporters, and shows them meanwhile with the
// library's own reporter of --benchmark_format where one was asked for.
class run_collector : public benchmark::BenchmarkReporter {
 public:
  explicit run_collector(const std::optional<std::string>& format);
  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;
  const std::vector<Run>& runs() const { return runs_; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  std::vector<Run> runs_;
};

}  // namespace vortrace::bench
