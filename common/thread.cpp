/*
 * Puts the stack size into a thread attribute object, creates the thread from it, and destroys the
 * object whether or not creation worked.
 */
#include "common/thread.h"

#include <cstddef>

namespace vortrace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t helper_stack_bytes = std::size_t{4} << 20;
#else
constexpr std::size_t helper_stack_bytes = std::size_t{256} << 10;
#endif

bool start_helper_thread(pthread_t& thread, void* (*run)(void*), void* argument, const char* name) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool started = pthread_attr_setstacksize(&attributes, helper_stack_bytes) == 0 &&
                       pthread_create(&thread, &attributes, run, argument) == 0;
  pthread_attr_destroy(&attributes);
  // Named only after a successful create, since a failed one leaves thread undefined; Linux
  // refuses names over 15 bytes.
  if (started) pthread_setname_np(thread, name);
  return started;
}

}  // namespace vortrace
