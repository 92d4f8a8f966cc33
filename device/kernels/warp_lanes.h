// A warp in vector lanes: the lane type with which the emulated device runs
// the 32 threads of a warp together, as a GPU does.  Emulation only, for
// the source files compiled for AVX2 with FMA (nvcc never sees this).
//
// A value is a GCC vector of 32 floats or doubles; the compiler runs each
// operation as four (or eight) AVX2 operations side by side, which keeps
// the core busy while any one of them waits on its result.  GCC refuses a
// double scalar mixed into a float vector, so no accidental change of
// precision compiles.  The sine and cosine are SLEEF's 8-lane u10 pair,
// the same function, bit for bit, as the scalar one of device_sincos.
#pragma once

#if !defined(__AVX2__) || !defined(__FMA__)
#error "device/kernels/warp_lanes.h is for source files compiled with -mavx2 -mfma"
#endif

#include <immintrin.h>
#include <sleef.h>

#include <cstring>

namespace vortrace::kernels {

inline constexpr int warp_size = 32;

// Anonymous: every function here, and every kernel template instantiated
// with warp_lanes, stays inside its AVX2 translation unit, so the linker
// can never hand AVX2 code to a caller on a CPU without it.
namespace {

struct warp_lanes {
  using f = float __attribute__((vector_size(4 * warp_size)));
  using d = double __attribute__((vector_size(8 * warp_size)));

  static d widen(f v) { return __builtin_convertvector(v, d); }
  static f narrow(d v) { return __builtin_convertvector(v, f); }

  static void sincos(f a, f* s, f* c) {
    constexpr int parts = warp_size / 8;
    __m256 in[parts], sines[parts], cosines[parts];
    std::memcpy(in, &a, sizeof a);
    for (int k = 0; k < parts; ++k) {
      const Sleef___m256_2 r = Sleef_sincosf8_u10avx2(in[k]);
      sines[k] = r.x;
      cosines[k] = r.y;
    }
    std::memcpy(s, sines, sizeof *s);
    std::memcpy(c, cosines, sizeof *c);
  }
};

}  // namespace
}  // namespace vortrace::kernels
