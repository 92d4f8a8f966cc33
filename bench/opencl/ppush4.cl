// The device step, one classical fourth-order Runge-Kutta step of one
// particle per work-item, as an OpenCL C kernel: the arithmetic of
// device/kernels/kernel_body.h transcribed, rounding point for rounding point.
// Every stored value is single precision; the phases and the four-factor
// velocity products are formed in double precision and rounded once; the
// divisions by 3 and 6 are true single-precision divisions (the host builds
// this with -cl-fp32-correctly-rounded-divide-sqrt where the device offers
// it, never with -cl-fast-relaxed-math).  Only the sine and cosine are the
// platform's own single-precision ones, not the emulated device's.
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL FP_CONTRACT OFF

#define PI 3.141592653589793
#define FOUR_PI 12.566370614359172

// cos(pi tau / 2): the phase is rounded to single precision before the halving.
float time_factor(double tau) { return cos((float)(tau * PI) / 2.0f); }

// The displacement over one step dt of a particle at (p, q), with the time
// factor c of the stage.
float2 displacement(float p, float q, float c, float dt) {
  const float ap = (float)(((double)p + 0.5) * FOUR_PI);
  const float aq = (float)(((double)q + 0.5) * FOUR_PI);
  float cos_p, cos_q;
  const float sin_p = sincos(ap, &cos_p);
  const float sin_q = sincos(aq, &cos_q);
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
