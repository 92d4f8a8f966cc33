// The persistent host workers that run a launch's blocks.
//
// Worker 0 is the launching thread itself; workers 1 .. n-1 are threads that
// live until the pool is replaced or the process ends.
#include <pthread.h>
#include <sched.h>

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
//   or the end of one within a fraction of a microsecond;
// - after that it also gives up its core (sched_yield) between turns, so
//   that a thread ready to run on it (the program's own thread that writes
//   frames, say) no longer waits for the rest of its time on the core;
// - after spin_limit it sleeps, so that an idle device takes no cores.
// A yield costs about a microsecond even when no other thread is ready,
// and a new launch that comes during one is seen that much later: yielding
// from the first turn on made a launch of one block several microseconds
// slower.
using spin_clock = std::chrono::steady_clock;
constexpr auto spin_alone = std::chrono::microseconds(50);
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
  for (bool yielding = false;;) {
    for (int turn = 0; turn < turns_per_clock_check; ++turn) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    const auto waited = spin_clock::now() - start;
    if (waited >= spin_limit) return done();
    if (yielding || waited >= spin_alone) {
      yielding = true;
      sched_yield();
    }
  }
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

// The pool's workers and the protocol of a launch.
//
// A launch is published by bumping the generation; each worker, once its
// job is done, stores that generation in a flag of its own, and the
// launching thread waits until every flag holds it.  Nothing else is
// shared, and no lock is taken while every thread is awake: a lock, or one
// counter that every worker decrements, would have the workers and the
// launching thread queue for one cache line (and, when the lock is
// contended, for the system) at the start and at the end of every launch.
// Only a thread that has gone to sleep is woken through the mutex and a
// condition variable; the sleepers' count and the launcher's flag tell the
// others when that is needed.  Each of those pairs (a store of its own,
// then a load of the other's) is sequentially consistent, so that of a
// thread going to sleep and the one that would wake it, at least one sees
// the other.
class worker_pool {
 public:
  // Starts requested - 1 threads, or as many as the system allows.
  explicit worker_pool(int requested) : finished_(static_cast<std::size_t>(requested)) {
    // Spinning only pays when every worker has a core of its own.
    spinning_ = requested <= available_cores();
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) error = pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    try {
      threads_.reserve(static_cast<std::size_t>(requested - 1));
      for (int index = 1; error == 0 && index < requested; ++index) {
        auto start = std::make_unique<worker_start>(worker_start{this, index});
        pthread_t thread;
        error = pthread_create(&thread, &attributes, &worker_pool::start, start.get());
        if (error == 0) {
          start.release();
          threads_.push_back(thread);
        }
      }
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
    pthread_attr_destroy(&attributes);
    // Keep the workers that started; the rest of each launch is theirs.
    workers_ = static_cast<int>(threads_.size()) + 1;
    if (workers_ < requested) report_shortfall(requested, workers_, error);
  }

  ~worker_pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      generation_.fetch_add(1, std::memory_order_seq_cst);
    }
    wake_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }

  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  int size() const { return workers_; }

  void run(prepare_function prepare, job_function job, void* context) {
    prepare(context, workers_);
    if (workers_ == 1) {
      job(context, 0, 1);
      return;
    }
    job_ = job;
    context_ = context;
    const std::uint64_t generation = generation_.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard lock(mutex_); }
      wake_.notify_all();
    }
    job(context, 0, workers_);
    const auto all_finished = [&] {
      for (int w = 1; w < workers_; ++w) {
        if (finished_[static_cast<std::size_t>(w)].generation.load(std::memory_order_seq_cst) != generation)
          return false;
      }
      return true;
    };
    if (spin_until(spinning_, all_finished)) return;
    std::unique_lock lock(mutex_);
    launcher_sleeping_.store(true, std::memory_order_seq_cst);
    done_.wait(lock, all_finished);
    launcher_sleeping_.store(false, std::memory_order_relaxed);
  }

 private:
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
    std::atomic<std::uint64_t>& finished = finished_[static_cast<std::size_t>(index)].generation;
    for (std::uint64_t seen = 0;;) {
      seen = wait_past(seen);
      if (stopping_) return;
      job_(context_, index, workers_);
      finished.store(seen, std::memory_order_seq_cst);
      if (launcher_sleeping_.load(std::memory_order_seq_cst)) {
        { std::lock_guard lock(mutex_); }
        done_.notify_one();
      }
    }
  }

  // Waits until the generation differs from seen and returns it.
  std::uint64_t wait_past(std::uint64_t seen) {
    const auto published = [&] { return generation_.load(std::memory_order_seq_cst) != seen; };
    if (!spin_until(spinning_, published)) {
      std::unique_lock lock(mutex_);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      wake_.wait(lock, published);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    return generation_.load(std::memory_order_acquire);
  }

  // A worker's flag: the last generation it finished, on a cache line of
  // its own, written by that worker alone.
  struct alignas(64) finish_flag {
    std::atomic<std::uint64_t> generation{0};
  };

  std::vector<pthread_t> threads_;
  int workers_ = 1;
  bool spinning_ = false;

  // The published job, written by run() while no worker is busy and read by
  // the workers after they have seen the new generation: on the cache line
  // that the workers wait on, so that seeing a launch brings its job along.
  alignas(64) std::atomic<std::uint64_t> generation_{0};
  job_function job_ = nullptr;
  void* context_ = nullptr;
  bool stopping_ = false;

  alignas(64) std::atomic<int> sleepers_{0};  // workers asleep on wake_
  std::atomic<bool> launcher_sleeping_{false};   // the launching thread asleep on done_
  std::vector<finish_flag> finished_;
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

void run_on_workers(prepare_function prepare, job_function job, void* context) {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  if (worker_pool* pool = pool_locked(h)) {
    pool->run(prepare, job, context);
  } else {
    prepare(context, 1);
    job(context, 0, 1);
  }
}

}  // namespace vortrace::emu
