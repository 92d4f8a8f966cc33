// vortrace-bench's reports: text table, CSV, the header and the results files.
#include "bench/report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "build_info.h"  // how the build made this, written by it
#include "commit.h"      // VORTRACE_COMMIT, written by the build
#include "common/text.h"
#include "device/kernels/kernels.h"
#include "device/runtime/runtime.h"
#include "common/file.h"

namespace vortrace::bench {
namespace {

// Seconds to four significant digits: 2.231, 0.03312, 0.000612.
std::string seconds_text(double s) {
  // The %g format drops trailing zeros and turns to an exponent below 0.0001 and from 10000 up: 2
  // stays 2, and 0.00001234 becomes 1.234e-05.
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", s);
  return text;
}

// An absent value becomes a dash, so that its column stays filled. The format must take exactly
// one double; the compiler cannot check that here, as it is not a literal.
std::string optional_text(const std::optional<double>& v, const char* format) {
  if (!v) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, *v);
  return text;
}

// The mode the rows' "over" column is over (one column for all: the
// table's modes have one such mode), where a row has that figure.
const mode_info* over_mode(const std::vector<result_row>& rows) {
  for (const result_row& row : rows) {
    if (row.over) return &info(*info(row.m).over);
  }
  return nullptr;
}

// The rows, a line each, and what their marks mean.
void print_rows(std::FILE* to, const report& r) {
  const mode_info* over = over_mode(r.rows);
  const bool launch = std::any_of(r.rows.begin(), r.rows.end(), [](const result_row& row) {
    return info(row.m).per_launch;
  });
  int width = 3;
  for (const result_row& row : r.rows) width = std::max(width, static_cast<int>(row.name().size()));
  const std::string over_title = over ? std::string("over ") + over->name : "";
  std::fprintf(to, "%-*s %9s %9s %9s %9s %9s %11s", width, "row", "min s", "median s", "max s", "ns/p.step", "speed-up",
               "efficiency");
  if (over) std::fprintf(to, " %10s", over_title.c_str());
  std::fprintf(to, "%s\n", launch ? " us/launch" : "");
  bool any_short = false, any_noisy = false;
  for (const result_row& row : r.rows) {
    const auto us = row.us_per_launch();
    std::fprintf(to, "%-*s %9s %9s %9s %9s %9s %11s", width, row.name().c_str(), seconds_text(row.stats.min).c_str(),
                 seconds_text(row.stats.median).c_str(), seconds_text(row.stats.max).c_str(),
                 optional_text(row.ns_per_particle_step(), "%.2f").c_str(), optional_text(row.speedup, "%.2fx").c_str(),
                 optional_text(row.efficiency ? std::optional<double>(100 * *row.efficiency) : std::nullopt, "%.0f%%").c_str());
    if (over) std::fprintf(to, " %10s", optional_text(row.over, "%.3f").c_str());
    if (launch) std::fprintf(to, " %9s", optional_text(us ? std::optional<double>(us->median) : std::nullopt, "%.2f").c_str());
    if (row.noisy) {
      std::fprintf(to, "  ~ noisy");
      any_noisy = true;
    }
    if (row.short_of_workers()) {
      std::fprintf(to, "  * only %d worker%s started", row.workers_started, row.workers_started == 1 ? "" : "s");
      any_short = true;
    }
    std::fprintf(to, "\n");
  }
  if (any_noisy) {
    std::fprintf(to, "\n~ noisy: half of the runs or more lie farther than %.0f%% from the median, or\n"
                      "  other processes left too few processors free: the machine was busy or\n"
                      "  unsteady, and the row is not to be trusted\n",
                 100 * noisy_spread);
  }
  if (any_short) std::fprintf(to, "\n* the system would not start every worker asked for: that row measures fewer\n");
  if (over) {
    std::fprintf(to, "\n%s: a row's time over the %s row's of its workers and size%s%s\n", over_title.c_str(), over->name,
                 over->as_over != nullptr ? ",\n  " : "", over->as_over != nullptr ? over->as_over : "");
  }
}

// A line a row of a mode set beside others or timed a launch at a time:
// its microseconds a launch, and its time over each of the others' rows of
// its workers and size that ran.
void print_ratios(std::FILE* to, const report& r) {
  for (const result_row& row : r.rows) {
    const mode_info& m = info(row.m);
    std::string said;
    char part[96];
    if (const auto us = row.us_per_launch()) {
      std::snprintf(part, sizeof part, " %.2f us a launch (%.2f to %.2f)", us->median, us->min, us->max);
      said = part;
    }
    for (mode other : m.beside) {
      const auto found = std::find_if(r.rows.begin(), r.rows.end(), [&](const result_row& o) {
        return o.m == other && o.workers == row.workers && o.particles == row.particles;
      });
      if (found == r.rows.end() || !(found->stats.median > 0)) continue;
      std::snprintf(part, sizeof part, "%s %.2f times %s", said.empty() ? "" : ",", row.stats.median / found->stats.median,
                    info(other).name);
      said += part;
    }
    if (said.empty()) continue;
    const std::string size = r.o.particles.size() > 1 ? " at " + std::to_string(row.particles) + " particles" : "";
    std::fprintf(to, "%s on %2d worker%s%s takes%s\n", m.name, row.workers, row.workers == 1 ? "" : "s", size.c_str(),
                 said.c_str());
  }
}

// Returns what follows the colon in the first line that starts with key, without leading blanks:
// "model name : X" gives "X". A line without a colon comes back whole, and one with nothing after
// it gives an empty string. A file that cannot be opened reads as having no lines and gives
// "unknown".
std::string first_line_with(const char* file, const char* key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) return line;
      const std::size_t start = line.find_first_not_of(" \t", colon + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "unknown";
}

using library_run = benchmark::BenchmarkReporter::Run;

// The name of the counter of a row's time over its over mode's row.
std::string over_counter(const mode_info& over) {
  std::string name = std::string("time_over_") + over.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The figures that compare a row with others, on each of its entries (a
// run's own figures are its counters already).
void add_figures(library_run& e, const result_row& r) {
  auto& c = e.counters;
  // The library's cv of a counter that is 0 in every run is 0 / 0, which
  // JSON has no number for: such a statistic is left out.
  std::erase_if(c, [](const auto& counter) { return !std::isfinite(static_cast<double>(counter.second)); });
  c["noisy"] = r.noisy ? 1 : 0;
  if (r.speedup) c["speedup_over_host"] = *r.speedup;
  if (r.efficiency) c["parallel_efficiency"] = *r.efficiency;
  if (r.over) c[over_counter(info(*info(r.m).over))] = *r.over;
}

// The library's reporter of a results file's format: the console's without
// colour, which a file holds as escape codes.
std::unique_ptr<benchmark::BenchmarkReporter> reporter_of(const results_file& f) {
  if (f.format == "console") {
    return std::make_unique<benchmark::ConsoleReporter>(f.counters_tabular ? benchmark::ConsoleReporter::OO_Tabular
                                                                           : benchmark::ConsoleReporter::OO_None);
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (f.format == "csv") return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
  return std::make_unique<benchmark::JSONReporter>();
}

std::string results_text(const results_file& f, const std::vector<library_run>& runs, const std::vector<result_row>& rows,
                         bool aggregates_only) {
  std::ostringstream out, said;
  const auto reporter = reporter_of(f);
  reporter->SetOutputStream(&out);
  reporter->SetErrorStream(&said);
  // The console reporter's column is as wide as the longest name (the
  // library's Context leaves it unset: its dashes ran to gigabytes).
  benchmark::BenchmarkReporter::Context context;
  context.name_field_width = 10;
  for (const library_run& run : runs) context.name_field_width = std::max(context.name_field_width, run.benchmark_name().size());
  reporter->ReportContext(context);
  // Aggregates only: a row of one run has no aggregates, and keeps its run.
  std::vector<std::string> aggregated;
  for (const library_run& run : runs) {
    if (run.run_type == library_run::RT_Aggregate) aggregated.push_back(run.run_name.str());
  }
  std::vector<library_run> entries;
  for (const library_run& run : runs) {
    if (aggregates_only && run.run_type != library_run::RT_Aggregate &&
        std::find(aggregated.begin(), aggregated.end(), run.run_name.str()) != aggregated.end()) {
      continue;
    }
    library_run e = run;
    const auto r = std::find_if(rows.begin(), rows.end(), [&](const result_row& row) { return row.name() == e.run_name.str(); });
    if (r != rows.end() && !e.error_occurred) add_figures(e, *r);
    entries.push_back(std::move(e));
  }
  if (!entries.empty()) reporter->ReportRuns(entries);
  reporter->Finalize();
  return out.str();
}

}  // namespace

context machine_context() {
  return {
      {"cpu", first_line_with("/proc/cpuinfo", "model name")},
      {"cores_allowed", std::to_string(cudaEmuCoreCount())},
#if defined(__clang__)
      {"compiler", std::string("clang++ ") + __VERSION__},
#else
      {"compiler", std::string("g++ ") + __VERSION__},
#endif
      {"build_type", VORTRACE_BUILD_FLAVOUR " (" VORTRACE_BUILD_FLAGS "; CMAKE_BUILD_TYPE " VORTRACE_CMAKE_BUILD_TYPE
                     ", whose flags are not used)"},
      {"commit", VORTRACE_COMMIT},
      {"vector_path", vortrace::kernels::warp_lanes_supported() ? "AVX2 with FMA" : "none (one lane at a time)"},
  };
}

// The result refers into c or to the static empty string, so the context must outlive the
// reference; a temporary one would leave it dangling.
const std::string& context_value(const context& c, const std::string& key) {
  static const std::string none;
  const auto found = std::find_if(c.begin(), c.end(), [&](const auto& kv) { return kv.first == key; });
  return found == c.end() ? none : found->second;
}

void print_table(std::FILE* to, const report& r) {
  print_rows(to, r);
  // The ratios, after a blank line where there are any.
  char* ratios = nullptr;
  std::size_t size = 0;
  if (std::FILE* lines = open_memstream(&ratios, &size)) {
    print_ratios(lines, r);
    std::fclose(lines);
    if (size > 0) std::fprintf(to, "\n%s", ratios);
    std::free(ratios);
  } else {
    print_ratios(to, r);
  }
  std::fprintf(to, "\n");
  for (const check_result& c : r.checks) std::fprintf(to, "check%s: %s\n", c.passed ? "" : " failed", c.detail.c_str());
  std::string noisy;
  for (const result_row& row : r.rows) {
    if (!row.noisy) continue;
    noisy += (noisy.empty() ? "" : "|") + row.name();
  }
  if (!noisy.empty()) {
    std::fprintf(to, "noisy rows, to be re-run on a quieter machine: --benchmark_filter='^(%s)$'\n", noisy.c_str());
  }
}

void print_csv(std::FILE* to, const report& r) {
  // The same columns whatever the rows: a time-over column for each mode
  // that some mode's rows are over.
  std::vector<mode> overs;
  for (const mode_info& m : modes()) {
    if (m.over && std::find(overs.begin(), overs.end(), *m.over) == overs.end()) overs.push_back(*m.over);
  }
  std::fprintf(to, "name,mode,workers,particles,runs,min_s,median_s,mean_s,stddev_s,max_s,noisy,"
                    "ns_per_particle_step,particle_steps_per_s,speedup_over_host,parallel_efficiency,");
  for (mode m : overs) std::fprintf(to, "%s,", over_counter(info(m)).c_str());
  std::fprintf(to, "us_per_launch,workers_started\n");
  const auto optional = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string(); };
  for (const result_row& row : r.rows) {
    const auto us = row.us_per_launch();
    std::fprintf(to, "%s,%s,%d,%d,%zu,%.6f,%.6f,%.6f,%.6f,%.6f,%s,%s,%s,%s,%s,", row.name().c_str(), info(row.m).name,
                 row.workers, row.particles, row.seconds.size(), row.stats.min, row.stats.median, row.stats.mean,
                 row.stats.stddev, row.stats.max, row.noisy ? "yes" : "no", optional(row.ns_per_particle_step()).c_str(),
                 optional(row.particle_steps_per_s()).c_str(), optional(row.speedup).c_str(),
                 optional(row.efficiency).c_str());
    for (mode m : overs) std::fprintf(to, "%s,", info(row.m).over == m ? optional(row.over).c_str() : "");
    std::fprintf(to, "%s,%d\n", us ? optional(us->median).c_str() : "", row.workers_started);
  }
}

void print_header(std::FILE* to, const options& o, const context& c) {
  std::string sizes;
  for (int n : o.particles) sizes += (sizes.empty() ? "" : ", ") + std::to_string(n);
  std::fprintf(to, "vortrace-bench: %s particles, %d steps, %d timed runs each\n", sizes.c_str(), run_parameters::steps,
               o.runs);
  char host[256] = "unknown";
  gethostname(host, sizeof host - 1);
  double loads[3];
  char load[32] = "unknown";
  if (getloadavg(loads, 3) == 3) std::snprintf(load, sizeof load, "%.2f", loads[0]);
  std::fprintf(to, "machine: %s, %s cores allowed, %s, load average %s\n", host, context_value(c, "cores_allowed").c_str(),
               context_value(c, "cpu").c_str(), load);
  std::fprintf(to, "built by: %s, from commit %s; warps in vector lanes: %s\n", context_value(c, "compiler").c_str(),
               context_value(c, "commit").c_str(), context_value(c, "vector_path").c_str());
  if (const std::string& cl = context_value(c, "opencl"); !cl.empty()) std::fprintf(to, "opencl: %s\n", cl.c_str());
  std::fprintf(to, "\n");
}

bool results_place_usable(const results_file& f) {
  if (f.name == "-" || can_write_named(f.name)) return true;
  std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", printable(f.name).c_str(), std::strerror(errno));
  return false;
}

bool write_results(const results_file& f, const std::vector<library_run>& runs, const std::vector<result_row>& rows,
                   bool aggregates_only) {
  const std::string text = results_text(f, runs, rows, aggregates_only);
  if (f.name == "-") {
    std::fputs(text.c_str(), stdout);
    return output_written("the standard output", stdout);
  }
  if (write_named(f.name, reinterpret_cast<const unsigned char*>(text.data()), text.size())) return true;
  std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", printable(f.name).c_str(), std::strerror(errno));
  return false;
}

// The error argument is a reason the caller already holds, or 0. The first reason found is kept,
// and later ones do not replace it.
bool output_written(const char* what, std::FILE* stream, int error) {
  // A write that failed already left its reason in errno, which callers
  // clear before they write.
  if (error == 0 && std::ferror(stream)) error = errno;
  // Text may still sit in the stream's buffer, so a full disk can show up only at this flush. It
  // runs even when an error is already known.
  if (std::fflush(stream) != 0 && error == 0) error = errno;
  if (error == 0 && !std::ferror(stream)) return true;
  // EIO is named when the stream has its error flag set but errno held no reason.
  std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", what, std::strerror(error != 0 ? error : EIO));
  return false;
}

}  // namespace vortrace::bench
