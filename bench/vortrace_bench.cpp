// vortrace-bench: the whole run of 200 steps, timed in each mode and for a
// range of worker counts, for comparing machines.  See usage() below.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/reference_loops.h"
#include "bench/results.h"
#if defined(VORTRACE_OPENCL)
#include "bench/opencl_step.h"
#endif
#include "device/kernels.h"
#include "device/runtime.h"
#include "driver/dispatch.h"
#include "driver/time_loop.h"
#include "dynamics/dynamics.h"
#include "output/bmp.h"
#include "output/plot.h"

#include "commit.h"  // VORTRACE_COMMIT, written by the build

namespace {

using vortrace::bench::json;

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
               "A row is marked noisy (~) when half of its runs or more lie farther than %.0f%%\n"
               "from its median (its median absolute deviation), or when other processes kept\n"
               "busy, on average over its runs, more of the machine's processors than its\n"
               "workers left free (more than half a processor when the workers take them all;\n"
               "steal time counts): its median is not to be trusted, and the run ends by\n"
               "naming the rows to re-run.  More workers than the cores this process may use\n"
               "give a warning.\n"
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
               "  launch       an empty kernel over the step's grid on the emulated device,\n"
               "               200 launches: a launch's own cost, in microseconds a launch\n"
               "               (not among the default modes)\n"
               "  opencl       the kernel as an OpenCL C kernel, one work-item per particle,\n"
               "               on the machine's OpenCL platform (PoCL on a CPU): an enqueue\n"
               "               and a finish a step; N workers are a part of the device with N\n"
               "               compute units.  Not among the default modes, and never\n"
               "               writes frames.  Where no platform is found it is reported as\n"
               "               unavailable, with the reason, and the other modes run\n"
               "\n"
               "options (--option=value works too):\n"
               "  -n N              timed runs per mode and worker count (default 5)\n"
               "  --workers LIST    worker counts, such as 1,2,8 (default 1, 2, 4 ... and all\n"
               "                    the cores this process may use)\n"
               "  --modes LIST      modes to run, such as host,device (default all five)\n"
               "  --particles LIST  particle counts, such as 65536,1048576: multiples of 256\n"
               "                    up to %d (default %d); the rows of all sizes take turns\n"
               "  --csv             print only the table, as CSV with a header row, on the\n"
               "                    standard output; everything else on the standard error\n"
               "  --json FILE       also write the results as one JSON document to FILE (- for\n"
               "                    the standard output, which then holds nothing else): the\n"
               "                    context (date, host, CPU, cores, compiler, build, commit,\n"
               "                    vector path, load average), every row with its raw times,\n"
               "                    statistics and rates, and the checks\n"
               "  --compare FILE    compare every row with the same row of FILE, a JSON\n"
               "                    document of an earlier run: the new median over the old,\n"
               "                    and a Mann-Whitney U test of the raw times (p < %.2f: faster\n"
               "                    or slower, else the same within the noise)\n"
               "  --opencl-list     list the OpenCL platforms' devices, numbered, and exit\n"
               "  --opencl-device N the device the opencl mode runs on (default 0)\n"
               "  --opencl-local N  work-items a work-group in the opencl mode, a power of two\n"
               "                    from 1 to 256 (default 64)\n"
               "  --frames DIR      also write every run's 41 frames, into DIR/<mode>-<workers>\n"
               "                    (DIR/<mode>-<workers>-<particles> for several sizes); a\n"
               "                    missing DIR is made, and named once on the standard error\n"
               "  --help            print this and exit\n"
               "\n"
               "exit status: 0 all went well; 1 a check failed, or the results could not be\n"
               "written; 2 a bad option, or a --json file that cannot be written or a --compare\n"
               "file that cannot be read; 3 with --compare, some row got slower beyond the\n"
               "noise (and every check passed).\n",
               loose_tolerance, 100 * far_share_allowed, tight_tolerance,
               100 * vortrace::bench::noisy_spread, max_particles, default_particles,
               vortrace::bench::alpha);
}

enum class mode { host, floor, device, loop, vector_loop, opencl, launch };
constexpr const char* mode_names[] = {"host", "floor", "device", "loop", "vector-loop", "opencl", "launch"};
const char* name_of(mode m) { return mode_names[static_cast<int>(m)]; }
bool has_workers(mode m) { return m != mode::host && m != mode::floor; }

struct options {
  int runs = 5;
  std::vector<int> particles{default_particles};
  std::vector<int> workers;
  std::vector<mode> modes{mode::host, mode::floor, mode::device, mode::loop, mode::vector_loop};
  bool csv = false;
  std::string frames;
  std::optional<std::string> json_file, compare_file;  // "-": the standard output
  int opencl_device = 0, opencl_local = 64;
  bool opencl_list = false;
  // Where the table and the lines around it go: the standard error stream
  // when the standard output carries CSV or JSON.
  std::FILE* text() const { return csv || json_file == "-" ? stderr : stdout; }
};

// Whether everything written to stream reached it; false after a message.
bool output_written(const char* what, std::FILE* stream) {
  if (std::fflush(stream) == 0 && !std::ferror(stream)) return true;
  std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", what, std::strerror(errno));
  return false;
}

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
                             arg == "--particles" || arg == "--frames" || arg == "--json" ||
                             arg == "--compare" || arg == "--opencl-device" || arg == "--opencl-local";
    if (attached && !takes_value) {
      std::fprintf(stderr, "vortrace-bench: %s takes no value\n", arg.c_str());
      return {};
    }
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(output_written("the standard output", stdout) ? 0 : 1);
    } else if (arg == "--csv") {
      o.csv = true;
    } else if (arg == "--opencl-list") {
      o.opencl_list = true;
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
        o.particles.clear();
        for (const std::string& item : split(*v)) {
          const auto n = whole_number(item, 256, max_particles);
          if (!n || *n % 256 != 0) {
            return bad(*v, "\"" + item + "\" is not a multiple of 256 from 256 to " +
                               std::to_string(max_particles));
          }
          o.particles.push_back(*n);
        }
        keep_first_of_each(o.particles);
      } else if (arg == "--opencl-device") {
        const auto n = whole_number(*v, 0, 1000);
        if (!n) return bad(*v, "give a device number from --opencl-list");
        o.opencl_device = *n;
      } else if (arg == "--opencl-local") {
        const auto n = whole_number(*v, 1, 256);
        if (!n || (*n & (*n - 1)) != 0) return bad(*v, "give a power of two from 1 to 256");
        o.opencl_local = *n;
      } else if (arg == "--json" || arg == "--compare") {
        if (v->empty()) return bad("''", "give a file name (- for the standard output)");
        (arg == "--json" ? o.json_file : o.compare_file) = *v;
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
        if (v->empty()) return bad("''", "give a folder for the frames");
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

// The processor time, in seconds, that the whole machine has spent busy
// (steal time included: the hypervisor's other guests) and that this
// process has spent, so far.
struct processor_time {
  double machine_busy = 0, self = 0;
};
processor_time processor_time_now() {
  processor_time t;
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal && cpu == "cpu") {
    t.machine_busy = (user + nice + system + irq + softirq + steal) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6; };
  t.self = seconds(self.ru_utime) + seconds(self.ru_stime);
  return t;
}

struct run_result {
  double seconds = 0;
  double others_busy = 0;  // processors kept busy by other processes, on average
  std::vector<float> x, y;  // the positions after the last step
  bool frames_written = true;
  int workers_started = 0;  // device mode: the workers the runtime started
  double floor_sum = 0;     // the floor's results, so that none is left out
};

#if defined(VORTRACE_OPENCL)
// The opencl mode's device, a part of it for each worker count (0: all of
// it), each with its kernel built once.
vortrace::bench::opencl_step* opencl_for(const options& o, int workers, std::string& error) {
  static std::map<int, std::unique_ptr<vortrace::bench::opencl_step>> parts;
  std::unique_ptr<vortrace::bench::opencl_step>& part = parts[workers];
  if (!part) part = vortrace::bench::opencl_step::open(o.opencl_device, workers, o.opencl_local, error);
  return part.get();
}
#endif

// Why the opencl mode cannot run here, or nothing when it can; context
// gets the device it runs on.
std::optional<std::string> opencl_unavailable(const options& o, json& context) {
#if defined(VORTRACE_OPENCL)
  std::string error;
  if (const vortrace::bench::opencl_step* s = opencl_for(o, 0, error)) {
    context["opencl"] = {{"device_number", o.opencl_device},
                         {"platform", s->device().platform},
                         {"device", s->device().name},
                         {"version", s->device().version},
                         {"compute_units", s->device().compute_units},
                         {"local_size", o.opencl_local}};
    return {};
  }
#else
  const std::string error = "this vortrace-bench was built without OpenCL (the build found no OpenCL "
                            "headers and loader: on Debian ocl-icd-opencl-dev and opencl-headers)";
#endif
  context["opencl"] = {{"unavailable", error}};
  return error;
}

// Lists the OpenCL devices; the exit status.
int list_opencl_devices() {
#if defined(VORTRACE_OPENCL)
  std::string error;
  const auto devices = vortrace::bench::opencl_devices(error);
  for (std::size_t k = 0; k < devices.size(); ++k) {
    const auto& d = devices[k];
    std::printf("%zu: %s, %s, %s, %u compute units\n", k, d.platform.c_str(), d.name.c_str(),
                d.version.c_str(), d.compute_units);
  }
  if (!devices.empty()) return output_written("the standard output", stdout) ? 0 : 1;
#else
  const std::string error = "this vortrace-bench was built without OpenCL";
#endif
  std::fprintf(stderr, "vortrace-bench: %s\n", error.c_str());
  return 1;
}

// Stops the benchmark when the opencl mode fails in the middle of a run.
[[noreturn]] void opencl_failed(const std::string& error) {
  std::fprintf(stderr, "vortrace-bench: the opencl mode failed: %s\n", error.c_str());
  std::exit(1);
}

// One run of the 200 steps; frames into frames_dir unless it is empty.
run_result run_once(const options& o, mode m, int workers, int np, const std::string& frames_dir) {
  run_result result;
  const int use_gpu = m == mode::device || m == mode::launch ? 1 : 0;
  if (use_gpu > 0) {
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
    frames.emplace((frames_dir + "/Seismic.pal").c_str(), false);  // no line a frame across the progress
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
  if (m == mode::launch) hooks.step = [np](const particle_arrays&, float, float) { empty_launch(np); };
#if defined(VORTRACE_OPENCL)
  // The positions live in the OpenCL device's buffers; the time loop's own
  // arrays are not touched.
  vortrace::bench::opencl_step* cl = nullptr;
  if (m == mode::opencl) {
    std::string error;
    cl = opencl_for(o, workers, error);
    if (cl == nullptr || !cl->load(np, x, y, error)) opencl_failed(error);
    result.workers_started = cl->compute_units();
    hooks.step = [cl](const particle_arrays&, float t, float h) {
      std::string why;
      if (!cl->step(t, h, why)) opencl_failed(why);
    };
  }
#else
  (void)o;
#endif

  cudaThreadSynchronize();
  const processor_time before = processor_time_now();
  const auto start = std::chrono::steady_clock::now();
  if (m == mode::floor) {
    for (int step = 0; step < 200; ++step) result.floor_sum += libm_floor(np, x, y);
  } else {
    time_loop(use_gpu, np, a, dt, nout, hooks);
  }
  if (frames) result.frames_written &= frames->finish();
  cudaThreadSynchronize();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const processor_time after = processor_time_now();
  result.others_busy = std::max(0.0, ((after.machine_busy - before.machine_busy) - (after.self - before.self)) /
                                         result.seconds);
  if (m == mode::loop || m == mode::vector_loop) stop_loop_threads();

  result.x.resize(static_cast<std::size_t>(np));
  result.y.resize(static_cast<std::size_t>(np));
  const std::size_t bytes = static_cast<std::size_t>(np) * sizeof(float);
  if (use_gpu > 0) {
    cudaMemcpy(result.x.data(), a.x, bytes, cudaMemcpyDeviceToHost);
    cudaMemcpy(result.y.data(), a.y, bytes, cudaMemcpyDeviceToHost);
#if defined(VORTRACE_OPENCL)
  } else if (cl != nullptr) {
    std::string error;
    if (!cl->read(result.x.data(), result.y.data(), error)) opencl_failed(error);
#endif
  } else {
    std::memcpy(result.x.data(), a.x, bytes);
    std::memcpy(result.y.data(), a.y, bytes);
  }
  free_particles(use_gpu, a.x, a.y, a.xn, a.yn);
  return result;
}

// A folder for a run's frames, with the built-in palette; empty when none
// was asked for.
std::string frames_folder(const options& o, mode m, int workers, int particles) {
  if (o.frames.empty() || m == mode::floor || m == mode::opencl || m == mode::launch) return {};
  std::string name = std::string(name_of(m)) + "-" + std::to_string(workers);
  if (o.particles.size() > 1) name += "-" + std::to_string(particles);
  const std::filesystem::path dir = std::filesystem::path(o.frames) / name;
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
  int particles;
  std::vector<double> seconds;  // in the order they ran
  std::vector<double> others_busy;  // of every timed run
  run_result last;
  int fewest_started = 0;  // device mode: the fewest workers any run had
  vortrace::bench::statistics stats{};
  double speedup = NAN, efficiency = NAN;  // over the host row, over one worker; NAN: no such row

  double median() const { return stats.median; }
  double others() const { return vortrace::bench::summarize(others_busy).median; }
  bool contended() const {
    return vortrace::bench::is_contended(others(), workers, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  }
  bool noisy() const { return vortrace::bench::is_noisy(seconds, contended()); }
  bool short_of_workers() const {
    return (m == mode::device || m == mode::opencl || m == mode::launch) && fewest_started < workers;
  }
};

// Times every mode and worker count of the options.  The runs take turns,
// one of each row in every round, so that a slow spell of the machine falls
// on all rows alike rather than on the one that happens to run then.
std::vector<row> measure(const options& o) {
  std::vector<row> rows;
  const auto add = [&](mode m, int workers, int particles) {
    row r{};
    r.m = m;
    r.workers = workers;
    r.particles = particles;
    r.fewest_started = workers;
    rows.push_back(std::move(r));
  };
  for (int particles : o.particles) {
    for (mode m : o.modes) {
      if (!has_workers(m)) {
        add(m, 1, particles);
        continue;
      }
      for (int workers : o.workers) add(m, workers, particles);
    }
  }
  if (!o.frames.empty() && !std::filesystem::exists(o.frames)) {
    std::fprintf(stderr, "vortrace-bench: making the folder %s for the frames\n", o.frames.c_str());
  }
  std::vector<std::string> dirs;
  for (const row& r : rows) dirs.push_back(frames_folder(o, r.m, r.workers, r.particles));
  progress shown(static_cast<int>(rows.size()) * (o.runs + 1));
  for (int k = -1; k < o.runs; ++k) {  // round -1 is the warm-up
    for (std::size_t i = 0; i < rows.size(); ++i) {
      row& r = rows[i];
      const std::string what = o.particles.size() > 1
                                   ? std::string(name_of(r.m)) + " at " + std::to_string(r.particles)
                                   : std::string(name_of(r.m));
      shown.next(what.c_str(), r.workers, k, o.runs);
      r.last = run_once(o, r.m, r.workers, r.particles, dirs[i]);
      if (r.m == mode::device || r.m == mode::opencl || r.m == mode::launch) {
        r.fewest_started = std::min(r.fewest_started, r.last.workers_started);
      }
      if (k >= 0) {
        r.seconds.push_back(r.last.seconds);
        r.others_busy.push_back(r.last.others_busy);
      }
    }
  }
  shown.finish();
  for (row& r : rows) r.stats = vortrace::bench::summarize(r.seconds);
  // Speed-up over the host row of the same size, efficiency over the row
  // of the same mode and size with one worker.
  for (row& r : rows) {
    for (const row& s : rows) {
      if (s.particles != r.particles) continue;
      if (r.m == mode::launch) continue;  // no step: neither applies
      if (s.m == mode::host) r.speedup = s.median() / r.median();
      if (has_workers(r.m) && s.m == r.m && s.workers == 1) {
        r.efficiency = s.median() / (r.median() * r.workers);
      }
    }
  }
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

// What the figures were measured on, for the header and the JSON document.
json context() {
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
      {"load_average", loads == 3 ? json{load[0], load[1], load[2]} : json(nullptr)},
  };
}

std::string load_text(const json& c) {
  if (c["load_average"].is_null()) return "unknown";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", c["load_average"][0].get<double>());
  return text;
}

void print_header(const options& o, const json& c) {
  std::FILE* out = o.text();
  std::string sizes;
  for (int n : o.particles) sizes += (sizes.empty() ? "" : ", ") + std::to_string(n);
  std::fprintf(out, "vortrace-bench: %s particles, 200 steps, %d timed runs each\n", sizes.c_str(),
               o.runs);
  std::fprintf(out, "machine: %s, %d cores allowed, %s, load average %s\n",
               c["host_name"].get<std::string>().c_str(), c["cores_allowed"].get<int>(),
               c["cpu"].get<std::string>().c_str(),
               load_text(c).c_str());
  std::fprintf(out, "built by: %s, from commit %s; warps in vector lanes: %s\n",
               c["compiler"].get<std::string>().c_str(), VORTRACE_COMMIT,
               c["vector_path"].get<std::string>().c_str());
  if (c.contains("opencl") && c["opencl"].contains("device")) {
    const json& cl = c["opencl"];
    std::fprintf(out, "opencl: device %d, %s, %s, %s, %d compute units, %d work-items a group\n",
                 cl["device_number"].get<int>(), cl["platform"].get<std::string>().c_str(),
                 cl["device"].get<std::string>().c_str(), cl["version"].get<std::string>().c_str(),
                 cl["compute_units"].get<int>(), cl["local_size"].get<int>());
  }
  std::fprintf(out, "\n");
  for (int w : o.workers) {
    if (w > cudaEmuCoreCount()) {
      std::fprintf(stderr,
                   "vortrace-bench: warning: %d workers asked for, but this process may use %d "
                   "cores: those rows share cores and measure less than %d workers' worth\n",
                   w, cudaEmuCoreCount(), w);
    }
  }
  std::fflush(out);
}

void print_table(const options& o, const std::vector<row>& rows) {
  const bool sizes = o.particles.size() > 1;
  if (o.csv) {
    std::printf("mode,workers,%sruns,min_s,median_s,max_s,ns_per_particle_step,speedup_over_host,"
                "parallel_efficiency,workers_started,noisy\n",
                sizes ? "particles," : "");
  }
  std::FILE* out = o.text();
  if (!o.csv) {
    std::fprintf(out, "%-11s %7s %s%9s %9s %9s %9s %9s %11s\n", "mode", "workers",
                 sizes ? "particles " : "", "min s", "median s", "max s", "ns/p.step", "speed-up",
                 "efficiency");
  }
  bool any_short = false, any_noisy = false;
  for (const row& r : rows) {
    const double per_step = r.median() / (200.0 * r.particles) * 1e9;
    if (o.csv) {
      std::printf("%s,%d,", name_of(r.m), r.workers);
      if (sizes) std::printf("%d,", r.particles);
      std::printf("%zu,%.6f,%.6f,%.6f,%.3f,", r.seconds.size(), r.stats.min, r.median(), r.stats.max,
                  per_step);
      if (!std::isnan(r.speedup)) std::printf("%.3f", r.speedup);
      std::printf(",");
      if (!std::isnan(r.efficiency)) std::printf("%.3f", r.efficiency);
      std::printf(",%d,%s\n", r.fewest_started, r.noisy() ? "yes" : "no");
      continue;
    }
    std::fprintf(out, "%-11s %7d ", name_of(r.m), r.workers);
    if (sizes) std::fprintf(out, "%9d ", r.particles);
    std::fprintf(out, "%9.3f %9.3f %9.3f %9.2f ", r.stats.min, r.median(), r.stats.max, per_step);
    if (std::isnan(r.speedup)) {
      std::fprintf(out, "%9s ", "-");
    } else {
      std::fprintf(out, "%8.2fx ", r.speedup);
    }
    if (std::isnan(r.efficiency)) {
      std::fprintf(out, "%11s", "-");
    } else {
      std::fprintf(out, "%10.0f%%", 100 * r.efficiency);
    }
    if (r.noisy()) {
      std::fprintf(out, "  ~ noisy");
      any_noisy = true;
    }
    if (r.short_of_workers()) {
      std::fprintf(out, "  * only %d workers started", r.fewest_started);
      any_short = true;
    }
    std::fprintf(out, "\n");
  }
  if (any_noisy) {
    std::fprintf(out, "\n~ noisy: half of the runs or more lie farther than %.0f%% from the median, or\n"
                      "  other processes left too few processors free: the machine was busy or\n"
                      "  unsteady, and the row is not to be trusted\n",
                 100 * vortrace::bench::noisy_spread);
  }
  if (any_short) {
    std::fprintf(out, "\n* the system would not start every worker asked for: that row measures fewer\n");
  }
}

// One check of the results, as printed and kept in the JSON document.
struct check_result {
  std::string name, detail;
  bool passed;
};

// The checks of the results, for every size: the frames were written, the
// kernel's positions are the same bits for every worker count and loop,
// and they lie near the host's.
std::vector<check_result> check(const options& o, const std::vector<row>& rows) {
  std::vector<check_result> checks;
  for (const row& r : rows) {
    if (!r.last.frames_written) {
      checks.push_back({"frames", std::string("frames of ") + name_of(r.m) + " with " +
                                      std::to_string(r.workers) + " workers not written", false});
    }
  }
  // The emulated device and the loops run one kernel with one sine and
  // cosine; the OpenCL kernel has the platform's own, so it is checked
  // apart: the same bits for every worker count, and near the host.
  struct family {
    const char* name;      // of the check
    const char* what;      // whose positions
    std::vector<mode> modes;  // the first found is the reference
  };
  const family families[] = {
      {"", "the kernel's", {mode::device, mode::loop, mode::vector_loop}},
      {"opencl_", "the OpenCL kernel's", {mode::opencl}},
  };
  for (int particles : o.particles) {
    const std::string size = o.particles.size() > 1 ? " (" + std::to_string(particles) + " particles)" : "";
    const row* host = nullptr;
    for (const row& r : rows) {
      if (r.particles == particles && r.m == mode::host) host = &r;
    }
    for (const family& f : families) {
      const auto member = [&](const row& r) {
        return r.particles == particles && std::find(f.modes.begin(), f.modes.end(), r.m) != f.modes.end();
      };
      const row* reference = nullptr;
      for (mode m : f.modes) {
        for (const row& r : rows) {
          if (reference == nullptr && member(r) && r.m == m) reference = &r;
        }
      }
      if (reference == nullptr) continue;
      std::string differing;
      for (const row& r : rows) {
        if (!member(r)) continue;
        if (r.last.x != reference->last.x || r.last.y != reference->last.y) {
          differing += std::string(differing.empty() ? "" : "; ") + name_of(r.m) + " with " +
                       std::to_string(r.workers) + " workers differs from " + name_of(reference->m) +
                       " with " + std::to_string(reference->workers);
        }
      }
      checks.push_back({std::string(f.name) + "same_bits",
                        differing.empty() ? std::string(f.what) +
                                                " positions are the same bits for every worker count" +
                                                (f.modes.size() > 1 ? " and loop" : "") + size
                                          : differing + size,
                        differing.empty()});
      if (host == nullptr) continue;
      // Every particle within the loose bound, and nearly all within the tight one.
      double worst = 0;
      int far = 0;
      for (int i = 0; i < particles; ++i) {
        const double d = std::max(std::fabs(double{host->last.x[i]} - reference->last.x[i]),
                                  std::fabs(double{host->last.y[i]} - reference->last.y[i]));
        worst = std::max(worst, d);
        far += d > tight_tolerance;
      }
      const double far_share = static_cast<double>(far) / particles;
      char detail[240];
      std::snprintf(detail, sizeof detail,
                    "%s positions lie within %.1e of the host's (at most %g), and %.2f%% of them "
                    "farther than %g (at most %g%%)%s",
                    f.what, worst, loose_tolerance, 100 * far_share, tight_tolerance,
                    100 * far_share_allowed, size.c_str());
      checks.push_back({std::string(f.name) + "near_host", detail,
                        worst <= loose_tolerance && far_share <= far_share_allowed});
    }
  }
  return checks;
}

// The ratios that the benchmark is read for, where its rows give them, and
// the launch mode's microseconds a launch.
void print_ratios(const options& o, const std::vector<row>& rows) {
  std::FILE* out = o.text();
  std::fprintf(out, "\n");
  for (const row& r : rows) {
    if (r.m != mode::launch) continue;
    std::fprintf(out, "an empty launch over %d particles on %2d worker%s takes %.1f us (%.1f to %.1f)\n",
                 r.particles, r.workers, r.workers == 1 ? " " : "s", r.median() / 200 * 1e6,
                 r.stats.min / 200 * 1e6, r.stats.max / 200 * 1e6);
  }
  for (int particles : o.particles) {
    const auto median_of = [&](mode m, int workers) -> double {
      for (const row& r : rows) {
        if (r.particles == particles && r.m == m && (workers == 0 || r.workers == workers)) return r.median();
      }
      return NAN;
    };
    const std::string size = o.particles.size() > 1 ? " at " + std::to_string(particles) + " particles" : "";
    const double floor_ratio = median_of(mode::host, 0) / median_of(mode::floor, 0);
    if (!std::isnan(floor_ratio)) std::fprintf(out, "the host path takes %.2f times its floor%s\n", floor_ratio, size.c_str());
    for (const row& r : rows) {
      if (r.particles != particles || r.m != mode::device) continue;
      std::string said;
      for (mode other : {mode::loop, mode::vector_loop, mode::opencl}) {
        const double t = median_of(other, r.workers);
        if (std::isnan(t)) continue;
        char part[64];
        std::snprintf(part, sizeof part, "%s %.2f times %s", said.empty() ? "" : ",", r.median() / t,
                      name_of(other));
        said += part;
      }
      if (said.empty()) continue;
      std::fprintf(out, "device on %2d worker%s%s takes%s\n", r.workers, r.workers == 1 ? "" : "s",
                   size.c_str(), said.c_str());
    }
  }
}

// The results as one JSON document.
json results_document(const json& context, const options& o,
                                const std::vector<row>& rows, const std::vector<check_result>& checks) {
  json results = json::array();
  for (const row& r : rows) {
    vortrace::bench::row_result kept{name_of(r.m), r.workers, r.particles, r.seconds, r.fewest_started,
                                     std::isnan(r.speedup) ? 0.0 : r.speedup,
                                     std::isnan(r.efficiency) ? 0.0 : r.efficiency, r.others(),
                                     r.contended()};
    json j = vortrace::bench::row_json(kept);
    if (r.m == mode::launch) {
      // The launch's own cost: a run's time over its 200 launches.
      const auto per_launch = [](double seconds) { return seconds / 200 * 1e6; };
      j["us_per_launch"] = {{"min", per_launch(r.stats.min)},       {"median", per_launch(r.stats.median)},
                            {"mean", per_launch(r.stats.mean)},     {"stddev", per_launch(r.stats.stddev)},
                            {"max", per_launch(r.stats.max)}};
    }
    results.push_back(std::move(j));
  }
  json kept_checks = json::array();
  for (const check_result& c : checks) {
    kept_checks.push_back({{"name", c.name}, {"passed", c.passed}, {"detail", c.detail}});
  }
  return {{"benchmark", "vortrace-bench"}, {"steps", 200}, {"runs", o.runs}, {"context", context},
          {"results", results}, {"checks", kept_checks}};
}

// Writes the document to file_name ("-": the standard output); false after
// a message when it cannot be written whole.
bool write_document(const json& document, const std::string& file_name) {
  const std::string text = document.dump(2) + "\n";
  if (file_name == "-") {
    std::fputs(text.c_str(), stdout);
    return output_written("the standard output", stdout);
  }
  std::FILE* file = std::fopen(file_name.c_str(), "w");
  if (file == nullptr) {
    std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", file_name.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
  const int error = errno;
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", file_name.c_str(),
                 std::strerror(written ? errno : error));
    return false;
  }
  return true;
}

// The document of an earlier run, or null after a message.
std::optional<json> read_document(const std::string& file_name) {
  std::ifstream in(file_name);
  if (!in) {
    std::fprintf(stderr, "vortrace-bench: cannot read %s: %s\n", file_name.c_str(), std::strerror(errno));
    return {};
  }
  json document = json::parse(in, nullptr, false);
  if (document.is_discarded() || !document.contains("results") || !document["results"].is_array()) {
    std::fprintf(stderr, "vortrace-bench: %s is not a vortrace-bench JSON document\n", file_name.c_str());
    return {};
  }
  return document;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<options> o = parse(argc, argv);
  if (!o) return 2;
  if (o->opencl_list) return list_opencl_devices();
  std::optional<json> baseline;
  if (o->compare_file) {
    baseline = read_document(*o->compare_file);
    if (!baseline) return 2;
  }
  // A results file that cannot be written is found out before the runs,
  // not after them; it is neither emptied nor written until the end.
  if (o->json_file && *o->json_file != "-") {
    const int fd = ::open(o->json_file->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", o->json_file->c_str(),
                   std::strerror(errno));
      return 2;
    }
    ::close(fd);
  }
  keep_frame_memory();  // as the program does
  json machine = context();
  options run = *o;
  if (std::find(run.modes.begin(), run.modes.end(), mode::opencl) != run.modes.end()) {
    if (const auto why = opencl_unavailable(run, machine)) {
      std::fprintf(stderr, "vortrace-bench: the opencl mode is unavailable: %s\n", why->c_str());
      run.modes.erase(std::find(run.modes.begin(), run.modes.end(), mode::opencl));
      if (run.modes.empty()) {
        std::fprintf(stderr, "vortrace-bench: no other mode was asked for: nothing to measure\n");
        return 1;
      }
    }
  }
  print_header(run, machine);
  const std::vector<row> rows = measure(run);
  print_table(run, rows);
  std::FILE* out = run.text();
  if (!run.csv) print_ratios(run, rows);
  std::fprintf(out, "\n");
  const std::vector<check_result> checks = check(run, rows);
  bool checks_passed = true;
  for (const check_result& c : checks) {
    std::fprintf(out, "check%s: %s\n", c.passed ? "" : " failed", c.detail.c_str());
    checks_passed = checks_passed && c.passed;
  }
  std::string noisy;
  for (const row& r : rows) {
    if (!r.noisy()) continue;
    noisy += std::string(noisy.empty() ? "" : ", ") + name_of(r.m) + " " + std::to_string(r.workers);
    if (run.particles.size() > 1) noisy += "/" + std::to_string(r.particles);
  }
  if (!noisy.empty()) std::fprintf(out, "noisy rows, to be re-run on a quieter machine: %s\n", noisy.c_str());
  bool any_slower = false;
  if (baseline) {
    std::fprintf(out, "\ncompared with %s:\n%-11s %7s %9s %9s %9s %7s %7s  %s\n", run.compare_file->c_str(),
                 "mode", "workers", "particles", "old s", "new s", "ratio", "p", "verdict");
    const std::vector<std::string> lines = vortrace::bench::compare_documents(
        *baseline, results_document(machine, run, rows, checks), any_slower);
    for (const std::string& line : lines) std::fprintf(out, "%s\n", line.c_str());
    if (lines.empty()) std::fprintf(out, "no row of this run is in %s\n", run.compare_file->c_str());
  }
  bool written = true;
  if (run.json_file) written = write_document(results_document(machine, run, rows, checks), *run.json_file);
  written = output_written("the standard output", stdout) && written;
  if (!written || !checks_passed) return 1;
  return any_slower ? 3 : 0;
}
