/*
 * Starts helper threads on small stacks and runs the loop of a queue_thread: it sleeps on the
 * owner's condition variable, serves one turn at a time, and ends once told to stop with no work
 * left.
 */
#include "common/thread.h"

#include <cstddef>
#include <utility>

namespace vortrace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t helper_stack_bytes = std::size_t{4} << 20;
#else
constexpr std::size_t helper_stack_bytes = std::size_t{256} << 10;
#endif

int start_helper_thread(pthread_t& thread, void* (*run)(void*), void* argument, const char* name) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) return error;
  error = pthread_attr_setstacksize(&attributes, helper_stack_bytes);
  if (error == 0) error = pthread_create(&thread, &attributes, run, argument);
  pthread_attr_destroy(&attributes);
  if (error == 0) pthread_setname_np(thread, name);
  return error;
}

queue_thread::queue_thread(queue q, const char* name) : q_(std::move(q)) {
  started_ = start_helper_thread(thread_, &queue_thread::run, this, name) == 0;
}

queue_thread::~queue_thread() {
  if (!started_) return;
  {
    const std::lock_guard lock(q_.mutex);
    // Set under the mutex: otherwise the thread could read it as false, miss the notification and
    // then sleep on, and the join would not return.
    stopping_ = true;
  }
  q_.changed.notify_all();
  pthread_join(thread_, nullptr);
}

void* queue_thread::run(void* argument) {
  static_cast<queue_thread*>(argument)->serve();
  return nullptr;
}

void queue_thread::serve() {
  if (q_.on_start) q_.on_start();
  std::unique_lock lock(q_.mutex);
  for (;;) {
    q_.changed.wait(lock, [&] { return stopping_ || q_.has_work(); });
    // Tests for work, not stopping_, so that turns still queued are served before the thread ends.
    if (!q_.has_work()) return;
    q_.serve(lock);
  }
}

}  // namespace vortrace
