// vortrace-bench's rows: their registration with the library, the body of
// a run, and the collector of the runs.
#include "bench/rows.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bench/reference_loops.h"
#include "bench/sampler.h"
#include "common/cores.h"
#include "common/text.h"
#include "device/runtime/runtime.h"
#include "output/bmp.h"

namespace vortrace::bench {
namespace {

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

// The folder for a row's frames, with the built-in palette, made when the
// row first runs; empty when no frames are asked for.
std::string frames_folder(const options& o, const mode_info& m, int workers, int particles) {
  if (o.frames.empty() || !m.frames) return {};
  static bool said = false;
  if (!said && !std::filesystem::exists(o.frames)) {
    std::fprintf(stderr, "vortrace-bench: making the folder %s for the frames\n", printable(o.frames).c_str());
  }
  said = true;
  std::string name = std::string(m.name) + "-" + std::to_string(workers);
  if (o.particles.size() > 1) name += "-" + std::to_string(particles);
  const std::filesystem::path dir = std::filesystem::path(o.frames) / name;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error || !write_palette_file((dir / "Seismic.pal").c_str())) {
    throw run_failed("cannot write frames into " + printable(dir.string()) + ": " +
                     (error ? error.message() : std::string(std::strerror(errno))));
  }
  return dir.string();
}

// Why a run failed: its runner's words, or the system's refusal of memory
// (ulimit -v) or threads (ulimit -u).
std::string reason(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  if (dynamic_cast<const run_failed*>(&e) != nullptr) return e.what();
  return std::string("cannot go on: ") + e.what();
}

// What the device's workers did in a run that launched on them: how the
// chunks went (the launching thread's own, those it took from the workers'
// shares, the workers'), the launches a worker sat out having fallen
// behind, and the wake-ups from sleep.
void add_pool_statistics(benchmark::State& state, const cudaEmuPoolStatistics& before,
                         const cudaEmuPoolStatistics& after) {
  state.counters["pool_launches"] = static_cast<double>(after.jobs - before.jobs);
  state.counters["pool_own_chunks"] = static_cast<double>(after.launcher_own_chunks - before.launcher_own_chunks);
  state.counters["pool_helped_chunks"] =
      static_cast<double>(after.launcher_helped_chunks - before.launcher_helped_chunks);
  state.counters["pool_worker_chunks"] = static_cast<double>(after.worker_chunks - before.worker_chunks);
  state.counters["pool_sat_out"] = static_cast<double>(after.jobs_sat_out - before.jobs_sat_out);
  state.counters["pool_wakeups"] = static_cast<double>(after.wakeups - before.wakeups);
}

struct row {
  const mode_info* m;
  run_setup setup;
  std::string what;  // for the progress
  int calls = 0;
  bool folder_made = false;
};

void time_run(benchmark::State& state, const options& o, position_checks& checks, row& r) {
  static const std::vector<int> processors = vortrace::allowed_cores();
  const bool first = r.calls++ == 0;
  std::string failed;
  try {
    if (!r.folder_made) {
      r.setup.frames = frames_folder(o, *r.m, r.setup.workers, r.setup.particles);
      r.folder_made = true;
    }
    // One untimed run before the first timed one: caches, pages, the
    // device's or the loop's threads, the OpenCL kernel's build.
    if (first) {
      announce(r.what, r.setup.workers, -1, o.runs);
      r.m->start(r.setup)->time();
    }
    announce(r.what, r.setup.workers, r.calls - 1, o.runs);
    const std::unique_ptr<run> one = r.m->start(r.setup);
    double busy = 0, wall = 0;
    cudaEmuPoolStatistics pool_before{}, pool_after{};
    for (auto _ : state) {
      try {
        pool_before = cudaEmuGetPoolStatistics();
        const double before = allowed_busy_now(processors);
        const auto start = std::chrono::steady_clock::now();
        state.SetIterationTime(one->time());
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        busy = allowed_busy_now(processors) - before;
        pool_after = cudaEmuGetPoolStatistics();
      } catch (const std::exception& e) {
        failed = reason(e);
      }
    }
    if (failed.empty() && r.m->checked != family::none) {
      std::vector<float> x, y;
      one->positions(x, y);
      checks.record(r.m->id, r.setup.workers, r.setup.particles, x, y);
    }
    if (!one->frames_written) checks.frames_failed(r.m->id, r.setup.workers, r.setup.particles);
    state.counters["workers"] = r.setup.workers;
    state.counters["particles"] = r.setup.particles;
    state.counters["steps"] = one->steps;
    state.counters["workers_started"] = one->workers_started;
    state.counters["allowed_busy_s"] = busy;
    state.counters["wall_s"] = wall;
    if (pool_after.jobs > pool_before.jobs) add_pool_statistics(state, pool_before, pool_after);
  } catch (const std::exception& e) {
    failed = reason(e);
  }
  if (!failed.empty()) {
    std::fprintf(stderr, "vortrace-bench: %s/workers:%d/particles:%d: %s\n", r.m->name, r.setup.workers,
                 r.setup.particles, failed.c_str());
    state.SkipWithError(failed.c_str());
  }
}

}  // namespace

void register_rows(const options& o, position_checks& checks) {
  const int cores = cudaEmuCoreCount();
  for (mode id : o.modes) {
    const mode_info& m = info(id);
    if (m.start == nullptr) continue;
    for (int particles : o.particles) {
      for (int workers : m.takes_workers ? o.workers : std::vector<int>{1}) {
        // More threads than cores would count a core's time more than
        // once, and spinning threads that share a core measure the
        // system's time slices, not the floor: those rows are left out.
        if (m.within_cores && workers > cores) {
          if (particles == o.particles.front()) {
            std::fprintf(stderr, "vortrace-bench: warning: no %s row for %d workers: this process may use %d cores\n",
                         m.name, workers, cores);
          }
          continue;
        }
        auto r = std::make_shared<row>();
        r->m = &m;
        r->setup = run_setup{workers, particles, {}, o.opencl_device.value_or(0), o.opencl_local};
        r->what = o.particles.size() > 1 ? std::string(m.name) + " at " + std::to_string(particles) : m.name;
        benchmark::RegisterBenchmark(m.name, [&o, &checks, r](benchmark::State& state) { time_run(state, o, checks, *r); })
            ->ArgNames({"workers", "particles"})
            ->Args({workers, particles})
            ->Iterations(1)
            ->Repetitions(o.runs)
            ->UseManualTime()
            ->MeasureProcessCPUTime()
            ->Unit(benchmark::kMillisecond)
            ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
            ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
            ->ComputeStatistics("spread", [](const std::vector<double>& v) { return spread(v); },
                                benchmark::kPercentage);
      }
    }
  }
}

run_collector::run_collector(const options& o) : aggregates_only_(o.display_aggregates_only) {
  const std::string format = o.library_format.value_or("");
  if (format == "console") shown_ = std::make_unique<benchmark::ConsoleReporter>();
  if (format == "json") shown_ = std::make_unique<benchmark::JSONReporter>();
  // The library says its CSV reporter will go; while it is there, its flag works.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (format == "csv") shown_ = std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
  // What it shows reaches the standard output through us, so that a
  // failed write's reason is read before anything else changes errno.
  if (shown_) shown_->SetOutputStream(&buffer_);
}

void run_collector::written() {
  const std::string text = buffer_.str();
  buffer_.str("");
  if (write_error_ != 0 || text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    write_error_ = errno != 0 ? errno : EIO;
  }
}

bool run_collector::ReportContext(const Context& context) {
  if (!shown_) return true;
  const bool shown = shown_->ReportContext(context);
  written();
  return shown;
}

void run_collector::ReportRuns(const std::vector<Run>& runs) {
  runs_.insert(runs_.end(), runs.begin(), runs.end());
  if (!shown_) return;
  std::vector<Run> shown;
  for (const Run& r : runs) {
    if (!aggregates_only_ || r.run_type == Run::RT_Aggregate) shown.push_back(r);
  }
  if (!shown.empty()) shown_->ReportRuns(shown);
  written();
}

void run_collector::Finalize() {
  if (!shown_) return;
  shown_->Finalize();
  written();
}

}  // namespace vortrace::bench
