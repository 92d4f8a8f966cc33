#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <malloc.h>

#include "common/file.h"
#include "common/text.h"
#include "common/thread.h"
#include "device/runtime/runtime.h"
#include "output/bmp.h"
#include "output/plot.h"
#include "trace/trace.h"

namespace trace = vortrace::trace;

namespace {

// Pixels per unit of length are 1.2 times the picture size, and the picture
// starts a tenth of its size in from the origin (0, -0.25): the window is a
// square of side 1/1.2 centred near (0.5, 0.25), the centre of the cloud.
constexpr double scale = 1.2;
constexpr double origin_x = 0.0, origin_y = -0.25;
constexpr int margin_divisor = 10;

// How one axis of the picture maps a coordinate to a pixel:
// trunc(((c - origin) * 1.2) * n) - n/10 when that lies in 0 .. n-1.
struct axis {
  axis(double o, int n)
      : origin(o),
        size(n),
        margin(n / margin_divisor),
        low(margin > 0 ? std::nextafter(static_cast<double>(margin), 0.0) : -1.0),
        end(static_cast<double>(n) + margin) {}
  double origin, size;
  int margin;
  double low, end;  // trunc(s) - margin lies in 0 .. n-1 exactly when low < s < end

  // The pixel, or -1.  Inside the picture trunc(s) - margin equals
  // trunc(s - margin): the subtraction is exact, margin being whole and s
  // below 2^32.  Only a value inside is converted, which keeps it in range
  // (the conversion is undefined out of range or for not a number), and in
  // 32 bits.  No branches: the positions are random, and so would be the
  // branches.
  std::int32_t pixel(float c) const {
    const double s = ((c - origin) * scale) * size;
    const bool inside = s > low && s < end;
    const auto k = static_cast<std::int32_t>(inside ? s - margin : 0.0);
    return inside ? k : -1;
  }
};

// Where a particle is drawn in an nx x ny frame image.
struct picture {
  picture(int nx, int ny) : width(nx), columns(origin_x, nx), rows(origin_y, ny) {}
  int width;
  axis columns, rows;

  // The byte of a top-down image of width bytes a row, or -1.
  std::int64_t pixel(float x, float y) const {
    const std::int32_t column = columns.pixel(x), row = rows.pixel(y);
    return (column | row) >= 0 ? std::int64_t{row} * width + column : -1;
  }
};

// Where particles first .. last - 1 are drawn in an image whose pixel at
// column c and row r (row 0 the top of the picture) is the byte
// row_zero + r * row_step + c, into out[0 .. last - first - 1]: -1 for a
// particle outside the picture.  A negative step stores the rows
// bottom-up, as a BMP file does.  The image's bytes must be counted in 32
// bits (a BMP file's are).
void offsets_one_by_one(const picture& window, const float* x, const float* y, std::size_t n, std::int32_t row_zero,
                        std::int32_t row_step, std::int32_t* out) {
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t column = window.columns.pixel(x[j]), row = window.rows.pixel(y[j]);
    out[j] = (column | row) >= 0 ? row_zero + row * row_step + column : -1;
  }
}

#if defined(__x86_64__)
// The same, four particles at a time in AVX2's lanes: the same double
// operations in the same order, lane by lane, so the same pixels.
__attribute__((target("avx2"))) void offsets_in_lanes(const picture& window, const float* x, const float* y,
                                                       std::size_t n, std::int32_t row_zero, std::int32_t row_step,
                                                       std::int32_t* out) {
  using floats = float __attribute__((vector_size(16)));
  using doubles = double __attribute__((vector_size(32)));
  using longs = std::int64_t __attribute__((vector_size(32)));
  using ints = std::int32_t __attribute__((vector_size(16)));
  // The axes' values in locals: through window they would be loaded again
  // for every four, out being free to alias them as far as the compiler knows.
  const double x_origin = window.columns.origin, x_size = window.columns.size, x_margin = window.columns.margin,
               x_low = window.columns.low, x_end = window.columns.end;
  const double y_origin = window.rows.origin, y_size = window.rows.size, y_margin = window.rows.margin,
               y_low = window.rows.low, y_end = window.rows.end;
  const ints outside = {-1, -1, -1, -1};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    floats fx, fy;
    std::memcpy(&fx, x + j, sizeof fx);
    std::memcpy(&fy, y + j, sizeof fy);
    const doubles sx = ((__builtin_convertvector(fx, doubles) - x_origin) * scale) * x_size;
    const doubles sy = ((__builtin_convertvector(fy, doubles) - y_origin) * scale) * y_size;
    const longs inside_x = (sx > x_low) & (sx < x_end), inside_y = (sy > y_low) & (sy < y_end);
    // Only a value inside is converted (truncated), as in axis::pixel.
    const ints column = __builtin_convertvector(inside_x ? sx - x_margin : doubles{}, ints);
    const ints row = __builtin_convertvector(inside_y ? sy - y_margin : doubles{}, ints);
    const ints offset = __builtin_convertvector(inside_x & inside_y, ints) ? row_zero + row * row_step + column
                                                                            : outside;
    std::memcpy(out + j, &offset, sizeof offset);
  }
  offsets_one_by_one(window, x + j, y + j, n - j, row_zero, row_step, out + j);
}
#endif

void pixel_offsets(const picture& window, const float* x, const float* y, std::size_t first, std::size_t last,
                   std::int32_t row_zero, std::int32_t row_step, std::int32_t* out) {
  const std::size_t n = last > first ? last - first : 0;
#if defined(__x86_64__)
  static const bool lanes = __builtin_cpu_supports("avx2");
  if (lanes) return offsets_in_lanes(window, x + first, y + first, n, row_zero, row_step, out);
#endif
  offsets_one_by_one(window, x + first, y + first, n, row_zero, row_step, out);
}

// Stores the particle colour at each of n offsets into pixels that is not -1.
void draw_at(const std::int32_t* offsets, std::size_t n, unsigned char* pixels) {
  for (std::size_t j = 0; j < n; ++j) {
    if (offsets[j] >= 0) pixels[offsets[j]] = particle_colour;
  }
}

struct memory_release {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using malloc_ptr = std::unique_ptr<T, memory_release>;

// A buffer of at least count elements: the one given, or a new one when it
// is smaller (its contents then lost); false when none could be had.
template <typename T>
bool reserve(malloc_ptr<T>& buffer, std::size_t& capacity, std::size_t count) {
  if (buffer && capacity >= count) return true;
  buffer.reset(static_cast<T*>(std::malloc(std::max<std::size_t>(count, 1) * sizeof(T))));
  capacity = buffer ? count : 0;
  return buffer != nullptr;
}

// The particles a slice of a frame's drawing holds: about 10 us of one
// core's work, so that the last frame's drawing spreads over the idle
// workers and no piece keeps a worker from the launches for long.
constexpr std::size_t slice_particles = 4096;

// How many frames may be on their way at once: copied, and not yet named.
// A frame's pieces take about 250 us of one core; with many cores the next
// frames come before that, and each in flight holds about 800 KiB.
constexpr std::size_t frames_in_flight = 4;

// The buffers of a frame in the making, kept for the frames after it: its
// file's bytes, the byte of each particle in them, and in device mode the
// host copies of the positions.
struct frame_buffers {
  malloc_ptr<unsigned char> file;
  std::size_t file_capacity = 0;
  malloc_ptr<float> copy_x, copy_y;
  std::size_t copy_capacity = 0;
  malloc_ptr<std::int32_t> offsets;  // each particle's byte in the file, or -1
  std::size_t offsets_capacity = 0;
};

// A frame in the making.
struct frame_slot {
  frame_buffers buffers;

  // The frame, set before its pieces are posted.
  std::uint64_t number = 0;  // of the frames given to the writer, from 0
  int np = 0, nx = 0, ny = 0;
  std::string file_name;
  const float *x = nullptr, *y = nullptr;  // what it is drawn from
  bool drawable = false;                   // its positions and buffers are in place

  // Its pieces: its slices, then its file, under the writer's mutex.
  std::size_t slices = 0, next_slice = 0, slices_done = 0;
  bool write_taken = false, written = false, ok = false;
  std::string message;  // why its file was not written, said when it is named
};

// Sets every pixel of an nx x ny frame file's rows to the background, and
// its rows' padding to zeros.
void clear_rows(unsigned char* file, int nx, int ny) {
  const std::size_t stride = bmp8_row_bytes(nx);
  unsigned char* row = file + bmp8_pixels_offset();
  for (int r = 0; r < ny; ++r, row += stride) {
    std::memset(row, background_colour, static_cast<std::size_t>(nx));
    std::memset(row + nx, 0, stride - static_cast<std::size_t>(nx));
  }
}

// Gives the slot buffers for its frame: the file's bytes, and the copies
// of the positions when it takes them from the device; false when the
// memory could not be had.
bool reserve_buffers(frame_slot& slot, bool copies) {
  frame_buffers& b = slot.buffers;
  const std::size_t count = slot.np > 0 ? static_cast<std::size_t>(slot.np) : 0;
  if (!reserve(b.file, b.file_capacity, bmp8_file_size(slot.nx, slot.ny)) ||
      !reserve(b.offsets, b.offsets_capacity, count)) {
    return false;
  }
  if (copies) {
    std::size_t capacity = b.copy_capacity;
    if (!reserve(b.copy_x, capacity, count) || !reserve(b.copy_y, b.copy_capacity, count)) {
      b.copy_capacity = 0;
      return false;
    }
  }
  return true;
}

// Copies the slot's np positions from the device arrays x and y (x first)
// into its host copies; false, with a message in slot.message, when not.
bool copy_to_host(const float* x, const float* y, frame_slot& slot) {
  const trace::span span("frame copy", {"frame", static_cast<std::int64_t>(slot.number)});
  frame_buffers& b = slot.buffers;
  const std::size_t bytes = static_cast<std::size_t>(std::max(slot.np, 0)) * sizeof(float);
  cudaError_t status = cudaMemcpy(b.copy_x.get(), x, bytes, cudaMemcpyDeviceToHost);
  if (status == cudaSuccess) status = cudaMemcpy(b.copy_y.get(), y, bytes, cudaMemcpyDeviceToHost);
  if (status != cudaSuccess) {
    slot.message = "vortrace: cannot write " + slot.file_name + ": the positions did not come from the device: " +
                   cudaGetErrorString(status) + "\n";
    return false;
  }
  slot.x = b.copy_x.get();
  slot.y = b.copy_y.get();
  return true;
}

// Sets up the slot for a frame of particles at x and y (device arrays when
// use_gpu > 0), its fields and buffers set; says whether it can be drawn,
// with a message naming the frame in slot.message when not.  more_memory, when the
// buffers cannot be had, waits for another frame's and says whether it
// gave the slot any.
template <class MoreMemory>
bool set_up(frame_slot& slot, int use_gpu, const float* x, const float* y, MoreMemory more_memory) {
  slot.x = x;
  slot.y = y;
  const auto cannot = [&](const char* reason) {
    slot.message = "vortrace: cannot write " + slot.file_name + ": " + reason + "\n";
    return false;
  };
  if (bmp8_file_size(slot.nx, slot.ny) == 0) return cannot("the picture size is out of range");
  if (!reserve_buffers(slot, use_gpu > 0) && !(more_memory() && reserve_buffers(slot, use_gpu > 0))) {
    return cannot(std::strerror(ENOMEM));
  }
  return use_gpu <= 0 || copy_to_host(x, y, slot);
}

// Works out where one slice of the slot's particles are drawn.
void draw_slice(const frame_slot& slot, std::size_t slice) {
  const trace::span span("draw", {"frame", static_cast<std::int64_t>(slot.number)},
                         {"slice", static_cast<std::int64_t>(slice)});
  const auto count = static_cast<std::size_t>(slot.np);
  const std::size_t first = slice * slice_particles;
  const auto stride = static_cast<std::int32_t>(bmp8_row_bytes(slot.nx));
  pixel_offsets(picture(slot.nx, slot.ny), slot.x, slot.y, first, std::min(count, first + slice_particles),
                static_cast<std::int32_t>(bmp8_pixels_offset()) + (slot.ny - 1) * stride, -stride,
                slot.buffers.offsets.get() + first);
}

// Writes the slot's frame, its slices worked out (not drawable: it says it
// was not written); false when the frame was not written whole.
bool write_slot(frame_slot& slot, const char* palette_name, std::string* message = nullptr) {
  const trace::span span("frame", {"frame", static_cast<std::int64_t>(slot.number)});
  if (!slot.drawable) return false;
  frame_buffers& b = slot.buffers;
  {
    const trace::span pixels("pixels");
    clear_rows(b.file.get(), slot.nx, slot.ny);
    draw_at(b.offsets.get(), static_cast<std::size_t>(std::max(slot.np, 0)), b.file.get());
  }
  return write_bmp8_file(b.file.get(), slot.nx, slot.ny, slot.file_name.c_str(), palette_name, message);
}

}  // namespace

void draw_particles(int np, const float* x, const float* y, int nx, int ny, unsigned char* image) {
  const std::size_t pixels = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  std::memset(image, background_colour, pixels);
  const picture window(nx, ny);
  const std::size_t count = np > 0 ? static_cast<std::size_t>(np) : 0;
  constexpr std::size_t chunk = 1024;
  std::int32_t offsets[chunk];
  for (std::size_t first = 0; first < count; first += chunk) {
    const std::size_t last = std::min(count, first + chunk);
    pixel_offsets(window, x, y, first, last, 0, nx, offsets);
    draw_at(offsets, last - first, image);
  }
}

std::int64_t pixel_of(float x, float y, int nx, int ny) {
  if (nx <= 0 || ny <= 0) return -1;
  return picture(nx, ny).pixel(x, y);
}

void keep_frame_memory() {
  constexpr int mib = 1 << 20;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, mib);
  mallopt(M_MMAP_THRESHOLD, 4 * mib);  // fixed thresholds stay where they are set
  mallopt(M_TRIM_THRESHOLD, 16 * mib);
}

bool plot_particles(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
                    const char* file_name, const char* palette_name) {
  frame_slot slot;
  slot.np = np;
  slot.nx = nx;
  slot.ny = ny;
  slot.file_name = file_name;
  slot.drawable = set_up(slot, use_gpu, x, y, [] { return false; });
  std::fputs(slot.message.c_str(), stderr);
  if (slot.drawable) {
    const auto count = static_cast<std::size_t>(std::max(np, 0));
    for (std::size_t k = 0; k * slice_particles < count; ++k) draw_slice(slot, k);
  }
  const bool ok = write_slot(slot, palette_name);
  std::fprintf(stderr, "filename=%s\n", file_name);
  return ok;
}

// The frames on their way, in a ring of slots, and the pieces of their
// work: each frame's slices of drawing, then its file once they are drawn.
// Whoever takes a piece claims it under the mutex, runs it with none held,
// and completes it under the mutex again; the frames are named in their
// order as they are written.
struct frame_writer::state {
  std::string palette_name;
  bool named = true;
  frame_helpers helpers = frame_helpers::own_thread;
  void (*posted)() = nullptr;

  std::mutex mutex;
  std::condition_variable changed;  // a piece can be taken, or a frame is drawn or named
  std::array<frame_slot, frames_in_flight> slots;
  std::uint64_t given = 0, named_up_to = 0;  // frames given to the writer; named (all before it)
  std::size_t claimable = 0;                 // pieces that can be taken now
  bool all_written = true;
  bool finishing = false;  // finish waits: the others' help is wanted whatever the mode
  // The buffers of the frames named, for the next: as many sets as frames
  // were ever on their way at once.
  std::vector<frame_buffers> spare;
  std::vector<std::string> written;  // the frames written so far, for sync_to_disk
  bool all_noted = true;             // every one of them is in written

  // The thread that removes the old frames the files replace (the
  // writer's own thread waits for no disk), and the writer's own thread,
  // which ends first.
  std::optional<vortrace::removal_thread> removals;
  std::optional<vortrace::queue_thread> own;
  bool own_started() const { return own && own->started(); }

  frame_slot& slot_of(std::uint64_t frame) { return slots[frame % frames_in_flight]; }

  // Whether the others' threads (take_work) are to take pieces now: always
  // when they are the only helpers; beside a thread of its own, when a
  // frame waits while another is on its way, or finish waits.
  bool others_wanted() const {
    return helpers == frame_helpers::takers ||
           (helpers == frame_helpers::own_thread_then_takers && (finishing || given - named_up_to >= 2));
  }
  void ask_others() const {
    if (posted != nullptr && helpers != frame_helpers::own_thread) posted();
  }

  // A piece: a slice of a frame's drawing, or its file (slice none).
  static constexpr std::size_t none = SIZE_MAX;
  struct piece {
    frame_slot* slot = nullptr;
    std::size_t slice = none;
  };

  // Claims the oldest frame's next piece (only: slices of that frame
  // alone); a null slot when none can be taken.
  piece claim(const frame_slot* only) {
    for (std::uint64_t f = named_up_to; f < given; ++f) {
      frame_slot& slot = slot_of(f);
      if (only != nullptr && &slot != only) continue;
      if (slot.next_slice < slot.slices) {
        --claimable;
        return {&slot, slot.next_slice++};
      }
      if (only == nullptr && slot.slices_done == slot.slices && !slot.write_taken) {
        --claimable;
        slot.write_taken = true;
        return {&slot, none};
      }
    }
    return {};
  }

  // Claims, runs and completes a piece, the lock held on entry and on
  // return; false when no piece could be taken.
  bool take(std::unique_lock<std::mutex>& lock, const frame_slot* only = nullptr) {
    const piece p = claim(only);
    if (p.slot == nullptr) return false;
    lock.unlock();
    bool ok = true;
    if (p.slice != none) {
      draw_slice(*p.slot, p.slice);
    } else {
      ok = write_slot(*p.slot, palette_name.c_str(), &p.slot->message);
    }
    lock.lock();
    if (p.slice != none) {
      if (++p.slot->slices_done == p.slot->slices) became_claimable();
      return true;
    }
    p.slot->written = true;
    p.slot->ok = ok;
    name_written_frames();
    changed.notify_all();
    return true;
  }

  // One more piece can be taken (its frame's file): said to the threads
  // that wait for one.
  void became_claimable() {
    ++claimable;
    changed.notify_all();
  }

  void note_written(const std::string& file_name) {
    try {
      written.push_back(file_name);
    } catch (const std::bad_alloc&) {
      all_noted = false;  // not remembered: sync_to_disk cannot sync it, and says so
    }
  }

  // Names the frames written, in their order, as far as they are written.
  void name_written_frames() {
    for (; named_up_to < given && slot_of(named_up_to).written; ++named_up_to) {
      frame_slot& slot = slot_of(named_up_to);
      // A frame's failure is said with its name, in the frames' order.
      if (!slot.message.empty()) std::fputs(slot.message.c_str(), stderr);
      if (named) std::fprintf(stderr, "filename=%s\n", slot.file_name.c_str());
      all_written = all_written && slot.ok;
      if (slot.ok) note_written(slot.file_name);
      spare.push_back(std::move(slot.buffers));  // room reserved: at most one set a slot
    }
  }

  void start_own_thread() {
    removals.emplace();
    own.emplace(vortrace::queue_thread::queue{mutex, changed, [this] { return claimable > 0; },
                                              [this](std::unique_lock<std::mutex>& lock) { take(lock); },
                                              [this] {
                                                trace::name_thread("vortrace-frames", 2000);
                                                removals->serve_this_thread();
                                              }},
                "vortrace-frames");
  }

  // Takes pieces of any frame, and waits when there are none, until done().
  template <class Done>
  void help_until(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
      if (!take(lock)) changed.wait(lock);
    }
  }
};

frame_writer::frame_writer(const char* palette_name, bool named, frame_helpers helpers, void (*posted)())
    : state_(std::make_unique<state>()) {
  state& s = *state_;
  s.palette_name = palette_name;
  s.named = named;
  s.helpers = helpers;
  s.posted = posted;
  s.spare.reserve(frames_in_flight);
  if (helpers != frame_helpers::takers) s.start_own_thread();
}

frame_writer::~frame_writer() {
  finish();
  state_->own.reset();
}

void frame_writer::plot(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
                        const char* file_name) {
  state& s = *state_;
  std::unique_lock lock(s.mutex);
  {
    // A slot: the frame frames_in_flight before this one named.
    const trace::span span("frame wait");
    s.help_until(lock, [&] { return s.given - s.named_up_to < frames_in_flight; });
  }
  frame_slot& slot = s.slot_of(s.given);
  const auto take_spare = [&] {
    if (s.spare.empty()) return false;
    slot.buffers = std::move(s.spare.back());
    s.spare.pop_back();
    return true;
  };
  take_spare();
  lock.unlock();

  // The slot is no one else's until its pieces are posted.
  slot.number = s.given;
  slot.np = np;
  slot.nx = nx;
  slot.ny = ny;
  slot.file_name = file_name;
  slot.message.clear();
  // Short of memory for another frame's buffers, it waits for those of a
  // frame on its way.
  slot.drawable = set_up(slot, use_gpu, x, y, [&] {
    std::unique_lock held(s.mutex);
    s.help_until(held, [&] { return !s.spare.empty() || s.named_up_to == s.given; });
    return take_spare();
  });
  const std::size_t count = slot.drawable && np > 0 ? static_cast<std::size_t>(np) : 0;
  slot.slices = (count + slice_particles - 1) / slice_particles;
  slot.next_slice = slot.slices_done = 0;
  slot.write_taken = slot.written = false;

  lock.lock();
  ++s.given;
  s.claimable += slot.slices > 0 ? slot.slices : 1;
  s.changed.notify_all();
  const bool ask_others = s.others_wanted();
  lock.unlock();
  if (ask_others) s.ask_others();
  lock.lock();
  if (use_gpu <= 0) {
    // Host arrays change with the next step: the frame is drawn before it returns.
    while (s.take(lock, &slot)) {
    }
    const trace::span span("frame wait");
    s.changed.wait(lock, [&] { return slot.slices_done == slot.slices; });
  }
  if (!s.own_started() && s.helpers != frame_helpers::takers) {
    // No thread of its own could be started: every frame is written at once.
    s.help_until(lock, [&] { return s.named_up_to == s.given; });
  }
}

bool frame_writer::take_work() {
  std::unique_lock lock(state_->mutex);
  return state_->others_wanted() && state_->take(lock);
}

bool frame_writer::sync_to_disk() {
  state& s = *state_;
  const std::lock_guard lock(s.mutex);
  bool synced = s.all_noted;
  if (!synced) std::fprintf(stderr, "vortrace: cannot sync the frames: %s\n", std::strerror(ENOMEM));
  const auto cannot = [&](const char* what, const std::string& name) {
    std::fprintf(stderr, "vortrace: cannot sync %s %s: %s\n", what, vortrace::printable(name).c_str(),
                 std::strerror(errno));
    synced = false;
  };
  // Every file's data, then each folder once, which holds their names.
  for (const std::string& frame : s.written) {
    if (!vortrace::sync_file(frame)) cannot("the frame", frame);
  }
  std::vector<std::string> folders;
  for (const std::string& frame : s.written) {
    const std::string folder = vortrace::folder_of(frame);
    if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    folders.push_back(folder);
    if (!vortrace::sync_folder(frame)) cannot("the folder", folder);
  }
  s.written.clear();
  return synced;
}

bool frame_writer::finish() {
  state& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    const trace::span span("frame wait");
    s.finishing = true;
    if (s.named_up_to != s.given && s.helpers == frame_helpers::own_thread_then_takers) {
      lock.unlock();
      s.ask_others();
      lock.lock();
    }
    s.help_until(lock, [&] { return s.named_up_to == s.given; });
    s.finishing = false;
  }
  if (s.removals) s.removals->finish();
  const std::lock_guard lock(s.mutex);
  return s.all_written;
}
