// vortrace-bench's measurement: one run of each mode, the OpenCL glue, and
// the rounds of runs that make the rows.
#include "bench/measure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <limits>
#include <memory>

#include "bench/reference_loops.h"
#include "bench/sampler.h"
#if defined(VORTRACE_OPENCL)
#include "bench/opencl_step.h"
#endif
#include "device/runtime/runtime.h"
#include "driver/dispatch.h"
#include "driver/time_loop.h"
#include "dynamics/dynamics.h"
#include "output/bmp.h"
#include "output/plot.h"

namespace vortrace::bench {
namespace {

constexpr int nout = 5, picture = 512;
constexpr float dt = 0.01f;

bool on_device(mode m) { return m == mode::device || m == mode::launch; }
bool counts_workers(mode m) { return m == mode::device || m == mode::launch || m == mode::opencl; }

// Says on the standard error stream which run is being timed: one line
// that rewrites itself on a terminal, plain lines otherwise.
class progress {
 public:
  explicit progress(int total) : total_(total), terminal_(isatty(STDERR_FILENO) == 1) {}
  void next(const std::string& what, int workers, int round, int rounds) {
    ++done_;
    const char* end = terminal_ ? "\033[K\r" : "\n";
    const int left = total_ - done_;
    std::fprintf(stderr, "timing %s, %d worker%s: ", what.c_str(), workers, workers == 1 ? "" : "s");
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

#if defined(VORTRACE_OPENCL)
// The opencl mode's device, a part of it for each worker count (0: all of
// it), each with its kernel built once.
opencl_step* opencl_for(const options& o, int workers, std::string& error) {
  static std::map<int, std::unique_ptr<opencl_step>> parts;
  std::unique_ptr<opencl_step>& part = parts[workers];
  if (!part) part = opencl_step::open(o.opencl_device.value_or(0), workers, o.opencl_local, error);
  return part.get();
}
#endif

// Stops the benchmark when the opencl mode fails in the middle of a run.
[[noreturn]] void opencl_failed(const std::string& error) {
  std::fprintf(stderr, "vortrace-bench: the opencl mode failed: %s\n", error.c_str());
  std::exit(1);
}

// What one run gives.
struct run_result {
  double seconds = 0, cpu_seconds = 0, others_busy = 0;
  int steps = 0;
  bool frames_written = true;
  int workers_started = 0;  // device, launch and opencl: the workers the run had
  double floor_sum = 0;     // the floor's results, kept so that no call is left out
};

// One run of the steps; frames into frames_dir unless it is empty.  The
// final positions go to checks when last is set.
run_result run_once(const options& o, mode m, int workers, int np, const std::string& frames_dir,
                    const std::vector<int>& processors, position_checks* checks) {
  run_result result;
  if (m == mode::bound) {
    const processor_time before = processor_time_now(processors);
    const auto start = std::chrono::steady_clock::now();
    result.steps = 200;
    result.seconds = machine_bound_seconds(workers, np, result.steps, dt);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const processor_time after = processor_time_now(processors);
    result.cpu_seconds = after.self - before.self;
    result.others_busy = others_busy(before, after, wall);
    return result;
  }
  const int use_gpu = on_device(m) ? 1 : 0;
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
  // The floor makes the C library calls of a step instead of the step.
  if (m == mode::floor) {
    hooks.step = [&](const particle_arrays& p, float, float) { result.floor_sum += libm_floor(np, p.x, p.y); };
  }
#if defined(VORTRACE_OPENCL)
  // The positions live in the OpenCL device's buffers; the time loop's own
  // arrays are not touched.
  opencl_step* cl = nullptr;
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
  const processor_time before = processor_time_now(processors);
  const auto start = std::chrono::steady_clock::now();
  result.steps = time_loop(use_gpu, np, a, dt, nout, hooks);
  if (frames) result.frames_written &= frames->finish();
  cudaThreadSynchronize();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const processor_time after = processor_time_now(processors);
  result.cpu_seconds = after.self - before.self;
  result.others_busy = others_busy(before, after, result.seconds);
  if (m == mode::loop || m == mode::vector_loop) stop_loop_threads();

  if (checks != nullptr && steps_particles(m) && m != mode::floor) {
    std::vector<float> fx(static_cast<std::size_t>(np)), fy(static_cast<std::size_t>(np));
    const std::size_t bytes = static_cast<std::size_t>(np) * sizeof(float);
    if (use_gpu > 0) {
      cudaMemcpy(fx.data(), a.x, bytes, cudaMemcpyDeviceToHost);
      cudaMemcpy(fy.data(), a.y, bytes, cudaMemcpyDeviceToHost);
#if defined(VORTRACE_OPENCL)
    } else if (cl != nullptr) {
      std::string error;
      if (!cl->read(fx.data(), fy.data(), error)) opencl_failed(error);
#endif
    } else {
      std::memcpy(fx.data(), a.x, bytes);
      std::memcpy(fy.data(), a.y, bytes);
    }
    checks->record(m, workers, np, fx.data(), fy.data());
  }
  free_particles(use_gpu, a.x, a.y, a.xn, a.yn);
  return result;
}

// A folder for a run's frames, with the built-in palette; empty when none
// was asked for.
std::string frames_folder(const options& o, mode m, int workers, int particles) {
  if (o.frames.empty() || m == mode::floor || m == mode::opencl || m == mode::launch || m == mode::bound) {
    return {};
  }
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

// Speed-up, efficiency and time over the bound, from the other rows.
void derive(std::vector<result_row>& rows) {
  const auto find = [&](mode m, int workers, int particles) -> const result_row* {
    for (const result_row& r : rows) {
      if (r.m == m && r.workers == workers && r.particles == particles) return &r;
    }
    return nullptr;
  };
  for (result_row& r : rows) {
    if (!steps_particles(r.m)) continue;
    if (const result_row* host = find(mode::host, 1, r.particles)) r.speedup = host->stats.median / r.stats.median;
    if (has_workers(r.m)) {
      if (const result_row* one = find(r.m, 1, r.particles)) {
        r.efficiency = one->stats.median / (r.stats.median * r.workers);
      }
    }
    if (r.m == mode::device) {
      if (const result_row* bound = find(mode::bound, r.workers, r.particles)) {
        r.over_bound = r.stats.median / bound->stats.median;
      }
    }
  }
}

}  // namespace

std::string result_row::name() const {
  return std::string(name_of(m)) + "/workers:" + std::to_string(workers) + "/particles:" + std::to_string(particles);
}

std::optional<statistics> result_row::us_per_launch() const {
  if (m != mode::launch || steps == 0) return {};
  const double per = 1e6 / steps;
  return statistics{stats.min * per, stats.median * per, stats.mean * per, stats.stddev * per, stats.max * per};
}

bool result_row::short_of_workers() const { return counts_workers(m) && workers_started < workers; }

opencl_status opencl_available(const options& o) {
  opencl_status status;
#if defined(VORTRACE_OPENCL)
  std::string error;
  const auto devices = opencl_devices(error);
  const int number = o.opencl_device.value_or(0);
  if (!devices.empty() && number >= static_cast<int>(devices.size())) {
    status.no_such_device = true;
    status.why_not = "no OpenCL device " + std::to_string(number) + ": the platforms have " +
                     std::to_string(devices.size()) + " (see --opencl-list)";
    return status;
  }
  if (const opencl_step* s = devices.empty() ? nullptr : opencl_for(o, 0, error)) {
    status.device = opencl_device_info{number, s->device().platform, s->device().name, s->device().version,
                                       static_cast<int>(s->device().compute_units)};
    return status;
  }
  status.why_not = error;
  // A device named where there is no platform at all does not exist either.
  status.no_such_device = o.opencl_device.has_value() && devices.empty();
#else
  status.why_not = "this vortrace-bench was built without OpenCL (the build found no OpenCL headers and "
                   "loader: on Debian ocl-icd-opencl-dev and opencl-headers)";
  status.no_such_device = o.opencl_device.has_value();
#endif
  return status;
}

int list_opencl_devices() {
#if defined(VORTRACE_OPENCL)
  std::string error;
  const auto devices = opencl_devices(error);
  for (std::size_t k = 0; k < devices.size(); ++k) {
    const auto& d = devices[k];
    std::printf("%zu: %s, %s, %s, %u compute units\n", k, d.platform.c_str(), d.name.c_str(),
                d.version.c_str(), d.compute_units);
  }
  if (!devices.empty()) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "vortrace-bench: cannot write the standard output: %s\n", std::strerror(errno));
    return 1;
  }
#else
  const std::string error = "this vortrace-bench was built without OpenCL";
#endif
  std::fprintf(stderr, "vortrace-bench: %s\n", error.c_str());
  return 1;
}

std::vector<result_row> measure(const options& o, position_checks& checks) {
  std::vector<result_row> rows;
  for (int particles : o.particles) {
    for (mode m : o.modes) {
      for (int workers : has_workers(m) ? o.workers : std::vector<int>{1}) {
        result_row r;
        r.m = m;
        r.workers = workers;
        r.particles = particles;
        r.workers_started = counts_workers(m) ? std::numeric_limits<int>::max() : workers;
        rows.push_back(r);
      }
    }
  }
  if (!o.frames.empty() && !std::filesystem::exists(o.frames)) {
    std::fprintf(stderr, "vortrace-bench: making the folder %s for the frames\n", o.frames.c_str());
  }
  std::vector<std::string> dirs;
  for (const result_row& r : rows) dirs.push_back(frames_folder(o, r.m, r.workers, r.particles));
  const std::vector<int> processors = allowed_processors();
  progress shown(static_cast<int>(rows.size()) * (o.runs + 1));
  for (int k = -1; k < o.runs; ++k) {  // round -1 is the warm-up
    for (std::size_t i = 0; i < rows.size(); ++i) {
      result_row& r = rows[i];
      const std::string what = o.particles.size() > 1
                                   ? std::string(name_of(r.m)) + " at " + std::to_string(r.particles)
                                   : std::string(name_of(r.m));
      shown.next(what, r.workers, k, o.runs);
      const bool last = k == o.runs - 1;
      const run_result run = run_once(o, r.m, r.workers, r.particles, dirs[i], processors, last ? &checks : nullptr);
      if (!run.frames_written && last) checks.frames_failed(r.m, r.workers);
      if (counts_workers(r.m)) r.workers_started = std::min(r.workers_started, run.workers_started);
      r.steps = run.steps;
      if (k >= 0) {
        r.seconds.push_back(run.seconds);
        r.cpu_seconds.push_back(run.cpu_seconds);
        r.others_busy.push_back(run.others_busy);
      }
    }
  }
  shown.finish();
  const int cpus = std::max(1, static_cast<int>(processors.size()));
  for (result_row& r : rows) {
    r.stats = summarize(r.seconds);
    r.cpu_stats = summarize(r.cpu_seconds);
    r.contended = is_contended(summarize(r.others_busy).median, r.workers, cpus);
    r.noisy = is_noisy(r.seconds, r.contended);
  }
  derive(rows);
  return rows;
}

}  // namespace vortrace::bench
