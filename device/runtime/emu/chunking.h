// How the items of a pool's job fall into shares, one a worker, and each
// share into the chunks that threads claim.  Internal to device/runtime/emu.
//
// count items over w workers: contiguous shares in worker order, the
// first count % w of them one item longer than the rest, so that shares
// differ by at most one item.  Each share is cut into chunks of a chunks-th
// of it (at least one item), the last one shorter where the share is no
// whole number of them.  Worked out once a job, and the same on every
// thread that runs it.
#pragma once

#if !defined(VORTRACE_EMU_INTERNAL)
#error "device/runtime/emu/ is the emulated runtime's own: include device/runtime/runtime.h"
#endif

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vortrace::emu {

// The most chunks a job asks a share to be cut into (pool_job::chunks is
// held to 1 .. max_chunks); with the last one shorter, a share has at most
// max_chunks + 1.
inline constexpr unsigned max_chunks = 1024;

class chunking {
 public:
  // workers from 1, chunks from 1.
  chunking(std::uint64_t count, unsigned chunks, int workers)
      : workers_(workers),
        length_(count / static_cast<std::uint64_t>(workers)),
        longer_(count % static_cast<std::uint64_t>(workers)),
        shares_{pieces(length_, chunks), pieces(length_ + 1, chunks)} {}

  // The chunks of worker w's share (0 for an empty share).
  std::uint64_t chunks_of(int w) const { return of(w).count; }
  // Items first .. last - 1 of chunk k of worker w's share.
  std::pair<std::uint64_t, std::uint64_t> items(int w, std::uint64_t k) const {
    const auto uw = static_cast<std::uint64_t>(w);
    const std::uint64_t begin = length_ * uw + std::min(uw, longer_);
    const pieces& p = of(w);
    return {begin + k * p.size, begin + std::min(p.length, (k + 1) * p.size)};
  }
  // The shares with at least one item.
  std::uint64_t shares_with_items() const {
    return length_ > 0 ? static_cast<std::uint64_t>(workers_) : longer_;
  }
  // Whether no share has more than one chunk.
  bool single_chunks() const { return shares_[0].count <= 1 && shares_[1].count <= 1; }

 private:
  struct pieces {
    std::uint64_t length, size, count;  // the share's items, a chunk's, the chunks
    pieces(std::uint64_t n, unsigned chunks)
        : length(n), size(std::max<std::uint64_t>(1, n / chunks)), count((n + size - 1) / size) {}
  };
  const pieces& of(int w) const { return shares_[static_cast<std::uint64_t>(w) < longer_ ? 1 : 0]; }

  int workers_;
  std::uint64_t length_, longer_;  // the shorter shares' items; how many shares are one longer
  pieces shares_[2];               // [1]: the longer shares
};

}  // namespace vortrace::emu
