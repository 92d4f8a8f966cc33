// The kernel module of the emulated build: the built-in variables, the
// kernels, their device and warp entries, and their registration with the
// runtime.  The host launch operations are in device/kernels/host_launch.cpp.
//
// The host launch operation gpu_ppush4 and the kernel of the same name are
// told apart by namespace: the kernels live in vortrace::device_code.
//
// Where the CPU has AVX2 and FMA, each kernel also has a warp entry that
// runs a warp of 32 threads in vector lanes (device/kernels/kernels_warp.cpp).
#include <sleef.h>

#include <cstring>

#include <cstdint>
#include <tuple>

#include "device/kernels/argument_block.h"
#include "device/kernels/kernel_body.h"
#include "device/kernels/kernels.h"
#include "device/kernels/module_image.h"

// sleef.h declares the scalar functions with fused multiply-adds only to
// code compiled for FMA; this file runs them only where the CPU has it.
#if !defined(FP_FAST_FMAF)
extern "C" const Sleef_float_2 Sleef_sincosf1_u10purecfma(float);
#endif

namespace vortrace::kernels {

// SLEEF's scalar u10 pair with fused multiply-adds gives the bits of its
// 8-lane AVX2 pair for every float (checked over the kernels' phases), so
// the thread-by-thread path and the warps agree.  A CPU without FMA gets
// the pair without, which differs in the last bit for a few arguments.
void device_sincos(float a, float* s, float* c) {
  using sincos_function = const Sleef_float_2 (*)(float);
  static const sincos_function pair = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") ? sincos_function{Sleef_sincosf1_u10purecfma}
                                         : sincos_function{Sleef_sincosf1_u10purec};
  }();
  const Sleef_float_2 r = pair(a);
  *s = r.x;
  *c = r.y;
}

bool warp_lanes_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace vortrace::kernels

namespace {

namespace kernels = vortrace::kernels;

// The time factors of the launch a worker runs, computed once per launch
// (and worker) rather than once per thread: every thread of a launch has
// the same t and dt.
const kernels::time_factors& launch_time_factors(float t, float dt) {
  struct cached {
    float t, dt;
    kernels::time_factors factors;
    bool valid = false;
  };
  thread_local cached last;
  if (!last.valid || std::memcmp(&last.t, &t, sizeof t) != 0 ||
      std::memcmp(&last.dt, &dt, sizeof dt) != 0) {
    last = {t, dt, kernels::step_time_factors(t, dt), true};
  }
  return last.factors;
}

}  // namespace

// The built-in variables.  A device thread sees its own position in the
// launch, and the workers of the emulated device run device threads side
// by side, so every host thread has its own copies.
thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;
thread_local int warpSize;

// The kernels, as each device thread runs them.
namespace vortrace::device_code {

void gpu_ppush4(float* x, float* y, float* xn, float* yn, float t, float dt) {
  const unsigned i = kernels::particle_index(threadIdx, blockIdx, blockDim, gridDim);
  const auto p = kernels::ppush4_lanes<kernels::one_lane>(x[i], y[i], launch_time_factors(t, dt), dt);
  xn[i] = p.x;
  yn[i] = p.y;
}

void gpu_ppush1(float* x, float* y, float* xn, float* yn, float t, float dt) {
  const unsigned i = kernels::particle_index(threadIdx, blockIdx, blockDim, gridDim);
  const auto p = kernels::ppush1_lanes<kernels::one_lane>(x[i], y[i], launch_time_factors(t, dt), dt);
  xn[i] = p.x;
  yn[i] = p.y;
}

}  // namespace vortrace::device_code

namespace {

using ppush_arguments = std::tuple<float*, float*, float*, float*, float, float>;

template <typename Tuple>
struct unpack_as;
template <typename... A>
struct unpack_as<std::tuple<A...>> {
  static std::tuple<A...> from(const void* block) { return kernels::unpack_arguments<A...>(block); }
};

// The device entries: what the runtime calls once per device thread.
void gpu_ppush4_entry(const void* block) {
  std::apply(vortrace::device_code::gpu_ppush4, unpack_as<ppush_arguments>::from(block));
}
void gpu_ppush1_entry(const void* block) {
  std::apply(vortrace::device_code::gpu_ppush1, unpack_as<ppush_arguments>::from(block));
}

// The warp entries: what the runtime calls once per warp.  A warp's lanes
// are the particles from its first thread's on.
unsigned first_particle(const cudaEmuWarp* warp) {
  return kernels::particle_index(warp->threadIdx, warp->blockIdx, warp->blockDim, warp->gridDim);
}

using warp_function = void (*)(const float*, const float*, float*, float*, unsigned, unsigned,
                               const kernels::time_factors&, float);
void run_ppush_warp(warp_function kernel, const void* block, const cudaEmuWarp* warp) {
  const auto [x, y, xn, yn, t, dt] = unpack_as<ppush_arguments>::from(block);
  kernel(x, y, xn, yn, first_particle(warp), warp->lanes, launch_time_factors(t, dt), dt);
}
void gpu_ppush4_warp_entry(const void* block, const cudaEmuWarp* warp) {
  run_ppush_warp(kernels::ppush4_warp, block, warp);
}
void gpu_ppush1_warp_entry(const void* block, const cudaEmuWarp* warp) {
  run_ppush_warp(kernels::ppush1_warp, block, warp);
}

// Where the calling thread's built-in variables live.  The runtime calls
// this on each of its workers.
cudaEmuBuiltins builtins_of_this_thread() {
  return {&threadIdx, &blockIdx, &blockDim, &gridDim, &warpSize};
}

// The module's image and its kernels, registered before the program entry
// runs; the image is released at exit.
struct kernel_registration {
  vortrace::module_image image;

  void add(const void* host_function, cudaEmuDeviceEntry entry, const char* name,
           cudaEmuWarpEntry warp_entry) {
    __cudaRegisterFunction(image.handle(), host_function, entry, name, -1, &threadIdx, &blockIdx,
                           &blockDim, &gridDim, &warpSize);
    if (warp_entry != nullptr) cudaEmuRegisterWarpEntry(image.handle(), host_function, warp_entry);
  }

  kernel_registration() {
    cudaEmuRegisterBuiltins(image.handle(), builtins_of_this_thread);
    const bool lanes = kernels::warp_lanes_supported();
    add(reinterpret_cast<const void*>(&gpu_ppush4), gpu_ppush4_entry, kernels::ppush4_name,
        lanes ? gpu_ppush4_warp_entry : nullptr);
    add(reinterpret_cast<const void*>(&gpu_ppush1), gpu_ppush1_entry, kernels::ppush1_name,
        lanes ? gpu_ppush1_warp_entry : nullptr);
  }
};

[[gnu::init_priority(vortrace::kernels_image_priority)]] const kernel_registration registration;

}  // namespace
