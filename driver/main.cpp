// vortrace: carries 65536 tracer particles through a time-periodic cellular
// flow for 200 steps, writes a frame every fifth step and reports the
// wall-clock time of the stepping.
//
//   vortrace-EmuRelease [-cpu | -gpu]
//
// -cpu steps on the host; anything else on the device.  The working
// directory receives the frames f000.bmp .. f040.bmp and holds the palette
// Seismic.pal.  VORTRACE_TRACE=FILE writes a timeline of the run's threads
// as FILE (trace/trace.h).  Exit status: 0 for a complete run, 1 when a
// frame, the console output or the timeline could not be written (a full
// device, a closed pipe) or memory ran out, 2 for a bad setting.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "common/file.h"
#include "common/text.h"
#include "device/cutil/cutil.h"
#include "device/runtime/runtime.h"
#include "driver/dispatch.h"
#include "driver/run_parameters.h"
#include "driver/time_loop.h"
#include "dynamics/dynamics.h"
#include "output/bmp.h"
#include "output/plot.h"
#include "trace/trace.h"

namespace {

// Stops the program before anything is written when a setting of the
// emulated device is unusable; the runtime says what is wrong.
bool settings_valid() {
#if !defined(VORTRACE_CUDA)
  if (const char* error = cudaEmuSettingsError()) {
    std::fprintf(stderr, "vortrace: %s\n", error);
    return false;
  }
#endif
  // A timeline named as one of the run's own files would replace it.
  if (const char* trace = std::getenv("VORTRACE_TRACE"); trace != nullptr && *trace != '\0') {
    const std::string named = vortrace::resolved_name(trace);
    for (int frame = 0; frame <= vortrace::run_parameters::steps / vortrace::run_parameters::frame_every; ++frame) {
      char own[24];
      std::snprintf(own, sizeof own, "f%03d.bmp", frame);
      for (const char* file : {static_cast<const char*>(own), "Seismic.pal"}) {
        if (named == vortrace::resolved_name(file)) {
          std::fprintf(stderr, "vortrace: VORTRACE_TRACE=%s names the run's %s %s: give the trace another name\n",
                       vortrace::printable(trace).c_str(), file == own ? "frame" : "palette", file);
          return false;
        }
      }
    }
  }
  return true;
}

int run(int argc, char** argv) {
  keep_frame_memory();
  namespace parameters = vortrace::run_parameters;
  const int np = parameters::particles;
  const int nx = parameters::picture, ny = parameters::picture;
  const int nout = parameters::frame_every;  // steps between frames
  char frame_name[16] = "f000.bmp";
  const char* const palette_name = "Seismic.pal";

  int use_gpu = 0;  // a query that stores nothing means the host path
  const cudaError_t query = cudaGetDeviceCount(&use_gpu);
  // Without a device the run takes the host path; its timings must not be
  // mistaken for a device's.
  if (use_gpu <= 0 && select_device(1, argc, argv) > 0) {
    std::fprintf(stderr, "vortrace: no CUDA device found (%s); the host path runs\n",
                 query != cudaSuccess ? cudaGetErrorString(query) : "the device count is 0");
  }
  use_gpu = select_device(use_gpu, argc, argv);

  float *x, *y, *xn, *yn;
  if (!alloc_particles(use_gpu, np, &x, &y, &xn, &yn)) return 1;
  if (!init_particles(use_gpu, np, x, y)) {
    free_particles(use_gpu, x, y, xn, yn);
    return 1;
  }
  // Frames are written while the next steps run; f000 is written before
  // the timer starts, and the timer stops after the last frame is written.
  run_frames frames(use_gpu, palette_name);
  frames.plot(use_gpu, np, x, y, nx, ny, frame_name);
  bool frames_written = frames.finish();

  const float dt = parameters::dt;
  // On the emulated device this starts the workers, after the run's own
  // memory and the first frame's, which their stacks must leave room for.
  cudaThreadSynchronize();
  unsigned int timer = 0;
  cutCreateTimer(&timer);
  cutResetTimer(timer);
  cutStartTimer(timer);

  particle_arrays arrays{x, y, xn, yn};
  time_loop_hooks hooks;
  hooks.before_step = [dt](int step, float t) {
    std::printf("time(%4d)=%7.5f\n", step, static_cast<double>(t) + static_cast<double>(dt));
  };
  hooks.frame = [&](int frame, const particle_arrays& a) {
    std::snprintf(frame_name, sizeof frame_name, "f%03d.bmp", frame);
    frames.plot(use_gpu, np, a.x, a.y, nx, ny, frame_name);
  };
  time_loop(use_gpu, np, arrays, dt, nout, hooks);
  frames_written &= frames.finish();

  cudaThreadSynchronize();
  cutStopTimer(timer);
  const auto elapsed = static_cast<float>(cutGetTimerValue(timer) * 0.001);
  std::printf("Elapsed Time= %9.3e [sec]\n", static_cast<double>(elapsed));
  // The frames on the disk, outside the timed interval.
  frames_written &= frames.sync_to_disk();
  free_particles(use_gpu, arrays.x, arrays.y, arrays.xn, arrays.yn);

  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "vortrace: cannot write the standard output: %s\n", std::strerror(errno));
    return 1;
  }
  // The frame lines are output too; where they cannot go, nothing can be said.
  if (std::fflush(stderr) != 0 || std::ferror(stderr)) return 1;
  return frames_written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A console that is a closed pipe is a failed write like a full disk: the
  // write says EPIPE, the run names the stream, writes every frame and ends
  // with status 1, instead of dying half way through its frames.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file-size limit (ulimit -f) fails with EFBIG
  // from the first byte the run writes, a warning or a frame, instead of
  // killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!settings_valid()) return 2;
  // The timeline of the run, when VORTRACE_TRACE asks for one; a file that
  // cannot be written is said at once, the run goes on, and its status is 1.
  vortrace::trace::name_thread("vortrace-main", 0);
  const bool tracing = vortrace::trace::start_from_environment();
  int status;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vortrace: %s\n", e.what());
    status = 1;
  }
  const bool traced = vortrace::trace::finish() && tracing;
  return status != 0 ? status : traced ? 0 : 1;
}
