#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "device/runtime/runtime.h"
#include "dynamics/dynamics.h"
#include "test_support.h"

using vortrace::test::nearest;

namespace {

constexpr int np = 65536;

TEST(Generator, FirstDrawsFromTheSeedFollowTheMultiplierAndIncrement) {
  lcg_seed(12131);
  const int expected[] = {6885, 12765, 3950, 17152, 26733, 2285,
                          16772, 9258, 1768, 28370, 13843, 5374};
  for (int draw : expected) EXPECT_EQ(lcg_rand(), draw);
}

TEST(Seeding, KnownParticlesAndDrawCountOfTheFullCloud) {
  std::vector<float> x(np), y(np);
  seed_positions(np, x.data(), y.data());
  EXPECT_EQ(x[0], nearest("0.51185644"));
  EXPECT_EQ(y[0], nearest("0.28254035"));
  EXPECT_EQ(x[1], nearest("0.42246774"));
  EXPECT_EQ(y[1], nearest("0.16400647"));
  EXPECT_EQ(x[65535], nearest("0.63219094"));
  EXPECT_EQ(y[65535], nearest("0.25565356"));

  // The cloud took 719882 draws: the next one is the 719883rd from the seed.
  const int next = lcg_rand();
  lcg_seed(12131);
  for (int k = 0; k < 719882; ++k) lcg_rand();
  EXPECT_EQ(next, lcg_rand());
}

TEST(Seeding, EveryParticleLiesInTheDisc) {
  std::vector<float> x(np), y(np);
  seed_positions(np, x.data(), y.data());
  for (int i = 0; i < np; ++i) {
    const double dx = x[i] - 0.5, dy = y[i] - 0.25;
    ASSERT_LE(dx * dx + dy * dy, 0.0576) << "particle " << i;
    ASSERT_TRUE(x[i] >= 0.26f && x[i] <= 0.74f && y[i] >= 0.01f && y[i] <= 0.49f) << i;
  }
}

TEST(Seeding, DeviceModeGivesTheHostModeCloud) {
  std::vector<float> hx(np), hy(np), dx(np), dy(np);
  ASSERT_TRUE(init_particles(0, np, hx.data(), hy.data()));
  void *gx = nullptr, *gy = nullptr;
  ASSERT_EQ(cudaMalloc(&gx, np * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&gy, np * sizeof(float)), cudaSuccess);
  ASSERT_TRUE(init_particles(1, np, static_cast<float*>(gx), static_cast<float*>(gy)));
  cudaMemcpy(dx.data(), gx, np * sizeof(float), cudaMemcpyDeviceToHost);
  cudaMemcpy(dy.data(), gy, np * sizeof(float), cudaMemcpyDeviceToHost);
  EXPECT_EQ(std::memcmp(hx.data(), dx.data(), np * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(hy.data(), dy.data(), np * sizeof(float)), 0);
  cudaFree(gx);
  cudaFree(gy);
}

TEST(Seeding, FailedCopyToTheDeviceIsReported) {
  // Host arrays handed over as device arrays: the copy is refused.
  std::vector<float> x(256), y(256);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(init_particles(1, 256, x.data(), y.data()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot copy the start positions"),
            std::string::npos);
}

TEST(Seeding, NoParticlesDrawNothing) {
  lcg_seed(7);
  EXPECT_TRUE(init_particles(0, 0, nullptr, nullptr));
  EXPECT_TRUE(init_particles(1, -3, nullptr, nullptr));
  const int after = lcg_rand();
  lcg_seed(7);
  EXPECT_EQ(after, lcg_rand());
}

// Particle 0 of the cloud, stepped from t = 0 by the single-precision 0.01.
TEST(HostIntegrators, OneStepOfTheFirstParticle) {
  const float x[] = {nearest("0.51185644")}, y[] = {nearest("0.28254035")};
  float xn[1], yn[1];
  cpu_ppush4(1, x, y, xn, yn, 0.0f, 0.01f);
  EXPECT_EQ(xn[0], nearest("0.51135713"));
  EXPECT_EQ(yn[0], nearest("0.27325514"));
  // Rounding only once at the end, instead of each partial sum, would give this:
  EXPECT_NE(xn[0], nearest("0.51135707"));

  cpu_ppush1(1, x, y, xn, yn, 0.0f, 0.01f);
  EXPECT_EQ(xn[0], nearest("0.51126623"));
  EXPECT_EQ(yn[0], nearest("0.27346647"));
}

// The fourth-order step takes each phase's sine and cosine from one sincos
// call; that is only sound where the C library gives the bits of sin and
// cos.  Phases of the whole window, and a little beyond.
TEST(HostIntegrators, SincosGivesTheBitsOfSinAndCos) {
  constexpr double four_pi = 12.566370614359172;
  for (int k = 0; k <= 200000; ++k) {
    const double phase = (static_cast<float>(-0.1 + 1.2 * k / 200000.0) + 0.5) * four_pi;
    double s, c;
    sincos(phase, &s, &c);
    ASSERT_EQ(s, std::sin(phase)) << phase;
    ASSERT_EQ(c, std::cos(phase)) << phase;
  }
}

// The whole cloud stepped at three times.  The bits are those of this C
// library's sin and cos (glibc 2.36); a rounding of the step's arithmetic
// done differently (a reciprocal for a division, a partial sum kept wide, a
// contraction) changes them.
TEST(HostIntegrators, OneStepOfTheWholeCloudKeepsItsChecksum) {
  std::vector<float> x(np), y(np), xn(np), yn(np);
  seed_positions(np, x.data(), y.data());
  std::uint64_t hash = vortrace::test::checksum_start;
  for (float t : {0.0f, 0.5f, 1.25f}) {
    cpu_ppush4(np, x.data(), y.data(), xn.data(), yn.data(), t, 0.01f);
    hash = vortrace::test::checksum(hash, xn, yn);
  }
  EXPECT_EQ(hash, 0x48f46fa23f227b5bull);
}

TEST(HostIntegrators, ResultDoesNotDependOnWhatTheOutputsHeld) {
  std::vector<float> x(1024), y(1024);
  seed_positions(1024, x.data(), y.data());
  std::vector<float> xa(1024, 7.0f), ya(1024, -1.0f), xb(1024, 0.0f), yb(1024, 1e30f);
  cpu_ppush4(1024, x.data(), y.data(), xa.data(), ya.data(), 0.37f, 0.01f);
  cpu_ppush4(1024, x.data(), y.data(), xb.data(), yb.data(), 0.37f, 0.01f);
  EXPECT_EQ(xa, xb);
  EXPECT_EQ(ya, yb);
}

// Positions on the edges of the unit square and of the cells the step
// groups particles by, and beyond them (not a number, infinities): stepped
// together, each particle gets the bits it gets alone, and every one is
// written.  Under the sanitizers a cell index off the edge shows as an
// access outside its table.
TEST(HostIntegrators, PositionsOnTheEdgesStepAsTheyDoAlone) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> edges{0.0f, -0.0f, 0.0625f, std::nextafter(0.0625f, 0.0f), 0.5f, 0.9375f,
                                 std::nextafter(1.0f, 0.0f), 1.0f, std::nextafter(1.0f, 2.0f), 2.0f, -1.0f,
                                 1e30f, -1e30f, inf, -inf, nan};
  std::vector<float> x, y;
  for (float a : edges) {
    for (float b : edges) {
      x.push_back(a);
      y.push_back(b);
    }
  }
  const int n = static_cast<int>(x.size());
  std::vector<float> xn(x.size(), 7.0f), yn(x.size(), 7.0f);
  cpu_ppush4(n, x.data(), y.data(), xn.data(), yn.data(), 0.25f, 0.01f);
  for (int i = 0; i < n; ++i) {
    float ax = 7.0f, ay = 7.0f;
    cpu_ppush4(1, &x[i], &y[i], &ax, &ay, 0.25f, 0.01f);
    ASSERT_EQ(std::memcmp(&xn[i], &ax, sizeof ax), 0) << "(" << x[i] << ", " << y[i] << ")";
    ASSERT_EQ(std::memcmp(&yn[i], &ay, sizeof ay), 0) << "(" << x[i] << ", " << y[i] << ")";
  }
}

TEST(HostIntegrators, NoParticlesTouchNothing) {
  for (int n : {0, -1, -65536}) {
    cpu_ppush4(n, nullptr, nullptr, nullptr, nullptr, 0.0f, 0.01f);
    cpu_ppush1(n, nullptr, nullptr, nullptr, nullptr, 0.0f, 0.01f);
  }
}

}  // namespace
