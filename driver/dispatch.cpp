/*
 * Splits the run between host and device on one integer, use_gpu, which must stay the same from
 * allocation to release because it alone tells which allocator owns the arrays. A step reads x and
 * y and fills xn and yn, and the caller then swaps the pointers, so no positions are copied
 * between steps. The frame writer is tied to the emulated runtime by a callback that is registered
 * on construction and withdrawn on destruction.
 */
#include "driver/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "device/kernels/kernels.h"
#include "device/runtime/runtime.h"
#include "driver/run_parameters.h"
#include "dynamics/dynamics.h"

namespace {
constexpr int threads_per_block = vortrace::run_parameters::threads_per_block;
}

int select_device(int device_count, int argc, char** argv) {
  if (argc <= 1) return device_count;
  if (std::strncmp(argv[1], "-gpu", 4) == 0) return device_count;
  if (std::strncmp(argv[1], "-cpu", 4) == 0) return 0;
  return device_count;
}

bool alloc_particles(int use_gpu, int np, float** x, float** y, float** xn, float** yn) {
  // A negative np is taken as 0 before the cast, which would otherwise turn it into a huge size.
  // For 65536 particles each array takes 262144 bytes.
  const std::size_t bytes = static_cast<std::size_t>(np > 0 ? np : 0) * sizeof(float);
  float** const arrays[] = {x, y, xn, yn};
  // Cleared before the first allocation, so that a failure part way hands free_particles nulls,
  // not indeterminate pointers, for the arrays not yet obtained. After a false return the caller
  // must not free them again.
  for (float** array : arrays) *array = nullptr;
  for (float** array : arrays) {
    if (use_gpu > 0) {
      void* memory = nullptr;
      const cudaError_t status = cudaMalloc(&memory, bytes);
      if (status != cudaSuccess) {
        std::fprintf(stderr, "vortrace: cannot allocate %zu bytes of device memory: %s\n", bytes,
                     cudaGetErrorString(status));
        free_particles(use_gpu, *x, *y, *xn, *yn);
        return false;
      }
      *array = static_cast<float*>(memory);
    } else {
      *array = static_cast<float*>(std::malloc(bytes > 0 ? bytes : 1));
      // Null means failure here: malloc may return null for 0 bytes, so at least 1 is requested.
      if (*array == nullptr) {
        std::fprintf(stderr, "vortrace: cannot allocate %zu bytes for the particles\n", bytes);
        free_particles(use_gpu, *x, *y, *xn, *yn);
        return false;
      }
    }
  }
  return true;
}

void free_particles(int use_gpu, float* x, float* y, float* xn, float* yn) {
  for (float* array : {x, y, xn, yn}) {
    if (use_gpu > 0) {
      cudaFree(array);
    } else {
      std::free(array);
    }
  }
}

void ppush(int use_gpu, int np, float* x, float* y, float* xn, float* yn, float t, float dt) {
  if (use_gpu < 1) {
    cpu_ppush4(np, x, y, xn, yn, t, dt);
    return;
  }
  // 65536 particles give 256 blocks; a remainder would be dropped by the division and left
  // unstepped.
  const dim3 grid(static_cast<unsigned>(np / threads_per_block), 1, 1);
  const dim3 block(threads_per_block, 1, 1);
  if (cudaConfigureCall(grid, block, 0, 0) == cudaSuccess) gpu_ppush4(x, y, xn, yn, t, dt);
  // On a real GPU a launch can return before its kernel ends, so this wait is what lets the caller
  // swap and read the arrays.
  cudaThreadSynchronize();
}

void swap_ptr(float** a, float** b) {
  float* const kept = *a;
  *a = *b;
  *b = kept;
}

namespace {

// On the emulated device its workers take the frames' work when the
// frames' own thread has no core to itself (a worker on every core), and
// beside that thread when it falls behind and at the end of a run.
frame_helpers frames_helpers(int use_gpu) {
#if defined(VORTRACE_CUDA)
  (void)use_gpu;
  return frame_helpers::own_thread;
#else
  // With 8 cores, 7 workers leave one for the frames' own thread; 8 or more leave none, so the
  // workers take the work.
  if (use_gpu <= 0) return frame_helpers::own_thread;
  // Asked, not started: the frames' memory comes before the workers' stacks.
  return cudaEmuWorkerCountAsked() < cudaEmuCoreCount() ? frame_helpers::own_thread_then_takers
                                                        : frame_helpers::takers;
#endif
}

#if !defined(VORTRACE_CUDA)
int take_frame_work(void* frames) { return static_cast<frame_writer*>(frames)->take_work() ? 1 : 0; }
#endif

}  // namespace

run_frames::run_frames(int use_gpu, const char* palette_name, bool named)
    : run_frames(frames_helpers(use_gpu), palette_name, named) {}

run_frames::run_frames(frame_helpers helpers, const char* palette_name, bool named)
    : frame_writer(palette_name, named, helpers,
#if defined(VORTRACE_CUDA)
                   nullptr
#else
                   &cudaEmuIdleWorkPosted
#endif
                   ),
      on_workers_(helpers != frame_helpers::own_thread) {
#if !defined(VORTRACE_CUDA)
  // Registered in the body, once the base is built, since a worker may call at once. The cast
  // matters: take_frame_work turns the void pointer back into a frame_writer, so exactly that type
  // must go in.
  if (on_workers_) cudaEmuSetIdleWork(&take_frame_work, static_cast<frame_writer*>(this));
#endif
}

run_frames::~run_frames() {
#if !defined(VORTRACE_CUDA)
  // Withdrawn before the base destructor runs, while the writer is still whole.
  if (on_workers_) cudaEmuSetIdleWork(nullptr, nullptr);
#endif
}
