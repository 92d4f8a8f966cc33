// vortrace-bench's rows as benchmarks of Google Benchmark's, and the
// reporter that keeps the runs the library reports.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <vector>

#include "bench/checks.h"
#include "bench/options.h"

namespace vortrace::bench {

// What a row's runs are made and measured by: the modes' runners and the
// clocks a run is read by.  These are the bench's own, which run the modes
// and read the machine; a test gives runs of set times and set loads.
class measures {
 public:
  virtual ~measures() = default;
  virtual std::unique_ptr<run> start(const mode_info& m, const run_setup& s) const { return m.start(s); }
  // Seconds so far: of the wall-clock, of the processor time of the
  // process's threads, and of the busy time of the processors it may use.
  virtual double wall_now() const;
  virtual double process_cpu_now() const;
  virtual double allowed_busy_now() const;
};

// Registers a benchmark for each row the options ask for (every size,
// mode and worker count, but no row of more threads than cores for a mode
// kept within them), named by the library's argument names, such as
// device/workers:15/particles:65536: o.runs repetitions of one iteration,
// the time the runner's own (manual time, in milliseconds), the process's
// processor time, the statistics min, max and spread (the median absolute
// deviation over the median) beside the library's own, and an untimed
// warm-up run before its first, each run started and read by source.  Every run's positions go to checks, and
// the frames are made only for rows that run.  A run that fails is skipped
// with the library's SkipWithError, its reason the row's error.  checks, o
// and source must outlive the runs.
// Returns the number of rows registered.
int register_rows(const options& o, position_checks& checks, const measures& source);

// Ctrl-C from stop_on_interrupt() on: the run under way finishes, every run
// after it is skipped with the error not_run_message, and
// was_interrupted() says so; a second Ctrl-C ends the process.
void stop_on_interrupt();
bool was_interrupted();
extern const char* const not_run_message;

// The library's console reporter's options, as its flags ask.
benchmark::ConsoleReporter::OutputOptions console_options(const options& o);

// The reporter the library's runner is given: it keeps every run the
// library reports, for our reporters, and shows them meanwhile with the
// library's console reporter where --benchmark_format=console asks for it
// (the aggregates alone with --benchmark_display_aggregates_only).
class run_collector : public benchmark::BenchmarkReporter {
 public:
  explicit run_collector(const options& o);
  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;
  const std::vector<Run>& runs() const { return runs_; }
  // The errno of the first write of the shown reporter that failed; 0 when
  // none did.
  int write_error() const { return write_error_; }

 private:
  void written();
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  std::ostringstream buffer_;
  bool aggregates_only_;
  std::vector<Run> runs_;
  int write_error_ = 0;
};

}  // namespace vortrace::bench
