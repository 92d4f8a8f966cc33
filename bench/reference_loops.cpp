#include "bench/reference_loops.h"

#include <omp.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/cores.h"
#include "device/kernels/kernel_body.h"
#include "device/kernels/kernels.h"
#include "device/runtime/runtime.h"
#include "dynamics/dynamics.h"

namespace vortrace::bench {

namespace kernels = vortrace::kernels;

void plain_loop_ppush4(int threads, int np, const float* x, const float* y, float* xn, float* yn,
                       float t, float dt) {
  const kernels::time_factors c = kernels::step_time_factors(t, dt);
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < np; ++i) {
    const auto p = kernels::ppush4_lanes<kernels::one_lane>(x[i], y[i], c, dt);
    xn[i] = p.x;
    yn[i] = p.y;
  }
}

void vector_loop_ppush4(int threads, int np, const float* x, const float* y, float* xn, float* yn,
                        float t, float dt) {
  if (!kernels::warp_lanes_supported()) {
    plain_loop_ppush4(threads, np, x, y, xn, yn, t, dt);
    return;
  }
#if defined(VORTRACE_FAULTY_VECTOR_LOOP)
  dt = dt * 1.1f;  // the fault a test build plants, which the bench's checks must catch
#endif
  const kernels::time_factors c = kernels::step_time_factors(t, dt);
  // The division drops a remainder, so particles past the last whole warp would stay unwritten: np
  // = 100 makes 3 warps and steps 96.
  const int warps = np / 32;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int w = 0; w < warps; ++w) {
    kernels::ppush4_warp(x, y, xn, yn, static_cast<unsigned>(w) * 32, 32, c, dt);
  }
}

namespace {

// Steps warps first_warp .. last_warp - 1 of the arrays once, in vector
// lanes where the CPU has them.
void step_warps(int first_warp, int last_warp, const float* x, const float* y, float* xn, float* yn,
                const kernels::time_factors& c, float dt) {
  if (kernels::warp_lanes_supported()) {
    for (int w = first_warp; w < last_warp; ++w) {
      kernels::ppush4_warp(x, y, xn, yn, static_cast<unsigned>(w) * 32, 32, c, dt);
    }
    return;
  }
  for (int i = first_warp * 32; i < last_warp * 32; ++i) {
    const auto p = kernels::ppush4_lanes<kernels::one_lane>(x[i], y[i], c, dt);
    xn[i] = p.x;
    yn[i] = p.y;
  }
}

// The threads' slices: the warps of slice k are at[k] .. at[k + 1] - 1.
using slices = std::vector<int>;
slices equal_slices(int threads, int warps) {
  slices at;
  for (int k = 0; k <= threads; ++k) at.push_back(static_cast<int>(static_cast<long long>(warps) * k / threads));
  return at;
}

}  // namespace

void spin_barrier::wait() {
  const std::uint64_t round = round_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
    arrived_.store(0, std::memory_order_relaxed);
    round_.store(round + 1, std::memory_order_release);
    return;
  }
  while (round_.load(std::memory_order_acquire) == round) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

namespace {

// What a pass of the bound measured: each thread's particle-steps a second,
// and the seconds from the start to the last thread's end.
struct pass_times {
  std::vector<double> rates;
  double seconds = 0;
};

// threads threads, the k-th bound to the k-th processor this process may
// use (where there are enough), each step the seeded particles of slice k
// in arrays of its own for steps steps, all started at once; with
// every_step, each waits at a barrier for the others after every step.
// The final positions go to x_out and y_out, each slice in its place.
pass_times bound_pass(int threads, const slices& at, const std::vector<float>& seed_x,
                      const std::vector<float>& seed_y, int steps, float dt, bool every_step, float* x_out,
                      float* y_out) {
  const std::vector<int> cpus = vortrace::allowed_cores();
  const bool bind = static_cast<int>(cpus.size()) >= threads;
  pass_times times;
  times.rates.assign(static_cast<std::size_t>(threads), 0.0);
  std::vector<std::int64_t> ends(static_cast<std::size_t>(threads), 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  spin_barrier barrier(threads);
  std::int64_t start = 0;
  const auto slice = [&](int k) {
    if (bind) vortrace::bind_to_core(pthread_self(), cpus[static_cast<std::size_t>(k)]);  // unbound where it fails
    const int first = at[static_cast<std::size_t>(k)], last = at[static_cast<std::size_t>(k) + 1];
    const std::size_t n = static_cast<std::size_t>(last - first) * 32;
    std::vector<float> x(seed_x.begin() + first * 32, seed_x.begin() + first * 32 + static_cast<std::ptrdiff_t>(n));
    std::vector<float> y(seed_y.begin() + first * 32, seed_y.begin() + first * 32 + static_cast<std::ptrdiff_t>(n));
    std::vector<float> xn(n), yn(n);
    ready.fetch_add(1);
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    const std::int64_t own_start = now_ns();
    float t = 0.0f;
    for (int step = 0; step < steps; ++step) {
      step_warps(0, last - first, x.data(), y.data(), xn.data(), yn.data(), kernels::step_time_factors(t, dt), dt);
      std::swap(x, xn);
      std::swap(y, yn);
      t = t + dt;
      if (every_step) barrier.wait();
    }
    ends[static_cast<std::size_t>(k)] = now_ns();
    const double seconds = static_cast<double>(ends[static_cast<std::size_t>(k)] - own_start) * 1e-9;
    times.rates[static_cast<std::size_t>(k)] = seconds > 0 ? static_cast<double>(n) * steps / seconds : 0;
    std::copy(x.begin(), x.end(), x_out + first * 32);
    std::copy(y.begin(), y.end(), y_out + first * 32);
  };
  // Every slice on a thread of its own; the caller sleeps in join.
  std::vector<std::thread> workers;
  for (int k = 0; k < threads; ++k) workers.emplace_back(slice, k);
  while (ready.load() < threads) std::this_thread::yield();
  start = now_ns();
  go.store(true, std::memory_order_release);
  for (std::thread& t : workers) t.join();
  times.seconds = static_cast<double>(*std::max_element(ends.begin(), ends.end()) - start) * 1e-9;
  return times;
}

// The seeded start positions of np particles.
struct seeded_cloud {
  explicit seeded_cloud(int np) : x(static_cast<std::size_t>(np)), y(static_cast<std::size_t>(np)) {
    seed_positions(np, x.data(), y.data());
  }
  std::vector<float> x, y;
};

}  // namespace

double machine_bound_seconds(int threads, int np, int steps, float dt, float* x_out, float* y_out) {
  const seeded_cloud seed(np);
  const pass_times p = bound_pass(threads, equal_slices(threads, np / 32), seed.x, seed.y, steps, dt, false, x_out, y_out);
  const double total = std::accumulate(p.rates.begin(), p.rates.end(), 0.0);
  return total > 0 ? static_cast<double>(np) * steps / total : 0;
}

double step_bound_seconds(int threads, int np, int steps, float dt, float* x_out, float* y_out) {
  const seeded_cloud seed(np);
  const int warps = np / 32;
  // The threads' rates from a short pass of equal slices, then slices in
  // proportion to them, in whole warps.
  std::vector<float> scratch_x(static_cast<std::size_t>(np)), scratch_y(static_cast<std::size_t>(np));
  slices at = equal_slices(threads, warps);
  const pass_times rated =
      bound_pass(threads, at, seed.x, seed.y, rating_steps, dt, false, scratch_x.data(), scratch_y.data());
  const double total = std::accumulate(rated.rates.begin(), rated.rates.end(), 0.0);
  if (total > 0) {
    double so_far = 0;
    for (int k = 1; k < threads; ++k) {
      so_far += rated.rates[static_cast<std::size_t>(k - 1)];
      at[static_cast<std::size_t>(k)] = static_cast<int>(std::lround(so_far / total * warps));
    }
  }
  return bound_pass(threads, at, seed.x, seed.y, steps, dt, true, x_out, y_out).seconds;
}

void start_loop_threads(int threads) {
#pragma omp parallel num_threads(threads)
  {
  }
}

void stop_loop_threads() { omp_pause_resource_all(omp_pause_soft); }

double libm_floor(int np, const float* x, const float* y) {
  constexpr double four_pi = 12.566370614359172;
  double sum = 0.0;
  for (int i = 0; i < np; ++i) {
    // Four stages of two phases each, spread like the stage positions.
    for (int stage = 0; stage < 4; ++stage) {
      // Without the shift the four stages would ask for the same phases, and the compiler could
      // compute them once.
      const double shift = 1e-4 * stage;
      sum += std::sin((x[i] + 0.5 + shift) * four_pi) * std::cos((x[i] + 0.5 + shift) * four_pi);
      sum += std::sin((y[i] + 0.5 + shift) * four_pi) * std::cos((y[i] + 0.5 + shift) * four_pi);
    }
  }
  return sum;
}

namespace {

// The empty kernel's own module, built-in variables and entries.
thread_local uint3 empty_thread, empty_block;
thread_local dim3 empty_block_dim, empty_grid_dim;
thread_local int empty_warp_size;

// A function and not a fixed set of addresses, since each thread has its own copies of these
// variables.
cudaEmuBuiltins empty_builtins() {
  return {&empty_thread, &empty_block, &empty_block_dim, &empty_grid_dim, &empty_warp_size};
}
void empty_kernel() {}  // its host launch operation: the key it is launched by
void empty_entry(const void*) {}
void empty_warp_entry(const void*, const cudaEmuWarp*) {}

struct empty_kernel_registration {
  void** image = __cudaRegisterFatBinary(nullptr);
  empty_kernel_registration() {
    const void* key = reinterpret_cast<const void*>(&empty_kernel);
    __cudaRegisterFunction(image, key, empty_entry, "empty_kernel", -1, &empty_thread, &empty_block,
                           &empty_block_dim, &empty_grid_dim, &empty_warp_size);
    cudaEmuRegisterBuiltins(image, empty_builtins);
    cudaEmuRegisterWarpEntry(image, key, empty_warp_entry);
  }
  ~empty_kernel_registration() { __cudaUnregisterFatBinary(image); }
};

}  // namespace

// The caller's present core is taken off the list, so that no spinning thread is bound to it. With
// cores 0 to 3 and the caller on 2, threads 1, 2 and 3 go to 0, 1 and 3; the caller itself is not
// bound.
fork_join_floor::fork_join_floor(int n) : n_(n), seen_(static_cast<std::size_t>(n)) {
  std::vector<int> cores = vortrace::allowed_cores();
  std::erase(cores, sched_getcpu());
  for (int i = 1; i < n; ++i) {
    threads_.emplace_back([this, i] {
      for (std::uint64_t last = 0; !stop_.load(std::memory_order_relaxed);) {
        const std::uint64_t now = published_.load(std::memory_order_acquire);
        if (now != last) {
          seen_[static_cast<std::size_t>(i)].value.store(now, std::memory_order_release);
          last = now;
        }
      }
    });
    if (static_cast<std::size_t>(i) <= cores.size()) {
      vortrace::bind_to_core(threads_.back().native_handle(), cores[static_cast<std::size_t>(i - 1)]);
    }
  }
}

fork_join_floor::~fork_join_floor() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
}

// Only one thread may call this, as round_ is a plain integer. Waiting for every answer before the
// next number is published means that no thread can skip one, so comparing for equality is enough.
void fork_join_floor::round() {
  published_.store(++round_, std::memory_order_release);
  for (int i = 1; i < n_; ++i) {
    while (seen_[static_cast<std::size_t>(i)].value.load(std::memory_order_acquire) != round_) {
    }
  }
}

void empty_launch(int np) {
  static const empty_kernel_registration registration;  // on first use
  // 65536 particles make 256 blocks. The launch takes its grid from this call, so it is made only
  // where this one succeeds.
  if (cudaConfigureCall(dim3(static_cast<unsigned>(np / 256)), dim3(256), 0, 0) == cudaSuccess) {
    cudaLaunch(reinterpret_cast<const void*>(&empty_kernel));
  }
  cudaThreadSynchronize();
}

}  // namespace vortrace::bench
