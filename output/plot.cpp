#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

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
