// vortrace-bench's reports: the text table and CSV of the rows, the
// header that says what was measured on what, and the results files.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/checks.h"
#include "bench/figures.h"
#include "bench/options.h"

namespace vortrace::bench {

// What the machine and the build were, beyond what the library's own
// context says (date, host, CPUs, caches, load average): cpu,
// cores_allowed, compiler, build_type, commit, vector_path; opencl is added
// where that mode was asked for.  Each goes into the library's context.
using context = std::vector<std::pair<std::string, std::string>>;
context machine_context();
const std::string& context_value(const context& c, const std::string& key);  // "" for none

struct report {
  const options& o;
  const std::vector<result_row>& rows;
  const std::vector<check_result>& checks;
};

// The table with the lines around it (the ratios, the checks, the noisy
// rows), as a reader reads them.
void print_table(std::FILE* to, const report& r);
// The table alone as CSV: a header and a row for each mode, worker count
// and size, with the same columns whatever the options.
void print_csv(std::FILE* to, const report& r);

// The header: what is measured, on what machine, built how.
void print_header(std::FILE* to, const options& o, const context& c);

// Whether a results file could be written, told before any run without
// opening it (a FIFO would block); false after a message.
bool results_place_usable(const results_file& f);

// A results file as the library's reporter of its format writes it, the
// library's context with ours (the checks added as "checks"), every run the
// library reported (only the aggregates with aggregates_only) named as
// vortrace-bench names its rows, such as device/workers:15/particles:65536
// (an aggregate with "_median" and so on after it), our figures as further
// counters on every entry of a row that ran: noisy (1 or 0),
// ns_per_particle_step and particle_steps_per_s (where the mode steps
// particles), speedup_over_host, parallel_efficiency, time_over_bound
// (where they apply) and us_per_launch (a mode of launches).  Written whole
// (common/file.h's write_named), "-" the standard output; false after a
// message when it could not be.
bool write_results(const results_file& f, const std::vector<benchmark::BenchmarkReporter::Run>& runs,
                   const std::vector<result_row>& rows, bool aggregates_only);

// Whether everything written to stream reached it; false after a message,
// its reason error where that is known, else the errno of the failed write
// (so errno is to be cleared before the writes).
bool output_written(const char* what, std::FILE* stream, int error = 0);

}  // namespace vortrace::bench
