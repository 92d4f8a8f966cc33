// A timeline of what the program's threads do, written as a Trace Event
// Format file (the JSON that Perfetto and chrome://tracing open): each
// thread's complete events ("ph": "X", microseconds from the start of the
// recording), its instants ("ph": "i") and its name ("thread_name").
//
// Recording is off unless a program starts it (VORTRACE_TRACE=FILE, read
// by start_from_environment).  Off, every recording call costs one relaxed
// load.  On, each thread appends to buffers of its own, with no lock and
// no allocation but one block of events in 4096.  The file is made as
// the recording goes, beside its name (a thread that ends adds its events
// then, the rest are added at finish), and takes its name whole at finish.
//
// Its memory: the events of the threads alive at once take at most 256 MB
// (112 bytes an event), and no thread keeps more than its first 98304; the
// events past either are counted, and each thread that left some out is
// named with its counts, on the standard error stream and in the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/clock.h"  // the clock of the events

namespace vortrace::trace {

namespace detail {
extern std::atomic<bool> recording;
}

// Whether events are being recorded.
inline bool on() { return detail::recording.load(std::memory_order_relaxed); }

// A number an event carries, under a name of static storage; an argument
// without a name is left out.
struct arg {
  const char* key = nullptr;
  std::int64_t value = 0;
};
inline constexpr int max_args = 5;

// Records, on the calling thread, a complete event named name (of static
// storage) from start_ns to end_ns; nothing when recording is off.
void complete(const char* name, std::int64_t start_ns, std::int64_t end_ns, arg a = {}, arg b = {}, arg c = {},
              arg d = {}, arg e = {});
// Records an instant event on the calling thread.
void instant(const char* name, arg a = {}, arg b = {}, arg c = {});

// Makes sure the calling thread can record the next events events without
// making room then, which may stall it for hundreds of microseconds: for a
// thread about to hold others up (a device worker about to claim chunks).
// Nothing when recording is off.
void make_room(std::size_t events);

// The calling thread's name in the trace (at most 63 bytes are kept), and
// where its row comes in a viewer (lowest first).  A thread that does not
// name itself is called by its system name, after the named ones.
void name_thread(const char* name, int order);

// A complete event from its construction to its destruction, on the
// thread that made it.  Made while recording is off, it records nothing
// and reads no clock.
class span {
 public:
  explicit span(const char* name, arg a = {}, arg b = {}) : name_(on() ? name : nullptr), a_(a), b_(b) {
    if (name_ != nullptr) start_ = now_ns();
  }
  ~span() {
    if (name_ != nullptr) complete(name_, start_, now_ns(), a_, b_);
  }
  span(const span&) = delete;
  span& operator=(const span&) = delete;

 private:
  const char* name_;
  arg a_, b_;
  std::int64_t start_ = 0;
};

// Starts the process's one recording, for a file written to path at
// finish.  The path is checked at once: false, after a message naming it
// and saying why, when no file can be written there (recording then stays
// off, and a later start may still begin the recording), and when a
// recording was started before.
bool start(const char* path);
// Starts recording when the environment variable VORTRACE_TRACE names a
// file: true when it is unset or empty, or the recording started; false
// after start's message.
bool start_from_environment();
inline constexpr const char* environment_variable = "VORTRACE_TRACE";
// Stops recording and writes the recording's file.  True when there was
// none, or it was written already, or the file was written; false after a
// message naming the file and the reason.  Also says how many events a
// thread could not keep, when its buffers were full.
bool finish();

}  // namespace vortrace::trace
