// vortrace-bench's own judgement, on made-up inputs with known answers: the
// statistics, the noise rule and its processor count, the rank test and
// the comparison's verdicts, its checks of the positions fed faulty clouds,
// and the reading of results files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/checks.h"
#include "bench/json_results.h"
#include "bench/results.h"
#include "bench/sampler.h"

namespace vb = vortrace::bench;

namespace {

TEST(Statistics, KnownTimesGiveKnownFigures) {
  struct statistics_case {
    std::vector<double> seconds;
    double min, median, mean, stddev, max;
  };
  const statistics_case cases[] = {
      {{4, 1, 3, 2}, 1, 2.5, 2.5, std::sqrt(5.0 / 3.0), 4},
      {{0.3, 0.1, 0.2}, 0.1, 0.2, 0.2, 0.1, 0.3},
      {{5}, 5, 5, 5, 0, 5},
  };
  for (const statistics_case& c : cases) {
    const vb::statistics s = vb::summarize(c.seconds);
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.mean, c.mean);
    EXPECT_NEAR(s.stddev, c.stddev, 1e-12);
    EXPECT_DOUBLE_EQ(s.max, c.max);
  }
}

TEST(Statistics, RowIsNoisyWhenHalfItsRunsLieFarFromTheMedian) {
  struct noise_case {
    std::vector<double> seconds;
    bool noisy;
  };
  const noise_case cases[] = {
      {{1, 1.01, 1.02, 1.03, 1.04}, false},
      {{1, 1, 1, 1, 10}, false},         // stray runs alone do not
      {{1, 1, 1, 1.5, 1.6, 1.7}, true},  // half of them do
      {{1, 1.3, 1.1, 1.2, 0.9}, true},   // deviations 0 .1 .1 .2 .2 about 1.1
      {{0.347, 1.541, 0.9, 1.2, 0.5}, true},
      {{1, 1.02, 1.05}, false},
      {{1, 1.2}, true},
      {{7}, false},
      // An even count: the median 1.04 is the mean of the middle two, the
      // deviations' median 0.04 below 5% of it (the upper middle, 1.08,
      // would give 0.08 and a noisy row).
      {{1.5, 1.0, 1.08, 1.0}, false},
  };
  for (const noise_case& c : cases) {
    EXPECT_EQ(vb::is_noisy(c.seconds), c.noisy) << testing::PrintToString(c.seconds);
  }
}

TEST(Statistics, OtherProcessesThatLeaveTooFewProcessorsMakeARowNoisy) {
  EXPECT_FALSE(vb::is_contended(0.2, 15, 15));
  EXPECT_TRUE(vb::is_contended(0.8, 15, 15));
  EXPECT_FALSE(vb::is_contended(8, 4, 15));  // 7 processors to spare
  EXPECT_TRUE(vb::is_contended(8, 8, 15));
  EXPECT_TRUE(vb::is_contended(2, 16, 15));  // more workers than processors
  EXPECT_TRUE(vb::is_contended(0.9, 2, 2));  // the allowed two, not the machine's
}

// The busy time of the allowed processors only, from their own lines.
TEST(Sampler, CountsTheAllowedProcessorsOwnLines) {
  const std::string stat =
      "cpu  1000 0 1000 9000 0 0 0 0 0 0\n"
      "cpu0 100 10 100 900 50 5 5 30 0 0\n"
      "cpu9 200 0 100 900 0 0 0 0 0 0\n"
      "cpu10 400 0 0 900 0 0 0 0 0 0\n"
      "intr 12345\n";
  const auto busy = [&](std::vector<int> cpus) {
    std::istringstream in(stat);
    return vb::busy_seconds(in, cpus, 100);
  };
  EXPECT_DOUBLE_EQ(busy({9, 10}), 7.0);   // 300 + 400 ticks
  EXPECT_DOUBLE_EQ(busy({0}), 2.5);       // user nice system irq softirq steal, not idle or iowait
  EXPECT_DOUBLE_EQ(busy({10, 3}), 4.0);   // a processor without a line counts nothing
  EXPECT_DOUBLE_EQ(vb::others_busy({1.0, 0.5}, {5.0, 2.5}, 2.0), 1.0);  // (4 - 2) / 2
  EXPECT_DOUBLE_EQ(vb::others_busy({1.0, 0.5}, {1.5, 2.5}, 2.0), 0.0);  // never below 0
}

TEST(MannWhitney, KnownPValues) {
  struct p_case {
    std::vector<double> a, b;
    double p;  // exact: counted over every ordering of the ranks; with ties: scipy's asymptotic
  };
  const p_case cases[] = {
      {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 2.0 / 252},
      {{6, 7, 8, 9, 10}, {1, 2, 3, 4, 5}, 2.0 / 252},
      {{1, 2, 3, 4, 6}, {5, 7, 8, 9, 10}, 4.0 / 252},
      {{1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}, 0.6904761904761905},
      {{1, 2, 3}, {4, 5, 6, 7}, 0.05714285714285714},
      {{1, 2}, {1.5}, 1.0},  // twice the smaller tail would pass 1
      {{1, 2, 2, 3, 4}, {2, 3, 5, 5, 6, 7}, 0.06414661873440437},
      {{1, 1, 2, 2, 3, 3, 4}, {3, 4, 4, 5, 5, 6, 7}, 0.006601266578921162},
      {{1, 1, 1, 2, 2, 2}, {2, 2, 2, 3, 3, 3}, 0.02392395144762641},
      {{1, 1, 1}, {1, 1, 1}, 1.0},
  };
  for (const p_case& c : cases) {
    EXPECT_NEAR(vb::mann_whitney_p(c.a, c.b), c.p, 1e-12) << testing::PrintToString(c.a) << testing::PrintToString(c.b);
  }
}

TEST(Compare, TooFewRunsGiveNoVerdictAndSayHowManyWould) {
  EXPECT_DOUBLE_EQ(vb::smallest_p(3, 3), 0.1);
  EXPECT_DOUBLE_EQ(vb::smallest_p(4, 4), 2.0 / 70);
  struct needed_case {
    int kept;
    std::optional<int> runs;
  };
  // One kept run: the exact test would need 40, but past 20 runs a side the
  // normal approximation takes over, and it never reaches 0.05 against one.
  for (const needed_case c : {needed_case{3, 5}, needed_case{4, 4}, needed_case{6, 3}, needed_case{1, std::nullopt}}) {
    EXPECT_EQ(vb::runs_needed(c.kept, 0.05), c.runs) << c.kept << " kept runs";
  }
  EXPECT_EQ(vb::runs_needed(3, 0.1), 4);  // 2 / 35 < 0.1
  const std::vector<double> three{1.00, 1.01, 1.02}, halved{0.50, 0.505, 0.51};
  EXPECT_EQ(vb::judge(three, halved, 0.05), vb::verdict::too_few_runs);
  EXPECT_EQ(vb::judge(three, halved, 0.2), vb::verdict::faster);
  const std::vector<double> four{1.00, 1.01, 1.02, 1.03}, slower{1.10, 1.11, 1.12, 1.13};
  EXPECT_EQ(vb::judge(four, slower, 0.05), vb::verdict::slower);
  EXPECT_EQ(vb::judge(four, {0.99, 1.015, 1.02, 1.04}, 0.05), vb::verdict::same);
  // Six kept runs and two new ones cannot tell even a hundredfold change.
  EXPECT_EQ(vb::judge({1, 1, 1, 1, 1, 1.01}, {100, 101}, 0.05), vb::verdict::too_few_runs);
}

TEST(Compare, RowsAreComparedByNameWithTheGeometricMeanOfTheirRatios) {
  const std::vector<vb::timed_row> before{{"a", {1.00, 1.01, 1.02, 1.03}},
                                          {"b", {1.00, 1.01, 1.02, 1.03}},
                                          {"only-before", {1, 1, 1, 1}}};
  const std::vector<vb::timed_row> after{{"b", {0.500, 0.505, 0.51, 0.515}},   // halved: faster
                                         {"a", {2.00, 2.02, 2.04, 2.06}},      // doubled: slower, not last
                                         {"only-after", {1, 1, 1, 1}}};
  const vb::comparison c = vb::compare(before, after, 0.05);
  ASSERT_EQ(c.rows.size(), 2u);
  EXPECT_EQ(c.rows[0].name, "b");
  EXPECT_EQ(c.rows[0].judged, vb::verdict::faster);
  EXPECT_NEAR(c.rows[0].ratio, 0.5, 1e-12);
  EXPECT_NEAR(c.rows[0].percent, -50, 1e-9);
  EXPECT_EQ(c.rows[1].judged, vb::verdict::slower);
  EXPECT_NEAR(c.rows[1].ratio, 2.0, 1e-12);
  EXPECT_NEAR(c.geometric_mean_ratio, 1.0, 1e-12);  // sqrt(0.5 * 2)
  EXPECT_TRUE(c.any_slower);
  EXPECT_FALSE(c.any_too_few);

  const vb::comparison quick = vb::compare({{"a", {1, 1.01, 1.02}}, {"b", {1, 1.01, 1.02, 1.03}}},
                                           {{"a", {2, 2.02, 2.04}}, {"b", {8, 8.1, 8.2, 8.3}}}, 0.05);
  EXPECT_NEAR(quick.geometric_mean_ratio, std::sqrt(2.0 * (8.15 / 1.015)), 1e-12);
  EXPECT_TRUE(quick.any_too_few);
  EXPECT_TRUE(quick.any_slower);  // b
  EXPECT_EQ(quick.runs_needed, 5);  // against a's 3 kept runs
}

// A cloud of n particles on a line, for the checks.
struct cloud {
  std::vector<float> x, y;
};
cloud line_of(int n) {
  cloud c;
  for (int i = 0; i < n; ++i) {
    c.x.push_back(0.25f + 0.5f * static_cast<float>(i) / static_cast<float>(n));
    c.y.push_back(0.5f);
  }
  return c;
}

std::map<std::string, bool> verdicts(const vb::position_checks& checks) {
  std::map<std::string, bool> v;
  for (const vb::check_result& c : checks.results()) v[c.name] = c.passed;
  return v;
}

// Each check, fed the fault it exists for, fails; fed none, passes.
TEST(Checks, FailForTheFaultEachExistsFor) {
  constexpr int n = 1000;
  const cloud host = line_of(n);
  struct fault_case {
    const char* what;
    void (*spoil)(cloud&);  // made to the device's clouds
    bool loop_too;          // also to the loop's (else only to the 4-worker device row's)
    std::map<std::string, bool> expected;
  };
  const fault_case cases[] = {
      {"none", [](cloud&) {}, true, {{"same_bits", true}, {"near_host", true}}},
      {"one row a last bit off", [](cloud& c) { c.x[7] = std::nextafter(c.x[7], 1.0f); }, false,
       {{"same_bits", false}, {"near_host", true}}},
      {"one particle far from the host", [](cloud& c) { c.y[3] += 0.02f; }, true,
       {{"same_bits", true}, {"near_host", false}}},
      {"2% of particles a little off", [](cloud& c) { for (int i = 0; i < n / 50; ++i) c.x[i] += 1e-4f; }, true,
       {{"same_bits", true}, {"near_host", false}}},
      {"1% of particles a little off: allowed", [](cloud& c) { for (int i = 0; i < n / 100; ++i) c.x[i] += 1e-4f; },
       true, {{"same_bits", true}, {"near_host", true}}},
      {"a position that is not a number", [](cloud& c) { c.x[0] = NAN; }, true,
       {{"same_bits", true}, {"near_host", false}}},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.what);
    vb::position_checks checks({n});
    cloud device = host, spoiled = host;
    c.spoil(spoiled);
    // The loop first: the reference is whichever member of the family ran first.
    const cloud& loop = c.loop_too ? spoiled : host;
    if (!c.loop_too) device = host;
    checks.record(vb::mode::loop, 1, n, loop.x.data(), loop.y.data());
    checks.record(vb::mode::device, 1, n, loop.x.data(), loop.y.data());
    checks.record(vb::mode::device, 4, n, spoiled.x.data(), spoiled.y.data());
    checks.record(vb::mode::host, 1, n, host.x.data(), host.y.data());
    EXPECT_EQ(verdicts(checks), c.expected);
  }
}

TEST(Checks, EachFamilyAndSizeIsCheckedApartAndFailedFramesAreNamed) {
  const cloud a = line_of(256), b = line_of(512);
  cloud off = b;
  off.y[0] += 0.5f;  // the OpenCL kernel's cloud at 512 is wrong
  vb::position_checks checks({256, 512});
  checks.record(vb::mode::device, 2, 256, a.x.data(), a.y.data());
  checks.record(vb::mode::opencl, 2, 512, off.x.data(), off.y.data());
  checks.record(vb::mode::device, 2, 512, b.x.data(), b.y.data());
  checks.record(vb::mode::host, 1, 512, b.x.data(), b.y.data());
  checks.frames_failed(vb::mode::device, 3);
  int failed = 0;
  for (const vb::check_result& c : checks.results()) {
    if (c.passed) continue;
    ++failed;
    EXPECT_TRUE(c.name == "opencl_near_host" || c.name == "frames") << c.name;
    if (c.name == "frames") {
      EXPECT_EQ(c.detail, "frames of device with 3 workers not written");
    } else {
      EXPECT_NE(c.detail.find("(512 particles)"), std::string::npos) << c.detail;
    }
  }
  EXPECT_EQ(failed, 2);
}

// A results file of another shape is refused with what is wrong.
TEST(ResultsFile, OfAnotherShapeIsRefusedWithTheReason) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vortrace-bench-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "a-folder");
  const std::string run = R"({"name": "r", "run_type": "iteration", "real_time": 2.5, "time_unit": "ms"})";
  struct file_case {
    const char* what;
    const char* text;  // null: the folder
    const char* said;
  };
  const std::string one_run = std::string(R"({"benchmarks": [)") + run + "]}";
  const file_case cases[] = {
      {"a folder", nullptr, "is a folder"},
      {"not JSON", "{", "is not JSON"},
      {"an array", "[]", "holds no \"benchmarks\" list"},
      {"the earlier layout", R"({"results": []})", "layout of an earlier vortrace-bench"},
      {"no rows", R"({"benchmarks": []})", "holds no rows"},
      {"an entry that is a number", R"({"benchmarks": [3]})", "entry 0 of \"benchmarks\" is not an object"},
      {"a name that is a number", R"({"benchmarks": [{"name": 3}]})", "is not an object with a string \"name\""},
      {"no real_time", R"({"benchmarks": [{"name": "r", "time_unit": "ms"}]})", "positive finite"},
      {"a real_time of null", R"({"benchmarks": [{"name": "r", "real_time": null, "time_unit": "ms"}]})", "positive finite"},
      {"a real_time that is a string", R"({"benchmarks": [{"name": "r", "real_time": "1", "time_unit": "ms"}]})", "positive finite"},
      {"a negative real_time", R"({"benchmarks": [{"name": "r", "real_time": -1, "time_unit": "ms"}]})", "positive finite"},
      {"a real_time of 0", R"({"benchmarks": [{"name": "r", "real_time": 0, "time_unit": "ms"}]})", "positive finite"},
      {"a real_time of centuries", R"({"benchmarks": [{"name": "r", "real_time": 1e308, "time_unit": "ms"}]})", "positive finite"},
      {"an unknown unit", R"({"benchmarks": [{"name": "r", "real_time": 1, "time_unit": "h"}]})", "time_unit"},
      {"aggregates only", R"({"benchmarks": [{"name": "r_mean", "run_name": "r", "run_type": "aggregate"}]})", "no raw times"},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = (dir / "a-folder").string();
    if (c.text != nullptr) {
      name = (dir / "r.json").string();
      std::ofstream(name) << c.text;
    }
    std::string error;
    EXPECT_FALSE(vb::read_results(name, error).has_value());
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
  std::ofstream(dir / "r.json") << one_run;
  std::string error;
  const auto good = vb::read_results((dir / "r.json").string(), error);
  ASSERT_TRUE(good.has_value()) << error;
  ASSERT_EQ(good->rows.size(), 1u);
  EXPECT_DOUBLE_EQ(good->rows[0].seconds.at(0), 0.0025);  // milliseconds read as seconds
  std::filesystem::remove_all(dir);
}

}  // namespace
