/*
 * Runs the particle step through OpenCL's C API. The machine's devices are flattened into one
 * numbered list; open picks one, or a part of it, and builds the kernel there, and load creates
 * four buffers, x and y for the current positions and xn and yn for the next. Each step binds the
 * buffers in their present roles, waits for the kernel and swaps the handles, so read finds the
 * newest positions in x and y. The order is open, load, steps, read, and a further load starts
 * again on the same kernel. A failure gives null or false with its reason in error.
 */
#include "bench/opencl_step.h"

#include <CL/cl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ppush4_cl.h"  // ppush4_cl_source, written by the build from bench/opencl/ppush4.cl

namespace vortrace::bench {
namespace {

std::string failed(const char* what, cl_int status) {
  return std::string(what) + " failed with OpenCL status " + std::to_string(status);
}

// A text that an OpenCL query gives: get(size, value, size_needed) as
// clGetDeviceInfo and clGetPlatformInfo take them.
template <class Query>
std::string text_of(Query get) {
  // Two queries: the first gives only the size, the second fills a text of that size.
  std::size_t size = 0;
  if (get(0, nullptr, &size) != CL_SUCCESS || size == 0) return "unknown";
  std::string text(size, '\0');
  get(size, text.data(), nullptr);
  // OpenCL counts the terminating null in the size: a name of 4 characters comes as 5 bytes and is
  // cut back to 4. If the second query fails, the zero-filled text becomes empty.
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string info(cl_device_id d, cl_device_info which) {
  return text_of([&](std::size_t n, void* v, std::size_t* needed) { return clGetDeviceInfo(d, which, n, v, needed); });
}

std::string platform_name(cl_platform_id p) {
  return text_of([&](std::size_t n, void* v, std::size_t* needed) {
    return clGetPlatformInfo(p, CL_PLATFORM_NAME, n, v, needed);
  });
}

unsigned compute_units_of(cl_device_id d) {
  // Stays 0 when the query fails; open then never partitions, as no unsigned worker count is below
  // 0.
  cl_uint units = 0;
  clGetDeviceInfo(d, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr);
  return units;
}

// Every device of every platform, in order; empty with error for none.
std::vector<std::pair<cl_platform_id, cl_device_id>> all_devices(std::string& error) {
  cl_uint platforms = 0;
  const cl_int status = clGetPlatformIDs(0, nullptr, &platforms);
  if (status != CL_SUCCESS || platforms == 0) {
    error = "no OpenCL platform on this machine (clGetPlatformIDs: status " + std::to_string(status) +
            "; on Debian, pocl-opencl-icd gives one on the CPU)";
    return {};
  }
  std::vector<cl_platform_id> ids(platforms);
  clGetPlatformIDs(platforms, ids.data(), nullptr);
  std::vector<std::pair<cl_platform_id, cl_device_id>> found;
  for (cl_platform_id p : ids) {
    cl_uint count = 0;
    // A platform without devices answers with an error status, so it is passed over and the others
    // still count. A device's number is its index in found: platforms with 1 and 2 devices give 0,
    // then 1 and 2.
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS) continue;
    std::vector<cl_device_id> devices(count);
    clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, count, devices.data(), nullptr);
    for (cl_device_id d : devices) found.emplace_back(p, d);
  }
  if (found.empty()) error = "the OpenCL platforms of this machine have no device";
  return found;
}

}  // namespace

std::vector<opencl_device> opencl_devices(std::string& error) {
  // all_devices writes error only when it finds nothing, so error is untouched when this list has
  // entries.
  std::vector<opencl_device> list;
  for (const auto& [p, d] : all_devices(error)) {
    list.push_back({platform_name(p), info(d, CL_DEVICE_NAME), info(d, CL_DEVICE_VERSION), compute_units_of(d)});
  }
  return list;
}

// Plain handles with no destructor: dropping this struct releases nothing in OpenCL. Only the
// buffers are ever released, by release_buffers.
struct opencl_step::handles {
  cl_device_id parent = nullptr, device = nullptr;  // device: parent or a part of it
  bool part = false;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  cl_mem x = nullptr, y = nullptr, xn = nullptr, yn = nullptr;

  // Each handle is nulled once released, so this can run again, or after a load that created only
  // some of the buffers.
  void release_buffers() {
    for (cl_mem* m : {&x, &y, &xn, &yn}) {
      if (*m != nullptr) clReleaseMemObject(*m);
      *m = nullptr;
    }
  }
  // What a step leaves when it is destroyed: its buffers go, the rest stays
  // (see ~opencl_step).
  void retire() {
    // Waits until no queued command uses the buffers. The queue is null when open failed before
    // making it, since its early returns destroy a half-made step.
    if (queue != nullptr) clFinish(queue);
    release_buffers();
  }
};

opencl_step::~opencl_step() {
  // PoCL 3.1's CPU driver can still be releasing a command's event after
  // the command has completed and its caller returned; releasing the
  // queue, program and context then crashed 3 of 100 runs of a test that
  // makes and drops a step after another, under load.  So a step's
  // buffers are released, and its other objects live until the process
  // ends, a few kilobytes a step.
  h_->retire();
  // The list is never deleted, so a step held in a static, as opencl_for holds its own, can still
  // be added while the process exits.
  static std::vector<std::unique_ptr<handles>>* retired = new std::vector<std::unique_ptr<handles>>;
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  retired->push_back(std::move(h_));
}

opencl_step::opencl_step() : h_(std::make_unique<handles>()) {}

std::unique_ptr<opencl_step> opencl_step::open(int device, int workers, int local_size, std::string& error) {
  const auto devices = all_devices(error);
  if (devices.empty()) return nullptr;
  if (device < 0 || static_cast<std::size_t>(device) >= devices.size()) {
    error = "no OpenCL device " + std::to_string(device) + " (this machine has " +
            std::to_string(devices.size()) + ")";
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<opencl_step> s(new opencl_step());
  handles& h = *s->h_;
  const auto [platform, parent] = devices[static_cast<std::size_t>(device)];
  h.parent = h.device = parent;
  s->device_ = {platform_name(platform), info(parent, CL_DEVICE_NAME), info(parent, CL_DEVICE_VERSION),
                compute_units_of(parent)};
  // Fewer workers than the device's compute units: a part of the device
  // with that many (PoCL then runs the kernel on that many threads).
  if (workers > 0 && static_cast<unsigned>(workers) < s->device_.compute_units) {
    // One count asks for one part: 4 workers on a device of 16 units give a part of 4, and the
    // other 12 stay idle.
    const cl_device_partition_property by_count[] = {CL_DEVICE_PARTITION_BY_COUNTS,
                                                      static_cast<cl_device_partition_property>(workers),
                                                      CL_DEVICE_PARTITION_BY_COUNTS_LIST_END, 0};
    cl_uint made = 0;
    // A device that cannot be split is no error: the step runs on the whole of it.
    if (clCreateSubDevices(parent, by_count, 1, &h.device, &made) == CL_SUCCESS && made == 1) {
      h.part = true;
    } else {
      h.device = parent;
    }
  }
  // Asked of the device in use, so it tells what was had and not what was requested: 16, not 4,
  // when the split was refused.
  s->compute_units_ = static_cast<int>(compute_units_of(h.device));
  s->local_size_ = local_size;

  cl_int status = CL_SUCCESS;
  h.context = clCreateContext(nullptr, 1, &h.device, nullptr, nullptr, &status);
  // The comma stores the message and then yields null; the later returns of this form do the same.
  if (status != CL_SUCCESS) return error = failed("clCreateContext", status), nullptr;
  h.queue = clCreateCommandQueueWithProperties(h.context, h.device, nullptr, &status);
  if (status != CL_SUCCESS) return error = failed("clCreateCommandQueueWithProperties", status), nullptr;
  const char* source = ppush4_cl_source;
  h.program = clCreateProgramWithSource(h.context, 1, &source, nullptr, &status);
  if (status != CL_SUCCESS) return error = failed("clCreateProgramWithSource", status), nullptr;
  // True single-precision divisions where the device has them as an
  // option; never the relaxed maths.
  cl_device_fp_config single = 0;
  // Left at 0 if the query fails, so the division option is not asked for; a device without the
  // capability would refuse to build with it.
  clGetDeviceInfo(h.device, CL_DEVICE_SINGLE_FP_CONFIG, sizeof single, &single, nullptr);
  const char* options = (single & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT) != 0
                            ? "-cl-std=CL3.0 -cl-fp32-correctly-rounded-divide-sqrt"
                            : "-cl-std=CL3.0";
  status = clBuildProgram(h.program, 1, &h.device, options, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    // The compiler's messages are fetched by size like the other texts, and c_str() drops their
    // terminating null from the message.
    std::size_t size = 0;
    clGetProgramBuildInfo(h.program, h.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    clGetProgramBuildInfo(h.program, h.device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
    error = failed("clBuildProgram", status) + ": " + log.c_str();
    return nullptr;
  }
  h.kernel = clCreateKernel(h.program, "gpu_ppush4", &status);
  if (status != CL_SUCCESS) return error = failed("clCreateKernel", status), nullptr;
  return s;
}

bool opencl_step::load(int np, const float* x, const float* y, std::string& error) {
  handles& h = *h_;
  // A step can be loaded many times, with another np each time: opencl_for hands the same one to
  // run after run.
  h.release_buffers();
  np_ = np;
  const std::size_t bytes = static_cast<std::size_t>(np) * sizeof(float);
  cl_int status = CL_SUCCESS;
  // When a creation fails, the buffers already made stay in h until the next load or the
  // destructor releases them.
  for (cl_mem* m : {&h.x, &h.y, &h.xn, &h.yn}) {
    *m = clCreateBuffer(h.context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
    if (status != CL_SUCCESS) return error = failed("clCreateBuffer", status), false;
  }
  // CL_TRUE blocks until the copy is done, so the caller may change or free x and y after the
  // return.
  status = clEnqueueWriteBuffer(h.queue, h.x, CL_TRUE, 0, bytes, x, 0, nullptr, nullptr);
  if (status == CL_SUCCESS) status = clEnqueueWriteBuffer(h.queue, h.y, CL_TRUE, 0, bytes, y, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) return error = failed("clEnqueueWriteBuffer", status), false;
  return true;
}

bool opencl_step::step(float t, float dt, std::string& error) {
  handles& h = *h_;
  cl_int status = CL_SUCCESS;
  // Bound anew at each step, because the swap below changes which buffer plays which role. The
  // indices follow the kernel's parameters: 0 to 3 the buffers, 4 t, 5 dt.
  const cl_mem arrays[] = {h.x, h.y, h.xn, h.yn};
  for (cl_uint k = 0; k < 4 && status == CL_SUCCESS; ++k) status = clSetKernelArg(h.kernel, k, sizeof(cl_mem), &arrays[k]);
  if (status == CL_SUCCESS) status = clSetKernelArg(h.kernel, 4, sizeof t, &t);
  if (status == CL_SUCCESS) status = clSetKernelArg(h.kernel, 5, sizeof dt, &dt);
  if (status != CL_SUCCESS) return error = failed("clSetKernelArg", status), false;
  // 65536 particles with a local size of 64 make 1024 work-groups.
  const std::size_t global = static_cast<std::size_t>(np_), local = static_cast<std::size_t>(local_size_);
  status = clEnqueueNDRangeKernel(h.queue, h.kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr);
  if (status == CL_SUCCESS) status = clFinish(h.queue);
  if (status != CL_SUCCESS) return error = failed("clEnqueueNDRangeKernel", status), false;
  // Only the handles change places, no data is copied. A failed step returns before this, so x and
  // y still name the positions it started from.
  std::swap(h.x, h.xn);
  std::swap(h.y, h.yn);
  return true;
}

bool opencl_step::read(float* x, float* y, std::string& error) {
  handles& h = *h_;
  const std::size_t bytes = static_cast<std::size_t>(np_) * sizeof(float);
  cl_int status = clEnqueueReadBuffer(h.queue, h.x, CL_TRUE, 0, bytes, x, 0, nullptr, nullptr);
  if (status == CL_SUCCESS) status = clEnqueueReadBuffer(h.queue, h.y, CL_TRUE, 0, bytes, y, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) return error = failed("clEnqueueReadBuffer", status), false;
  return true;
}

}  // namespace vortrace::bench
