// The placement of the pool's threads on cores.
#include "device/runtime/emu/core_binding.h"

#include <algorithm>
#include <cstdio>

#include "common/cores.h"

namespace vortrace::emu {

core_binder system_binder() { return {bind_to_core, allow_cores, bound_to_core, allowed_cores}; }

core_placement::core_placement(int workers, int here, const std::vector<int>& cores, core_binder binder)
    : binder_(binder), allowed_(cores) {
  if (here < 0 || static_cast<int>(cores.size()) < workers ||
      std::find(cores.begin(), cores.end(), here) == cores.end()) {
    return;
  }
  // The launching thread's core first, then the others from the one after it.
  cores_.push_back(here);
  for (int core : cores) {
    if (core > here) cores_.push_back(core);
  }
  for (int core : cores) {
    if (core < here) cores_.push_back(core);
  }
  cores_.resize(static_cast<std::size_t>(workers));
}

void core_placement::place(int w, pthread_t thread) {
  if (!binding()) return;
  int& core = cores_[static_cast<std::size_t>(w)];
  if (!binder_.bind(thread, core)) core = -1;
}

int core_placement::core_of(int w) const {
  return binding() ? cores_[static_cast<std::size_t>(w)] : -1;
}

void core_placement::follow(int here, const std::vector<pthread_t>& threads) {
  if (!binding() || here < 0 || here == cores_[0]) return;
  // The worker on the launching thread's new core, if any, goes to the core
  // the launching thread left; the launching thread's core is whatever it
  // is on.
  for (std::size_t w = 1; w < cores_.size() && w <= threads.size(); ++w) {
    if (cores_[w] != here) continue;
    if (!still_as_placed(threads)) {
      cores_.clear();  // the user set the affinity: leave every thread as it is
      return;
    }
    if (!binder_.bind(threads[w - 1], cores_[0])) {
      if (++refusals_ >= 3) give_up(threads, "the system refused to move a worker off the launching thread's core");
      return;  // retried at the next launch, cores_[0] still the core to move it to
    }
    refusals_ = 0;
    cores_[w] = cores_[0];
    break;
  }
  cores_[0] = here;
}

bool core_placement::still_as_placed(const std::vector<pthread_t>& threads) const {
  const std::vector<int> allowed = binder_.allowed_now();
  if (std::find(allowed.begin(), allowed.end(), cores_[0]) == allowed.end()) return false;
  for (std::size_t w = 1; w < cores_.size() && w <= threads.size(); ++w) {
    if (cores_[w] >= 0 && !binder_.bound_to(threads[w - 1], cores_[w])) return false;
  }
  return true;
}

void core_placement::give_up(const std::vector<pthread_t>& threads, const char* why) {
  for (pthread_t t : threads) binder_.allow(t, allowed_);
  cores_.clear();
  static bool said = false;
  if (!said) {
    said = true;
    std::fprintf(stderr, "vortrace: %s; the device's workers run unbound\n", why);
  }
}

}  // namespace vortrace::emu
