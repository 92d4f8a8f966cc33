// vortrace-bench's results as JSON in Google Benchmark's layout, so that the
// tools that read benchmark results read ours, and the reading of such a
// file, checked whole, for --compare.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/checks.h"
#include "bench/measure.h"
#include "bench/results.h"

namespace vortrace::bench {

// JSON objects keep their keys in the order they were written.
using json = nlohmann::ordered_json;

// What the figures were measured on, beyond what the library's own context
// says (date, host, CPUs, caches, load average, its build type): cpu,
// cores_allowed, compiler, build_type, commit, vector_path; opencl is added
// where it ran.
json machine_context();

// The results as Google Benchmark's own JSON reporter writes them, the
// library's context with ours and the checks added, an entry a timed run
// and the aggregates of each row (mean, median, stddev, cv, min, max,
// spread; made of the one run where a row has only one), each row named
// like "device/workers:15/particles:65536" (an aggregate with "_median"
// and so on after it), with the counters of each run and, on the
// aggregates, our figures as further counters: workers, particles, noisy
// (1 or 0), workers_started, ns_per_particle_step and particle_steps_per_s
// (where the mode steps particles), speedup_over_host,
// parallel_efficiency, time_over_bound (where they apply) and for the
// launch mode us_per_launch.
std::string results_json(const json& context, const std::vector<benchmark::BenchmarkReporter::Run>& runs,
                         const std::vector<result_row>& rows, const std::vector<check_result>& checks);

// Results read back for a comparison: each row's raw times, in seconds.
struct kept_results {
  std::vector<timed_row> rows;
};

// Reads a results file: a regular file holding a JSON object with a
// "benchmarks" list whose entries are objects, each with a string "name";
// every entry that is not an aggregate must have a "real_time" that is a
// positive finite number (below 1e9 seconds) and a "time_unit" of ns, us,
// ms or s.  A row is
// the entries of one name; aggregates are not rows.  Nothing, and why in
// error, for anything else (missing, unreadable, a folder, not JSON,
// another shape, no rows, a row of aggregates only).
std::optional<kept_results> read_results(const std::string& file_name, std::string& error);

// The rows of this run as a comparison reads them.
std::vector<timed_row> timed_rows(const std::vector<result_row>& rows);

}  // namespace vortrace::bench
