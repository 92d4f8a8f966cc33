// Launch configuration, argument blocks and the execution of a grid.
//
// Each host thread has its own stack of configured launches, as the runtime
// keeps one per thread: cudaConfigureCall pushes, cudaSetupArgument fills the
// top entry, cudaLaunch pops it.  The grid's device threads, counted block
// by block and x fastest, are the items of a job of the pool's workers: one
// contiguous share per worker, which the others help to finish once their
// own is done.  A kernel with a warp entry runs warp by warp where its
// blocks are a whole number of warps wide, and the items are then warps.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "device/runtime/emu/emu.h"
#include "device/runtime/emu/pool_policy.h"
#include "trace/trace.h"

namespace vortrace::emu {
namespace {

constexpr std::size_t argument_capacity = 4096;  // bytes of kernel arguments per launch
constexpr unsigned max_threads_per_block = 1024;
constexpr unsigned max_block_xy = 1024, max_block_z = 64;
constexpr unsigned max_grid_x = 2147483647u, max_grid_yz = 65535;
constexpr unsigned warp_size = 32;

struct pending_launch {
  dim3 grid, block;
  std::array<unsigned char, argument_capacity> arguments{};
};

thread_local std::vector<pending_launch> pending;

bool valid_shape(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
    return false;
  if (grid.x > max_grid_x || grid.y > max_grid_yz || grid.z > max_grid_yz) return false;
  if (block.x > max_block_xy || block.y > max_block_xy || block.z > max_block_z) return false;
  if (std::uint64_t{block.x} * block.y * block.z > max_threads_per_block) return false;
  // The largest grids of the largest blocks have more threads than 64 bits
  // count (2^73): refused, where they would otherwise run a wrapped count.
  std::uint64_t threads = std::uint64_t{grid.x} * grid.y;
  for (unsigned factor : {grid.z, block.x * block.y * block.z}) {
    if (__builtin_mul_overflow(threads, std::uint64_t{factor}, &threads)) return false;
  }
  return true;
}

// One launch as the workers see it: the pool's payload, copied to each
// worker that takes part.
struct grid_run {
  dim3 grid, block;
  const unsigned char* arguments;
  cudaEmuDeviceEntry entry;
  cudaEmuWarpEntry warp_entry;
  cudaEmuBuiltinsAccessor accessor;  // null: the launching thread's registered built-ins
  const cudaEmuBuiltins* registered;
};

// The chunks of a share that a worker takes at a time, and whether its
// shares' times rate the cores: pool_policy.h's chunks_for_launch and
// rates_cores, by the time the kernel's last launch from this thread took.
struct recent_launch {
  const void* kernel = nullptr;
  std::int64_t ns = 0;
};
// The kernels launched last from this thread, and how long each took.
thread_local std::array<recent_launch, 8> recent_launches{};
thread_local unsigned next_recent = 0;

recent_launch* recent_of(const void* kernel) {
  for (recent_launch& r : recent_launches) {
    if (r.kernel == kernel) return &r;
  }
  return nullptr;
}

// How long the kernel's last launch from this thread took; -1 for none.
std::int64_t last_launch_ns(const void* kernel) {
  const recent_launch* r = recent_of(kernel);
  return r != nullptr ? r->ns : -1;
}

void note_launch(const void* kernel, std::int64_t ns) {
  recent_launch* r = recent_of(kernel);
  if (r == nullptr) {
    r = &recent_launches[next_recent];
    next_recent = (next_recent + 1) % recent_launches.size();
    r->kernel = kernel;
  }
  r->ns = ns;
}

// The indices of block number k of a grid, and of thread number k of a
// block, counted x fastest.
uint3 block_number(std::uint64_t k, dim3 grid) {
  const std::uint64_t per_plane = std::uint64_t{grid.x} * grid.y;
  return uint3{static_cast<unsigned>(k % grid.x), static_cast<unsigned>(k % per_plane / grid.x),
               static_cast<unsigned>(k / per_plane)};
}
uint3 thread_number(unsigned k, dim3 block) {
  return uint3{k % block.x, k / block.x % block.y, k / (block.x * block.y)};
}

// Runs the grid's device threads first .. last - 1.  The threads are
// counted block by block, x fastest, and the shares are split by thread, not
// by whole blocks, which would leave the other workers waiting.  A share may
// begin or end inside a block; that is harmless because the threads of a
// block share nothing here (the runtime has neither shared memory nor
// barriers).
void run_threads(const void* payload, std::uint64_t first, std::uint64_t last) {
  grid_run run;
  std::memcpy(&run, payload, sizeof run);
  const std::uint64_t per_block = std::uint64_t{run.block.x} * run.block.y * run.block.z;
  const cudaEmuBuiltins b = run.accessor != nullptr ? run.accessor() : *run.registered;
  *b.gridDim = run.grid;
  *b.blockDim = run.block;
  *b.warpSize = 32;
  for (std::uint64_t k = first; k < last;) {
    const std::uint64_t block = k / per_block, end = std::min(last, (block + 1) * per_block);
    *b.blockIdx = block_number(block, run.grid);
    uint3 t = thread_number(static_cast<unsigned>(k % per_block), run.block);
    for (; k < end; ++k) {
      *b.threadIdx = t;
      run.entry(run.arguments);
      if (++t.x == run.block.x) {
        t.x = 0;
        if (++t.y == run.block.y) {
          t.y = 0;
          ++t.z;
        }
      }
    }
  }
}

// Moves a warp on to the next warp of its grid: the next row of 32 lanes
// of its block (x fastest, then y, then z), then the next block (the
// same).  Counting on is a few compares, where working a warp's indices
// out from its number takes several divisions.
void next_warp(cudaEmuWarp& w) {
  if ((w.threadIdx.x += warp_size) < w.blockDim.x) return;
  w.threadIdx.x = 0;
  if (++w.threadIdx.y < w.blockDim.y) return;
  w.threadIdx.y = 0;
  if (++w.threadIdx.z < w.blockDim.z) return;
  w.threadIdx.z = 0;
  if (++w.blockIdx.x < w.gridDim.x) return;
  w.blockIdx.x = 0;
  if (++w.blockIdx.y < w.gridDim.y) return;
  w.blockIdx.y = 0;
  ++w.blockIdx.z;
}

// Runs the grid's warps first .. last - 1, as run_threads runs threads.
// Every warp lies inside one row of a block, its blockDim.x being a
// multiple of 32, so its lanes differ only in threadIdx.x.
void run_warps(const void* payload, std::uint64_t first, std::uint64_t last) {
  grid_run run;
  std::memcpy(&run, payload, sizeof run);
  const std::uint64_t per_block = std::uint64_t{run.block.x} * run.block.y * run.block.z / warp_size;
  cudaEmuWarp warp{{}, {}, run.block, run.grid, warp_size};
  warp.blockIdx = block_number(first / per_block, run.grid);
  warp.threadIdx = thread_number(static_cast<unsigned>(first % per_block) * warp_size, run.block);
  for (std::uint64_t k = first; k < last; ++k) {
    run.warp_entry(run.arguments, &warp);
    next_warp(warp);
  }
}

}  // namespace

cudaError_t configure(dim3 grid, dim3 block, std::size_t shared_memory) {
  if (shared_memory != 0 || !valid_shape(grid, block)) return cudaErrorInvalidConfiguration;
  try {
    pending_launch& p = pending.emplace_back();
    p.grid = grid;
    p.block = block;
  } catch (const std::bad_alloc&) {
    return cudaErrorMemoryAllocation;
  }
  return cudaSuccess;
}

cudaError_t setup_argument(const void* arg, std::size_t size, std::size_t offset) {
  if (pending.empty()) return cudaErrorMissingConfiguration;
  if (arg == nullptr || offset > argument_capacity || size > argument_capacity - offset)
    return cudaErrorInvalidValue;
  std::memcpy(pending.back().arguments.data() + offset, arg, size);
  return cudaSuccess;
}

cudaError_t launch(const void* host_function) {
  if (pending.empty()) return cudaErrorMissingConfiguration;
  // The arguments stay in the configured entry, in the same place from launch
  // to launch, until the launch is over (a kernel cannot configure launches
  // of its own: the runtime has no launch from the device).
  const pending_launch& configured = pending.back();
  struct pop_at_end {
    ~pop_at_end() { pending.pop_back(); }
  } pop;
  kernel k;
  if (!find_kernel(host_function, &k)) return cudaErrorInvalidDeviceFunction;
  const dim3 grid = configured.grid, block = configured.block;
  const bool by_warps = k.warp_entry != nullptr && block.x % warp_size == 0;
  const std::uint64_t threads = std::uint64_t{grid.x} * grid.y * grid.z * block.x * block.y * block.z;
  const grid_run run{grid, block, configured.arguments.data(), k.entry, k.warp_entry, k.accessor, &k.registered};
  const std::int64_t last_ns = last_launch_ns(host_function);
  pool_job job = pool_job::of(by_warps ? run_warps : run_threads, by_warps ? threads / warp_size : threads,
                              policy::chunks_for_launch(last_ns), run);
  job.rated = policy::rates_cores(last_ns);
  const trace::span span("launch", {"threads", static_cast<std::int64_t>(threads)}, {"by warps", by_warps});
  if (k.accessor != nullptr) {
    const std::int64_t start = now_ns();
    run_on_workers(job);
    note_launch(host_function, now_ns() - start);
  } else if (job.count > 0) {
    say_launching_thread_alone(host_function);
    job.run(job.payload.data(), 0, job.count);
  }
  return cudaSuccess;
}

}  // namespace vortrace::emu
