// The device's worker pool, part by part and whole: the event count under
// many rounds of sleep and wake, the job slot, the shares' counters, the
// placement on cores with a stand-in for the system, and what the pool
// does that only shows as lost time (a worker asleep through a launch, a
// launching thread that does not help), seen through its counters.  No
// verdict rests on a timing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/cores.h"
#include "device/runtime/emu/chunking.h"
#include "device/runtime/emu/core_binding.h"
#include "device/runtime/emu/emu.h"
#include "device/runtime/emu/event_count.h"
#include "device/runtime/emu/job_slot.h"
#include "device/runtime/emu/pool_policy.h"
#include "device/runtime/emu/share_counters.h"
#include "device/runtime/runtime.h"
#include "test_support.h"

namespace emu = vortrace::emu;

namespace {

#if defined(VORTRACE_SANITIZED)
constexpr int rounds = 5000;
#else
constexpr int rounds = 50000;
#endif

// Two threads hand a token back and forth through two event counts, each
// going to sleep whenever the token is not its own: a lost wake-up hangs
// the test (and CTest ends it).
TEST(EventCount, NoWakeUpIsLostOverManyRounds) {
  emu::event_count to_a, to_b;
  std::atomic<int> token{0};  // even: a's turn, odd: b's
  std::thread b([&] {
    for (int r = 0; r < rounds; ++r) {
      to_b.wait_until([&] { return token.load(std::memory_order_seq_cst) == 2 * r + 1; });
      token.store(2 * r + 2, std::memory_order_seq_cst);
      to_a.notify_all();
    }
  });
  for (int r = 0; r < rounds; ++r) {
    to_a.wait_until([&] { return token.load(std::memory_order_seq_cst) == 2 * r; });
    token.store(2 * r + 1, std::memory_order_seq_cst);
    to_b.notify_all();
  }
  b.join();
  EXPECT_EQ(token.load(), 2 * rounds);
}

// Many waiters, one notifier: each round every waiter must see it.
TEST(EventCount, EveryWaiterWakesForEachRound) {
  constexpr int waiters = 4;
  emu::event_count changed, seen_all;
  std::atomic<int> round{0}, seen{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < waiters; ++k) {
    threads.emplace_back([&] {
      for (int r = 1; r <= rounds / 10; ++r) {
        changed.wait_until([&] { return round.load(std::memory_order_seq_cst) >= r; });
        seen.fetch_add(1, std::memory_order_seq_cst);
        seen_all.notify_all();
      }
    });
  }
  for (int r = 1; r <= rounds / 10; ++r) {
    round.store(r, std::memory_order_seq_cst);
    changed.notify_all();
    seen_all.wait_until([&] { return seen.load(std::memory_order_seq_cst) == r * waiters; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(seen.load(), rounds / 10 * waiters);
}

void no_items(const void*, std::uint64_t, std::uint64_t) {}

emu::job job_of(std::uint64_t number, std::uint64_t count, unsigned char fill) {
  emu::job j;
  j.run = no_items;
  j.count = count;
  j.chunks = 4;
  j.number = number;
  j.payload.fill(fill);
  return j;
}

// A split of two shares, the first ending at the given part of the items.
emu::split two_shares(std::uint64_t id, std::uint32_t first) {
  emu::split s;
  s.id = id;
  s.at = {0, first, emu::split::whole};
  return s;
}

// A copy is kept only while its generation stands, with the split
// published with its job; a job published again as the slot holds it,
// its split the same, leaves the slot's words alone.
TEST(JobSlot, ReadsTheJobOfItsGenerationWithItsSplitAndLeavesARepeatInPlace) {
  emu::job_slot slot(2);
  const emu::split half = two_shares(1, emu::split::whole / 2);
  slot.publish(job_of(1, 100, 7), half);
  const std::uint64_t first = slot.generation();
  EXPECT_EQ(first, 2u);
  emu::job j;
  emu::split s;
  ASSERT_TRUE(slot.read(first, j, s));
  EXPECT_EQ(j.count, 100u);
  EXPECT_EQ(j.number, 1u);
  EXPECT_EQ(j.payload[63], 7);
  EXPECT_EQ(s.id, 1u);
  EXPECT_EQ(s.at, half.at);
  EXPECT_TRUE(slot.holds(job_of(2, 100, 7))) << "the same job again";
  EXPECT_FALSE(slot.holds(job_of(2, 100, 8))) << "another payload";
  EXPECT_FALSE(slot.holds(job_of(2, 101, 7))) << "another count";
  slot.publish(job_of(2, 100, 7), half);
  EXPECT_FALSE(slot.read(first, j, s)) << "a copy of an older generation";
  ASSERT_TRUE(slot.read(slot.generation(), j, s));
  EXPECT_EQ(j.number, 2u);
  EXPECT_EQ(s.at, half.at);
  slot.publish(job_of(3, 100, 8), half);  // another payload
  ASSERT_TRUE(slot.read(slot.generation(), j, s));
  EXPECT_EQ(j.payload[0], 8);
  // The same job by a new split: the split goes with it.
  const emu::split quarter = two_shares(2, emu::split::whole / 4);
  slot.publish(job_of(4, 100, 8), quarter);
  ASSERT_TRUE(slot.read(slot.generation(), j, s));
  EXPECT_EQ(j.number, 4u);
  EXPECT_EQ(s.id, 2u);
  EXPECT_EQ(s.at, quarter.at);
}

// Readers copying while jobs are published, each by a split of its own:
// every copy kept is whole, its payload and its split of one job, never a
// mix of two.
TEST(JobSlot, CopiesKeptWhilePublishingAreWhole) {
  emu::job_slot slot(2);
  std::atomic<bool> stop{false};
  std::atomic<int> kept{0}, torn{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k) {
    readers.emplace_back([&] {
      emu::job j;
      emu::split s;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::uint64_t g = slot.generation_acquire();
        if (g % 2 != 0 || g == 0 || !slot.read(g, j, s)) continue;
        ++kept;
        const auto fill = static_cast<unsigned char>(j.number);
        const bool whole = j.count == j.number &&
                           std::all_of(j.payload.begin(), j.payload.end(), [&](unsigned char b) { return b == fill; }) &&
                           s.id == j.number && s.at == two_shares(j.number, static_cast<std::uint32_t>(j.number)).at;
        torn += !whole;
      }
    });
  }
  // Publishing goes on until the readers have kept copies enough to tell,
  // however the cores are shared: a reader that never gets to read between
  // two publishes proves nothing.
  constexpr int enough = 200;
  std::uint64_t n = 1;
  for (; n <= static_cast<std::uint64_t>(rounds) || (kept.load() < enough && n < 20u * rounds); ++n) {
    slot.publish(job_of(n, n, static_cast<unsigned char>(n)), two_shares(n, static_cast<std::uint32_t>(n)));
    if (n % 64 == 0 || n > static_cast<std::uint64_t>(rounds)) std::this_thread::yield();
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GE(kept.load(), enough) << "copies kept in " << n << " publishes";
  EXPECT_EQ(torn.load(), 0);
}

TEST(ShareCounters, ClaimAndFinishWithStampedCounts) {
  emu::share_counters share;
  for (std::uint64_t k = 0; k < 3; ++k) EXPECT_EQ(share.claim(5, 3), k);
  EXPECT_FALSE(share.claim(5, 3).has_value()) << "every chunk is claimed";
  EXPECT_EQ(share.finish(5), 1u);
  EXPECT_EQ(share.finish(5), 2u);
  EXPECT_EQ(share.finish(5), 3u) << "the finish of the last chunk says so";
  // A later job starts from none, with nothing reset.
  EXPECT_EQ(share.claim(6, 2), 0u);
  EXPECT_EQ(share.finish(6), 1u) << "job 6's runs count from none";
  // A late thread still on job 5 leaves job 6's chunks alone.
  EXPECT_FALSE(share.claim(5, 3).has_value());
  // The most chunks a share may have fit its count.
  emu::share_counters big;
  constexpr std::uint64_t most = emu::max_chunks;
  for (std::uint64_t k = 0; k < most; ++k) ASSERT_EQ(big.claim(1, most), k);
  EXPECT_FALSE(big.claim(1, most).has_value());
  for (std::uint64_t k = 0; k < most; ++k) ASSERT_EQ(big.finish(1), k + 1);
  EXPECT_EQ(big.claim(2, 1), 0u) << "the next job starts from none";
  // A job's count of shares: stamped the same way.
  emu::job_count shares;
  EXPECT_EQ(shares.of(4), 0u);
  EXPECT_EQ(shares.add(4), 1u);
  EXPECT_EQ(shares.add(4), 2u);
  EXPECT_EQ(shares.of(4), 2u);
  EXPECT_EQ(shares.of(5), 0u) << "a later job starts from none";
  EXPECT_EQ(shares.add(5), 1u);
  EXPECT_EQ(shares.of(4), 0u) << "an earlier job's count is gone with it";
}

// The split of a job against splits worked out by hand: shares from the
// split's bounds (count * at / 2^24, to the nearest); chunks of a chunks-th
// of a share rounded up, the last one shorter.
TEST(Chunking, SharesAndChunksOfKnownSplits) {
  using shares = std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>;
  constexpr std::uint32_t whole = emu::split::whole;
  const auto chunks_of = [](std::uint64_t count, unsigned chunks, const emu::split& s) {
    const emu::chunking c(count, chunks, s);
    shares found(static_cast<std::size_t>(s.workers()));
    for (int w = 0; w < s.workers(); ++w) {
      for (std::uint64_t k = 0; k < c.chunks_of(w); ++k) found[static_cast<std::size_t>(w)].push_back(c.items(w, k));
    }
    return found;
  };
  const auto equal = [](int workers) { return emu::split::equal(workers, 1); };
  // Thirds: bounds at 10/3 and 20/3 items, to the nearest; 5.5 is 6.
  EXPECT_EQ(equal(3).at, (std::vector<std::uint32_t>{0, 5592405, 11184810, whole}));
  emu::split padded;  // two workers started of four: the last two shares empty
  padded.at.resize(5);
  padded.make_equal(2);
  EXPECT_EQ(padded.at, (std::vector<std::uint32_t>{0, whole / 2, whole, whole, whole}));
  EXPECT_EQ(chunks_of(10, 2, equal(3)), (shares{{{0, 2}, {2, 3}}, {{3, 5}, {5, 7}}, {{7, 9}, {9, 10}}}));
  EXPECT_EQ(chunks_of(11, 2, equal(2)), (shares{{{0, 3}, {3, 6}}, {{6, 9}, {9, 11}}}));
  EXPECT_EQ(chunks_of(31, 16, equal(1)).front().size(), 16u) << "never more chunks than asked for";
  EXPECT_EQ(chunks_of(3, 1, equal(3)), (shares{{{0, 1}}, {{1, 2}}, {{2, 3}}}));
  EXPECT_EQ(chunks_of(2, 4, equal(3)), (shares{{{0, 1}}, {}, {{1, 2}}}));
  EXPECT_EQ(chunks_of(7, 1, equal(1)), (shares{{{0, 7}}}));
  EXPECT_EQ(chunks_of(0, 3, equal(2)), (shares{{}, {}}));
  // Shares by speed: three quarters and a quarter; an empty share between two.
  EXPECT_EQ(chunks_of(8, 2, two_shares(1, whole / 4 * 3)), (shares{{{0, 3}, {3, 6}}, {{6, 7}, {7, 8}}}));
  emu::split gap;
  gap.at = {0, whole / 2, whole / 2, whole};
  EXPECT_EQ(chunks_of(4, 1, gap), (shares{{{0, 2}}, {}, {{2, 4}}}));
  // Counts past 2^40 with no overflow: half of 2^40 + 5 is 2^39 + 2.5, so 2^39 + 3.
  EXPECT_EQ(emu::chunking((std::uint64_t{1} << 40) + 5, 1, two_shares(1, whole / 2)).items(1, 0),
            std::make_pair((std::uint64_t{1} << 39) + 3, (std::uint64_t{1} << 40) + 5));
  // The shares that have items: every one, or as many as there are items.
  EXPECT_EQ(emu::chunking(10, 2, equal(3)).shares_with_items(), 3u);
  EXPECT_EQ(emu::chunking(3, 2, equal(3)).shares_with_items(), 3u);
  EXPECT_EQ(emu::chunking(2, 4, equal(3)).shares_with_items(), 2u);
  EXPECT_EQ(emu::chunking(4, 1, gap).shares_with_items(), 2u);
  EXPECT_EQ(emu::chunking(0, 3, equal(2)).shares_with_items(), 0u);
  EXPECT_FALSE(emu::chunking(10, 2, equal(3)).single_chunks());
  EXPECT_TRUE(emu::chunking(2, 4, equal(3)).single_chunks());
  EXPECT_TRUE(emu::chunking(9, 1, equal(3)).single_chunks());
  // Every item once, in order, for sizes around the edges of the split,
  // by equal shares and by shares growing with the worker's number.
  for (const std::uint64_t count : {1u, 5u, 63u, 64u, 65u, 1000u, 65536u}) {
    for (const int workers : {1, 2, 3, 7, 15, 64}) {
      emu::split uneven = equal(workers);
      for (int w = 1; w < workers; ++w) {
        uneven.at[static_cast<std::size_t>(w)] = static_cast<std::uint32_t>(
            std::uint64_t{whole} * static_cast<std::uint64_t>(w * w) / static_cast<std::uint64_t>(workers * workers));
      }
      for (const emu::split& by : {equal(workers), uneven}) {
        for (const unsigned chunks : {1u, 3u, 8u, 1024u}) {
          const emu::chunking c(count, chunks, by);
          std::uint64_t next = 0;
          for (int w = 0; w < workers; ++w) {
            for (std::uint64_t k = 0; k < c.chunks_of(w); ++k) {
              const auto [first, last] = c.items(w, k);
              ASSERT_EQ(first, next) << count << " items, " << workers << " workers, " << chunks << " chunks";
              ASSERT_LT(first, last);
              next = last;
            }
          }
          ASSERT_EQ(next, count) << count << " items, " << workers << " workers, " << chunks << " chunks";
        }
      }
    }
  }
}

// A stand-in for the system's binding: threads are numbers, and each
// one's cores are kept here.
std::map<pthread_t, std::vector<int>> fake_affinity;
int refusals_left = 0;
bool fake_bind(pthread_t t, int core) {
  if (refusals_left > 0) {
    --refusals_left;
    return false;
  }
  fake_affinity[t] = {core};
  return true;
}
bool fake_allow(pthread_t t, const std::vector<int>& cores) {
  fake_affinity[t] = cores;
  return true;
}
bool fake_bound_to(pthread_t t, int core) { return fake_affinity[t] == std::vector<int>{core}; }
std::vector<int> fake_allowed{0, 1, 2, 3, 4, 5, 6};  // the launching thread's
std::vector<int> fake_allowed_now() { return fake_allowed; }
const emu::core_binder fake{fake_bind, fake_allow, fake_bound_to, fake_allowed_now};

TEST(CorePlacement, WorkersKeepOffTheLaunchingThreadsCoreAndRetryARefusedMove) {
  fake_affinity.clear();
  refusals_left = 0;
  const std::vector<pthread_t> threads{101, 102};
  emu::core_placement p(3, 4, {2, 4, 6}, fake);
  for (int w = 1; w <= 2; ++w) p.place(w, threads[static_cast<std::size_t>(w - 1)]);
  EXPECT_EQ(p.core_of(0), 4);
  EXPECT_EQ(p.core_of(1), 6);  // from the core after the launching thread's
  EXPECT_EQ(p.core_of(2), 2);
  p.follow(6, threads);  // the system moved the launching thread onto worker 1's core
  EXPECT_EQ(p.core_of(0), 6);
  EXPECT_EQ(p.core_of(1), 4);
  EXPECT_EQ(fake_affinity[101], std::vector<int>{4});
  p.follow(2, threads);  // and again, onto worker 2's
  EXPECT_EQ(p.core_of(2), 6);
  EXPECT_EQ(fake_affinity[102], std::vector<int>{6});
  // A refused move is tried again at the next launch, not left undone.
  refusals_left = 1;
  p.follow(4, threads);
  EXPECT_EQ(p.core_of(1), 4) << "the worker is still where it was";
  EXPECT_EQ(p.core_of(0), 2) << "its move is still to come";
  p.follow(4, threads);
  EXPECT_EQ(p.core_of(1), 2);
  EXPECT_EQ(p.core_of(0), 4);
  EXPECT_TRUE(p.binding());
}

TEST(CorePlacement, GivesUpAfterThreeRefusalsAndLetsTheWorkersRunAnywhere) {
  fake_affinity.clear();
  const std::vector<pthread_t> threads{201};
  emu::core_placement p(2, 0, {0, 1}, fake);
  p.place(1, threads[0]);
  refusals_left = 3;
  testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k) p.follow(1, threads);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(p.binding());
  EXPECT_EQ(fake_affinity[201], (std::vector<int>{0, 1}));
  EXPECT_NE(said.find("workers run unbound"), std::string::npos) << said;
}

TEST(CorePlacement, KeepsAnAffinitySomeoneElseSet) {
  fake_affinity.clear();
  refusals_left = 0;
  const std::vector<pthread_t> threads{301, 302};
  emu::core_placement p(3, 0, {0, 1, 2}, fake);
  for (int w = 1; w <= 2; ++w) p.place(w, threads[static_cast<std::size_t>(w - 1)]);
  for (pthread_t t : threads) fake_affinity[t] = {1};  // the user: taskset -a -p -c 1
  fake_allowed = {1};
  p.follow(1, threads);
  fake_allowed = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(p.binding());
  for (pthread_t t : threads) EXPECT_EQ(fake_affinity[t], std::vector<int>{1}) << "the user's affinity was undone";

  // taskset -p -c 1 on the launching thread alone: worker 1's core is the
  // only one allowed, and the worker must not be moved off it.
  fake_affinity.clear();
  emu::core_placement q(3, 0, {0, 1, 2}, fake);
  for (int w = 1; w <= 2; ++w) q.place(w, threads[static_cast<std::size_t>(w - 1)]);
  fake_allowed = {1};
  q.follow(1, threads);
  fake_allowed = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(q.binding());
  EXPECT_EQ(fake_affinity[301], std::vector<int>{1});
  // Too few cores for the threads: nothing is bound.
  EXPECT_FALSE(emu::core_placement(3, 0, {0, 1}, fake).binding());
}

// The device's threads other than this one, and their affinities; a
// thread free to run on every allowed core (a sanitizer's own) is left out.
std::vector<std::vector<int>> other_threads_cores() {
  static const std::vector<int> every = vortrace::allowed_cores();
  std::vector<std::vector<int>> all;
  const pid_t self = static_cast<pid_t>(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(task.path().filename());
    if (tid == self) continue;
    cpu_set_t set;
    if (sched_getaffinity(tid, sizeof set, &set) != 0) continue;
    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
    }
    if (cores != every) all.push_back(cores);
  }
  return all;
}

// A job of many chunks whose items sleep: slow enough that every worker
// that is awake takes part.
void sleepy_items(const void*, std::uint64_t first, std::uint64_t last) {
  std::this_thread::sleep_for(std::chrono::microseconds(200) * (last - first));
}
void run_sleepy_job(std::uint64_t items) {
  emu::run_on_workers(emu::pool_job::of(sleepy_items, items, 8, 0));
}

// What a pool has done counts from nothing when it starts.
TEST(Pool, ANewPoolCountsFromNothing) {
  ASSERT_EQ(cudaEmuSetWorkerCount(1), cudaSuccess);
  ASSERT_EQ(cudaEmuSetWorkerCount(3), cudaSuccess);
  const cudaEmuPoolStatistics c = cudaEmuGetPoolStatistics();
  EXPECT_EQ(c.jobs, 0u);
  EXPECT_EQ(c.launcher_own_chunks + c.launcher_helped_chunks + c.worker_chunks, 0u);
  EXPECT_EQ(c.wakeups, 0u);
  EXPECT_EQ(c.jobs_sat_out, 0u);
}

// Workers asleep after a pause wake for the next job and take part in it;
// and the launching thread, done with its share, helps with a slow one's.
TEST(Pool, WorkersAsleepWakeForTheNextJobAndTheLaunchingThreadHelps) {
  ASSERT_EQ(cudaEmuSetWorkerCount(2), cudaSuccess);
  run_sleepy_job(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the spinning: asleep
  const cudaEmuPoolStatistics before = cudaEmuGetPoolStatistics();
  run_sleepy_job(256);
  const cudaEmuPoolStatistics after = cudaEmuGetPoolStatistics();
  // It woke, and took chunks, or sat the job out had it fallen behind in
  // the one before (its thread just started).
  EXPECT_GT(after.wakeups, before.wakeups) << "the worker slept through the job";
  EXPECT_GT(after.worker_chunks + after.jobs_sat_out, before.worker_chunks + before.jobs_sat_out);

  // A worker held up in its share: the launching thread takes its chunks.
  struct hold {
    static void items(const void*, std::uint64_t first, std::uint64_t last) {
      // Share 1 (items 128 ..) starts with a long chunk.
      std::this_thread::sleep_for(std::chrono::microseconds(first == 128 ? 100000 : 100) * (last - first) / 16);
    }
  };
  const cudaEmuPoolStatistics held = cudaEmuGetPoolStatistics();
  emu::run_on_workers(emu::pool_job::of(hold::items, 256, 8, 0));
  EXPECT_GT(cudaEmuGetPoolStatistics().launcher_helped_chunks, held.launcher_helped_chunks);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// The program's idle work, in counted pieces, and the threads that took
// them.
struct idle_pieces {
  std::atomic<int> left{0};
  std::mutex mutex;
  std::multiset<std::thread::id> takers;
  static int take(void* data) {
    auto& p = *static_cast<idle_pieces*>(data);
    for (int n = p.left.load(); n > 0;) {
      if (p.left.compare_exchange_weak(n, n - 1)) {
        const std::lock_guard lock(p.mutex);
        p.takers.insert(std::this_thread::get_id());
        return 1;
      }
    }
    return 0;
  }
};
void run_small_job() { emu::run_on_workers(emu::pool_job::of(no_items, 64, 4, 0)); }

// Once posted, the program's idle work is taken by the workers as they
// wait for the next job, every piece of it and none by the launching
// thread; once its registration ends, no worker takes a piece.
TEST(Pool, WaitingWorkersTakeTheProgramsIdleWorkAndTheLaunchingThreadNone) {
  ASSERT_EQ(cudaEmuSetWorkerCount(3), cudaSuccess);
  idle_pieces pieces;
  pieces.left = 500;
  cudaEmuSetIdleWork(&idle_pieces::take, &pieces);
  cudaEmuIdleWorkPosted();
  for (int k = 0; k < 100000 && pieces.left.load() > 0; ++k) run_small_job();
  cudaEmuSetIdleWork(nullptr, nullptr);
  EXPECT_EQ(pieces.left.load(), 0);
  EXPECT_EQ(pieces.takers.size(), 500u);
  EXPECT_EQ(pieces.takers.count(std::this_thread::get_id()), 0u);

  pieces.left = 5;
  cudaEmuIdleWorkPosted();
  for (int k = 0; k < 100; ++k) run_small_job();
  EXPECT_EQ(pieces.left.load(), 5) << "taken after its registration ended";
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// A worker in the middle of the idle work leaves it for a job that is
// published: work without end does not keep it from the launches.
TEST(Pool, AWorkerLeavesTheIdleWorkForAJob) {
  ASSERT_EQ(cudaEmuSetWorkerCount(2), cudaSuccess);
  static std::atomic<bool> endless{true};
  static std::atomic<long> pieces{0};
  cudaEmuSetIdleWork([](void*) { return endless.load() ? static_cast<int>(++pieces > 0) : 0; }, nullptr);
  cudaEmuIdleWorkPosted();
  for (int k = 0; k < 100000 && pieces.load() == 0; ++k) run_small_job();
  ASSERT_GT(pieces.load(), 0);
  const cudaEmuPoolStatistics before = cudaEmuGetPoolStatistics();
  for (int k = 0; k < 20 && cudaEmuGetPoolStatistics().worker_chunks == before.worker_chunks; ++k) {
    run_sleepy_job(64);
  }
  EXPECT_GT(cudaEmuGetPoolStatistics().worker_chunks, before.worker_chunks) << "the worker stayed with the idle work";
  endless = false;
  cudaEmuSetIdleWork(nullptr, nullptr);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// Ending the registration waits for a piece in hand: the data may go once
// it returns.
TEST(Pool, TheIdleWorksRegistrationEndsOnlyOnceNoPieceIsInHand) {
  ASSERT_EQ(cudaEmuSetWorkerCount(2), cudaSuccess);
  static std::atomic<bool> inside{false}, release{false};
  static std::mutex order_mutex;
  static std::vector<std::string> order;
  const auto note = [](const char* what) {
    const std::lock_guard lock(order_mutex);
    order.emplace_back(what);
  };
  struct held {
    static int take(void*) {
      if (inside.exchange(true)) return 0;  // one piece
      while (!release.load()) std::this_thread::yield();
      const std::lock_guard lock(order_mutex);
      order.emplace_back("piece done");
      return 1;
    }
  };
  cudaEmuSetIdleWork(&held::take, nullptr);
  cudaEmuIdleWorkPosted();
  for (int k = 0; k < 100000 && !inside.load(); ++k) run_small_job();
  ASSERT_TRUE(inside.load());
  std::atomic<bool> calling{false};
  std::thread ending([&] {
    calling = true;
    cudaEmuSetIdleWork(nullptr, nullptr);
    note("registration ended");
  });
  while (!calling.load()) std::this_thread::yield();
  for (int k = 0; k < 1000; ++k) std::this_thread::yield();  // time for an ending that does not wait
  release = true;
  ending.join();
  EXPECT_EQ(order, (std::vector<std::string>{"piece done", "registration ended"}));
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// A worker that keeps the launching thread waiting long for its chunk has
// fallen behind, and sits the next job out: its share is run by others.
std::thread::id launching_thread;
pthread_t launching_pthread;
std::atomic<bool> slow_once{false};
void slow_on_a_worker(const void*, std::uint64_t first, std::uint64_t last) {
  const bool slow = std::this_thread::get_id() != launching_thread && slow_once.exchange(false);
  const auto items = static_cast<long>(last - first);
  std::this_thread::sleep_for(std::chrono::microseconds(slow ? 100000 : 1000 * items / 16));
}

TEST(Pool, AWorkerThatFellBehindSitsTheNextJobOut) {
  launching_thread = std::this_thread::get_id();
  ASSERT_EQ(cudaEmuSetWorkerCount(2), cudaSuccess);
  run_sleepy_job(2);  // the worker is up and waiting
  // The launching thread's own share takes 8 ms: time enough for the
  // worker, even on a busy machine, to take a chunk, which then keeps the
  // launching thread waiting about 90 ms.  Tried again should the worker
  // not come to it at all (it may be sitting a job out already).
  for (int attempt = 0; attempt < 5; ++attempt) {
    slow_once = true;
    emu::run_on_workers(emu::pool_job::of(slow_on_a_worker, 256, 8, 0));
    if (!slow_once.load()) break;
  }
  ASSERT_FALSE(slow_once.load()) << "the worker took no chunk";
  const cudaEmuPoolStatistics before = cudaEmuGetPoolStatistics();
  run_sleepy_job(256);
  // The worker counts the job it sits out when it sees it, which may be
  // after the launching thread has run it alone.
  for (int k = 0; k < 200 && cudaEmuGetPoolStatistics().jobs_sat_out == before.jobs_sat_out; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cudaEmuGetPoolStatistics().jobs_sat_out, before.jobs_sat_out + 1);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// The policy's rules against values worked out by hand.
TEST(PoolPolicy, SpinAndBindSitOutAndStraggleLimitHaveTheirKnownValues) {
  // Spin and bind exactly while every worker has a core of its own.
  EXPECT_TRUE(emu::policy::spins_and_binds(1, 1));
  EXPECT_TRUE(emu::policy::spins_and_binds(4, 4));
  EXPECT_FALSE(emu::policy::spins_and_binds(5, 4));
  EXPECT_TRUE(emu::policy::spins_and_binds(3, 4));
  // A worker falling behind again and again sits out 1, 3, 7 ... 63 jobs.
  const int expected[] = {1, 3, 7, 15, 31, 63, 63, 63};
  int last = 0;
  for (const int sit_out : expected) {
    last = emu::policy::next_sit_out(last);
    EXPECT_EQ(last, sit_out);
  }
  // A sixteenth of a share for a launch of 64 us or more, or a kernel not
  // yet launched; a chunk of about 4 us for a shorter one, at least one.
  EXPECT_EQ(emu::policy::chunks_for_launch(-1), 16u);
  EXPECT_EQ(emu::policy::chunks_for_launch(0), 1u);
  EXPECT_EQ(emu::policy::chunks_for_launch(7999), 1u);
  EXPECT_EQ(emu::policy::chunks_for_launch(8000), 2u);
  EXPECT_EQ(emu::policy::chunks_for_launch(63999), 15u);
  EXPECT_EQ(emu::policy::chunks_for_launch(64000), 16u);
  EXPECT_EQ(emu::policy::chunks_for_launch(1000000000), 16u);
  // Four of the launching thread's chunks and 2 ms more.
  EXPECT_EQ(emu::policy::straggle_limit_ns(0), 2000000);
  EXPECT_EQ(emu::policy::straggle_limit_ns(250000), 3000000);
  EXPECT_EQ(emu::policy::straggle_limit_ns(1000000), 6000000);
}

// Shares by rate: in proportion, a thread not yet rated at the others'
// mean, nothing while none is rated; a rate a quarter of the way to each
// new measure; a new split only past a part in 2048 of the items; a
// kernel's launches rate the cores once its last one took 20 us.
TEST(PoolPolicy, SharesFollowTheRatesAsWorkedOutByHand) {
  EXPECT_FALSE(emu::policy::rates_cores(-1));
  EXPECT_FALSE(emu::policy::rates_cores(19999));
  EXPECT_TRUE(emu::policy::rates_cores(20000));
  std::uint32_t at[4] = {9, 9, 9, 9};
  ASSERT_TRUE(emu::policy::split_by_rates({1.0, 3.0}, at, 1000));
  EXPECT_EQ(std::vector<std::uint32_t>(at, at + 3), (std::vector<std::uint32_t>{0, 250, 1000}));
  ASSERT_TRUE(emu::policy::split_by_rates({2.0, 0.0, 4.0}, at, 1200));  // the middle one counted at 3
  EXPECT_EQ(std::vector<std::uint32_t>(at, at + 4), (std::vector<std::uint32_t>{0, 267, 667, 1200}));
  EXPECT_FALSE(emu::policy::split_by_rates({0.0, 0.0}, at, 1000));
  EXPECT_FALSE(emu::policy::split_by_rates({std::nan(""), 0.0}, at, 1000));
  EXPECT_EQ(emu::policy::smoothed_rate(0, 8.0), 8.0);
  EXPECT_EQ(emu::policy::smoothed_rate(8.0, 4.0), 7.0);
  EXPECT_EQ(emu::policy::smoothed_rate(8.0, 16.0), 10.0);
  const std::uint32_t old[3] = {0, 1u << 23, 1u << 24};
  const std::uint32_t near[3] = {0, (1u << 23) + 8192, 1u << 24}, far[3] = {0, (1u << 23) - 8193, 1u << 24};
  EXPECT_FALSE(emu::policy::split_moved(old, near, 2));
  EXPECT_TRUE(emu::policy::split_moved(old, far, 2));
}

// The pool spins and binds its workers at as many workers as the cores
// the process may use, and neither at one more; the worker counts allowed
// run from 1 to the largest, which starts that many threads.
TEST(Pool, SpinsAndBindsUpToTheCoreCountAndTakesEveryLegalWorkerCount) {
  const int cores = cudaEmuCoreCount();
  ASSERT_EQ(cudaEmuSetWorkerCount(cores), cudaSuccess);
  run_sleepy_job(2);
  EXPECT_TRUE(emu::workers_spin());
  EXPECT_EQ(emu::worker_cores().size(), cores > 1 ? static_cast<std::size_t>(cores) : 0u);
  if (cores < cudaEmuMaxWorkers) {
    ASSERT_EQ(cudaEmuSetWorkerCount(cores + 1), cudaSuccess);
    run_sleepy_job(2);
    EXPECT_FALSE(emu::workers_spin());
    EXPECT_TRUE(emu::worker_cores().empty()) << "workers bound with more workers than cores";
  }
  for (const int count : {1, static_cast<int>(cudaEmuMaxWorkers)}) {
    ASSERT_EQ(cudaEmuSetWorkerCount(count), cudaSuccess) << count << " workers";
    EXPECT_EQ(emu::worker_count(), count);
  }
  EXPECT_EQ(cudaEmuSetWorkerCount(0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEmuSetWorkerCount(cudaEmuMaxWorkers + 1), cudaErrorInvalidValue);
  cudaEmuSetWorkerCount(cores);
}

// A worker that falls behind in job after job sits out one job, then
// three, and takes part again in the next; once it kept up, one again:
// counted by the pool, against the launches the test makes, on a clock of
// the test's own that moves only when a worker's slow chunk says so (10 ms
// at its end), so that no preemption of a busy machine counts.
// The slow chunk moves the clock only once the launching thread waits for
// it (a seam of the pool's says when), so that the launching thread's own
// chunks took no time on this clock however busy the machine is.
std::atomic<std::int64_t> test_now{0}, slow_chunk_ns{10000000}, launcher_chunk_ns{0};
std::atomic<bool> launcher_waiting{false};
std::int64_t test_clock() { return test_now.load(); }
void note_launcher_waits(emu::seam_point point) {
  if (point == emu::seam_point::launcher_waits) launcher_waiting = true;
  vortrace::test::jobs_handled::note(point);
}
void slow_by_the_test_clock(const void*, std::uint64_t first, std::uint64_t last) {
  const bool launcher = std::this_thread::get_id() == launching_thread;
  const bool slow = !launcher && slow_once.exchange(false);
  if (!slow) {
    if (launcher) test_now += launcher_chunk_ns.load();
    std::this_thread::sleep_for(std::chrono::microseconds(1000) * static_cast<long>(last - first) / 16);
    return;
  }
  for (int k = 0; k < 10000 && !launcher_waiting.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  test_now += slow_chunk_ns.load();
}
void fall_behind_once() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    launcher_waiting = false;
    slow_once = true;
    const std::uint64_t handled = vortrace::test::jobs_handled::count.load();
    emu::run_on_workers(emu::pool_job::of(slow_by_the_test_clock, 256, 8, 0));
    EXPECT_TRUE(vortrace::test::jobs_handled::wait_past(handled)) << "the worker was not done with the job";
    if (!slow_once.load()) return;
  }
  FAIL() << "the worker took no chunk";
}
// A job, and then the wait until the worker is done with it (it sat it
// out, or took part), so that the next job comes only after its decision.
// A job of many items takes the launching thread long enough over its own
// share (128 ms) that even a starved worker comes to its own.
void slow_items(const void*, std::uint64_t first, std::uint64_t last) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1) * (last - first));
}
void run_and_wait_for_the_worker(std::uint64_t items) {
  const std::uint64_t handled = vortrace::test::jobs_handled::count.load();
  if (items > 2) {
    emu::run_on_workers(emu::pool_job::of(slow_items, items, 8, 0));
  } else {
    run_sleepy_job(items);
  }
  EXPECT_TRUE(vortrace::test::jobs_handled::wait_past(handled)) << "the worker was not done with the job";
}
// Short jobs until the worker has sat out target jobs in all.
void sit_out_until(std::uint64_t target) {
  for (int k = 0; k < 100 && cudaEmuGetPoolStatistics().jobs_sat_out < target; ++k) run_and_wait_for_the_worker(2);
}

TEST(Pool, AWorkerThatFallsBehindAgainSitsOutThreeJobsAndOneOnceItKeptUp) {
  launching_thread = std::this_thread::get_id();
  ASSERT_EQ(emu::start_hooked_workers(2, {note_launcher_waits, test_clock}), cudaSuccess);
  run_and_wait_for_the_worker(256);  // the worker is up, takes part and keeps up
  const std::uint64_t start = cudaEmuGetPoolStatistics().jobs_sat_out;
  ASSERT_NO_FATAL_FAILURE(fall_behind_once());
  sit_out_until(start + 1);
  ASSERT_EQ(cudaEmuGetPoolStatistics().jobs_sat_out, start + 1);
  // The next job it sees it takes part in, and falls behind again.
  ASSERT_NO_FATAL_FAILURE(fall_behind_once());
  sit_out_until(start + 4);
  // Three sat out, and no more: the next job is its own again.
  const cudaEmuPoolStatistics before = cudaEmuGetPoolStatistics();
  run_and_wait_for_the_worker(256);
  const cudaEmuPoolStatistics after = cudaEmuGetPoolStatistics();
  EXPECT_EQ(after.jobs_sat_out, start + 4);
  EXPECT_GT(after.worker_chunks, before.worker_chunks) << "the worker sat out more than three jobs";
  // Having kept up, it starts from one job again when it next falls behind.
  ASSERT_NO_FATAL_FAILURE(fall_behind_once());
  sit_out_until(start + 5);
  run_and_wait_for_the_worker(256);
  EXPECT_EQ(cudaEmuGetPoolStatistics().jobs_sat_out, start + 5) << "a worker that kept up was not forgiven";
  // The floor: with the launching thread's chunks taking no time on this
  // clock, a wait of 1.9 ms is no fall behind, one of 2.1 ms is.
  slow_chunk_ns = 1900000;
  ASSERT_NO_FATAL_FAILURE(fall_behind_once());
  for (int k = 0; k < 3; ++k) run_and_wait_for_the_worker(256);
  EXPECT_EQ(cudaEmuGetPoolStatistics().jobs_sat_out, start + 5) << "a wait below the floor counted";
  slow_chunk_ns = 2100000;
  ASSERT_NO_FATAL_FAILURE(fall_behind_once());
  sit_out_until(start + 6);
  EXPECT_EQ(cudaEmuGetPoolStatistics().jobs_sat_out, start + 6) << "a wait above the floor did not count";
  // Above the floor, four of the launching thread's chunks: with each of
  // them taking 1 ms on this clock, a wait of 5.9 ms is no fall behind.
  run_and_wait_for_the_worker(256);  // the worker takes part again, and keeps up
  launcher_chunk_ns = 1000000;
  slow_chunk_ns = 5900000;
  ASSERT_NO_FATAL_FAILURE(fall_behind_once());
  for (int k = 0; k < 3; ++k) run_and_wait_for_the_worker(256);
  EXPECT_EQ(cudaEmuGetPoolStatistics().jobs_sat_out, start + 6) << "a wait within four launcher chunks counted";
  launcher_chunk_ns = 0;
  slow_chunk_ns = 10000000;
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// The seam of a worker about to copy a job out of the slot: the test holds
// the worker there while the job it saw ends and the next one begins, and
// then lets it go.  The copy it then makes is of a job that is over; a
// worker that ran it would run the new job's items a second time.
struct seam_gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, held = false, released = false;
};
seam_gate gate;
emu::seam_point held_point = emu::seam_point::job_copy;
void hold_at_seam(emu::seam_point point) {
  if (point != held_point) return;
  std::unique_lock lock(gate.mutex);
  if (!gate.armed) return;
  gate.armed = false;
  gate.held = true;
  gate.changed.notify_all();
  gate.changed.wait(lock, [] { return gate.released; });
}
std::atomic<int> item_runs[256];
void count_items(const void*, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t i = first; i < last; ++i) item_runs[i].fetch_add(1);
}
void release_then_count(const void* payload, std::uint64_t first, std::uint64_t last) {
  if (first == 0) {
    {
      const std::lock_guard lock(gate.mutex);
      gate.released = true;
    }
    gate.changed.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for the worker to run what it copied
  }
  count_items(payload, first, last);
}

TEST(Pool, AWorkerThatCopiedAJobThatIsOverRunsNoneOfIt) {
  {
    const std::lock_guard lock(gate.mutex);
    gate.armed = true;
    gate.held = gate.released = false;
  }
  held_point = emu::seam_point::job_copy;
  ASSERT_EQ(emu::start_hooked_workers(2, {hold_at_seam, nullptr}), cudaSuccess);
  // A job of one chunk a share, which the launching thread runs alone while
  // the worker is held.
  for (auto& runs : item_runs) runs = 0;
  emu::run_on_workers(emu::pool_job::of(count_items, 2, 1, 0));
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(30), [] { return gate.held; }))
        << "the worker never came to the seam";
  }
  // The next job has more chunks a share than the first: a stale copy
  // would find chunks left to claim in the worker's share.
  for (auto& runs : item_runs) runs = 0;
  emu::run_on_workers(emu::pool_job::of(release_then_count, 256, 8, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(item_runs[i].load(), 1) << "item " << i;
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// The seam of a worker that has copied a job and is about to copy its
// split: the test holds it there while that job ends and the next begins,
// by another split, and then lets it go.  The first job leaves the
// worker's share a single item (one chunk), the next half the items (8
// chunks): a worker that kept the first job's copy with the next one's
// split would find chunks of the first job left to claim, and run its
// items a second time.
void two_splits(std::uint64_t number, int, std::uint32_t* at) {
  at[1] = number == 1 ? emu::split::whole - emu::split::whole / 256 : emu::split::whole / 2;
}

TEST(Pool, AWorkerThatCopiedAJobAndTheNextJobsSplitRunsNoneOfIt) {
  {
    const std::lock_guard lock(gate.mutex);
    gate.armed = true;
    gate.held = gate.released = false;
  }
  held_point = emu::seam_point::split_copy;
  ASSERT_EQ(emu::start_hooked_workers(2, {hold_at_seam, nullptr, two_splits}), cudaSuccess);
  for (auto& runs : item_runs) runs = 0;
  emu::run_on_workers(emu::pool_job::of(count_items, 256, 8, 0));
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(30), [] { return gate.held; }))
        << "the worker never came to the seam";
  }
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(item_runs[i].load(), 1) << "item " << i << " of the first job";
  for (auto& runs : item_runs) runs = 0;
  emu::run_on_workers(emu::pool_job::of(release_then_count, 256, 8, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(item_runs[i].load(), 1) << "item " << i;
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// Shares follow the threads' rates from the jobs that rate the cores, and
// only from those.  The pool times the shares by the test's clock, on
// which each item takes a set time: 4 us on the launching thread and 0.5
// us on the one worker, so that a split by their rates gives the launching
// thread 256 / 9 of the 256 items, 28 (and 228 the other way round); the
// threads agree on a job's time, so that the worker never seems behind.
// Jobs that are not rated, whose items are fast where those were slow (as a
// copy is fast beside a kernel), leave the split as it is.  Each share is
// a single chunk, so that the launching thread's first run starts at 0 and
// ends where its share does; it waits there for the worker to start on its
// own share, which it would otherwise take over when done with its own.
std::atomic<std::int64_t> launcher_item_ns{0}, worker_item_ns{0};
std::atomic<std::uint64_t> launcher_share{0};
std::atomic<bool> worker_started{false};
void items_of_set_times(const void*, std::uint64_t first, std::uint64_t last) {
  const bool launcher = std::this_thread::get_id() == launching_thread;
  if (launcher && first == 0) {
    launcher_share = last;
    for (int k = 0; k < 100000 && !worker_started.load(); ++k) std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  if (!launcher) worker_started = true;
  vortrace::test::set_times_clock::spend(static_cast<std::int64_t>(last - first) *
                                         (launcher ? launcher_item_ns : worker_item_ns));
}
std::uint64_t launcher_share_after(int jobs, std::optional<bool> rated, std::int64_t launcher_ns,
                                   std::int64_t worker_ns) {
  launcher_item_ns = launcher_ns;
  worker_item_ns = worker_ns;
  emu::pool_job job = emu::pool_job::of(items_of_set_times, 256, 1, 0);  // as made: not rated
  if (rated) job.rated = *rated;
  for (int k = 0; k < jobs; ++k) {
    vortrace::test::set_times_clock::next_job();
    worker_started = false;
    const std::uint64_t handled = vortrace::test::jobs_handled::count.load();
    emu::run_on_workers(job);
    // The worker reads the clock for its rate after its share, when the
    // job may be over: the next job's start, set before the worker is done
    // with this one, would make its share seem to take that long.
    EXPECT_TRUE(vortrace::test::jobs_handled::wait_past(handled)) << "the worker was not done with the job";
  }
  return launcher_share.load();
}

TEST(Pool, SharesFollowTheRatesOfRatedJobsAlone) {
  launching_thread = std::this_thread::get_id();
  ASSERT_EQ(emu::start_hooked_workers(2, {vortrace::test::jobs_handled::note, vortrace::test::set_times_clock::now}),
            cudaSuccess);
  EXPECT_EQ(launcher_share_after(1, true, 4000, 500), 128u) << "equal shares before any rate";
  EXPECT_EQ(launcher_share_after(48, true, 4000, 500), 28u) << "the rates of the rated jobs";
  EXPECT_EQ(launcher_share_after(48, std::nullopt, 500, 4000), 28u) << "jobs that are not rated";
  EXPECT_EQ(launcher_share_after(48, false, 500, 4000), 28u) << "jobs that are not rated";
  EXPECT_EQ(launcher_share_after(48, true, 500, 4000), 228u) << "rated jobs again";
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// A pool started with a test's shares keeps them until the next worker
// count, of any count, gives a pool of the program's own: here the test's
// leave the launching thread's share empty, the program's give it half.
void all_to_the_worker(std::uint64_t, int, std::uint32_t* at) { at[1] = 0; }

TEST(Pool, AWorkerCountAfterATestsSharesGivesThePoolsOwn) {
  ASSERT_EQ(emu::start_hooked_workers(2, {nullptr, nullptr, all_to_the_worker}), cudaSuccess);
  const cudaEmuPoolStatistics hooked = cudaEmuGetPoolStatistics();
  run_sleepy_job(64);
  EXPECT_EQ(cudaEmuGetPoolStatistics().launcher_own_chunks, hooked.launcher_own_chunks) << "the test's shares";
  ASSERT_EQ(cudaEmuSetWorkerCount(2), cudaSuccess);
  const cudaEmuPoolStatistics own = cudaEmuGetPoolStatistics();
  run_sleepy_job(64);
  EXPECT_GT(cudaEmuGetPoolStatistics().launcher_own_chunks, own.launcher_own_chunks) << "still the test's shares";
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// Each worker's stack, as its own thread measures it: 256 KiB (4 MiB under
// the sanitizers), which leaves a run's arrays the address space.
std::mutex stacks_mutex;
std::set<std::size_t> stacks;
void measure_stack(const void*, std::uint64_t, std::uint64_t) {
  pthread_attr_t attributes;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  if (pthread_self() == launching_pthread) return;  // the process's own thread
  const std::lock_guard lock(stacks_mutex);
  stacks.insert(size);
}

TEST(Pool, EachWorkersStackIsAQuarterMegabyte) {
  launching_pthread = pthread_self();
  ASSERT_EQ(cudaEmuSetWorkerCount(3), cudaSuccess);
  for (int k = 0; k < 1000 && stacks.empty(); ++k) emu::run_on_workers(emu::pool_job::of(measure_stack, 64, 1, 0));
#if defined(VORTRACE_SANITIZED)
  EXPECT_EQ(stacks, std::set<std::size_t>{std::size_t{4} << 20});
#else
  EXPECT_EQ(stacks, std::set<std::size_t>{std::size_t{256} << 10});
#endif
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// The device's threads carry names a debugger or top -H shows.
TEST(Pool, WorkersAreNamed) {
  ASSERT_EQ(cudaEmuSetWorkerCount(1), cudaSuccess);
  ASSERT_EQ(cudaEmuSetWorkerCount(3), cudaSuccess);
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("vortrace-w-", 0) == 0) names.insert(name);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"vortrace-w-1", "vortrace-w-2"}));
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

// On two cores or more: the worker is bound to a core that is not the
// launching thread's, and an affinity the user sets for the process during
// the run (here the launching thread narrowed to the worker's core, as
// taskset -p does) is kept: the worker is not moved outside it.
TEST(Pool, BindingOnTwoCoresKeepsOffTheLaunchingThreadAndKeepsTheUsersAffinity) {
  const std::vector<int> allowed = vortrace::allowed_cores();
  if (allowed.size() < 2) GTEST_SKIP() << "needs 2 cores, has " << allowed.size();
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  ASSERT_EQ(cudaEmuSetWorkerCount(2), cudaSuccess);
  run_sleepy_job(16);
  const std::vector<int> cores = emu::worker_cores();
  ASSERT_EQ(cores.size(), 2u);
  EXPECT_NE(cores[0], cores[1]);
  EXPECT_EQ(other_threads_cores(), std::vector<std::vector<int>>{{cores[1]}});

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cores[1], &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  for (int k = 0; k < 3; ++k) run_sleepy_job(16);
  EXPECT_EQ(other_threads_cores(), std::vector<std::vector<int>>{{cores[1]}})
      << "the worker was bound outside what the user allows";
  EXPECT_TRUE(emu::worker_cores().empty()) << "the pool still binds";
  ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
  cudaEmuSetWorkerCount(cudaEmuCoreCount());
}

}  // namespace
