#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <malloc.h>
#include <pthread.h>

#include "common/file.h"
#include "common/thread.h"
#include "device/runtime/runtime.h"
#include "output/bmp.h"
#include "output/plot.h"
#include "trace/trace.h"

namespace trace = vortrace::trace;

namespace {

// Pixels per unit of length are 1.2 times the picture size, and the picture
// starts a tenth of its size in from the origin (0, -0.25): the window is a
// square of side 1/1.2 centred near (0.5, 0.25), the centre of the cloud.
constexpr double scale = 1.2;
constexpr double origin_x = 0.0, origin_y = -0.25;
constexpr int margin_divisor = 10;

// How one axis of the picture maps a coordinate to a pixel:
// trunc(((c - origin) * 1.2) * n) - n/10 when that lies in 0 .. n-1.
struct axis {
  axis(double o, int n)
      : origin(o),
        size(n),
        margin(n / margin_divisor),
        low(margin > 0 ? std::nextafter(static_cast<double>(margin), 0.0) : -1.0),
        end(static_cast<double>(n) + margin) {}
  double origin, size;
  int margin;
  double low, end;  // trunc(s) - margin lies in 0 .. n-1 exactly when low < s < end

  // The pixel, or -1.  Inside the picture trunc(s) - margin equals
  // trunc(s - margin): the subtraction is exact, margin being whole and s
  // below 2^32.  Only a value inside is converted, which keeps it in range
  // (the conversion is undefined out of range or for not a number), and in
  // 32 bits.  No branches: the positions are random, and so would be the
  // branches.
  std::int32_t pixel(float c) const {
    const double s = ((c - origin) * scale) * size;
    const bool inside = s > low && s < end;
    const auto k = static_cast<std::int32_t>(inside ? s - margin : 0.0);
    return inside ? k : -1;
  }
};

// The pixels of n coordinates on an axis into out: axis::pixel of each.
// Where the processor has AVX2 they are worked out four at a time in its
// lanes, with the same double operations in the same order, lane by lane,
// so that they are the same pixels: a frame's drawing took 240 us one at a
// time here, 160 us in lanes, the pixels 200 us and 85 us of it.
void pixels_one_by_one(const axis& a, const float* c, std::int32_t* out, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) out[j] = a.pixel(c[j]);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void pixels_in_lanes(const axis& a, const float* c, std::int32_t* out,
                                                      std::size_t n) {
  using floats = float __attribute__((vector_size(16)));
  using doubles = double __attribute__((vector_size(32)));
  using longs = std::int64_t __attribute__((vector_size(32)));
  using ints = std::int32_t __attribute__((vector_size(16)));
  // The axis's values in locals: through a they would be loaded again for
  // every four, out being free to alias them as far as the compiler knows.
  const double origin = a.origin, size = a.size, margin = a.margin, low = a.low, end = a.end;
  const ints outside = {-1, -1, -1, -1};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    floats f;
    std::memcpy(&f, c + j, sizeof f);
    const doubles s = ((__builtin_convertvector(f, doubles) - origin) * scale) * size;
    const longs inside = (s > low) & (s < end);
    // Only a value inside is converted (truncated), as in axis::pixel.
    const ints k = __builtin_convertvector(inside ? s - margin : doubles{}, ints);
    const ints pixel = __builtin_convertvector(inside, ints) ? k : outside;
    std::memcpy(out + j, &pixel, sizeof pixel);
  }
  pixels_one_by_one(a, c + j, out + j, n - j);
}
#endif

void axis_pixels(const axis& a, const float* c, std::int32_t* out, std::size_t n) {
#if defined(__x86_64__)
  static const bool lanes = __builtin_cpu_supports("avx2");
  if (lanes) return pixels_in_lanes(a, c, out, n);
#endif
  pixels_one_by_one(a, c, out, n);
}

// The byte of an nx x ny frame image on which a particle is drawn, or -1.
struct picture {
  picture(int nx, int ny) : width(nx), columns(origin_x, nx), rows(origin_y, ny) {}
  int width;
  axis columns, rows;

  std::int64_t pixel(std::int32_t column, std::int32_t row) const {
    return (column | row) >= 0 ? std::int64_t{row} * width + column : -1;
  }
  std::int64_t pixel(float x, float y) const { return pixel(columns.pixel(x), rows.pixel(y)); }
};

struct memory_release {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using malloc_ptr = std::unique_ptr<T, memory_release>;

template <typename T>
malloc_ptr<T> allocate(std::size_t count) {
  return malloc_ptr<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

// A frame's positions on the host: in device mode two host arrays,
// allocated anew for each frame, into which the device arrays are copied.
struct host_positions {
  malloc_ptr<float> x, y;
};

// Copies np positions from the device arrays x and y (x first) into new
// host arrays; false after a message naming the frame.
bool copy_to_host(int np, const float* x, const float* y, const char* file_name,
                  host_positions& copies) {
  const trace::span span("frame copy");
  const std::size_t count = np > 0 ? static_cast<std::size_t>(np) : 0;
  copies.x = allocate<float>(count);
  copies.y = allocate<float>(count);
  if (count > 0 && (!copies.x || !copies.y)) {
    std::fprintf(stderr, "vortrace: cannot write %s: %s\n", file_name, std::strerror(ENOMEM));
    return false;
  }
  const std::size_t bytes = count * sizeof(float);
  cudaError_t status = cudaMemcpy(copies.x.get(), x, bytes, cudaMemcpyDeviceToHost);
  if (status == cudaSuccess) status = cudaMemcpy(copies.y.get(), y, bytes, cudaMemcpyDeviceToHost);
  if (status != cudaSuccess) {
    std::fprintf(stderr, "vortrace: cannot write %s: the positions did not come from the device: %s\n",
                 file_name, cudaGetErrorString(status));
    return false;
  }
  return true;
}

// The frame image of particles at host positions, or null after a message
// naming the file.
malloc_ptr<unsigned char> draw_frame(int np, const float* x, const float* y, int nx, int ny,
                                     const char* file_name) {
  if (nx <= 0 || ny <= 0) {
    std::fprintf(stderr, "vortrace: cannot write %s: the picture size is out of range\n", file_name);
    return nullptr;
  }
  const std::size_t pixels = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  const trace::span span("draw");
  malloc_ptr<unsigned char> frame = allocate<unsigned char>(pixels);
  if (!frame) {
    std::fprintf(stderr, "vortrace: cannot write %s: %s\n", file_name, std::strerror(ENOMEM));
    return nullptr;
  }
  draw_particles(np, x, y, nx, ny, frame.get());
  return frame;
}

// Writes a drawn frame (none: its drawing failed) and names it, if asked.
bool write_frame(const unsigned char* frame, int nx, int ny, const char* file_name,
                 const char* palette_name, bool named) {
  const bool ok = frame != nullptr && write_bmp8(frame, nx, ny, file_name, palette_name);
  if (named) std::fprintf(stderr, "filename=%s\n", file_name);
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
    axis_pixels(window.columns, x + first, column, n);
    axis_pixels(window.rows, y + first, row, n);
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

namespace {

// One frame on its way to its file: in host mode the image, drawn at once
// (the host arrays change with the next steps); in device mode the host
// copies of the positions, to draw it from.  Neither: the copy failed.
struct frame_job {
  malloc_ptr<unsigned char> image;
  host_positions positions;
  int np = 0, nx = 0, ny = 0;
  std::string file_name;
  bool named = true;  // "filename=..." once it is written
  int number = 0;     // of the frames taken by its writer, from 0 (for the timeline)
};

// What a frame takes from the positions when it is asked for.
frame_job take_frame(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
                     const char* file_name) {
  frame_job job{nullptr, {}, np, nx, ny, file_name};
  if (use_gpu <= 0) {
    job.image = draw_frame(np, x, y, nx, ny, file_name);
  } else if (!copy_to_host(np, x, y, file_name, job.positions)) {
    job.positions = {};
  }
  return job;
}

// Draws the frame if it is not drawn yet, writes and names it, and releases
// its buffers; false when it was not written whole.
bool finish_frame(frame_job& job, const char* palette_name) {
  const trace::span span("frame", {"frame", job.number});
  if (!job.image && job.positions.x) {
    job.image = draw_frame(job.np, job.positions.x.get(), job.positions.y.get(), job.nx, job.ny,
                           job.file_name.c_str());
  }
  job.positions = {};
  const bool ok =
      write_frame(job.image.get(), job.nx, job.ny, job.file_name.c_str(), palette_name, job.named);
  job.image.reset();
  return ok;
}

}  // namespace

void keep_frame_memory() {
  constexpr int mib = 1 << 20;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, mib);
  mallopt(M_MMAP_THRESHOLD, 4 * mib);  // fixed thresholds stay where they are set
  mallopt(M_TRIM_THRESHOLD, 16 * mib);
}

bool plot_particles(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
                    const char* file_name, const char* palette_name) {
  frame_job job = take_frame(use_gpu, np, x, y, nx, ny, file_name);
  return finish_frame(job, palette_name);
}

// The writing thread and the one frame it may hold.  The frame is handed
// over, drawn and written under no lock; the mutex guards the hand-over.
// The old frames the new ones replace are removed by a thread of their
// own, so that the writing thread waits for no disk.
struct frame_writer::state {
  vortrace::removal_thread removals;
  std::string palette_name;
  bool named = true;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, stopping = false, all_written = true;
  bool in_hand = false;  // a frame is waiting or being written
  int frames = 0;        // taken so far
  frame_job job;
  pthread_t thread{};

  static void* run(void* argument) {
    static_cast<state*>(argument)->write_frames();
    return nullptr;
  }

  void write_frames() {
    trace::name_thread("vortrace-frames", 2000);
    removals.serve_this_thread();
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return in_hand || stopping; });
      if (!in_hand) return;
      lock.unlock();
      const bool ok = finish_frame(job, palette_name.c_str());
      lock.lock();
      all_written = all_written && ok;
      in_hand = false;
      changed.notify_all();
    }
  }

  void wait_for_frame_in_hand() {
    const trace::span span("frame wait");
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !in_hand; });
  }
};

frame_writer::frame_writer(const char* palette_name, bool named) : state_(std::make_unique<state>()) {
  state_->palette_name = palette_name;
  state_->named = named;
  state_->started = vortrace::start_helper_thread(state_->thread, &state::run, state_.get(), "vortrace-frames");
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
  frame_job job = take_frame(use_gpu, np, x, y, nx, ny, file_name);
  job.named = s.named;
  job.number = s.frames++;
  if (!s.started) {
    s.all_written &= finish_frame(job, s.palette_name.c_str());
    return;
  }
  {
    const std::lock_guard lock(s.mutex);
    s.job = std::move(job);
    s.in_hand = true;
  }
  s.changed.notify_all();
}

bool frame_writer::finish() {
  state_->wait_for_frame_in_hand();
  state_->removals.finish();
  const std::lock_guard lock(state_->mutex);
  return state_->all_written;
}
