// The run's parameters: what the program runs, and what the benchmarks
// time and draw of it.  The program, the bench and the micro-benchmarks
// read them here, so that they measure one and the same run.
#pragma once

namespace vortrace::run_parameters {

inline constexpr int particles = 65536;  // np
inline constexpr int threads_per_block = 256;  // of a launch: np is a multiple of it
inline constexpr int picture = 512;      // a frame's width and height, in pixels
inline constexpr int frame_every = 5;    // steps between frames (nout)
inline constexpr float dt = 0.01f;       // the time step
inline constexpr int steps = 200;        // the time loop's, from time 0 to 2 by dt

// Whether n particles fill whole blocks of a launch.
inline constexpr bool whole_blocks(long long n) { return n > 0 && n % threads_per_block == 0; }

}  // namespace vortrace::run_parameters
