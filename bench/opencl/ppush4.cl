// The device step, one classical fourth-order Runge-Kutta step of one
// particle per work-item, as an OpenCL C kernel: the arithmetic of
// device/kernels/kernel_body.h transcribed, rounding point for rounding point.
// Every stored value is single precision; the phases and the four-factor
// velocity products are formed in double precision and rounded once; the
// divisions by 3 and 6 are true single-precision divisions (the host builds
// this with -cl-fp32-correctly-rounded-divide-sqrt where the device offers
// it, never with -cl-fast-relaxed-math).  Only the sine and cosine differ
// from the emulated device's: the kernel's own (own_sincos), whose results
// lie within the same check of the host's.  Its functions are always
// inlined: a call left in the kernel keeps a CPU platform (PoCL) from
// running a work-group's work-items in vector lanes, and the platform's
// own sin and cos call an argument reduction it never inlines.
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL FP_CONTRACT OFF

#define PI 3.141592653589793
#define FOUR_PI 12.566370614359172

// sin and cos of a >= 0 (below 2^23 / (4/pi)), inlined so that the
// work-item loop vectorizes: a = j pi/4 + r, |r| <= pi/4, with pi/4 in
// three parts whose products with j are exact (Cody and Waite), then the
// minimax polynomials of the Cephes library's sinf and cosf.
__attribute__((always_inline)) float2 own_sincos(float a) {
  int j = (int)(a * 1.27323954473516f);
  j += j & 1;
  const float y = (float)j;
  const float r = ((a - y * 0.78515625f) - y * 2.4187564849853515625e-4f) - y * 3.77489497744594108e-8f;
  const float z = r * r;
  const float sp = ((-1.9515295891e-4f * z + 8.3321608736e-3f) * z - 1.6666654611e-1f) * z * r + r;
  const float cp = ((2.443315711809948e-5f * z - 1.388731625493765e-3f) * z + 4.166664568298827e-2f) * z * z -
                   0.5f * z + 1.0f;
  const int q = (j >> 1) & 3;
  const float s = (q & 1) ? cp : sp, c = (q & 1) ? sp : cp;
  return (float2)(q >= 2 ? -s : s, (q == 1 || q == 2) ? -c : c);
}

// cos(pi tau / 2): the phase is rounded to single precision before the halving.
__attribute__((always_inline)) float time_factor(double tau) { return own_sincos((float)(tau * PI) / 2.0f).y; }

// The displacement over one step dt of a particle at (p, q), with the time
// factor c of the stage.
__attribute__((always_inline)) float2 displacement(float p, float q, float c, float dt) {
  const float ap = (float)(((double)p + 0.5) * FOUR_PI);
  const float aq = (float)(((double)q + 0.5) * FOUR_PI);
  const float2 sc_p = own_sincos(ap), sc_q = own_sincos(aq);
  const float sin_p = sc_p.x, cos_p = sc_p.y, sin_q = sc_q.x, cos_q = sc_q.y;
  const double cd = c, dtd = dt;
  return (float2)((float)(((cd * sin_p) * sin_q) * dtd), (float)(((cd * cos_p) * cos_q) * dtd));
}

__kernel void gpu_ppush4(__global const float* x, __global const float* y, __global float* xn,
                         __global float* yn, float t, float dt) {
  const size_t i = get_global_id(0);
  const float X = x[i], Y = y[i];
  // The stage times t + dt/2 and t + dt are double-precision sums.
  const float c_start = time_factor(t), c_half = time_factor(t + 0.5 * dt);
  const float c_end = time_factor((double)t + dt);

  const float2 k1 = displacement(X, Y, c_start, dt);
  float xs = X + 0.5f * k1.x, ys = Y + 0.5f * k1.y;
  float ax = X + k1.x / 6.0f, ay = Y + k1.y / 6.0f;

  const float2 k2 = displacement(xs, ys, c_half, dt);
  xs = X + 0.5f * k2.x;
  ys = Y + 0.5f * k2.y;
  ax = ax + k2.x / 3.0f;
  ay = ay + k2.y / 3.0f;

  const float2 k3 = displacement(xs, ys, c_half, dt);
  xs = X + k3.x;
  ys = Y + k3.y;
  ax = ax + k3.x / 3.0f;
  ay = ay + k3.y / 3.0f;

  const float2 k4 = displacement(xs, ys, c_end, dt);
  xn[i] = ax + k4.x / 6.0f;
  yn[i] = ay + k4.y / 6.0f;
}
