// The arithmetic of the plot: where a particle lands in the picture.  Device
// code, like device/kernel_body.h: the plot kernel runs it on the device,
// the host plot on the host, and both give the same pixels.
#pragma once

#include <math.h>
#include <stdint.h>

#include "device/kernel_body.h"

namespace vortrace::kernels {

// The colours of a frame image: the background, and a pixel that holds at
// least one particle.
inline constexpr unsigned char background_colour = 120;
inline constexpr unsigned char particle_colour = 50;

// Pixels per unit of length are 1.2 times the picture size, and the picture
// starts a tenth of its size in from the origin (0, -0.25): the window is a
// square of side 1/1.2 centred near (0.5, 0.25), the centre of the cloud.
inline constexpr double picture_scale = 1.2;
inline constexpr double picture_origin_x = 0.0, picture_origin_y = -0.25;
inline constexpr int picture_margin_divisor = 10;

// How one axis of the picture maps a coordinate to a pixel:
// trunc(((c - origin) * 1.2) * n) - n/10 when that lies in 0 .. n-1.
struct picture_axis {
  VORTRACE_DEVICE picture_axis(double o, int n)
      : origin(o),
        size(n),
        margin(n / picture_margin_divisor),
        low(margin > 0 ? nextafter(static_cast<double>(margin), 0.0) : -1.0),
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
  VORTRACE_DEVICE int32_t pixel(float c) const {
    const double s = ((c - origin) * picture_scale) * size;
    const bool inside = s > low && s < end;
    const auto k = static_cast<int32_t>(inside ? s - margin : 0.0);
    return inside ? k : -1;
  }
};

// The byte of an nx x ny frame image on which a particle is drawn, or -1.
struct picture {
  VORTRACE_DEVICE picture(int nx, int ny)
      : width(nx), columns(picture_origin_x, nx), rows(picture_origin_y, ny) {}
  int width;
  picture_axis columns, rows;

  VORTRACE_DEVICE int64_t pixel(int32_t column, int32_t row) const {
    return (column | row) >= 0 ? static_cast<int64_t>(row) * width + column : -1;
  }
  VORTRACE_DEVICE int64_t pixel(float x, float y) const {
    return pixel(columns.pixel(x), rows.pixel(y));
  }
};

// Marks a pixel with a particle.  The threads of a plot launch may mark one
// pixel together, all with the same colour; in the emulated device they
// are host threads, which a relaxed atomic store keeps free of data races.
VORTRACE_DEVICE inline void mark_pixel(unsigned char* pixel, unsigned char colour) {
#if defined(__CUDACC__)
  *pixel = colour;
#else
  __atomic_store_n(pixel, colour, __ATOMIC_RELAXED);
#endif
}

// What the plot kernel's device thread i does: marks the pixel of particle
// i, if there is such a particle and it lies inside the window.
VORTRACE_DEVICE inline void plot_particle(unsigned i, const float* x, const float* y,
                                          unsigned char* image, int np, const picture& window) {
  if (i >= static_cast<unsigned>(np)) return;
  const int64_t at = window.pixel(x[i], y[i]);
  if (at >= 0) mark_pixel(image + at, particle_colour);
}

}  // namespace vortrace::kernels
