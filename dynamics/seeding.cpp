#include <cstdio>
#include <cstdlib>

#include "device/runtime/runtime.h"
#include "dynamics/dynamics.h"

namespace {

thread_local std::uint32_t lcg_state;

// The generator has the constants of the Microsoft C runtime's rand(), a
// well-known linear congruential generator (multiplier 214013, increment
// 2531011, draws of bits 16 to 30); the cloud depends on exactly this rule.
// The seed is the program's own.
constexpr std::uint32_t seed = 12131;
constexpr std::uint32_t multiplier = 214013u, increment = 2531011u;
constexpr double draw_scale = 32767.0;  // maps a 15-bit draw onto [0, 1]
constexpr double centre_x = 0.5, centre_y = 0.25;
constexpr double radius_squared = 0.0576;  // radius 0.24

}  // namespace

void lcg_seed(std::uint32_t s) { lcg_state = s; }

int lcg_rand() {
  lcg_state = lcg_state * multiplier + increment;
  return static_cast<int>((lcg_state >> 16) & 0x7FFF);
}

void seed_positions(int np, float* x, float* y) {
  lcg_seed(seed);
  for (int i = 0; i < np; ++i) {
    for (;;) {
      const int rx = lcg_rand();
      const int ry = lcg_rand();
      const float xc = static_cast<float>(rx / draw_scale);
      const float yc = static_cast<float>(ry / draw_scale);
      const double d = (xc - centre_x) * (xc - centre_x) + (yc - centre_y) * (yc - centre_y);
      if (d <= radius_squared) {
        x[i] = xc;
        y[i] = yc;
        break;
      }
    }
  }
}

bool init_particles(int use_gpu, int np, float* x, float* y) {
  if (np <= 0) return true;
  if (use_gpu <= 0) {
    seed_positions(np, x, y);
    return true;
  }
  const std::size_t bytes = static_cast<std::size_t>(np) * sizeof(float);
  float* const sx = static_cast<float*>(std::malloc(bytes));
  float* const sy = static_cast<float*>(std::malloc(bytes));
  bool ok = sx != nullptr && sy != nullptr;
  if (!ok) {
    std::fprintf(stderr, "vortrace: cannot allocate the start positions (2 x %zu bytes)\n", bytes);
  } else {
    seed_positions(np, sx, sy);
    cudaError_t status = cudaMemcpy(x, sx, bytes, cudaMemcpyHostToDevice);
    if (status == cudaSuccess) status = cudaMemcpy(y, sy, bytes, cudaMemcpyHostToDevice);
    if (status != cudaSuccess) {
      std::fprintf(stderr, "vortrace: cannot copy the start positions to the device: %s\n",
                   cudaGetErrorString(status));
      ok = false;
    }
  }
  std::free(sx);
  std::free(sy);
  return ok;
}
