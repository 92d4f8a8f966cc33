// vortrace-bench's results: the statistics, the noise rule, the rank test
// and the JSON rows and comparison, on made-up times with known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/results.h"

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
}

TEST(MannWhitney, ExactPValuesOfSmallSamples) {
  struct p_case {
    std::vector<double> a, b;
    double p;  // counted over every ordering of the ranks
  };
  const p_case cases[] = {
      {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 2.0 / 252},
      {{6, 7, 8, 9, 10}, {1, 2, 3, 4, 5}, 2.0 / 252},
      {{1, 2, 3, 4, 6}, {5, 7, 8, 9, 10}, 4.0 / 252},
      {{1, 3, 5, 7, 9}, {2, 4, 6, 8, 10}, 0.6904761904761905},
      {{1, 2, 3}, {4, 5, 6, 7}, 0.05714285714285714},
  };
  for (const p_case& c : cases) EXPECT_NEAR(vb::mann_whitney_p(c.a, c.b), c.p, 1e-12);
}

TEST(MannWhitney, TiesTakeTheNormalApproximation) {
  EXPECT_DOUBLE_EQ(vb::mann_whitney_p({1, 1, 1}, {1, 1, 1}), 1.0);
  const std::vector<double> low(8, 1.0), high(8, 2.0);
  EXPECT_LT(vb::mann_whitney_p(low, high), 0.001);
}

TEST(Compare, VerdictTakesTheSpreadIntoAccount) {
  const std::vector<double> base{1.00, 1.01, 1.02, 1.03, 1.04};
  EXPECT_EQ(vb::compare_runs(base, {1.10, 1.11, 1.12, 1.13, 1.14}), vb::change::slower);
  EXPECT_EQ(vb::compare_runs(base, {0.90, 0.91, 0.92, 0.93, 0.94}), vb::change::faster);
  // A median 5% higher, but runs that overlap the old ones: noise.
  EXPECT_EQ(vb::compare_runs(base, {0.99, 1.08, 1.02, 1.09, 1.07}), vb::change::within_noise);
  // Two runs each can never reach p < 0.05.
  EXPECT_EQ(vb::compare_runs({1, 1.01}, {2, 2.01}), vb::change::within_noise);
}

TEST(Json, RowHoldsRawTimesStatisticsAndRates) {
  const vb::row_result r{"device", 4, 65536, {0.05, 0.04, 0.06}, 4, 40.0, 0.9, 0.1, false};
  const vb::json j = vb::row_json(r);
  const std::vector<std::string> keys{"mode", "workers", "particles", "runs", "times_s", "min_s",
                                      "median_s", "mean_s", "stddev_s", "max_s",
                                      "ns_per_particle_step", "particle_steps_per_s",
                                      "speedup_over_host", "parallel_efficiency",
                                      "workers_started", "others_busy_processors", "noisy"};
  std::vector<std::string> got;
  for (const auto& item : j.items()) got.push_back(item.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(j["times_s"], vb::json({0.05, 0.04, 0.06}));  // in the order they ran
  EXPECT_DOUBLE_EQ(j["median_s"].get<double>(), 0.05);
  EXPECT_DOUBLE_EQ(j["ns_per_particle_step"].get<double>(), 0.05 / (200.0 * 65536) * 1e9);
  EXPECT_DOUBLE_EQ(j["particle_steps_per_s"].get<double>(), 200.0 * 65536 / 0.05);
  EXPECT_EQ(j["noisy"], true);
  // Rates that do not apply are null, not zero.
  const vb::json host = vb::row_json({"host", 1, 256, {1.0}, 0, 0, 0, 0, false});
  // Runs that agree, beside other processes that took the processors.
  EXPECT_EQ(vb::row_json({"host", 1, 256, {1.0, 1.0, 1.0}, 0, 0, 0, 15, true})["noisy"], true);
  EXPECT_TRUE(host["parallel_efficiency"].is_null());
  EXPECT_TRUE(host["speedup_over_host"].is_null());
}

TEST(Json, DocumentsAreComparedRowByRow) {
  const auto document = [](const std::vector<vb::row_result>& rows) {
    vb::json results = vb::json::array();
    for (const auto& r : rows) results.push_back(vb::row_json(r));
    return vb::json{{"results", results}};
  };
  const vb::json before = document({{"device", 1, 65536, {1.00, 1.01, 1.02, 1.03, 1.04}, 1, 0, 0, 0, false},
                                    {"device", 8, 65536, {0.20, 0.21, 0.22, 0.23, 0.24}, 8, 0, 0, 0, false},
                                    {"host", 1, 65536, {5, 5, 5, 5, 5}, 0, 0, 0, 0, false}});
  const vb::json after = document({{"device", 1, 65536, {0.90, 0.91, 0.92, 0.93, 0.94}, 1, 0, 0, 0, false},
                                   {"device", 8, 65536, {0.30, 0.31, 0.32, 0.33, 0.34}, 8, 0, 0, 0, false},
                                   {"device", 8, 1048576, {3, 3, 3, 3, 3}, 8, 0, 0, 0, false}});
  bool any_slower = false;
  const std::vector<std::string> lines = vb::compare_documents(before, after, any_slower);
  ASSERT_EQ(lines.size(), 2u);  // the rows both have
  EXPECT_NE(lines[0].find("faster"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("slower"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("1.455"), std::string::npos) << lines[1];  // 0.32 / 0.22
  EXPECT_TRUE(any_slower);
  vb::compare_documents(before, before, any_slower);
  EXPECT_FALSE(any_slower);
}

}  // namespace
