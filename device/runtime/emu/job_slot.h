// The slot a job of the pool is published in, and read from by the workers.
// Internal to device/runtime/emu.
//
// The generation guards the slot as a sequence lock: odd while the
// publishing thread writes the slot, even (twice the job's number) once it
// is complete.  A reader that saw an even generation copies the slot and
// keeps the copy only if the generation is still the same; a copy that is
// not belongs to a job that is over (a later one has been published), and
// is dropped.  Each word is stored with release and loaded with acquire,
// so that a reader that loads a word of a later job also sees the odd
// generation stored before it, and drops the copy.
//
// The split of the job's items into the workers' shares (chunking.h) is
// published with it, under the same generation, so that a reader never
// runs one job's chunks by another's split.
//
// A job published again exactly as the slot holds it (a kernel launched
// again over the same grid, its arguments in the same place, the split
// the same) leaves the slot's words untouched: only the generation's line
// changes hands, and the readers find the rest in their caches.
#pragma once

#if !defined(VORTRACE_EMU_INTERNAL)
#error "device/runtime/emu/ is the emulated runtime's own: include device/runtime/runtime.h"
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "device/runtime/emu/chunking.h"
#include "device/runtime/emu/emu.h"

namespace vortrace::emu {

// A job as the workers see it: the job run_on_workers was given, and its
// number.
struct job : pool_job {
  std::uint64_t number = 0;  // from 1, one a job
};

class job_slot {
 public:
  // A slot for the jobs of a pool of workers workers.
  explicit job_slot(int workers = 1)
      : bounds_(static_cast<std::size_t>(workers) + 1), at_(std::make_unique<std::atomic<std::uint32_t>[]>(bounds_)) {}

  // Makes j the slot's job, its items split by s (of the slot's workers);
  // j.number must exceed every earlier one's.
  void publish(const job& j, const split& s) {
    words w;
    std::memcpy(w.data(), j.payload.data(), payload_capacity);
    const bool new_split = s.id != split_id_.load(std::memory_order_relaxed);
    if (new_split || !holds(j, w)) {
      generation_.store(2 * j.number - 1, std::memory_order_relaxed);
      run_.store(j.run, std::memory_order_release);
      count_.store(j.count, std::memory_order_release);
      chunks_.store(j.chunks, std::memory_order_release);
      rated_.store(j.rated, std::memory_order_release);
      for (std::size_t i = 0; i < payload_words; ++i) payload_[i].store(w[i], std::memory_order_release);
      if (new_split) {
        for (std::size_t i = 0; i < bounds_; ++i) at_[i].store(s.at[i], std::memory_order_release);
        split_id_.store(s.id, std::memory_order_release);
      }
    }
    generation_.store(2 * j.number, std::memory_order_seq_cst);
  }

  // The generation now: even when a job is complete in the slot.
  std::uint64_t generation() const { return generation_.load(std::memory_order_seq_cst); }
  std::uint64_t generation_acquire() const { return generation_.load(std::memory_order_acquire); }

  // Copies the job of an even generation into j, and its split into s
  // (only when s is not that split already); false if the slot has
  // changed since, the copies then being of no use.  A test's seam, when
  // given, is called between the job and its split.
  bool read(std::uint64_t generation, job& j, split& s, void (*seam)(seam_point) = nullptr) const {
    j.run = run_.load(std::memory_order_acquire);
    j.count = count_.load(std::memory_order_acquire);
    j.chunks = chunks_.load(std::memory_order_acquire);
    j.rated = rated_.load(std::memory_order_acquire);
    j.number = generation / 2;
    words w;
    for (std::size_t i = 0; i < payload_words; ++i) w[i] = payload_[i].load(std::memory_order_acquire);
    std::memcpy(j.payload.data(), w.data(), payload_capacity);
    if (seam != nullptr) seam(seam_point::split_copy);
    const std::uint64_t id = split_id_.load(std::memory_order_acquire);
    if (id != s.id) {
      s.at.resize(bounds_);
      for (std::size_t i = 0; i < bounds_; ++i) s.at[i] = at_[i].load(std::memory_order_acquire);
      s.id = id;
    }
    if (generation_.load(std::memory_order_relaxed) == generation) return true;
    s.id = 0;  // perhaps torn: copied again next time
    return false;
  }

  // Whether the slot's words already hold j's job, which publish then
  // leaves alone, so that the workers' copies of them stay valid.
  bool holds(const job& j) const {
    words w;
    std::memcpy(w.data(), j.payload.data(), payload_capacity);
    return holds(j, w);
  }

 private:
  static_assert(payload_capacity % sizeof(std::uint64_t) == 0, "the payload is stored in whole words");
  static constexpr std::size_t payload_words = payload_capacity / sizeof(std::uint64_t);
  using words = std::array<std::uint64_t, payload_words>;

  bool holds(const job& j, const words& w) const {
    bool same = run_.load(std::memory_order_relaxed) == j.run && count_.load(std::memory_order_relaxed) == j.count &&
                chunks_.load(std::memory_order_relaxed) == j.chunks && rated_.load(std::memory_order_relaxed) == j.rated;
    for (std::size_t i = 0; same && i < payload_words; ++i) same = payload_[i].load(std::memory_order_relaxed) == w[i];
    return same;
  }

  // On the cache lines the workers wait on.
  alignas(64) std::atomic<std::uint64_t> generation_{0};
  std::atomic<items_function> run_{nullptr};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<unsigned> chunks_{1};
  std::atomic<bool> rated_{false};
  std::array<std::atomic<std::uint64_t>, payload_words> payload_{};
  // The split, apart: it changes far less often than the jobs.
  alignas(64) std::atomic<std::uint64_t> split_id_{0};
  std::size_t bounds_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> at_;
};

}  // namespace vortrace::emu
