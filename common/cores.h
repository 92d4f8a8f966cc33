// The cores this process may run on, and the binding of a thread to them.
#pragma once

#include <pthread.h>

#include <vector>

namespace vortrace {

// The cores the calling thread may run on now, by number (its affinity,
// which taskset sets for the process); empty where the system does not say.
std::vector<int> allowed_cores();

// Binds thread to core alone; false where the system refuses.
bool bind_to_core(pthread_t thread, int core);
// Lets thread run on any of cores; false where the system refuses.
bool allow_cores(pthread_t thread, const std::vector<int>& cores);
// Whether thread is bound to core alone.
bool bound_to_core(pthread_t thread, int core);

}  // namespace vortrace
