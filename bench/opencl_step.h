// The device step as an OpenCL kernel (bench/opencl/ppush4.cl), run by
// whatever OpenCL platform the machine has: PoCL on a CPU, a vendor's
// driver on a GPU.  For vortrace-bench's opencl mode and its tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vortrace::bench {

// A device of the machine's OpenCL platforms, numbered from 0 across all
// platforms in the order the platforms list them.
struct opencl_device {
  std::string platform, name, version;
  unsigned compute_units = 0;
};

// The devices, or none with error saying why (no platform, no device).
std::vector<opencl_device> opencl_devices(std::string& error);

// One device, or a part of it with fewer compute units, holding the built
// kernel and two pairs of position buffers.
class opencl_step {
 public:
  // Device number device (see opencl_devices), narrowed to workers compute
  // units where the device can be partitioned and has more; local_size
  // work-items a work-group.  Null, with error saying why, when it cannot.
  static std::unique_ptr<opencl_step> open(int device, int workers, int local_size, std::string& error);
  ~opencl_step();
  opencl_step(const opencl_step&) = delete;
  opencl_step& operator=(const opencl_step&) = delete;

  const opencl_device& device() const { return device_; }
  int compute_units() const { return compute_units_; }  // the threads the platform runs it on

  // Loads np positions (np a multiple of the local size) into the current
  // buffers; false, with error, when the buffers cannot be had.
  bool load(int np, const float* x, const float* y, std::string& error);
  // One step from t by dt: an enqueue of the kernel over np work-items and
  // a finish, then the current and next buffers change roles.
  bool step(float t, float dt, std::string& error);
  // The current positions back to the host.
  bool read(float* x, float* y, std::string& error);

 private:
  struct handles;
  opencl_step();
  std::unique_ptr<handles> h_;
  opencl_device device_;
  int compute_units_ = 0, local_size_ = 64, np_ = 0;
};

}  // namespace vortrace::bench
