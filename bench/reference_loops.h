// Reference computations that the benchmarks compare vortrace with.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vortrace::bench {

// One step of the kernel arithmetic for particles 0 .. np-1 as a plain
// OpenMP parallel loop on threads threads (static schedule), without the
// emulated runtime, the time factors computed once per step: what the
// emulation's overhead is measured against.  Both give the same bits as a
// launch of gpu_ppush4.
//   plain_loop_ppush4:  particle by particle, one lane at a time;
//   vector_loop_ppush4: a warp of 32 particles at a time in vector lanes
//                       (np a multiple of 32), where the CPU has AVX2 with
//                       FMA; elsewhere the same as plain_loop_ppush4.
void plain_loop_ppush4(int threads, int np, const float* x, const float* y, float* xn, float* yn,
                       float t, float dt);
void vector_loop_ppush4(int threads, int np, const float* x, const float* y, float* xn, float* yn,
                        float t, float dt);

// Starts the loop's threads, so that a timed run does not pay for starting
// them (as the emulated device starts its workers before the first launch).
void start_loop_threads(int threads);

// Ends the loop's threads.  Idle OpenMP threads keep spinning for some
// milliseconds after a loop; a device run started meanwhile would share its
// cores with them and come out slower.
void stop_loop_threads();

// The C library calls that one host step must make: 8 sine-cosine pairs of
// double phases per particle, on phases like the step's own.  Returns a sum
// of the results, so that no call can be left out.
double libm_floor(int np, const float* x, const float* y);


// The machine's bound for a split of the step among threads workers:
// threads threads, the k-th bound to the k-th processor this process may
// use (where there are enough), each steps a slice of its own of the
// seeded particles (np / threads of them in whole warps, in arrays it
// allocates and touches first) for steps steps in vector lanes (thread by
// thread where the CPU has no AVX2 with FMA), all started at once, with no
// launch and nothing shared.  Returns the time in seconds that a split of
// the np particles by the threads' measured rates would take: np over the
// sum of each thread's particles per second, times nothing else.  What the
// machine gives when every core is busy, against which a runtime's own
// losses show.  np a multiple of 32 * threads is not needed: the last
// slices are a warp shorter.  The final positions go to x_out and y_out (np
// of each), each slice in its place, so that they can be checked against
// the device's.
double machine_bound_seconds(int threads, int np, int steps, float dt, float* x_out, float* y_out);

// The machine's bound for a split that synchronises every step, as a
// launch a step does: the same threads and slices, sized by each thread's
// rate in a first pass of rating_steps steps of equal slices (the device's
// shares follow the rates too), and each thread waits at a spinning
// barrier for the others after every step.  Returns the seconds from the
// start to the last step's end: the bound above plus what the machine's
// step-to-step noise costs a split that waits for its slowest slice each
// step, and what the barriers cost.  The final positions as above.
inline constexpr int rating_steps = 20;
double step_bound_seconds(int threads, int np, int steps, float dt, float* x_out, float* y_out);

// The barrier step_bound_seconds's threads spin at after each step: no
// thread passes a round's wait until all threads threads have come to it;
// the last to come starts the next round.
class spin_barrier {
 public:
  explicit spin_barrier(int threads) : threads_(threads) {}
  void wait();

 private:
  const int threads_;
  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) std::atomic<std::uint64_t> round_{0};
};

// The least a launch over n workers can cost on this machine: the calling
// thread publishes a number, n - 1 threads, each bound to a core of its own
// (where there are enough) and spinning, see it and each store it in a
// cache line of its own, and the calling thread waits until it has seen
// all of them.  No work, no shares, no kernel: what is left is the cores
// passing two cache lines.  The threads spin from construction to
// destruction.
class fork_join_floor {
 public:
  explicit fork_join_floor(int n);
  ~fork_join_floor();
  fork_join_floor(const fork_join_floor&) = delete;
  fork_join_floor& operator=(const fork_join_floor&) = delete;
  // One fork and join.
  void round();

 private:
  struct alignas(64) flag {
    std::atomic<std::uint64_t> value{0};
  };
  int n_;
  alignas(64) std::atomic<std::uint64_t> published_{0};
  std::atomic<bool> stop_{false};
  std::vector<flag> seen_;
  std::vector<std::thread> threads_;
  std::uint64_t round_ = 0;
};

// One launch of an empty kernel over the step's grid (np / 256 blocks of
// 256 threads, a warp entry that does nothing) on the emulated device,
// configured, launched and synchronised as ppush does: what a launch costs
// by itself.
void empty_launch(int np);

}  // namespace vortrace::bench
