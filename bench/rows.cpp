// vortrace-bench's rows: their registration with the library, the body of
// a run, and the collector of the runs.
#include "bench/rows.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "bench/sampler.h"
#include "common/clock.h"
#include "common/cores.h"
#include "common/text.h"
#include "device/runtime/runtime.h"
#include "output/bmp.h"
#include "trace/trace.h"

namespace vortrace::bench {
namespace {

volatile std::sig_atomic_t interrupted = 0;

// The first Ctrl-C lets the run under way finish and the rest be skipped;
// a second one ends the process at once.
extern "C" void on_interrupt(int) {
  interrupted = 1;
  std::signal(SIGINT, SIG_DFL);
  constexpr char said[] = "\nvortrace-bench: interrupted: the run under way finishes, then what was timed is "
                          "written (Ctrl-C again ends it at once)\n";
  if (::write(STDERR_FILENO, said, sizeof said - 1) < 0) {
  }
}

// The runs of the whole bench run, warm-ups included, and those begun.
struct progress_state {
  int total = 0, begun = 0;
  double start = 0;  // the wall-clock's seconds at the first
};
progress_state progress;

// Says on the standard error stream which run is being timed, how many of
// all are done and the time left at the pace so far: one line that
// rewrites itself on a terminal, plain lines otherwise.
void announce(const measures& source, const std::string& name, int run, int runs) {
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  const int done = progress.begun++;
  if (done == 0) progress.start = source.wall_now();
  std::fprintf(stderr, "timing %s: ", name.c_str());
  if (run < 0) {
    std::fprintf(stderr, "warm-up");
  } else {
    std::fprintf(stderr, "run %d of %d", run + 1, runs);
  }
  std::fprintf(stderr, "; %d of %d runs done", done, progress.total);
  if (done > 0) {
    const double elapsed = source.wall_now() - progress.start;
    std::fprintf(stderr, ", about %.0f s left", elapsed / done * (progress.total - done));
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
  const measures* source;
  std::string name;  // row_name, for the progress and the errors
  run_setup setup;
  int calls = 0;
  bool folder_made = false;
};

void time_run(benchmark::State& state, const options& o, position_checks& checks, row& r) {
  const measures& source = *r.source;
  if (interrupted != 0) {
    // Through the loop once all the same: the library's statistics want
    // every repetition of a row to have as many iterations.
    for (auto _ : state) state.SetIterationTime(0);
    state.SkipWithError(not_run_message);
    return;
  }
  const bool first = r.calls++ == 0;
  std::string failed;
  try {
    if (!r.folder_made) {
      r.setup.frames = frames_folder(o, *r.m, r.setup.workers, r.setup.particles);
      r.folder_made = true;
    }
    // One untimed run before the first timed one: caches, pages, the
    // device's or the loop's threads, the OpenCL kernel's build.
    // On the timeline each run of the row is a stretch of the main thread
    // under the row's name (which lives as long as the registration):
    // run 0 the untimed one, then 1, 2 ...
    if (first) {
      announce(source, r.name, -1, o.runs);
      const trace::span marked(r.name.c_str(), {"run", 0});
      source.start(*r.m, r.setup)->time();
    }
    announce(source, r.name, r.calls - 1, o.runs);
    const trace::span marked(r.name.c_str(), {"run", r.calls});
    const std::unique_ptr<run> one = source.start(*r.m, r.setup);
    double seconds = 0, busy = 0, wall = 0, cpu = 0;
    cudaEmuPoolStatistics pool_before{}, pool_after{};
    for (auto _ : state) {
      try {
        pool_before = cudaEmuGetPoolStatistics();
        const double busy_before = source.allowed_busy_now(), cpu_before = source.process_cpu_now();
        const double start = source.wall_now();
        seconds = one->time();
        state.SetIterationTime(seconds);
        wall = source.wall_now() - start;
        cpu = source.process_cpu_now() - cpu_before;
        busy = source.allowed_busy_now() - busy_before;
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
    state.counters["process_cpu_s"] = cpu;
    // What the noise rule reads: the processors others kept busy, all
    // the allowed processors' busy time but this process's own.
    state.counters["others_busy"] = wall > 0 ? std::max(0.0, (busy - cpu) / wall) : 0.0;
    // The run's own figures, which the library's statistics then take too.
    if (r.m->steps_particles && one->steps > 0 && seconds > 0) {
      const double particle_steps = static_cast<double>(one->steps) * r.setup.particles;
      state.counters["ns_per_particle_step"] = seconds / particle_steps * 1e9;
      state.counters["particle_steps_per_s"] = particle_steps / seconds;
    }
    if (r.m->per_launch && one->steps > 0) state.counters["us_per_launch"] = seconds / one->steps * 1e6;
    if (pool_after.jobs > pool_before.jobs) add_pool_statistics(state, pool_before, pool_after);
  } catch (const std::exception& e) {
    failed = reason(e);
  }
  if (!failed.empty()) {
    std::fprintf(stderr, "vortrace-bench: %s: %s\n", r.name.c_str(), failed.c_str());
    state.SkipWithError(failed.c_str());
  }
}

// Whether the library's --benchmark_filter runs the row of that name, as
// it reads the filter: a regular expression that matches part of the name
// ("" and "all" every row), one that starts with - every row it does not
// match.
bool filtered_in(const std::string& name) {
  std::string filter = benchmark::GetBenchmarkFilter();
  if (filter.empty() || filter == "all") return true;
  const bool negated = filter[0] == '-';
  if (negated) filter.erase(0, 1);
  try {
    return std::regex_search(name, std::regex(filter, std::regex::extended)) != negated;
  } catch (const std::regex_error&) {
    return true;  // the library refuses it
  }
}

}  // namespace

const char* const not_run_message = "interrupted before it ran";

double measures::wall_now() const {
  return static_cast<double>(vortrace::now_ns()) * 1e-9;
}

// The processor time of every thread of the process: the library's own
// processor time is its main thread's.
double measures::process_cpu_now() const {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double measures::allowed_busy_now() const {
  static const std::vector<int> processors = vortrace::allowed_cores();
  return vortrace::bench::allowed_busy_now(processors);
}

void stop_on_interrupt() { std::signal(SIGINT, on_interrupt); }
bool was_interrupted() { return interrupted != 0; }

int register_rows(const options& o, position_checks& checks, const measures& source) {
  const int cores = cudaEmuCoreCount();
  int registered = 0;
  for (mode id : o.modes) {
    const mode_info& m = info(id);
    if (m.start == nullptr) continue;  // not in this build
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
        if (workers < m.fewest_workers) {
          if (particles == o.particles.front()) {
            std::fprintf(stderr, "vortrace-bench: warning: no %s row for %d worker%s: it takes %d or more\n", m.name,
                         workers, workers == 1 ? "" : "s", m.fewest_workers);
          }
          continue;
        }
        ++registered;
        auto r = std::make_shared<row>();
        r->m = &m;
        r->source = &source;
        r->name = row_name(id, workers, particles);
        r->setup = run_setup{workers, particles, {}, o.opencl_device.value_or(0), o.opencl_local};
        if (filtered_in(r->name)) progress.total += o.runs + 1;
        // The repetitions, one iteration each and the time unit come from
        // the library's flags (outline.cpp), so that the library
        // names the row as every output does.
        benchmark::RegisterBenchmark(m.name, [&o, &checks, r](benchmark::State& state) { time_run(state, o, checks, *r); })
            ->ArgNames({"workers", "particles"})
            ->Args({workers, particles})
            ->UseManualTime()
            ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
            ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
            ->ComputeStatistics("spread", [](const std::vector<double>& v) { return spread(v); },
                                benchmark::kPercentage);
      }
    }
  }
  return registered;
}

benchmark::ConsoleReporter::OutputOptions console_options(const options& o) {
  return static_cast<benchmark::ConsoleReporter::OutputOptions>((o.color ? benchmark::ConsoleReporter::OO_Color : 0) |
                                                                (o.counters_tabular ? benchmark::ConsoleReporter::OO_Tabular : 0));
}

run_collector::run_collector(const options& o) : aggregates_only_(o.display_aggregates_only && o.runs > 1) {
  // The console's lines are shown as the rows finish; JSON and CSV, which
  // carry our figures and the checks, are written at the end
  // (vortrace_bench.cpp).
  if (o.library_format == "console") shown_ = std::make_unique<benchmark::ConsoleReporter>(console_options(o));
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
  // Aggregates only: rows of one run have none, and show their runs (the
  // library reports the runs of interleaved rows apart from the aggregates).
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
