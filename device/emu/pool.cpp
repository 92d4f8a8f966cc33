// The persistent host workers that run a launch's blocks.
//
// Worker 0 is the launching thread itself; workers 1 .. n-1 are threads that
// live until the pool is replaced or the process ends.  A launch publishes
// its job by bumping a generation counter; workers spin on it for a short
// while (a launch follows the previous one within microseconds during
// stepping) and then sleep on a condition variable.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "device/emu/emu.h"
#include "device/workers.h"

namespace vortrace::emu {
namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class worker_pool {
 public:
  // Starts requested - 1 threads, or as many as the system allows.
  explicit worker_pool(int requested) {
    // Spinning only pays when every worker has a core of its own.
    spin_limit_ = requested <= vortrace::device::available_cores() ? 20000 : 0;
    try {
      threads_.reserve(static_cast<std::size_t>(requested - 1));
      for (int index = 1; index < requested; ++index) {
        threads_.emplace_back(&worker_pool::work, this, index);
      }
    } catch (const std::system_error&) {
      // Keep the workers that started; the rest of the launch is theirs.
    } catch (const std::bad_alloc&) {
    }
    workers_ = static_cast<int>(threads_.size()) + 1;
  }

  ~worker_pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  int size() const { return workers_; }

  void run(job_function job, void* context) {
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
      cpu_relax();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return remaining_.load(std::memory_order_acquire) == 0; });
  }

 private:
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
      cpu_relax();
    }
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
    return generation_.load(std::memory_order_acquire);
  }

  std::vector<std::thread> threads_;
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
    const std::optional<int> asked =
        vortrace::device::parse_workers(std::getenv(vortrace::device::workers_variable));
    try {
      h.pool = std::make_unique<worker_pool>(asked.value_or(vortrace::device::available_cores()));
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

cudaError_t set_worker_count(int count) {
  if (count < 1 || count > vortrace::device::max_workers) return cudaErrorInvalidValue;
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  h.pool.reset();
  try {
    h.pool = std::make_unique<worker_pool>(count);
  } catch (const std::bad_alloc&) {
    return cudaErrorMemoryAllocation;
  }
  return cudaSuccess;
}

void run_on_workers(job_function job, void* context) {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  if (worker_pool* pool = pool_locked(h)) {
    pool->run(job, context);
  } else {
    job(context, 0, 1);
  }
}

}  // namespace vortrace::emu
