// Every module of the emulated program registers a device image with the
// runtime at static initialisation and releases it at exit, as a module
// built by the device compiler does.  The three modules without kernels
// register first; the kernel module, which also registers the kernels,
// registers last.  Initialisation priorities fix that order whatever the
// link order.
#pragma once

#include "device/runtime/runtime.h"

namespace vortrace {

// Gaps of 10 leave room between the modules (tests watch the releases there).
inline constexpr int driver_image_priority = 1010;
inline constexpr int dynamics_image_priority = 1020;
inline constexpr int output_image_priority = 1030;
inline constexpr int kernels_image_priority = 1040;

// A module's device image: registered when the object is constructed and
// released when it is destroyed at exit, in reverse order of registration.
// A module defines one, at file scope, with its priority:
//   [[gnu::init_priority(P)]] const vortrace::module_image image;
class module_image {
 public:
  module_image() : handle_(__cudaRegisterFatBinary(nullptr)) {}
  ~module_image() { __cudaUnregisterFatBinary(handle_); }
  module_image(const module_image&) = delete;
  module_image& operator=(const module_image&) = delete;

  void** handle() const { return handle_; }

 private:
  void** handle_;
};

}  // namespace vortrace
