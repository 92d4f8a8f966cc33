// How the items of a pool's job fall into shares, one a worker, and each
// share into the chunks that threads claim.  Internal to device/runtime/emu.
//
// A split gives each worker a contiguous share of the items in worker
// order, as fractions of the whole: share w runs from at[w] to at[w + 1]
// in units of 1 / split::whole.  The pool sizes the shares by each core's
// measured speed; a split of equal parts is the start.  Each share is cut
// into chunks of a chunks-th of it, rounded up (at least one item), the
// last one shorter where the share is no whole number of them: at most
// chunks chunks, whatever the share's length.  Worked out from the
// job and its split, the same on every thread that runs it.
#pragma once

#if !defined(VORTRACE_EMU_INTERNAL)
#error "device/runtime/emu/ is the emulated runtime's own: include device/runtime/runtime.h"
#endif

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace vortrace::emu {

// The most chunks a job asks a share to be cut into (pool_job::chunks is
// held to 1 .. max_chunks), and so the most a share has.
inline constexpr unsigned max_chunks = 1024;

// The shares' bounds, as fractions of the items; id names the split, a new
// one a new id (0 for none yet).
struct split {
  static constexpr std::uint32_t whole = std::uint32_t{1} << 24;
  std::uint64_t id = 0;
  std::vector<std::uint32_t> at;  // workers + 1 bounds, from 0 to whole, never decreasing

  // Equal parts for the first workers shares, the rest (if at holds more
  // bounds) empty; in place, so that a pool's job never allocates.
  void make_equal(int workers) {
    for (std::size_t w = 0; w < at.size(); ++w) {
      at[w] = w < static_cast<std::size_t>(workers)
                  ? static_cast<std::uint32_t>(std::uint64_t{whole} * w / static_cast<std::uint64_t>(workers))
                  : whole;
    }
  }
  // Equal parts for workers workers, named id.
  static split equal(int workers, std::uint64_t id) {
    split s;
    s.id = id;
    s.at.resize(static_cast<std::size_t>(workers) + 1);
    s.make_equal(workers);
    return s;
  }
  int workers() const { return static_cast<int>(at.size()) - 1; }
};

class chunking {
 public:
  // count items by the split s, chunks from 1.
  chunking(std::uint64_t count, unsigned chunks, const split& s) : count_(count), chunks_(chunks), s_(s) {
    for (int w = 0; w < s.workers(); ++w) {
      const std::uint64_t length = end(w) - start(w);
      if (length > 0) ++with_items_;
      if (length > size_of(length)) single_chunks_ = false;
    }
  }

  // The chunks of worker w's share (0 for an empty share).
  std::uint64_t chunks_of(int w) const {
    const std::uint64_t length = end(w) - start(w);
    const std::uint64_t size = size_of(length);
    return (length + size - 1) / size;
  }
  // Items first .. last - 1 of chunk k of worker w's share.
  std::pair<std::uint64_t, std::uint64_t> items(int w, std::uint64_t k) const {
    const std::uint64_t begin = start(w), length = end(w) - begin, size = size_of(length);
    return {begin + k * size, begin + std::min(length, (k + 1) * size)};
  }
  // The shares with at least one item.
  std::uint64_t shares_with_items() const { return with_items_; }
  // Whether no share has more than one chunk.
  bool single_chunks() const { return single_chunks_; }

 private:
  // count_ * at / whole to the nearest item (halves up), without overflow:
  // count_ in whole's units and what is left.  To the nearest, so that
  // equal parts (each bound a little below its exact fraction) give every
  // share of a count of items that the workers divide the same length.
  std::uint64_t bound(std::size_t i) const {
    const std::uint64_t at = s_.at[i];
    return count_ / split::whole * at + (count_ % split::whole * at + split::whole / 2) / split::whole;
  }
  std::uint64_t start(int w) const { return bound(static_cast<std::size_t>(w)); }
  std::uint64_t end(int w) const { return bound(static_cast<std::size_t>(w) + 1); }
  std::uint64_t size_of(std::uint64_t length) const {
    return std::max<std::uint64_t>(1, (length + chunks_ - 1) / chunks_);
  }

  std::uint64_t count_;
  unsigned chunks_;
  const split& s_;
  std::uint64_t with_items_ = 0;
  bool single_chunks_ = true;
};

}  // namespace vortrace::emu
