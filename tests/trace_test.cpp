// The timeline's recording and its file: what a recording holds, what it
// leaves out, and the refusals of a path where no file can go.  A process
// records one timeline, so each test runs in a process of its own, as a
// program does.  The whole program's timeline is checked end to end by
// trace_e2e_test.py.
#include "trace/trace.h"

#include "device/runtime/emu/emu.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trace = vortrace::trace;

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs body in a child process, which starts with no recording made, as a
// program does: the child's failures are printed there and fail the test.
void in_own_process(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    trace::finish();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test's process failed: its failures are above";
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trace_test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Trace, OffRecordsNothingAndFinishHasNothingToWrite) {
  in_own_process([&] {
    EXPECT_FALSE(trace::on());
    trace::complete("never", vortrace::now_ns(), vortrace::now_ns());
    { const trace::span s("never either"); }
    EXPECT_TRUE(trace::finish());
  });
}

// A recording holds its events with their numbers and times, not one
// begun before it; and a process records one timeline: a second start is
// refused and records nothing, whatever its file.
TEST_F(Trace, ARecordingHoldsItsOwnEventsAndASecondIsRefused) {
  in_own_process([&] {
    const std::string first = dir_ + "/first.json", second = dir_ + "/second.json";
    ASSERT_TRUE(trace::start(first.c_str()));
    EXPECT_TRUE(trace::on());
    const std::int64_t t0 = vortrace::now_ns();
    trace::complete("in the first", t0 + 1500, t0 + 4000, {"job", 7}, {"share", -2});
    trace::complete("begun before it", t0 - 10'000'000'000, t0);  // ten seconds before the start
    trace::instant("moment", {"left", 3});
    ASSERT_TRUE(trace::finish());
    EXPECT_FALSE(trace::on());

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(trace::start(second.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vortrace: cannot write the trace " + second +
                  ": this process has recorded its one timeline already; the run goes on without it\n");
    EXPECT_FALSE(trace::on());
    trace::instant("in the second");
    EXPECT_TRUE(trace::finish());
    EXPECT_FALSE(std::filesystem::exists(second));

    const std::string a = read(first);
    EXPECT_EQ(a.rfind("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[", 0), 0u) << a;
    EXPECT_EQ(occurrences(a, "\"name\":\"in the first\",\"ph\":\"X\""), 1u) << a;
    EXPECT_EQ(occurrences(a, "\"dur\":2.500,\"args\":{\"job\":7,\"share\":-2}"), 1u) << a;
    EXPECT_EQ(occurrences(a, "\"name\":\"moment\",\"ph\":\"i\",\"s\":\"t\""), 1u) << a;
    EXPECT_EQ(occurrences(a, "\"args\":{\"left\":3}"), 1u) << a;
    EXPECT_EQ(occurrences(a, "begun before it"), 0u) << a;
    EXPECT_EQ(occurrences(a, "in the second"), 0u) << a;
  });
}

// An event written where the event of a thread that ended lay, in the
// blocks it gave back, carries its own arguments alone.
TEST_F(Trace, AnEventsArgumentsAreItsOwnInAReusedPlace) {
  in_own_process([&] {
    const std::string path = dir_ + "/reused.json";
    ASSERT_TRUE(trace::start(path.c_str()));
    std::thread([] {
      const std::int64_t t0 = vortrace::now_ns();
      trace::complete("five", t0, t0 + 1, {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5});
    }).join();
    std::thread([] { trace::instant("one", {"left", 3}); }).join();  // in the blocks given back
    ASSERT_TRUE(trace::finish());
    const std::string text = read(path);
    EXPECT_EQ(occurrences(text, "\"name\":\"one\",\"ph\":\"i\",\"s\":\"t\""), 1u) << text;
    EXPECT_EQ(occurrences(text, "\"args\":{\"left\":3}"), 1u) << text;
    EXPECT_EQ(occurrences(text, "\"d\":4"), 1u) << text;  // the first thread's own, once
  });
}

// Names in the file are JSON strings whatever their bytes: the quote and
// the backslash escaped with a backslash, controls, DEL and bytes past
// ASCII as \u00HH (Latin-1), space and tilde as they are.
TEST_F(Trace, NamesOfEveryKindOfByteAreJsonStrings) {
  in_own_process([&] {
    const std::string path = dir_ + "/names.json";
    ASSERT_TRUE(trace::start(path.c_str()));
    const char* name = "q\"b\\c\t\x01\x1f\x7f \x7e\xc3\xa9";
    std::thread([&] {
      trace::name_thread(name, 5);
      trace::instant(name);
    }).join();
    ASSERT_TRUE(trace::finish());
    const std::string text = read(path);
    const std::string json = "\"q\\\"b\\\\c\\u0009\\u0001\\u001f\\u007f ~\\u00c3\\u00a9\"";
    EXPECT_EQ(occurrences(text, "\"name\":" + json + ",\"ph\":\"i\""), 1u) << text;
    EXPECT_EQ(occurrences(text, "\"args\":{\"name\":" + json + "}"), 1u) << text;
  });
}

TEST_F(Trace, ThreadsKeepTheirNamesAndTheirEventsAfterTheyEnd) {
  in_own_process([&] {
    const std::string path = dir_ + "/threads.json";
    ASSERT_TRUE(trace::start(path.c_str()));
    std::thread named([] {
      trace::name_thread("a \"quoted\"\\name\n", 5);
      const trace::span s("on the named thread");
    });
    named.join();
    std::thread unnamed([] { const trace::span s("on the unnamed thread"); });
    unnamed.join();
    std::thread idle([] { trace::name_thread("idle", 6); });
    idle.join();
    ASSERT_TRUE(trace::finish());
    const std::string text = read(path);
    EXPECT_EQ(occurrences(text, "on the named thread"), 1u);
    EXPECT_EQ(occurrences(text, "on the unnamed thread"), 1u);
    EXPECT_EQ(occurrences(text, "{\"name\":\"a \\\"quoted\\\"\\\\name\\u000a\"}"), 1u) << text;
    EXPECT_EQ(occurrences(text, "\"args\":{\"sort_index\":5}"), 1u) << text;
    // A thread named while recording is there even with no event of its own.
    EXPECT_EQ(occurrences(text, "{\"name\":\"idle\"}"), 1u) << text;
    EXPECT_EQ(occurrences(text, "\"args\":{\"sort_index\":6}"), 1u) << text;
    // A thread that gave no name comes after every named one: at 2^20.
    EXPECT_GE(occurrences(text, "\"args\":{\"sort_index\":1048576}"), 1u) << text;
    // A thread that gave no name is called by its system name.
    char own[16] = "";
    ASSERT_EQ(pthread_getname_np(pthread_self(), own, sizeof own), 0);
    EXPECT_GE(occurrences(text, std::string("{\"name\":\"") + own + "\"}"), 1u) << text;
  });
}

// Threads that end give their room back to those that come after them:
// more threads made one after the other than the recording could hold at
// once each keep every event, and the file holds them all.
TEST_F(Trace, ThreadsMadeInTurnKeepEveryEventWhateverTheirNumber) {
  in_own_process([&] {
    const std::string path = dir_ + "/turns.json";
    ASSERT_TRUE(trace::start(path.c_str()));
    constexpr int threads = 300, events = 4100;  // two blocks each: 600, above the 585 all threads may hold
    for (int k = 0; k < threads; ++k) {
      std::thread([] {
        for (int e = 0; e < events; ++e) trace::instant("turn");
      }).join();
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(trace::finish());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(occurrences(read(path), "\"turn\""), static_cast<std::size_t>(threads) * events);
  });
}

// What a thread records while it ends, after its buffer went back (from a
// thread-local object made before its first event), is left out, never
// written into the buffer given back.
struct records_at_exit {
  ~records_at_exit() { trace::instant("after the end"); }
};

TEST_F(Trace, WhatAnEndingThreadRecordsAfterItsBufferWentBackIsLeftOut) {
  in_own_process([&] {
    const std::string path = dir_ + "/late.json";
    ASSERT_TRUE(trace::start(path.c_str()));
    std::thread([] {
      static thread_local records_at_exit late;
      (void)late;
      trace::instant("before the end");
    }).join();
    std::thread([] { trace::instant("the next thread"); }).join();  // takes the blocks given back
    ASSERT_TRUE(trace::finish());
    const std::string text = read(path);
    EXPECT_EQ(occurrences(text, "before the end"), 1u);
    EXPECT_EQ(occurrences(text, "the next thread"), 1u);
    EXPECT_EQ(occurrences(text, "after the end"), 0u);
  });
}

TEST_F(Trace, AThreadWithFullBuffersKeepsItsFirstEventsAndTheRestAreNamed) {
  in_own_process([&] {
    const std::string path = dir_ + "/full.json";
    ASSERT_TRUE(trace::start(path.c_str()));
    std::thread busy([] {
      trace::name_thread("busy", 1);
      for (int k = 0; k < 100'000; ++k) trace::instant("tick", {"k", k});
    });
    busy.join();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(trace::finish());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "vortrace: the trace " + path +
                        " holds the first events of each thread, at most 98304 a thread and 256 MB of them in all; "
                        "left out: busy (kept 98304, left out 1696)\n");
    const std::string text = read(path);
    // The file says so too, on the thread's own row.
    EXPECT_EQ(occurrences(text, "{\"name\":\"events_left_out\",\"ph\":\"M\""), 1u);
    EXPECT_EQ(occurrences(text, "\"args\":{\"kept\":98304,\"left_out\":1696}}"), 1u);
    EXPECT_EQ(occurrences(text, "\"name\":\"tick\""), 98304u);
    EXPECT_EQ(occurrences(text, "{\"k\":98303}"), 1u);
    EXPECT_EQ(occurrences(text, "{\"k\":98304}"), 0u);
  });
}

TEST_F(Trace, APathWhereNoFileCanGoIsRefusedAtOnceAndRecordingStaysOff) {
  in_own_process([&] {
    const std::string missing = dir_ + "/no such folder/t.json";
    const struct {
      std::string path, reason;
    } cases[] = {{missing, "No such file or directory"}, {dir_, "Is a directory"}, {"", "the name is empty"}};
    for (const auto& c : cases) {
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(trace::start(c.path.c_str())) << c.path;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "vortrace: cannot write the trace " + c.path + ": " + c.reason + "; the run goes on without it\n");
      EXPECT_FALSE(trace::on());
      EXPECT_TRUE(trace::finish());
    }
  });
}

TEST_F(Trace, AFileThatCannotBeWrittenAtTheEndIsSaidAndLeavesNothing) {
  in_own_process([&] {
    const std::string folder = dir_ + "/gone", path = folder + "/t.json";
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(trace::start(path.c_str()));
    trace::instant("lost");
    std::filesystem::remove_all(folder);  // the file in the making with it
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(trace::finish());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vortrace: cannot write the trace " + path + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(folder));
  });
}

TEST_F(Trace, TheEnvironmentStartsARecordingOnlyWhenItNamesAFile) {
  in_own_process([&] {
    const std::string path = dir_ + "/env.json";
    ::unsetenv(trace::environment_variable);
    EXPECT_TRUE(trace::start_from_environment());
    EXPECT_FALSE(trace::on());
    ::setenv(trace::environment_variable, "", 1);
    EXPECT_TRUE(trace::start_from_environment());
    EXPECT_FALSE(trace::on());
    ::setenv(trace::environment_variable, path.c_str(), 1);
    EXPECT_TRUE(trace::start_from_environment());
    EXPECT_TRUE(trace::on());
    ::unsetenv(trace::environment_variable);
    EXPECT_TRUE(trace::finish());
    EXPECT_TRUE(std::filesystem::exists(path));
  });
}

// Threads that record while others end and add their events to the file,
// and while the file is finished: nothing is torn (the sanitizers' builds
// say so), and the file is JSON whose events are whole.
TEST_F(Trace, RecordingGoesOnSafelyWhileTheFileIsMade) {
  in_own_process([&] {
    const std::string path = dir_ + "/busy.json";
    ASSERT_TRUE(trace::start(path.c_str()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
          const trace::span s("busy", {"n", 1});
        }
      });
    }
    for (int round = 0; round < 20; ++round) {
      std::thread([] {
        for (int k = 0; k < 100; ++k) trace::instant("brief", {"n", 1});
      }).join();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(trace::finish());
    stop = true;
    for (std::thread& t : threads) t.join();
    const std::string text = read(path);
    EXPECT_EQ(text.substr(text.size() - 4), "\n]}\n");
    EXPECT_EQ(occurrences(text, "\"name\":\"brief\""), 2000u);
    EXPECT_EQ(occurrences(text, "\"name\":\"busy\"") + 2000u, occurrences(text, "{\"n\":1}"));
  });
}

// A pool started while recording has every worker on the timeline, named,
// even when the recording ends before any job: none waits for the machine
// to give it time first.
TEST_F(Trace, APoolStartedWhileRecordingHasEveryWorkerOnTheTimeline) {
  in_own_process([&] {
    const std::string path = dir_ + "/workers.json";
    ASSERT_TRUE(trace::start(path.c_str()));
    constexpr int workers = 16;
    ASSERT_EQ(vortrace::emu::set_worker_count(workers), cudaSuccess);
    ASSERT_TRUE(trace::finish());
    const std::string text = read(path);
    for (int k = 1; k < workers; ++k) {
      const std::string name = "vortrace-worker-" + std::to_string(k);
      EXPECT_EQ(occurrences(text, "{\"name\":\"" + name + "\"}"), 1u) << name << "\n" << text;
    }
    EXPECT_EQ(occurrences(text, "\"thread_name\""), workers - 1u) << text;
  });
}

// The pool's jobs while a recording runs, in every flavour (ThreadSanitizer
// included): each job's chunks on the timeline once each, covering every
// item once, and the items themselves run once.
std::atomic<int> runs_of[3000];
void count_runs(const void*, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t i = first; i < last; ++i) runs_of[i].fetch_add(1, std::memory_order_relaxed);
}

TEST_F(Trace, EveryChunkOfAPoolJobIsOnTheTimelineOnce) {
  in_own_process([&] {
    ASSERT_EQ(vortrace::emu::set_worker_count(4), cudaSuccess);
    const std::string path = dir_ + "/pool.json";
    ASSERT_TRUE(trace::start(path.c_str()));
    constexpr int jobs = 20;
    constexpr std::uint64_t items = 3000;
    for (int j = 0; j < jobs; ++j) vortrace::emu::run_on_workers(vortrace::emu::pool_job::of(count_runs, items, 16, 0));
    ASSERT_TRUE(trace::finish());
    for (std::uint64_t i = 0; i < items; ++i) ASSERT_EQ(runs_of[i].load(), jobs) << "item " << i;
    // Items per chunk from the file: each job's chunks add up to its items,
    // with no chunk twice.
    const std::string text = read(path);
    std::map<long long, std::uint64_t> items_of_job;
    std::set<std::string> seen;
    for (std::size_t at = text.find("chunk\",\"ph\":\"X\""); at != std::string::npos;
         at = text.find("chunk\",\"ph\":\"X\"", at + 1)) {
      const std::size_t args = text.find("\"args\":{", at);
      const std::string body = text.substr(args, text.find('}', args) - args);
      long long job = 0, share = 0, chunk = 0, first = 0, last = 0;
      ASSERT_EQ(std::sscanf(body.c_str(), "\"args\":{\"job\":%lld,\"share\":%lld,\"chunk\":%lld,\"first\":%lld,\"last\":%lld",
                            &job, &share, &chunk, &first, &last), 5) << body;
      EXPECT_TRUE(seen.insert(std::to_string(job) + "/" + std::to_string(share) + "/" + std::to_string(chunk)).second)
          << body;
      items_of_job[job] += static_cast<std::uint64_t>(last - first);
    }
    EXPECT_EQ(items_of_job.size(), static_cast<std::size_t>(jobs));
    for (const auto& [job, count] : items_of_job) EXPECT_EQ(count, items) << "job " << job;
  });
}

}  // namespace
