// vortrace-bench's modes: the table, and a runner for each mode.
#include "bench/modes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "bench/reference_loops.h"
#if defined(VORTRACE_OPENCL)
#include "bench/opencl_step.h"
#endif
#include "common/clock.h"
#include "device/runtime/runtime.h"
#include "driver/dispatch.h"
#include "driver/run_parameters.h"
#include "driver/time_loop.h"
#include "dynamics/dynamics.h"
#include "output/plot.h"

namespace vortrace::bench {
namespace {

namespace parameters = vortrace::run_parameters;
constexpr int nout = parameters::frame_every, picture = parameters::picture;
constexpr float dt = parameters::dt;

// A run of the time loop as the program runs it: the seeded particles in
// host memory (use_gpu 0) or on the device (1), a step that is ppush or a
// hook of the mode's, and the frames where a folder is given: the first
// before the clock, the last before it stops.
class stepping : public run {
 public:
  // The pool is sized before anything touches the device, so the warm-up below already runs on the
  // worker count this row asks for. Then come the arrays, their seeding, the warm-up and frame 0,
  // in that order: each needs the one before it, and all of it happens before time() reads the
  // clock.
  stepping(const run_setup& s, int use_gpu) : s_(s), use_gpu_(use_gpu) {
    workers_started = s.workers;
    if (use_gpu > 0) {
      cudaEmuSetWorkerCount(s.workers);
      // The count is read back from the runtime, so the row reports what the pool has and not what
      // was requested.
      workers_started = cudaEmuWorkerCount();
    }
    float *x, *y, *xn, *yn;
    if (!alloc_particles(use_gpu, s.particles, &x, &y, &xn, &yn)) {
      throw run_failed("no memory for " + std::to_string(s.particles) + " particles");
    }
    a_ = particle_arrays{x, y, xn, yn};
    if (!init_particles(use_gpu, s.particles, x, y)) {
      // A constructor that throws does not run its own destructor, so the four arrays have to be
      // freed here by hand.
      free_particles(use_gpu, x, y, xn, yn);
      throw run_failed("no memory to seed " + std::to_string(s.particles) + " particles");
    }
    if (use_gpu > 0) warm_up(x, y, xn, yn);
    if (!s.frames.empty()) {
      frames_.emplace(use_gpu, (s.frames + "/Seismic.pal").c_str(), false);  // no line a frame across the progress
      plot(0, x, y);
      // Finishing frame 0 here keeps its cost out of the timed part. The result also seeds
      // frames_written, to which time() adds its own.
      frames_written = frames_->finish();
      // The hook holds this, which stays valid because the class cannot be copied and so its
      // members do not move.
      hooks_.frame = [this](int frame, const particle_arrays& p) { plot(frame, p.x, p.y); };
    }
  }
  ~stepping() override { free_particles(use_gpu_, a_.x, a_.y, a_.xn, a_.yn); }
  stepping(const stepping&) = delete;
  stepping& operator=(const stepping&) = delete;

  // The first synchronize keeps device work left over from the setup out of the measurement, and
  // the second makes the clock wait for launches still running. The frames are finished before the
  // clock is read, so a row with frames pays for them, while sync_to_disk comes after the seconds
  // are taken and is not counted.
  double time() override {
    cudaThreadSynchronize();
    const std::int64_t start = now_ns();
    steps = time_loop(use_gpu_, s_.particles, a_, dt, nout, hooks_);
    // The call stands on the left of && so that it runs even when an earlier frame has already
    // failed; the other order would skip it.
    if (frames_) frames_written = frames_->finish() && frames_written;
    cudaThreadSynchronize();
    const double seconds = seconds_since(start);
    if (frames_) frames_written = frames_->sync_to_disk() && frames_written;
    return seconds;
  }

  // The results are taken from a_.x and a_.y, so this relies on time_loop leaving the last step's
  // positions under those two names. Device memory has to go through cudaMemcpy; host arrays are
  // copied directly.
  void positions(std::vector<float>& x, std::vector<float>& y) override {
    const auto n = static_cast<std::size_t>(s_.particles);
    x.resize(n);
    y.resize(n);
    if (use_gpu_ > 0) {
      cudaMemcpy(x.data(), a_.x, n * sizeof(float), cudaMemcpyDeviceToHost);
      cudaMemcpy(y.data(), a_.y, n * sizeof(float), cudaMemcpyDeviceToHost);
    } else {
      std::copy(a_.x, a_.x + n, x.begin());
      std::copy(a_.y, a_.y + n, y.begin());
    }
  }

 protected:
  // Frame 7 goes to the folder's "/f007.bmp"; the name brings its own slash. Call it only once
  // frames_ has been emplaced, since it is dereferenced without a check.
  void plot(int frame, const float* px, const float* py) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%03d.bmp", frame);
    frames_->plot(use_gpu_, s_.particles, px, py, picture, picture, (s_.frames + name).c_str());
  }

  // Steps the seeded positions into xn and yn, untimed, as often as the
  // device takes to rate its cores and size its shares by them: a timed
  // run then starts on a pool that has run the step (a new worker count
  // makes a new one) with its particles in its cores' caches, as the
  // loops and the bound do.  x and y are left as seeded: the timed steps
  // start from them and overwrite xn and yn first.
  void warm_up(float* x, float* y, float* xn, float* yn) const {
    for (int k = 0; k < warm_up_steps; ++k) ppush(1, s_.particles, x, y, xn, yn, 0.0f, dt);
    cudaThreadSynchronize();
  }
  static constexpr int warm_up_steps = 17;

  // A copy, as the run is used after the call that made it has returned.
  run_setup s_;
  int use_gpu_;
  particle_arrays a_{};
  // Derived classes put their own step in here from their constructors, after the base has seeded
  // the particles; an empty step leaves the time loop with ppush. It is read when time() runs, so
  // a hook may be set at any point before that.
  time_loop_hooks hooks_;
  // Engaged only when a frames folder was given; time() tests it before each use.
  std::optional<run_frames> frames_;
};

std::unique_ptr<run> host_run(const run_setup& s) { return std::make_unique<stepping>(s, 0); }
std::unique_ptr<run> device_run(const run_setup& s) { return std::make_unique<stepping>(s, 1); }

// The C library calls of a step in place of the step; their sum is kept,
// so that no call is left out.
class floor_run : public stepping {
 public:
  // The hook reads x and y but writes no xn or yn, so this run has no stepped positions to offer.
  // Its table entry accordingly names no checked family.
  explicit floor_run(const run_setup& s) : stepping(s, 0) {
    hooks_.step = [this](const particle_arrays& p, float, float) { sum_ += libm_floor(s_.particles, p.x, p.y); };
  }

 private:
  double sum_ = 0;
};

// The kernel as a plain OpenMP loop, its threads started before the clock
// and ended after it.
class loop_run : public stepping {
 public:
  // The base constructor has finished seeding and writing frame 0 before the threads start. The
  // setup is captured by value, because the reference s is only good during construction.
  loop_run(const run_setup& s, bool vector) : stepping(s, 0) {
    start_loop_threads(s.workers);
    const auto loop = vector ? vector_loop_ppush4 : plain_loop_ppush4;
    hooks_.step = [loop, s](const particle_arrays& p, float t, float h) {
      loop(s.workers, s.particles, p.x, p.y, p.xn, p.yn, t, h);
    };
  }
  // Ends the threads the constructor started, once the base has taken its seconds. A run is
  // therefore timed once: a second call would find its threads already stopped.
  double time() override {
    const double seconds = stepping::time();
    stop_loop_threads();
    return seconds;
  }
};

// Keeps the whole of the stepping run, with its warm-up and its synchronizes, and replaces only
// the work, so that the time covers the launches and the wait for the last of them.
class launch_run : public stepping {
 public:
  explicit launch_run(const run_setup& s) : stepping(s, 1) {
    hooks_.step = [np = s.particles](const particle_arrays&, float, float) { empty_launch(np); };
  }
};

// The bound's time is its own figure: the split by measured rates, or
// (every_step) the wall-clock time of one that waits at every step.
template <bool every_step>
class bound_run : public run {
 public:
  // Takes no arrays from alloc_particles: the vectors are the bound's own and hold zeros until
  // time() has filled them.
  explicit bound_run(const run_setup& s)
      : s_(s), x_(static_cast<std::size_t>(s.particles)), y_(static_cast<std::size_t>(s.particles)) {
    workers_started = s.workers;
  }
  double time() override {
    steps = parameters::steps;
    // The template argument picks one of two functions of the same signature. The seconds returned
    // are passed on as they are, with no clock read here, and x_ and y_ receive the positions that
    // positions() later hands out.
    return (every_step ? step_bound_seconds : machine_bound_seconds)(s_.workers, s_.particles, steps, dt, x_.data(),
                                                                     y_.data());
  }
  void positions(std::vector<float>& x, std::vector<float>& y) override {
    x = x_;
    y = y_;
  }

 private:
  run_setup s_;
  std::vector<float> x_, y_;
};

// Holds no particles, so it leaves positions() to the base class, which returns empty vectors. The
// threads belong to floor_, which is built before the clock starts.
class fork_join_run : public run {
 public:
  explicit fork_join_run(const run_setup& s) : floor_(s.workers) { workers_started = s.workers; }
  double time() override {
    const std::int64_t start = now_ns();
    // The member steps is itself the loop counter, so it ends at parameters::steps, as the caller
    // expects to find it.
    for (steps = 0; steps < parameters::steps; ++steps) floor_.round();
    return seconds_since(start);
  }

 private:
  fork_join_floor floor_;
};

#if defined(VORTRACE_OPENCL)
// The opencl mode's device, a part of it for each worker count (0: all of
// it), each with its kernel built once.
opencl_step* opencl_for(int device, int workers, int local_size, std::string& error) {
  // The map owns each part until the process ends, so callers must not delete what they get. The
  // key is the worker count alone: callers have to keep to one device and one local size
  // throughout.
  static std::map<int, std::unique_ptr<opencl_step>> parts;
  std::unique_ptr<opencl_step>& part = parts[workers];
  // A failed open leaves a null entry, so the next call for that count tries again and sets error
  // anew.
  if (!part) part = opencl_step::open(device, workers, local_size, error);
  return part.get();
}

// The positions live in the OpenCL device's buffers; the time loop's own
// arrays are only seeded.
class opencl_run : public stepping {
 public:
  // The base is built as a host run just to get seeded arrays for load() to copy from. The part is
  // shared by all runs of the same worker count, and load() is what puts each of them back at the
  // seeded start.
  explicit opencl_run(const run_setup& s) : stepping(s, 0) {
    std::string error;
    cl_ = opencl_for(s.opencl_device, s.workers, s.opencl_local, error);
    if (cl_ == nullptr || !cl_->load(s.particles, a_.x, a_.y, error)) throw run_failed("the opencl mode failed: " + error);
    workers_started = cl_->compute_units();
    // The arrays passed in are ignored. The hook has no result to return a failure with, so it
    // throws run_failed out through the time loop.
    hooks_.step = [this](const particle_arrays&, float t, float h) {
      std::string why;
      if (!cl_->step(t, h, why)) throw run_failed("the opencl mode failed: " + why);
    };
  }
  void positions(std::vector<float>& x, std::vector<float>& y) override {
    x.resize(static_cast<std::size_t>(s_.particles));
    y.resize(static_cast<std::size_t>(s_.particles));
    std::string error;
    if (!cl_->read(x.data(), y.data(), error)) throw run_failed("the opencl mode failed: " + error);
  }

 private:
  // Borrowed from opencl_for's map, not owned.
  opencl_step* cl_ = nullptr;
};
#endif

// Turns a runner's constructor into a plain function that fits mode_info::start. The extra values
// are passed on after the setup: make<loop_run, false> builds loop_run(s, false), the scalar loop.
template <class R, auto... extra>
std::unique_ptr<run> make(const run_setup& s) {
  return std::make_unique<R>(s, extra...);
}

// These lists are named arrays because mode_info::beside is a span, which owns nothing and needs
// storage that lasts as long as the table.
constexpr mode host_beside[] = {mode::floor};
constexpr mode device_beside[] = {mode::loop, mode::vector_loop, mode::opencl, mode::bound, mode::step_bound};
constexpr mode launch_beside[] = {mode::fork_join};

// Fields an entry leaves out keep the defaults in mode_info. The opencl entry is present in either
// build, so that the indices after it do not shift; without OpenCL its start stays null, which a
// caller must allow for.
constexpr mode_info table[] = {
    {.id = mode::host, .name = "host", .help = "the host integrator, one particle after the other",
     .checked = family::host, .frames = true, .by_default = true, .speedup_over = mode::host, .beside = host_beside,
     .start = host_run},
    {.id = mode::floor, .name = "floor",
     .help = "the C library calls the host path must make (8 sine-cosine\n"
             "pairs per particle and step) and nothing else: its floor",
     .by_default = true, .speedup_over = mode::host, .start = make<floor_run>},
    {.id = mode::device, .name = "device", .help = "the kernel on the emulated device", .takes_workers = true,
     .checked = family::kernel, .frames = true, .by_default = true, .speedup_over = mode::host, .over = mode::bound,
     .beside = device_beside, .start = device_run},
    {.id = mode::loop, .name = "loop", .help = "the kernel as a plain OpenMP loop, one particle at a time",
     .takes_workers = true, .checked = family::kernel, .frames = true, .by_default = true,
     .speedup_over = mode::host, .start = make<loop_run, false>},
    {.id = mode::vector_loop, .name = "vector-loop",
     .help = "the kernel as a plain OpenMP loop, a warp of 32 particles at a\n"
             "time in vector lanes (AVX2 with FMA; elsewhere as loop): the\n"
             "yardstick for the emulation's own overhead",
     .takes_workers = true, .checked = family::kernel, .frames = true, .by_default = true,
     .speedup_over = mode::host, .start = make<loop_run, true>},
#if defined(VORTRACE_OPENCL)
    {.id = mode::opencl, .name = "opencl",
     .help = "the kernel as an OpenCL C kernel, one work-item per particle,\n"
             "on the machine's OpenCL platform (PoCL on a CPU): an enqueue\n"
             "and a finish a step; N workers are a part of the device with N\n"
             "compute units.  Never writes frames.  Where no platform is\n"
             "found it is reported as unavailable and the other modes run",
     .takes_workers = true, .checked = family::opencl, .speedup_over = mode::host, .start = make<opencl_run>},
#else
    {.id = mode::opencl, .name = "opencl",
     .help = "the kernel as an OpenCL C kernel: not in this build (no OpenCL headers and loader)",
     .takes_workers = true, .checked = family::opencl, .speedup_over = mode::host},
#endif
    {.id = mode::launch, .name = "launch",
     .help = "an empty kernel over the step's grid on the emulated device,\n"
             "200 launches: a launch's own cost, in microseconds a launch",
     .takes_workers = true, .steps_particles = false, .per_launch = true, .beside = launch_beside,
     .start = make<launch_run>},
    {.id = mode::bound, .name = "bound",
     .help = "the machine's bound: N threads, each on a core of its own with\n"
             "a slice of its own, step their slices in vector lanes all at\n"
             "once with no launch and no sharing; the row's time is what a\n"
             "split of the particles by each thread's measured rate would\n"
             "take.  The device rows then show their time over it",
     .takes_workers = true, .within_cores = true, .checked = family::kernel, .speedup_over = mode::host,
     .as_over = "the time the machine gives a perfect split of the step among\n"
                "  that many cores all busy at once",
     .start = make<bound_run<false>>},
    {.id = mode::step_bound, .name = "step-bound",
     .help = "the machine's bound for a split that waits at every step, as a\n"
             "launch a step does: the bound's threads, their slices sized by\n"
             "their rates, and a spinning barrier after each step; the row's\n"
             "time is the wall-clock's.  Over the bound: what the machine's\n"
             "step-to-step noise costs; the device over it: the runtime's own",
     .takes_workers = true, .within_cores = true, .checked = family::kernel, .speedup_over = mode::host,
     .start = make<bound_run<true>>},
    {.id = mode::fork_join, .name = "fork-join",
     .help = "the machine's floor under a launch: 200 times, a number\n"
             "published to N-1 spinning threads, each bound to a core of\n"
             "its own, and a store of each seen; in microseconds a round;\n"
             "no row of 1 worker, which has no other thread to publish to",
     .takes_workers = true, .within_cores = true, .fewest_workers = 2, .steps_particles = false, .per_launch = true,
     .start = make<fork_join_run>},
};

// The table is indexed by the mode.
constexpr bool in_order() {
  // For example mode::device has the value 2 and so must be the third entry; a new one slipped in
  // before it without a matching enum value would stop the build here. info() depends on this, as
  // it indexes without searching.
  for (std::size_t k = 0; k < std::size(table); ++k) {
    if (static_cast<std::size_t>(table[k].id) != k) return false;
  }
  return true;
}
static_assert(in_order(), "the modes' table lists them in the order of the enum");

// Only a view: a table given to use_modes must outlive every later use of it, including the
// references and pointers that info() and find_mode() return.
std::span<const mode_info> current_table = table;

}  // namespace

// Clearing matters when the caller reuses its vectors: otherwise the previous run's positions
// would pass for this one's.
void run::positions(std::vector<float>& x, std::vector<float>& y) {
  x.clear();
  y.clear();
}

std::span<const mode_info> modes() { return current_table; }
void use_modes(std::span<const mode_info> modes) { current_table = modes; }
// There is no range check, and the compile-time test covers only the built-in table. A table from
// use_modes has to keep the enum's order itself.
const mode_info& info(mode m) { return current_table[static_cast<std::size_t>(m)]; }
// An exact match, case included; null when no entry has the name.
const mode_info* find_mode(std::string_view name) {
  for (const mode_info& m : current_table) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// Lists the devices, checks the number against them, then opens the whole device, as listing alone
// does not show that the kernel builds there.
opencl_status opencl_available(std::optional<int> number, int local_size) {
  opencl_status status;
#if defined(VORTRACE_OPENCL)
  std::string error;
  const auto devices = opencl_devices(error);
  const int n = number.value_or(0);
  // Numbers start at 0, so with two devices 0 and 1 pass and 2 is refused. An empty list is left
  // to the code below, which has the reason in error.
  if (!devices.empty() && n >= static_cast<int>(devices.size())) {
    status.no_such_device = true;
    status.why_not = "no OpenCL device " + std::to_string(n) + ": the platforms have " +
                     std::to_string(devices.size()) + " (see --opencl-list)";
    return status;
  }
  // With no devices the open is skipped, which keeps the message from opencl_devices intact.
  // Worker count 0 asks for the undivided device, and the opened part stays in the map for later
  // calls.
  if (const opencl_step* s = devices.empty() ? nullptr : opencl_for(n, 0, local_size, error)) {
    status.device = opencl_device_info{n, s->device().platform, s->device().name, s->device().version,
                                       static_cast<int>(s->device().compute_units)};
    return status;
  }
  status.why_not = error;
  // A device named where there is no platform at all does not exist either.
  status.no_such_device = number.has_value() && devices.empty();
#else
  (void)local_size;
  status.why_not = "this vortrace-bench was built without OpenCL (the build found no OpenCL headers and "
                   "loader: on Debian ocl-icd-opencl-dev and opencl-headers)";
  // In this build a named device cannot exist, whatever its number; with none named, the mode is
  // merely unavailable.
  status.no_such_device = number.has_value();
#endif
  return status;
}

// The number printed first is the index into opencl_devices, the same one opencl_available takes.
// An empty list counts as a failure and ends in the error message below with status 1.
int list_opencl_devices() {
#if defined(VORTRACE_OPENCL)
  std::string error;
  const auto devices = opencl_devices(error);
  for (std::size_t k = 0; k < devices.size(); ++k) {
    const auto& d = devices[k];
    std::printf("%zu: %s, %s, %s, %u compute units\n", k, d.platform.c_str(), d.name.c_str(), d.version.c_str(),
                d.compute_units);
  }
  if (!devices.empty()) {
    // printf may only fill a buffer, so a full disk or a closed output can first show at the
    // flush. Status 0 is returned only after both the flush and the stream's error flag have been
    // checked.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "vortrace-bench: cannot write the standard output: %s\n", std::strerror(errno));
    return 1;
  }
#else
  // Has the same name as the variable in the other branch, so that both builds share the message
  // and status after the #endif.
  const std::string error = "this vortrace-bench was built without OpenCL";
#endif
  std::fprintf(stderr, "vortrace-bench: %s\n", error.c_str());
  return 1;
}

}  // namespace vortrace::bench
