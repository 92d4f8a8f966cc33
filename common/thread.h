// The program's helper threads: a small stack and a name, and a thread
// that serves a queue its owner keeps.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vortrace {

// Starts run(argument) on a new thread with a stack of 256 KiB (4 MiB under
// the sanitizers, whose instrumentation needs more), which keeps the
// address space for the run's arrays, and names it for a debugger, top -H
// or a profiler (a name may not be set on every system; the thread runs all
// the same).  Returns 0, or the error number when no thread could be
// started.
int start_helper_thread(pthread_t& thread, void* (*run)(void*), void* argument, const char* name);

// A helper thread that serves a queue its owner keeps: under the owner's
// mutex it waits on the owner's condition variable until the queue has
// work or the thread is told to stop, and serves one turn at a time.  Told
// to stop, it serves what is left first.  The owner notifies the variable
// whenever work is added.
class queue_thread {
 public:
  struct queue {
    std::mutex& mutex;
    std::condition_variable& changed;
    std::function<bool()> has_work;                            // called with the mutex held
    std::function<void(std::unique_lock<std::mutex>&)> serve;  // one turn: the lock held on entry and on return
    std::function<void()> on_start = {};                       // first of all, on the thread, no lock held
  };
  // Starts the thread; where none can be started, started() says so and
  // the owner does the work itself.
  queue_thread(queue q, const char* name);
  // Tells the thread to stop and waits until it has served the rest and ended.
  ~queue_thread();
  queue_thread(const queue_thread&) = delete;
  queue_thread& operator=(const queue_thread&) = delete;

  bool started() const { return started_; }

 private:
  static void* run(void* argument);
  void serve();

  queue q_;
  bool stopping_ = false;  // under the queue's mutex
  bool started_ = false;
  pthread_t thread_{};
};

}  // namespace vortrace
