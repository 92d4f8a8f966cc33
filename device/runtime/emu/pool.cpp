// The persistent host workers that run a launch's items, composed of the
// job slot (job_slot.h), the shares' counters (share_counters.h), the event
// counts threads sleep on (event_count.h) and the placement on cores
// (core_binding.h).
//
// A launch, as the launching thread runs it (worker_pool::run):
//   1. keep the workers off its core (the placement follows it);
//   2. publish the job in the slot, and wake the workers that sleep;
//   3. run its own share, chunk by chunk;
//   4. unless every share is complete, help with the others' chunks;
//   5. wait, spinning and then asleep, until every share is complete.
// A worker (worker_pool::work): wait for a new job, copy it from the slot,
// run chunks of its own share, then of the others', and tell a sleeping
// launching thread when it finished the last chunk of a share.  A launch is over when every
// chunk has run; it never waits for a worker that has taken none, so a
// worker that is stopped or starved while it holds no chunk delays no
// launch, and one that holds a chunk delays only that launch.  A worker
// that made the launching thread wait long for its chunk sits the next
// jobs out (one, then three, seven ... up to 63 while it keeps falling
// behind), so that a core the system keeps from it costs little
// (pool_policy.h has these rules).
//
// Worker 0 is the launching thread itself; workers 1 .. n-1 are threads that
// live until the pool is replaced or the process ends.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/cores.h"
#include "common/thread.h"
#include "device/runtime/emu/chunking.h"
#include "device/runtime/emu/core_binding.h"
#include "device/runtime/emu/emu.h"
#include "device/runtime/emu/event_count.h"
#include "device/runtime/emu/job_slot.h"
#include "device/runtime/emu/pool_policy.h"
#include "device/runtime/emu/settings.h"
#include "device/runtime/emu/share_counters.h"
#include "trace/trace.h"

namespace vortrace::emu {
namespace {

// How a thread waits (pool_policy.h): spinning, then yielding its core
// between turns, then asleep.
constexpr int turns_per_clock_check = policy::turns_per_clock_check;

// Spins until done() holds, or until spin_limit has passed; says which.
// With spinning false (more workers than cores, where a spinning worker
// would take the core of one that has work) it only checks once.
template <class Done>
bool spin_until(bool spinning, Done done) {
  if (done()) return true;
  if (!spinning) return false;
  const std::int64_t start = now_ns();
  for (;;) {
    for (int turn = 0; turn < turns_per_clock_check; ++turn) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    const std::int64_t waited = now_ns() - start;
    if (waited >= policy::spin_limit_ns) return done();
    if (waited >= policy::spin_alone_ns) sched_yield();
  }
}

// Says, once for each count asked for and started, that the system started
// fewer workers than asked for.
void report_shortfall(int requested, int started, int error) {
  static std::mutex mutex;
  static std::vector<std::pair<int, int>> reported;
  const std::lock_guard lock(mutex);
  for (const auto& r : reported) {
    if (r.first == requested && r.second == started) return;
  }
  reported.emplace_back(requested, started);
  std::fprintf(stderr, "vortrace: only %d of %d device workers could be started (%s); the device runs on %d\n",
               started, requested, std::strerror(error), started);
}

// The program's work that waiting workers take (cudaEmuSetIdleWork): its
// take and data, the posts so far, and the workers inside a take.  A
// spinning worker reads only the posts, a line written once a post; the
// rest is read when they have changed.
struct idle_work_source {
  cudaEmuIdleWork take;
  void* data;
};
struct idle_work {
  alignas(64) std::atomic<std::uint64_t> posts{0};
  alignas(64) std::atomic<const idle_work_source*> source{nullptr};
  std::atomic<int> takers{0};
  std::mutex setting;  // one registration at a time
};

// Never destroyed, as the pool's holder: workers may read it at exit.
idle_work& idle() {
  static idle_work* const instance = new idle_work;
  return *instance;
}

// The pools started so far in the process, which number their workers'
// rows on the timeline apart.
std::atomic<unsigned> pools_started{0};

class worker_pool {
 public:
  // Starts requested - 1 threads, or as many as the system allows.
  explicit worker_pool(int requested, const pool_hooks& hooks = {})
      : hooks_(hooks),
        number_(pools_started.fetch_add(1, std::memory_order_relaxed) + 1),
        shares_(static_cast<std::size_t>(requested)),
        spinning_(policy::spins_and_binds(requested, available_cores())),
        placement_(spinning_ ? core_placement(requested, sched_getcpu(), allowed_cores()) : core_placement::unbound()),
        slot_(requested),
        workers_stats_(static_cast<std::size_t>(requested)) {
    int error = 0;
    try {
      threads_.reserve(static_cast<std::size_t>(requested - 1));
      for (int index = 1; error == 0 && index < requested; ++index) {
        // The worker's copy of the split is made here, where a refusal of
        // memory ends the starting of workers: a job never allocates.
        auto start = std::make_unique<worker_start>(worker_start{this, index, {}});
        start->copy.at.resize(shares_.size() + 1);
        // Named for a debugger, top -H or a profiler; a name holds at
        // most 15 characters, "vortrace-w-1023" for the last worker.  Its
        // stack is a helper thread's: a worker runs kernels, which keep a
        // few kilobytes of values, and nothing deeper.
        char name[32];
        std::snprintf(name, sizeof name, "vortrace-w-%d", index);
        name[15] = '\0';
        pthread_t thread;
        error = start_helper_thread(thread, &worker_pool::start, start.get(), name);
        if (error == 0) {
          start.release();
          threads_.push_back(thread);
          // Bound after it starts, so that a core the system refuses
          // leaves the worker unbound rather than not started.
          placement_.place(index, thread);
        }
      }
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
    // Keep the workers that started; the rest of each job is theirs.
    workers_ = static_cast<int>(threads_.size()) + 1;
    if (workers_ < requested) report_shortfall(requested, workers_, error);
    try {
      for (split* s : {&split_, &next_split_}) s->at.resize(shares_.size() + 1);
      rates_.resize(static_cast<std::size_t>(workers_));
    } catch (const std::bad_alloc&) {
      stop_workers();
      throw;
    }
    split_.make_equal(workers_);  // the shares of workers that could not be started empty
    split_.id = 1;
    // Every worker has begun, and named itself, before the pool is used: so
    // each is on a timeline that is recording, even one the machine gives
    // no time until the recording ends.
    for (int n = begun_.load(std::memory_order_acquire); n < workers_ - 1; n = begun_.load(std::memory_order_acquire)) {
      begun_.wait(n, std::memory_order_acquire);
    }
  }

  ~worker_pool() { stop_workers(); }

  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  int size() const { return workers_; }

  void run(const pool_job& pj) {
    const std::uint64_t number = ++jobs_;
    const trace::span job_span("job", {"job", static_cast<std::int64_t>(number)},
                               {"items", static_cast<std::int64_t>(pj.count)});
    if (workers_ == 1 || pj.count <= 1) {
      const std::int64_t start = trace::on() ? now_ns() : 0;
      if (pj.count > 0) pj.run(pj.payload.data(), 0, pj.count);
      if (start != 0 && pj.count > 0) trace_chunk(number, true, 0, 0, 0, pj.count, start, now_ns());
      return;
    }
    placement_.follow(sched_getcpu(), threads_);
    job j;
    static_cast<pool_job&>(j) = pj;
    j.chunks = std::clamp(pj.chunks, 1u, max_chunks);
    j.number = number;
    choose_split(number);
    slot_.publish(j, split_);
    wake_.notify_all();
    launcher_stats& mine = launcher_stats_;
    mine.jobs.store(j.number, std::memory_order_relaxed);

    const chunking c(j.count, j.chunks, split_);
    // One clock read before and one after its own share, for its rate and
    // for the straggler rule.
    const std::int64_t own_start = clock();
    std::uint64_t own_items = 0;
    const std::uint64_t own = run_chunks(j, c, 0, 0, 1, nullptr, &own_items);
    const std::int64_t own_end = clock();
    if (j.rated) note_rate(mine.rate, own_items, own_end - own_start);
    mine.own_chunks.fetch_add(own, std::memory_order_relaxed);
    // A chunk of ours took this long: a worker that keeps the end of the
    // launch waiting several times as long has fallen behind.
    const std::int64_t per_chunk = own > 0 ? (own_end - own_start) / static_cast<std::int64_t>(own) : 0;

    // The launch is over when every share has run its last chunk, which the
    // thread that ran it counts on one line: the launching thread reads
    // that line, not every share's.
    const std::uint64_t shares = c.shares_with_items();
    const auto complete = [&] { return shares_done_.of(j.number) == shares; };
    if (complete()) return;
    mine.helped_chunks.fetch_add(run_chunks(j, c, 0, 1, workers_), std::memory_order_relaxed);
    straggle_limit_ns_.store(policy::straggle_limit_ns(per_chunk), std::memory_order_relaxed);
    waiting_since_ns_.store(clock(), std::memory_order_relaxed);
    waiting_for_.store(j.number, std::memory_order_seq_cst);
    if (hooks_.seam != nullptr) hooks_.seam(seam_point::launcher_waits);
    wait_for(done_, complete, complete);
    waiting_for_.store(0, std::memory_order_relaxed);
  }

  cudaEmuPoolStatistics statistics() const {
    cudaEmuPoolStatistics c{};
    c.jobs = launcher_stats_.jobs.load(std::memory_order_relaxed);
    c.launcher_own_chunks = launcher_stats_.own_chunks.load(std::memory_order_relaxed);
    c.launcher_helped_chunks = launcher_stats_.helped_chunks.load(std::memory_order_relaxed);
    for (const worker_stats& w : workers_stats_) {
      c.worker_chunks += w.chunks.load(std::memory_order_relaxed);
      c.wakeups += w.wakeups.load(std::memory_order_relaxed);
      c.jobs_sat_out += w.sat_out.load(std::memory_order_relaxed);
    }
    return c;
  }
  bool spinning() const { return spinning_; }
  bool hooked() const { return hooks_.seam != nullptr || hooks_.clock != nullptr || hooks_.shares != nullptr; }
  std::vector<int> cores() const {
    std::vector<int> cores;
    if (!placement_.binding()) return cores;
    for (int w = 0; w < workers_; ++w) cores.push_back(placement_.core_of(w));
    return cores;
  }

 private:
  // Runs chunks of shares worker + from .. worker + to - 1 (counted on from
  // worker, round the pool) until none of them is left to claim; returns
  // how many it ran.  The others' shares are passed over once every share
  // has had its last chunk claimed.  behind, when given, is set when the
  // launching thread waited too long for one of them; items, when given,
  // counts their items.
  std::uint64_t run_chunks(const job& j, const chunking& c, int worker, int from, int to, bool* behind = nullptr,
                           std::uint64_t* items = nullptr) {
    std::uint64_t ran = 0;
    // Room on the timeline for every chunk it may run, made while it holds none.
    trace::make_room(events_per_job);
    for (int k = from; k < to && !(k > 0 && all_claimed(j, c)); ++k) {
      const int w = (worker + k) % workers_;
      share_counters& share = shares_[static_cast<std::size_t>(w)];
      const std::uint64_t chunks = c.chunks_of(w);
      while (const std::optional<std::uint64_t> chunk = claim(j, share, chunks)) {
        const std::uint64_t n = run_chunk(j, c, worker, w, *chunk);
        if (items != nullptr) *items += n;
        count_chunk(worker);
        if (behind != nullptr && kept_launcher_waiting(j.number)) *behind = true;
        ++ran;
        finish_chunk(j.number, share, chunks, worker);
      }
    }
    return ran;
  }

  // Whether every share of the job has had its last chunk claimed (counted
  // on one line).
  bool all_claimed(const job& j, const chunking& c) const {
    return shares_claimed_.of(j.number) == c.shares_with_items();
  }

  // The share's next chunk, if one is left; the claim of its last is counted.
  std::optional<std::uint64_t> claim(const job& j, share_counters& share, std::uint64_t chunks) {
    const std::optional<std::uint64_t> chunk = share.claim(j.number, chunks);
    if (chunk && *chunk + 1 == chunks) shares_claimed_.add(j.number);
    return chunk;
  }

  // Runs chunk number chunk of share w, on the timeline when it records,
  // and returns its items.  On the timeline before its finish, so that a
  // launch seen over has all its chunks recorded (in the room made ahead).
  std::uint64_t run_chunk(const job& j, const chunking& c, int worker, int w, std::uint64_t chunk) {
    const auto [first, last] = c.items(w, chunk);
    const std::int64_t start = trace::on() ? now_ns() : 0;
    j.run(j.payload.data(), first, last);
    if (start != 0) trace_chunk(j.number, w == worker, w, chunk, first, last, start, now_ns());
    return last - first;
  }

  // Counted on the worker's own line before the chunk's finish, so that a
  // launch seen complete has its chunks counted.  (The launching thread's
  // are counted by run.)
  void count_chunk(int worker) {
    if (worker != 0) workers_stats_[static_cast<std::size_t>(worker)].chunks.fetch_add(1, std::memory_order_relaxed);
  }

  // Whether the launching thread has waited too long for a chunk of job
  // number, asked while the chunk still holds the launch open: after its
  // finish the launch may be over, and the flag gone, before it is read.
  bool kept_launcher_waiting(std::uint64_t number) const {
    return waiting_for_.load(std::memory_order_seq_cst) == number &&
           clock() - waiting_since_ns_.load(std::memory_order_relaxed) >
               straggle_limit_ns_.load(std::memory_order_relaxed);
  }

  // The chunk's finish; after the last of a share, the share is counted
  // done and a launching thread that waits is told.
  void finish_chunk(std::uint64_t number, share_counters& share, std::uint64_t chunks, int worker) {
    if (share.finish(number) != chunks) return;
    shares_done_.add(number);
    // The count above, then the launching thread's flag: both sequentially
    // consistent, as event_count.h asks.
    if (worker != 0 && waiting_for_.load(std::memory_order_seq_cst) == number) done_.notify_all();
  }

  // The events a thread records in one job, as far as making room for them
  // ahead goes: its own share's chunks (at most chunks_per_share, 16),
  // the chunks it takes from the others' shares, a job, a spin and a sleep.
  // 512 holds every chunk of 30 shares; a thread that records more makes
  // room when it comes to it, as past any block.
  static constexpr std::size_t events_per_job = 512;

  // A chunk on the timeline: of the thread's own share, or taken from
  // another's.
  static void trace_chunk(std::uint64_t number, bool own, int share, std::uint64_t chunk, std::uint64_t first,
                          std::uint64_t last, std::int64_t start, std::int64_t end) {
    trace::complete(own ? "own chunk" : "taken chunk", start, end,
                    {"job", static_cast<std::int64_t>(number)}, {"share", share},
                    {"chunk", static_cast<std::int64_t>(chunk)}, {"first", static_cast<std::int64_t>(first)},
                    {"last", static_cast<std::int64_t>(last)});
  }

  // Waits until seen() holds, spinning, and then until done() does, asleep
  // on e (done being seen's sequentially consistent form): on the
  // timeline a "spin" and, if it came to that, a "sleep" that ends with
  // the wake-up.  Says whether it slept.
  template <class Seen, class Done>
  bool wait_for(event_count& e, Seen seen, Done done) {
    const std::int64_t start = trace::on() ? now_ns() : 0;
    const bool spun = spin_until(spinning_, seen);
    const std::int64_t asleep = trace::on() ? now_ns() : 0;
    if (start != 0) trace::complete("spin", start, asleep);
    if (spun) return false;
    e.wait_until(done);
    if (asleep != 0) trace::complete("sleep", asleep, now_ns());
    return true;
  }

  struct worker_start {
    worker_pool* pool;
    int index;
    split copy;  // the worker's copy of the split of the job it copied last
  };
  static void* start(void* argument) {
    const std::unique_ptr<worker_start> s(static_cast<worker_start*>(argument));
    s->pool->work(s->index, s->copy);
    return nullptr;
  }

  void work(int index, split& s) {
    // The first pool's workers by their index alone, as in the program,
    // which starts one; a later pool's (the bench starts one at each
    // change of worker count) with its number too, so that no two rows
    // share a name.
    char name[48];
    if (number_ == 1) {
      std::snprintf(name, sizeof name, "vortrace-worker-%d", index);
    } else {
      std::snprintf(name, sizeof name, "vortrace-worker-%d (pool %u)", index, number_);
    }
    trace::name_thread(name, index);
    begun_.fetch_add(1, std::memory_order_release);
    begun_.notify_all();
    job j;
    int sit_out = 0, penalty = 0;  // jobs left to sit out; how many the next fall behind costs
    std::uint64_t idle_seen = 0;   // the program's posts of idle work it has taken all of
    for (std::uint64_t seen = 0;;) {
      seen = wait_past(seen, index, idle_seen);
      if (stopping_.load(std::memory_order_acquire)) return;
      worker_stats& mine = workers_stats_[static_cast<std::size_t>(index)];
      const auto number = static_cast<std::int64_t>(seen / 2);
      if (sit_out > 0) {
        --sit_out;
        trace::instant("sit out", {"job", number}, {"left", sit_out});
        mine.sat_out.fetch_add(1, std::memory_order_relaxed);
        done_with_job();
        continue;
      }
      const trace::span job_span("job", {"job", number});
      if (hooks_.seam != nullptr) hooks_.seam(seam_point::job_copy);
      if (!slot_.read(seen, j, s, hooks_.seam)) {
        trace::instant("job over before its copy", {"job", number});
        done_with_job();
        continue;
      }
      const chunking c(j.count, j.chunks, s);
      // Its own share first, timed for its rate; then, unless every share
      // is a single chunk (fewer items than workers, or a copy), the
      // others', which are otherwise left to their own workers, and to the
      // launching thread should one of them be late.
      bool behind = false;
      const std::int64_t own_start = j.rated ? clock() : 0;
      std::uint64_t own_items = 0;
      std::uint64_t ran = run_chunks(j, c, index, 0, 1, &behind, &own_items);
      if (j.rated) note_rate(mine.rate, own_items, clock() - own_start);
      if (!c.single_chunks()) ran += run_chunks(j, c, index, 1, workers_, &behind);
      if (behind) {
        penalty = policy::next_sit_out(penalty);
        sit_out = penalty;
        trace::instant("fell behind", {"job", number}, {"sit out", sit_out});
      } else if (ran > 0) {
        penalty = 0;
      }
      done_with_job();
    }
  }

  // A worker is done with a job: sat out, found over, or taken part in.
  void done_with_job() const {
    if (hooks_.seam != nullptr) hooks_.seam(seam_point::job_handled);
  }

  // Waits until the generation is even and differs from seen, or the pool
  // stops, and returns the generation.  Meanwhile it takes the program's
  // idle work whenever more has been posted than it has taken all of.
  std::uint64_t wait_past(std::uint64_t seen, int index, std::uint64_t& idle_seen) {
    for (;;) {
      std::uint64_t now = seen;
      bool posted = false;
      const auto published = [&](std::memory_order order) {
        now = order == std::memory_order_seq_cst ? slot_.generation() : slot_.generation_acquire();
        if ((now != seen && now % 2 == 0) || stopping_.load(order)) return true;
        posted = idle().posts.load(order) != idle_seen;
        return posted;
      };
      if (wait_for(
              wake_, [&] { return published(std::memory_order_acquire); },
              [&] { return published(std::memory_order_seq_cst); })) {
        workers_stats_[static_cast<std::size_t>(index)].wakeups.fetch_add(1, std::memory_order_relaxed);
      }
      if (!posted) return now;
      take_idle_work(seen, idle_seen);
    }
  }

  // Runs pieces of the program's idle work until it has none left or a
  // job is published (or the pool stops); idle_seen then records the posts
  // it has taken all of.
  void take_idle_work(std::uint64_t seen, std::uint64_t& idle_seen) {
    idle_work& w = idle();
    const std::uint64_t posts = w.posts.load(std::memory_order_acquire);
    // Counted in before the source is read, both sequentially consistent,
    // so that set_idle_work either sees this taker or is seen by it.
    w.takers.fetch_add(1, std::memory_order_seq_cst);
    bool all_taken = true;
    if (const idle_work_source* source = w.source.load(std::memory_order_seq_cst)) {
      for (;;) {
        const std::uint64_t now = slot_.generation_acquire();
        if ((now != seen && now % 2 == 0) || stopping_.load(std::memory_order_acquire)) {
          all_taken = false;
          break;
        }
        if (source->take(source->data) == 0) break;
      }
    }
    w.takers.fetch_sub(1, std::memory_order_release);
    if (all_taken) idle_seen = posts;
  }

  void stop_workers() {
    stopping_.store(true, std::memory_order_seq_cst);
    wake_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }

  // A thread's rate (items a nanosecond, smoothed over jobs), from a run of
  // its own share of a rated job.
  static void note_rate(std::atomic<double>& rate, std::uint64_t items, std::int64_t ns) {
    if (items == 0 || ns <= 0) return;
    const double measured = static_cast<double>(items) / static_cast<double>(ns);
    rate.store(policy::smoothed_rate(rate.load(std::memory_order_relaxed), measured), std::memory_order_relaxed);
  }

  // Before job number is published: every few jobs, shares sized by each
  // thread's rate, where that moves a bound by enough to matter; or the
  // test's own split, for every job.
  void choose_split(std::uint64_t number) {
    split& next = next_split_;
    if (hooks_.shares != nullptr) {
      next.make_equal(workers_);
      hooks_.shares(number, workers_, next.at.data());
      if (next.at == split_.at) return;
    } else {
      if (number % policy::resplit_every != 0) return;
      next.make_equal(workers_);  // the shares of workers that could not be started stay empty
      rates_[0] = launcher_stats_.rate.load(std::memory_order_relaxed);
      for (int w = 1; w < workers_; ++w) {
        rates_[static_cast<std::size_t>(w)] =
            workers_stats_[static_cast<std::size_t>(w)].rate.load(std::memory_order_relaxed);
      }
      if (!policy::split_by_rates(rates_, next.at.data()) ||
          !policy::split_moved(split_.at.data(), next.at.data(), workers_)) {
        return;
      }
    }
    next.id = split_.id + 1;
    std::swap(split_, next);
    trace::instant("new split", {"job", static_cast<std::int64_t>(number)},
                   {"split", static_cast<std::int64_t>(split_.id)});
  }

  // The clock the threads' rates and the rule for a worker fallen behind
  // read (the timeline reads the program's own).
  std::int64_t clock() const { return hooks_.clock != nullptr ? hooks_.clock() : now_ns(); }

  const pool_hooks hooks_;
  const unsigned number_;  // of the pools started in the process, from 1
  std::vector<pthread_t> threads_;
  std::vector<share_counters> shares_;
  int workers_ = 1;
  bool spinning_ = false;
  core_placement placement_;
  std::uint64_t jobs_ = 0;  // jobs published, by the launching thread

  job_slot slot_;
  // The launching thread's: the split of the job it publishes, the next
  // one in the making, the threads' rates it sizes shares by.
  split split_, next_split_;
  std::vector<double> rates_;
  alignas(64) std::atomic<bool> stopping_{false};
  std::atomic<int> begun_{0};  // the workers that have begun
  event_count wake_;  // the workers wait on it for a job
  alignas(64) std::atomic<std::uint64_t> waiting_for_{0};  // the job the launching thread waits on the end of; 0: none
  std::atomic<std::int64_t> waiting_since_ns_{0}, straggle_limit_ns_{0};
  event_count done_;  // the launching thread waits on it for the end of a job
  job_count shares_claimed_, shares_done_;  // the shares of a job with every chunk claimed; run
  // What each thread did, on a line of its own (the pool's statistics are
  // their sums):
  // the launching thread's, and each worker's (index 0, the launching
  // thread's place, unused).
  struct alignas(64) launcher_stats {
    std::atomic<std::uint64_t> jobs{0}, own_chunks{0}, helped_chunks{0};
    std::atomic<double> rate{0};
  };
  struct alignas(64) worker_stats {
    std::atomic<std::uint64_t> chunks{0}, wakeups{0}, sat_out{0};
    std::atomic<double> rate{0};
  };
  launcher_stats launcher_stats_;
  std::vector<worker_stats> workers_stats_;
};

struct pool_holder {
  std::mutex mutex;  // one launch or resize at a time
  std::unique_ptr<worker_pool> pool;
};

// Never destroyed: at exit the workers end with the process, and an exit
// does not wait for one that is stopped (by a debugger, say).
pool_holder& holder() {
  static pool_holder* const instance = new pool_holder;
  return *instance;
}

// The worker count a pool starts with: that of the environment, or with a
// bad setting (which the program refuses before any launch) the default.
int count_to_start() { return workers_from_environment().value_or(default_workers()); }

// The pool, started on first use with the worker count of the environment;
// null if not even the pool's own memory could be had.
worker_pool* pool_locked(pool_holder& h) {
  if (!h.pool) {
    try {
      h.pool = std::make_unique<worker_pool>(count_to_start());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return h.pool.get();
}

}  // namespace

int worker_count() {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  const worker_pool* pool = pool_locked(h);
  return pool != nullptr ? pool->size() : 1;
}

int worker_count_asked() {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.pool ? h.pool->size() : count_to_start();
}

bool workers_running() {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.pool != nullptr;
}

cudaError_t set_worker_count(int count) {
  if (count < 1 || count > cudaEmuMaxWorkers) return cudaErrorInvalidValue;
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  if (h.pool && h.pool->size() == count && !h.pool->hooked()) return cudaSuccess;  // already running
  h.pool.reset();
  try {
    h.pool = std::make_unique<worker_pool>(count);
  } catch (const std::bad_alloc&) {
    return cudaErrorMemoryAllocation;
  }
  return cudaSuccess;
}

cudaError_t start_hooked_workers(int count, const pool_hooks& hooks) {
  if (count < 1 || count > cudaEmuMaxWorkers) return cudaErrorInvalidValue;
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  h.pool.reset();
  try {
    h.pool = std::make_unique<worker_pool>(count, hooks);
  } catch (const std::bad_alloc&) {
    return cudaErrorMemoryAllocation;
  }
  return cudaSuccess;
}

void run_on_workers(const pool_job& job) {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  if (worker_pool* pool = pool_locked(h)) {
    pool->run(job);
  } else if (job.count > 0) {
    job.run(job.payload.data(), 0, job.count);
  }
}

cudaEmuPoolStatistics pool_statistics() {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.pool ? h.pool->statistics() : cudaEmuPoolStatistics{};
}

std::vector<int> worker_cores() {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.pool ? h.pool->cores() : std::vector<int>{};
}

void set_idle_work(cudaEmuIdleWork take, void* data) {
  idle_work& w = idle();
  const std::lock_guard lock(w.setting);
  const idle_work_source* replaced =
      // Without the memory for it no work is registered: its own threads then take it all.
      w.source.exchange(take != nullptr ? new (std::nothrow) idle_work_source{take, data} : nullptr,
                        std::memory_order_seq_cst);
  while (w.takers.load(std::memory_order_seq_cst) != 0) sched_yield();
  delete replaced;
}

void idle_work_posted() { idle().posts.fetch_add(1, std::memory_order_seq_cst); }

bool workers_spin() {
  pool_holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.pool && h.pool->spinning();
}

}  // namespace vortrace::emu
