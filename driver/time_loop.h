// The run's time loop, shared by the program, the benchmark and the tests.
#pragma once

#include <functional>

// The four coordinate arrays of a run: the current positions x, y and the
// next ones xn, yn, device arrays in device mode.
struct particle_arrays {
  float *x, *y, *xn, *yn;
};

// What the loop calls besides the steps; an empty hook is not called.
struct time_loop_hooks {
  // Before step number step (from 1), whose start time is t.
  std::function<void(int step, float t)> before_step;
  // The step itself: on return a.xn, a.yn hold the positions at t + dt of
  // those in a.x, a.y, with no device work pending.  Empty: ppush.
  std::function<void(const particle_arrays& a, float t, float dt)> step;
  // After every nout-th step, with the frame number (1, 2, ...) and the
  // arrays, whose x and y then hold the positions after that step.
  std::function<void(int frame, const particle_arrays& a)> frame;
};

// Steps the np particles of a from time 0 by dt until the time reaches 2
// (200 steps of 0.01): step, then swap current and next, then advance the
// time in single precision, then every nout-th step the frame hook.  The
// loop ends after the step whose end time lies past 2 - dt/2, or after
// 999999 steps.  On return a.x, a.y hold the final positions.  Returns the
// number of steps taken.
int time_loop(int use_gpu, int np, particle_arrays& a, float dt, int nout,
              const time_loop_hooks& hooks = {});
