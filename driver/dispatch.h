// Where the particles are advanced: the execution mode, the particle arrays
// and the step dispatch.
//
// The execution mode use_gpu is greater than 0 for the device path (it is
// then the device count) and anything else for the host path.
#pragma once

#include "output/plot.h"

// The execution mode for a device count and the command line: only the
// first argument after the program name counts, and only one that begins
// with "-cpu" forces the host path (0).  Otherwise the result is the device
// count, so with no device every run takes the host path.
int select_device(int device_count, int argc, char** argv);

// Obtains the four arrays of np floats: device memory when use_gpu > 0,
// host memory otherwise; release them with free_particles.  Returns false,
// with a message on the standard error stream and none of them allocated,
// when memory runs out.
bool alloc_particles(int use_gpu, int np, float** x, float** y, float** xn, float** yn);

// Releases the four arrays of alloc_particles for the same use_gpu.
void free_particles(int use_gpu, float* x, float* y, float* xn, float* yn);

// Advances every particle by dt from time t: on return xn and yn hold the
// positions at t + dt, and no device work is pending.  The device path
// launches np / 256 blocks of 256 threads (np must be a multiple of 256);
// when the runtime refuses the launch shape, xn and yn keep what they held.
void ppush(int use_gpu, int np, float* x, float* y, float* xn, float* yn, float t, float dt);

// Exchanges two array pointers.
void swap_ptr(float** a, float** b);

// The frames of a run.  On the host path, and beside a real GPU, a thread
// of their own writes them.  On the emulated device its workers take the
// frames' work between launches, so that it spreads over the cores and
// takes no core from a launch: all of it when a worker runs on every core
// the process may use, and otherwise, beside the frames' own thread on the
// core left to it, when that thread falls behind and at the end of the
// run.  Make it after the worker count is set.
class run_frames : public frame_writer {
 public:
  run_frames(int use_gpu, const char* palette_name, bool named = true);
  ~run_frames();  // the workers stop taking the work; the rest is finished here
  run_frames(const run_frames&) = delete;
  run_frames& operator=(const run_frames&) = delete;

 private:
  run_frames(frame_helpers helpers, const char* palette_name, bool named);
  bool on_workers_ = false;
};
