// vortrace-bench's results as JSON in Google Benchmark's layout, written and
// read back.
#include "bench/json_results.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "commit.h"  // VORTRACE_COMMIT, written by the build
#include "device/kernels/kernels.h"
#include "device/runtime/runtime.h"

namespace vortrace::bench {
namespace {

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

// Longer than any run (30 years), or shorter than any (a nanosecond, less
// than one step of one particle takes): a time beyond them is a corrupt
// file, and would overflow the statistics' sums or make a ratio infinite.
constexpr double max_seconds = 1e9, min_seconds = 1e-9;

constexpr struct {
  const char* unit;
  double seconds;
} time_units[] = {{"ns", 1e-9}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1.0}};

}  // namespace

json machine_context() {
  return {
      {"cpu", first_line_with("/proc/cpuinfo", "model name")},
      {"cores_allowed", cudaEmuCoreCount()},
#if defined(__clang__)
      {"compiler", std::string("clang++ ") + __VERSION__},
#else
      {"compiler", std::string("g++ ") + __VERSION__},
#endif
      {"build_type", "EmuRelease (-O2, exact floating point)"},
      {"commit", VORTRACE_COMMIT},
      {"vector_path", vortrace::kernels::warp_lanes_supported() ? "AVX2 with FMA" : "none (one lane at a time)"},
  };
}

namespace {

using run = benchmark::BenchmarkReporter::Run;

// A context value as the library keeps its own: text.
std::string context_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Our figures of a row, beside each of its aggregates: the row's own
// (noisy and the like, the same on every aggregate) and the aggregate's
// statistic of the launch's microseconds.
void add_figures(run& aggregate, const result_row& r) {
  auto& c = aggregate.counters;
  c["workers"] = r.workers;
  c["particles"] = r.particles;
  c["noisy"] = r.noisy ? 1 : 0;
  c["workers_started"] = r.workers_started;
  if (steps_particles(r.m)) {
    c["ns_per_particle_step"] = r.ns_per_particle_step();
    c["particle_steps_per_s"] = r.particle_steps_per_s();
  }
  if (r.speedup) c["speedup_over_host"] = *r.speedup;
  if (r.efficiency) c["parallel_efficiency"] = *r.efficiency;
  if (r.over_bound) c["time_over_bound"] = *r.over_bound;
  if (per_launch(r.m) && r.steps > 0 && aggregate.aggregate_unit == benchmark::kTime) {
    c["us_per_launch"] = aggregate.GetAdjustedRealTime() * seconds_per(aggregate.time_unit) * 1e6 / r.steps;
  }
}

// The aggregates of a row's runs where the library made none (it makes
// them of two runs or more, and only as it runs): the statistics of the
// row's times, the counters those of its first run.
std::vector<run> aggregates_of(const std::vector<run>& runs, const result_row& r) {
  std::vector<run> made;
  std::vector<double> cpu;
  for (const run& each : runs) cpu.push_back(each.cpu_accumulated_time / static_cast<double>(each.iterations));
  const statistics cpu_stats = summarize(cpu);
  const std::pair<const char*, double statistics::*> times[] = {
      {"mean", &statistics::mean}, {"median", &statistics::median}, {"stddev", &statistics::stddev},
      {"min", &statistics::min},   {"max", &statistics::max}};
  const auto aggregate = [&](const char* name, double real, double cpu_time, benchmark::StatisticUnit unit) {
    run a = runs.front();
    a.run_type = run::RT_Aggregate;
    a.aggregate_name = name;
    a.aggregate_unit = unit;
    a.repetition_index = run::no_repetition_index;
    a.repetitions = static_cast<std::int64_t>(runs.size());
    a.iterations = 1;
    a.real_accumulated_time = real;
    a.cpu_accumulated_time = cpu_time;
    made.push_back(a);
  };
  for (const auto& [name, field] : times) aggregate(name, r.stats.*field, cpu_stats.*field, benchmark::kTime);
  aggregate("cv", r.stats.mean > 0 ? r.stats.stddev / r.stats.mean : 0, 0, benchmark::kPercentage);
  aggregate("spread", spread(r.seconds), 0, benchmark::kPercentage);
  return made;
}

}  // namespace

std::string results_json(const json& context, const std::vector<run>& runs, const std::vector<result_row>& rows,
                         const std::vector<check_result>& checks) {
  for (const auto& [key, value] : context.items()) benchmark::AddCustomContext(key, context_text(value));
  std::string kept_checks;
  for (const check_result& c : checks) {
    kept_checks += (kept_checks.empty() ? "" : "; ") + c.name + (c.passed ? " passed: " : " failed: ") + c.detail;
  }
  benchmark::AddCustomContext("checks", kept_checks.empty() ? "none" : kept_checks);

  std::ostringstream out, said;
  benchmark::JSONReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&said);
  reporter.ReportContext(benchmark::BenchmarkReporter::Context());
  for (const result_row& r : rows) {
    const std::string name = r.name();
    std::vector<run> group;
    for (const run& each : runs) {
      if (each.run_name.function_name != name || each.error_occurred) continue;
      run named = each;
      // Named as vortrace-bench names its rows, without the library's
      // "/iterations:1/manual_time".
      named.run_name.iterations.clear();
      named.run_name.time_type.clear();
      group.push_back(named);
    }
    const bool any_aggregate = std::any_of(group.begin(), group.end(), [](const run& e) {
      return e.run_type == run::RT_Aggregate;
    });
    if (!any_aggregate && !group.empty()) {
      for (const run& a : aggregates_of(group, r)) group.push_back(a);
    }
    for (run& e : group) {
      if (e.run_type != run::RT_Aggregate) continue;
      // The library's cv of a counter that is 0 in every run is 0 / 0,
      // which JSON has no number for: such a statistic is left out.
      std::erase_if(e.counters, [](const auto& c) { return !std::isfinite(static_cast<double>(c.second)); });
      add_figures(e, r);
    }
    reporter.ReportRuns(group);
  }
  reporter.Finalize();
  return out.str();
}

namespace {

// A row's name without the parts the library adds of its own accord
// ("/iterations:1", "/process_time/manual_time", "/repeats:5" and the like), so that a
// file the library wrote (--benchmark_out) compares with ours.
std::string row_name_of(std::string name) {
  for (const char* part : {"/iterations:", "/repeats:", "/min_time:", "/min_warmup_time:", "/threads:"}) {
    for (std::size_t at; (at = name.find(part)) != std::string::npos;) {
      const std::size_t end = name.find('/', at + 1);
      name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
  }
  // Last: a run's name ends "/process_time/manual_time".
  for (const char* suffix : {"/manual_time", "/real_time", "/process_time"}) {
    if (name.ends_with(suffix)) name.resize(name.size() - std::strlen(suffix));
  }
  return name;
}

}  // namespace

std::optional<kept_results> read_results(const std::string& file_name, std::string& error) {
  struct stat status {};
  if (::stat(file_name.c_str(), &status) != 0) {
    error = std::strerror(errno);
    return {};
  }
  if (S_ISDIR(status.st_mode)) {
    error = "is a folder, not a results file";
    return {};
  }
  std::ifstream in(file_name);
  if (!in) {
    error = std::strerror(errno);
    return {};
  }
  // The library writes a statistic it could not compute (the cv of a
  // counter that is 0 in every run) as NaN, which is no JSON: read as null.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  static const std::regex not_a_number(R"((:\s*)-?(NaN|Infinity|inf|nan)(\s*[,}\n]))");
  text = std::regex_replace(text, not_a_number, "$1null$3");
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    error = "is not JSON";
    return {};
  }
  if (!document.is_object() || !document.contains("benchmarks") || !document["benchmarks"].is_array()) {
    error = document.is_object() && document.contains("results")
                ? "is in the layout of an earlier vortrace-bench (\"results\"): make it again"
                : "holds no \"benchmarks\" list: not results in Google Benchmark's layout";
    return {};
  }
  kept_results kept;
  std::map<std::string, std::size_t> index;
  std::vector<std::string> aggregate_only;
  std::size_t position = 0;
  for (const json& e : document["benchmarks"]) {
    const std::string where = "entry " + std::to_string(position++) + " of \"benchmarks\"";
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) {
      error = where + " is not an object with a string \"name\"";
      return {};
    }
    const std::string name = row_name_of(e["name"].get<std::string>());
    const bool aggregate = e.contains("run_type") && e["run_type"] == "aggregate";
    if (aggregate) {
      aggregate_only.push_back(e.contains("run_name") && e["run_name"].is_string()
                                   ? row_name_of(e["run_name"].get<std::string>())
                                   : name);
      continue;
    }
    const auto time = e.find("real_time");
    if (time == e.end() || !time->is_number() || !std::isfinite(time->get<double>()) || !(time->get<double>() > 0)) {
      error = "row \"" + name + "\" has a run without a real_time that is a positive finite number";
      return {};
    }
    double scale = 0;
    const auto unit = e.find("time_unit");
    for (const auto& u : time_units) {
      if (unit != e.end() && unit->is_string() && *unit == u.unit) scale = u.seconds;
    }
    if (scale == 0) {
      error = "row \"" + name + "\" has a run without a time_unit of ns, us, ms or s";
      return {};
    }
    const double seconds = time->get<double>() * scale;
    if (seconds > max_seconds || seconds < min_seconds) {
      error = "row \"" + name + "\" has a run without a real_time that is a positive finite number of "
              "seconds from 1e-9 to 1e9";
      return {};
    }
    auto [found, fresh] = index.try_emplace(name, kept.rows.size());
    if (fresh) kept.rows.push_back({name, {}});
    kept.rows[found->second].seconds.push_back(seconds);
  }
  for (const std::string& name : aggregate_only) {
    if (index.count(name) == 0) {
      error = "row \"" + name + "\" has aggregates but no raw times (run_type \"iteration\")";
      return {};
    }
  }
  if (kept.rows.empty()) {
    error = "holds no rows";
    return {};
  }
  return kept;
}

std::vector<timed_row> timed_rows(const std::vector<result_row>& rows) {
  std::vector<timed_row> timed;
  for (const result_row& r : rows) timed.push_back({r.name(), r.seconds});
  return timed;
}

}  // namespace vortrace::bench
