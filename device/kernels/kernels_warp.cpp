// The kernels for a warp in vector lanes.  Compiled with -mavx2 -mfma and
// called only where the CPU has both (warp_lanes_supported).
#include "device/kernels/kernel_body.h"
#include "device/kernels/kernels.h"
#include "device/kernels/warp_lanes.h"

namespace vortrace::kernels {
namespace {

using lanes = warp_lanes;
using lanes_step = lanes_xy<lanes> (*)(lanes::f, lanes::f, const time_factors&, float);

// Loads particles first .. first+count-1 into the lanes, steps them and
// stores them.  The lanes of a short warp are padded with copies of its
// first particle, which they compute as in a full warp and then drop.
template <lanes_step step>
void run_warp(const float* x, const float* y, float* xn, float* yn, unsigned first,
              unsigned count, const time_factors& c, float dt) {
  lanes::f X, Y;
  if (count == warp_size) {
    std::memcpy(&X, x + first, sizeof X);
    std::memcpy(&Y, y + first, sizeof Y);
  } else {
    for (int j = 0; j < warp_size; ++j) {
      const unsigned i = first + (static_cast<unsigned>(j) < count ? static_cast<unsigned>(j) : 0u);
      X[j] = x[i];
      Y[j] = y[i];
    }
  }
  const lanes_xy<lanes> p = step(X, Y, c, dt);
  if (count == warp_size) {
    std::memcpy(xn + first, &p.x, sizeof p.x);
    std::memcpy(yn + first, &p.y, sizeof p.y);
  } else {
    for (unsigned j = 0; j < count; ++j) {
      xn[first + j] = p.x[j];
      yn[first + j] = p.y[j];
    }
  }
}

}  // namespace

void sincos_warp(const float* a, float* s, float* c) {
  lanes::f in, sines, cosines;
  std::memcpy(&in, a, sizeof in);
  lanes::sincos(in, &sines, &cosines);
  std::memcpy(s, &sines, sizeof sines);
  std::memcpy(c, &cosines, sizeof cosines);
}

void ppush4_warp(const float* x, const float* y, float* xn, float* yn, unsigned first,
                 unsigned count, const time_factors& c, float dt) {
  run_warp<ppush4_lanes<lanes>>(x, y, xn, yn, first, count, c, dt);
}

void ppush1_warp(const float* x, const float* y, float* xn, float* yn, unsigned first,
                 unsigned count, const time_factors& c, float dt) {
  run_warp<ppush1_lanes<lanes>>(x, y, xn, yn, first, count, c, dt);
}

}  // namespace vortrace::kernels
