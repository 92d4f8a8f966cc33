// The runtime's entry points: each forwards to the emulation in vortrace::emu.
#include <string>

#include "device/runtime/emu/emu.h"
#include "device/runtime/emu/settings.h"

namespace emu = vortrace::emu;

extern "C" {

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorMissingConfiguration: return "missing launch configuration";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorLaunchFailure: return "launch failure";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction";
  }
  return "unknown error";
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return cudaErrorInvalidValue;
  const bool usable = emu::settings_error().empty();
  *count = usable ? 1 : 0;
  return usable ? cudaSuccess : cudaErrorInvalidValue;
}

cudaError_t cudaMalloc(void** devPtr, std::size_t size) { return emu::allocate(devPtr, size); }

cudaError_t cudaFree(void* devPtr) { return emu::release(devPtr); }

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, enum cudaMemcpyKind kind) {
  return emu::copy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* devPtr, int value, std::size_t count) {
  return emu::fill(devPtr, value, count);
}

// Launches finish before they return, so there is never work to wait for.
// The first synchronisation (or launch) of a program that holds device
// memory starts the device's workers, as the real runtime sets itself up at
// the first call that needs it: a program that synchronises before its
// timed interval does not time their start, and under a tight memory limit
// they take what is left after the program's arrays, so that the workers
// that do not fit are left out, not the arrays.  A program that has no
// device memory (one that steps on the host) has no use for them.
cudaError_t cudaThreadSynchronize(void) {
  if (emu::device_memory_in_use()) emu::worker_count();
  return cudaSuccess;
}

cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, std::size_t sharedMem,
                              cudaStream_t /*stream*/) {
  return emu::configure(gridDim, blockDim, sharedMem);
}

cudaError_t cudaSetupArgument(const void* arg, std::size_t size, std::size_t offset) {
  return emu::setup_argument(arg, size, offset);
}

cudaError_t cudaLaunch(const void* func) { return emu::launch(func); }

void** __cudaRegisterFatBinary(void* /*fatCubin*/) { return emu::register_module(); }

void __cudaUnregisterFatBinary(void** fatCubinHandle) { emu::unregister_module(fatCubinHandle); }

void __cudaRegisterFunction(void** fatCubinHandle, const void* hostFun,
                            cudaEmuDeviceEntry deviceFun, const char* deviceName,
                            int /*thread_limit*/, uint3* tid, uint3* bid, dim3* bDim, dim3* gDim,
                            int* wSize) {
  // The thread limit is not kept: every launch is checked against the
  // device's own limits of a block.
  emu::register_kernel(fatCubinHandle, hostFun, deviceFun, deviceName, cudaEmuBuiltins{tid, bid, bDim, gDim, wSize});
}

void cudaEmuRegisterBuiltins(void** fatCubinHandle, cudaEmuBuiltinsAccessor accessor) {
  emu::register_builtins(fatCubinHandle, accessor);
}

void cudaEmuRegisterWarpEntry(void** fatCubinHandle, const void* hostFun,
                              cudaEmuWarpEntry warpFun) {
  emu::register_warp_entry(fatCubinHandle, hostFun, warpFun);
}

int cudaEmuWorkerCount(void) { return emu::worker_count(); }

cudaError_t cudaEmuSetWorkerCount(int count) { return emu::set_worker_count(count); }

int cudaEmuWorkerCountAsked(void) { return emu::worker_count_asked(); }

int cudaEmuCoreCount(void) { return emu::available_cores(); }

cudaEmuPoolStatistics cudaEmuGetPoolStatistics(void) { return emu::pool_statistics(); }

void cudaEmuSetIdleWork(cudaEmuIdleWork take, void* data) { emu::set_idle_work(take, data); }

void cudaEmuIdleWorkPosted(void) { emu::idle_work_posted(); }

const char* cudaEmuSettingsError(void) {
  static thread_local std::string message;
  message = emu::settings_error();
  return message.empty() ? nullptr : message.c_str();
}

}  // extern "C"
