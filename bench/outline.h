// The bench run as a whole, for the program's main and for a test that
// gives it runs of set times.
#pragma once

#include "bench/rows.h"

namespace vortrace::bench {

// Runs the bench as its command line asks, its rows made and measured by
// source; the exit status.
int bench_main(int argc, char** argv, const measures& source);

}  // namespace vortrace::bench
