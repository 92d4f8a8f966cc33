#include <cmath>

#include "dynamics/dynamics.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double four_pi = 12.566370614359172;  // exactly 4 * pi

float single(double v) { return static_cast<float>(v); }

// The time factor cos(pi tau / 2).  It depends on the stage time only, so a
// step computes it three times, not once per particle: the same bits.
double time_factor(double tau) { return std::cos((tau * pi) / 2); }

// The velocity components are single-precision values.  (Held in double
// members, GCC 12's SLP vectorizer at -O2 dropped their rounding.)
struct velocity {
  float u, v;
};

// The field at a single-precision position, with the stage's time factor c.
velocity field(float px, float py, double c) {
  const double ax = (px + 0.5) * four_pi;
  const double ay = (py + 0.5) * four_pi;
  return {single(std::sin(ay) * (std::sin(ax) * c)), single(std::cos(ay) * (std::cos(ax) * c))};
}

}  // namespace

// Every stage position starts again from the start position (X, Y); the
// weighted sum is built in stage order with each partial sum rounded to
// single precision, and each increment is a product divided by 6 or 3.
void cpu_ppush4(int np, const float* x, const float* y, float* xn, float* yn, float t, float dt) {
  const double T = t, H = dt;
  const double c1 = time_factor(T);
  const double c23 = time_factor(T + H * 0.5);
  const double c4 = time_factor(T + H);
  for (int i = 0; i < np; ++i) {
    const double X = x[i], Y = y[i];

    velocity k = field(x[i], y[i], c1);
    float px = single(X + (k.u * 0.5) * H), py = single(Y + (k.v * 0.5) * H);
    float sx = single(X + (k.u * H) / 6), sy = single(Y + (k.v * H) / 6);

    k = field(px, py, c23);
    px = single(X + (k.u * 0.5) * H);
    py = single(Y + (k.v * 0.5) * H);
    sx = single(sx + (k.u * H) / 3);
    sy = single(sy + (k.v * H) / 3);

    k = field(px, py, c23);
    px = single(X + k.u * H);
    py = single(Y + k.v * H);
    sx = single(sx + (k.u * H) / 3);
    sy = single(sy + (k.v * H) / 3);

    k = field(px, py, c4);
    xn[i] = single(sx + (k.u * H) / 6);
    yn[i] = single(sy + (k.v * H) / 6);
  }
}

void cpu_ppush1(int np, const float* x, const float* y, float* xn, float* yn, float t, float dt) {
  const double H = dt;
  const double c = time_factor(t);
  for (int i = 0; i < np; ++i) {
    const velocity k = field(x[i], y[i], c);
    xn[i] = single(x[i] + static_cast<double>(k.u) * H);
    yn[i] = single(y[i] + static_cast<double>(k.v) * H);
  }
}
