#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device/kernels/kernel_body.h"
#include "device/runtime/runtime.h"
#include "driver/dispatch.h"
#include "driver/time_loop.h"
#include "dynamics/dynamics.h"

namespace {

TEST(SelectDevice, OnlyAFirstArgumentBeginningWithMinusCpuForcesTheHost) {
  struct mode_case {
    int devices;
    std::vector<const char*> args;  // after the program name
    int mode;
  };
  const mode_case cases[] = {
      {1, {}, 1},          {1, {"-gpu"}, 1},   {1, {"-gpuX"}, 1},         {1, {"-cpu"}, 0},
      {1, {"-cpu0"}, 0},   {1, {"-cpuX"}, 0},  {1, {"-CPU"}, 1},          {1, {"-c"}, 1},
      {1, {"-cp"}, 1},     {1, {"cpu"}, 1},    {1, {""}, 1},              {0, {}, 0},
      {0, {"-gpu"}, 0},    {0, {"-cpu"}, 0},   {2, {}, 2},                {1, {"-gpu", "-cpu"}, 1},
      {1, {"-cpu", "-gpu"}, 0},
  };
  for (const mode_case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("vortrace")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    EXPECT_EQ(select_device(c.devices, static_cast<int>(argv.size()) - 1, argv.data()), c.mode)
        << "devices " << c.devices << ", first argument "
        << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(AllocParticles, GivesFourSeparateArraysInEitherMode) {
  for (int mode : {0, 1}) {
    float *x, *y, *xn, *yn;
    ASSERT_TRUE(alloc_particles(mode, 256, &x, &y, &xn, &yn));
    const std::vector<float> ones(256, 1.0f);
    float* arrays[] = {x, y, xn, yn};
    // Apart: no array's 256 floats reach into another's.
    std::vector<std::uintptr_t> starts;
    for (float* a : arrays) starts.push_back(reinterpret_cast<std::uintptr_t>(a));
    std::sort(starts.begin(), starts.end());
    for (std::size_t k = 1; k < starts.size(); ++k) {
      EXPECT_GE(starts[k] - starts[k - 1], 256 * sizeof(float)) << "mode " << mode << ": arrays overlap";
    }
    for (float* a : arrays) {
      ASSERT_NE(a, nullptr);
      // Device arrays take a whole array's copy; host arrays are writable.
      if (mode > 0) {
        EXPECT_EQ(cudaMemcpy(a, ones.data(), 256 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
        cudaFree(a);
      } else {
        a[255] = 1.0f;
        std::free(a);
      }
    }
  }
}

// The time loop with a step of its own that records what it was given and
// writes, into the next positions, the number of the step: each step must
// start from the time at its start, and each frame see the positions the
// step before it has just written.
TEST(TimeLoop, StepsStartAtTheirStartTimeAndFramesSeeTheNewPositions) {
  float a = 0, b = 0, c = 0, d = 0;
  particle_arrays arrays{&a, &b, &c, &d};
  std::vector<float> start_times, printed_times;
  std::vector<int> frames;
  time_loop_hooks hooks;
  hooks.before_step = [&](int step, float t) {
    EXPECT_EQ(step, static_cast<int>(printed_times.size()) + 1);
    printed_times.push_back(t);
  };
  // Each step reads the current positions and writes the other arrays of
  // the two pairs, which then become the current ones.
  hooks.step = [&](const particle_arrays& p, float t, float dt) {
    EXPECT_EQ(dt, 0.01f);
    start_times.push_back(t);
    const bool even = start_times.size() % 2 == 0;
    EXPECT_TRUE(p.x == (even ? &c : &a) && p.xn == (even ? &a : &c)) << "step " << start_times.size();
    EXPECT_TRUE(p.y == (even ? &d : &b) && p.yn == (even ? &b : &d)) << "step " << start_times.size();
    *p.xn = *p.x + 1;
    *p.yn = *p.y - 1;
  };
  hooks.frame = [&](int frame, const particle_arrays& p) {
    EXPECT_EQ(*p.x, 5.0f * static_cast<float>(frame)) << "frame " << frame;
    EXPECT_EQ(*p.y, -5.0f * static_cast<float>(frame)) << "frame " << frame;
    frames.push_back(frame);
  };
  EXPECT_EQ(time_loop(1, 1, arrays, 0.01f, 5, hooks), 200);
  ASSERT_EQ(start_times.size(), 200u);
  float t = 0.0f;
  for (std::size_t k = 0; k < start_times.size(); ++k) {
    EXPECT_EQ(start_times[k], t) << "step " << k + 1;
    EXPECT_EQ(printed_times[k], t) << "step " << k + 1;
    t = t + 0.01f;
  }
  std::vector<int> every_fifth(40);
  for (int k = 0; k < 40; ++k) every_fifth[k] = k + 1;
  EXPECT_EQ(frames, every_fifth);
  EXPECT_EQ(*arrays.x, 200.0f);  // the final positions
}

class Ppush : public testing::Test {
 protected:
  static constexpr int np = 1024;
  void SetUp() override {
    x_.resize(np);
    y_.resize(np);
    seed_positions(np, x_.data(), y_.data());
    for (void** d : {&dx_, &dy_, &dxn_, &dyn_}) ASSERT_EQ(cudaMalloc(d, np * sizeof(float)), cudaSuccess);
    cudaMemcpy(dx_, x_.data(), np * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy(dy_, y_.data(), np * sizeof(float), cudaMemcpyHostToDevice);
  }
  void TearDown() override {
    for (void* d : {dx_, dy_, dxn_, dyn_}) cudaFree(d);
  }
  std::vector<float> from_device(void* d, int n = np) {
    std::vector<float> h(n);
    cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost);
    return h;
  }
  float* f(void* d) { return static_cast<float*>(d); }

  std::vector<float> x_, y_;
  void *dx_ = nullptr, *dy_ = nullptr, *dxn_ = nullptr, *dyn_ = nullptr;
};

TEST_F(Ppush, HostPathIsTheFourthOrderIntegrator) {
  std::vector<float> xn(np), yn(np), xe(np), ye(np);
  ppush(0, np, x_.data(), y_.data(), xn.data(), yn.data(), 0.5f, 0.01f);
  cpu_ppush4(np, x_.data(), y_.data(), xe.data(), ye.data(), 0.5f, 0.01f);
  EXPECT_EQ(xn, xe);
  EXPECT_EQ(yn, ye);
}

TEST_F(Ppush, DevicePathRunsTheKernelForEveryParticle) {
  ppush(1, np, f(dx_), f(dy_), f(dxn_), f(dyn_), 0.5f, 0.01f);
  const auto xn = from_device(dxn_), yn = from_device(dyn_);
  std::vector<float> xe(np), ye(np);
  for (unsigned i = 0; i < np; ++i)
    vortrace::kernels::ppush4_particle(i, x_.data(), y_.data(), xe.data(), ye.data(), 0.5f, 0.01f);
  EXPECT_EQ(xn, xe);
  EXPECT_EQ(yn, ye);
}

TEST_F(Ppush, RefusedLaunchShapeLeavesTheNextPositionsAsTheyWere) {
  // 255 particles make a grid of 0 blocks, which the runtime refuses.
  const std::vector<float> marker(np, -7.0f);
  cudaMemcpy(dxn_, marker.data(), np * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemcpy(dyn_, marker.data(), np * sizeof(float), cudaMemcpyHostToDevice);
  ppush(1, 255, f(dx_), f(dy_), f(dxn_), f(dyn_), 0.0f, 0.01f);
  EXPECT_EQ(from_device(dxn_), marker);
  EXPECT_EQ(from_device(dyn_), marker);
  // Nothing was left pending: the next launch runs normally.
  ppush(1, np, f(dx_), f(dy_), f(dxn_), f(dyn_), 0.0f, 0.01f);
  EXPECT_NE(from_device(dxn_), marker);
}

}  // namespace
