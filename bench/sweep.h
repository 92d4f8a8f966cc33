// The worker counts the benchmarks sweep by default: vortrace-bench's
// --workers and the micro-benchmarks' rows.
#pragma once

#include <vector>

#include "device/runtime/runtime.h"

namespace vortrace::bench {

// 1, 2, 4 ... below all, then all: by default the cores this process may
// use.
inline std::vector<int> worker_sweep(int all = cudaEmuCoreCount()) {
  std::vector<int> counts;
  for (int n = 1; n < all; n *= 2) counts.push_back(n);
  counts.push_back(all);
  return counts;
}

}  // namespace vortrace::bench
