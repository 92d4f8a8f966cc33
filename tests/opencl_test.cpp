// The OpenCL kernel against the emulated device, on the machine's OpenCL
// platform (PoCL here).  Both compute the same rounding points; only the
// single-precision sine and cosine differ (the platform's, within the 4 ULP
// that OpenCL allows, against SLEEF's within 1), so the positions agree
// after one step to a few units in the last place, and after a whole run
// as far as the flow lets such differences grow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/opencl_step.h"
#include "device/runtime/runtime.h"
#include "driver/dispatch.h"
#include "driver/time_loop.h"
#include "dynamics/dynamics.h"

namespace vb = vortrace::bench;

namespace {

constexpr int np = 4096;
constexpr float dt = 0.01f;

struct cloud {
  std::vector<float> x, y;
};

cloud seeded() {
  cloud c{std::vector<float>(np), std::vector<float>(np)};
  init_particles(0, np, c.x.data(), c.y.data());
  return c;
}

// The emulated device's positions after steps steps of the run from t = 0.
cloud device_after(int steps) {
  float *x, *y, *xn, *yn;
  if (!alloc_particles(1, np, &x, &y, &xn, &yn) || !init_particles(1, np, x, y)) std::abort();
  particle_arrays a{x, y, xn, yn};
  float t = 0;
  for (int k = 0; k < steps; ++k) {
    ppush(1, np, a.x, a.y, a.xn, a.yn, t, dt);
    swap_ptr(&a.x, &a.xn);
    swap_ptr(&a.y, &a.yn);
    t = t + dt;
  }
  cloud c{std::vector<float>(np), std::vector<float>(np)};
  cudaMemcpy(c.x.data(), a.x, np * sizeof(float), cudaMemcpyDeviceToHost);
  cudaMemcpy(c.y.data(), a.y, np * sizeof(float), cudaMemcpyDeviceToHost);
  free_particles(1, a.x, a.y, a.xn, a.yn);
  return c;
}

// The OpenCL kernel's positions after steps steps, on workers compute units
// with local_size work-items a group; skips the test where there is no
// OpenCL device.
cloud opencl_after(int steps, int workers, int local_size) {
  std::string error;
  const auto s = vb::opencl_step::open(0, workers, local_size, error);
  if (!s) {
    ADD_FAILURE() << error;
    return {};
  }
  const cloud start = seeded();
  EXPECT_TRUE(s->load(np, start.x.data(), start.y.data(), error)) << error;
  float t = 0;
  for (int k = 0; k < steps; ++k) {
    EXPECT_TRUE(s->step(t, dt, error)) << error;
    t = t + dt;
  }
  cloud c{std::vector<float>(np), std::vector<float>(np)};
  EXPECT_TRUE(s->read(c.x.data(), c.y.data(), error)) << error;
  return c;
}

bool have_opencl() {
  std::string error;
  return !vb::opencl_devices(error).empty();
}

// Without an OpenCL platform the test is skipped, unless the build asked
// for every test (the README's test command): then it fails, so that no
// test is lost without a word.
#if defined(VORTRACE_REQUIRE_OPENCL_PLATFORM)
#define NEEDS_OPENCL() \
  if (!have_opencl()) FAIL() << "no OpenCL platform here: tools/setup.sh test installs PoCL"
#else
#define NEEDS_OPENCL() \
  if (!have_opencl()) GTEST_SKIP() << "no OpenCL platform here"
#endif

// The largest difference between two clouds, in units in the last place
// of the device's coordinate, and in absolute terms.
struct difference {
  double ulps = 0, absolute = 0;
};
difference compare(const cloud& a, const cloud& b) {
  difference d;
  for (int i = 0; i < np; ++i) {
    for (const auto& [p, q] : {std::pair{a.x[i], b.x[i]}, std::pair{a.y[i], b.y[i]}}) {
      const double gap = std::fabs(double{p} - q);
      const double ulp = std::nextafter(std::fabs(q), INFINITY) - std::fabs(q);
      d.ulps = std::max(d.ulps, gap / ulp);
      d.absolute = std::max(d.absolute, gap);
    }
  }
  return d;
}

TEST(OpenClKernel, OneStepAgreesWithTheEmulatedDeviceToAFewUnitsInTheLastPlace) {
  NEEDS_OPENCL();
  // A velocity off by 4 ULP moves a displacement of about dt by 4e-9, a
  // fraction of a coordinate's last place (6e-8 at 0.5): the rounding of
  // the five sums may then differ by one unit each.
  const difference d = compare(opencl_after(1, 0, 64), device_after(1));
  EXPECT_LE(d.ulps, 3.0);  // 2 measured
}

TEST(OpenClKernel, WholeRunStaysNearTheEmulatedDevice) {
  NEEDS_OPENCL();
  // 200 steps through a flow that stretches and folds: differences of the
  // last place grow where the cloud is stretched, as between the device
  // and the host, whose check allows 1e-2 for all and 1e-5 for all but 1%.
  const difference d = compare(opencl_after(200, 0, 64), device_after(200));
  EXPECT_LE(d.absolute, 1e-5);  // 4.6e-6 measured, no particle beyond 1e-5
}

TEST(OpenClKernel, SameBitsForEveryWorkerCountAndLocalSize) {
  NEEDS_OPENCL();
  const cloud reference = opencl_after(5, 0, 64);
  for (const auto& [workers, local] : {std::pair{1, 64}, std::pair{3, 32}, std::pair{0, 256}, std::pair{2, 1}}) {
    const cloud c = opencl_after(5, workers, local);
    EXPECT_EQ(c.x, reference.x) << workers << " workers, local size " << local;
    EXPECT_EQ(c.y, reference.y) << workers << " workers, local size " << local;
  }
}

TEST(OpenClKernel, NoSuchDeviceIsSaidSo) {
  NEEDS_OPENCL();
  std::string error;
  EXPECT_EQ(vb::opencl_step::open(999, 0, 64, error), nullptr);
  EXPECT_NE(error.find("no OpenCL device 999"), std::string::npos) << error;
}

}  // namespace
