// The outline of a bench run: options, context, measure, check, report,
// the exit status.
#include "bench/outline.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "bench/checks.h"
#include "bench/figures.h"
#include "bench/modes.h"
#include "bench/options.h"
#include "bench/report.h"
#include "bench/rows.h"
#include "common/cores.h"
#include "common/file.h"
#include "common/text.h"
#include "device/runtime/runtime.h"
#include "output/plot.h"
#include "trace/trace.h"

namespace vb = vortrace::bench;

namespace {

// Looks at the list as it stands at the time of the call: after opencl_context has erased the
// opencl mode, the answer for it is false.
bool asked(const vb::options& o, vb::mode m) { return std::find(o.modes.begin(), o.modes.end(), m) != o.modes.end(); }

// The OpenCL device into the context; false (exit status 2) when the one
// named does not exist.  A mode that cannot run without a platform is
// dropped with a line, the others run.
bool opencl_context(vb::options& o, vb::context& c) {
  // A device named by the user is looked up even when the opencl mode was not asked for, so
  // --opencl-device 7 with --modes host is still refused if there is no device 7. With neither,
  // OpenCL is not queried and the context gets no opencl entry.
  if (!asked(o, vb::mode::opencl) && !o.opencl_device) return true;
  const vb::opencl_status cl = vb::opencl_available(o.opencl_device, o.opencl_local);
  // Tested before the device itself, because it ends the program, while any other reason for
  // having no device costs the run just its opencl mode.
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
    // The reason goes into the context as well as to the standard error stream, so the results
    // files also say why the mode is absent. The erase is why o is not const; it can leave o.modes
    // empty, which bench_main must test before it registers rows.
    c.emplace_back("opencl", "unavailable: " + cl.why_not);
    std::fprintf(stderr, "vortrace-bench: the opencl mode is unavailable: %s\n", cl.why_not.c_str());
    std::erase(o.modes, vb::mode::opencl);
  }
  return true;
}

// Whether the folder for the frames can be written, or made where it is
// missing (it is made when the first row with frames runs): told before
// any run, so that one that cannot is refused at once; false after a
// message.
bool frames_place_usable(const std::string& dir) {
  // Made absolute first, so that climbing from a relative name passes through the current
  // directory and on to the root instead of ending at an empty path.
  std::filesystem::path at = std::filesystem::absolute(dir).lexically_normal();
  // Climbs to the nearest ancestor that exists, since that is where the missing folders would be
  // made: for /tmp/a/b with only /tmp there, it stops at /tmp. The root has no relative path,
  // which ends the loop in any case. The overload that takes an error code reports trouble as
  // false instead of throwing.
  std::error_code error;
  while (!std::filesystem::exists(at, error) && at.has_relative_path()) at = at.parent_path();
  const char* why = nullptr;
  // A name that leads through a regular file stops at that file, which cannot hold a folder.
  // is_directory sets no errno, so the reason is given here by hand.
  if (!std::filesystem::is_directory(at, error)) {
    // Making an entry in a directory takes both the write and the search permission on it, hence
    // the two bits; access leaves its reason in errno.
    why = std::strerror(ENOTDIR);
  } else if (::access(at.c_str(), W_OK | X_OK) != 0) {
    why = std::strerror(errno);
  }
  if (why == nullptr) return true;
  std::fprintf(stderr, "vortrace-bench: cannot write frames into %s: %s\n", vortrace::printable(dir).c_str(), why);
  return false;
}

// Whether the run's outputs (the results files, the trace) are files of
// their own: not one file twice, nor a frame or the palette of a row's
// frames; false after a message.
bool outputs_apart(const vb::options& o, const char* trace) {
  // The first string is the label for the messages, the second the resolved name that is compared.
  std::vector<std::pair<std::string, std::string>> outputs;  // what, the file
  for (const vb::results_file& f : o.results) {
    // The standard output is no file in a folder, so it takes no part in the comparisons.
    if (f.name != "-") outputs.emplace_back("the results file " + vortrace::printable(f.name), vortrace::resolved_name(f.name));
  }
  // An unset and an empty VORTRACE_TRACE both mean no trace; bench_main applies the same test
  // before it tries the file.
  if (trace != nullptr && *trace != '\0') outputs.emplace_back("the trace " + vortrace::printable(trace), vortrace::resolved_name(trace));
  // Starting b after a compares each pair once and no output with itself.
  for (std::size_t a = 0; a < outputs.size(); ++a) {
    for (std::size_t b = a + 1; b < outputs.size(); ++b) {
      if (outputs[a].second == outputs[b].second) {
        std::fprintf(stderr, "vortrace-bench: %s and %s are one file: give each its own\n", outputs[a].first.c_str(),
                     outputs[b].first.c_str());
        return false;
      }
    }
  }
  if (o.frames.empty()) return true;
  const std::filesystem::path frames = vortrace::resolved_name(o.frames);
  // regex_match must cover the whole name: f007.bmp is refused, while f0071.bmp or old-f007.bmp is
  // left alone. Compiled once, on the first call that gets this far.
  static const std::regex own(R"(f\d{3}\.bmp|Seismic\.pal)");
  for (const auto& [what, file] : outputs) {
    const std::filesystem::path path = file;
    // Frames lie one folder below DIR, hence two parents: DIR/host-1/f007.bmp has DIR as its
    // grandparent and is refused, DIR/results.json has not and passes. The folder between is not
    // compared with the rows that will run, so a frame's name is refused under any of DIR's direct
    // subfolders.
    if (path.parent_path().parent_path() == frames && std::regex_match(path.filename().string(), own)) {
      std::fprintf(stderr, "vortrace-bench: %s is one of the files of a row's frames in %s: give it another name\n",
                   what.c_str(), vortrace::printable(o.frames).c_str());
      return false;
    }
  }
  return true;
}

// The library's command line: the interleaving, the repetitions of a row,
// one iteration each (no least time to reach), milliseconds, then the
// user's own flags of the library, so that theirs win.  Set as flags, not
// on each benchmark, they leave the library's name of a row as ours.
std::vector<std::string> library_flags(const char* program, const vb::options& o) {
  // The program's name fills the place of argv[0], which the library does not read as a flag. The
  // repetitions come from o.runs.
  std::vector<std::string> flags{program, "--benchmark_enable_random_interleaving=true",
                                 "--benchmark_repetitions=" + std::to_string(o.runs), "--benchmark_min_time=0",
                                 "--benchmark_time_unit=ms"};
  flags.insert(flags.end(), o.library_flags.begin(), o.library_flags.end());
  return flags;
}

// The checks' verdicts in one line, for the results' context.
std::string checks_text(const std::vector<vb::check_result>& checks) {
  // Two checks give text of the form "a passed: x; b failed: y"; the separator is put before each
  // entry but the first.
  std::string text;
  for (const vb::check_result& c : checks) {
    text += (text.empty() ? "" : "; ") + c.name + (c.passed ? " passed: " : " failed: ") + c.detail;
  }
  // With no checks the entry still has a value, "none", instead of an empty string.
  return text.empty() ? "none" : text;
}

// The usage text: the modes' entries, the options, the library's flags,
// the timeline and the exit statuses.
void usage(std::FILE* to) {
  namespace vb = vortrace::bench;
  // The tolerances and the noise limit are printed from the constants, so the text follows them
  // when they change. The arguments must keep the order of the conversions, shares are multiplied
  // by 100 for their percent signs, and a literal percent sign in the text has to be doubled.
  std::fprintf(to,
               "usage: vortrace-bench [options] [Google Benchmark's flags]\n"
               "\n"
               "Times the 200 steps of vortrace in each mode, after one warm-up run per mode\n"
               "and worker count, and prints min, median and max seconds, the nanoseconds per\n"
               "particle and step, the speed-up over the host path and the parallel efficiency\n"
               "(the time on one worker over the time on n workers, divided by n).  Each row\n"
               "is a benchmark of Google Benchmark's, named like\n"
               "device/workers:15/particles:65536/manual_time in every output (the table, CSV,\n"
               "the results files, the listing, the checks), one iteration a repetition, its\n"
               "time the steps' own; the library runs the repetitions of all rows in a random\n"
               "order, so that a slow spell of the machine falls on all of them alike.  The\n"
               "progress, with the runs done of all and the time left, goes to the standard\n"
               "error stream; Ctrl-C lets the run under way finish, then writes what was\n"
               "timed, marked incomplete, with exit status 130.  It checks the positions of\n"
               "every run: the kernel's are the same bits for every run, worker count, loop\n"
               "and bound, and lie near the host's (all within %g, all but %g%% within %g);\n"
               "a failed check, or a run that fails, gives exit status 1.\n"
               "\n"
               "A row is marked noisy (~) when half of its runs or more lie farther than %.0f%%\n"
               "from its median (its median absolute deviation), or when other processes kept\n"
               "busy, on average over its runs, more of the processors this process may use\n"
               "than its workers left free (more than half a processor when the workers take\n"
               "them all; steal time counts): its median is not to be trusted, and the run\n"
               "ends by naming the rows to re-run.  More workers than the cores this process\n"
               "may use give a warning.\n"
               "\n"
               "modes:\n",
               vb::loose_tolerance, 100 * vb::far_share_allowed, vb::tight_tolerance, 100 * vb::noisy_spread);
  std::string others;
  for (const vb::mode_info& m : vb::modes()) {
    std::string help = m.help;
    if (m.within_cores) help += ".\nNo row of more threads than the cores this process may use";
    // Prints the help a line at a time, the mode's name beside the first line and blanks beside
    // the rest. For "ab\ncd" the pieces are 0 to 2 and 3 to 5, then start is 6 and the loop ends.
    // After the last newline find gives npos, which min cuts down to the length.
    for (std::size_t start = 0, first = 1; start < help.size(); first = 0) {
      const std::size_t end = std::min(help.find('\n', start), help.size());
      std::fprintf(to, "  %-12s %s\n", first ? m.name : "", help.substr(start, end - start).c_str());
      start = end + 1;
    }
    // Gathers the modes left out by default, for the sentence that follows the list.
    if (!m.by_default) others += (others.empty() ? "" : ", ") + std::string(m.name);
  }
  // The limits and the default particle count come from the constants, but "default 5" for -n and
  // "default 64" for --opencl-local are plain text: they have to be changed together with the
  // initial values in options.
  std::fprintf(to,
               "  (%s are not among the default modes)\n"
               "\n"
               "options (--option=value works too; numbers are decimal digits only):\n"
               "  -n N              timed runs per mode and worker count, 1 to %d (default 5);\n"
               "                    the library's --benchmark_repetitions=N is the same\n"
               "  --workers LIST    worker counts, such as 1,2,8 (default 1, 2, 4 ... and all\n"
               "                    the cores this process may use)\n"
               "  --modes LIST      modes to run, such as host,device\n"
               "  --particles LIST  particle counts, such as 65536,1048576: multiples of 256\n"
               "                    up to %d (default %d); the rows of all sizes take\n"
               "                    turns\n"
               "  --csv             print only the table, as CSV with a header row, on the\n"
               "                    standard output; everything else on the standard error.\n"
               "                    The columns are the same whatever the options\n"
               "  --json FILE       also write the results to FILE (- for the standard output,\n"
               "                    which then holds nothing else): the library's own JSON,\n"
               "                    as --benchmark_out=FILE writes it, with our context\n"
               "                    (compiler, commit, cores allowed, vector path, OpenCL\n"
               "                    device, the checks), an entry a run (a failed run with its\n"
               "                    error) and the library's aggregates of each row, our figures\n"
               "                    as counters on every entry of the row.  A regular FILE, or\n"
               "                    the one a link leads to, is replaced whole at the end or not\n"
               "                    at all; anything else (a FIFO, a device) is written directly\n"
               "  --opencl-list     list the OpenCL platforms' devices, numbered, and exit\n"
               "  --opencl-device N the device the opencl mode runs on (default 0); one that\n"
               "                    does not exist is an error\n"
               "  --opencl-local N  work-items a work-group in the opencl mode, a power of two\n"
               "                    from 1 to 256 (default 64)\n"
               "  --frames DIR      also write every run's 41 frames, into DIR/<mode>-<workers>\n"
               "                    (DIR/<mode>-<workers>-<particles> for several sizes), for\n"
               "                    the rows that run; a missing DIR is made, and named once\n"
               "  --help            print this and exit\n"
               "\n"
               "Google Benchmark's own flags work as the library documents them:\n"
               "--benchmark_filter=REGEX runs the rows whose names match (none: exit status\n"
               "2), --benchmark_list_tests lists them, --benchmark_out=FILE with\n"
               "--benchmark_out_format=json|console|csv writes FILE as --json does,\n"
               "--benchmark_format=console|json|csv shows the library's reporter on the\n"
               "standard output (our table then goes to the standard error stream), in\n"
               "colour and with a table of counters where --benchmark_color and\n"
               "--benchmark_counters_tabular ask, --benchmark_time_unit=ns|us|ms|s sets the\n"
               "unit of the results files and the library's reporters (the table is in\n"
               "seconds),\n"
               "--benchmark_enable_random_interleaving=false runs each row's repetitions in a\n"
               "row, and --benchmark_display_aggregates_only and\n"
               "--benchmark_report_aggregates_only leave the runs out of what the library's\n"
               "reporter shows and of the results files (a row of one run, which has no\n"
               "aggregates, keeps it).  --json and --benchmark_out must\n"
               "name two files.  --benchmark_min_warmup_time and\n"
               "--benchmark_min_time are refused: every row has one untimed warm-up run of\n"
               "its own, and a run is one run of the steps.\n"
               "Compare two builds with tools/compare_bench.py --run OLD_BENCH NEW_BENCH,\n"
               "which runs them in alternating rounds, or two results files with\n"
               "tools/compare_bench.py OLD.json NEW.json.\n"
               "\n"
               "VORTRACE_TRACE=FILE writes a timeline of the runs' threads (every launch,\n"
               "chunk, wait, copy and frame) as FILE in the Trace Event Format, for\n"
               "Perfetto, chrome://tracing or tools/plot_trace.py; a FILE that cannot be\n"
               "written is refused before any run, as a results file is (exit status 2).\n"
               "\n"
               "exit status: 0 all went well; 1 a check failed, a run failed, the results\n"
               "could not be written, or the system refused memory or threads; 2 a bad\n"
               "option or flag, a results file, trace or frames folder that cannot be\n"
               "written, no row that --benchmark_filter matched, or an OpenCL device that\n"
               "does not exist; 130 interrupted (what was timed is written).\n",
               others.c_str(), vb::max_runs, vb::max_particles, vb::default_particles);
}

}  // namespace

namespace vortrace::bench {

// Runs in stages whose order matters: the refusals come first, so that a bad option or an unusable
// output costs no measuring; then the library is set up and the rows registered, the runs are made
// and collected, and the checks, table and results files are worked out from the collected runs.
// Failures up to the registration return at once; later ones are mostly remembered in flags, so
// that one failed output does not keep the others from being written, and are turned into the exit
// status at the end.
int bench_main(int argc, char** argv, const measures& source) {
  std::optional<vb::options> parsed = vb::parse(argc, argv);
  if (!parsed) return 2;
  vb::options& o = *parsed;
  if (o.help) {
    // Calls that succeed do not reset errno, so it is cleared before the writing; otherwise an old
    // value could pass for the reason of a failed write.
    errno = 0;
    usage(stdout);
    return vb::output_written("the standard output", stdout) ? 0 : 1;
  }
  // Comes before the outputs are looked at, so listing the devices does not depend on the results
  // files, the frames folder or the trace.
  if (o.opencl_list) return vb::list_opencl_devices();
  for (const vb::results_file& f : o.results) {
    if (!vb::results_place_usable(f)) return 2;
  }
  if (!o.frames.empty() && !frames_place_usable(o.frames)) return 2;
  if (!outputs_apart(o, std::getenv("VORTRACE_TRACE"))) return 2;
  vb::context asked_context = vb::machine_context();
  // Has to come before the modes are tested, named in the context and registered, because it may
  // remove the opencl mode from o.
  if (!opencl_context(o, asked_context)) return 2;
  // The case where opencl was the one mode asked for and has just been dropped.
  if (o.modes.empty()) {
    std::fprintf(stderr, "vortrace-bench: no other mode was asked for: nothing to measure\n");
    return 1;
  }
  // What was asked for, in the table's order, for a comparison of two
  // results files to order the rows and see that they were made alike.
  std::string modes, sizes;
  // Built after the drop, so an opencl mode that is unavailable is not named. The two entries look
  // like "host,device" and "65536,1048576".
  for (vb::mode m : o.modes) modes += (modes.empty() ? "" : ",") + std::string(vb::info(m).name);
  for (int n : o.particles) sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
  asked_context.emplace_back("modes", modes);
  asked_context.emplace_back("particles", sizes);

  const std::vector<std::string> flags = library_flags(argv[0], o);
  std::vector<char*> library_argv;
  // These pointers lead into the strings of flags, which must therefore stay alive and unchanged
  // for as long as the library may use them; as a const local of this function it lasts until the
  // return.
  for (const std::string& f : flags) library_argv.push_back(const_cast<char*>(f.c_str()));
  // A closing null, as main's argv has, that library_argc does not count: without flags from the
  // user there are 5 strings and 6 pointers.
  library_argv.push_back(nullptr);
  int library_argc = static_cast<int>(flags.size());
  // Initialize takes the flags it knows out of the array and lowers library_argc, so whatever is
  // left after the program's name is a flag the library does not know.
  benchmark::Initialize(&library_argc, library_argv.data());
  if (benchmark::ReportUnrecognizedArguments(library_argc, library_argv.data())) return 2;
  for (const auto& [key, value] : asked_context) benchmark::AddCustomContext(key, value);

  keep_frame_memory();  // as the program does
  // The timeline of the runs, when VORTRACE_TRACE asks for one.  Like a
  // results file, a trace that cannot be written is refused before any run.
  vortrace::trace::name_thread("vortrace-main", 0);
  // By now outputs_apart has made sure that the trace is not also a results file or a frame.
  if (const char* trace = std::getenv("VORTRACE_TRACE"); trace != nullptr && *trace != '\0') {
    if (!can_write_named(trace)) {
      std::fprintf(stderr, "vortrace-bench: cannot write the trace %s: %s\n", vortrace::printable(trace).c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  // Kept until the runs are over: exit status 0 needs both this and finish to return true, even
  // where no trace was asked for.
  const bool tracing = vortrace::trace::start_from_environment();
  std::FILE* text = o.text();
  vb::position_checks checks;
  // The rows are given checks here and the verdicts are asked of the same object after the runs,
  // so it has to outlive RunSpecifiedBenchmarks.
  if (vb::register_rows(o, checks, source) == 0) {
    std::fprintf(stderr, "vortrace-bench: no row to run: see the warnings above\n");
    return 2;
  }
  errno = 0;
  if (!o.listing) vb::print_header(text, o, asked_context);
  for (int w : o.workers) {
    // Said once for a worker count, whatever the number of modes: with 8 cores, counts of 4, 8 and
    // 16 give one warning, for 16. The rows still run.
    if (w > cudaEmuCoreCount()) {
      std::fprintf(stderr,
                   "vortrace-bench: warning: %d workers asked for, but this process may use %d "
                   "cores: those rows share cores and measure less than %d workers' worth\n",
                   w, cudaEmuCoreCount(), w);
    }
  }
  // Each failure of the standard output is said once, with its reason as
  // it happened: here, after the library's reporter, and at the end.
  bool written = vb::output_written("the standard output", stdout);
  vb::run_collector collected(o);
  // The handler is in place just around the runs. Once the default action is restored below, a
  // second Ctrl-C during the checks or the writing ends the program at once.
  vb::stop_on_interrupt();
  const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&collected);
  std::signal(SIGINT, SIG_DFL);
  // Once written is false the output is not tested again, which keeps a failure from being
  // reported twice. The collector hands over the error it met while it was writing.
  written = written && vb::output_written("the standard output", stdout, collected.write_error());
  // finish stands on the left so that it is called even when tracing is false.
  const bool traced = vortrace::trace::finish() && tracing;
  // The library returns the number of benchmarks its filter matched, so zero means a filter that
  // fits no registered row, not runs that failed.
  if (matched == 0) {
    std::fprintf(stderr, "vortrace-bench: --benchmark_filter=%s matched no row\n",
                 vortrace::printable(benchmark::GetBenchmarkFilter()).c_str());
    return 2;
  }
  // Interrupted: the runs that were timed are kept, those skipped left out,
  // and the results say that they are incomplete.
  std::vector<benchmark::BenchmarkReporter::Run> runs = collected.runs();
  const bool interrupted = vb::was_interrupted();
  if (interrupted) {
    // Taken before the erase, because the number of runs not made is the difference: 20 entries of
    // which 8 were skipped leave 12, told as "12 runs timed, 8 not run".
    const std::size_t all = runs.size();
    // The message tells a skipped run from one that failed by itself; the latter stays, with its
    // error, and still makes its row count as failed.
    std::erase_if(runs, [](const benchmark::BenchmarkReporter::Run& r) {
      return r.error_occurred && r.error_message == vb::not_run_message;
    });
    // Aggregates are entries too, so just those of the iteration type are counted.
    const std::size_t timed = static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [](const auto& r) {
      return r.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration;
    }));
    const std::string said = "yes: interrupted, " + std::to_string(timed) + " runs timed, " +
                             std::to_string(all - runs.size()) + " not run";
    benchmark::AddCustomContext("incomplete", said);
    // The offset of 5 skips "yes: ", which belongs to the context entry and not to this line. The
    // two must change together.
    std::fprintf(stderr, "vortrace-bench: incomplete: %s\n", said.c_str() + 5);
  }
  // An interrupted bench goes on even with no run left, so that its results files are still
  // written and marked incomplete.
  if (runs.empty() && !interrupted) return written && traced ? 0 : 1;  // the rows were listed

  // Worked out after the skipped runs were removed, so they do not enter a row's figures.
  const std::vector<vb::result_row> rows = vb::rows_of(runs, o, static_cast<int>(vortrace::allowed_cores().size()));
  // A row of a mode that gives positions, some of whose runs were not
  // checked, fails a check of its own: no run passes unchecked.
  const std::vector<vb::check_result> results = checks.results(rows);
  const bool any_checked = std::any_of(rows.begin(), rows.end(), [](const vb::result_row& r) {
    return vb::info(r.m).checked != vb::family::none;
  });
  // True for an empty list as well: a bench to which no check applies does not fail for it.
  const bool passed = std::all_of(results.begin(), results.end(), [](const vb::check_result& c) { return c.passed; });
  const bool any_failed_run = std::any_of(runs.begin(), runs.end(),
                                          [](const benchmark::BenchmarkReporter::Run& r) { return r.error_occurred; });
  // Has to be added before write_results is called below, so that the results files carry the
  // verdicts.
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
  // The test for rows keeps this line from appearing when an interrupt left nothing timed, where
  // any_checked is false for want of rows.
  if (!any_checked && !rows.empty()) std::fprintf(text, "no check applies: these modes step no particles\n");
  for (const vb::results_file& f : o.results) {
    // The call stands to the left of &&, so each file is attempted even after an earlier one
    // failed, and the failure is still remembered.
    written = vb::write_results(f, runs, rows, o.report_aggregates_only) && written;
  }
  // The library's JSON or CSV on the standard output: the same as a results
  // file there, our figures and the checks included.
  if (o.library_format && *o.library_format != "console") {
    // Follows the display flag for leaving out single runs, where the files above follow the
    // report flag.
    written = vb::write_results({"-", *o.library_format}, runs, rows, o.display_aggregates_only) && written;
  }
  if (written) written = vb::output_written("the standard output", stdout);
  // Comes after the last results are written, because it frees the library's global state, the
  // custom context entries among it.
  benchmark::Shutdown();
  // 128 plus SIGINT's number, 2. It takes precedence over a failed check, run or write.
  if (interrupted) return 130;
  return written && traced && passed && !any_failed_run ? 0 : 1;
}

}  // namespace vortrace::bench
