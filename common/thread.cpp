#include "common/thread.h"

#include <cstddef>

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

}  // namespace vortrace
