#include <array>
#include <cmath>
#include <new>
#include <vector>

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

// Particles go through the fourth-order step in batches, one stage at a
// time: first every sine and cosine of the stage, then the arithmetic.  The
// calls of a batch are independent of each other, so the processor
// overlaps them, and the arithmetic no longer waits on each call.  Each
// particle's arithmetic is the same as alone.
constexpr int batch = 8;

struct batch_field {
  float u[batch], v[batch];
};

// The field at (px[j], py[j]) for j < n.  sincos gives the same bits as sin
// and cos apart in the C library (a test checks it); one call does both.
void field_batch(int n, const float* px, const float* py, double c, batch_field& f) {
  double sx[batch], cx[batch], sy[batch], cy[batch];
  for (int j = 0; j < n; ++j) {
    sincos((px[j] + 0.5) * four_pi, &sx[j], &cx[j]);
    sincos((py[j] + 0.5) * four_pi, &sy[j], &cy[j]);
  }
  for (int j = 0; j < n; ++j) {
    f.u[j] = single(sy[j] * (sx[j] * c));
    f.v[j] = single(cy[j] * (cx[j] * c));
  }
}

// The order in which a step visits the particles: grouped by cells of
// 1/16 x 1/16.  Within a cell both phases (x + 0.5) 4 pi and (y + 0.5) 4 pi
// lie in one octant, and the C library's sine and cosine branch on the
// octant of their argument, so grouped, the branches repeat from one call
// to the next and the processor predicts them.  The positions are the same
// in any order.  Without memory for the order, the array order serves (an
// empty result).
std::vector<int> visiting_order(int np, const float* x, const float* y) {
  constexpr int cells = 16;
  const auto cell = [](float c) {
    // The product is exact; converting a non-negative one truncates it to
    // its floor.  Cells outside 0 .. 15 (and NaN) go to the nearest edge.
    const float k = c * cells;
    return k >= cells ? cells - 1 : (k >= 0 ? static_cast<int>(k) : 0);
  };
  const auto key = [&](int i) { return cell(x[i]) * cells + cell(y[i]); };
  std::vector<int> order;
  try {
    order.resize(static_cast<std::size_t>(np));
  } catch (const std::bad_alloc&) {
    return {};
  }
  std::array<int, cells * cells + 1> start{};
  for (int i = 0; i < np; ++i) ++start[key(i) + 1];
  for (int k = 0; k < cells * cells; ++k) start[k + 1] += start[k];
  for (int i = 0; i < np; ++i) order[start[key(i)]++] = i;
  return order;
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
  const std::vector<int> order = np > 0 ? visiting_order(np, x, y) : std::vector<int>{};
  const auto particle = [&](int k) { return order.empty() ? k : order[k]; };
  for (int first = 0; first < np; first += batch) {
    const int n = np - first < batch ? np - first : batch;
    int index[batch];
    float X[batch], Y[batch], px[batch], py[batch], sx[batch], sy[batch];
    for (int j = 0; j < n; ++j) {
      index[j] = particle(first + j);
      X[j] = x[index[j]];
      Y[j] = y[index[j]];
    }
    // In cell order the particles lie all over the arrays, and each load
    // would miss the cache; the next batch is fetched while this one is
    // computed.
    for (int j = first + batch; j < first + 2 * batch && j < np; ++j) {
      const int next = particle(j);
      __builtin_prefetch(&x[next]);
      __builtin_prefetch(&y[next]);
      __builtin_prefetch(&xn[next], 1);
      __builtin_prefetch(&yn[next], 1);
    }
    batch_field k;

    field_batch(n, X, Y, c1, k);
    for (int j = 0; j < n; ++j) {
      px[j] = single(X[j] + (k.u[j] * 0.5) * H);
      py[j] = single(Y[j] + (k.v[j] * 0.5) * H);
      sx[j] = single(X[j] + (k.u[j] * H) / 6);
      sy[j] = single(Y[j] + (k.v[j] * H) / 6);
    }
    field_batch(n, px, py, c23, k);
    for (int j = 0; j < n; ++j) {
      px[j] = single(X[j] + (k.u[j] * 0.5) * H);
      py[j] = single(Y[j] + (k.v[j] * 0.5) * H);
      sx[j] = single(sx[j] + (k.u[j] * H) / 3);
      sy[j] = single(sy[j] + (k.v[j] * H) / 3);
    }
    field_batch(n, px, py, c23, k);
    for (int j = 0; j < n; ++j) {
      px[j] = single(X[j] + k.u[j] * H);
      py[j] = single(Y[j] + k.v[j] * H);
      sx[j] = single(sx[j] + (k.u[j] * H) / 3);
      sy[j] = single(sy[j] + (k.v[j] * H) / 3);
    }
    field_batch(n, px, py, c4, k);
    for (int j = 0; j < n; ++j) {
      xn[index[j]] = single(sx[j] + (k.u[j] * H) / 6);
      yn[index[j]] = single(sy[j] + (k.v[j] * H) / 6);
    }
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
