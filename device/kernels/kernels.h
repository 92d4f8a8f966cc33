// The kernel module: the device kernels, seen from the host.
//
// gpu_ppush4 and gpu_ppush1 are the kernels' host launch
// operations.  Each needs a cudaConfigureCall just before it (one device
// thread per particle, particle blockIdx.x * blockDim.x + threadIdx.x on a
// one-dimensional grid), passes its arguments to the pending launch and
// starts it.  An argument the runtime refuses abandons the launch,
// silently.  The results are complete once cudaThreadSynchronize has
// returned.  All arrays are device arrays.
//
//   gpu_ppush4: one classical fourth-order Runge-Kutta step; xn and yn must
//               not overlap x and y.
//   gpu_ppush1: one forward Euler step, the same.
#pragma once

#include "device/kernels/kernel_body.h"
#include "device/runtime/runtime.h"

void gpu_ppush4(float* x, float* y, float* xn, float* yn, float t, float dt);
void gpu_ppush1(float* x, float* y, float* xn, float* yn, float t, float dt);

namespace vortrace::kernels {

// The names under which the kernels are registered with the runtime: their
// signatures in the mangled form of the Itanium C++ ABI.
inline constexpr const char* ppush4_name = "_Z10gpu_ppush4PfS_S_S_ff";
inline constexpr const char* ppush1_name = "_Z10gpu_ppush1PfS_S_S_ff";

#if !defined(VORTRACE_CUDA)
// The emulated device's warps in vector lanes.  Each advances particles
// first .. first+count-1 (count from 1 to 32) of the arrays by one step of
// the kernel with the launch's time factors c, with the same bits as a
// thread-by-thread run.  Call them only where warp_lanes_supported().
void ppush4_warp(const float* x, const float* y, float* xn, float* yn, unsigned first,
                 unsigned count, const time_factors& c, float dt);
void ppush1_warp(const float* x, const float* y, float* xn, float* yn, unsigned first,
                 unsigned count, const time_factors& c, float dt);

// The sine and cosine of a warp's 32 lanes, a[0..31], into s and c: the
// bits of device_sincos for each.
void sincos_warp(const float* a, float* s, float* c);

// Whether this CPU has the AVX2 and FMA instructions of the warp lanes.
bool warp_lanes_supported();
#endif

}  // namespace vortrace::kernels
