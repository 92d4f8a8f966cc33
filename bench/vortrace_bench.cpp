// vortrace-bench: the whole run of 200 steps, timed in each mode and for a
// range of worker counts, for comparing machines and changes.  The outline
// of a bench run: options, context, measure, check, report, the exit
// status.  --help says the rest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/checks.h"
#include "bench/modes.h"
#include "bench/options.h"
#include "bench/reference_loops.h"
#include "bench/report.h"
#include "bench/rows.h"
#include "common/cores.h"
#include "common/text.h"
#include "output/plot.h"
#include "trace/trace.h"

namespace vb = vortrace::bench;

namespace {

bool asked(const vb::options& o, vb::mode m) { return std::find(o.modes.begin(), o.modes.end(), m) != o.modes.end(); }

// The OpenCL device into the context; false (exit status 2) when the one
// named does not exist.  A mode that cannot run without a platform is
// dropped with a line, the others run.
bool opencl_context(vb::options& o, vb::context& c) {
  if (!asked(o, vb::mode::opencl) && !o.opencl_device) return true;
  const vb::opencl_status cl = vb::opencl_available(o.opencl_device, o.opencl_local);
  if (cl.no_such_device) {
    std::fprintf(stderr, "vortrace-bench: --opencl-device %d: %s\n", o.opencl_device.value_or(0), cl.why_not.c_str());
    return false;
  }
  if (cl.device) {
    const vb::opencl_device_info& d = *cl.device;
    c.emplace_back("opencl", "device " + std::to_string(d.number) + ", " + d.platform + ", " + d.name + ", " +
                                 d.version + ", " + std::to_string(d.compute_units) + " compute units, " +
                                 std::to_string(o.opencl_local) + " work-items a group");
  } else if (asked(o, vb::mode::opencl)) {
    c.emplace_back("opencl", "unavailable: " + cl.why_not);
    std::fprintf(stderr, "vortrace-bench: the opencl mode is unavailable: %s\n", cl.why_not.c_str());
    std::erase(o.modes, vb::mode::opencl);
  }
  return true;
}

// The library's command line: the interleaving, then the user's own flags
// of the library, so that theirs win.
std::vector<std::string> library_flags(const char* program, const vb::options& o) {
  std::vector<std::string> flags{program, "--benchmark_enable_random_interleaving=true"};
  flags.insert(flags.end(), o.library_flags.begin(), o.library_flags.end());
  return flags;
}

// The checks' verdicts in one line, for the results' context.
std::string checks_text(const std::vector<vb::check_result>& checks) {
  std::string text;
  for (const vb::check_result& c : checks) {
    text += (text.empty() ? "" : "; ") + c.name + (c.passed ? " passed: " : " failed: ") + c.detail;
  }
  return text.empty() ? "none" : text;
}

int run(int argc, char** argv) {
  std::optional<vb::options> parsed = vb::parse(argc, argv);
  if (!parsed) return 2;
  vb::options& o = *parsed;
  if (o.help) {
    errno = 0;
    vb::usage(stdout);
    return vb::output_written("the standard output", stdout) ? 0 : 1;
  }
  if (o.opencl_list) return vb::list_opencl_devices();
  for (const vb::results_file& f : o.results) {
    if (!vb::results_place_usable(f)) return 2;
  }
  vb::context context = vb::machine_context();
  if (!opencl_context(o, context)) return 2;
  if (o.modes.empty()) {
    std::fprintf(stderr, "vortrace-bench: no other mode was asked for: nothing to measure\n");
    return 1;
  }

  const std::vector<std::string> flags = library_flags(argv[0], o);
  std::vector<char*> library_argv;
  for (const std::string& f : flags) library_argv.push_back(const_cast<char*>(f.c_str()));
  library_argv.push_back(nullptr);
  int library_argc = static_cast<int>(flags.size());
  benchmark::Initialize(&library_argc, library_argv.data());
  if (benchmark::ReportUnrecognizedArguments(library_argc, library_argv.data())) return 2;
  for (const auto& [key, value] : context) benchmark::AddCustomContext(key, value);

  keep_frame_memory();  // as the program does
  // The timeline of the runs, when VORTRACE_TRACE asks for one; a file
  // that cannot be written is said at once, and the runs go on.
  vortrace::trace::name_thread("vortrace-main", 0);
  const bool tracing = vortrace::trace::start_from_environment();
  std::FILE* text = o.text();
  vb::position_checks checks;
  vb::register_rows(o, checks);
  errno = 0;
  if (!o.listing) vb::print_header(text, o, context);
  // Each failure of the standard output is said once, with its reason as
  // it happened: here, after the library's reporter, and at the end.
  bool written = vb::output_written("the standard output", stdout);
  vb::run_collector collected(o);
  const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&collected);
  written = written && vb::output_written("the standard output", stdout, collected.write_error());
  const bool traced = vortrace::trace::finish() && tracing;
  if (matched == 0) {
    std::fprintf(stderr, "vortrace-bench: --benchmark_filter=%s matched no row\n",
                 vortrace::printable(benchmark::GetBenchmarkFilter()).c_str());
    return 2;
  }
  if (collected.runs().empty()) return written && traced ? 0 : 1;  // the rows were listed

  const std::vector<vb::result_row> rows = vb::rows_of(collected.runs(), o, static_cast<int>(vortrace::allowed_cores().size()));
  // A row of a mode that gives positions, some of whose runs were not
  // checked, fails a check of its own: no run passes unchecked.
  const std::vector<vb::check_result> results = checks.results(rows);
  const bool any_checked = std::any_of(rows.begin(), rows.end(), [](const vb::result_row& r) {
    return vb::info(r.m).checked != vb::family::none;
  });
  const bool passed = std::all_of(results.begin(), results.end(), [](const vb::check_result& c) { return c.passed; });
  const bool any_failed_run = std::any_of(collected.runs().begin(), collected.runs().end(),
                                          [](const benchmark::BenchmarkReporter::Run& r) { return r.error_occurred; });
  benchmark::AddCustomContext("checks", checks_text(results));

  const vb::report report{o, rows, results};
  errno = 0;
  if (o.csv) {
    vb::print_csv(stdout, report);
    vb::print_table(stderr, report);
  } else {
    vb::print_table(text, report);
  }
  if (any_failed_run) std::fprintf(text, "some runs failed: their rows' errors say why\n");
  if (!any_checked && !rows.empty()) std::fprintf(text, "no check applies: these modes step no particles\n");
  for (const vb::results_file& f : o.results) {
    written = vb::write_results(f, collected.runs(), rows, o.report_aggregates_only) && written;
  }
  if (written) written = vb::output_written("the standard output", stdout);
  benchmark::Shutdown();
  return written && traced && passed && !any_failed_run ? 0 : 1;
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
