// The runtime calls of the emulated build: the runtime's own names, types
// and status codes, declared by us.  Include device/runtime/runtime.h, not this.
#pragma once

#if !defined(VORTRACE_RUNTIME_H)
#error "include device/runtime/runtime.h, not device/runtime/emu/runtime_api.h"
#endif

#include <cstddef>

// Status codes, numbered as the runtime numbers them.
enum cudaError : int {
  cudaSuccess = 0,
  cudaErrorMissingConfiguration = 1,  // launch or argument without cudaConfigureCall
  cudaErrorMemoryAllocation = 2,
  cudaErrorLaunchFailure = 4,
  cudaErrorInvalidDeviceFunction = 8,  // launch of a function that is not a registered kernel
  cudaErrorInvalidConfiguration = 9,   // grid or block shape out of range
  cudaErrorInvalidValue = 11,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
};
typedef enum cudaError cudaError_t;

// A fixed underlying type: any int may be passed, and an unknown kind is refused.
enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
};

// Three unsigned components; no constructor, so zero as static data.
struct uint3 {
  unsigned int x, y, z;
};

// A launch shape: three unsigned components that default to 1.
struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

typedef struct CUstream_st* cudaStream_t;

// A device entry: what the runtime calls once per device thread, with the
// launch's argument block and that thread's built-in variables already set.
typedef void (*cudaEmuDeviceEntry)(const void* argument_block);

// Where the calling thread's copies of the five built-in variables live.
struct cudaEmuBuiltins {
  uint3* threadIdx;
  uint3* blockIdx;
  dim3* blockDim;
  dim3* gridDim;
  int* warpSize;
};
typedef cudaEmuBuiltins (*cudaEmuBuiltinsAccessor)();

// A warp: 32 consecutive device threads of one block, x fastest, whose
// first thread has the built-in variables below; lane j is thread
// (threadIdx.x + j, threadIdx.y, threadIdx.z).  lanes is how many of the
// 32 are threads of the launch.
struct cudaEmuWarp {
  uint3 threadIdx;
  uint3 blockIdx;
  dim3 blockDim;
  dim3 gridDim;
  unsigned int lanes;
};

// A warp entry: what the runtime calls once per warp, in place of the
// device entry for each of its threads, for a kernel that has one.
typedef void (*cudaEmuWarpEntry)(const void* argument_block, const cudaEmuWarp* warp);

extern "C" {

// A short description of a status, for messages.
const char* cudaGetErrorString(cudaError_t error);

// Stores the number of devices (one: the emulated device) in *count.
cudaError_t cudaGetDeviceCount(int* count);

// Allocates size bytes of device memory and stores its address in *devPtr,
// or stores a null pointer and returns cudaErrorMemoryAllocation.  The
// memory is aligned to 64 bytes.  A size of 0 stores a null pointer.
cudaError_t cudaMalloc(void** devPtr, std::size_t size);

// Releases memory from cudaMalloc; a null pointer is ignored.
cudaError_t cudaFree(void* devPtr);

// Copies count bytes.  The device side of the copy must lie inside one
// allocation from cudaMalloc, or nothing is copied and
// cudaErrorInvalidDevicePointer is returned.
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, enum cudaMemcpyKind kind);

// Sets count bytes of device memory to the low byte of value; the range must
// lie inside one allocation, or nothing is set and
// cudaErrorInvalidDevicePointer is returned.
cudaError_t cudaMemset(void* devPtr, int value, std::size_t count);

// Returns once all launched work is finished.
cudaError_t cudaThreadSynchronize(void);

// Sets the shape of the next launch: at most 2^31-1 x 65535 x 65535 blocks
// of at most 1024 threads (1024 x 1024 x 64).  No dynamic shared memory
// exists; any other shape, or a shared-memory size, gives
// cudaErrorInvalidConfiguration and pushes nothing.
cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, std::size_t sharedMem = 0,
                              cudaStream_t stream = 0);

// Copies size bytes from arg to byte offset of the pending launch's argument
// block (at most 4096 bytes).
cudaError_t cudaSetupArgument(const void* arg, std::size_t size, std::size_t offset);

// Runs the pending launch of the kernel whose host function is func and
// returns when it has finished.
cudaError_t cudaLaunch(const void* func);

// Registration, made by each module at static initialisation.  A module
// registers one device image, then its kernels, and releases the image at
// exit.  The emulated build passes no image: the handle only groups kernels.
void** __cudaRegisterFatBinary(void* fatCubin);
void __cudaUnregisterFatBinary(void** fatCubinHandle);

// Registers a kernel: hostFun is the host launch operation (the key that
// cudaLaunch receives), deviceFun the device entry.  tid .. wSize are the
// registering thread's built-in variables.
void __cudaRegisterFunction(void** fatCubinHandle, const void* hostFun,
                            cudaEmuDeviceEntry deviceFun, const char* deviceName,
                            int thread_limit, uint3* tid, uint3* bid, dim3* bDim, dim3* gDim,
                            int* wSize);

// Emulation only.  Built-in variables exist once per host thread; a module
// that registers kernels also registers how any thread finds its own copies.
// A kernel of a module without an accessor runs on the launching thread only.
void cudaEmuRegisterBuiltins(void** fatCubinHandle, cudaEmuBuiltinsAccessor accessor);

// Emulation only.  Registers, beside the device entry of the kernel whose
// host function is hostFun, a warp entry that runs a whole warp in vector
// lanes.  A launch whose blocks are a multiple of 32 threads wide in x then
// runs warp by warp, and other launches thread by thread.  The warp entry
// must give each thread the bits its device entry gives.
void cudaEmuRegisterWarpEntry(void** fatCubinHandle, const void* hostFun,
                              cudaEmuWarpEntry warpFun);

// Emulation only: the number of host threads that run device threads, the
// launching thread included.  It starts from VORTRACE_THREADS, a whole
// number from 1 to cudaEmuMaxWorkers, or, unset, the cores this process may
// use (cudaEmuCoreCount) but one, which is left to the program's own
// threads beside the device; on one core, 1.  Setting it waits for no
// launch: launches are synchronous.  When the system starts fewer threads
// than asked for, the device runs on those that started, and the standard
// error stream says so, once for each count asked for and started.
enum { cudaEmuMaxWorkers = 1024 };
int cudaEmuWorkerCount(void);
cudaError_t cudaEmuSetWorkerCount(int count);
// The worker count asked for: the running pool's, or the one the first
// launch, copy or cudaEmuWorkerCount will start; starts nothing (the
// system may then start fewer, as said above).
int cudaEmuWorkerCountAsked(void);
int cudaEmuCoreCount(void);

// Emulation only: what the device's workers have done since the pool
// started (a new worker count starts a new pool; all zero before the
// first): the launches it ran, the chunks the launching thread ran of its
// own share and took from the workers' shares, the chunks the workers
// ran, their wake-ups from sleep, and the launches a worker sat out
// because it had fallen behind.
typedef struct cudaEmuPoolStatistics {
  unsigned long long jobs, launcher_own_chunks, launcher_helped_chunks, worker_chunks, wakeups, jobs_sat_out;
} cudaEmuPoolStatistics;
cudaEmuPoolStatistics cudaEmuGetPoolStatistics(void);

// Emulation only: work of the program's own that the device's workers
// take between launches, so that it runs on the device's cores without
// taking a core from a launch.  take(data) runs one piece of the work and
// returns nonzero, or returns 0 at once when no piece can be taken; it may
// be called from any worker at once, never from the launching thread, and
// a worker calls it again until it returns 0 or a launch is published.
// After cudaEmuIdleWorkPosted a worker that waits for a launch calls take
// until it returns 0; a worker that sleeps (the device idle for about a
// millisecond) is not woken, so a thread that needs the work done must
// also take it itself.  A null take ends the work's registration; either
// call returns once no worker is inside the take it replaces.
typedef int (*cudaEmuIdleWork)(void* data);
void cudaEmuSetIdleWork(cudaEmuIdleWork take, void* data);
void cudaEmuIdleWorkPosted(void);

// Emulation only: null when the settings of the environment are usable,
// otherwise a message that names the bad value (its unprintable bytes
// escaped) and says what is wanted.  With a bad setting the runtime has
// no device: cudaGetDeviceCount stores 0 and returns cudaErrorInvalidValue.
const char* cudaEmuSettingsError(void);

}  // extern "C"
