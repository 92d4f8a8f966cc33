// vortrace-bench's results as JSON in Google Benchmark's layout, written and
// read back.
#include "bench/json_results.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>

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

std::string read_word(const std::string& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

// The caches of processor 0, as Google Benchmark lists them.
json caches() {
  json list = json::array();
  for (int index = 0;; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    const std::string type = read_word(dir + "type"), level = read_word(dir + "level"),
                      size = read_word(dir + "size"), shared = read_word(dir + "shared_cpu_list");
    if (type.empty()) break;
    long bytes = std::atol(size.c_str());
    if (!size.empty() && size.back() == 'K') bytes *= 1024;
    if (!size.empty() && size.back() == 'M') bytes *= 1024 * 1024;
    // "0-1,8-9": count the processors of each range.
    int sharing = 0;
    for (std::size_t start = 0; start < shared.size();) {
      std::size_t end = shared.find(',', start);
      if (end == std::string::npos) end = shared.size();
      const std::string range = shared.substr(start, end - start);
      const std::size_t dash = range.find('-');
      sharing += dash == std::string::npos ? 1 : std::atoi(range.c_str() + dash + 1) - std::atoi(range.c_str()) + 1;
      start = end + 1;
    }
    list.push_back({{"type", type}, {"level", std::atoi(level.c_str())}, {"size", bytes}, {"num_sharing", sharing}});
  }
  return list;
}

// Longer than any run (30 years): a time beyond it is a corrupt file, and
// would overflow the sums of the statistics.
constexpr double max_seconds = 1e9;

json or_null(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

constexpr struct {
  const char* unit;
  double seconds;
} time_units[] = {{"ns", 1e-9}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1.0}};

}  // namespace

json machine_context(const char* executable) {
  char host[256] = "unknown";
  gethostname(host, sizeof host - 1);
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  double load[3] = {NAN, NAN, NAN};
  const int loads = getloadavg(load, 3);
  return {
      {"date", when},
      {"host_name", host},
      {"executable", executable},
      {"num_cpus", sysconf(_SC_NPROCESSORS_ONLN)},
      {"mhz_per_cpu", static_cast<int>(std::atof(first_line_with("/proc/cpuinfo", "cpu MHz").c_str()))},
      {"caches", caches()},
      {"load_avg", loads == 3 ? json{load[0], load[1], load[2]} : json::array()},
      {"library_build_type", "release"},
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

json results_document(const json& context, const std::vector<result_row>& rows,
                      const std::vector<check_result>& checks) {
  json benchmarks = json::array();
  for (std::size_t family = 0; family < rows.size(); ++family) {
    const result_row& r = rows[family];
    const std::string name = r.name();
    const auto entry = [&](const std::string& entry_name, const char* run_type) {
      return json{{"name", entry_name},
                  {"family_index", family},
                  {"per_family_instance_index", 0},
                  {"run_name", name},
                  {"run_type", run_type},
                  {"repetitions", r.seconds.size()},
                  {"threads", r.workers},
                  {"mode", name_of(r.m)},
                  {"workers", r.workers},
                  {"particles", r.particles}};
    };
    for (std::size_t k = 0; k < r.seconds.size(); ++k) {
      json e = entry(name, "iteration");
      e["repetition_index"] = k;
      e["iterations"] = 1;
      e["real_time"] = r.seconds[k] * 1e3;
      e["cpu_time"] = r.cpu_seconds[k] * 1e3;
      e["time_unit"] = "ms";
      e["others_busy_processors"] = r.others_busy[k];
      benchmarks.push_back(std::move(e));
    }
    const std::optional<statistics> launch = r.us_per_launch();
    const std::pair<const char*, double statistics::*> aggregates[] = {
        {"mean", &statistics::mean}, {"median", &statistics::median}, {"stddev", &statistics::stddev},
        {"min", &statistics::min},   {"max", &statistics::max}};
    for (const auto& [aggregate, field] : aggregates) {
      json e = entry(name + "_" + aggregate, "aggregate");
      e["aggregate_name"] = aggregate;
      e["aggregate_unit"] = "time";
      e["iterations"] = r.seconds.size();
      e["real_time"] = r.stats.*field * 1e3;
      e["cpu_time"] = r.cpu_stats.*field * 1e3;
      e["time_unit"] = "ms";
      e["noisy"] = r.noisy;
      e["others_busy_processors"] = summarize(r.others_busy).median;
      e["workers_started"] = r.workers_started;
      e["steps"] = r.steps;
      e["ns_per_particle_step"] = steps_particles(r.m) ? json(r.ns_per_particle_step()) : json(nullptr);
      e["particle_steps_per_s"] = steps_particles(r.m) ? json(r.particle_steps_per_s()) : json(nullptr);
      e["speedup_over_host"] = or_null(r.speedup);
      e["parallel_efficiency"] = or_null(r.efficiency);
      e["time_over_bound"] = or_null(r.over_bound);
      if (launch) e["us_per_launch"] = (*launch).*field;
      benchmarks.push_back(std::move(e));
    }
  }
  json kept_checks = json::array();
  for (const check_result& c : checks) {
    kept_checks.push_back({{"name", c.name}, {"passed", c.passed}, {"detail", c.detail}});
  }
  return {{"context", context}, {"benchmarks", benchmarks}, {"checks", kept_checks}};
}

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
  const json document = json::parse(in, nullptr, false);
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
    const std::string name = e["name"].get<std::string>();
    const bool aggregate = e.contains("run_type") && e["run_type"] == "aggregate";
    if (aggregate) {
      aggregate_only.push_back(e.contains("run_name") && e["run_name"].is_string() ? e["run_name"].get<std::string>() : name);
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
    if (seconds > max_seconds) {
      error = "row \"" + name + "\" has a run without a real_time that is a positive finite number of "
              "seconds below 1e9";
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
