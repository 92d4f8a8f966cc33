// The kernel module of the emulated build: the built-in variables, the
// kernels, their device entries and host launch operations, and their
// registration with the runtime.
//
// The host launch operation gpu_ppush4 and the kernel of the same name are
// told apart by namespace: the kernels live in vortrace::device_code.
#include <cstring>

#include "device/kernel_body.h"
#include "device/kernels.h"
#include "device/module_image.h"

// The built-in variables.  A device thread sees its own position in the
// launch, and the workers of the emulated device run device threads side
// by side, so every host thread has its own copies.
thread_local uint3 threadIdx;
thread_local uint3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;
thread_local int warpSize;

namespace vortrace::device_code {

void gpu_ppush4(float* x, float* y, float* xn, float* yn, float t, float dt) {
  kernels::ppush4_particle(kernels::particle_index(threadIdx, blockIdx, blockDim, gridDim), x, y,
                           xn, yn, t, dt);
}

void gpu_ppush1(float* x, float* y, float* xn, float* yn, float t, float dt) {
  kernels::ppush1_particle(kernels::particle_index(threadIdx, blockIdx, blockDim, gridDim), x, y,
                           xn, yn, t, dt);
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

// Takes an argument block apart and runs a kernel with its arguments.
void run_kernel(kernel_function kernel, const void* block) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  float* pointers[4];
  float t, dt;
  for (int k = 0; k < 4; ++k) std::memcpy(&pointers[k], bytes + pointer_offset(k), sizeof(float*));
  std::memcpy(&t, bytes + t_offset, sizeof t);
  std::memcpy(&dt, bytes + dt_offset, sizeof dt);
  kernel(pointers[0], pointers[1], pointers[2], pointers[3], t, dt);
}

void gpu_ppush4_entry(const void* block) { run_kernel(vortrace::device_code::gpu_ppush4, block); }
void gpu_ppush1_entry(const void* block) { run_kernel(vortrace::device_code::gpu_ppush1, block); }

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
