#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <pthread.h>

#include "device/kernels.h"
#include "device/plot_body.h"
#include "device/runtime.h"
#include "output/bmp.h"
#include "output/plot.h"

namespace {

using vortrace::kernels::picture;

struct memory_release {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using malloc_ptr = std::unique_ptr<T, memory_release>;

template <typename T>
malloc_ptr<T> allocate(std::size_t count) {
  return malloc_ptr<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

// Draws the particles of device arrays into the frame image on the device,
// with the plot kernel, and brings the image to the host: a quarter of a
// megabyte for a frame, where the positions would be half a megabyte.
cudaError_t draw_on_device(int np, const float* x, const float* y, int nx, int ny,
                           unsigned char* image) {
  const std::size_t pixels = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  void* device_image = nullptr;
  cudaError_t status = cudaMalloc(&device_image, pixels);
  if (status == cudaSuccess) status = cudaMemset(device_image, background_colour, pixels);
  if (status == cudaSuccess && np > 0) {
    constexpr int threads_per_block = 256;
    const dim3 grid(static_cast<unsigned>((np - 1) / threads_per_block + 1)), block(threads_per_block);
    status = cudaConfigureCall(grid, block, 0, 0);
    if (status == cudaSuccess) gpu_plot(x, y, static_cast<unsigned char*>(device_image), np, nx, ny);
    cudaThreadSynchronize();
  }
  if (status == cudaSuccess) status = cudaMemcpy(image, device_image, pixels, cudaMemcpyDeviceToHost);
  cudaFree(device_image);
  return status;
}

// The frame image of the particles, or null after a message naming the file.
malloc_ptr<unsigned char> draw_frame(int use_gpu, int np, const float* x, const float* y, int nx,
                                     int ny, const char* file_name) {
  if (nx <= 0 || ny <= 0) {
    std::fprintf(stderr, "vortrace: cannot write %s: the picture size is out of range\n", file_name);
    return nullptr;
  }
  const std::size_t pixels = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  malloc_ptr<unsigned char> frame = allocate<unsigned char>(pixels);
  if (!frame) {
    std::fprintf(stderr, "vortrace: cannot write %s: %s\n", file_name, std::strerror(ENOMEM));
    return nullptr;
  }
  if (use_gpu > 0) {
    const cudaError_t status = draw_on_device(np, x, y, nx, ny, frame.get());
    if (status != cudaSuccess) {
      std::fprintf(stderr, "vortrace: cannot write %s: the device did not draw the frame: %s\n",
                   file_name, cudaGetErrorString(status));
      return nullptr;
    }
  } else {
    draw_particles(np, x, y, nx, ny, frame.get());
  }
  return frame;
}

// Writes a drawn frame (none: its drawing failed) and names it.
bool write_frame(const unsigned char* frame, int nx, int ny, const char* file_name,
                 const char* palette_name) {
  const bool ok = frame != nullptr && write_bmp8(frame, nx, ny, file_name, palette_name);
  std::fprintf(stderr, "filename=%s\n", file_name);
  return ok;
}

}  // namespace

void draw_particles(int np, const float* x, const float* y, int nx, int ny, unsigned char* image) {
  const std::size_t pixels = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  const std::size_t count = np > 0 ? static_cast<std::size_t>(np) : 0;
  std::memset(image, background_colour, pixels);
  // A chunk of particles at a time: first the column and row of each, then
  // the stores, which then no longer wait behind the arithmetic.
  const picture window(nx, ny);
  constexpr std::size_t chunk = 1024;
  std::int32_t column[chunk], row[chunk];
  for (std::size_t first = 0; first < count; first += chunk) {
    const std::size_t n = std::min(chunk, count - first);
    for (std::size_t j = 0; j < n; ++j) {
      column[j] = window.columns.pixel(x[first + j]);
      row[j] = window.rows.pixel(y[first + j]);
    }
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t at = window.pixel(column[j], row[j]);
      assert(at < static_cast<std::int64_t>(pixels));
      if (at >= 0) image[at] = particle_colour;
    }
  }
}

std::int64_t pixel_of(float x, float y, int nx, int ny) {
  if (nx <= 0 || ny <= 0) return -1;
  return picture(nx, ny).pixel(x, y);
}

bool plot_particles(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
                    const char* file_name, const char* palette_name) {
  const malloc_ptr<unsigned char> frame = draw_frame(use_gpu, np, x, y, nx, ny, file_name);
  return write_frame(frame.get(), nx, ny, file_name, palette_name);
}

// The writing thread and the one frame it may hold.  The frame's image is
// handed over, and written, under no lock; the mutex guards the hand-over.
struct frame_writer::state {
  std::string palette_name;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, stopping = false, all_written = true;
  bool in_hand = false;  // a frame is waiting or being written
  malloc_ptr<unsigned char> image;
  int nx = 0, ny = 0;
  std::string file_name;
  pthread_t thread{};

  static void* run(void* argument) {
    static_cast<state*>(argument)->write_frames();
    return nullptr;
  }

  void write_frames() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return in_hand || stopping; });
      if (!in_hand) return;
      lock.unlock();
      const bool ok = write_frame(image.get(), nx, ny, file_name.c_str(), palette_name.c_str());
      image.reset();
      lock.lock();
      all_written = all_written && ok;
      in_hand = false;
      changed.notify_all();
    }
  }

  void wait_for_frame_in_hand() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !in_hand; });
  }
};

// The writing thread needs little stack; a small one keeps the address
// space for the run's arrays.  The sanitizers' instrumentation needs more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t writer_stack_bytes = std::size_t{4} << 20;
#else
constexpr std::size_t writer_stack_bytes = std::size_t{256} << 10;
#endif

frame_writer::frame_writer(const char* palette_name) : state_(std::make_unique<state>()) {
  state_->palette_name = palette_name;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, writer_stack_bytes) == 0) {
    state_->started = pthread_create(&state_->thread, &attributes, &state::run, state_.get()) == 0;
  }
  pthread_attr_destroy(&attributes);
}

frame_writer::~frame_writer() {
  if (!state_->started) return;
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  pthread_join(state_->thread, nullptr);
}

void frame_writer::plot(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
                        const char* file_name) {
  state& s = *state_;
  s.wait_for_frame_in_hand();
  malloc_ptr<unsigned char> frame = draw_frame(use_gpu, np, x, y, nx, ny, file_name);
  if (!s.started) {
    s.all_written &= write_frame(frame.get(), nx, ny, file_name, s.palette_name.c_str());
    return;
  }
  {
    const std::lock_guard lock(s.mutex);
    s.image = std::move(frame);
    s.nx = nx;
    s.ny = ny;
    s.file_name = file_name;
    s.in_hand = true;
  }
  s.changed.notify_all();
}

bool frame_writer::finish() {
  state_->wait_for_frame_in_hand();
  const std::lock_guard lock(state_->mutex);
  return state_->all_written;
}
