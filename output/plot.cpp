#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/runtime.h"
#include "output/bmp.h"
#include "output/plot.h"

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
  // 32 bits, which is faster.  No branches: the positions are random, and so
  // would be the branches.
  std::int32_t pixel(float c) const {
    const double s = ((c - origin) * scale) * size;
    const bool inside = s > low && s < end;
    const auto k = static_cast<std::int32_t>(inside ? s - margin : 0.0);
    return inside ? k : -1;
  }
};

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

bool draw_and_write(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
                    const char* file_name, const char* palette_name) {
  if (nx <= 0 || ny <= 0) {
    std::fprintf(stderr, "vortrace: cannot write %s: the picture size is out of range\n", file_name);
    return false;
  }
  const std::size_t pixels = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  const malloc_ptr<unsigned char> frame = allocate<unsigned char>(pixels);
  malloc_ptr<float> host_x, host_y;
  const std::size_t count = np > 0 ? static_cast<std::size_t>(np) : 0;
  if (use_gpu > 0 && count > 0) {
    host_x = allocate<float>(count);
    host_y = allocate<float>(count);
  }
  if (!frame || (use_gpu > 0 && count > 0 && (!host_x || !host_y))) {
    std::fprintf(stderr, "vortrace: cannot write %s: %s\n", file_name, std::strerror(ENOMEM));
    return false;
  }
  if (use_gpu > 0 && count > 0) {
    cudaError_t status = cudaMemcpy(host_x.get(), x, count * sizeof(float), cudaMemcpyDeviceToHost);
    if (status == cudaSuccess)
      status = cudaMemcpy(host_y.get(), y, count * sizeof(float), cudaMemcpyDeviceToHost);
    if (status != cudaSuccess) {
      std::fprintf(stderr, "vortrace: cannot write %s: the positions did not come from the device: %s\n",
                   file_name, cudaGetErrorString(status));
      return false;
    }
    x = host_x.get();
    y = host_y.get();
  }
  draw_particles(np, x, y, nx, ny, frame.get());
  return write_bmp8(frame.get(), nx, ny, file_name, palette_name);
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
  const bool ok = draw_and_write(use_gpu, np, x, y, nx, ny, file_name, palette_name);
  std::fprintf(stderr, "filename=%s\n", file_name);
  return ok;
}
