/*
 * Keeps stopwatches in one process-wide table guarded by its mutex. Creating a timer appends an
 * entry and hands out its position, counted from 1; the other calls find the entry by that handle
 * and act on it under the lock. A stopwatch holds the sum of its finished intervals and, while
 * running, the start of the current one.
 */
#include "device/cutil/cutil.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "common/clock.h"

namespace {

// Nanoseconds on the program's clock.
struct stopwatch {
  bool live = true;
  bool running = false;
  std::int64_t started = 0;
  std::int64_t total = 0;
};

struct timer_table {
  std::mutex mutex;
  // Entries are never erased, as that would shift the handles after them; a deleted timer only
  // loses its live flag, and its handle is not given out again.
  std::vector<stopwatch> timers;  // handle k names timers[k - 1]
};

timer_table& table() {
  static timer_table instance;
  return instance;
}

// The live timer with this handle, or null; the table's lock must be held.
stopwatch* find(timer_table& t, unsigned int name) {
  if (name == 0 || name > t.timers.size() || !t.timers[name - 1].live) return nullptr;
  return &t.timers[name - 1];
}

// Runs f on the timer with this handle under the table's lock.
template <typename F>
CUTBoolean with_timer(unsigned int name, F f) {
  timer_table& t = table();
  std::lock_guard lock(t.mutex);
  stopwatch* s = find(t, name);
  if (s == nullptr) return CUTFalse;
  f(*s);
  return CUTTrue;
}

}  // namespace

CUTBoolean cutCreateTimer(unsigned int* name) {
  if (name == nullptr) return CUTFalse;
  timer_table& t = table();
  std::lock_guard lock(t.mutex);
  try {
    t.timers.emplace_back();
  } catch (const std::bad_alloc&) {
    return CUTFalse;
  }
  *name = static_cast<unsigned int>(t.timers.size());
  return CUTTrue;
}

CUTBoolean cutDeleteTimer(unsigned int name) {
  return with_timer(name, [](stopwatch& s) { s.live = false; });
}

CUTBoolean cutStartTimer(unsigned int name) {
  return with_timer(name, [](stopwatch& s) {
    // A second start keeps the first start time, so the interval in progress is not cut short.
    if (s.running) return;
    s.running = true;
    s.started = vortrace::now_ns();
  });
}

CUTBoolean cutStopTimer(unsigned int name) {
  return with_timer(name, [](stopwatch& s) {
    if (!s.running) return;
    s.total += vortrace::now_ns() - s.started;
    s.running = false;
  });
}

CUTBoolean cutResetTimer(unsigned int name) {
  return with_timer(name, [](stopwatch& s) {
    s.total = 0;
    if (s.running) s.started = vortrace::now_ns();
  });
}

float cutGetTimerValue(unsigned int name) {
  std::int64_t elapsed = 0;
  // With a total of 2,000,000 ns and a start 500,000 ns ago, a running timer reads 2.5; the
  // stopwatch itself is left unchanged.
  with_timer(name, [&](const stopwatch& s) { elapsed = s.total + (s.running ? vortrace::now_ns() - s.started : 0); });
  return std::chrono::duration<float, std::milli>(std::chrono::nanoseconds(elapsed)).count();
}
