// The two calls of the older runtime that the program makes and the
// toolkit's runtime no longer has (declared in legacy.h), for the GPU build.
#include "device/runtime/runtime.h"

extern "C" cudaError_t cudaThreadSynchronize(void) { return cudaDeviceSynchronize(); }

// The configuration that a launch with <<<grid, block>>> pushes; the host
// launch operation pops it and launches.  A shape the device refuses fails
// that launch, and the step's kernel is skipped.
extern "C" cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                         cudaStream_t stream) {
  return __cudaPushCallConfiguration(gridDim, blockDim, sharedMem, stream) == 0
             ? cudaSuccess
             : cudaErrorInvalidConfiguration;
}
