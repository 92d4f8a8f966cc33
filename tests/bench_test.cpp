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
#include "bench/measure.h"
#include "bench/options.h"
#include "bench/report.h"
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


// Made-up runs, as the library would report them: name, seconds of each run.
using library_run = benchmark::BenchmarkReporter::Run;
std::vector<library_run> made_up_runs(const std::vector<std::pair<std::string, std::vector<double>>>& rows) {
  std::vector<library_run> runs;
  std::int64_t family = 0;
  for (const auto& [name, seconds] : rows) {
    for (std::size_t k = 0; k < seconds.size(); ++k) {
      library_run r;
      r.run_name.function_name = name;
      r.run_name.iterations = "iterations:1";
      r.run_name.time_type = "manual_time";
      r.family_index = family;
      r.per_family_instance_index = 0;
      r.repetition_index = static_cast<std::int64_t>(k);
      r.repetitions = static_cast<std::int64_t>(seconds.size());
      r.iterations = 1;
      r.time_unit = benchmark::kMillisecond;
      r.real_accumulated_time = seconds[k];  // the library keeps seconds
      r.cpu_accumulated_time = seconds[k];
      r.counters["steps"] = 200;
      r.counters["workers_started"] = std::stoi(name.substr(name.find(':') + 1));
      r.counters["others_busy_processors"] = 0;
      r.counters["process_cpu_seconds"] = seconds[k];
      runs.push_back(r);
    }
    ++family;
  }
  return runs;
}

// Every figure a user reads, from made-up runs whose figures are worked out
// by hand: 1000 particles, 200 steps.
//   host 1.98, 2.00, 2.02 s: median 2.00
//   floor 0.5: the host takes 4.00 times its floor
//   device on 1: 0.4 s: speed-up 2.00 / 0.4 = 5.00, efficiency 100%,
//     0.4 / (200 * 1000) s = 2000 ns a particle and step, 500000 a second
//   device on 4: 0.125 s: speed-up 16.00, efficiency 0.4 / (4 * 0.125) = 80%,
//     over the bound's 0.1 s: 1.250
//   loop on 1: 0.8, 1.0, 1.2: its deviations 0.2, 0, 0.2 from the median
//     1.0 make a spread of 20%: noisy
//   launch on 2: 0.0018, 0.002, 0.0024 s over 200 launches: 10.0 us a
//     launch (9.0 to 12.0), noisy (a spread of 10%), 10 times the
//     fork-join floor's 0.0002 s over 200 rounds, 1.00 us (0.75 to 1.25)
TEST(Report, EveryFigureFromMadeUpRunsHasItsHandWorkedValue) {
  const std::vector<library_run> runs = made_up_runs({{"host/workers:1/particles:1000", {1.98, 2.00, 2.02}},
                                              {"floor/workers:1/particles:1000", {0.5, 0.5, 0.5}},
                                              {"device/workers:1/particles:1000", {0.4, 0.4, 0.4}},
                                              {"device/workers:4/particles:1000", {0.125, 0.125, 0.125}},
                                              {"loop/workers:1/particles:1000", {0.8, 1.0, 1.2}},
                                              {"bound/workers:4/particles:1000", {0.1, 0.1, 0.1}},
                                              {"launch/workers:2/particles:1000", {0.0018, 0.002, 0.0024}},
                                              {"fork-join/workers:2/particles:1000", {0.00015, 0.0002, 0.00025}}});
  const std::vector<vb::result_row> rows = vb::rows_of(runs);
  ASSERT_EQ(rows.size(), 8u);
  vb::options o;
  o.particles = {1000};
  o.runs = 3;
  const vb::json context = vb::machine_context();
  const std::vector<vb::check_result> checks;
  const vb::report report{o, context, runs, rows, checks};

  const auto text_of = [&](std::unique_ptr<vb::reporter> (*make)(std::FILE*)) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* to = open_memstream(&buffer, &size);
    make(to)->write(report);
    std::fclose(to);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  };
  const std::string table = text_of(vb::table_reporter);
  for (const char* line : {
           "host              1      1.98         2      2.02  10000.00     1.00x           -          -         -\n",
           "device            1       0.4       0.4       0.4   2000.00     5.00x        100%          -         -\n",
           "device            4     0.125     0.125     0.125    625.00    16.00x         80%      1.250         -\n",
           "loop              1       0.8         1       1.2   5000.00     2.00x        100%          -         -  "
           "~ noisy\n",
           "launch            2    0.0018     0.002    0.0024         -         -           -          -     10.00  "
           "~ noisy\n",
           "an empty launch over 1000 particles on  2 workers takes 10.0 us (9.0 to 12.0), 10.0 times the "
           "fork-join floor\n",
           "the machine's fork-join floor on  2 workers takes 1.00 us (0.75 to 1.25)\n",
           "the host path takes 4.00 times its floor\n",
           "device on  4 workers takes 1.25 times bound\n",
           "noisy rows, to be re-run on a quieter machine: loop 1, launch 2, fork-join 2\n"}) {
    EXPECT_NE(table.find(line), std::string::npos) << "no line\n" << line << "in\n" << table;
  }

  const std::string csv = text_of(vb::csv_reporter);
  for (const char* line : {
           "mode,workers,particles,runs,min_s,median_s,mean_s,stddev_s,max_s,noisy,ns_per_particle_step,"
           "particle_steps_per_s,speedup_over_host,parallel_efficiency,time_over_bound,us_per_launch,"
           "workers_started\n",
           "host,1,1000,3,1.980000,2.000000,2.000000,0.020000,2.020000,no,10000.000000,100000.000000,1.000000,,,,1\n",
           "device,4,1000,3,0.125000,0.125000,0.125000,0.000000,0.125000,no,625.000000,1600000.000000,16.000000,"
           "0.800000,1.250000,,4\n",
           "loop,1,1000,3,0.800000,1.000000,1.000000,0.200000,1.200000,yes,5000.000000,200000.000000,2.000000,"
           "1.000000,,,1\n",
           "launch,2,1000,3,0.001800,0.002000,0.002067,0.000306,0.002400,yes,,,,,,10.000000,2\n"}) {
    EXPECT_NE(csv.find(line), std::string::npos) << "no line\n" << line << "in\n" << csv;
  }

  // The JSON: times in milliseconds, the rows under their own names, our
  // figures on the aggregates.
  const vb::json document = vb::json::parse(vb::results_json(context, runs, rows, checks));
  std::map<std::string, vb::json> entries;
  for (const vb::json& e : document["benchmarks"]) entries[e["name"].get<std::string>()] = e;
  const vb::json& device = entries.at("device/workers:4/particles:1000_median");
  EXPECT_EQ(device["time_unit"], "ms");
  EXPECT_DOUBLE_EQ(device["real_time"].get<double>(), 125.0);
  EXPECT_DOUBLE_EQ(device["speedup_over_host"].get<double>(), 16.0);
  EXPECT_DOUBLE_EQ(device["parallel_efficiency"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(device["time_over_bound"].get<double>(), 1.25);
  EXPECT_DOUBLE_EQ(device["ns_per_particle_step"].get<double>(), 625.0);
  EXPECT_EQ(device["noisy"].get<double>(), 0);
  EXPECT_EQ(entries.at("loop/workers:1/particles:1000_median")["noisy"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(entries.at("launch/workers:2/particles:1000_median")["us_per_launch"].get<double>(), 10.0);
  std::vector<double> host_runs;
  for (const vb::json& e : document["benchmarks"]) {
    if (e["name"] == "host/workers:1/particles:1000" && e["run_type"] == "iteration") {
      host_runs.push_back(e["real_time"].get<double>());
    }
  }
  ASSERT_EQ(host_runs.size(), 3u);
  EXPECT_DOUBLE_EQ(host_runs[0], 1980.0);
  EXPECT_DOUBLE_EQ(host_runs[2], 2020.0);
  EXPECT_FALSE(entries.at("host/workers:1/particles:1000_median").contains("parallel_efficiency"));
  EXPECT_DOUBLE_EQ(entries.at("host/workers:1/particles:1000_min")["real_time"].get<double>(), 1980.0);
  EXPECT_DOUBLE_EQ(entries.at("host/workers:1/particles:1000_max")["real_time"].get<double>(), 2020.0);
}

// Times in every unit read back as the same seconds; times no run can
// take are refused.
TEST(ResultsFile, TimesInEveryUnitAndTimesNoRunTakes) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("units-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file_of = [&](const std::string& entries) {
    const std::string name = (dir / "r.json").string();
    std::ofstream(name) << R"({"benchmarks": [)" << entries << "]}";
    return name;
  };
  struct unit_case {
    double time;
    const char* unit;
  };
  for (const unit_case c : {unit_case{1.5e9, "ns"}, unit_case{1.5e6, "us"}, unit_case{1500, "ms"}, unit_case{1.5, "s"}}) {
    std::string error;
    const auto kept = vb::read_results(
        file_of(R"({"name": "a/iterations:1/process_time/manual_time", "run_type": "iteration", "real_time": )" +
                std::to_string(c.time) + R"(, "time_unit": ")" + c.unit + R"("})"),
        error);
    ASSERT_TRUE(kept.has_value()) << c.unit << ": " << error;
    EXPECT_EQ(kept->rows[0].name, "a") << "the library's own parts of a name are left out";
    EXPECT_DOUBLE_EQ(kept->rows[0].seconds[0], 1.5) << c.unit;
  }
  // A statistic the library could not compute, as it writes it.
  {
    std::string error;
    const auto kept = vb::read_results(
        file_of(R"({"name": "a", "run_type": "iteration", "real_time": 1, "time_unit": "ms", "x": NaN},)"
                R"({"name": "a_cv", "run_name": "a", "run_type": "aggregate", "others_busy_processors": NaN})"),
        error);
    EXPECT_TRUE(kept.has_value()) << error;
  }
  for (const char* time : {"5e-324", "0.0000001", "1e13", "-1", "0"}) {
    std::string error;
    EXPECT_FALSE(vb::read_results(file_of(std::string(R"({"name": "a", "run_type": "iteration", "real_time": )") +
                                          time + R"(, "time_unit": "ms"})"),
                                  error)
                     .has_value())
        << time;
    EXPECT_NE(error.find("positive finite number"), std::string::npos) << error;
  }
  std::filesystem::remove_all(dir);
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
  // What each family's same-bits check says when it passes.
  std::map<std::string, std::string> said;
  for (const vb::check_result& c : checks.results()) said[c.name] += c.detail + "|";
  EXPECT_EQ(said["same_bits"],
            "the kernel's positions are the same bits for every worker count, loop and bound (256 particles)|"
            "the kernel's positions are the same bits for every worker count, loop and bound (512 particles)|");
  EXPECT_EQ(said["opencl_same_bits"],
            "the OpenCL kernel's positions are the same bits for every worker count (512 particles)|");
}

// The bound's cloud is checked with the device's: a bound that stepped
// fewer particles, or other ones, fails the same-bits check.
TEST(Checks, TheBoundIsCheckedWithTheDevice) {
  const cloud device = line_of(256);
  cloud bound = device;
  bound.x[255] += 1e-3f;  // its last slice short of a step
  vb::position_checks checks({256});
  checks.record(vb::mode::device, 2, 256, device.x.data(), device.y.data());
  checks.record(vb::mode::bound, 2, 256, bound.x.data(), bound.y.data());
  const auto v = verdicts(checks);
  EXPECT_FALSE(v.at("same_bits"));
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
