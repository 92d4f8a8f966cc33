// vortrace-bench: the whole run of 200 steps, timed in each mode and for a
// range of worker counts, for comparing machines and changes.  --help says
// the rest.
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

#include "bench/outline.h"

int main(int argc, char** argv) {
  // A results file past the file-size limit, or output into a closed pipe,
  // is a failed write with its reason, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Memory or threads the system refuses (ulimit -v, ulimit -u) end the
  // run with its reason, not an abort.
  try {
    return vortrace::bench::bench_main(argc, argv, vortrace::bench::measures());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vortrace-bench: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vortrace-bench: cannot go on: %s\n", e.what());
  }
  return 1;
}
