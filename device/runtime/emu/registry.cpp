// Registered modules and kernels.  Registration happens at static
// initialisation, before any launch, but a lock keeps later registrations
// (tests make them) safe as well.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

#include "device/runtime/emu/emu.h"

namespace vortrace::emu {
namespace {

// Keeps a process-wide table of modules and their kernels, so that a launch can look up a kernel
// by its host function. A module's handle is the address of its record's first member, and its
// kernels refer to it by its position in the module deque. Registering a module comes first, then
// its kernels; built-ins may come before or after the kernels, a warp entry only after its kernel.
// Entry points take the one lock, while the helpers expect it to be held already.
struct module_record {
  void* image = nullptr;  // first member: its address is the module's handle
  bool live = true;
  cudaEmuBuiltinsAccessor accessor = nullptr;
};

struct kernel_record {
  kernel_info info;
  kernel launch;
  bool said_alone = false;  // that its launches run on the launching thread alone
};

struct registry {
  std::mutex mutex;
  std::deque<module_record> modules;  // a deque keeps the handles' addresses stable
  std::deque<kernel_record> kernels;
};

// Built on the first call, so registrations from other files' static initialisers work in whatever
// order those run.
registry& the_registry() {
  static registry instance;
  return instance;
}

// The record of a live module, or null for a handle this registry never gave.
module_record* find_module(registry& r, void** handle) {
  // The handle is only compared by address, never dereferenced, so a stale or foreign one is
  // simply not found.
  for (module_record& m : r.modules) {
    if (&m.image == handle && m.live) return &m;
  }
  return nullptr;
}

std::uintptr_t module_number(registry& r, const module_record* m) {
  for (std::size_t i = 0; i < r.modules.size(); ++i) {
    if (&r.modules[i] == m) return i;
  }
  return r.modules.size();
}

}  // namespace

void** register_module() {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  return &r.modules.emplace_back().image;
}

void unregister_module(void** handle) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  module_record* m = find_module(r, handle);
  if (m == nullptr) return;
  // The record stays in the deque, since erasing it would renumber later modules: with modules 0,
  // 1 and 2, dropping 1 leaves 2 as 2, and the next one registered is 3.
  m->live = false;
  const std::uintptr_t number = module_number(r, m);
  std::erase_if(r.kernels, [&](const kernel_record& k) { return k.info.module == number; });
}

void register_builtins(void** handle, cudaEmuBuiltinsAccessor accessor) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  module_record* m = find_module(r, handle);
  if (m == nullptr) return;
  m->accessor = accessor;
  const std::uintptr_t number = module_number(r, m);
  // Kernels registered earlier get the accessor here; later ones take it from the module record in
  // register_kernel.
  for (kernel_record& k : r.kernels) {
    if (k.info.module == number) k.launch.accessor = accessor;
  }
}

void register_warp_entry(void** handle, const void* host_function, cudaEmuWarpEntry entry) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  module_record* m = find_module(r, handle);
  if (m == nullptr) return;
  const std::uintptr_t number = module_number(r, m);
  // Nothing is kept for a kernel not yet registered: without a match the entry is dropped.
  for (kernel_record& k : r.kernels) {
    if (k.info.module == number && k.info.host_function == host_function) k.launch.warp_entry = entry;
  }
}

void register_kernel(void** handle, const void* host_function, cudaEmuDeviceEntry entry,
                     const char* name, cudaEmuBuiltins builtins) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  module_record* m = find_module(r, handle);
  if (m == nullptr || host_function == nullptr || entry == nullptr) return;
  // Duplicates of a host function are not rejected; find_kernel then returns the earliest one
  // still registered.
  r.kernels.push_back(kernel_record{
      kernel_info{name != nullptr ? name : "", host_function, entry, module_number(r, m)},
      kernel{entry, nullptr, m->accessor, builtins}});
}

// Hands out a copy, because a pointer into the deque could dangle once a module's kernels are
// erased. On false, *found is left untouched.
bool find_kernel(const void* host_function, kernel* found) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  for (const kernel_record& k : r.kernels) {
    if (k.info.host_function == host_function) {
      *found = k.launch;
      return true;
    }
  }
  return false;
}

void say_launching_thread_alone(const void* host_function) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  for (kernel_record& k : r.kernels) {
    if (k.info.host_function != host_function || k.said_alone) continue;
    k.said_alone = true;
    std::fprintf(stderr,
                 "vortrace: kernel %s runs on the launching thread alone: its module registered no built-ins "
                 "for the device's workers\n",
                 k.info.name.empty() ? "(unnamed)" : k.info.name.c_str());
  }
}

std::vector<kernel_info> registered_kernels() {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  std::vector<kernel_info> result;
  for (const kernel_record& k : r.kernels) result.push_back(k.info);
  return result;
}

int registered_module_count() {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  // Unregistered modules keep their records, so the deque's size would count too many.
  return static_cast<int>(std::count_if(r.modules.begin(), r.modules.end(),
                                        [](const module_record& m) { return m.live; }));
}

}  // namespace vortrace::emu
