#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/cores.h"
#include "device/cutil/cutil.h"
#include "device/runtime/emu/emu.h"
#include "device/kernels/kernel_body.h"
#include "device/kernels/kernels.h"
#include "device/kernels/module_image.h"
#include "device/runtime/runtime.h"
#include "device/runtime/emu/settings.h"
#include "driver/dispatch.h"
#include "dynamics/dynamics.h"
#include "test_support.h"

namespace emu = vortrace::emu;
namespace kernels = vortrace::kernels;

namespace {

#if defined(VORTRACE_SANITIZED)
constexpr int cloud_size = 4096;  // the sanitizers slow the kernels tenfold
#else
constexpr int cloud_size = 65536;
#endif

// What the registry held before the program entry ran.
const std::vector<emu::kernel_info> kernels_at_start = emu::registered_kernels();
const int modules_at_start = emu::registered_module_count();

TEST(Registration, KernelsAreRegisteredBeforeTheProgramEntryInOrder) {
  ASSERT_EQ(kernels_at_start.size(), 2u);
  EXPECT_EQ(kernels_at_start[0].name, "_Z10gpu_ppush4PfS_S_S_ff");
  EXPECT_EQ(kernels_at_start[0].host_function, reinterpret_cast<const void*>(&gpu_ppush4));
  EXPECT_EQ(kernels_at_start[1].name, "_Z10gpu_ppush1PfS_S_S_ff");
  EXPECT_EQ(kernels_at_start[1].host_function, reinterpret_cast<const void*>(&gpu_ppush1));
  // Four modules register an image; the kernel module, last, holds the kernels.
  EXPECT_EQ(modules_at_start, 4);
  for (const auto& k : kernels_at_start) EXPECT_EQ(k.module, 3u) << k.name;
}

// Watchers initialised between the modules' registrations are destroyed
// between their releases at exit; when asked, each says what is still
// registered then.
bool report_releases = false;
struct release_watch {
  ~release_watch() {
    if (report_releases) {
      std::fprintf(stderr, "[%d modules, %zu kernels]", emu::registered_module_count(),
                   emu::registered_kernels().size());
    }
  }
};
[[gnu::init_priority(vortrace::driver_image_priority + 5)]] release_watch after_driver;
[[gnu::init_priority(vortrace::dynamics_image_priority + 5)]] release_watch after_dynamics;
[[gnu::init_priority(vortrace::output_image_priority + 5)]] release_watch after_output;
[[gnu::init_priority(vortrace::kernels_image_priority + 5)]] release_watch after_kernels;

TEST(Registration, ImagesAreReleasedAtExitInReverseOrderKernelModuleFirst) {
  EXPECT_EXIT(
      {
        report_releases = true;
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      R"(\[4 modules, 2 kernels\]\[3 modules, 0 kernels\]\[2 modules, 0 kernels\]\[1 modules, 0 kernels\]$)");
}

// A device buffer of floats that goes back to the runtime with the object.
struct device_floats {
  explicit device_floats(std::vector<float> host) : size(host.size()) {
    void* p = nullptr;
    if (cudaMalloc(&p, size * sizeof(float)) != cudaSuccess) std::abort();
    pointer = static_cast<float*>(p);
    cudaMemcpy(pointer, host.data(), size * sizeof(float), cudaMemcpyHostToDevice);
  }
  ~device_floats() { cudaFree(pointer); }
  std::vector<float> read() const {
    std::vector<float> host(size);
    cudaMemcpy(host.data(), pointer, size * sizeof(float), cudaMemcpyDeviceToHost);
    return host;
  }
  std::size_t size;
  float* pointer;
};

TEST(ArgumentBlock, DeviceEntryReadsAddressesThenTimeAndStep) {
  // On a 64-bit host: four 8-byte addresses, then t at 32 and dt at 36.
  const float x[] = {0.3f}, y[] = {0.2f};
  float xn[1] = {0}, yn[1] = {0}, xe[1], ye[1];
  const float* addresses[] = {x, y, xn, yn};
  const float t = 0.75f, dt = 0.02f;
  unsigned char block[40];
  std::memcpy(block, addresses, sizeof addresses);
  std::memcpy(block + 32, &t, 4);
  std::memcpy(block + 36, &dt, 4);
  kernels::ppush4_particle(0, x, y, xe, ye, t, dt);

  // The built-ins of this thread are still (0, 0, 0) and (1, 1, 1): particle 0.
  kernels_at_start[0].entry(block);
  EXPECT_EQ(xn[0], xe[0]);
  EXPECT_EQ(yn[0], ye[0]);
}

TEST(Launch, RefusedFirstArgumentStartsNoLaunch) {
  device_floats x({0.3f}), y({0.2f}), xn({-1.0f}), yn({-1.0f});
  // Without a configuration, the runtime refuses every argument.
  gpu_ppush4(x.pointer, y.pointer, xn.pointer, yn.pointer, 0.0f, 0.01f);
  EXPECT_EQ(xn.read()[0], -1.0f);
  EXPECT_EQ(yn.read()[0], -1.0f);
}

const int value_for_refusal = 0;  // not a kernel

TEST(Launch, ShapesAndCallsTheRuntimeRefuses) {
  EXPECT_EQ(cudaConfigureCall(dim3(0), dim3(256)), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaConfigureCall(dim3(1), dim3(0)), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaConfigureCall(dim3(1), dim3(1025)), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaConfigureCall(dim3(1), dim3(32, 32, 2)), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaConfigureCall(dim3(1, 65536), dim3(1)), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaConfigureCall(dim3(1), dim3(1), 16), cudaErrorInvalidConfiguration);
  // More threads than 64 bits count; the largest grid that they do count is
  // accepted (and never launched here).
  EXPECT_EQ(cudaConfigureCall(dim3(2147483647, 65535, 65535), dim3(1024)), cudaErrorInvalidConfiguration);
  ASSERT_EQ(cudaConfigureCall(dim3(2147483647, 65535, 65535), dim3(1)), cudaSuccess);
  EXPECT_EQ(cudaLaunch(&value_for_refusal), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaLaunch(reinterpret_cast<const void*>(&gpu_ppush4)), cudaErrorMissingConfiguration);

  const int value = 0;
  ASSERT_EQ(cudaConfigureCall(dim3(1), dim3(1024)), cudaSuccess);
  EXPECT_EQ(cudaSetupArgument(&value, 4, 4093), cudaErrorInvalidValue);
  const int not_a_kernel = 0;
  EXPECT_EQ(cudaLaunch(&not_a_kernel), cudaErrorInvalidDeviceFunction);
  // The refused launch used up its configuration.
  EXPECT_EQ(cudaLaunch(&not_a_kernel), cudaErrorMissingConfiguration);
}

// Device memory is resident once cudaMalloc returns, as a device's is: no
// page is left for the first kernel that writes it to fault in.
TEST(DeviceMemory, EveryPageIsResidentOnceTheAllocationReturns) {
  constexpr std::size_t bytes = 4u << 20;  // past the size malloc maps apart
  void* memory = nullptr;
  ASSERT_EQ(cudaMalloc(&memory, bytes), cudaSuccess);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(memory) / page * page;
  const std::size_t span = reinterpret_cast<std::uintptr_t>(memory) + bytes - start;
  std::vector<unsigned char> resident((span + page - 1) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(start), span, resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) == 0; }), 0);
  EXPECT_EQ(cudaFree(memory), cudaSuccess);
}

TEST(DeviceMemory, CopiesMustStayInsideOneAllocation) {
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 100), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 64, 0u);
  std::vector<unsigned char> host(200, 1);
  auto* bytes = static_cast<unsigned char*>(d);
  EXPECT_EQ(cudaMemcpy(d, host.data(), 100, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(bytes + 60, host.data(), 40, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d, host.data(), 101, cudaMemcpyHostToDevice), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaMemcpy(host.data(), bytes + 99, 2, cudaMemcpyDeviceToHost),
            cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 100, 10, cudaMemcpyDeviceToHost),
            cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaMemcpy(d, host.data(), 10, static_cast<cudaMemcpyKind>(7)),
            cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d, host.data(), 1, cudaMemcpyHostToDevice), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaFree(host.data()), cudaErrorInvalidDevicePointer);

  void* huge = &host;
  EXPECT_EQ(cudaMalloc(&huge, SIZE_MAX / 2), cudaErrorMemoryAllocation);
  EXPECT_EQ(huge, nullptr);
  EXPECT_EQ(cudaMalloc(nullptr, 4), cudaErrorInvalidValue);
}

// A large copy, which the running workers share, moves every byte once and
// nothing else, for any worker count, a size that is no whole number of
// the workers' pieces, and a host buffer on any byte.
TEST(DeviceMemory, LargeCopiesAreWholeForAnyWorkerCount) {
  constexpr std::size_t size = 300001;
  std::vector<unsigned char> host(size + 64);
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<unsigned char>(i * 7 + 3);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, size), cudaSuccess);
  for (int workers : {1, 3, cudaEmuCoreCount(), 64}) {
    for (std::size_t offset : {0, 5}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, the host buffer at byte " << offset);
      std::vector<unsigned char> back(size + 64, 0xEE);
      ASSERT_EQ(cudaEmuSetWorkerCount(workers), cudaSuccess);
      ASSERT_EQ(cudaMemset(d, 0, size), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(d, host.data() + offset, size, cudaMemcpyHostToDevice), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(back.data() + offset, d, size, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_TRUE(std::equal(host.begin() + offset, host.begin() + offset + size, back.begin() + offset));
      EXPECT_TRUE(std::all_of(back.begin(), back.begin() + offset, [](unsigned char b) { return b == 0xEE; }));
      EXPECT_TRUE(std::all_of(back.begin() + offset + size, back.end(), [](unsigned char b) { return b == 0xEE; }));
    }
  }
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// With the workers running, a copy of 64 KiB or more is shared among
// them, a job of the pool each way; a smaller one, or one before the
// workers start, is the calling thread's alone.
TEST(DeviceMemory, CopiesFrom64KiBAreSharedByTheRunningWorkers) {
  constexpr std::size_t size = 256 << 10;
  std::vector<unsigned char> host(size, 1);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, size), cudaSuccess);
  ASSERT_EQ(cudaEmuSetWorkerCount(2), cudaSuccess);
  for (const auto& [bytes, jobs] : {std::pair<std::size_t, unsigned long long>{1024, 0}, {(64 << 10) - 1, 0},
                                    {64 << 10, 2}, {size, 2}}) {
    const unsigned long long before = cudaEmuGetPoolStatistics().jobs;
    ASSERT_EQ(cudaMemcpy(d, host.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), d, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaEmuGetPoolStatistics().jobs - before, jobs) << bytes << " bytes";
  }
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// A device-to-device copy over a range that overlaps itself, large enough
// for the workers to share, moves as memmove does, both ways.
TEST(DeviceMemory, LargeOverlappingCopiesMoveAsMemmoveDoes) {
  constexpr std::size_t size = 1 << 20, shift = 4099;
  std::vector<unsigned char> host(size);
  for (std::size_t i = 0; i < size; ++i) host[i] = static_cast<unsigned char>(i * 13 + i / 251);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, size), cudaSuccess);
  auto* bytes = static_cast<unsigned char*>(d);
  cudaThreadSynchronize();  // the workers run
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "onto a later part" : "onto an earlier part");
    ASSERT_EQ(cudaMemcpy(d, host.data(), size, cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<unsigned char> expected = host;
    unsigned char *to = forward ? bytes + shift : bytes, *from = forward ? bytes : bytes + shift;
    std::memmove(forward ? expected.data() + shift : expected.data(), forward ? expected.data() : expected.data() + shift,
                 size - shift);
    ASSERT_EQ(cudaMemcpy(to, from, size - shift, cudaMemcpyDeviceToDevice), cudaSuccess);
    std::vector<unsigned char> back(size);
    ASSERT_EQ(cudaMemcpy(back.data(), d, size, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(back == expected);
  }
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// A kernel of the test's own that counts how often each index is visited.
thread_local uint3 test_thread, test_block;
thread_local dim3 test_block_dim, test_grid_dim;
thread_local int test_warp;

cudaEmuBuiltins test_builtins() {
  return {&test_thread, &test_block, &test_block_dim, &test_grid_dim, &test_warp};
}

// Registers a test kernel, with the built-ins above, in a module of its own,
// whose handle it returns.
void** register_test_kernel(void (*host)(), cudaEmuDeviceEntry entry, const char* name) {
  void** image = __cudaRegisterFatBinary(nullptr);
  __cudaRegisterFunction(image, reinterpret_cast<const void*>(host), entry, name, -1, &test_thread,
                         &test_block, &test_block_dim, &test_grid_dim, &test_warp);
  cudaEmuRegisterBuiltins(image, test_builtins);
  return image;
}

void count_visits_host() {}

void count_visits_entry(const void* block) {
  std::atomic<int>* hits;
  std::memcpy(&hits, block, sizeof hits);
  hits[kernels::particle_index(test_thread, test_block, test_block_dim, test_grid_dim)]++;
}

// A module that registers no built-ins accessor: its kernel's launches run
// on the launching thread alone, every thread once, and the standard error
// stream says so once.
TEST(Launch, KernelWithoutBuiltinsRunsOnTheLaunchingThreadAndSaysSo) {
  void** image = __cudaRegisterFatBinary(nullptr);
  __cudaRegisterFunction(image, reinterpret_cast<const void*>(&count_visits_host), count_visits_entry, "alone", -1,
                         &test_thread, &test_block, &test_block_dim, &test_grid_dim, &test_warp);
  const unsigned elements = 3 * 64;
  testing::internal::CaptureStderr();
  for (int k = 0; k < 2; ++k) {
    const auto hits = std::make_unique<std::atomic<int>[]>(elements);
    std::atomic<int>* const address = hits.get();
    ASSERT_EQ(cudaConfigureCall(dim3(3), dim3(64)), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
    ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_visits_host)), cudaSuccess);
    for (unsigned i = 0; i < elements; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vortrace: kernel alone runs on the launching thread alone: its module registered no built-ins for "
            "the device's workers\n");
  __cudaUnregisterFatBinary(image);
}

TEST(Launch, IndexCoversEveryElementOfATwoDimensionalGridOnceForAnyWorkerCount) {
  void** image = register_test_kernel(&count_visits_host, count_visits_entry, "count_visits");
  const dim3 grid(7, 5), block(64);
  const unsigned elements = 7 * 5 * 64;
  const int all = cudaEmuCoreCount();
  for (int workers : {1, 2, 3, all, 64}) {
    SCOPED_TRACE(workers);
    ASSERT_EQ(cudaEmuSetWorkerCount(workers), cudaSuccess);
    EXPECT_EQ(cudaEmuWorkerCount(), workers);
    const auto hits = std::make_unique<std::atomic<int>[]>(elements + 1);
    std::atomic<int>* const address = hits.get();
    ASSERT_EQ(cudaConfigureCall(grid, block), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
    ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_visits_host)), cudaSuccess);
    for (unsigned i = 0; i <= elements; ++i) ASSERT_EQ(hits[i].load(), i < elements ? 1 : 0) << i;
  }
  __cudaUnregisterFatBinary(image);
  EXPECT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_visits_host)), cudaErrorMissingConfiguration);
  cudaEmuSetWorkerCount(all);
}

// Every device thread of a three-dimensional grid of three-dimensional
// blocks runs exactly once, with its own indices, also when the workers'
// shares begin and end inside blocks.
void count_threads_host() {}

void count_threads_entry(const void* block) {
  std::atomic<int>* hits;
  std::memcpy(&hits, block, sizeof hits);
  const unsigned in_grid =
      (test_block.z * test_grid_dim.y + test_block.y) * test_grid_dim.x + test_block.x;
  const unsigned in_block =
      (test_thread.z * test_block_dim.y + test_thread.y) * test_block_dim.x + test_thread.x;
  hits[in_grid * test_block_dim.x * test_block_dim.y * test_block_dim.z + in_block]++;
}

TEST(Launch, EveryThreadOfEveryBlockRunsOnceForAnyWorkerCount) {
  void** image = register_test_kernel(&count_threads_host, count_threads_entry, "count_threads");
  const dim3 grid(3, 2, 2), block(5, 3, 2);
  const unsigned threads = 12 * 30;
  const int all = cudaEmuCoreCount();
  for (int workers : {1, 7, 13, 64}) {
    SCOPED_TRACE(workers);
    ASSERT_EQ(cudaEmuSetWorkerCount(workers), cudaSuccess);
    const auto hits = std::make_unique<std::atomic<int>[]>(threads);
    std::atomic<int>* const address = hits.get();
    ASSERT_EQ(cudaConfigureCall(grid, block), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
    ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_threads_host)), cudaSuccess);
    for (unsigned i = 0; i < threads; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
  __cudaUnregisterFatBinary(image);
  cudaEmuSetWorkerCount(all);
}

// The largest legal shapes launch and run every thread once, and the
// argument block takes arguments up to its last byte: the limits refuse
// only what lies past them.
TEST(Launch, LargestLegalShapesAndArgumentBlocksLaunch) {
  void** image = register_test_kernel(&count_threads_host, count_threads_entry, "count_threads");
  struct shape_case {
    dim3 grid, block;
  };
  const shape_case cases[] = {{dim3(2), dim3(1024)},          {dim3(1, 2), dim3(1, 1024)},
                              {dim3(1, 1, 2), dim3(16, 1, 64)}, {dim3(1, 65535), dim3(1)},
                              {dim3(1, 1, 65535), dim3(1)},    {dim3(3), dim3(32, 32)}};
  for (const shape_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " blocks of " << c.block.x
                                    << "x" << c.block.y << "x" << c.block.z);
    const unsigned threads = c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
    const auto hits = std::make_unique<std::atomic<int>[]>(threads);
    std::atomic<int>* const address = hits.get();
    ASSERT_EQ(cudaConfigureCall(c.grid, c.block), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
    ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_threads_host)), cudaSuccess);
    for (unsigned i = 0; i < threads; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
  // The whole argument block, and its last bytes, are taken; a byte past it is not.
  const std::vector<unsigned char> block(4096, 0x5A);
  ASSERT_EQ(cudaConfigureCall(dim3(1), dim3(1)), cudaSuccess);
  EXPECT_EQ(cudaSetupArgument(block.data(), 4096, 0), cudaSuccess);
  EXPECT_EQ(cudaSetupArgument(block.data(), 8, 4088), cudaSuccess);
  EXPECT_EQ(cudaSetupArgument(block.data(), 0, 4096), cudaSuccess);
  EXPECT_EQ(cudaSetupArgument(block.data(), 8, 4089), cudaErrorInvalidValue);
  EXPECT_EQ(cudaSetupArgument(block.data(), 4097, 0), cudaErrorInvalidValue);
  const auto hit = std::make_unique<std::atomic<int>[]>(1);
  std::atomic<int>* const address = hit.get();
  EXPECT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
  ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_threads_host)), cudaSuccess);
  EXPECT_EQ(hit[0].load(), 1);
  __cudaUnregisterFatBinary(image);
}

// A kernel with a warp entry runs warp by warp where its blocks are whole
// warps wide, thread by thread elsewhere, and every thread once either way.
void count_warps_host() {}

void count_warps_entry(const void* block, const cudaEmuWarp* warp) {
  std::atomic<int>* hits;
  std::memcpy(&hits, block, sizeof hits);
  const dim3 g = warp->gridDim, b = warp->blockDim;
  const unsigned in_grid = (warp->blockIdx.z * g.y + warp->blockIdx.y) * g.x + warp->blockIdx.x;
  const unsigned in_block = (warp->threadIdx.z * b.y + warp->threadIdx.y) * b.x + warp->threadIdx.x;
  for (unsigned lane = 0; lane < warp->lanes; ++lane) hits[in_grid * b.x * b.y * b.z + in_block + lane] += 100;
}

TEST(Launch, WarpEntryRunsWholeWarpsAndOtherShapesRunThreadByThread) {
  void** image = register_test_kernel(&count_warps_host, count_threads_entry, "count_warps");
  cudaEmuRegisterWarpEntry(image, reinterpret_cast<const void*>(&count_warps_host), count_warps_entry);
  struct shape_case {
    dim3 block;
    int hit;  // 100 for a warp's lane, 1 for a thread on its own
  };
  const shape_case shapes[] = {{dim3(64, 3, 2), 100}, {dim3(32), 100}, {dim3(40, 3, 2), 1}, {dim3(16), 1}};
  const dim3 grid(3, 2, 2);
  for (const shape_case& shape : shapes) {
    const unsigned threads = 12 * shape.block.x * shape.block.y * shape.block.z;
    for (int workers : {1, 7, 64}) {
      SCOPED_TRACE(testing::Message() << shape.block.x << "x" << shape.block.y << "x"
                                      << shape.block.z << " on " << workers << " workers");
      ASSERT_EQ(cudaEmuSetWorkerCount(workers), cudaSuccess);
      const auto hits = std::make_unique<std::atomic<int>[]>(threads + 32);
      std::atomic<int>* const address = hits.get();
      ASSERT_EQ(cudaConfigureCall(grid, shape.block), cudaSuccess);
      ASSERT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
      ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_warps_host)), cudaSuccess);
      for (unsigned i = 0; i < threads + 32; ++i) ASSERT_EQ(hits[i].load(), i < threads ? shape.hit : 0) << i;
    }
  }
  __cudaUnregisterFatBinary(image);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// Grids of fewer items than workers, and of sizes that cut the shares into
// chunks of every kind, in warps and thread by thread: every device thread
// runs once a launch, launch after launch.
void count_sizes_host() {}

TEST(Launch, EveryThreadRunsOnceForGridsOfAnySize) {
  void** image = register_test_kernel(&count_sizes_host, count_threads_entry, "count_sizes");
  cudaEmuRegisterWarpEntry(image, reinterpret_cast<const void*>(&count_sizes_host), count_warps_entry);
  const unsigned sizes[] = {1, 2, 3, 6, 7, 8, 15, 16, 17, 100, 7 * 31 + 3, 1000};
  struct shape_case {
    unsigned width;
    int hit;  // 100 for a warp's lane, 1 for a thread on its own
  };
  const shape_case shapes[] = {{32, 100}, {16, 1}};
  constexpr int repeats = 3;
  for (int workers : {1, 2, 7, cudaEmuCoreCount(), 64}) {
    ASSERT_EQ(cudaEmuSetWorkerCount(workers), cudaSuccess);
    for (const shape_case& shape : shapes) {
      for (unsigned blocks : sizes) {
        SCOPED_TRACE(testing::Message() << blocks << " blocks of " << shape.width << " on " << workers << " workers");
        const unsigned threads = blocks * shape.width;
        const auto hits = std::make_unique<std::atomic<int>[]>(threads + 32);
        std::atomic<int>* const address = hits.get();
        for (int r = 0; r < repeats; ++r) {
          ASSERT_EQ(cudaConfigureCall(dim3(blocks), dim3(shape.width)), cudaSuccess);
          ASSERT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
          ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_sizes_host)), cudaSuccess);
        }
        for (unsigned i = 0; i < threads + 32; ++i) {
          ASSERT_EQ(hits[i].load(), i < threads ? repeats * shape.hit : 0) << i;
        }
      }
    }
  }
  __cudaUnregisterFatBinary(image);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// Launches in quick succession, each writing into an array of its own, and
// then one launch repeated: a worker that comes late to a launch, when it
// is over and the next one is running, must not run any of the old
// launch's threads, nor take the new one's for the old.  More workers than
// cores make late workers common.
TEST(Launch, LateWorkersNeverRunAThreadTwice) {
  void** image = register_test_kernel(&count_sizes_host, count_threads_entry, "count_sizes");
  cudaEmuRegisterWarpEntry(image, reinterpret_cast<const void*>(&count_sizes_host), count_warps_entry);
  const unsigned sizes[] = {1, 5, 40};
  constexpr int launches = 300;
  for (int workers : {cudaEmuCoreCount(), 64}) {
    SCOPED_TRACE(workers);
    ASSERT_EQ(cudaEmuSetWorkerCount(workers), cudaSuccess);
    std::vector<std::unique_ptr<std::atomic<int>[]>> hits;
    for (int l = 0; l < launches; ++l) {
      const unsigned blocks = sizes[l % 3];
      hits.push_back(std::make_unique<std::atomic<int>[]>(blocks * 32));
      std::atomic<int>* const address = hits.back().get();
      ASSERT_EQ(cudaConfigureCall(dim3(blocks), dim3(32)), cudaSuccess);
      ASSERT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
      ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_sizes_host)), cudaSuccess);
    }
    for (int l = 0; l < launches; ++l) {
      for (unsigned i = 0; i < sizes[l % 3] * 32; ++i) ASSERT_EQ(hits[l][i].load(), 100) << l << " " << i;
    }
    // The same kernel over the same grid with the same argument, again and
    // again: the job slot is left in place, and a late worker must still
    // tell one launch from the next by its number alone.
    constexpr unsigned blocks = 40;
    const auto repeated = std::make_unique<std::atomic<int>[]>(blocks * 32);
    std::atomic<int>* const address = repeated.get();
    for (int l = 0; l < launches; ++l) {
      ASSERT_EQ(cudaConfigureCall(dim3(blocks), dim3(32)), cudaSuccess);
      ASSERT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
      ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&count_sizes_host)), cudaSuccess);
    }
    for (unsigned i = 0; i < blocks * 32; ++i) ASSERT_EQ(repeated[i].load(), 100 * launches) << i;
  }
  __cudaUnregisterFatBinary(image);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// A worker whose share runs slowly is helped: the other workers, done with
// their own shares, take chunks of its share, and every thread still runs
// once.  Here the device threads of the first worker's share are slow.
std::atomic<int> runner_ids{0};
thread_local int runner_id = -1;

void record_runner_host() {}

void record_runner_entry(const void* block) {
  int* runner;
  std::memcpy(&runner, block, sizeof runner);
  const unsigned i = kernels::particle_index(test_thread, test_block, test_block_dim, test_grid_dim);
  if (runner_id < 0) runner_id = runner_ids++;
  if (i < 256) std::this_thread::sleep_for(std::chrono::microseconds(200));
  runner[i] = runner_id;
}

TEST(Launch, OtherWorkersFinishTheShareOfASlowOne) {
  void** image = register_test_kernel(&record_runner_host, record_runner_entry, "record_runner");
  ASSERT_EQ(cudaEmuSetWorkerCount(4), cudaSuccess);
  std::vector<int> runner(1024, -1);
  int* const address = runner.data();
  ASSERT_EQ(cudaConfigureCall(dim3(4), dim3(256)), cudaSuccess);
  ASSERT_EQ(cudaSetupArgument(&address, sizeof address, 0), cudaSuccess);
  ASSERT_EQ(cudaLaunch(reinterpret_cast<const void*>(&record_runner_host)), cudaSuccess);
  for (int i = 0; i < 1024; ++i) ASSERT_GE(runner[static_cast<std::size_t>(i)], 0) << i;
  const std::vector<int> slow_share(runner.begin(), runner.begin() + 256);
  const auto distinct = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return std::unique(v.begin(), v.end()) - v.begin();
  };
  EXPECT_GE(distinct(slow_share), 2) << "the slow share ran on one worker alone";
  __cudaUnregisterFatBinary(image);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// A long kernel's launches size the shares by each thread's rate.  The pool times the
// shares by the test's clock, on which each device thread takes 4 us on
// the launching thread and 0.5 us on the one worker, so that a split by
// their rates leaves the launching thread 256 / 9 of the 256 threads, 28.
// The worker's own share begins
// where the launching thread's ends and the worker runs it first; the
// launching thread waits for it to start, so as not to take any of it.
// The threads also spin half a microsecond, so that the launch is long
// enough to rate the cores.
std::thread::id launching_thread;
std::atomic<int> worker_first{-1};

void set_times_host() {}

void set_times_entry(const void*) {
  const auto i = static_cast<int>(kernels::particle_index(test_thread, test_block, test_block_dim, test_grid_dim));
  const bool launcher = std::this_thread::get_id() == launching_thread;
  int none = -1;
  if (!launcher) worker_first.compare_exchange_strong(none, i);
  for (int k = 0; launcher && i == 0 && k < 100000 && worker_first.load() < 0; ++k) {
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  vortrace::test::set_times_clock::spend(launcher ? 4000 : 500);
  const std::int64_t end = vortrace::now_ns() + 500;
  while (vortrace::now_ns() < end) {
  }
}

TEST(Launch, ALongKernelsSharesFollowTheThreadsRates) {
  void** image = register_test_kernel(&set_times_host, set_times_entry, "set_times");
  launching_thread = std::this_thread::get_id();
  ASSERT_EQ(emu::start_hooked_workers(2, {vortrace::test::jobs_handled::note, vortrace::test::set_times_clock::now}),
            cudaSuccess);
  const auto launch = [&](int launches) {
    for (int k = 0; k < launches; ++k) {
      vortrace::test::set_times_clock::next_job();
      worker_first = -1;
      const std::uint64_t handled = vortrace::test::jobs_handled::count.load();
      EXPECT_EQ(cudaConfigureCall(dim3(1), dim3(256)), cudaSuccess);
      EXPECT_EQ(cudaLaunch(reinterpret_cast<const void*>(&set_times_host)), cudaSuccess);
      // The worker reads the clock for its rate after its share, when the
      // launch may be over: the next launch's start, set before the worker
      // is done with this one, would make its share seem to take that long.
      EXPECT_TRUE(vortrace::test::jobs_handled::wait_past(handled)) << "the worker was not done with the job";
    }
    return worker_first.load();
  };
  EXPECT_EQ(launch(1), 128) << "equal shares at first";
  EXPECT_EQ(launch(48), 28) << "the shares by rate";
  __cudaUnregisterFatBinary(image);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// The kernel run warp by warp gives the bits of the kernel run thread by
// thread (blocks 16 threads wide).
TEST(Kernels, WarpsAndSingleThreadsGiveTheSameBits) {
  std::vector<float> x(cloud_size), y(cloud_size);
  seed_positions(cloud_size, x.data(), y.data());
  device_floats dx(x), dy(y);
  const auto step = [&](unsigned block_width) {
    device_floats xn{std::vector<float>(cloud_size)}, yn{std::vector<float>(cloud_size)};
    EXPECT_EQ(cudaConfigureCall(dim3(cloud_size / block_width), dim3(block_width)), cudaSuccess);
    gpu_ppush4(dx.pointer, dy.pointer, xn.pointer, yn.pointer, 1.25f, 0.01f);
    return std::make_pair(xn.read(), yn.read());
  };
  EXPECT_TRUE(step(256) == step(16));
}

TEST(Kernels, EdgeValuesOfTheArithmetic) {
  EXPECT_EQ(kernels::time_factor(0.0), 1.0f);
  // At t = 1 the phase is rounded to single precision first: not cos(pi/2).
  const float c1 = kernels::time_factor(1.0);
  float s1, cos1;
  kernels::device_sincos(1.57079637f, &s1, &cos1);
  EXPECT_EQ(c1, cos1);
  EXPECT_NE(c1, 0.0f);
  EXPECT_NEAR(c1, -4.37e-8, 0.01e-8);

  for (float t : {0.0f, 0.5f, 1.0f, 1.99f}) {
    const float x[] = {-0.5f, 0.3f}, y[] = {0.1f, 0.4f};
    float xn[2], yn[2];
    for (auto step : {kernels::ppush1_particle, kernels::ppush4_particle}) {
      step(0, x, y, xn, yn, t, 0.01f);
      EXPECT_EQ(xn[0], -0.5f) << "t " << t;  // sin(0) = 0: no x motion ever
      step(1, x, y, xn, yn, t, 0.0f);
      EXPECT_EQ(xn[1], x[1]);
      EXPECT_EQ(yn[1], y[1]);
    }
  }
}

// The kernel for the whole cloud at three times.  The bits are those of
// the emulated device's sine and cosine, SLEEF 3.5's u10 sincosf; a
// reciprocal in place of a division by 6 or 3, or any other rounding done
// differently, changes them.  A change of the device's sine and cosine
// changes them too: SLEEF in place of glibc's sinf and cosf moved 13 pixels
// of the 41 device frames, at most 3 in any frame.
TEST(Kernels, OneStepOfTheWholeCloudKeepsItsChecksum) {
  constexpr int n = 65536;
  std::vector<float> x(n), y(n), xn(n), yn(n);
  seed_positions(n, x.data(), y.data());
  std::uint64_t hash = vortrace::test::checksum_start;
  for (float t : {0.0f, 0.5f, 1.25f}) {
    for (unsigned i = 0; i < n; ++i)
      kernels::ppush4_particle(i, x.data(), y.data(), xn.data(), yn.data(), t, 0.01f);
    hash = vortrace::test::checksum(hash, xn, yn);
  }
  EXPECT_EQ(hash, 0xaf2f86683e7025adull);
}

// Every float of the kernels' phases, (p + 0.5) 4 pi for p from -0.2 to
// 1.2, from 3.77 to 21.37 (every seventh under a sanitizer, which is slow).
std::vector<float> kernel_phases() {
#if defined(VORTRACE_SANITIZED)
  constexpr int stride = 7;
#else
  constexpr int stride = 1;
#endif
  std::vector<float> phases;
  for (float a = 3.77f; a <= 21.37f;) {
    phases.push_back(a);
    for (int k = 0; k < stride; ++k) a = std::nextafter(a, 100.0f);
  }
  return phases;
}

// Error in units of the last place of the float nearest the reference.
double ulps(float got, double reference) {
  const double ulp = std::ldexp(1.0, std::ilogb(static_cast<float>(reference)) - 23);
  return std::fabs(got - reference) / ulp;
}

TEST(DeviceMath, SineAndCosineWithinOneUlpAndTheSameInWarpsAsInThreads) {
  const std::vector<float> phases = kernel_phases();
  const bool warps = kernels::warp_lanes_supported();
  double worst = 0;
  std::size_t differing = 0;
  for (std::size_t first = 0; first + 32 <= phases.size(); first += 32) {
    float s[32], c[32];
    if (warps) kernels::sincos_warp(&phases[first], s, c);
    for (int j = 0; j < 32; ++j) {
      const float a = phases[first + j];
      float sine, cosine;
      kernels::device_sincos(a, &sine, &cosine);
      worst = std::max({worst, ulps(sine, std::sin(double{a})), ulps(cosine, std::cos(double{a}))});
      if (warps) differing += s[j] != sine || c[j] != cosine;
    }
  }
  EXPECT_LE(worst, 1.0);
  EXPECT_EQ(differing, 0u);
}

// A warp of fewer than 32 particles gives each the bits of a full warp, and
// writes nothing past its last particle.
TEST(Kernels, ShortWarpGivesTheBitsOfAFullWarp) {
  if (!kernels::warp_lanes_supported()) GTEST_SKIP() << "this CPU has no AVX2 with FMA";
  std::vector<float> x(64), y(64);
  seed_positions(64, x.data(), y.data());
  const kernels::time_factors c = kernels::step_time_factors(0.5f, 0.01f);
  std::vector<float> full_x(64), full_y(64);
  kernels::ppush4_warp(x.data(), y.data(), full_x.data(), full_y.data(), 32, 32, c, 0.01f);
  for (unsigned count : {1u, 5u, 31u}) {
    std::vector<float> xn(64, -1.0f), yn(64, -1.0f);
    kernels::ppush4_warp(x.data(), y.data(), xn.data(), yn.data(), 32, count, c, 0.01f);
    for (unsigned i = 0; i < 64; ++i) {
      const bool lane = i >= 32 && i < 32 + count;
      ASSERT_EQ(xn[i], lane ? full_x[i] : -1.0f) << count << " lanes, particle " << i;
      ASSERT_EQ(yn[i], lane ? full_y[i] : -1.0f) << count << " lanes, particle " << i;
    }
  }
}

// The positions after steps of the whole cloud on the emulated device.
std::vector<float> device_run(int workers, int steps) {
  EXPECT_EQ(cudaEmuSetWorkerCount(workers), cudaSuccess);
  float *x, *y, *xn, *yn;
  EXPECT_TRUE(alloc_particles(1, cloud_size, &x, &y, &xn, &yn));
  EXPECT_TRUE(init_particles(1, cloud_size, x, y));
  float t = 0.0f;
  for (int step = 0; step < steps; ++step) {
    ppush(1, cloud_size, x, y, xn, yn, t, 0.01f);
    swap_ptr(&x, &xn);
    swap_ptr(&y, &yn);
    t = t + 0.01f;
  }
  std::vector<float> result(2 * cloud_size);
  cudaMemcpy(result.data(), x, cloud_size * sizeof(float), cudaMemcpyDeviceToHost);
  cudaMemcpy(result.data() + cloud_size, y, cloud_size * sizeof(float), cudaMemcpyDeviceToHost);
  for (float* a : {x, y, xn, yn}) cudaFree(a);
  return result;
}

TEST(Kernels, WholeRunIsTheSameBitsForAnyWorkerCount) {
  const int all = cudaEmuCoreCount();
  const auto one = device_run(1, 200);
  EXPECT_EQ(device_run(2, 200), one);
  EXPECT_EQ(device_run(all, 200), one);
}

TEST(Kernels, DeviceStaysCloseToTheHostIntegrator) {
  std::vector<float> x(cloud_size), y(cloud_size), xn(cloud_size), yn(cloud_size);
  seed_positions(cloud_size, x.data(), y.data());
  const auto device = device_run(cudaEmuCoreCount(), 1);
  cpu_ppush4(cloud_size, x.data(), y.data(), xn.data(), yn.data(), 0.0f, 0.01f);
  for (int i = 0; i < cloud_size; ++i) {
    ASSERT_NEAR(device[i], xn[i], 1e-6) << i;
    ASSERT_NEAR(device[cloud_size + i], yn[i], 1e-6) << i;
  }
}

TEST(Workers, SettingOfTheEnvironmentVariable) {
  struct setting_case {
    const char* text;
    std::optional<int> workers;
  };
  const setting_case cases[] = {
      {"1", 1},          {"8", 8},           {"1024", 1024},    {"0001", 1},
      {"0", {}},         {"1025", {}},       {"-1", {}},        {"+4", {}},
      {" 4", {}},        {"4 ", {}},         {"", {}},          {"abc", {}},
      {"4x", {}},        {"2.5", {}},        {"99999999999999999999", {}},
  };
  for (const setting_case& c : cases) {
    EXPECT_EQ(emu::parse_workers(c.text), c.workers) << '"' << c.text << '"';
  }
  EXPECT_EQ(emu::parse_workers(nullptr), std::max(cudaEmuCoreCount() - 1, 1)) << "unset: all cores but one";
  EXPECT_EQ(cudaEmuSetWorkerCount(0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEmuSetWorkerCount(1025), cudaErrorInvalidValue);
}

// The cores this process may use are those the system's affinity mask
// holds, and their count is the default worker count.
TEST(Workers, AllowedCoresAreTheAffinityMasks) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> expected;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) expected.push_back(cpu);
  }
  EXPECT_EQ(vortrace::allowed_cores(), expected);
  EXPECT_EQ(cudaEmuCoreCount(), static_cast<int>(expected.size()));
}

// A thread bound to one core may run there alone, and let go runs on
// every core it was allowed again; a core that is no core is refused.
TEST(Workers, AThreadBoundToACoreIsLetGoOnAllItsCores) {
  std::thread([] {
    const std::vector<int> allowed = vortrace::allowed_cores();
    ASSERT_FALSE(allowed.empty());
    ASSERT_TRUE(vortrace::bind_to_core(pthread_self(), allowed.back()));
    EXPECT_TRUE(vortrace::bound_to_core(pthread_self(), allowed.back()));
    EXPECT_EQ(vortrace::allowed_cores(), std::vector<int>{allowed.back()});
    ASSERT_TRUE(vortrace::allow_cores(pthread_self(), allowed));
    EXPECT_EQ(vortrace::allowed_cores(), allowed);
    EXPECT_EQ(vortrace::bound_to_core(pthread_self(), allowed.back()), allowed.size() == 1);
    EXPECT_FALSE(vortrace::bind_to_core(pthread_self(), -1));
    EXPECT_FALSE(vortrace::bind_to_core(pthread_self(), CPU_SETSIZE));
    EXPECT_FALSE(vortrace::bound_to_core(pthread_self(), -1));
    EXPECT_EQ(vortrace::allowed_cores(), allowed) << "a refused binding changed the thread's cores";
  }).join();
}

TEST(Timer, MeasuresStartToStopInMilliseconds) {
  unsigned int timer = 0;
  ASSERT_EQ(cutCreateTimer(&timer), CUTTrue);
  EXPECT_EQ(cutGetTimerValue(timer), 0.0f);
  cutStartTimer(timer);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cutStopTimer(timer);
  const float stopped = cutGetTimerValue(timer);
  EXPECT_GE(stopped, 20.0f);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cutGetTimerValue(timer), stopped);
  // Started again, it adds to what it held, and reads so while it runs.
  cutStartTimer(timer);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const float running = cutGetTimerValue(timer);
  EXPECT_GE(running, stopped + 5.0f);
  cutStopTimer(timer);
  EXPECT_GE(cutGetTimerValue(timer), running);
  cutResetTimer(timer);
  EXPECT_EQ(cutGetTimerValue(timer), 0.0f);
  EXPECT_EQ(cutDeleteTimer(timer), CUTTrue);
  EXPECT_EQ(cutStartTimer(timer), CUTFalse);
  EXPECT_EQ(cutGetTimerValue(timer), 0.0f);
}

}  // namespace
