// The counts a share of a job is claimed and finished by, chunk by chunk.
// Internal to device/runtime/emu.
//
// A share of a job is cut into chunks.  Any thread may claim the next chunk
// of any share, run it and finish it; the job is complete when every share
// has finished all its chunks.  Each count is stamped with the job's
// number, so that nothing is reset between jobs: a count stamped with an
// older number stands for none, and one stamped with a newer number
// belongs to a later job, whose chunks a late thread leaves alone.  Both
// counts of a share sit on one cache line, apart from every other share's.
#pragma once

#if !defined(VORTRACE_EMU_INTERNAL)
#error "device/runtime/emu/ is the emulated runtime's own: include device/runtime/runtime.h"
#endif

#include <atomic>
#include <cstdint>
#include <optional>

#include "device/runtime/emu/chunking.h"

namespace vortrace::emu {

class alignas(64) share_counters {
 public:
  // A stamped count: the job's number above stamp_bits, the count below.
  static constexpr int stamp_bits = 16;
  static constexpr std::uint64_t count_mask = (std::uint64_t{1} << stamp_bits) - 1;
  // A share's chunks (at most max_chunks, chunking.h) fit below the
  // stamp, and job numbers above it for longer than any run: 2^48 jobs.
  static_assert(max_chunks <= count_mask, "a share's chunks fit its counts");
  static_assert(stamp_bits < 32, "the stamp needs room for the job numbers");

  // Claims the next chunk of job number's share of chunks chunks: its index
  // from 0, or nothing when every chunk is claimed or a later job has begun
  // on this share.
  std::optional<std::uint64_t> claim(std::uint64_t number, std::uint64_t chunks) {
    std::uint64_t seen = taken_.load(std::memory_order_relaxed);
    for (;;) {
      if (seen >> stamp_bits > number) return std::nullopt;  // a later job's
      const std::uint64_t taken = count_for(number, seen);
      if (taken >= chunks) return std::nullopt;
      if (taken_.compare_exchange_weak(seen, stamp(number, taken + 1), std::memory_order_relaxed)) return taken;
    }
  }

  // Counts a claimed chunk as run, and returns the chunks of job number
  // run so far, this one included.  Sequentially consistent: the last
  // finish of a job is what the launching thread waits to see, and what it
  // sees its items' writes through.
  std::uint64_t finish(std::uint64_t number) { return add(ran_, number); }

 private:
  // Counts one more for job number in a stamped count; returns the count.
  static std::uint64_t add(std::atomic<std::uint64_t>& value, std::uint64_t number) {
    std::uint64_t seen = value.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t count = count_for(number, seen) + 1;
      if (value.compare_exchange_weak(seen, stamp(number, count), std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
        return count;
      }
    }
  }
  static std::uint64_t stamp(std::uint64_t number, std::uint64_t count) { return number << stamp_bits | count; }
  static std::uint64_t count_for(std::uint64_t number, std::uint64_t value) {
    return value >> stamp_bits == number ? value & count_mask : 0;
  }

  std::atomic<std::uint64_t> taken_{0}, ran_{0};

  friend class job_count;
};

// A count of a job's shares, stamped with the job's number as a share's
// counts are, on a cache line of its own: the shares whose chunks are all
// claimed, or all run, so that a thread learns from one line what it
// would otherwise read every share's line for.  At most count_mask shares.
class alignas(64) job_count {
 public:
  // Counts one more for job number (sequentially consistent); returns the
  // count with it.
  std::uint64_t add(std::uint64_t number) { return share_counters::add(value_, number); }
  // The count for job number (sequentially consistent).
  std::uint64_t of(std::uint64_t number) const {
    return share_counters::count_for(number, value_.load(std::memory_order_seq_cst));
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace vortrace::emu
