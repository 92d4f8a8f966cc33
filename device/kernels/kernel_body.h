// The arithmetic of the two device kernels, written once for any number of
// lanes.
//
// This is device code: the emulated build compiles it as host C++ and the
// GPU build with nvcc.  Every stored value is single precision; the phases
// and the four-factor velocity products run in double precision and are
// rounded to single precision once; the divisions are single-precision
// divisions.  A position update is a single-precision sum: the sum of two
// floats computed in double and rounded to single precision is their float
// sum, so that gives the same bits.
//
// The step is a template over a lane type L, which says what one value of
// the kernel is and how it is widened, rounded and given its sine and
// cosine:
//   L::f, L::d            single- and double-precision values, one per lane
//   L::widen(f) -> d      exact
//   L::narrow(d) -> f     to the nearest, ties to even
//   L::sincos(f, f*, f*)  the device's single-precision sine and cosine
// one_lane below is one device thread: the GPU build and the emulated
// device's thread-by-thread path use it.  The emulated device also runs a
// whole warp in vector lanes (device/kernels/warp_lanes.h, never seen by nvcc).
//
// The device's sine and cosine are the device math library's sinf and cosf
// on a GPU.  The emulated device has one pair of its own, SLEEF's sincosf
// within 1 ULP (device_sincos below), on every path, so that all paths and
// worker counts give the same bits; they agree with a GPU's only to the
// last bits.
#pragma once

#include <math.h>

#include "device/runtime/runtime.h"

#if defined(__CUDACC__)
#define VORTRACE_DEVICE __host__ __device__
#else
#define VORTRACE_DEVICE
#endif

namespace vortrace::kernels {

inline constexpr double pi = 3.141592653589793;
inline constexpr double four_pi = 12.566370614359172;  // exactly 4 * pi

#if defined(__CUDACC__)
VORTRACE_DEVICE inline void device_sincos(float a, float* s, float* c) {
  *s = sinf(a);
  *c = cosf(a);
}
#else
// The emulated device's sine and cosine of a (device/kernels/kernels.cpp).
void device_sincos(float a, float* s, float* c);
#endif

// One lane: a device thread on its own.
struct one_lane {
  using f = float;
  using d = double;
  VORTRACE_DEVICE static d widen(f v) { return v; }
  VORTRACE_DEVICE static f narrow(d v) { return static_cast<float>(v); }
  VORTRACE_DEVICE static void sincos(f a, f* s, f* c) { device_sincos(a, s, c); }
};

// The particle that a device thread advances.  Unsigned arithmetic wraps.
VORTRACE_DEVICE inline unsigned particle_index(uint3 thread, uint3 block, dim3 block_dim,
                                               dim3 grid_dim) {
  return (block.x * block_dim.x + thread.x) + (block.y * block_dim.y) * (grid_dim.x * block_dim.x);
}

// cos(pi tau / 2): the phase is rounded to single precision before the halving.
VORTRACE_DEVICE inline float time_factor(double tau) {
  float s, c;
  device_sincos(static_cast<float>(tau * pi) / 2.0f, &s, &c);
  return c;
}

// The time factors of a step from t by dt, at the start, the middle (the
// time of stages 2 and 3, t + dt/2 in double precision, never rounded) and
// the end.  The same for every thread of a launch.
struct time_factors {
  float start, half, end;
};
VORTRACE_DEVICE inline time_factors step_time_factors(float t, float dt) {
  return {time_factor(t), time_factor(t + 0.5 * dt), time_factor(static_cast<double>(t) + dt)};
}

template <class L>
struct lanes_xy {
  typename L::f x, y;
};

// The displacement over one step dt of particles at (p, q), with the time
// factor c of the stage: KX and KY.
template <class L>
VORTRACE_DEVICE inline lanes_xy<L> displacement(typename L::f p, typename L::f q, float c, float dt) {
  using F = typename L::f;
  const F ap = L::narrow((L::widen(p) + 0.5) * four_pi);
  const F aq = L::narrow((L::widen(q) + 0.5) * four_pi);
  F sin_p, cos_p, sin_q, cos_q;
  L::sincos(ap, &sin_p, &cos_p);
  L::sincos(aq, &sin_q, &cos_q);
  const double cd = c, dtd = dt;
  return {L::narrow(((cd * L::widen(sin_p)) * L::widen(sin_q)) * dtd),
          L::narrow(((cd * L::widen(cos_p)) * L::widen(cos_q)) * dtd)};
}

// One forward Euler step of particles at (X, Y).
template <class L>
VORTRACE_DEVICE inline lanes_xy<L> ppush1_lanes(typename L::f X, typename L::f Y,
                                                const time_factors& c, float dt) {
  const lanes_xy<L> k = displacement<L>(X, Y, c.start, dt);
  return {X + k.x, Y + k.y};
}

// One classical fourth-order Runge-Kutta step of particles at (X, Y).
// Every stage position starts again from (X, Y); the new position is
// accumulated as (((X + k1/6) + k2/3) + k3/3) + k4/6, rounded after every
// addition.  Halving a displacement is exact.
template <class L>
VORTRACE_DEVICE inline lanes_xy<L> ppush4_lanes(typename L::f X, typename L::f Y,
                                                const time_factors& c, float dt) {
  using F = typename L::f;
  const lanes_xy<L> k1 = displacement<L>(X, Y, c.start, dt);
  F xs = X + 0.5f * k1.x, ys = Y + 0.5f * k1.y;
  F ax = X + k1.x / 6.0f, ay = Y + k1.y / 6.0f;

  const lanes_xy<L> k2 = displacement<L>(xs, ys, c.half, dt);
  xs = X + 0.5f * k2.x;
  ys = Y + 0.5f * k2.y;
  ax = ax + k2.x / 3.0f;
  ay = ay + k2.y / 3.0f;

  const lanes_xy<L> k3 = displacement<L>(xs, ys, c.half, dt);
  xs = X + k3.x;
  ys = Y + k3.y;
  ax = ax + k3.x / 3.0f;
  ay = ay + k3.y / 3.0f;

  const lanes_xy<L> k4 = displacement<L>(xs, ys, c.end, dt);
  return {ax + k4.x / 6.0f, ay + k4.y / 6.0f};
}

// One step of particle i, as one device thread runs it: x[i], y[i] are
// read once, at the start, and xn[i], yn[i] written once, at the end.
VORTRACE_DEVICE inline void ppush1_particle(unsigned i, const float* x, const float* y, float* xn,
                                            float* yn, float t, float dt) {
  const lanes_xy<one_lane> p = ppush1_lanes<one_lane>(x[i], y[i], step_time_factors(t, dt), dt);
  xn[i] = p.x;
  yn[i] = p.y;
}

VORTRACE_DEVICE inline void ppush4_particle(unsigned i, const float* x, const float* y, float* xn,
                                            float* yn, float t, float dt) {
  const lanes_xy<one_lane> p = ppush4_lanes<one_lane>(x[i], y[i], step_time_factors(t, dt), dt);
  xn[i] = p.x;
  yn[i] = p.y;
}

}  // namespace vortrace::kernels
