// vortrace-bench's modes and options, and the parsing of its command line.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vortrace::bench {

enum class mode { host, floor, device, loop, vector_loop, opencl, launch, bound, fork_join };
inline constexpr int mode_count = 9;
const char* name_of(mode m);
// Whether a mode runs on a number of workers (host and floor run on one).
bool has_workers(mode m);
// Whether a mode steps the particles, so that a speed-up and an efficiency
// apply (launch runs empty kernels, fork-join no kernel at all).
bool steps_particles(mode m);
// Whether a mode's runs are 200 rounds of a launch's cost, shown in
// microseconds a launch (launch and fork-join).
bool per_launch(mode m);

inline constexpr int default_particles = 65536, max_particles = 1 << 26;

struct options {
  int runs = 5;
  std::vector<int> particles{default_particles};
  std::vector<int> workers;  // sorted, each once
  std::vector<mode> modes{mode::host, mode::floor, mode::device, mode::loop, mode::vector_loop};
  bool csv = false;
  std::string frames;                                   // empty: no frames
  std::optional<std::string> json_file, compare_file;   // json "-": the standard output
  std::optional<std::string> against_file;              // compare two kept files, run nothing
  double alpha = 0.05;
  std::optional<int> opencl_device;  // named by the user; else device 0
  int opencl_local = 64;
  bool opencl_list = false;
  bool help = false;
  // Google Benchmark's flags (--benchmark_...), handed to the library as
  // given, after ours: --benchmark_repetitions sets runs, and
  // --benchmark_format has the library's reporter of that format write the
  // standard output.
  std::vector<std::string> library_flags;
  std::optional<std::string> library_format;

  // Where the table and the lines around it go: the standard error stream
  // when the standard output carries CSV or JSON, ours or the library's.
  std::FILE* text() const { return csv || json_file == "-" || library_format ? stderr : stdout; }
};

// The options, or nothing after a message on the standard error stream
// (exit status 2).  No worker count given: 1, 2, 4 ... and all the cores
// this process may use.
std::optional<options> parse(int argc, char** argv);

void usage(std::FILE* to);

// A whole number written as decimal digits only (no sign, no spaces), from
// low to high: the rule of every number vortrace reads, VORTRACE_THREADS's
// included.
std::optional<int> whole_number(const std::string& text, int low, int high);

}  // namespace vortrace::bench
