// The particle plot: the particles drawn into an 8-bit frame image and
// written as a BMP file (output/bmp.h).
//
// A frame image is width x height bytes, row-major, row 0 the top row of the
// picture; each byte is a colour index (background_colour, particle_colour).
#pragma once

#include <cstdint>
#include <memory>

// The colours of a frame image: the background, and a pixel that holds at
// least one particle.
inline constexpr unsigned char background_colour = 120;
inline constexpr unsigned char particle_colour = 50;

// The byte of an nx x ny frame image on which a particle at (x, y) is drawn:
// column trunc(1.2 nx x) - nx/10, row trunc(1.2 ny (y + 0.25)) - ny/10, or
// -1 when that lies outside the picture or a coordinate is not a number.
std::int64_t pixel_of(float x, float y, int nx, int ny);

// Draws particles 0 .. np-1 at (x[i], y[i]), host arrays, into the nx x ny
// frame image: the background, then every particle inside the picture;
// the image holds fewer than 2^31 bytes.
void draw_particles(int np, const float* x, const float* y, int nx, int ny, unsigned char* image);

// Draws particles 0 .. np-1 at (x[i], y[i]) into an nx x ny frame image
// and writes it with write_bmp8, then prints "filename=<file_name>" on the
// standard error stream.  x and y are device arrays when use_gpu > 0 (they
// are copied into two host arrays, allocated for the frame, with
// cudaMemcpy, x first), host arrays otherwise; they are not changed.
// Particles outside the picture are not drawn.  Returns false, after a
// message, when the frame was not written whole.
bool plot_particles(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
                    const char* file_name, const char* palette_name);

// The process's memory settings for frames; call it before anything is
// allocated.  A frame allocates about 1 MiB, on two threads, and frees it
// before the next.  One heap for all threads, grown 1 MiB beyond what is
// asked and never trimmed below 16 MiB, keeps that memory for the next
// frame, so that it is not faulted in anew, nor lost to the device's
// workers under an address-space limit (they start after the first frame
// and take what is left).  A thread's own heap would reserve 64 MiB of
// address space, or where that fails, map and unmap every frame's buffers.
void keep_frame_memory();

// Who takes a frame_writer's work besides the threads that wait for it.
enum class frame_helpers {
  own_thread,  // a thread of its own
  takers,      // threads of the caller's that call take_work (the device's workers between launches)
  // A thread of its own, and the caller's takers too while the frames
  // come faster than it writes them (a frame waits while another is on
  // its way) and while finish waits.
  own_thread_then_takers,
};

// Frames written while the caller goes on, so that the next steps run
// while a frame is drawn and its file written.  Each frame takes its
// positions at once: in device mode it copies them to the host as
// plot_particles does, and in host mode it is drawn before plot returns
// (the host arrays change with the next step).  The rest is done in
// pieces that any thread may take: the drawing in slices of the
// particles, then the file.  Frames are written in any order, each whole
// or not at all, and the line "filename=<file_name>" on the standard error
// stream comes for each in the frames' order, once it and every frame
// before it are written.  At most a few frames are on their way at once:
// plot then takes their pieces itself until the oldest is written, as
// finish does until all are.  Where no thread of its own can be started,
// every frame is written at once.
class frame_writer {
 public:
  // named: print "filename=..." for every frame, as the program does.
  // posted, when given, is called when the takers are wanted: after each
  // frame's pieces can be taken (takers) or when the frames fall behind
  // and when finish starts to wait (own_thread_then_takers).
  explicit frame_writer(const char* palette_name, bool named = true,
                        frame_helpers helpers = frame_helpers::own_thread, void (*posted)() = nullptr);
  ~frame_writer();  // finishes the frames on their way
  frame_writer(const frame_writer&) = delete;
  frame_writer& operator=(const frame_writer&) = delete;

  // Takes one frame and hands it on, arguments as for plot_particles.
  void plot(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
            const char* file_name);
  // Runs one piece of the frames' work, if one can be taken now and the
  // helpers want takers now, and says whether it ran one.  Any thread may
  // call it, several at once.
  bool take_work();
  // Waits until every frame so far is written and named, taking their
  // pieces meanwhile, and until the old files they replaced are removed.
  // Returns false when any frame so far was not written whole.
  bool finish();
  // Syncs the frames written so far to the disk, their data and then
  // their folders (which hold their names), so that a crash of the
  // machine loses none of them; call it after finish.  False, after a
  // message naming the frame or folder, when one could not be synced.
  bool sync_to_disk();

 private:
  struct state;
  std::unique_ptr<state> state_;
};
