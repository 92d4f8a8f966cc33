// A helper thread of the program's own: a small stack and a name.
#pragma once

#include <pthread.h>

namespace vortrace {

// Starts run(argument) on a new thread with a stack of 256 KiB (4 MiB under
// the sanitizers, whose instrumentation needs more), which keeps the
// address space for the run's arrays, and names it for a debugger, top -H
// or a profiler (a name may not be set on every system; the thread runs all
// the same).  Returns 0, or the error number when no thread could be
// started.
int start_helper_thread(pthread_t& thread, void* (*run)(void*), void* argument, const char* name);

}  // namespace vortrace
