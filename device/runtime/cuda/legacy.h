// The toolkit's runtime, and the two calls of the older runtime that the
// program makes and the toolkit no longer has (defined in legacy.cu).
// Include device/runtime/runtime.h, not this.
#pragma once

#include <cuda_runtime_api.h>

extern "C" {

// Waits until all device work has finished: cudaDeviceSynchronize.
cudaError_t cudaThreadSynchronize(void);

// Sets the shape of the next launch, which the next call of a kernel's host
// launch operation (made by nvcc) takes.
cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem = 0,
                              cudaStream_t stream = 0);

}  // extern "C"
