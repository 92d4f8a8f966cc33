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
void announce(const std::string& what, int workers, int run, int runs) {
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  std::fprintf(stderr, "timing %s, %d worker%s: ", what.c_str(), workers, workers == 1 ? "" : "s");
  if (run < 0) {
    std::fprintf(stderr, "warm-up");
  } else {
    std::fprintf(stderr, "run %d of %d", run + 1, runs);
  }
  std::fprintf(stderr, "%s", terminal ? "\033[K\r" : "\n");
  std::fflush(stderr);
}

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

// One run of the steps of a row, in three parts: what comes before the
// clock (the particles seeded, the first frame), the timed steps, and what
// comes after (the positions to the checks, the memory given back).
class one_run {
 public:
  one_run(const options& o, mode m, int workers, int np, const std::string& frames_dir,
          const std::vector<int>& processors)
      : o_(o), m_(m), workers_(workers), np_(np), frames_dir_(frames_dir), processors_(processors) {
    if (m == mode::bound) return;
    if (m == mode::fork_join) {
      floor_.emplace(workers);
      return;
    }
    use_gpu_ = on_device(m) ? 1 : 0;
    if (use_gpu_ > 0) {
      cudaEmuSetWorkerCount(workers);
      workers_started = cudaEmuWorkerCount();
    }
    float *x, *y, *xn, *yn;
    if (!alloc_particles(use_gpu_, np, &x, &y, &xn, &yn) || !init_particles(use_gpu_, np, x, y)) {
      std::fprintf(stderr, "vortrace-bench: no memory for %d particles\n", np);
      std::exit(1);
    }
    a_ = particle_arrays{x, y, xn, yn};
    // The frames as the program writes them, the first before the timed
    // steps, the last before the clock stops.
    if (!frames_dir.empty()) {
      frames_.emplace((frames_dir + "/Seismic.pal").c_str(), false);  // no line a frame across the progress
      plot(0, x, y);
      frames_written &= frames_->finish();
    }
    if (m == mode::loop || m == mode::vector_loop) {
      start_loop_threads(workers);
      const auto loop = m == mode::loop ? plain_loop_ppush4 : vector_loop_ppush4;
      hooks_.step = [loop, workers, np](const particle_arrays& p, float t, float h) {
        loop(workers, np, p.x, p.y, p.xn, p.yn, t, h);
      };
    }
    if (frames_) hooks_.frame = [this](int frame, const particle_arrays& p) { plot(frame, p.x, p.y); };
    if (m == mode::launch) hooks_.step = [np](const particle_arrays&, float, float) { empty_launch(np); };
    // The floor makes the C library calls of a step instead of the step.
    if (m == mode::floor) {
      hooks_.step = [this](const particle_arrays& p, float, float) { floor_sum_ += libm_floor(np_, p.x, p.y); };
    }
#if defined(VORTRACE_OPENCL)
    // The positions live in the OpenCL device's buffers; the time loop's own
    // arrays are not touched.
    if (m == mode::opencl) {
      std::string error;
      cl_ = opencl_for(o, workers, error);
      if (cl_ == nullptr || !cl_->load(np, x, y, error)) opencl_failed(error);
      workers_started = cl_->compute_units();
      hooks_.step = [this](const particle_arrays&, float t, float h) {
        std::string why;
        if (!cl_->step(t, h, why)) opencl_failed(why);
      };
    }
#endif
  }
  one_run(const one_run&) = delete;
  one_run& operator=(const one_run&) = delete;

  // The timed part: seconds, cpu_seconds, others_busy and steps.
  void time() {
    if (m_ == mode::fork_join) {
      around([this] { for (steps = 0; steps < 200; ++steps) floor_->round(); });
      return;
    }
    if (m_ == mode::bound) {
      // The row's time is the bound's own figure, not the wall-clock.
      steps = 200;
      bound_x_.resize(static_cast<std::size_t>(np_));
      bound_y_.resize(static_cast<std::size_t>(np_));
      double bound = 0;
      around([&] { bound = machine_bound_seconds(workers_, np_, steps, dt, bound_x_.data(), bound_y_.data()); });
      seconds = bound;
      return;
    }
    cudaThreadSynchronize();
    around([this] {
      steps = time_loop(use_gpu_, np_, a_, dt, nout, hooks_);
      if (frames_) frames_written &= frames_->finish();
      cudaThreadSynchronize();
    });
    if (m_ == mode::loop || m_ == mode::vector_loop) stop_loop_threads();
  }

  // The final positions to checks, where given, and the memory back.
  void finish(position_checks* checks) {
    if (checks != nullptr && m_ == mode::bound) {
      checks->record(m_, workers_, np_, bound_x_.data(), bound_y_.data());
    } else if (checks != nullptr && steps_particles(m_) && m_ != mode::floor) {
      std::vector<float> fx(static_cast<std::size_t>(np_)), fy(static_cast<std::size_t>(np_));
      const std::size_t bytes = static_cast<std::size_t>(np_) * sizeof(float);
      if (use_gpu_ > 0) {
        cudaMemcpy(fx.data(), a_.x, bytes, cudaMemcpyDeviceToHost);
        cudaMemcpy(fy.data(), a_.y, bytes, cudaMemcpyDeviceToHost);
#if defined(VORTRACE_OPENCL)
      } else if (cl_ != nullptr) {
        std::string error;
        if (!cl_->read(fx.data(), fy.data(), error)) opencl_failed(error);
#endif
      } else {
        std::memcpy(fx.data(), a_.x, bytes);
        std::memcpy(fy.data(), a_.y, bytes);
      }
      checks->record(m_, workers_, np_, fx.data(), fy.data());
    }
    if (m_ != mode::bound && m_ != mode::fork_join) free_particles(use_gpu_, a_.x, a_.y, a_.xn, a_.yn);
  }

  double seconds = 0, cpu_seconds = 0, others_busy = 0;
  int steps = 0;
  bool frames_written = true;
  int workers_started = 0;  // device, launch and opencl: the workers the run had

 private:
  // Runs work, timed: seconds its wall-clock, cpu_seconds this process's
  // processor time over it, others_busy the processors others kept busy.
  template <class Work>
  void around(Work work) {
    const processor_time before = processor_time_now(processors_);
    const auto start = std::chrono::steady_clock::now();
    work();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const processor_time after = processor_time_now(processors_);
    cpu_seconds = after.self - before.self;
    others_busy = vortrace::bench::others_busy(before, after, seconds);
  }

  void plot(int frame, const float* px, const float* py) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%03d.bmp", frame);
    frames_->plot(use_gpu_, np_, px, py, picture, picture, (frames_dir_ + name).c_str());
  }

  [[maybe_unused]] const options& o_;
  mode m_;
  int workers_, np_;
  std::string frames_dir_;
  const std::vector<int>& processors_;
  int use_gpu_ = 0;
  particle_arrays a_{};
  time_loop_hooks hooks_;
  std::optional<frame_writer> frames_;
  double floor_sum_ = 0;  // the floor's results, kept so that no call is left out
  std::vector<float> bound_x_, bound_y_;
  std::optional<fork_join_floor> floor_;
#if defined(VORTRACE_OPENCL)
  opencl_step* cl_ = nullptr;
#endif
};

// A folder for a run's frames, with the built-in palette; empty when none
// was asked for.
std::string frames_folder(const options& o, mode m, int workers, int particles) {
  if (o.frames.empty() || !steps_particles(m) || m == mode::floor || m == mode::opencl || m == mode::bound) {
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

std::string result_row::name() const { return row_name(m, workers, particles); }

std::optional<statistics> result_row::us_per_launch() const {
  if (!per_launch(m) || steps == 0) return {};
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

std::string row_name(mode m, int workers, int particles) {
  return std::string(name_of(m)) + "/workers:" + std::to_string(workers) + "/particles:" + std::to_string(particles);
}

std::optional<row_key> parse_row_name(const std::string& name) {
  const std::size_t slash = name.find("/workers:");
  const std::size_t size = name.find("/particles:");
  if (slash == std::string::npos || size == std::string::npos || size < slash) return {};
  const std::string mode_name = name.substr(0, slash);
  for (int k = 0; k < mode_count; ++k) {
    if (mode_name != name_of(static_cast<mode>(k))) continue;
    const auto workers = whole_number(name.substr(slash + 9, size - slash - 9), 1, cudaEmuMaxWorkers);
    const auto particles = whole_number(name.substr(size + 11), 1, max_particles);
    if (!workers || !particles) return {};
    return row_key{static_cast<mode>(k), *workers, *particles};
  }
  return {};
}

std::vector<row_key> rows_to_run(const options& o) {
  std::vector<row_key> rows;
  const int cores = cudaEmuCoreCount();
  for (int particles : o.particles) {
    for (mode m : o.modes) {
      for (int workers : has_workers(m) ? o.workers : std::vector<int>{1}) {
        // The bound of more threads than cores would count a core's time
        // more than once, and spinning threads that share a core measure
        // the system's time slices, not the floor: those rows are left out.
        if ((m == mode::bound || m == mode::fork_join) && workers > cores) continue;
        rows.push_back(row_key{m, workers, particles});
      }
    }
  }
  return rows;
}

void register_rows(const options& o, position_checks& checks) {
  if (!o.frames.empty() && !std::filesystem::exists(o.frames)) {
    std::fprintf(stderr, "vortrace-bench: making the folder %s for the frames\n", o.frames.c_str());
  }
  static const std::vector<int> processors = allowed_processors();
  for (int w : o.workers) {
    for (mode m : {mode::bound, mode::fork_join}) {
      if (w > cudaEmuCoreCount() && std::find(o.modes.begin(), o.modes.end(), m) != o.modes.end()) {
        std::fprintf(stderr, "vortrace-bench: warning: no %s row for %d workers: this process may use %d cores\n",
                     name_of(m), w, cudaEmuCoreCount());
      }
    }
  }
  const bool sizes = o.particles.size() > 1;
  for (const row_key& r : rows_to_run(o)) {
    const std::string dir = frames_folder(o, r.m, r.workers, r.particles);
    const std::string what = sizes ? std::string(name_of(r.m)) + " at " + std::to_string(r.particles) : name_of(r.m);
    auto calls = std::make_shared<int>(0);
    const auto body = [&o, &checks, r, dir, what, calls](benchmark::State& state) {
      const bool first = (*calls)++ == 0;
      if (first) {
        // One untimed run before the first timed one: caches, pages, the
        // device's or the loop's threads, the OpenCL kernel's build.
        announce(what, r.workers, -1, o.runs);
        one_run warm(o, r.m, r.workers, r.particles, dir, processors);
        warm.time();
        warm.finish(nullptr);
      }
      announce(what, r.workers, *calls - 1, o.runs);
      one_run run(o, r.m, r.workers, r.particles, dir, processors);
      for (auto _ : state) {
        run.time();
        state.SetIterationTime(run.seconds);
      }
      run.finish(*calls == o.runs ? &checks : nullptr);
      if (!run.frames_written && *calls == o.runs) checks.frames_failed(r.m, r.workers);
      state.counters["others_busy_processors"] = run.others_busy;
      state.counters["process_cpu_seconds"] = run.cpu_seconds;
      state.counters["steps"] = run.steps;
      state.counters["workers_started"] = counts_workers(r.m) ? run.workers_started : r.workers;
    };
    benchmark::RegisterBenchmark(row_name(r.m, r.workers, r.particles).c_str(), body)
        ->Iterations(1)
        ->UseManualTime()
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
        ->ComputeStatistics("spread", [](const std::vector<double>& v) { return spread(v); }, benchmark::kPercentage);
  }
}

std::vector<result_row> rows_of(const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
  std::vector<result_row> rows;
  std::map<std::string, std::size_t> index;
  for (const benchmark::BenchmarkReporter::Run& run : runs) {
    if (run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration || run.error_occurred) continue;
    const std::optional<row_key> key = parse_row_name(run.run_name.function_name);
    if (!key) continue;
    auto [found, fresh] = index.try_emplace(run.run_name.function_name, rows.size());
    if (fresh) {
      result_row r;
      r.m = key->m;
      r.workers = key->workers;
      r.particles = key->particles;
      r.family = run.family_index;
      r.workers_started = std::numeric_limits<int>::max();
      rows.push_back(r);
    }
    result_row& r = rows[found->second];
    const auto counter = [&](const char* name) {
      const auto c = run.counters.find(name);
      return c == run.counters.end() ? 0.0 : static_cast<double>(c->second);
    };
    r.seconds.push_back(run.GetAdjustedRealTime() * seconds_per(run.time_unit));
    r.cpu_seconds.push_back(counter("process_cpu_seconds"));
    r.others_busy.push_back(counter("others_busy_processors"));
    r.steps = static_cast<int>(counter("steps"));
    r.workers_started = std::min(r.workers_started, static_cast<int>(counter("workers_started")));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const result_row& a, const result_row& b) { return a.family < b.family; });
  const int cpus = std::max(1, static_cast<int>(allowed_processors().size()));
  for (result_row& r : rows) {
    r.stats = summarize(r.seconds);
    r.cpu_stats = summarize(r.cpu_seconds);
    r.contended = is_contended(summarize(r.others_busy).median, r.workers, cpus);
    r.noisy = is_noisy(r.seconds, r.contended);
  }
  derive(rows);
  return rows;
}

run_collector::run_collector(const std::optional<std::string>& format) {
  if (format == "console") shown_ = std::make_unique<benchmark::ConsoleReporter>();
  if (format == "json") shown_ = std::make_unique<benchmark::JSONReporter>();
  // The library says its CSV reporter will go; while it is there, its flag works.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (format == "csv") shown_ = std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
}

bool run_collector::ReportContext(const Context& context) { return !shown_ || shown_->ReportContext(context); }

void run_collector::ReportRuns(const std::vector<Run>& runs) {
  runs_.insert(runs_.end(), runs.begin(), runs.end());
  if (shown_) shown_->ReportRuns(runs);
}

void run_collector::Finalize() {
  if (shown_) shown_->Finalize();
}

double seconds_per(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return 1e-9;
    case benchmark::kMicrosecond: return 1e-6;
    case benchmark::kMillisecond: return 1e-3;
    case benchmark::kSecond: return 1.0;
  }
  return 1.0;
}

}  // namespace vortrace::bench
