// The emulated runtime's implementation, behind the calls of device/runtime/runtime.h.
// Internal to device/runtime/emu: the rest of the program includes device/runtime/runtime.h.
#pragma once

#if !defined(VORTRACE_EMU_INTERNAL)
#error "device/runtime/emu/ is the emulated runtime's own: include device/runtime/runtime.h"
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <string>
#include <vector>

#include "device/runtime/runtime.h"

namespace vortrace::emu {

// Device memory (memory.cpp).
cudaError_t allocate(void** pointer, std::size_t size);
cudaError_t release(void* pointer);
cudaError_t copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t fill(void* pointer, int value, std::size_t count);
bool device_memory_in_use();  // whether any allocation is live

// Modules and kernels (registry.cpp).
void** register_module();
void unregister_module(void** handle);
void register_builtins(void** handle, cudaEmuBuiltinsAccessor accessor);
void register_warp_entry(void** handle, const void* host_function, cudaEmuWarpEntry entry);
void register_kernel(void** handle, const void* host_function, cudaEmuDeviceEntry entry,
                     const char* name, cudaEmuBuiltins builtins);

// What a launch needs to know of a kernel.
struct kernel {
  cudaEmuDeviceEntry entry = nullptr;
  cudaEmuWarpEntry warp_entry = nullptr;       // null: thread by thread only
  cudaEmuBuiltinsAccessor accessor = nullptr;  // null: run on the launching thread
  cudaEmuBuiltins registered{};                // the registering thread's built-ins
};
bool find_kernel(const void* host_function, kernel* found);
// Says, once for each kernel, that its launches run on the launching thread
// alone: its module registered no built-ins accessor, without which the
// workers cannot hand their device threads their indices.
void say_launching_thread_alone(const void* host_function);

// What tests may inspect of the registry.
struct kernel_info {
  std::string name;
  const void* host_function;
  cudaEmuDeviceEntry entry;
  std::uintptr_t module;  // which module registered it, in registration order from 0
};
std::vector<kernel_info> registered_kernels();
int registered_module_count();  // modules registered and not yet released

// Launches (launch.cpp).
cudaError_t configure(dim3 grid, dim3 block, std::size_t shared_memory);
cudaError_t setup_argument(const void* arg, std::size_t size, std::size_t offset);
cudaError_t launch(const void* host_function);

// Host workers (pool.cpp).
int worker_count();  // starts the workers if they are not running
int worker_count_asked();  // the running pool's count, or the one it would start with
cudaError_t set_worker_count(int count);
bool workers_running();

// A piece of work for the pool's workers: count items, split into one
// contiguous share per worker (sized by each thread's measured rate), each
// share taken from its front a chunk at a time (about a chunks-th of the
// share) by its own worker and, once they are done with their own, by the
// other workers, so that a slow or absent worker holds up no one.
// run(payload, first, last) runs items first .. last - 1 and may run on
// any worker; payload is a copy of the job's payload, made by pool_job::of
// from a trivially copyable value of at most payload_capacity bytes
// (checked when it compiles).  rated: each thread's time for its own share
// sets its rate, by which the shares are sized (the launches of a kernel
// long enough to tell); not for a copy, whose time is the memory's and
// whose rates, many times a kernel's, would size the next launches' shares.
using items_function = void (*)(const void* payload, std::uint64_t first, std::uint64_t last);
inline constexpr std::size_t payload_capacity = 64;
struct pool_job {
  items_function run = nullptr;
  std::uint64_t count = 0;
  unsigned chunks = 1;
  std::array<unsigned char, payload_capacity> payload{};
  bool rated = false;

  template <class Payload>
  static pool_job of(items_function run, std::uint64_t count, unsigned chunks, const Payload& payload) {
    static_assert(std::is_trivially_copyable_v<Payload>, "a job's payload is copied byte by byte");
    static_assert(sizeof(Payload) <= payload_capacity, "a job's payload is at most payload_capacity bytes");
    pool_job j{run, count, chunks, {}, false};
    std::memcpy(j.payload.data(), &payload, sizeof payload);
    return j;
  }
};

// Runs the job on the pool's workers, the calling thread being one of them,
// and returns when every item has run.  One job runs at a time.
void run_on_workers(const pool_job& job);

// The program's work that waiting workers take (cudaEmuSetIdleWork).
void set_idle_work(cudaEmuIdleWork take, void* data);
void idle_work_posted();

// What the pool has done since it started (cudaEmuGetPoolStatistics).
cudaEmuPoolStatistics pool_statistics();
// Each worker's core (the launching thread's first), -1 for unbound; empty
// when the pool binds none.
std::vector<int> worker_cores();
// Whether the workers spin between jobs (they are then bound to cores too);
// false when no pool runs.
bool workers_spin();

// What a test may put in place of the pool's own, given to a pool it
// starts (start_hooked_workers):
// - seam, called (when set) at points where a test may hold a thread up,
//   to run the other side of a race there every time: job_copy, a worker
//   that has seen a new job's generation and is about to copy the job out
//   of the slot; split_copy, a worker that has copied the job and is about
//   to copy its split (both on the worker's thread); launcher_waits, the
//   launching thread done with every chunk it could take, about to wait
//   for the others (on its thread); job_handled, a worker done with a job
//   (it sat it out, found it over, or took part), which a test waits for
//   before it publishes the next;
// - clock, in nanoseconds, by which the pool times each thread's share for
//   its rate and tells that a worker has fallen behind (null: the
//   program's steady clock), so that only the times the test makes count;
// - shares, which sets job number's split of the items among workers
//   workers, in parts of 2^24 (at, workers + 1 bounds from 0 to 2^24;
//   null: the pool's own, by each core's measured speed).
// The placement on cores takes its binder the same way (core_binding.h).
enum class seam_point { job_copy, split_copy, launcher_waits, job_handled };
struct pool_hooks {
  void (*seam)(seam_point) = nullptr;
  std::int64_t (*clock)() = nullptr;
  void (*shares)(std::uint64_t number, int workers, std::uint32_t* at) = nullptr;
};
// Replaces the running pool with one of count workers and the test's
// hooks; the next set_worker_count, of any count, replaces it with one of
// the program's own.
cudaError_t start_hooked_workers(int count, const pool_hooks& hooks);

}  // namespace vortrace::emu
