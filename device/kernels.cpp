// The kernel module of the emulated build: the built-in variables, the
// kernels, their device entries and host launch operations, and their
// registration with the runtime.
//
// The host launch operation gpu_ppush4 and the kernel of the same name are
// told apart by namespace: the kernels live in vortrace::device_code.
//
// Where the CPU has AVX2 and FMA, each kernel also has a warp entry that
// runs a warp of 32 threads in vector lanes (device/kernels_warp.cpp).
#include <sleef.h>

#include <cstring>

#include "device/kernel_body.h"
#include "device/kernels.h"
#include "device/module_image.h"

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

// The built-in variables.  A device thread sees its own position in the
// launch, and the workers of the emulated device run device threads side
// by side, so every host thread has its own copies.
thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;
thread_local int warpSize;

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

using kernel_function = void (*)(float*, float*, float*, float*, float, float);

// The argument block: the six arguments in order, each at the next offset
// aligned to its width (8-byte addresses on a 64-bit host: 0, 8, 16, 24,
// then the two floats at 32 and 36).
constexpr std::size_t align_up(std::size_t offset, std::size_t width) {
  return (offset + width - 1) / width * width;
}
constexpr std::size_t pointer_offset(int k) { return static_cast<std::size_t>(k) * sizeof(float*); }
constexpr std::size_t t_offset = align_up(pointer_offset(4), sizeof(float));
constexpr std::size_t dt_offset = t_offset + sizeof(float);

// Places the arguments into the pending launch, abandoning it at the first
// one the runtime refuses, and starts it.  The runtime copies each argument
// during the call, so the addresses of these parameters serve.
void launch(kernel_function host_function, float* x, float* y, float* xn, float* yn, float t,
            float dt) {
  const auto set = [](const auto& argument, std::size_t offset) {
    return cudaSetupArgument(&argument, sizeof argument, offset) == cudaSuccess;
  };
  if (set(x, pointer_offset(0)) && set(y, pointer_offset(1)) && set(xn, pointer_offset(2)) &&
      set(yn, pointer_offset(3)) && set(t, t_offset) && set(dt, dt_offset)) {
    cudaLaunch(reinterpret_cast<const void*>(host_function));
  }
}

// The six arguments of a kernel, taken out of an argument block.
struct arguments {
  float* pointers[4];  // x, y, xn, yn
  float t, dt;
};
arguments unpack(const void* block) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  arguments a;
  for (int k = 0; k < 4; ++k) std::memcpy(&a.pointers[k], bytes + pointer_offset(k), sizeof(float*));
  std::memcpy(&a.t, bytes + t_offset, sizeof a.t);
  std::memcpy(&a.dt, bytes + dt_offset, sizeof a.dt);
  return a;
}

// Runs a kernel with the arguments of a block.
void run_kernel(kernel_function kernel, const void* block) {
  const arguments a = unpack(block);
  kernel(a.pointers[0], a.pointers[1], a.pointers[2], a.pointers[3], a.t, a.dt);
}

void gpu_ppush4_entry(const void* block) { run_kernel(vortrace::device_code::gpu_ppush4, block); }
void gpu_ppush1_entry(const void* block) { run_kernel(vortrace::device_code::gpu_ppush1, block); }

// Runs a warp of a kernel with the arguments of a block: its lanes are the
// particles from its first thread's on.
using warp_function = void (*)(const float*, const float*, float*, float*, unsigned, unsigned,
                               const kernels::time_factors&, float);
void run_warp(warp_function kernel, const void* block, const cudaEmuWarp* warp) {
  const arguments a = unpack(block);
  const unsigned first =
      kernels::particle_index(warp->threadIdx, warp->blockIdx, warp->blockDim, warp->gridDim);
  kernel(a.pointers[0], a.pointers[1], a.pointers[2], a.pointers[3], first, warp->lanes,
         launch_time_factors(a.t, a.dt), a.dt);
}

void gpu_ppush4_warp_entry(const void* block, const cudaEmuWarp* warp) {
  run_warp(kernels::ppush4_warp, block, warp);
}
void gpu_ppush1_warp_entry(const void* block, const cudaEmuWarp* warp) {
  run_warp(kernels::ppush1_warp, block, warp);
}

// Where the calling thread's built-in variables live.  The runtime calls
// this on each of its workers.
cudaEmuBuiltins builtins_of_this_thread() {
  return {&threadIdx, &blockIdx, &blockDim, &gridDim, &warpSize};
}

// The module's image and its two kernels, registered before the program
// entry runs; the image is released at exit.
struct kernel_registration {
  vortrace::module_image image;

  kernel_registration() {
    __cudaRegisterFunction(image.handle(), reinterpret_cast<const void*>(&gpu_ppush4),
                           gpu_ppush4_entry, vortrace::kernels::ppush4_name, -1, &threadIdx,
                           &blockIdx, &blockDim, &gridDim, &warpSize);
    __cudaRegisterFunction(image.handle(), reinterpret_cast<const void*>(&gpu_ppush1),
                           gpu_ppush1_entry, vortrace::kernels::ppush1_name, -1, &threadIdx,
                           &blockIdx, &blockDim, &gridDim, &warpSize);
    cudaEmuRegisterBuiltins(image.handle(), builtins_of_this_thread);
    if (kernels::warp_lanes_supported()) {
      cudaEmuRegisterWarpEntry(image.handle(), reinterpret_cast<const void*>(&gpu_ppush4),
                               gpu_ppush4_warp_entry);
      cudaEmuRegisterWarpEntry(image.handle(), reinterpret_cast<const void*>(&gpu_ppush1),
                               gpu_ppush1_warp_entry);
    }
  }
};

[[gnu::init_priority(vortrace::kernels_image_priority)]] const kernel_registration registration;

}  // namespace

void gpu_ppush4(float* x, float* y, float* xn, float* yn, float t, float dt) {
  launch(gpu_ppush4, x, y, xn, yn, t, dt);
}

void gpu_ppush1(float* x, float* y, float* xn, float* yn, float t, float dt) {
  launch(gpu_ppush1, x, y, xn, yn, t, dt);
}
