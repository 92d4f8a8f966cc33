// vortrace-bench's measurement: every mode, worker count and particle count
// of the options timed in turns, and the rows of figures the reporters show.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench/checks.h"
#include "bench/options.h"
#include "bench/results.h"

namespace vortrace::bench {

// One row of results: a mode at a worker count and a particle count.
struct result_row {
  mode m{};
  int workers = 1, particles = 0;
  std::vector<double> seconds;      // wall-clock of each timed run, in the order they ran
  std::vector<double> cpu_seconds;  // this process's processor time of each run
  std::vector<double> others_busy;  // processors other processes kept busy, each run
  statistics stats, cpu_stats;
  // The fewest workers any run had: the device's workers, the OpenCL
  // part's compute units; the workers asked for in the other modes.
  int workers_started = 0;
  bool contended = false;   // others kept too many of the allowed processors busy
  bool noisy = false;       // contended, or the runs spread
  int steps = 0;            // steps a run took
  // Over the host row of the same size; over the one-worker row of the same
  // mode and size; the device's time over the bound row of the same
  // workers and size.  Absent where there is no such row or it does not
  // apply.
  std::optional<double> speedup, efficiency, over_bound;

  std::string name() const;  // such as "device/workers:15/particles:65536"
  double ns_per_particle_step() const { return stats.median / (static_cast<double>(steps) * particles) * 1e9; }
  double particle_steps_per_s() const { return static_cast<double>(steps) * particles / stats.median; }
  // A launch's own cost, for the launch mode: a run's time over its launches.
  std::optional<statistics> us_per_launch() const;
  bool short_of_workers() const;
};

// Why the opencl mode cannot run with these options (no platform), or
// nothing when it can.  Sets device to the device's description.
struct opencl_device_info {
  int number = 0;
  std::string platform, name, version;
  int compute_units = 0;
};
struct opencl_status {
  std::optional<opencl_device_info> device;  // when it can run
  std::string why_not;                        // when it cannot
  bool no_such_device = false;                // the named device does not exist
};
opencl_status opencl_available(const options& o);

// Lists the OpenCL devices on the standard output; the exit status.
int list_opencl_devices();

// Times every row of the options, the runs taking turns: one of each row in
// every round, after a warm-up round, so that a slow spell of the machine
// falls on all rows alike.  The positions of each row's last run go to
// checks.  Exits with status 1 where the particles cannot be had or the
// opencl mode fails in the middle.
std::vector<result_row> measure(const options& o, position_checks& checks);

}  // namespace vortrace::bench
