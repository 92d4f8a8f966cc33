// Launch configuration, argument blocks and the execution of a grid.
//
// Each host thread has its own stack of configured launches, as the runtime
// keeps one per thread: cudaConfigureCall pushes, cudaSetupArgument fills the
// top entry, cudaLaunch pops it.  The grid's blocks are split into one
// contiguous range per worker; inside a block the threads run in order, x
// fastest.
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

// One launch as the workers see it: read only while it runs.
struct grid_run {
  dim3 grid, block;
  const unsigned char* arguments;
  kernel k;
};

// Runs worker's share of the grid's blocks: the shares are contiguous and
// differ in size by at most one block.
void run_blocks(void* context, int worker, int workers) {
  const grid_run& run = *static_cast<const grid_run*>(context);
  const std::uint64_t per_plane = std::uint64_t{run.grid.x} * run.grid.y;
  const std::uint64_t blocks = per_plane * run.grid.z;
  const auto n = static_cast<std::uint64_t>(workers), w = static_cast<std::uint64_t>(worker);
  const std::uint64_t first = blocks / n * w + std::min(w, blocks % n);
  const std::uint64_t last = first + blocks / n + (w < blocks % n ? 1 : 0);
  assert(last <= blocks && (w + 1 < n || last == blocks));

  const cudaEmuBuiltins b = run.k.accessor != nullptr ? run.k.accessor() : run.k.registered;
  *b.gridDim = run.grid;
  *b.blockDim = run.block;
  *b.warpSize = 32;
  for (std::uint64_t k = first; k < last; ++k) {
    *b.blockIdx = uint3{static_cast<unsigned>(k % run.grid.x),
                        static_cast<unsigned>(k % per_plane / run.grid.x),
                        static_cast<unsigned>(k / per_plane)};
    for (unsigned z = 0; z < run.block.z; ++z) {
      for (unsigned y = 0; y < run.block.y; ++y) {
        for (unsigned x = 0; x < run.block.x; ++x) {
          *b.threadIdx = uint3{x, y, z};
          run.k.entry(run.arguments);
        }
      }
    }
  }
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
  if (k.accessor != nullptr) {
    run_on_workers(run_blocks, &run);
  } else {
    run_blocks(&run, 0, 1);
  }
  return cudaSuccess;
}

std::uint64_t launch_count() { return launches.load(std::memory_order_relaxed); }

}  // namespace vortrace::emu
