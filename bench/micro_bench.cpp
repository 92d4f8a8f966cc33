// Micro-benchmarks of the pieces of a run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/reference_loops.h"
#include "bench/sweep.h"
#include "device/runtime/runtime.h"
#include "driver/dispatch.h"
#include "driver/run_parameters.h"
#include "dynamics/dynamics.h"
#include "output/bmp.h"
#include "common/file.h"
#include "output/plot.h"

namespace {

namespace parameters = vortrace::run_parameters;
constexpr int np = parameters::particles, picture = parameters::picture;
constexpr float dt = parameters::dt;

struct cloud {
  cloud() : x(np), y(np), xn(np), yn(np) { seed_positions(np, x.data(), y.data()); }
  std::vector<float> x, y, xn, yn;
};

void cpu_ppush4_step(benchmark::State& state) {
  cloud c;
  for (auto _ : state) {
    cpu_ppush4(np, c.x.data(), c.y.data(), c.xn.data(), c.yn.data(), 0.5f, dt);
    benchmark::DoNotOptimize(c.xn.data());
  }
  state.SetItemsProcessed(state.iterations() * np);
}
BENCHMARK(cpu_ppush4_step)->Unit(benchmark::kMillisecond);

// The floor of the host step: its 8 sine-cosine pairs per particle alone.
void libm_floor_step(benchmark::State& state) {
  cloud c;
  for (auto _ : state) benchmark::DoNotOptimize(vortrace::bench::libm_floor(np, c.x.data(), c.y.data()));
  state.SetItemsProcessed(state.iterations() * np);
}
BENCHMARK(libm_floor_step)->Unit(benchmark::kMillisecond);

void worker_counts(benchmark::internal::Benchmark* b) {
  for (int n : vortrace::bench::worker_sweep()) b->Arg(n);
}

// Sends the standard error stream to /dev/null while it lives: a frame's
// name line, or the missing palette's warning, would flood the console.
class quiet_stderr {
 public:
  quiet_stderr() : saved_(dup(2)), null_(open("/dev/null", O_WRONLY)) { dup2(null_, 2); }
  ~quiet_stderr() {
    dup2(saved_, 2);
    close(null_);
    close(saved_);
  }
  quiet_stderr(const quiet_stderr&) = delete;
  quiet_stderr& operator=(const quiet_stderr&) = delete;

 private:
  int saved_, null_;
};

struct device_cloud {
  device_cloud() {
    float** arrays[] = {&x, &y, &xn, &yn};
    if (!alloc_particles(1, np, arrays[0], arrays[1], arrays[2], arrays[3]) ||
        !init_particles(1, np, x, y)) {
      std::abort();
    }
  }
  ~device_cloud() {
    for (float* a : {x, y, xn, yn}) cudaFree(a);
  }
  float *x, *y, *xn, *yn;
};

// One step as the program takes it: configure, launch gpu_ppush4, synchronise.
void emulated_launch(benchmark::State& state) {
  cudaEmuSetWorkerCount(static_cast<int>(state.range(0)));
  device_cloud c;
  for (auto _ : state) ppush(1, np, c.x, c.y, c.xn, c.yn, 0.5f, dt);
  state.SetItemsProcessed(state.iterations() * np);
}
BENCHMARK(emulated_launch)->Apply(worker_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same arithmetic as a plain OpenMP loop.
void plain_loop(benchmark::State& state) {
  cloud c;
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    vortrace::bench::plain_loop_ppush4(threads, np, c.x.data(), c.y.data(), c.xn.data(), c.yn.data(), 0.5f, dt);
  }
  state.SetItemsProcessed(state.iterations() * np);
  vortrace::bench::stop_loop_threads();
}
BENCHMARK(plain_loop)->Apply(worker_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least a launch over N workers can cost on this machine
// (reference_loops.h), a fork and join an iteration.
void fork_join(benchmark::State& state) {
  vortrace::bench::fork_join_floor floor(static_cast<int>(state.range(0)));
  for (auto _ : state) floor.round();
}
BENCHMARK(fork_join)->Apply(worker_counts)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A folder of its own under the system's temporary folder, made by
// mkdtemp and removed with what it holds at the end: two runs at once
// never write into each other's.
class scratch_folder {
 public:
  scratch_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vortrace-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("vortrace-micro-bench: cannot make a scratch folder");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~scratch_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One frame: draw the cloud and write the file, in a temporary folder; from
// host arrays (argument 0) or, as the default run does, from device arrays
// (argument 1).
void frame(benchmark::State& state) {
  const int use_gpu = static_cast<int>(state.range(0));
  cloud c;
  device_cloud d;
  const scratch_folder scratch;
  const std::filesystem::path& dir = scratch.path();
  const std::string name = (dir / "f000.bmp").string();
  const std::string palette = (dir / "Seismic.pal").string();
  if (!write_palette_file(palette.c_str())) std::abort();
  const float* x = use_gpu > 0 ? d.x : c.x.data();
  const float* y = use_gpu > 0 ? d.y : c.y.data();
  {
    const quiet_stderr quiet;
    for (auto _ : state) plot_particles(use_gpu, np, x, y, picture, picture, name.c_str(), palette.c_str());
  }
}
BENCHMARK(frame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The writing part of a frame alone.
void frame_write(benchmark::State& state) {
  const scratch_folder scratch;
  const std::filesystem::path& dir = scratch.path();
  const std::string name = (dir / "f000.bmp").string();
  std::vector<unsigned char> image(picture * picture, background_colour);
  for (std::size_t k = 0; k < image.size(); k += 7) image[k] = particle_colour;
  {
    const quiet_stderr quiet;
    for (auto _ : state) write_bmp8(image.data(), picture, picture, name.c_str(), "none");
  }
}
BENCHMARK(frame_write)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A frame's bytes stored under one name again and again: written over the
// file's own bytes in place (argument 0), which a stopped write leaves half
// old and half new, or replaced whole as the program does (argument 1).
void frame_file(benchmark::State& state) {
  const bool replace = state.range(0) != 0;
  const scratch_folder scratch;
  const std::filesystem::path& dir = scratch.path();
  const std::string name = (dir / "f000.bmp").string();
  const std::vector<unsigned char> bytes(bmp8_file_size(picture, picture), 120);
  for (auto _ : state) {
    if (replace) {
      if (!vortrace::replace_file(name.c_str(), bytes.data(), bytes.size())) std::abort();
      continue;
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    const auto size = static_cast<ssize_t>(bytes.size());
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != size || ::ftruncate(fd, size) != 0 ||
        ::close(fd) != 0) {
      std::abort();
    }
  }
}
BENCHMARK(frame_file)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  keep_frame_memory();  // as the program does
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
