// vortrace-bench: the whole run of 200 steps, timed in each mode and for a
// range of worker counts, for comparing machines.  See usage() below.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/baselines.h"
#include "device/runtime.h"
#include "device/workers.h"
#include "driver/dispatch.h"
#include "dynamics/dynamics.h"
#include "output/output.h"

namespace {

constexpr int np = 65536, steps = 200, nout = 5, picture = 512;
constexpr float dt = 0.01f;
// How far the device positions may lie from the host's after 200 steps.
// They differ in the last bits of single-precision sines and divisions at
// every step, and the flow stretches those differences: measured, the
// median particle lies 2e-7 away, 99.9% lie within 3e-5 and the worst
// within 4e-4.  A wrong formula moves most particles by 1e-3 or more.
constexpr double loose_tolerance = 1e-2;  // for every particle
constexpr double tight_tolerance = 1e-5;  // for all but far_share_allowed of them
constexpr double far_share_allowed = 0.01;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: vortrace-bench [options]\n"
               "\n"
               "Times the 200 steps of vortrace (65536 particles) in each mode, after one\n"
               "warm-up run per mode and worker count, and prints min, median and max seconds,\n"
               "the speed-up over the host path and the parallel efficiency (the time on one\n"
               "worker over the time on n workers, divided by n).  The runs of all modes and\n"
               "worker counts take turns, so that a slow spell of the machine falls on all of\n"
               "them alike.  It then checks that the device positions are the same bits for\n"
               "every worker count and lie near the host positions (all within %g, all but\n"
               "%g%% within %g); a failed check gives "
               "exit status 1.\n"
               "\n"
               "modes:\n"
               "  host    the host integrator, one particle after the other\n"
               "  device  the kernel on the emulated device\n"
               "  loop    the kernel's arithmetic as a plain OpenMP loop, for reference\n"
               "  floor   the C library calls the host path must make (8 sine-cosine pairs\n"
               "          per particle and step) and nothing else: the host path's floor\n"
               "\n"
               "options:\n"
               "  -n N             timed runs per mode and worker count (default 5)\n"
               "  --workers LIST   worker counts, such as 1,2,8 (default 1, 2, 4 ... and all\n"
               "                   the cores this process may use)\n"
               "  --modes LIST     modes to run, such as host,device (default all four)\n"
               "  --csv            print the table as CSV with a header row\n"
               "  --frames DIR     also write every run's frames, into DIR/<mode>-<workers>\n"
               "  --help           print this and exit\n",
               loose_tolerance, 100 * far_share_allowed, tight_tolerance);
}

enum class mode { host, device, loop, floor };
constexpr const char* mode_names[] = {"host", "device", "loop", "floor"};

struct options {
  int runs = 5;
  std::vector<int> workers;
  std::vector<mode> modes{mode::host, mode::floor, mode::device, mode::loop};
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

// The options, or a message on the standard error stream and no value.
std::optional<options> parse(int argc, char** argv) {
  options o;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const auto value = [&]() -> std::optional<std::string> {
      if (k + 1 < argc) return std::string(argv[++k]);
      std::fprintf(stderr, "vortrace-bench: %s needs a value\n", arg.c_str());
      return {};
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (arg == "--csv") {
      o.csv = true;
    } else if (arg == "-n") {
      const auto v = value();
      if (!v) return {};
      const auto n = whole_number(*v, 1, 1000);
      if (!n) {
        std::fprintf(stderr, "vortrace-bench: -n %s: give a whole number from 1 to 1000\n", v->c_str());
        return {};
      }
      o.runs = *n;
    } else if (arg == "--workers") {
      const auto v = value();
      if (!v) return {};
      o.workers.clear();
      for (const std::string& item : split(*v)) {
        const auto n = whole_number(item, 1, vortrace::device::max_workers);
        if (!n) {
          std::fprintf(stderr, "vortrace-bench: --workers %s: \"%s\" is not a count from 1 to %d\n",
                       v->c_str(), item.c_str(), vortrace::device::max_workers);
          return {};
        }
        o.workers.push_back(*n);
      }
    } else if (arg == "--modes") {
      const auto v = value();
      if (!v) return {};
      o.modes.clear();
      for (const std::string& item : split(*v)) {
        const auto* found = std::find(std::begin(mode_names), std::end(mode_names), item);
        if (found == std::end(mode_names)) {
          std::fprintf(stderr, "vortrace-bench: --modes %s: unknown mode \"%s\"\n", v->c_str(),
                       item.c_str());
          return {};
        }
        o.modes.push_back(static_cast<mode>(found - std::begin(mode_names)));
      }
    } else if (arg == "--frames") {
      const auto v = value();
      if (!v) return {};
      o.frames = *v;
    } else {
      std::fprintf(stderr, "vortrace-bench: unknown option %s (see --help)\n", arg.c_str());
      return {};
    }
  }
  if (o.workers.empty()) o.workers = worker_sweep();
  std::sort(o.workers.begin(), o.workers.end());
  o.workers.erase(std::unique(o.workers.begin(), o.workers.end()), o.workers.end());
  return o;
}

struct run_result {
  double seconds = 0;
  std::vector<float> x, y;  // the positions after the last step
  bool frames_written = true;
  double floor_sum = 0;  // the floor's results, so that none is left out
};

// One run of the 200 steps; frames into frames_dir unless it is empty.
run_result run_once(mode m, int workers, const std::string& frames_dir) {
  const int use_gpu = m == mode::device ? 1 : 0;
  if (m == mode::device) cudaEmuSetWorkerCount(workers);
  float *x, *y, *xn, *yn;
  if (!alloc_particles(use_gpu, np, &x, &y, &xn, &yn) || !init_particles(use_gpu, np, x, y)) {
    std::exit(1);
  }
  run_result result;
  const std::string palette = frames_dir + "/Seismic.pal";
  char name[32];
  float t = 0.0f;
  double floor_sum = 0;
  if (m == mode::loop) start_loop_threads(workers);
  cudaThreadSynchronize();
  const auto start = std::chrono::steady_clock::now();
  for (int step = 1; step <= steps; ++step) {
    if (m == mode::loop) {
      plain_loop_ppush4(workers, np, x, y, xn, yn, t, dt);
    } else if (m == mode::floor) {
      floor_sum += libm_floor(np, x, y);  // the positions stay where they are
      continue;
    } else {
      ppush(use_gpu, np, x, y, xn, yn, t, dt);
    }
    swap_ptr(&x, &xn);
    swap_ptr(&y, &yn);
    t = t + dt;
    if (!frames_dir.empty() && step % nout == 0) {
      std::snprintf(name, sizeof name, "/f%03d.bmp", step / nout);
      result.frames_written &=
          plot_particles(use_gpu, np, x, y, picture, picture, (frames_dir + name).c_str(), palette.c_str());
    }
  }
  cudaThreadSynchronize();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.floor_sum = floor_sum;
  if (m == mode::loop) stop_loop_threads();

  result.x.resize(np);
  result.y.resize(np);
  if (use_gpu > 0) {
    cudaMemcpy(result.x.data(), x, np * sizeof(float), cudaMemcpyDeviceToHost);
    cudaMemcpy(result.y.data(), y, np * sizeof(float), cudaMemcpyDeviceToHost);
    for (float* a : {x, y, xn, yn}) cudaFree(a);
  } else {
    std::copy(x, x + np, result.x.begin());
    std::copy(y, y + np, result.y.begin());
    for (float* a : {x, y, xn, yn}) std::free(a);
  }
  return result;
}

// A folder for a run's frames, with the built-in palette; empty when none
// was asked for.
std::string frames_folder(const options& o, mode m, int workers) {
  if (o.frames.empty() || m == mode::floor) return {};
  const std::filesystem::path dir =
      std::filesystem::path(o.frames) / (std::string(mode_names[static_cast<int>(m)]) + "-" + std::to_string(workers));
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

  double median() const {
    const std::size_t n = seconds.size();
    return n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  }
};

// Times every mode and worker count of the options.  The runs take turns,
// one of each row in every round, so that a slow spell of the machine falls
// on all rows alike rather than on the one that happens to run then.
std::vector<row> measure(const options& o) {
  std::vector<row> rows;
  for (mode m : o.modes) {
    if (m == mode::host || m == mode::floor) {
      rows.push_back(row{m, 1, {}, {}});
      continue;
    }
    for (int workers : o.workers) rows.push_back(row{m, workers, {}, {}});
  }
  std::vector<std::string> dirs;
  for (const row& r : rows) dirs.push_back(frames_folder(o, r.m, r.workers));
  for (int k = -1; k < o.runs; ++k) {  // round -1 is the warm-up
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].last = run_once(rows[i].m, rows[i].workers, dirs[i]);
      if (k >= 0) rows[i].seconds.push_back(rows[i].last.seconds);
    }
  }
  for (row& r : rows) std::sort(r.seconds.begin(), r.seconds.end());
  return rows;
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
    std::printf("mode,workers,runs,min_s,median_s,max_s,speedup_over_host,parallel_efficiency\n");
  } else {
    std::printf("%-7s %7s %9s %9s %9s %9s %11s\n", "mode", "workers", "min s", "median s", "max s",
                "speed-up", "efficiency");
  }
  for (const row& r : rows) {
    const char* name = mode_names[static_cast<int>(r.m)];
    const double speedup = host != nullptr ? host->median() / r.median() : NAN;
    const row* single = r.m == mode::host || r.m == mode::floor ? nullptr : one_worker(r);
    const double efficiency = single != nullptr ? single->median() / (r.median() * r.workers) : NAN;
    if (o.csv) {
      std::printf("%s,%d,%zu,%.6f,%.6f,%.6f,", name, r.workers, r.seconds.size(), r.seconds.front(),
                  r.median(), r.seconds.back());
      if (!std::isnan(speedup)) std::printf("%.3f", speedup);
      std::printf(",");
      if (!std::isnan(efficiency)) std::printf("%.3f", efficiency);
      std::printf("\n");
    } else {
      std::printf("%-7s %7d %9.3f %9.3f %9.3f ", name, r.workers, r.seconds.front(), r.median(),
                  r.seconds.back());
      if (std::isnan(speedup)) {
        std::printf("%9s ", "-");
      } else {
        std::printf("%8.2fx ", speedup);
      }
      if (std::isnan(efficiency)) {
        std::printf("%11s\n", "-");
      } else {
        std::printf("%10.0f%%\n", 100 * efficiency);
      }
    }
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
  std::FILE* out = o.csv ? stderr : stdout;
  for (const row& r : rows) {
    if (!r.last.frames_written) {
      std::fprintf(out, "check failed: frames of %s with %d workers not written\n",
                   mode_names[static_cast<int>(r.m)], r.workers);
      ok = false;
    }
  }
  if (reference == nullptr) return ok;
  for (const row& r : rows) {
    if (r.m == mode::host || r.m == mode::floor) continue;
    const bool same = r.last.x == reference->last.x && r.last.y == reference->last.y;
    if (!same) {
      std::fprintf(out, "check failed: %s positions with %d workers differ from the device's with %d\n",
                   mode_names[static_cast<int>(r.m)], r.workers, reference->workers);
      ok = false;
    }
  }
  if (ok) std::fprintf(out, "check: the device positions are the same bits for every worker count\n");
  if (host != nullptr) {
    // Every particle within the loose bound, and nearly all within the tight one.
    double worst = 0;
    int far = 0;
    for (int i = 0; i < np; ++i) {
      const double d = std::max(std::fabs(double{host->last.x[i]} - reference->last.x[i]),
                                std::fabs(double{host->last.y[i]} - reference->last.y[i]));
      worst = std::max(worst, d);
      far += d > tight_tolerance;
    }
    const double far_share = static_cast<double>(far) / np;
    const bool close = worst <= loose_tolerance && far_share <= far_share_allowed;
    std::fprintf(out,
                 "check%s: the device positions lie within %.1e of the host's (at most %g), and "
                 "%.2f%% of them farther than %g (at most %g%%)\n",
                 close ? "" : " failed", worst, loose_tolerance, 100 * far_share, tight_tolerance,
                 100 * far_share_allowed);
    ok = ok && close;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<options> o = parse(argc, argv);
  if (!o) return 2;
  keep_frame_memory();  // as the program does
  const std::vector<row> rows = measure(*o);
  if (!o->csv) {
    std::printf("vortrace-bench: %d particles, %d steps, %d timed runs each, %d cores\n\n", np, steps,
                o->runs, vortrace::device::available_cores());
  }
  print_table(*o, rows);
  if (!o->csv) {
    const auto median_of = [&](mode m) -> double {
      for (const row& r : rows) {
        if (r.m == m) return r.median();
      }
      return NAN;
    };
    const double ratio = median_of(mode::host) / median_of(mode::floor);
    if (!std::isnan(ratio)) std::printf("\nthe host path takes %.2f times its floor\n", ratio);
    std::printf("\n");
  }
  return check(*o, rows) ? 0 : 1;
}
