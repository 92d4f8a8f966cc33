// vortrace-bench's checks of its own results: the frames were written, the
// kernel gives the same bits in every mode and for every worker count that
// runs it, and its positions lie near the host integrator's.
#pragma once

#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/modes.h"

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

// Gathers the final positions of every run and judges them.  It keeps, for
// each particle count, one reference cloud of each family of modes (the
// host integrator's; the kernel's, which the emulated device, the loops and
// the bound share; the OpenCL kernel's) and compares every later run of the
// family with it as it is recorded: its memory does not grow with the
// number of rows or runs.
class position_checks {
 public:
  // The positions of one run of a row (np of each), of a mode whose family
  // is not none.
  void record(mode m, int workers, int np, const std::vector<float>& x, const std::vector<float>& y);
  // A run whose frames could not all be written.
  void frames_failed(mode m, int workers, int np);

  // The checks of the rows that ran, for every size that has rows of a
  // family: same_bits (kernel), opencl_same_bits and host_same_bits for
  // every run of the family; near_host and opencl_near_host where the host
  // ran; frames where any failed; and positions where a row of a family
  // has runs whose positions were never recorded.
  std::vector<check_result> results(const std::vector<result_row>& rows) const;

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
    int runs = 0;
  };
  struct size_state {
    int np = 0;
    family_state families[4];  // by family; none is never recorded
  };
  struct row_count {
    mode m;
    int workers, np, runs;
  };

  std::vector<size_state> sizes_;
  std::vector<row_count> recorded_;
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
