#include "driver/time_loop.h"

#include "driver/dispatch.h"

int time_loop(int use_gpu, int np, particle_arrays& a, float dt, int nout,
              const time_loop_hooks& hooks) {
  float t = 0.0f;
  int icnt = 1;
  for (;;) {
    if (hooks.before_step) hooks.before_step(icnt, t);
    if (hooks.step) {
      hooks.step(a, t, dt);
    } else {
      ppush(use_gpu, np, a.x, a.y, a.xn, a.yn, t, dt);
    }
    swap_ptr(&a.x, &a.xn);
    swap_ptr(&a.y, &a.yn);
    t = t + dt;
    if (icnt % nout == 0 && hooks.frame) hooks.frame(icnt / nout, a);
    // The threshold lies half a step below 2, so the loop ends after the
    // step whose end time is 2 although the summed t falls a little short.
    const int taken = icnt++;
    if (taken >= 999999) return taken;
    if (!(2.0 - static_cast<double>(dt) * 0.5 > static_cast<double>(t))) return taken;
  }
}
