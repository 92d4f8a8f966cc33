// vortrace-bench's options: the usage text and the parsing of the command line.
#include "bench/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "bench/checks.h"
#include "bench/reference_loops.h"
#include "bench/results.h"
#include "device/runtime/runtime.h"

namespace vortrace::bench {
namespace {

constexpr const char* mode_names[] = {"host",   "floor",  "device", "loop",     "vector-loop",
                                      "opencl", "launch", "bound",  "fork-join"};

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
    items.push_back(list.substr(start, comma - start));
  items.push_back(list.substr(start));
  return items;
}

template <typename T>
void keep_first_of_each(std::vector<T>& items) {
  std::vector<T> kept;
  for (const T& item : items) {
    if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(item);
  }
  items = kept;
}

// A level for the rank test: a decimal number above 0 and below 1.
std::optional<double> level(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return {};
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !(value > 0 && value < 1)) return {};
  return value;
}

}  // namespace

const char* name_of(mode m) { return mode_names[static_cast<int>(m)]; }
bool has_workers(mode m) { return m != mode::host && m != mode::floor; }
bool steps_particles(mode m) { return !per_launch(m); }
bool per_launch(mode m) { return m == mode::launch || m == mode::fork_join; }

std::optional<int> whole_number(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return {};
  }
  const int value = std::atoi(text.c_str());
  if (value < low || value > high) return {};
  return value;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: vortrace-bench [options]\n"
               "       vortrace-bench --compare OLD.json --against NEW.json [--alpha A]\n"
               "\n"
               "Times the 200 steps of vortrace in each mode, after one warm-up run per mode\n"
               "and worker count, and prints min, median and max seconds, the nanoseconds per\n"
               "particle and step, the speed-up over the host path and the parallel efficiency\n"
               "(the time on one worker over the time on n workers, divided by n).  Each row\n"
               "is a benchmark of Google Benchmark's, named like\n"
               "device/workers:15/particles:65536, one iteration a repetition, its time the\n"
               "steps' own; the library runs the repetitions of all rows in a random order,\n"
               "so that a slow spell of the machine falls on all of them alike; progress goes\n"
               "to the standard error stream.  It then checks that the device positions are\n"
               "the same bits for every worker count, loop and bound, and lie near the host\n"
               "positions (all within %g, all but %g%% within %g); a failed check gives exit\n"
               "status 1.\n"
               "\n"
               "A row is marked noisy (~) when half of its runs or more lie farther than %.0f%%\n"
               "from its median (its median absolute deviation), or when other processes kept\n"
               "busy, on average over its runs, more of the processors this process may use\n"
               "than its workers left free (more than half a processor when the workers take\n"
               "them all; steal time counts): its median is not to be trusted, and the run\n"
               "ends by naming the rows to re-run.  More workers than the cores this process\n"
               "may use give a warning.\n"
               "\n"
               "modes:\n"
               "  host         the host integrator, one particle after the other\n"
               "  floor        the C library calls the host path must make (8 sine-cosine\n"
               "               pairs per particle and step) and nothing else: its floor\n"
               "  device       the kernel on the emulated device\n"
               "  loop         the kernel as a plain OpenMP loop, one particle at a time\n"
               "  vector-loop  the kernel as a plain OpenMP loop, a warp of 32 particles at a\n"
               "               time in vector lanes (AVX2 with FMA; elsewhere as loop): the\n"
               "               yardstick for the emulation's own overhead\n"
               "  bound        the machine's bound: N threads, each on a core of its own with\n"
               "               a slice of its own, step their slices in vector lanes all at\n"
               "               once with no launch and no sharing; the row's time is what a\n"
               "               split of the particles by each thread's measured rate would\n"
               "               take.  The device rows then show their time over it.  No\n"
               "               bound of more threads than the cores this process may use\n"
               "  launch       an empty kernel over the step's grid on the emulated device,\n"
               "               200 launches: a launch's own cost, in microseconds a launch\n"
               "  fork-join    the machine's floor under a launch: 200 times, a number\n"
               "               published to N-1 spinning threads, each bound to a core of\n"
               "               its own, and a store of each seen; in microseconds a round.\n"
               "               No row of more threads than the cores this process may use\n"
               "  opencl       the kernel as an OpenCL C kernel, one work-item per particle,\n"
               "               on the machine's OpenCL platform (PoCL on a CPU): an enqueue\n"
               "               and a finish a step; N workers are a part of the device with N\n"
               "               compute units.  Never writes frames.  Where no platform is\n"
               "               found it is reported as unavailable and the other modes run\n"
               "  (bound, launch, fork-join and opencl are not among the default modes)\n"
               "\n"
               "options (--option=value works too; numbers are decimal digits only):\n"
               "  -n N              timed runs per mode and worker count (default 5)\n"
               "  --workers LIST    worker counts, such as 1,2,8 (default 1, 2, 4 ... and all\n"
               "                    the cores this process may use)\n"
               "  --modes LIST      modes to run, such as host,device (default the first five)\n"
               "  --particles LIST  particle counts, such as 65536,1048576: multiples of 256\n"
               "                    up to %d (default %d); the rows of all sizes take turns\n"
               "  --csv             print only the table, as CSV with a header row, on the\n"
               "                    standard output; everything else on the standard error.\n"
               "                    The columns are the same whatever the options\n"
               "  --json FILE       also write the results to FILE (- or a name of the standard\n"
               "                    output, which then holds nothing else; not with --csv)\n"
               "                    as Google Benchmark's JSON reporter writes them: the\n"
               "                    library's context with ours (compiler, commit, cores\n"
               "                    allowed, vector path, OpenCL device, the checks), an\n"
               "                    entry a timed run and the aggregates of each row, the\n"
               "                    row's figures as counters on them.  A regular FILE, or\n"
               "                    the one a link leads to, is written whole at the end or\n"
               "                    not at all\n"
               "  --compare FILE    compare every row with the same row of FILE, results of an\n"
               "                    earlier run in that layout: the new median over the old,\n"
               "                    the change in per cent, and a Mann-Whitney U test of the\n"
               "                    raw times (p below the level: faster or slower; else the\n"
               "                    same within the noise; \"too few runs\" where the runs a\n"
               "                    side cannot reach the level at all), then the geometric\n"
               "                    mean of the ratios.  FILE is checked before any run\n"
               "  --against FILE    with --compare: compare FILE with it and run nothing\n"
               "  --alpha A         the level of the test, above 0 and below 1 (default %g)\n"
               "  --opencl-list     list the OpenCL platforms' devices, numbered, and exit\n"
               "  --opencl-device N the device the opencl mode runs on (default 0); one that\n"
               "                    does not exist is an error\n"
               "  --opencl-local N  work-items a work-group in the opencl mode, a power of two\n"
               "                    from 1 to 256 (default 64)\n"
               "  --frames DIR      also write every run's 41 frames, into DIR/<mode>-<workers>\n"
               "                    (DIR/<mode>-<workers>-<particles> for several sizes); a\n"
               "                    missing DIR is made, and named once on the standard error\n"
               "  --help            print this and exit\n"
               "\n"
               "Google Benchmark's own flags work too, after ours: --benchmark_filter=REGEX\n"
               "runs the rows whose names match, --benchmark_repetitions=N is -n,\n"
               "--benchmark_enable_random_interleaving=false runs each row's repetitions in a\n"
               "row, --benchmark_out=FILE and --benchmark_out_format keep the library's own\n"
               "file, --benchmark_format=console|json|csv shows the library's reporter on the\n"
               "standard output (our table then goes to the standard error stream), and\n"
               "--benchmark_list_tests=true lists the rows.\n"
               "\n"
               "VORTRACE_TRACE=FILE writes a timeline of the runs' threads (every launch,\n"
               "chunk, wait, copy and frame) as FILE in the Trace Event Format, for\n"
               "Perfetto, chrome://tracing or tools/plot_trace.py; a FILE that cannot be\n"
               "written is said at once, the runs go on, and the exit status is 1.\n"
               "\n"
               "exit status: 0 all went well; 1 a check failed, the results could not be\n"
               "written, or the system refused memory or threads; 2 a bad option, a --json\n"
               "file that cannot be written, a --compare file that cannot be read or is not\n"
               "results, no row in common with it, no row that --benchmark_filter matched, or\n"
               "an OpenCL device that does not exist; 3 with --compare, some row got slower\n"
               "beyond the noise (and every check passed); 4 with --compare, no row got\n"
               "slower, but some row had too few runs to tell.\n",
               loose_tolerance, 100 * far_share_allowed, tight_tolerance, 100 * noisy_spread,
               max_particles, default_particles, default_alpha);
}

std::optional<options> parse(int argc, char** argv) {
  options o;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    // Google Benchmark's own flags go to the library, which checks them;
    // the ones that bear on what we print are read here too.
    if (arg.rfind("--benchmark_", 0) == 0) {
      const std::size_t eq = arg.find('=');
      const std::string flag = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
      if (flag == "--benchmark_repetitions") {
        const auto n = whole_number(value, 1, 1000);
        if (!n) {
          std::fprintf(stderr, "vortrace-bench: %s: give --benchmark_repetitions=N, N from 1 to 1000\n", arg.c_str());
          return {};
        }
        o.runs = *n;
      } else if (flag == "--benchmark_format") {
        if (value != "console" && value != "json" && value != "csv") {
          std::fprintf(stderr, "vortrace-bench: %s: give --benchmark_format=console, json or csv\n", arg.c_str());
          return {};
        }
        o.library_format = value;
      }
      o.library_flags.push_back(arg);
      continue;
    }
    std::optional<std::string> attached;  // the value of --option=value
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      attached = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const auto bad = [&](const std::string& v, const std::string& why) {
      std::fprintf(stderr, "vortrace-bench: %s %s: %s\n", arg.c_str(), v.c_str(), why.c_str());
      return std::nullopt;
    };
    const bool takes_value = arg == "-n" || arg == "--workers" || arg == "--modes" ||
                             arg == "--particles" || arg == "--frames" || arg == "--json" ||
                             arg == "--compare" || arg == "--against" || arg == "--alpha" ||
                             arg == "--opencl-device" || arg == "--opencl-local";
    if (arg == "--help" || arg == "-h" || arg == "--csv" || arg == "--opencl-list") {
      if (attached) {
        std::fprintf(stderr, "vortrace-bench: %s takes no value\n", arg.c_str());
        return {};
      }
      (arg == "--csv" ? o.csv : arg == "--opencl-list" ? o.opencl_list : o.help) = true;
      continue;
    }
    if (!takes_value) {
      std::fprintf(stderr, "vortrace-bench: unknown option %s (see --help)\n", arg.c_str());
      return {};
    }
    if (!attached && k + 1 == argc) {
      std::fprintf(stderr, "vortrace-bench: %s needs a value\n", arg.c_str());
      return {};
    }
    const std::string v = attached ? *attached : std::string(argv[++k]);
    if (arg == "-n") {
      const auto n = whole_number(v, 1, 1000);
      if (!n) return bad(v, "give a whole number from 1 to 1000");
      o.runs = *n;
    } else if (arg == "--particles") {
      o.particles.clear();
      for (const std::string& item : split(v)) {
        const auto n = whole_number(item, 256, max_particles);
        if (!n || *n % 256 != 0) {
          return bad(v, "\"" + item + "\" is not a multiple of 256 from 256 to " +
                            std::to_string(max_particles));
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
    } else if (arg == "--alpha") {
      const auto a = level(v);
      if (!a) return bad(v, "give a level above 0 and below 1, such as 0.05");
      o.alpha = *a;
    } else if (arg == "--json" || arg == "--compare" || arg == "--against") {
      if (v.empty()) return bad("''", "give a file name (- for the standard output)");
      (arg == "--json" ? o.json_file : arg == "--compare" ? o.compare_file : o.against_file) = v;
    } else if (arg == "--workers") {
      o.workers.clear();
      for (const std::string& item : split(v)) {
        const auto n = whole_number(item, 1, cudaEmuMaxWorkers);
        if (!n) return bad(v, "\"" + item + "\" is not a count from 1 to " + std::to_string(cudaEmuMaxWorkers));
        o.workers.push_back(*n);
      }
    } else if (arg == "--modes") {
      o.modes.clear();
      for (const std::string& item : split(v)) {
        const auto* found = std::find(std::begin(mode_names), std::end(mode_names), item);
        if (found == std::end(mode_names)) return bad(v, "unknown mode \"" + item + "\"");
        o.modes.push_back(static_cast<mode>(found - std::begin(mode_names)));
      }
      keep_first_of_each(o.modes);
    } else {
      if (v.empty()) return bad("''", "give a folder for the frames");
      o.frames = v;
    }
  }
  // A name for the standard output itself (/dev/stdout, /proc/self/fd/1,
  // or the file it was sent to) is the standard output: it then holds
  // nothing else.
  struct stat named {}, out {};
  if (o.json_file && *o.json_file != "-" && ::stat(o.json_file->c_str(), &named) == 0 &&
      ::fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev && named.st_ino == out.st_ino) {
    o.json_file = "-";
  }
  if ((o.csv || o.json_file == "-") && o.library_format) {
    std::fprintf(stderr, "vortrace-bench: --benchmark_format writes the standard output, and so would %s\n",
                 o.csv ? "--csv" : "--json -");
    return {};
  }
  if (o.csv && o.json_file == "-") {
    std::fprintf(stderr, "vortrace-bench: --csv and --json - would both write the standard output: "
                         "give --json a file name\n");
    return {};
  }
  if (o.against_file && !o.compare_file) {
    std::fprintf(stderr, "vortrace-bench: --against compares with the file of --compare: give both\n");
    return {};
  }
  if (o.workers.empty()) o.workers = worker_sweep();
  std::sort(o.workers.begin(), o.workers.end());
  o.workers.erase(std::unique(o.workers.begin(), o.workers.end()), o.workers.end());
  return o;
}

}  // namespace vortrace::bench
