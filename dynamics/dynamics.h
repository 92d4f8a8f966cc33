// Particle dynamics on the host: the velocity field, the host integrators
// and the seeding of the start positions.
//
// The velocity field is
//   u = sin(4 pi (x + 0.5)) sin(4 pi (y + 0.5)) cos(pi t / 2)
//   v = cos(4 pi (x + 0.5)) cos(4 pi (y + 0.5)) cos(pi t / 2)
// Positions, t and dt are single precision; all arithmetic is double
// precision, rounded to single precision where a value is stored.  The
// results are reproducible to the last bit for a given C library.
#pragma once

#include <cstdint>

// One step of dt from time t for particles 0 .. np-1: xn[i], yn[i] receive
// the position at t + dt of the particle at x[i], y[i].  x and y are read
// only; xn and yn must not overlap them.  np <= 0 does nothing.
//   cpu_ppush4: classical fourth-order Runge-Kutta.
//   cpu_ppush1: forward Euler.
void cpu_ppush4(int np, const float* x, const float* y, float* xn, float* yn, float t, float dt);
void cpu_ppush1(int np, const float* x, const float* y, float* xn, float* yn, float t, float dt);

// The seeding's random generator, a linear congruential generator whose
// state belongs to the calling thread: state = state * 214013 + 2531011
// (mod 2^32), and each draw is bits 16 to 30 of the new state, 0 to 32767.
void lcg_seed(std::uint32_t seed);
int lcg_rand();

// Stores the start positions of particles 0 .. np-1 in the host arrays x
// and y: pairs of draws k / 32767 (rounded to single precision), redrawn
// until they lie in the disc of radius 0.24 about (0.5, 0.25), from the
// seed 12131.  Every call gives the same positions.
void seed_positions(int np, float* x, float* y);

// The same into the particle arrays of the execution mode use_gpu: device
// arrays when use_gpu > 0 (staged on the host and copied), host arrays
// otherwise.  Returns false, with a message on the standard error stream,
// when the staging buffers cannot be allocated or the copy fails.
bool init_particles(int use_gpu, int np, float* x, float* y);
