// An event count: "sleep until something changed" as one small primitive,
// for the pool's workers waiting for a job and the launching thread
// waiting for the end of one.  Internal to device/runtime/emu.
//
// The protocol, for a condition that other threads make true:
//
//   waiter                                  notifier
//   key = e.prepare_wait();                 make the condition true (seq_cst store)
//   if (condition (seq_cst load)) {         e.notify_all();
//     e.cancel_wait();
//   } else {
//     e.commit_wait(key);  // sleeps until a notify after prepare_wait
//   }
//
// Why no wake-up is lost, in the C++ memory model: prepare_wait's
// increment of the waiters and the waiter's load of the condition, and the
// notifier's store of the condition and notify_all's load of the waiters,
// are all sequentially consistent, so they fall in one total order.  If
// the notifier's load comes before the waiter's increment, its store comes
// before the waiter's load of the condition, which then sees it and does
// not sleep.  Otherwise the notifier sees the waiter and advances the
// epoch; a waiter whose key was read before that advance finds the epoch
// changed and returns, and one whose key was read after it read the
// condition after the notifier's store, and did not sleep.
//
// notify_all never blocks on a waiter: on Linux it is one futex wake,
// whatever the waiters are doing, stopped or starved ones included.
// commit_wait goes straight to the futex: the C++ library's atomic wait
// first spins with sched_yield, which beside other busy processes hands
// the core away for a time slice at every launch (measured: a third slower
// with a CPU hog on each core).  Elsewhere std::atomic's wait and notify
// stand in.  Spurious returns from commit_wait are possible; callers check
// their condition again.
#pragma once

#if !defined(VORTRACE_EMU_INTERNAL)
#error "device/runtime/emu/ is the emulated runtime's own: include device/runtime/runtime.h"
#endif

#include <atomic>
#include <climits>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vortrace::emu {

class event_count {
 public:
  using key = std::uint32_t;

  key prepare_wait() {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    return epoch_.load(std::memory_order_seq_cst);
  }
  void cancel_wait() { waiters_.fetch_sub(1, std::memory_order_seq_cst); }
  void commit_wait(key k) {
#if defined(__linux__)
    // Sleeps only while the epoch still holds k: a notify between the key
    // and this call makes it return at once.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), FUTEX_WAIT_PRIVATE, k, nullptr, nullptr, 0);
#else
    epoch_.wait(k, std::memory_order_seq_cst);
#endif
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
  }
  // Wakes every thread in commit_wait; costs one load when none waits.
  void notify_all() {
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    epoch_.fetch_add(1, std::memory_order_seq_cst);
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    epoch_.notify_all();
#endif
  }

  // Waits until done() holds, done() being a condition of seq_cst loads.
  template <class Done>
  void wait_until(Done done) {
    while (!done()) {
      const key k = prepare_wait();
      if (done()) {
        cancel_wait();
        return;
      }
      commit_wait(k);
    }
  }

 private:
  static_assert(sizeof(std::atomic<key>) == sizeof(std::uint32_t) && std::atomic<key>::is_always_lock_free,
                "the futex is the atomic's own word");
  std::atomic<key> epoch_{0};
  std::atomic<int> waiters_{0};
};

}  // namespace vortrace::emu
