// vortrace-bench's modes: one table, an entry a mode, and a runner for
// each: adding a mode is an entry and a runner.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vortrace::bench {

enum class mode { host, floor, device, loop, vector_loop, opencl, launch, bound, step_bound, fork_join };

// Which positions a mode's runs give the checks: the host integrator's,
// the kernel's (the emulated device, the loops and the bound give the
// same bits), the OpenCL kernel's (its sine and cosine are its own
// inlined polynomials, not SLEEF's, so its last bits differ); none for a
// mode that steps no particles.
enum class family { none, host, kernel, opencl };

// What a run of a row is given.
struct run_setup {
  int workers = 1, particles = 0;
  std::string frames;  // the folder for its frames; empty for none
  int opencl_device = 0, opencl_local = 64;
};

// One run of a row: made before the clock (the particles seeded, the first
// frame written), timed once, then read.  A runner that cannot go on
// throws run_failed, which skips that run of the row with its message.
class run {
 public:
  virtual ~run() = default;
  // The timed part: the row's time in seconds (the steps' wall-clock, or
  // the bound's own figure); steps is then the steps it took.
  virtual double time() = 0;
  // The final positions (particles of each), for modes of a family.
  virtual void positions(std::vector<float>& x, std::vector<float>& y);

  int steps = 0;
  int workers_started = 0;  // the workers it truly had: the device's, the OpenCL part's compute units
  bool frames_written = true;
};

struct run_failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A mode, whole: what its rows are, what their figures are, which rows
// they are compared with, and its runner.  The usage text, the rows, the
// figures, the table, CSV, the results files and the checks read only
// this.
struct mode_info {
  mode id;
  const char* name;
  const char* help;                 // its lines in the usage text
  bool takes_workers = false;       // rows for each worker count; else one, on one worker
  bool within_cores = false;        // no row of more threads than the cores this process may use
  int fewest_workers = 1;           // no row of fewer
  family checked = family::none;    // the positions its runs give the checks
  bool steps_particles = true;      // its runs step the particles: nanoseconds a particle-step
  bool per_launch = false;          // its runs are 200 launches or rounds: microseconds each
  bool frames = false;              // writes frames under --frames
  bool by_default = false;          // among the modes run when --modes is not given
  // Its speed-up: the time of this mode's one-worker row of the same size
  // over its own.
  std::optional<mode> speedup_over{};
  // Its "over" column: its time over this mode's row of the same workers
  // and size.
  std::optional<mode> over{};
  // The ratios' lines: its time over each of these modes' rows of the same
  // workers and size.
  std::span<const mode> beside{};
  // Said of this mode's rows where others' times are over them.
  const char* as_over = nullptr;
  std::unique_ptr<run> (*start)(const run_setup&) = nullptr;
};

// The modes' table: the bench's own, unless use_modes gave another (a
// test's, with one more entry), indexed by the mode.
std::span<const mode_info> modes();
void use_modes(std::span<const mode_info> table);
const mode_info& info(mode m);
const mode_info* find_mode(std::string_view name);

// The OpenCL device the opencl mode runs on, as the results' context
// tells it.
struct opencl_device_info {
  int number = 0;
  std::string platform, name, version;
  int compute_units = 0;
};
struct opencl_status {
  std::optional<opencl_device_info> device;  // when it can run
  std::string why_not;                        // when it cannot
  bool no_such_device = false;                // the device named does not exist
};
// Whether the opencl mode can run on device number (nothing: device 0).
opencl_status opencl_available(std::optional<int> number, int local_size);

// Lists the OpenCL devices on the standard output; the exit status.
int list_opencl_devices();

}  // namespace vortrace::bench
