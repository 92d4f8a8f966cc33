// vortrace-bench's options: the parsing of its command line, Google
// Benchmark's flags among them, and the usage text.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/modes.h"
#include "driver/run_parameters.h"

namespace vortrace::bench {

inline constexpr int default_particles = run_parameters::particles, max_particles = 1 << 26, max_runs = 1000;

// A results file: a name ("-" the standard output) and the library's
// format for it (json, console or csv).
struct results_file {
  std::string name, format;
  bool counters_tabular = false;  // the console format's counters as a table
};

struct options {
  int runs = 5;  // -n, or the library's --benchmark_repetitions: the last one given
  std::vector<int> particles{default_particles};
  std::vector<int> workers;  // sorted, each once
  std::vector<mode> modes;   // each once, in the order given; the default ones where none are
  bool csv = false;
  std::string frames;  // empty: no frames
  // --json FILE, and the library's --benchmark_out=FILE in its
  // --benchmark_out_format: each written whole at the end.
  std::vector<results_file> results;
  std::optional<int> opencl_device;  // named by the user; else device 0
  int opencl_local = 64;
  bool opencl_list = false;
  bool help = false;
  // The library's flags that it reads itself, as given; and those we read
  // for it: its console reporter's format, and which runs its reporters
  // are given.
  std::vector<std::string> library_flags;
  std::optional<std::string> library_format;
  bool display_aggregates_only = false, report_aggregates_only = false;
  bool listing = false;  // --benchmark_list_tests: the rows are listed, none run
  // --benchmark_color and --benchmark_counters_tabular, for the library's
  // console reporter where we show it.
  bool color = false, counters_tabular = false;

  // Where the table and the lines around it go: the standard error stream
  // when the standard output carries CSV or a results file.
  std::FILE* text() const;
};

// The options, or nothing after a message on the standard error stream
// (exit status 2).  No worker count given: 1, 2, 4 ... and all the cores
// this process may use.
std::optional<options> parse(int argc, char** argv);

}  // namespace vortrace::bench
