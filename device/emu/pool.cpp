// The persistent host workers that run a launch's blocks.
//
// Worker 0 is the launching thread itself; workers 1 .. n-1 are threads that
// live until the pool is replaced or the process ends.  A launch publishes
// its job by bumping a generation counter; workers spin on it for a short
// while (a launch follows the previous one within microseconds during
// stepping) and then sleep on a condition variable.
#include <pthread.h>
#include <sched.h>

#include <atomic>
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

// One turn of a spinning wait: a pause, and now and then the core given up
// to any other thread that is ready to run on it (the program's own thread
// that writes frames, say), which a spinning worker would otherwise keep
// waiting for the rest of its turn on the core.
constexpr int yield_every = 64;
inline void spin_once(int spin) {
  if (spin % yield_every == yield_every - 1) {
    sched_yield();
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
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

class worker_pool {
 public:
  // Starts requested - 1 threads, or as many as the system allows.
  explicit worker_pool(int requested) {
    // Spinning only pays when every worker has a core of its own.  The
    // limit, 20000 turns, is about a millisecond (a pause takes tens
    // of nanoseconds, a yield about a microsecond): longer than the gap
    // between two launches of a run, a frame's included, so that a worker is
    // awake for the next one, and short enough that an idle device soon
    // sleeps.
    spin_limit_ = requested <= available_cores() ? 20000 : 0;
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
      generation_.fetch_add(1, std::memory_order_release);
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
    remaining_.store(workers_ - 1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    job(context, 0, workers_);
    for (int spin = 0; spin < spin_limit_; ++spin) {
      if (remaining_.load(std::memory_order_acquire) == 0) return;
      spin_once(spin);
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return remaining_.load(std::memory_order_acquire) == 0; });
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
    std::uint64_t seen = 0;
    for (;;) {
      seen = wait_past(seen);
      if (stopping_) return;
      job_(context_, index, workers_);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mutex_);
        done_.notify_one();
      }
    }
  }

  // Waits until the generation differs from seen and returns it.
  std::uint64_t wait_past(std::uint64_t seen) {
    for (int spin = 0; spin < spin_limit_; ++spin) {
      const std::uint64_t now = generation_.load(std::memory_order_acquire);
      if (now != seen) return now;
      spin_once(spin);
    }
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
    return generation_.load(std::memory_order_acquire);
  }

  std::vector<pthread_t> threads_;
  int workers_ = 1;
  int spin_limit_ = 0;

  // The published job, written by run() while no worker is busy and read by
  // the workers after they have seen the new generation.
  job_function job_ = nullptr;
  void* context_ = nullptr;
  bool stopping_ = false;

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> remaining_{0};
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
