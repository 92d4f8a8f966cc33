// vortrace-bench: the whole run of 200 steps, timed in each mode and for a
// range of worker counts, for comparing machines and changes.  The outline
// of a bench run: options, what is compared with, measure, check, report,
// compare, the exit status.  --help says the rest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/checks.h"
#include "bench/json_results.h"
#include "bench/measure.h"
#include "bench/options.h"
#include "bench/report.h"
#include "bench/results.h"
#include "output/plot.h"
#include "trace/trace.h"

namespace vb = vortrace::bench;

namespace {

// The results a run is compared with, read before anything runs; nothing
// after a message when they cannot be had.
std::optional<vb::kept_results> kept(const std::string& file_name) {
  std::string error;
  std::optional<vb::kept_results> results = vb::read_results(file_name, error);
  if (!results) {
    std::fprintf(stderr, "vortrace-bench: cannot compare with %s: %s\n", vb::printable(file_name).c_str(),
                 vb::printable(error).c_str());
  }
  return results;
}

// The exit status of a comparison with every check passed.
int comparison_status(const vb::comparison& c) { return c.any_slower ? 3 : c.any_too_few ? 4 : 0; }

// The library's command line: ours first (the runs, the interleaving),
// then the user's own flags of the library, so that theirs win.
std::vector<std::string> library_flags(const char* program, const vb::options& o) {
  std::vector<std::string> flags{program, "--benchmark_repetitions=" + std::to_string(o.runs),
                                 "--benchmark_enable_random_interleaving=true"};
  flags.insert(flags.end(), o.library_flags.begin(), o.library_flags.end());
  return flags;
}

bool listing_only(const vb::options& o) {
  return std::any_of(o.library_flags.begin(), o.library_flags.end(), [](const std::string& f) {
    return f == "--benchmark_list_tests" || f == "--benchmark_list_tests=true";
  });
}

int run(int argc, char** argv) {
  const std::optional<vb::options> parsed = vb::parse(argc, argv);
  if (!parsed) return 2;
  vb::options o = *parsed;
  if (o.help) {
    vb::usage(stdout);
    return vb::output_written("the standard output", stdout) ? 0 : 1;
  }
  if (o.opencl_list) return vb::list_opencl_devices();

  std::optional<vb::kept_results> before;
  if (o.compare_file && !(before = kept(*o.compare_file))) return 2;
  if (o.against_file) {
    const std::optional<vb::kept_results> after = kept(*o.against_file);
    if (!after) return 2;
    const vb::comparison c = vb::compare(before->rows, after->rows, o.alpha);
    vb::print_comparison(stdout, c, *o.compare_file, o.alpha, true);
    if (!vb::output_written("the standard output", stdout)) return 1;
    return c.rows.empty() ? 2 : comparison_status(c);
  }
  if (o.json_file && !vb::json_target_usable(*o.json_file)) return 2;

  vb::json context = vb::machine_context();
  if (std::find(o.modes.begin(), o.modes.end(), vb::mode::opencl) != o.modes.end() || o.opencl_device) {
    const vb::opencl_status cl = vb::opencl_available(o);
    if (cl.no_such_device) {
      std::fprintf(stderr, "vortrace-bench: --opencl-device %d: %s\n", o.opencl_device.value_or(0), cl.why_not.c_str());
      return 2;
    }
    if (cl.device) {
      context["opencl"] = {{"device_number", cl.device->number}, {"platform", cl.device->platform},
                           {"device", cl.device->name},          {"version", cl.device->version},
                           {"compute_units", cl.device->compute_units}, {"local_size", o.opencl_local}};
    } else if (std::find(o.modes.begin(), o.modes.end(), vb::mode::opencl) != o.modes.end()) {
      context["opencl"] = {{"unavailable", cl.why_not}};
      std::fprintf(stderr, "vortrace-bench: the opencl mode is unavailable: %s\n", cl.why_not.c_str());
      o.modes.erase(std::find(o.modes.begin(), o.modes.end(), vb::mode::opencl));
      if (o.modes.empty()) {
        std::fprintf(stderr, "vortrace-bench: no other mode was asked for: nothing to measure\n");
        return 1;
      }
    }
  }

  const std::vector<std::string> flags = library_flags(argv[0], o);
  std::vector<char*> library_argv;
  for (const std::string& f : flags) library_argv.push_back(const_cast<char*>(f.c_str()));
  library_argv.push_back(nullptr);
  int library_argc = static_cast<int>(flags.size());
  benchmark::Initialize(&library_argc, library_argv.data());
  if (benchmark::ReportUnrecognizedArguments(library_argc, library_argv.data())) return 2;

  keep_frame_memory();  // as the program does
  // The timeline of the runs, when VORTRACE_TRACE asks for one; a file
  // that cannot be written is said at once, and the runs go on.
  vortrace::trace::name_thread("vortrace-main", 0);
  const bool tracing = vortrace::trace::start_from_environment();
  std::FILE* text = o.text();
  vb::position_checks checks(o.particles);
  vb::register_rows(o, checks);
  if (!listing_only(o)) vb::print_header(text, o, context);
  vb::run_collector collected(o.library_format);
  benchmark::RunSpecifiedBenchmarks(&collected);
  const std::vector<vb::result_row> rows = vb::rows_of(collected.runs());
  if (rows.empty()) {
    if (listing_only(o)) return vb::output_written("the standard output", stdout) ? 0 : 1;
    std::fprintf(stderr, "vortrace-bench: no row was run: --benchmark_filter matched none of them\n");
    return 2;
  }
  const std::vector<vb::check_result> check_results = checks.results();
  bool checks_passed = true;
  for (const vb::check_result& c : check_results) checks_passed = checks_passed && c.passed;

  const vb::report report{o, context, collected.runs(), rows, check_results};
  std::vector<std::unique_ptr<vb::reporter>> reporters;
  reporters.push_back(o.csv ? vb::csv_reporter(stdout) : vb::table_reporter(text));
  if (o.csv) reporters.push_back(vb::table_reporter(stderr));
  if (o.json_file) reporters.push_back(vb::json_reporter(*o.json_file));
  bool written = true;
  for (const auto& r : reporters) written = r->write(report) && written;

  int status = 0;
  if (before) {
    const vb::comparison c = vb::compare(before->rows, vb::timed_rows(rows), o.alpha);
    vb::print_comparison(text, c, *o.compare_file, o.alpha, false);
    status = c.rows.empty() ? 2 : comparison_status(c);
  }
  written = vb::output_written("the standard output", stdout) && written;
  written = vortrace::trace::finish() && tracing && written;
  benchmark::Shutdown();
  if (!written || !checks_passed) return 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A results file past the file-size limit, or output into a closed pipe,
  // is a failed write with its reason, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Memory or threads the system refuses (ulimit -v, ulimit -u) end the
  // run with its reason, not an abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vortrace-bench: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vortrace-bench: cannot go on: %s\n", e.what());
  }
  return 1;
}
