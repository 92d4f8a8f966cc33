// The persistent host workers that run a launch's blocks.
//
// Worker 0 is the launching thread itself; workers 1 .. n-1 are threads that
// live until the pool is replaced or the process ends.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "device/emu/emu.h"
#include "device/emu/settings.h"

namespace vortrace::emu {
namespace {

// How a worker waits for the next launch, and the launching thread for the
// end of one.  Launches of a run follow each other within microseconds, so
// a waiting thread first spins on the pool's counters with a pause, and
// checks the clock now and then:
// - for the first spin_alone it only spins, so that it sees a new launch
//   or the end of one within a fraction of a microsecond: the gap between
//   two launches of a run is a microsecond or two;
// - after that it also gives up its core (sched_yield) between turns, so
//   that a thread ready to run on it (the program's own thread that writes
//   frames, say) no longer waits for the rest of its time on the core;
// - after spin_limit it sleeps, so that an idle device takes no cores.
// A yield costs about a microsecond even when no other thread is ready,
// and a new launch that comes during one is seen that much later.
using spin_clock = std::chrono::steady_clock;
constexpr auto spin_alone = std::chrono::microseconds(5);
constexpr auto spin_limit = std::chrono::milliseconds(1);
constexpr int turns_per_clock_check = 64;

// Spins until done() holds, or until spin_limit has passed; says which.
// With spinning false (more workers than cores, where a spinning worker
// would take the core of one that has work) it only checks once.
template <class Done>
bool spin_until(bool spinning, Done done) {
  if (done()) return true;
  if (!spinning) return false;
  const spin_clock::time_point start = spin_clock::now();
  for (;;) {
    for (int turn = 0; turn < turns_per_clock_check; ++turn) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    const auto waited = spin_clock::now() - start;
    if (waited >= spin_limit) return done();
    if (waited >= spin_alone) sched_yield();
  }
}

// The cores of the pool's threads, the launching thread's first: the one
// it runs on, then the others this process may use, one for each of workers
// 1 .. workers - 1.  Empty where there are too few.
std::vector<int> pool_cores(int workers) {
  std::vector<int> cores;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
  const int here = sched_getcpu();
  std::vector<int> after, before;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || cpu == here) continue;
    (cpu > here ? after : before).push_back(cpu);
  }
  cores.push_back(here);
  cores.insert(cores.end(), after.begin(), after.end());
  cores.insert(cores.end(), before.begin(), before.end());
  if (here < 0 || static_cast<int>(cores.size()) < workers) cores.clear();
  cores.resize(std::min(cores.size(), static_cast<std::size_t>(workers)));
  return cores;
}

// Binds a thread to one core; false if the system refuses.
bool bind_to(pthread_t thread, int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// A worker's stack.  A worker runs kernels, which keep a few kilobytes of
// values, and nothing deeper; the default of 8 MiB a thread would reserve
// address space that a run under a tight limit needs for its arrays.  The
// sanitizers' instrumentation needs more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t worker_stack_bytes = std::size_t{4} << 20;
#else
constexpr std::size_t worker_stack_bytes = std::size_t{256} << 10;
#endif

// Says, once for each count asked for and started, that the system started
// fewer workers than asked for.
void report_shortfall(int requested, int started, int error) {
  static std::mutex mutex;
  static std::vector<std::pair<int, int>> reported;
  const std::lock_guard lock(mutex);
  for (const auto& r : reported) {
    if (r.first == requested && r.second == started) return;
  }
  reported.emplace_back(requested, started);
  std::fprintf(stderr, "vortrace: only %d of %d device workers could be started (%s); the device runs on %d\n",
               started, requested, std::strerror(error), started);
}

// The pool's workers and the protocol of a job.
//
// A job is published in the pool's job slot, guarded by the generation as
// by a sequence lock: odd while the launching thread writes the slot, even
// (twice the job's number) once it is complete.  A worker that sees a new
// even generation copies the slot and checks that the generation is still
// the same; a copy that is not belongs to a job already finished, and is
// dropped.  A worker therefore never reads the launching thread's own
// memory outside an item it has claimed, and the launching thread never
// waits for a worker to join: it returns as soon as every chunk has run.
//
// Each share has two counts on a cache line of its own, the chunks taken
// and the chunks run, each stamped with the job's number so that nothing
// needs resetting between jobs: a count with an older number stands for
// none, and one with a newer number belongs to a later job, whose chunks a
// late worker leaves alone.  The job is complete when every share has run
// all its chunks.  The share's own worker updates both counts, on a line
// that is in its own cache; the launching thread reads them at the end.
//
// No lock is taken while every thread is awake.  Only a thread that has
// gone to sleep is woken through the mutex and a condition variable; the
// sleepers' count and the launcher's flag tell the others when that is
// needed.  Each of those pairs (a store of its own, then a load of the
// other's) is sequentially consistent, so that of a thread going to sleep
// and the one that would wake it, at least one sees the other.
class worker_pool {
 public:
  // Starts requested - 1 threads, or as many as the system allows.
  explicit worker_pool(int requested)
      : shares_(static_cast<std::size_t>(requested)) {
    // Spinning only pays when every worker has a core of its own, and the
    // workers then are each bound to one: left to the system, two of them
    // were now and then put on one core while another stayed idle, and kept
    // there for a whole run, each waiting for the other to give the core up.
    spinning_ = requested <= available_cores();
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) error = pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    if (spinning_) cores_ = pool_cores(requested);
    try {
      threads_.reserve(static_cast<std::size_t>(requested - 1));
      for (int index = 1; error == 0 && index < requested; ++index) {
        auto start = std::make_unique<worker_start>(worker_start{this, index});
        pthread_t thread;
        error = pthread_create(&thread, &attributes, &worker_pool::start, start.get());
        if (error == 0) {
          start.release();
          threads_.push_back(thread);
          // Bound after it starts, so that a core the system refuses
          // leaves the worker unbound rather than not started.
          if (!cores_.empty() && !bind_to(thread, cores_[static_cast<std::size_t>(index)])) {
            cores_[static_cast<std::size_t>(index)] = -1;
          }
        }
      }
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
    pthread_attr_destroy(&attributes);
    // Keep the workers that started; the rest of each job is theirs.
    workers_ = static_cast<int>(threads_.size()) + 1;
    if (workers_ < requested) report_shortfall(requested, workers_, error);
  }

  ~worker_pool() {
    stopping_.store(true, std::memory_order_seq_cst);
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }

  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  int size() const { return workers_; }

  void run(const pool_job& job) {
    if (workers_ == 1 || job.count <= 1) {
      if (job.count > 0) job.run(job.payload, 0, job.count);
      return;
    }
    keep_own_core();
    slot mine{job.run, job.count, std::clamp(job.chunks, 1u, max_chunks), ++jobs_, {}};
    std::memcpy(mine.payload.data(), job.payload, std::min(job.payload_size, payload_capacity));
    publish(mine);
    // The launching thread runs its own share, then helps with the others'
    // only when they are not already complete: looking at every share while
    // its worker takes it would make the end of a short launch wait on
    // those lines.
    const chunking c(mine, workers_);
    take_items(mine, c, 0, 0, 1);
    int incomplete = 0;  // the shares before it have run all their chunks
    const auto complete = [&] {
      for (; incomplete < workers_; ++incomplete) {
        if (!share_complete(mine, c, incomplete)) return false;
      }
      return true;
    };
    if (complete()) return;
    take_items(mine, c, 0, 1, workers_);
    if (spin_until(spinning_, complete)) return;
    std::unique_lock lock(mutex_);
    launcher_sleeping_.store(true, std::memory_order_seq_cst);
    done_.wait(lock, complete);
    launcher_sleeping_.store(false, std::memory_order_relaxed);
  }

 private:
  // Keeps the workers off the launching thread's core.  That thread is the
  // program's own and is never bound; where the system has moved it onto
  // a worker's core (it did, and left it there for a whole run, another
  // core idle), that worker is moved to the core it left.
  void keep_own_core() {
    if (cores_.empty()) return;
    const int here = sched_getcpu();
    if (here == cores_[0] || here < 0) return;
    for (std::size_t w = 1; w < cores_.size() && w <= threads_.size(); ++w) {
      if (cores_[w] == here) {
        cores_[w] = bind_to(threads_[w - 1], cores_[0]) ? cores_[0] : -1;
        break;
      }
    }
    cores_[0] = here;
  }

  // A job as the workers copy it.
  struct slot {
    items_function run;
    std::uint64_t count;
    unsigned chunks;
    std::uint64_t number;
    std::array<unsigned char, payload_capacity> payload;
  };
  struct item_range {
    std::uint64_t first, last;
  };
  // A share has fewer than 2 * chunks chunks: its counts fit below the
  // stamp's shift.
  static constexpr unsigned max_chunks = 1024;
  static constexpr int stamp_shift = 16;
  static constexpr std::size_t payload_words = payload_capacity / sizeof(std::uint64_t);

  // A share's counts of its chunks, stamped with the job's number.
  struct alignas(64) share_state {
    std::atomic<std::uint64_t> taken{0}, ran{0};
  };
  static std::uint64_t stamp(std::uint64_t number, std::uint64_t chunks) {
    return number << stamp_shift | chunks;
  }
  static std::uint64_t count_for(std::uint64_t number, std::uint64_t value) {
    return value >> stamp_shift == number ? value & ((1u << stamp_shift) - 1) : 0;
  }

  // How a job's items fall into shares and chunks, worked out once a job
  // (the divisions would otherwise cost more than looking at a share): the
  // shares, the first `longer` of them one item longer than the rest, each
  // cut into chunks of a chunks-th of it (the last one shorter).
  struct chunking {
    struct pieces {
      std::uint64_t length, size, count;
      explicit pieces(std::uint64_t n, unsigned chunks)
          : length(n), size(std::max<std::uint64_t>(1, n / chunks)), count((n + size - 1) / size) {}
      // Items first .. last - 1 of chunk k, counted from the share's start.
      item_range piece(std::uint64_t k) const { return {k * size, std::min(length, (k + 1) * size)}; }
    };
    std::uint64_t length, longer;
    pieces shares[2];  // [1]: the longer shares

    chunking(const slot& job, int workers)
        : length(job.count / static_cast<std::uint64_t>(workers)),
          longer(job.count % static_cast<std::uint64_t>(workers)),
          shares{pieces(length, job.chunks), pieces(length + 1, job.chunks)} {}
  };

  // Where share w of the job begins, and how it is cut into chunks.
  struct share_cut {
    std::uint64_t begin;
    const chunking::pieces* pieces;
  };
  static share_cut cut_of(const chunking& c, int w) {
    const auto uw = static_cast<std::uint64_t>(w);
    const int longer = uw < c.longer ? 1 : 0;
    return {c.length * uw + std::min(uw, c.longer), &c.shares[longer]};
  }

  bool share_complete(const slot& job, const chunking& c, int w) const {
    const std::uint64_t chunks = cut_of(c, w).pieces->count;
    return chunks == 0 ||
           count_for(job.number, shares_[static_cast<std::size_t>(w)].ran.load(std::memory_order_seq_cst)) == chunks;
  }

  // Runs chunks of shares worker + from .. worker + to - 1 (counted on
  // from worker, round the pool) until none of them is left to take.
  void take_items(const slot& job, const chunking& c, int worker, int from, int to) {
    for (int k = from; k < to; ++k) {
      const int w = (worker + k) % workers_;
      const share_cut cut = cut_of(c, w);
      const std::uint64_t chunks = cut.pieces->count;
      if (chunks == 0) continue;
      share_state& state = shares_[static_cast<std::size_t>(w)];
      std::uint64_t seen = state.taken.load(std::memory_order_relaxed);
      for (;;) {
        if (seen >> stamp_shift > job.number) break;  // a later job's
        const std::uint64_t taken = count_for(job.number, seen);
        if (taken >= chunks) break;
        if (!state.taken.compare_exchange_weak(seen, stamp(job.number, taken + 1), std::memory_order_relaxed)) {
          continue;
        }
        const item_range items = cut.pieces->piece(taken);
        job.run(job.payload.data(), cut.begin + items.first, cut.begin + items.last);
        std::uint64_t ran = state.ran.load(std::memory_order_relaxed);
        while (!state.ran.compare_exchange_weak(ran, stamp(job.number, count_for(job.number, ran) + 1),
                                                std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        seen = state.taken.load(std::memory_order_relaxed);
      }
    }
  }
  // A worker's part of a job: its own share, then the others'.  Where every
  // share is a single chunk (a launch of fewer items than workers, or a
  // copy) a worker leaves the others' shares to their workers, and to the
  // launching thread should one of them be late: all looking at every
  // share at once would only make the owners wait for their own lines.
  void take_items(const slot& job, int worker) {
    const chunking c(job, workers_);
    const bool single = c.shares[0].count <= 1 && c.shares[1].count <= 1;
    take_items(job, c, worker, 0, single ? 1 : workers_);
  }

  // Writes the job into the slot, then makes it visible.  Each word of the
  // slot is stored with release and loaded with acquire, so that a worker
  // that loads a word of this job also sees the odd generation before it.
  void publish(const slot& job) {
    std::array<std::uint64_t, payload_words> words;
    std::memcpy(words.data(), job.payload.data(), payload_capacity);
    if (!slot_holds(job, words)) {
      generation_.store(2 * job.number - 1, std::memory_order_relaxed);
      run_.store(job.run, std::memory_order_release);
      count_.store(job.count, std::memory_order_release);
      chunks_.store(job.chunks, std::memory_order_release);
      for (std::size_t i = 0; i < payload_words; ++i) payload_[i].store(words[i], std::memory_order_release);
    }
    generation_.store(2 * job.number, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard lock(mutex_); }
      wake_.notify_all();
    }
  }

  // Whether the slot already holds the job, as it does when a kernel is
  // launched again over the same grid with its arguments in the same place:
  // then the slot is left as it is, and the workers find its lines in their
  // caches.
  bool slot_holds(const slot& job, const std::array<std::uint64_t, payload_words>& words) const {
    if (run_.load(std::memory_order_relaxed) != job.run || count_.load(std::memory_order_relaxed) != job.count ||
        chunks_.load(std::memory_order_relaxed) != job.chunks) {
      return false;
    }
    for (std::size_t i = 0; i < payload_words; ++i) {
      if (payload_[i].load(std::memory_order_relaxed) != words[i]) return false;
    }
    return true;
  }

  // Copies the job of generation into job; false if the slot has changed
  // since, its job then being complete.
  bool read_slot(std::uint64_t generation, slot& job) const {
    job.run = run_.load(std::memory_order_acquire);
    job.count = count_.load(std::memory_order_acquire);
    job.chunks = chunks_.load(std::memory_order_acquire);
    job.number = generation / 2;
    std::array<std::uint64_t, payload_words> words;
    for (std::size_t i = 0; i < payload_words; ++i) words[i] = payload_[i].load(std::memory_order_acquire);
    std::memcpy(job.payload.data(), words.data(), payload_capacity);
    return generation_.load(std::memory_order_relaxed) == generation;
  }

  struct worker_start {
    worker_pool* pool;
    int index;
  };
  static void* start(void* argument) {
    const std::unique_ptr<worker_start> s(static_cast<worker_start*>(argument));
    s->pool->work(s->index);
    return nullptr;
  }

  void work(int index) {
    slot job{};
    for (std::uint64_t seen = 0;;) {
      seen = wait_past(seen);
      if (stopping_.load(std::memory_order_acquire)) return;
      if (read_slot(seen, job)) take_items(job, index);
      // After the last count this worker updated (sequentially consistent),
      // the launcher's flag: see the class comment.
      if (launcher_sleeping_.load(std::memory_order_seq_cst)) {
        { std::lock_guard lock(mutex_); }
        done_.notify_one();
      }
    }
  }

  // Waits until the generation is even and differs from seen, or the pool
  // stops, and returns the generation.
  std::uint64_t wait_past(std::uint64_t seen) {
    std::uint64_t now = seen;
    const auto published = [&] {
      now = generation_.load(std::memory_order_acquire);
      return (now != seen && now % 2 == 0) || stopping_.load(std::memory_order_relaxed);
    };
    if (!spin_until(spinning_, published)) {
      std::unique_lock lock(mutex_);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      wake_.wait(lock, published);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    return now;
  }

  std::vector<pthread_t> threads_;
  std::vector<int> cores_;  // the launching thread's, then each worker's (-1: not bound); empty: none bound
  int workers_ = 1;
  bool spinning_ = false;
  std::uint64_t jobs_ = 0;  // jobs published, by the launching thread

  // The job slot, on the cache lines the workers wait on.
  alignas(64) std::atomic<std::uint64_t> generation_{0};
  std::atomic<items_function> run_{nullptr};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<unsigned> chunks_{1};
  std::array<std::atomic<std::uint64_t>, payload_words> payload_{};

  alignas(64) std::atomic<bool> stopping_{false};
  std::atomic<int> sleepers_{0};                // workers asleep on wake_
  std::atomic<bool> launcher_sleeping_{false};  // the launching thread asleep on done_
  std::vector<share_state> shares_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
};

struct pool_holder {
  std::mutex mutex;  // one launch or resize at a time
  std::unique_ptr<worker_pool> pool;
};

pool_holder& holder() {
  static pool_holder instance;
  return instance;
}

// The pool, started on first use with the worker count of the environment;
// null if not even the pool's own memory could be had.
worker_pool* pool_locked(pool_holder& h) {
  if (!h.pool) {
    const std::optional<int> asked = parse_workers(std::getenv(workers_variable));
    try {
      h.pool = std::make_unique<worker_pool>(asked.value_or(available_cores()));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return h.pool.get();
}

}  // namespace

int worker_count() {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  const worker_pool* pool = pool_locked(h);
  return pool != nullptr ? pool->size() : 1;
}

bool workers_running() {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.pool != nullptr;
}

cudaError_t set_worker_count(int count) {
  if (count < 1 || count > max_workers) return cudaErrorInvalidValue;
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  if (h.pool && h.pool->size() == count) return cudaSuccess;  // already running
  h.pool.reset();
  try {
    h.pool = std::make_unique<worker_pool>(count);
  } catch (const std::bad_alloc&) {
    return cudaErrorMemoryAllocation;
  }
  return cudaSuccess;
}

void run_on_workers(const pool_job& job) {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  if (worker_pool* pool = pool_locked(h)) {
    pool->run(job);
  } else if (job.count > 0) {
    job.run(job.payload, 0, job.count);
  }
}

}  // namespace vortrace::emu
