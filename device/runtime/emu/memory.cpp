// Device memory: host memory from aligned_alloc, with a table of the live
// allocations so that a copy can be checked against the bounds of the
// allocation it touches, as a real device checks its addresses.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "device/runtime/emu/emu.h"
#include "device/runtime/emu/pool_policy.h"
#include "trace/trace.h"

namespace vortrace::emu {
namespace {

// 64 bytes: a cache line, so that workers writing neighbouring ranges of an
// array never share a line at the start of the array.
constexpr std::size_t alignment = 64;

struct allocation_table {
  std::mutex mutex;
  std::map<const char*, std::size_t> sizes;  // start -> size in bytes
  // How many there are, kept with sizes, for a check that takes no lock
  // (every synchronisation asks it).
  std::atomic<std::size_t> live{0};
};

allocation_table& table() {
  static allocation_table instance;
  return instance;
}

// Whether [p, p + count) lies inside one live allocation.
bool is_device_range(const void* p, std::size_t count) {
  const char* begin = static_cast<const char*>(p);
  allocation_table& t = table();
  std::lock_guard lock(t.mutex);
  auto after = t.sizes.upper_bound(begin);
  if (after == t.sizes.begin()) return false;
  const auto& [start, size] = *std::prev(after);
  const std::size_t offset = static_cast<std::size_t>(begin - start);
  return offset <= size && count <= size - offset;
}

// A copy between host and device of policy::shared_copy_bytes or more is
// shared among the device's workers, as a real device's copy engines move
// it while the host thread waits.  Each worker moves the part of the arrays
// that its share of a launch wrote (a warp is 32 floats, 128 bytes), which
// its own core's cache still holds; one host thread would pull every byte
// from the other cores' caches.
constexpr std::size_t warp_bytes = 128;

struct copy_job {
  char* dst;
  const char* src;
  std::size_t count;
  bool to_host;
};

// Copies count bytes into host memory with stores that bypass the caches
// where the processor has them (x86-64's streaming stores, 16 bytes at a
// time): the lines of a host buffer are often in another core's cache (the
// thread that read the last frame from them), and an ordinary store first
// fetches each line from there.  Device memory is left in the caches, for
// the kernels that read it next.  The fence orders the streaming stores before
// the end of the chunk is told.
void stream_copy(char* dst, const char* src, std::size_t count) {
#if defined(__x86_64__)
  const std::size_t head = std::min(count, (16 - reinterpret_cast<std::uintptr_t>(dst) % 16) % 16);
  std::memcpy(dst, src, head);
  std::size_t k = head;
  for (; k + 16 <= count; k += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
  }
  std::memcpy(dst + k, src + k, count - k);
  _mm_sfence();
#else
  std::memcpy(dst, src, count);
#endif
}

// Copies the warps' worth of bytes first .. last - 1.
void copy_warps(const void* payload, std::uint64_t first, std::uint64_t last) {
  copy_job c;
  std::memcpy(&c, payload, sizeof c);
  const std::size_t begin = std::min<std::size_t>(first * warp_bytes, c.count);
  const std::size_t end = std::min<std::size_t>(last * warp_bytes, c.count);
  if (c.to_host) {
    stream_copy(c.dst + begin, c.src + begin, end - begin);
  } else {
    std::memcpy(c.dst + begin, c.src + begin, end - begin);
  }
}

void copy_bytes(void* dst, const void* src, std::size_t count, bool to_host) {
  const auto d = reinterpret_cast<std::uintptr_t>(dst), s = reinterpret_cast<std::uintptr_t>(src);
  const bool overlap = d < s + count && s < d + count;
  // A copy never starts the workers: before the first synchronisation they
  // are not running, and the program's own memory comes first.
  if (count < policy::shared_copy_bytes || overlap || !workers_running()) {
    std::memmove(dst, src, count);
    return;
  }
  // One chunk a share: each worker's part of the copy is one piece, which
  // another worker takes only where this one has not started on it.
  const copy_job c{static_cast<char*>(dst), static_cast<const char*>(src), count, to_host};
  run_on_workers(pool_job::of(copy_warps, (count + warp_bytes - 1) / warp_bytes, 1, c));
}

}  // namespace

cudaError_t allocate(void** pointer, std::size_t size) {
  if (pointer == nullptr) return cudaErrorInvalidValue;
  *pointer = nullptr;
  if (size == 0) return cudaSuccess;
  if (size > SIZE_MAX - alignment) return cudaErrorMemoryAllocation;
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  void* memory = std::aligned_alloc(alignment, rounded);
  if (memory == nullptr) return cudaErrorMemoryAllocation;
  // Resident once the allocation returns, as a device's memory is: each
  // page is touched now, not by the first kernel that writes it (the first
  // step of a run wrote its next positions into 128 fresh pages).
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* const bytes = static_cast<volatile unsigned char*>(memory);
  for (std::size_t at = 0; at < rounded; at += page) bytes[at] = 0;
  bytes[rounded - 1] = 0;  // the last page, which the steps from an unaligned start may pass
  try {
    allocation_table& t = table();
    std::lock_guard lock(t.mutex);
    t.sizes.emplace(static_cast<const char*>(memory), size);
    t.live.store(t.sizes.size(), std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    std::free(memory);
    return cudaErrorMemoryAllocation;
  }
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t release(void* pointer) {
  if (pointer == nullptr) return cudaSuccess;
  {
    allocation_table& t = table();
    std::lock_guard lock(t.mutex);
    if (t.sizes.erase(static_cast<const char*>(pointer)) == 0) return cudaErrorInvalidDevicePointer;
    t.live.store(t.sizes.size(), std::memory_order_relaxed);
  }
  std::free(pointer);
  return cudaSuccess;
}

cudaError_t copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  bool dst_on_device = false, src_on_device = false;
  switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dst_on_device = true; break;
    case cudaMemcpyDeviceToHost: src_on_device = true; break;
    case cudaMemcpyDeviceToDevice: dst_on_device = src_on_device = true; break;
    default: return cudaErrorInvalidMemcpyDirection;
  }
  if ((dst_on_device && !is_device_range(dst, count)) ||
      (src_on_device && !is_device_range(src, count))) {
    return cudaErrorInvalidDevicePointer;
  }
  const trace::span span("copy", {"bytes", static_cast<std::int64_t>(count)}, {"kind", kind});
  copy_bytes(dst, src, count, !dst_on_device);
  return cudaSuccess;
}

bool device_memory_in_use() { return table().live.load(std::memory_order_relaxed) > 0; }

cudaError_t fill(void* pointer, int value, std::size_t count) {
  if (count == 0) return cudaSuccess;
  if (pointer == nullptr || !is_device_range(pointer, count)) return cudaErrorInvalidDevicePointer;
  std::memset(pointer, value, count);
  return cudaSuccess;
}

}  // namespace vortrace::emu
