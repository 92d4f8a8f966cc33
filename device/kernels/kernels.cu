// The kernel module of the GPU build: the two kernels as real device code.
// nvcc makes each kernel's host launch operation (the host function
// gpu_ppush4 that the step dispatch calls) and registers the kernels under
// their mangled names before the program entry runs.
#include "device/kernels/kernel_body.h"
#include "device/runtime/runtime.h"

namespace kernels = vortrace::kernels;

__global__ void gpu_ppush4(float* x, float* y, float* xn, float* yn, float t, float dt) {
  kernels::ppush4_particle(kernels::particle_index(threadIdx, blockIdx, blockDim, gridDim), x, y,
                           xn, yn, t, dt);
}

__global__ void gpu_ppush1(float* x, float* y, float* xn, float* yn, float t, float dt) {
  kernels::ppush1_particle(kernels::particle_index(threadIdx, blockIdx, blockDim, gridDim), x, y,
                           xn, yn, t, dt);
}
