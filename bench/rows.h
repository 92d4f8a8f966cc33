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

// Registers a benchmark for each row the options ask for (every size,
// mode and worker count, but no row of more threads than cores for a mode
// kept within them), named by the library's argument names, such as
// device/workers:15/particles:65536: o.runs repetitions of one iteration,
// the time the runner's own (manual time, in milliseconds), the process's
// processor time, the statistics min, max and spread (the median absolute
// deviation over the median) beside the library's own, and an untimed
// warm-up run before its first.  Every run's positions go to checks, and
// the frames are made only for rows that run.  A run that fails is skipped
// with the library's SkipWithError, its reason the row's error.  checks and
// o must outlive the runs.
void register_rows(const options& o, position_checks& checks);

// The reporter the library's runner is given: it keeps every run the
// library reports, for our reporters, and shows them meanwhile with the
// library's own reporter of --benchmark_format where one was asked for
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
