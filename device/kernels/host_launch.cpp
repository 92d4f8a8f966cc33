// The kernels' host launch operations of the emulated build: each passes
// its arguments to the launch that cudaConfigureCall has just configured
// and starts it.  The kernels themselves are in device/kernels/kernels.cpp.
#include "device/kernels/argument_block.h"
#include "device/kernels/kernels.h"

void gpu_ppush4(float* x, float* y, float* xn, float* yn, float t, float dt) {
  vortrace::kernels::pass_arguments_and_launch(reinterpret_cast<const void*>(&gpu_ppush4), x, y, xn,
                                               yn, t, dt);
}

void gpu_ppush1(float* x, float* y, float* xn, float* yn, float t, float dt) {
  vortrace::kernels::pass_arguments_and_launch(reinterpret_cast<const void*>(&gpu_ppush1), x, y, xn,
                                               yn, t, dt);
}
