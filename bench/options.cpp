// vortrace-bench's options: the parsing of the command line, ours and the library's flags.
#include "bench/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "bench/sweep.h"
#include "common/file.h"
#include "common/text.h"
#include "device/runtime/runtime.h"

namespace vortrace::bench {
namespace {

// Empty items are kept: "1,,2" gives three items and an empty list gives one. The result therefore
// has at least one item, and an empty mode name reaches find_mode, which knows none.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
    items.push_back(list.substr(start, comma - start));
  items.push_back(list.substr(start));
  return items;
}

// Keeps the order of first mention: host,device,host becomes host,device. The search is linear in
// what is kept, which suits the short lists of a command line.
template <typename T>
void keep_first_of_each(std::vector<T>& items) {
  std::vector<T> kept;
  for (const T& item : items) {
    if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(item);
  }
  items = kept;
}

// A flag's value as the library reads a yes or no: empty is yes; one
// character is yes when it is a letter or digit but 0, f, F, n and N; a
// longer one is yes unless it is false, no or off, in any case.
bool truthy(std::string value) {
  if (value.size() == 1) {
    const unsigned char v = static_cast<unsigned char>(value[0]);
    return std::isalnum(v) != 0 && std::string_view("0fFnN").find(static_cast<char>(v)) == std::string_view::npos;
  }
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(value == "false" || value == "no" || value == "off");
}

bool one_of(const std::string& value, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return value == a; });
}

// The mode names for a message: "host, floor, ..., fork-join".
std::string mode_names() {
  std::string names;
  for (const mode_info& m : modes()) names += (names.empty() ? "" : ", ") + std::string(m.name);
  return names;
}

}  // namespace

// Picks the stream for the text meant for people. It leaves the standard output as soon as one
// machine-readable output claims it. Comparing with "-" is enough because parse has already
// renamed every results file that is the standard output under another name.
std::FILE* options::text() const {
  const bool results_on_stdout =
      std::any_of(results.begin(), results.end(), [](const results_file& r) { return r.name == "-"; });
  return csv || results_on_stdout || library_format ? stderr : stdout;
}

std::optional<options> parse(int argc, char** argv) {
  options o;
  std::optional<std::string> json_file, library_out;
  std::string library_out_format = "json";
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    const auto bad = [&](const std::string& v, const std::string& why) {
      std::fprintf(stderr, "vortrace-bench: %s %s: %s\n", printable(arg).c_str(), printable(v).c_str(), why.c_str());
      return std::nullopt;
    };
    // Google Benchmark's flags: the library reads most of them itself; the
    // ones that bear on what we run and write are ours, and checked here,
    // as the library would end with its usage and status 0 on some.
    if (arg.rfind("--benchmark_", 0) == 0 || arg == "--v" || arg.rfind("--v=", 0) == 0) {
      const std::size_t eq = arg.find('=');
      const std::string flag = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
      arg = flag;
      if (flag == "--benchmark_repetitions") {
        const auto n = whole_number(value, 1, max_runs);
        if (!n) return bad(value, "give a whole number from 1 to " + std::to_string(max_runs));
        o.runs = *n;
      } else if (flag == "--benchmark_out") {
        if (value.empty()) return bad("''", "give a file name");
        library_out = value;
      } else if (flag == "--benchmark_out_format" || flag == "--benchmark_format") {
        if (!one_of(value, {"console", "json", "csv"})) return bad(value, "give console, json or csv");
        if (flag == "--benchmark_format") {
          o.library_format = value;
        } else {
          library_out_format = value;
        }
      } else if (flag == "--benchmark_display_aggregates_only" || flag == "--benchmark_report_aggregates_only") {
        (flag == "--benchmark_display_aggregates_only" ? o.display_aggregates_only : o.report_aggregates_only) =
            truthy(value);  // both bool&: an lvalue
      } else if (flag == "--benchmark_min_warmup_time") {
        return bad(value, "every row has one untimed warm-up run of its own; the library's would be timed as runs");
      } else if (flag == "--benchmark_min_time") {
        return bad(value, "a run of a row is one run of its 200 steps; -n sets how many");
      } else {
        if (flag == "--benchmark_list_tests") o.listing = truthy(value);
        if (flag == "--benchmark_time_unit" && !one_of(value, {"ns", "us", "ms", "s"})) {
          return bad(value, "give ns, us, ms or s");
        }
        if (flag == "--benchmark_color" && eq != std::string::npos && value.empty()) {
          return bad("''", "give auto, true or false");
        }
        // What our console output of the library's reporter reads: colour
        // (auto: where the standard output is a terminal) and a table of
        // the counters.
        if (flag == "--benchmark_color") o.color = value == "auto" ? isatty(STDOUT_FILENO) == 1 : truthy(value);
        if (flag == "--benchmark_counters_tabular") o.counters_tabular = truthy(value);
        o.library_flags.push_back(argv[k]);
      }
      continue;
    }
    std::optional<std::string> attached;  // the value of --option=value
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      attached = arg.substr(eq + 1);
      arg.resize(eq);
    }
    if (arg == "--help" || arg == "-h" || arg == "--csv" || arg == "--opencl-list") {
      if (attached) {
        std::fprintf(stderr, "vortrace-bench: %s takes no value\n", arg.c_str());
        return {};
      }
      (arg == "--csv" ? o.csv : arg == "--opencl-list" ? o.opencl_list : o.help) = true;
      continue;
    }
    if (!one_of(arg, {"-n", "--workers", "--modes", "--particles", "--frames", "--json", "--opencl-device",
                      "--opencl-local"})) {
      std::fprintf(stderr, "vortrace-bench: unknown option %s (see --help)\n", printable(arg).c_str());
      return {};
    }
    if (!attached && k + 1 == argc) {
      std::fprintf(stderr, "vortrace-bench: %s needs a value\n", arg.c_str());
      return {};
    }
    const std::string v = attached ? *attached : std::string(argv[++k]);
    if (arg == "-n") {
      const auto n = whole_number(v, 1, max_runs);
      if (!n) return bad(v, "give a whole number from 1 to " + std::to_string(max_runs));
      o.runs = *n;
    } else if (arg == "--particles") {
      o.particles.clear();
      for (const std::string& item : split(v)) {
        constexpr int block = run_parameters::threads_per_block;
        const auto n = whole_number(item, block, max_particles);
        if (!n || !run_parameters::whole_blocks(*n)) {
          return bad(v, "\"" + printable(item) + "\" is not a multiple of " + std::to_string(block) + " from " +
                            std::to_string(block) + " to " + std::to_string(max_particles));
        }
        o.particles.push_back(*n);
      }
      keep_first_of_each(o.particles);
    } else if (arg == "--opencl-device") {
      const auto n = whole_number(v, 0, 1000);
      if (!n) return bad(v, "give a device number from --opencl-list");
      o.opencl_device = *n;
    } else if (arg == "--opencl-local") {
      const auto n = whole_number(v, 1, 256);
      if (!n || (*n & (*n - 1)) != 0) return bad(v, "give a power of two from 1 to 256");
      o.opencl_local = *n;
    } else if (arg == "--json") {
      if (v.empty()) return bad("''", "give a file name (- for the standard output)");
      json_file = v;
    } else if (arg == "--workers") {
      o.workers.clear();
      for (const std::string& item : split(v)) {
        const auto n = whole_number(item, 1, cudaEmuMaxWorkers);
        if (!n) {
          return bad(v, "\"" + printable(item) + "\" is not a count from 1 to " + std::to_string(cudaEmuMaxWorkers));
        }
        o.workers.push_back(*n);
      }
    } else if (arg == "--modes") {
      o.modes.clear();
      for (const std::string& item : split(v)) {
        const mode_info* m = find_mode(item);
        if (m == nullptr) return bad(v, "unknown mode \"" + printable(item) + "\" (the modes: " + mode_names() + ")");
        o.modes.push_back(m->id);
      }
      keep_first_of_each(o.modes);
    } else {
      if (v.empty()) return bad("''", "give a folder for the frames");
      o.frames = v;
    }
  }
  if (o.modes.empty()) {
    for (const mode_info& m : modes()) {
      if (m.by_default) o.modes.push_back(m.id);
    }
  }
  if (json_file) o.results.push_back({*json_file, "json"});
  if (library_out) o.results.push_back({*library_out, library_out_format, o.counters_tabular});
  // A name for the standard output itself (/dev/stdout, /proc/self/fd/1,
  // or the file it was sent to) is the standard output: it then holds
  // nothing else.
  struct stat out {};
  const bool have_out = ::fstat(STDOUT_FILENO, &out) == 0;
  for (results_file& r : o.results) {
    struct stat named {};
    if (r.name != "-" && have_out && ::stat(r.name.c_str(), &named) == 0 && named.st_dev == out.st_dev &&
        named.st_ino == out.st_ino) {
      r.name = "-";
    }
  }
  const int on_stdout = static_cast<int>(o.csv) + static_cast<int>(o.library_format.has_value()) +
                        static_cast<int>(std::count_if(o.results.begin(), o.results.end(),
                                                       [](const results_file& r) { return r.name == "-"; }));
  if (on_stdout > 1) {
    std::fprintf(stderr, "vortrace-bench: only one of --csv, --benchmark_format and a results file of the "
                         "standard output can write it: give the results file a name\n");
    return {};
  }
  // --json and --benchmark_out naming one file (through a link, or a
  // relative and an absolute name) would leave it in one format only.
  if (o.results.size() == 2 && o.results[0].name != "-" && o.results[1].name != "-") {
    if (resolved_name(o.results[0].name) == resolved_name(o.results[1].name)) {
      std::fprintf(stderr, "vortrace-bench: --json and --benchmark_out name one file, %s: give each its own\n",
                   printable(o.results[1].name).c_str());
      return {};
    }
  }
  if (o.workers.empty()) o.workers = worker_sweep();
  std::sort(o.workers.begin(), o.workers.end());
  o.workers.erase(std::unique(o.workers.begin(), o.workers.end()), o.workers.end());
  return o;
}

}  // namespace vortrace::bench
