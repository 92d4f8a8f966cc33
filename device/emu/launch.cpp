// Launch configuration, argument blocks and the execution of a grid.
//
// Each host thread has its own stack of configured launches, as the runtime
// keeps one per thread: cudaConfigureCall pushes, cudaSetupArgument fills the
// top entry, cudaLaunch pops it.  The grid's device threads, counted block
// by block and x fastest, are split among the workers: a contiguous range
// each, and a shared tail taken in chunks.  A kernel with a warp entry runs
// warp by warp where its blocks are a whole number of warps wide, and the
// ranges and chunks are then whole warps.
#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <vector>

#include "device/emu/emu.h"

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

std::atomic<std::uint64_t> launches{0};

bool valid_shape(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
    return false;
  if (grid.x > max_grid_x || grid.y > max_grid_yz || grid.z > max_grid_yz) return false;
  if (block.x > max_block_xy || block.y > max_block_xy || block.z > max_block_z) return false;
  return std::uint64_t{block.x} * block.y * block.z <= max_threads_per_block;
}

// One launch as the workers see it: read only while it runs, but for the
// count of tail items taken.
struct grid_run {
  dim3 grid, block;
  const unsigned char* arguments;
  kernel k;
  mutable std::atomic<std::uint64_t> tail_taken{0};
};

// The share of a range of count items that worker gets: contiguous shares
// that differ in size by at most one item.
struct share {
  std::uint64_t first, last;
};
share share_of(std::uint64_t count, int worker, int workers) {
  const auto n = static_cast<std::uint64_t>(workers), w = static_cast<std::uint64_t>(worker);
  const std::uint64_t first = count / n * w + std::min(w, count % n);
  const std::uint64_t last = first + count / n + (w < count % n ? 1 : 0);
  assert(last <= count && (w + 1 < n || last == count));
  return {first, last};
}

// Runs worker's part of count items as calls run_items(first, last).  Each
// worker first runs a fixed share of the first four fifths, the same from
// launch to launch, so that a worker finds its items' data in its own
// core's cache; then all take chunks of the last fifth until none is left.
// The tail evens out cores that run slower than others: on a shared virtual
// machine some do, by a third, and a launch waits for its last worker.
template <class F>
void run_part(const grid_run& run, std::uint64_t count, int worker, int workers, F run_items) {
  const std::uint64_t tail = workers > 1 ? count / 5 : 0, fixed = count - tail;
  const share mine = share_of(fixed, worker, workers);
  if (mine.first < mine.last) run_items(mine.first, mine.last);
  const std::uint64_t chunk = std::max<std::uint64_t>(1, tail / (4 * static_cast<std::uint64_t>(workers)));
  for (;;) {
    const std::uint64_t taken = run.tail_taken.fetch_add(chunk, std::memory_order_relaxed);
    if (taken >= tail) return;
    run_items(fixed + taken, fixed + std::min(tail, taken + chunk));
  }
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

// Runs worker's part of the grid's device threads.  The threads are
// counted block by block, x fastest, and the parts are split by thread, not
// by whole blocks, which would leave the other workers waiting.  A part may
// begin or end inside a block; that is harmless because the threads of a
// block share nothing here (the runtime has neither shared memory nor
// barriers).
void run_threads(void* context, int worker, int workers) {
  const grid_run& run = *static_cast<const grid_run*>(context);
  const std::uint64_t per_plane = std::uint64_t{run.grid.x} * run.grid.y;
  const std::uint64_t per_block = std::uint64_t{run.block.x} * run.block.y * run.block.z;
  const cudaEmuBuiltins b = run.k.accessor != nullptr ? run.k.accessor() : run.k.registered;
  *b.gridDim = run.grid;
  *b.blockDim = run.block;
  *b.warpSize = 32;
  run_part(run, per_plane * run.grid.z * per_block, worker, workers,
           [&](std::uint64_t first, std::uint64_t last) {
             for (std::uint64_t k = first; k < last;) {
               const std::uint64_t block = k / per_block, end = std::min(last, (block + 1) * per_block);
               *b.blockIdx = block_number(block, run.grid);
               uint3 t = thread_number(static_cast<unsigned>(k % per_block), run.block);
               for (; k < end; ++k) {
                 *b.threadIdx = t;
                 run.k.entry(run.arguments);
                 if (++t.x == run.block.x) {
                   t.x = 0;
                   if (++t.y == run.block.y) {
                     t.y = 0;
                     ++t.z;
                   }
                 }
               }
             }
           });
}

// Runs worker's part of the grid's warps, as run_threads runs threads.
// Every warp lies inside one row of a block, its blockDim.x being a
// multiple of 32, so its lanes differ only in threadIdx.x.
void run_warps(void* context, int worker, int workers) {
  const grid_run& run = *static_cast<const grid_run*>(context);
  const std::uint64_t per_plane = std::uint64_t{run.grid.x} * run.grid.y;
  const std::uint64_t per_block = std::uint64_t{run.block.x} * run.block.y * run.block.z / warp_size;
  cudaEmuWarp warp{{}, {}, run.block, run.grid, warp_size};
  run_part(run, per_plane * run.grid.z * per_block, worker, workers,
           [&](std::uint64_t first, std::uint64_t last) {
             for (std::uint64_t k = first; k < last; ++k) {
               warp.blockIdx = block_number(k / per_block, run.grid);
               warp.threadIdx = thread_number(static_cast<unsigned>(k % per_block) * warp_size, run.block);
               run.k.warp_entry(run.arguments, &warp);
             }
           });
}

}  // namespace

cudaError_t configure(dim3 grid, dim3 block, std::size_t shared_memory) {
  if (shared_memory != 0 || !valid_shape(grid, block)) return cudaErrorInvalidConfiguration;
  try {
    pending.push_back(pending_launch{grid, block});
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
  const pending_launch configured = pending.back();
  pending.pop_back();
  kernel k;
  if (!find_kernel(host_function, &k)) return cudaErrorInvalidDeviceFunction;
  launches.fetch_add(1, std::memory_order_relaxed);
  grid_run run{configured.grid, configured.block, configured.arguments.data(), k};
  const job_function job =
      k.warp_entry != nullptr && configured.block.x % warp_size == 0 ? run_warps : run_threads;
  if (k.accessor != nullptr) {
    run_on_workers(job, &run);
  } else {
    job(&run, 0, 1);
  }
  return cudaSuccess;
}

std::uint64_t launch_count() { return launches.load(std::memory_order_relaxed); }

}  // namespace vortrace::emu
