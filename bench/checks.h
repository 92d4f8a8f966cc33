// vortrace-bench's checks of its own results: the frames were written, the
// kernel gives the same bits in every mode and for every worker count that
// runs it, and its positions lie near the host integrator's.
#pragma once

#include <string>
#include <vector>

#include "bench/options.h"

namespace vortrace::bench {

// How far the device positions may lie from the host's after 200 steps.
// They differ in the last bits of single-precision sines and divisions at
// every step, and the flow stretches those differences; a wrong formula
// moves most particles by 1e-3 or more.
inline constexpr double loose_tolerance = 1e-2;  // for every particle
inline constexpr double tight_tolerance = 1e-5;  // for all but far_share_allowed of them
inline constexpr double far_share_allowed = 0.01;

struct check_result {
  std::string name, detail;
  bool passed;
};

// Gathers the final positions of each row's last run and judges them.  It
// keeps, for each particle count, the host's positions and one reference
// cloud of each family of modes that run one kernel (the emulated device
// with the loops; the OpenCL kernel, whose sine and cosine are the
// platform's own), and compares every other row with the reference when
// it is recorded: its memory does not grow with the number of rows.
class position_checks {
 public:
  explicit position_checks(std::vector<int> particle_counts);

  // The positions of a row after its last run (np of each).  Modes that
  // step no particles (floor, launch) are not recorded; the bound steps
  // slices of its own with the kernel, and is checked with the device.
  void record(mode m, int workers, int np, const float* x, const float* y);
  // A row whose frames could not all be written.
  void frames_failed(mode m, int workers);

  // The checks, for every size that has rows of a family: same_bits (and
  // opencl_same_bits), near_host (and opencl_near_host) where the host ran,
  // and frames where any failed.
  std::vector<check_result> results() const;

 private:
  struct cloud {
    bool present = false;
    mode m{};
    int workers = 0;
    std::vector<float> x, y;
  };
  struct family_state {
    cloud reference;
    std::vector<std::string> differing;
    bool any = false;
  };
  struct size_state {
    int np = 0;
    cloud host;
    family_state families[2];  // the kernel's; the OpenCL kernel's
  };
  size_state* state_of(int np);

  std::vector<size_state> sizes_;
  std::vector<std::string> frames_failed_;
};

// The near-host check's figures of a cloud against the host's: the largest
// distance of a particle (the larger of its two coordinates' distances) and
// the share of particles farther than tight_tolerance; passed when every
// particle lies within loose_tolerance and at most far_share_allowed of
// them beyond tight_tolerance.
struct nearness {
  double worst = 0, far_share = 0;
  bool passed = true;
};
nearness near_host(int np, const float* hx, const float* hy, const float* x, const float* y);

}  // namespace vortrace::bench
