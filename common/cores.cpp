/*
 * Reads and sets threads' processor affinity, translating between lists of core numbers and the
 * system's fixed-size cpu_set_t masks.
 */
#include "common/cores.h"

#include <sched.h>

namespace vortrace {

std::vector<int> allowed_cores() {
  std::vector<int> cores;
  cpu_set_t set;
  // Pid 0 means the calling thread, not the whole process.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  }
  return cores;
}

bool bind_to_core(pthread_t thread, int core) { return allow_cores(thread, {core}); }

bool allow_cores(pthread_t thread, const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) {
    // One number out of range refuses the whole list before the thread's affinity is touched.
    if (core < 0 || core >= CPU_SETSIZE) return false;
    CPU_SET(core, &set);
  }
  return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

bool bound_to_core(pthread_t thread, int core) {
  cpu_set_t set;
  if (pthread_getaffinity_np(thread, sizeof set, &set) != 0) return false;
  // A thread allowed cores 2 and 3 is not bound to 2: the count must be 1.
  return core >= 0 && core < CPU_SETSIZE && CPU_COUNT(&set) == 1 && CPU_ISSET(core, &set);
}

}  // namespace vortrace
