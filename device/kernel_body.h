// The arithmetic of the two device kernels, one particle per call.
//
// This is device code: the emulated build compiles it as host C++ and the
// GPU build with nvcc.  Every stored value is single precision; sums and
// products run in double precision and are rounded to single precision
// where a value is stored (r() below); the divisions are single-precision
// divisions.  The single-precision sine and cosine are the device math
// library's sinf and cosf on a GPU, and the C library's sinf and cosf in
// the emulated build, so the two builds agree only to the last bits.
#pragma once

#include <math.h>

#include "device/runtime.h"

#if defined(__CUDACC__)
#define VORTRACE_DEVICE __host__ __device__
#else
#define VORTRACE_DEVICE
#endif

namespace vortrace::kernels {

inline constexpr double pi = 3.141592653589793;
inline constexpr double four_pi = 12.566370614359172;  // exactly 4 * pi

// Rounds to the nearest single-precision value, ties to even.
VORTRACE_DEVICE inline float r(double v) { return static_cast<float>(v); }

// The particle that a device thread advances.  Unsigned arithmetic wraps.
VORTRACE_DEVICE inline unsigned particle_index(uint3 thread, uint3 block, dim3 block_dim,
                                               dim3 grid_dim) {
  return (block.x * block_dim.x + thread.x) + (block.y * block_dim.y) * (grid_dim.x * block_dim.x);
}

// cos(pi tau / 2): the phase is rounded to single precision before the halving.
VORTRACE_DEVICE inline float time_factor(double tau) { return cosf(r(tau * pi) / 2.0f); }

// The displacement over one step dt of a particle at (p, q), with the time
// factor c of the stage: KX and KY.
struct increment {
  float x, y;
};
VORTRACE_DEVICE inline increment displacement(float p, float q, float c, float dt) {
  const float ap = r((p + 0.5) * four_pi);
  const float aq = r((q + 0.5) * four_pi);
  return {r(((static_cast<double>(c) * sinf(ap)) * sinf(aq)) * dt),
          r(((static_cast<double>(c) * cosf(ap)) * cosf(aq)) * dt)};
}

// One forward Euler step of particle i.
VORTRACE_DEVICE inline void ppush1_particle(unsigned i, const float* x, const float* y, float* xn,
                                            float* yn, float t, float dt) {
  const float X = x[i], Y = y[i];
  const increment k = displacement(X, Y, time_factor(t), dt);
  xn[i] = r(X + static_cast<double>(k.x));
  yn[i] = r(Y + static_cast<double>(k.y));
}

// One classical fourth-order Runge-Kutta step of particle i.  Every stage
// position starts again from (X, Y); the new position is accumulated as
// (((X + k1/6) + k2/3) + k3/3) + k4/6, rounded after every addition.
VORTRACE_DEVICE inline void ppush4_particle(unsigned i, const float* x, const float* y, float* xn,
                                            float* yn, float t, float dt) {
  const float X = x[i], Y = y[i];
  const double half_time = t + 0.5 * dt;  // stage 2 and 3, never rounded
  const double full_time = static_cast<double>(t) + dt;

  const increment k1 = displacement(X, Y, time_factor(t), dt);
  float xs = r(X + 0.5 * k1.x), ys = r(Y + 0.5 * k1.y);
  float ax = r(X + static_cast<double>(k1.x / 6.0f)), ay = r(Y + static_cast<double>(k1.y / 6.0f));

  const float c_half = time_factor(half_time);
  const increment k2 = displacement(xs, ys, c_half, dt);
  xs = r(X + 0.5 * k2.x);
  ys = r(Y + 0.5 * k2.y);
  ax = r(ax + static_cast<double>(k2.x / 3.0f));
  ay = r(ay + static_cast<double>(k2.y / 3.0f));

  const increment k3 = displacement(xs, ys, c_half, dt);
  xs = r(X + static_cast<double>(k3.x));
  ys = r(Y + static_cast<double>(k3.y));
  ax = r(ax + static_cast<double>(k3.x / 3.0f));
  ay = r(ay + static_cast<double>(k3.y / 3.0f));

  const increment k4 = displacement(xs, ys, time_factor(full_time), dt);
  xn[i] = r(ax + static_cast<double>(k4.x / 6.0f));
  yn[i] = r(ay + static_cast<double>(k4.y / 6.0f));
}

}  // namespace vortrace::kernels
