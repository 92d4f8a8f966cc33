#include "bench/reference_loops.h"

#include <omp.h>

#include <cmath>

#include "device/kernel_body.h"
#include "device/kernels.h"
#include "device/runtime.h"

std::vector<int> worker_sweep() {
  const int all = cudaEmuCoreCount();
  std::vector<int> counts;
  for (int n = 1; n < all; n *= 2) counts.push_back(n);
  counts.push_back(all);
  return counts;
}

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
  const kernels::time_factors c = kernels::step_time_factors(t, dt);
  const int warps = np / 32;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int w = 0; w < warps; ++w) {
    kernels::ppush4_warp(x, y, xn, yn, static_cast<unsigned>(w) * 32, 32, c, dt);
  }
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

void empty_launch(int np) {
  static const empty_kernel_registration registration;  // on first use
  if (cudaConfigureCall(dim3(static_cast<unsigned>(np / 256)), dim3(256), 0, 0) == cudaSuccess) {
    cudaLaunch(reinterpret_cast<const void*>(&empty_kernel));
  }
  cudaThreadSynchronize();
}
