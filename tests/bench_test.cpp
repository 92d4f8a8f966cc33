// vortrace-bench's own judgement, on made-up inputs with known answers: the
// statistics, the noise rule and its processor count, the figures and the
// results file made of the library's runs, and its checks of the positions
// fed faulty clouds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/checks.h"
#include "bench/figures.h"
#include "bench/modes.h"
#include "bench/options.h"
#include "bench/reference_loops.h"
#include "bench/report.h"
#include "bench/sampler.h"
#include "bench/sweep.h"

namespace vb = vortrace::bench;
using json = nlohmann::json;

namespace {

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
    EXPECT_EQ(vb::is_noisy(vb::spread(c.seconds), false), c.noisy) << testing::PrintToString(c.seconds);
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
}

// Made-up runs, as the library would report them: mode, workers, seconds
// of each run, at 1000 particles; others keep no processor busy.
using library_run = benchmark::BenchmarkReporter::Run;
struct made_up_row {
  const char* mode;
  int workers;
  std::vector<double> seconds;
};
std::vector<library_run> made_up_runs(const std::vector<made_up_row>& rows) {
  std::vector<library_run> runs;
  for (const made_up_row& row : rows) {
    for (std::size_t k = 0; k < row.seconds.size(); ++k) {
      library_run r;
      r.run_name.function_name = row.mode;
      r.run_name.args = "workers:" + std::to_string(row.workers) + "/particles:1000";
      r.run_name.time_type = "manual_time";
      r.repetition_index = static_cast<std::int64_t>(k);
      r.repetitions = static_cast<std::int64_t>(row.seconds.size());
      r.iterations = 1;
      r.time_unit = benchmark::kMillisecond;
      r.real_accumulated_time = row.seconds[k];  // the library keeps seconds
      r.cpu_accumulated_time = row.seconds[k];
      r.counters["workers"] = row.workers;
      r.counters["particles"] = 1000;
      r.counters["steps"] = 200;
      r.counters["workers_started"] = row.workers;
      r.counters["allowed_busy_s"] = row.seconds[k];
      r.counters["wall_s"] = row.seconds[k];
      r.counters["process_cpu_s"] = row.seconds[k];
      r.counters["others_busy"] = 0;
      runs.push_back(r);
    }
    // The library's statistics of the row, as it reports them after its
    // runs: seconds as real_accumulated_time, the spread a ratio.
    std::vector<double> sorted = row.seconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n < 2) continue;
    const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    double mean = 0, squares = 0;
    for (double t : sorted) mean += t / static_cast<double>(n);
    for (double t : sorted) squares += (t - mean) * (t - mean);
    const std::pair<const char*, double> statistics[] = {
        {"median", median}, {"mean", mean}, {"stddev", std::sqrt(squares / static_cast<double>(n - 1))},
        {"min", sorted.front()}, {"max", sorted.back()}, {"spread", vb::spread(row.seconds)}};
    for (const auto& [name, value] : statistics) {
      library_run a = runs.back();
      a.run_type = library_run::RT_Aggregate;
      a.aggregate_name = name;
      a.real_accumulated_time = a.cpu_accumulated_time = value;
      runs.push_back(a);
    }
  }
  return runs;
}

vb::options options_of(std::vector<vb::mode> modes) {
  vb::options o;
  o.particles = {1000};
  o.runs = 3;
  o.modes = std::move(modes);
  return o;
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
  const std::vector<library_run> runs = made_up_runs({{"host", 1, {1.98, 2.00, 2.02}},
                                                      {"floor", 1, {0.5, 0.5, 0.5}},
                                                      {"device", 1, {0.4, 0.4, 0.4}},
                                                      {"device", 4, {0.125, 0.125, 0.125}},
                                                      {"loop", 1, {0.8, 1.0, 1.2}},
                                                      {"bound", 4, {0.1, 0.1, 0.1}},
                                                      {"launch", 2, {0.0018, 0.002, 0.0024}},
                                                      {"fork-join", 2, {0.00015, 0.0002, 0.00025}}});
  const vb::options o = options_of({vb::mode::host, vb::mode::floor, vb::mode::device, vb::mode::loop,
                                    vb::mode::bound, vb::mode::launch, vb::mode::fork_join});
  const std::vector<vb::result_row> rows = vb::rows_of(runs, o, 64);
  ASSERT_EQ(rows.size(), 8u);
  const std::vector<vb::check_result> checks;
  const vb::report report{o, rows, checks};

  const auto text_of = [&](void (*print)(std::FILE*, const vb::report&)) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* to = open_memstream(&buffer, &size);
    print(to, report);
    std::fclose(to);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  };
  const std::string table = text_of(vb::print_table);
  for (const char* line : {
           "host/workers:1/particles:1000/manual_time           1.98         2      2.02  10000.00     1.00x           -   "
           "       -         -\n",
           "device/workers:1/particles:1000/manual_time          0.4       0.4       0.4   2000.00     5.00x        100%   "
           "       -         -\n",
           "device/workers:4/particles:1000/manual_time        0.125     0.125     0.125    625.00    16.00x         80%   "
           "   1.250         -\n",
           "loop/workers:1/particles:1000/manual_time            0.8         1       1.2   5000.00     2.00x        100%   "
           "       -         -  ~ noisy\n",
           "launch/workers:2/particles:1000/manual_time       0.0018     0.002    0.0024         -         -           -   "
           "       -     10.00  ~ noisy\n",
           "launch on  2 workers takes 10.00 us a launch (9.00 to 12.00), 10.00 times fork-join\n",
           "fork-join on  2 workers takes 1.00 us a launch (0.75 to 1.25)\n",
           "host on  1 worker takes 4.00 times floor\n",
           "device on  4 workers takes 1.25 times bound\n",
           "noisy rows, to be re-run on a quieter machine: --benchmark_filter='^(loop/workers:1/particles:1000/manual_time|"
           "launch/workers:2/particles:1000/manual_time|fork-join/workers:2/particles:1000/manual_time)$'\n"}) {
    EXPECT_NE(table.find(line), std::string::npos) << "no line\n" << line << "in\n" << table;
  }

  // The peers' ratios are the device rows' alone.
  std::size_t device_lines = 0;
  for (std::size_t at = 0; (at = table.find("\ndevice on ", at)) != std::string::npos; ++at) ++device_lines;
  EXPECT_EQ(device_lines, 2u) << table;  // on 1 worker against loop, on 4 against bound

  const std::string csv = text_of(vb::print_csv);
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

  // The results file: times in milliseconds, the rows under their own
  // names, our figures on every entry of a row.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vortrace-results-" + std::to_string(getpid()) + ".json");
  ASSERT_TRUE(vb::write_results({file.string(), "json"}, runs, rows, false));
  std::ifstream in(file);
  const json document = json::parse(in);
  std::filesystem::remove(file);
  std::map<std::string, std::vector<json>> entries;
  for (const json& e : document["benchmarks"]) {
    if (e["run_type"] == "iteration") entries[e["name"].get<std::string>()].push_back(e);
  }
  ASSERT_EQ(entries.size(), 8u);  // no name of the library's own parts
  const json& device = entries.at("device/workers:4/particles:1000/manual_time").at(0);
  EXPECT_EQ(device["time_unit"], "ms");
  EXPECT_DOUBLE_EQ(device["real_time"].get<double>(), 125.0);
  EXPECT_DOUBLE_EQ(device["speedup_over_host"].get<double>(), 16.0);
  EXPECT_DOUBLE_EQ(device["parallel_efficiency"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(device["time_over_bound"].get<double>(), 1.25);
  EXPECT_EQ(device["noisy"].get<double>(), 0);
  EXPECT_EQ(entries.at("loop/workers:1/particles:1000/manual_time").at(2)["noisy"].get<double>(), 1);
  const std::vector<json>& host = entries.at("host/workers:1/particles:1000/manual_time");
  ASSERT_EQ(host.size(), 3u);
  EXPECT_DOUBLE_EQ(host[0]["real_time"].get<double>(), 1980.0);
  EXPECT_DOUBLE_EQ(host[2]["real_time"].get<double>(), 2020.0);
  EXPECT_FALSE(host[0].contains("parallel_efficiency"));
}

// The noise rule's processors, from the library's processor time: others
// kept (allowed busy - our processor time) / wall-clock processors busy.
TEST(Report, OthersKeepingTooManyProcessorsBusyMakeARowNoisy) {
  std::vector<library_run> runs = made_up_runs({{"device", 2, {1.0, 1.0, 1.0}}, {"device", 3, {1.0, 1.0, 1.0}}});
  for (library_run& r : runs) r.counters["others_busy"] = 2;
  const std::vector<vb::result_row> rows = vb::rows_of(runs, options_of({vb::mode::device}), 4);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].noisy);  // 2 workers of 4 leave 2 free
  EXPECT_TRUE(rows[1].noisy);   // 3 of 4 leave 1
}

// A failed run is left out of the rows and kept in the results file with
// its error; aggregates only leaves the runs out of the file.
TEST(ResultsFile, KeepsFailedRunsWithTheirErrorAndAggregatesOnlyWhenAsked) {
  std::vector<library_run> runs = made_up_runs({{"device", 2, {1.0, 2.0, 3.0}}});
  runs[1].error_occurred = true;
  runs[1].error_message = "the opencl mode failed: lost";
  const std::vector<vb::result_row> rows = vb::rows_of(runs, options_of({vb::mode::device}), 64);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].seconds, (std::vector<double>{1.0, 3.0}));
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vortrace-failed-" + std::to_string(getpid()) + ".json");
  for (const bool aggregates_only : {false, true}) {
    ASSERT_TRUE(vb::write_results({file.string(), "json"}, runs, rows, aggregates_only));
    std::ifstream in(file);
    const json document = json::parse(in);
    std::vector<std::string> names;
    for (const json& e : document["benchmarks"]) {
      names.push_back(e["name"].get<std::string>());
      if (e.value("error_occurred", false)) {
        EXPECT_EQ(e["error_message"], "the opencl mode failed: lost");
      }
    }
    const std::string row = "device/workers:2/particles:1000/manual_time";
    std::vector<std::string> aggregates;
    for (const char* s : {"_median", "_mean", "_stddev", "_min", "_max", "_spread"}) aggregates.push_back(row + s);
    std::vector<std::string> all{row, row, row};
    all.insert(all.end(), aggregates.begin(), aggregates.end());
    EXPECT_EQ(names, aggregates_only ? aggregates : all);
  }
  std::filesystem::remove(file);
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
  for (const vb::check_result& c : checks.results({})) v[c.name] = c.passed;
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
      {"none", [](cloud&) {}, true, {{"host_same_bits", true}, {"same_bits", true}, {"near_host", true}}},
      {"one row a last bit off", [](cloud& c) { c.x[7] = std::nextafter(c.x[7], 1.0f); }, false,
       {{"host_same_bits", true}, {"same_bits", false}, {"near_host", true}}},
      {"one particle far from the host", [](cloud& c) { c.y[3] += 0.02f; }, true,
       {{"host_same_bits", true}, {"same_bits", true}, {"near_host", false}}},
      {"2% of particles a little off", [](cloud& c) { for (int i = 0; i < n / 50; ++i) c.x[i] += 1e-4f; }, true,
       {{"host_same_bits", true}, {"same_bits", true}, {"near_host", false}}},
      {"1% of particles a little off: allowed", [](cloud& c) { for (int i = 0; i < n / 100; ++i) c.x[i] += 1e-4f; },
       true, {{"host_same_bits", true}, {"same_bits", true}, {"near_host", true}}},
      {"a position that is not a number", [](cloud& c) { c.x[0] = NAN; }, true,
       {{"host_same_bits", true}, {"same_bits", true}, {"near_host", false}}},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.what);
    vb::position_checks checks;
    cloud device = host, spoiled = host;
    c.spoil(spoiled);
    // The loop first: the reference is whichever member of the family ran first.
    const cloud& loop = c.loop_too ? spoiled : host;
    if (!c.loop_too) device = host;
    checks.record(vb::mode::loop, 1, n, loop.x, loop.y);
    checks.record(vb::mode::device, 1, n, loop.x, loop.y);
    checks.record(vb::mode::device, 4, n, spoiled.x, spoiled.y);
    checks.record(vb::mode::host, 1, n, host.x, host.y);
    EXPECT_EQ(verdicts(checks), c.expected);
  }
}

TEST(Checks, EachFamilyAndSizeIsCheckedApartAndFailedFramesAreNamed) {
  const cloud a = line_of(256), b = line_of(512);
  cloud off = b;
  off.y[0] += 0.5f;  // the OpenCL kernel's cloud at 512 is wrong
  vb::position_checks checks;
  checks.record(vb::mode::device, 2, 256, a.x, a.y);
  checks.record(vb::mode::opencl, 2, 512, off.x, off.y);
  checks.record(vb::mode::device, 2, 512, b.x, b.y);
  checks.record(vb::mode::host, 1, 512, b.x, b.y);
  checks.frames_failed(vb::mode::device, 3, 512);
  int failed = 0;
  for (const vb::check_result& c : checks.results({})) {
    if (c.passed) continue;
    ++failed;
    EXPECT_TRUE(c.name == "opencl_near_host" || c.name == "frames") << c.name;
    if (c.name == "frames") {
      EXPECT_EQ(c.detail, "frames of device/workers:3/particles:512/manual_time not written");
    } else {
      EXPECT_NE(c.detail.find("(512 particles)"), std::string::npos) << c.detail;
    }
  }
  EXPECT_EQ(failed, 2);
  // What each family's same-bits check says when it passes.
  std::map<std::string, std::string> said;
  for (const vb::check_result& c : checks.results({})) said[c.name] += c.detail + "|";
  EXPECT_EQ(said["same_bits"],
            "the kernel's positions are the same bits for every run, worker count, loop and bound (256 particles)|"
            "the kernel's positions are the same bits for every run, worker count, loop and bound (512 particles)|");
  EXPECT_EQ(said["opencl_same_bits"],
            "the OpenCL kernel's positions are the same bits for every run and worker count (512 particles)|");
}

// The bound's cloud is checked with the device's: a bound that stepped
// fewer particles, or other ones, fails the same-bits check.
TEST(Checks, TheBoundIsCheckedWithTheDevice) {
  const cloud device = line_of(256);
  cloud bound = device;
  bound.x[255] += 1e-3f;  // its last slice short of a step
  vb::position_checks checks;
  checks.record(vb::mode::device, 2, 256, device.x, device.y);
  checks.record(vb::mode::bound, 2, 256, bound.x, bound.y);
  const auto v = verdicts(checks);
  EXPECT_FALSE(v.at("same_bits"));
}

// Every run of a row whose mode gives positions must have had them
// checked: a row with a run unrecorded, or none, fails; rows of modes that
// step no particles need none.
TEST(Checks, ARowWhoseRunsWereNotAllCheckedFails) {
  const cloud c = line_of(256);
  vb::position_checks checks;
  checks.record(vb::mode::device, 2, 256, c.x, c.y);
  checks.record(vb::mode::device, 2, 256, c.x, c.y);
  checks.record(vb::mode::floor, 1, 256, c.x, c.y);  // no family: never recorded
  const auto row = [](vb::mode m, int workers, int runs) {
    vb::result_row r;
    r.m = m;
    r.workers = workers;
    r.particles = 256;
    r.seconds.assign(static_cast<std::size_t>(runs), 1.0);
    return r;
  };
  const auto failed = [&](const std::vector<vb::result_row>& rows) {
    std::vector<std::string> said;
    for (const vb::check_result& r : checks.results(rows)) {
      if (!r.passed) said.push_back(r.detail);
    }
    return said;
  };
  EXPECT_EQ(failed({row(vb::mode::device, 2, 2), row(vb::mode::floor, 1, 3), row(vb::mode::launch, 2, 3)}),
            std::vector<std::string>{});
  EXPECT_EQ(failed({row(vb::mode::device, 2, 3)}),
            std::vector<std::string>{"the positions of 2 of the 3 runs of device/workers:2/particles:256/manual_time were checked"});
  EXPECT_EQ(failed({row(vb::mode::host, 1, 1)}),
            std::vector<std::string>{"the positions of 0 of the 1 runs of host/workers:1/particles:256/manual_time were checked"});
}

}  // namespace

namespace {

// The library's truth values, as a flag's value says them: a longer word
// is yes unless it is false, no or off in any case; one character is yes
// when it is a letter or digit but 0, f, F, n and N.
TEST(Options, AFlagsTruthValueIsTheLibrarysReading) {
  const std::pair<const char*, bool> cases[] = {
      {"false", false}, {"no", false}, {"off", false}, {"NO", false}, {"Off", false}, {"FALSE", false},
      {"0", false},     {"f", false},  {"N", false},   {"-", false},  {"true", true}, {"yes", true},
      {"on", true},     {"nope", true}, {"1", true},   {"y", true},   {"T", true},
  };
  for (const auto& [value, yes] : cases) {
    std::string flag = std::string("--benchmark_counters_tabular=") + value;
    std::string program = "vortrace-bench";
    char* argv[] = {program.data(), flag.data(), nullptr};
    const std::optional<vortrace::bench::options> o = vortrace::bench::parse(2, argv);
    ASSERT_TRUE(o.has_value()) << value;
    EXPECT_EQ(o->counters_tabular, yes) << value;
  }
}

}  // namespace

// The default worker counts: the powers of two below the cores, then the
// cores, for core counts worked out by hand.
TEST(Options, TheDefaultWorkersArePowersOfTwoBelowTheCoresThenTheCores) {
  const std::map<int, std::vector<int>> sweeps = {
      {1, {1}}, {2, {1, 2}}, {3, {1, 2, 3}}, {4, {1, 2, 4}}, {15, {1, 2, 4, 8, 15}}, {16, {1, 2, 4, 8, 16}},
  };
  for (const auto& [cores, counts] : sweeps) EXPECT_EQ(vb::worker_sweep(cores), counts) << cores << " cores";
}

// No thread passes a round of the step-synchronised bound's barrier before
// every thread came to it: in each round one thread comes late (it
// sleeps first), and each thread past the wait finds every other's mark
// of that round.
TEST(SpinBarrier, NoThreadPassesARoundBeforeEveryThreadCameToIt) {
  constexpr int threads = 4, rounds = 40;
  vb::spin_barrier barrier(threads);
  std::atomic<int> came[threads] = {};
  std::atomic<int> early{0};
  std::vector<std::thread> all;
  for (int k = 0; k < threads; ++k) {
    all.emplace_back([&, k] {
      for (int round = 1; round <= rounds; ++round) {
        if (round % threads == k) std::this_thread::sleep_for(std::chrono::microseconds(300));
        came[k].store(round);
        barrier.wait();
        for (const std::atomic<int>& c : came) {
          if (c.load() < round) early.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : all) t.join();
  EXPECT_EQ(early.load(), 0);
}
