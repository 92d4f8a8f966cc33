// vortrace-bench: the whole run of 200 steps, timed in each mode and for a
// range of worker counts, for comparing machines.  See usage() below.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/baselines.h"
#include "device/kernels.h"
#include "device/runtime.h"
#include "driver/dispatch.h"
#include "driver/time_loop.h"
#include "dynamics/dynamics.h"
#include "output/bmp.h"
#include "output/plot.h"

#include "commit.h"  // VORTRACE_COMMIT, written by the build

namespace {

constexpr int nout = 5, picture = 512;
constexpr float dt = 0.01f;
constexpr int default_particles = 65536, max_particles = 1 << 26;
// How far the device positions may lie from the host's after 200 steps.
// They differ in the last bits of single-precision sines and divisions at
// every step, and the flow stretches those differences; a wrong formula
// moves most particles by 1e-3 or more.
constexpr double loose_tolerance = 1e-2;  // for every particle
constexpr double tight_tolerance = 1e-5;  // for all but far_share_allowed of them
constexpr double far_share_allowed = 0.01;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: vortrace-bench [options]\n"
               "\n"
               "Times the 200 steps of vortrace in each mode, after one warm-up run per mode\n"
               "and worker count, and prints min, median and max seconds, the nanoseconds per\n"
               "particle and step, the speed-up over the host path and the parallel efficiency\n"
               "(the time on one worker over the time on n workers, divided by n).  The runs of\n"
               "all modes and worker counts take turns, so that a slow spell of the machine\n"
               "falls on all of them alike; progress goes to the standard error stream.  It\n"
               "then checks that the device positions are the same bits for every worker count\n"
               "and loop, and lie near the host positions (all within %g, all but %g%% within\n"
               "%g); a failed check gives exit status 1.\n"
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
               "\n"
               "options (--option=value works too):\n"
               "  -n N              timed runs per mode and worker count (default 5)\n"
               "  --workers LIST    worker counts, such as 1,2,8 (default 1, 2, 4 ... and all\n"
               "                    the cores this process may use)\n"
               "  --modes LIST      modes to run, such as host,device (default all five)\n"
               "  --particles N     particles, a multiple of 256 up to %d (default %d)\n"
               "  --csv             print only the table, as CSV with a header row, on the\n"
               "                    standard output; everything else on the standard error\n"
               "  --frames DIR      also write every run's 41 frames, into DIR/<mode>-<workers>\n"
               "  --help            print this and exit\n",
               loose_tolerance, 100 * far_share_allowed, tight_tolerance, max_particles,
               default_particles);
}

enum class mode { host, floor, device, loop, vector_loop };
constexpr const char* mode_names[] = {"host", "floor", "device", "loop", "vector-loop"};
const char* name_of(mode m) { return mode_names[static_cast<int>(m)]; }
bool has_workers(mode m) { return m != mode::host && m != mode::floor; }

struct options {
  int runs = 5;
  int particles = default_particles;
  std::vector<int> workers;
  std::vector<mode> modes{mode::host, mode::floor, mode::device, mode::loop, mode::vector_loop};
  bool csv = false;
  std::string frames;
};

std::optional<int> whole_number(const std::string& text, int low, int high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) return {};
  return static_cast<int>(value);
}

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

// The options, or a message on the standard error stream and no value.
std::optional<options> parse(int argc, char** argv) {
  options o;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    std::optional<std::string> attached;  // the value of --option=value
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      attached = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const auto value = [&]() -> std::optional<std::string> {
      if (attached) return attached;
      if (k + 1 < argc) return std::string(argv[++k]);
      std::fprintf(stderr, "vortrace-bench: %s needs a value\n", arg.c_str());
      return {};
    };
    const auto bad = [&](const std::string& v, const std::string& why) {
      std::fprintf(stderr, "vortrace-bench: %s %s: %s\n", arg.c_str(), v.c_str(), why.c_str());
      return std::nullopt;
    };
    const bool takes_value = arg == "-n" || arg == "--workers" || arg == "--modes" ||
                             arg == "--particles" || arg == "--frames";
    if (attached && !takes_value) {
      std::fprintf(stderr, "vortrace-bench: %s takes no value\n", arg.c_str());
      return {};
    }
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (arg == "--csv") {
      o.csv = true;
    } else if (!takes_value) {
      std::fprintf(stderr, "vortrace-bench: unknown option %s (see --help)\n", arg.c_str());
      return {};
    } else {
      const auto v = value();
      if (!v) return {};
      if (arg == "-n") {
        const auto n = whole_number(*v, 1, 1000);
        if (!n) return bad(*v, "give a whole number from 1 to 1000");
        o.runs = *n;
      } else if (arg == "--particles") {
        const auto n = whole_number(*v, 256, max_particles);
        if (!n || *n % 256 != 0)
          return bad(*v, "give a multiple of 256 from 256 to " + std::to_string(max_particles));
        o.particles = *n;
      } else if (arg == "--workers") {
        o.workers.clear();
        for (const std::string& item : split(*v)) {
          const auto n = whole_number(item, 1, cudaEmuMaxWorkers);
          if (!n) {
            return bad(*v, "\"" + item + "\" is not a count from 1 to " +
                               std::to_string(cudaEmuMaxWorkers));
          }
          o.workers.push_back(*n);
        }
      } else if (arg == "--modes") {
        o.modes.clear();
        for (const std::string& item : split(*v)) {
          const auto* found = std::find(std::begin(mode_names), std::end(mode_names), item);
          if (found == std::end(mode_names)) return bad(*v, "unknown mode \"" + item + "\"");
          o.modes.push_back(static_cast<mode>(found - std::begin(mode_names)));
        }
        keep_first_of_each(o.modes);
      } else {
        o.frames = *v;
      }
    }
  }
  if (o.workers.empty()) o.workers = worker_sweep();
  std::sort(o.workers.begin(), o.workers.end());
  o.workers.erase(std::unique(o.workers.begin(), o.workers.end()), o.workers.end());
  return o;
}

// Says on the standard error stream which run is being timed: one line
// that rewrites itself on a terminal, plain lines otherwise.
class progress {
 public:
  explicit progress(int total) : total_(total), terminal_(isatty(STDERR_FILENO) == 1) {}
  void next(const char* what, int workers, int round, int rounds) {
    ++done_;
    const char* end = terminal_ ? "\033[K\r" : "\n";
    const int left = total_ - done_;
    std::fprintf(stderr, "timing %s, %d worker%s: ", what, workers, workers == 1 ? "" : "s");
    if (round < 0) {
      std::fprintf(stderr, "warm-up");
    } else {
      std::fprintf(stderr, "run %d of %d", round + 1, rounds);
    }
    std::fprintf(stderr, " (%d run%s left)%s", left, left == 1 ? "" : "s", end);
    std::fflush(stderr);
  }
  void finish() {
    if (terminal_) std::fprintf(stderr, "\033[K");
  }

 private:
  int total_, done_ = 0;
  bool terminal_;
};

struct run_result {
  double seconds = 0;
  std::vector<float> x, y;  // the positions after the last step
  bool frames_written = true;
  int workers_started = 0;  // device mode: the workers the runtime started
  double floor_sum = 0;     // the floor's results, so that none is left out
};

// One run of the 200 steps; frames into frames_dir unless it is empty.
run_result run_once(mode m, int workers, int np, const std::string& frames_dir) {
  run_result result;
  const int use_gpu = m == mode::device ? 1 : 0;
  if (m == mode::device) {
    cudaEmuSetWorkerCount(workers);
    result.workers_started = cudaEmuWorkerCount();
  }
  float *x, *y, *xn, *yn;
  if (!alloc_particles(use_gpu, np, &x, &y, &xn, &yn) || !init_particles(use_gpu, np, x, y)) {
    std::exit(1);
  }
  // The frames as the program writes them, the first before the timed
  // steps, the last before the clock stops.
  std::optional<frame_writer> frames;
  const auto plot = [&](int frame, const float* px, const float* py) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%03d.bmp", frame);
    frames->plot(use_gpu, np, px, py, picture, picture, (frames_dir + name).c_str());
  };
  if (!frames_dir.empty()) {
    frames.emplace((frames_dir + "/Seismic.pal").c_str());
    plot(0, x, y);
    result.frames_written &= frames->finish();
  }

  particle_arrays a{x, y, xn, yn};
  time_loop_hooks hooks;
  if (m == mode::loop || m == mode::vector_loop) {
    start_loop_threads(workers);
    const auto loop = m == mode::loop ? plain_loop_ppush4 : vector_loop_ppush4;
    hooks.step = [loop, workers, np](const particle_arrays& p, float t, float h) {
      loop(workers, np, p.x, p.y, p.xn, p.yn, t, h);
    };
  }
  if (!frames_dir.empty()) hooks.frame = [&](int frame, const particle_arrays& p) { plot(frame, p.x, p.y); };

  cudaThreadSynchronize();
  const auto start = std::chrono::steady_clock::now();
  if (m == mode::floor) {
    for (int step = 0; step < 200; ++step) result.floor_sum += libm_floor(np, x, y);
  } else {
    time_loop(use_gpu, np, a, dt, nout, hooks);
  }
  if (frames) result.frames_written &= frames->finish();
  cudaThreadSynchronize();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (m == mode::loop || m == mode::vector_loop) stop_loop_threads();

  result.x.resize(static_cast<std::size_t>(np));
  result.y.resize(static_cast<std::size_t>(np));
  const std::size_t bytes = static_cast<std::size_t>(np) * sizeof(float);
  if (use_gpu > 0) {
    cudaMemcpy(result.x.data(), a.x, bytes, cudaMemcpyDeviceToHost);
    cudaMemcpy(result.y.data(), a.y, bytes, cudaMemcpyDeviceToHost);
  } else {
    std::memcpy(result.x.data(), a.x, bytes);
    std::memcpy(result.y.data(), a.y, bytes);
  }
  free_particles(use_gpu, a.x, a.y, a.xn, a.yn);
  return result;
}

// A folder for a run's frames, with the built-in palette; empty when none
// was asked for.
std::string frames_folder(const options& o, mode m, int workers) {
  if (o.frames.empty() || m == mode::floor) return {};
  const std::filesystem::path dir =
      std::filesystem::path(o.frames) / (std::string(name_of(m)) + "-" + std::to_string(workers));
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error || !write_palette_file((dir / "Seismic.pal").c_str())) {
    std::fprintf(stderr, "vortrace-bench: cannot write frames into %s: %s\n", dir.c_str(),
                 error ? error.message().c_str() : std::strerror(errno));
    std::exit(1);
  }
  return dir.string();
}

struct row {
  mode m;
  int workers;
  std::vector<double> seconds;  // sorted
  run_result last;
  int fewest_started = 0;  // device mode: the fewest workers any run had

  double median() const {
    const std::size_t n = seconds.size();
    return n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  }
  bool short_of_workers() const { return m == mode::device && fewest_started < workers; }
};

// Times every mode and worker count of the options.  The runs take turns,
// one of each row in every round, so that a slow spell of the machine falls
// on all rows alike rather than on the one that happens to run then.
std::vector<row> measure(const options& o) {
  std::vector<row> rows;
  for (mode m : o.modes) {
    if (!has_workers(m)) {
      rows.push_back(row{m, 1, {}, {}, 1});
      continue;
    }
    for (int workers : o.workers) rows.push_back(row{m, workers, {}, {}, workers});
  }
  std::vector<std::string> dirs;
  for (const row& r : rows) dirs.push_back(frames_folder(o, r.m, r.workers));
  progress shown(static_cast<int>(rows.size()) * (o.runs + 1));
  for (int k = -1; k < o.runs; ++k) {  // round -1 is the warm-up
    for (std::size_t i = 0; i < rows.size(); ++i) {
      row& r = rows[i];
      shown.next(name_of(r.m), r.workers, k, o.runs);
      r.last = run_once(r.m, r.workers, o.particles, dirs[i]);
      if (r.m == mode::device) r.fewest_started = std::min(r.fewest_started, r.last.workers_started);
      if (k >= 0) r.seconds.push_back(r.last.seconds);
    }
  }
  shown.finish();
  for (row& r : rows) std::sort(r.seconds.begin(), r.seconds.end());
  return rows;
}

std::string first_line_with(const char* file, const char* key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      const std::size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown";
}

// What the figures were measured on; on the standard error stream with --csv.
void print_header(const options& o) {
  std::FILE* out = o.csv ? stderr : stdout;
  std::fprintf(out, "vortrace-bench: %d particles, 200 steps, %d timed runs each\n", o.particles,
               o.runs);
  std::fprintf(out, "machine: %d cores, %s\n", cudaEmuCoreCount(),
               first_line_with("/proc/cpuinfo", "model name").c_str());
  std::fprintf(out, "built by: %s %s, from commit %s; warps in vector lanes: %s\n\n",
#if defined(__clang__)
               "clang",
#else
               "g++",
#endif
               __VERSION__, VORTRACE_COMMIT,
               vortrace::kernels::warp_lanes_supported() ? "yes (AVX2 with FMA)" : "no (no AVX2 with FMA)");
  std::fflush(out);
}

void print_table(const options& o, const std::vector<row>& rows) {
  const row* host = nullptr;
  for (const row& r : rows) {
    if (r.m == mode::host) host = &r;
  }
  const auto one_worker = [&](const row& r) -> const row* {
    for (const row& s : rows) {
      if (s.m == r.m && s.workers == 1) return &s;
    }
    return nullptr;
  };
  if (o.csv) {
    std::printf("mode,workers,runs,min_s,median_s,max_s,ns_per_particle_step,speedup_over_host,"
                "parallel_efficiency,workers_started\n");
  } else {
    std::printf("%-11s %7s %9s %9s %9s %9s %9s %11s\n", "mode", "workers", "min s", "median s",
                "max s", "ns/p.step", "speed-up", "efficiency");
  }
  bool any_short = false;
  for (const row& r : rows) {
    const double speedup = host != nullptr ? host->median() / r.median() : NAN;
    const row* single = has_workers(r.m) ? one_worker(r) : nullptr;
    const double efficiency = single != nullptr ? single->median() / (r.median() * r.workers) : NAN;
    const double per_step = r.median() / (200.0 * o.particles) * 1e9;
    if (o.csv) {
      std::printf("%s,%d,%zu,%.6f,%.6f,%.6f,%.3f,", name_of(r.m), r.workers, r.seconds.size(),
                  r.seconds.front(), r.median(), r.seconds.back(), per_step);
      if (!std::isnan(speedup)) std::printf("%.3f", speedup);
      std::printf(",");
      if (!std::isnan(efficiency)) std::printf("%.3f", efficiency);
      std::printf(",%d\n", r.fewest_started);
      continue;
    }
    std::printf("%-11s %7d %9.3f %9.3f %9.3f %9.2f ", name_of(r.m), r.workers, r.seconds.front(),
                r.median(), r.seconds.back(), per_step);
    if (std::isnan(speedup)) {
      std::printf("%9s ", "-");
    } else {
      std::printf("%8.2fx ", speedup);
    }
    if (std::isnan(efficiency)) {
      std::printf("%11s", "-");
    } else {
      std::printf("%10.0f%%", 100 * efficiency);
    }
    if (r.short_of_workers()) {
      std::printf("  * only %d workers started", r.fewest_started);
      any_short = true;
    }
    std::printf("\n");
  }
  if (any_short) {
    std::printf("\n* the system would not start every worker asked for: that row measures fewer\n");
  }
}

// The checks of the results; false when one fails.
bool check(const options& o, const std::vector<row>& rows) {
  bool ok = true;
  const row* reference = nullptr;
  const row* host = nullptr;
  for (const row& r : rows) {
    if (r.m == mode::host) host = &r;
    if (r.m == mode::device && reference == nullptr) reference = &r;
  }
  if (reference == nullptr) {
    for (const row& r : rows) {
      if (r.m == mode::loop || r.m == mode::vector_loop) reference = reference ? reference : &r;
    }
  }
  std::FILE* out = o.csv ? stderr : stdout;
  for (const row& r : rows) {
    if (!r.last.frames_written) {
      std::fprintf(out, "check failed: frames of %s with %d workers not written\n", name_of(r.m),
                   r.workers);
      ok = false;
    }
  }
  if (reference == nullptr) return ok;
  for (const row& r : rows) {
    if (!has_workers(r.m)) continue;
    if (r.last.x != reference->last.x || r.last.y != reference->last.y) {
      std::fprintf(out, "check failed: %s positions with %d workers differ from %s's with %d\n",
                   name_of(r.m), r.workers, name_of(reference->m), reference->workers);
      ok = false;
    }
  }
  if (ok) {
    std::fprintf(out, "check: the kernel's positions are the same bits for every worker count and loop\n");
  }
  if (host != nullptr) {
    // Every particle within the loose bound, and nearly all within the tight one.
    double worst = 0;
    int far = 0;
    for (int i = 0; i < o.particles; ++i) {
      const double d = std::max(std::fabs(double{host->last.x[i]} - reference->last.x[i]),
                                std::fabs(double{host->last.y[i]} - reference->last.y[i]));
      worst = std::max(worst, d);
      far += d > tight_tolerance;
    }
    const double far_share = static_cast<double>(far) / o.particles;
    const bool close = worst <= loose_tolerance && far_share <= far_share_allowed;
    std::fprintf(out,
                 "check%s: the kernel's positions lie within %.1e of the host's (at most %g), and "
                 "%.2f%% of them farther than %g (at most %g%%)\n",
                 close ? "" : " failed", worst, loose_tolerance, 100 * far_share, tight_tolerance,
                 100 * far_share_allowed);
    ok = ok && close;
  }
  return ok;
}

// The ratios that the benchmark is read for, where its rows give them.
void print_ratios(const std::vector<row>& rows) {
  const auto median_of = [&](mode m, int workers) -> double {
    for (const row& r : rows) {
      if (r.m == m && (workers == 0 || r.workers == workers)) return r.median();
    }
    return NAN;
  };
  std::printf("\n");
  const double floor_ratio = median_of(mode::host, 0) / median_of(mode::floor, 0);
  if (!std::isnan(floor_ratio)) std::printf("the host path takes %.2f times its floor\n", floor_ratio);
  for (const row& r : rows) {
    if (r.m != mode::device) continue;
    const double loop = median_of(mode::loop, r.workers), vector = median_of(mode::vector_loop, r.workers);
    if (std::isnan(loop) && std::isnan(vector)) continue;
    std::printf("device on %2d worker%s takes", r.workers, r.workers == 1 ? "" : "s");
    if (!std::isnan(loop)) std::printf(" %.2f times loop", r.median() / loop);
    if (!std::isnan(loop) && !std::isnan(vector)) std::printf(",");
    if (!std::isnan(vector)) std::printf(" %.2f times vector-loop", r.median() / vector);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<options> o = parse(argc, argv);
  if (!o) return 2;
  keep_frame_memory();  // as the program does
  print_header(*o);
  const std::vector<row> rows = measure(*o);
  print_table(*o, rows);
  if (!o->csv) print_ratios(rows);
  if (!o->csv) std::printf("\n");
  const bool ok = check(*o, rows);
  if (!o->csv) std::fflush(stdout);
  return ok ? 0 : 1;
}
