// The device runtime: the GPU runtime calls that vortrace makes, under the
// runtime's own names, types and status codes.
//
// The emulated build (the default) has no GPU.  "Device memory" is host
// memory, and a launch runs every device thread of its grid on a pool of
// host worker threads (device/runtime/emu).  The calls keep the contracts that the
// program relies on:
//
//   - cudaMemcpy is blocking: the copy is complete when it returns.
//   - cudaConfigureCall pushes a launch shape; the next launch on the same
//     host thread pops it, whatever the outcome.
//   - cudaSetupArgument copies the bytes of one argument into the pending
//     launch during the call; the caller's variable may then go away.
//   - cudaLaunch runs the whole grid and returns when every device thread has
//     finished, so cudaThreadSynchronize has nothing left to wait for.
//
// Every call may be made from any host thread; launches from several host
// threads run one after another.
//
// The GPU build (VORTRACE_CUDA) uses the toolkit's runtime instead, with the
// two calls it no longer has (device/runtime/cuda).
#pragma once
#define VORTRACE_RUNTIME_H

#if defined(VORTRACE_CUDA)
#include "device/runtime/cuda/legacy.h"
#else
#include "device/runtime/emu/runtime_api.h"
#endif
