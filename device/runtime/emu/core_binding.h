// Where the pool's threads run: while every worker has a core of its own,
// each is bound to one, and kept off the launching thread's core.
// Internal to device/runtime/emu.
#pragma once

#if !defined(VORTRACE_EMU_INTERNAL)
#error "device/runtime/emu/ is the emulated runtime's own: include device/runtime/runtime.h"
#endif

#include <pthread.h>

#include <vector>

namespace vortrace::emu {

// Binds thread to a core, or to a set of cores; false where the system
// refuses; tells whether a thread is still bound to exactly one core; and
// gives the cores the calling (launching) thread may use now.  Tests put
// fakes in their place.
struct core_binder {
  bool (*bind)(pthread_t thread, int core);
  bool (*allow)(pthread_t thread, const std::vector<int>& cores);
  bool (*bound_to)(pthread_t thread, int core);
  std::vector<int> (*allowed_now)();
};
core_binder system_binder();  // common/cores.h's

// The placement of a pool of threads: the launching thread (number 0,
// which the pool never binds: it is the program's own) and workers 1 ..
// n - 1, each bound to a core of its own among the allowed ones, the
// launching thread's core left to it.
//
// The system may move the launching thread onto a worker's core (it did,
// and left it there for a whole run, another core idle): follow() then
// moves that worker to the core the launching thread left.  A move the
// system refuses is retried at the next launch, the worker's core staying
// what it is meanwhile; after three refusals in a row the placement gives
// up, lets every worker run on any allowed core, and says so once on the
// standard error stream.  The launching thread's affinity stands for the
// process's (taskset -p sets it; the system's moves do not change it): a
// move to a core outside it, or a worker whose affinity is no longer the
// one core it was bound to (taskset -a), ends the binding without touching
// any thread's affinity again, so that the pool never binds a worker
// outside what the user allows, nor undoes what the user set.
class core_placement {
 public:
  // For workers threads, the launching thread now on core here, cores the
  // allowed ones.  Binds nothing where they are fewer than the threads.
  core_placement(int workers, int here, const std::vector<int>& cores, core_binder binder = system_binder());
  // A placement that binds no thread.
  static core_placement unbound() { return core_placement(); }

  // Binds worker w (1 ..) once its thread has started; a refusal leaves it
  // unbound, for good.
  void place(int w, pthread_t thread);

  // At each launch, with the launching thread's core now and the workers'
  // threads (worker w is threads[w - 1]).
  void follow(int here, const std::vector<pthread_t>& threads);

  bool binding() const { return !cores_.empty(); }
  // Worker w's core, -1 for none; the launching thread's for 0.
  int core_of(int w) const;

 private:
  core_placement() = default;
  void give_up(const std::vector<pthread_t>& threads, const char* why);
  // Whether the launching thread may still use the core it left and every
  // bound worker is still bound as it was placed.
  bool still_as_placed(const std::vector<pthread_t>& threads) const;

  core_binder binder_{};
  std::vector<int> allowed_;  // when the pool started
  std::vector<int> cores_;  // the launching thread's, then each worker's (-1: unbound); empty: none bound
  int refusals_ = 0;        // of the pending move, in a row
};

}  // namespace vortrace::emu
