#include "trace/trace.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/cores.h"
#include "common/file.h"
#include "common/text.h"

namespace vortrace::trace {

namespace detail {
std::atomic<bool> recording{false};
}

namespace {

struct event {
  const char* name;
  std::int64_t start, end;
  bool instant;
  std::array<arg, max_args> args;
};

// A thread's events, appended by that thread alone and read by finish.
// A live thread's blocks are never freed, so that a thread that records
// late (after finish has read its buffers) never writes memory that is
// gone; a thread that ends adds its events to the recording's file and
// gives its blocks back, for the threads that come after it.
constexpr std::size_t block_events = 4096;
constexpr std::size_t max_blocks = 24;  // about 11 MB of events a thread

// On cache lines of its own: each event stores the count, and a line
// shared with another thread's buffer would move between their cores at
// every event.
struct alignas(64) thread_events {
  std::atomic<std::size_t> count{0};  // events published: stored with release after each
  std::atomic<std::uint64_t> dropped{0};
  std::array<event*, max_blocks> blocks{};
  long tid = 0;
  std::mutex name_mutex;  // the name may be set again while finish reads it
  std::string name;
  int order = 0;  // where the thread's row comes in a viewer
};

std::mutex registry_mutex;  // the threads' list, and start and finish
std::vector<thread_events*>& threads() {
  static auto* const list = new std::vector<thread_events*>;  // never destroyed: threads outlive main
  return *list;
}
// The process's one recording, under the registry mutex: whether it was
// started, its file, made as it goes (the
// events of a thread that ends are added then, the rest at finish), and
// what it left out.
bool recording_started = false;
std::int64_t recording_start_ns = 0;
std::string recording_path;
file_in_making& recording_file() {
  static auto* const file = new file_in_making;  // never destroyed: threads that end late add to it
  return *file;
}
int recording_error = 0;  // the errno of the file's first failed write; 0 while none failed
bool recording_first = true;  // no entry written yet
std::vector<std::string> recording_dropped;  // the threads that left events out, and how many

thread_local thread_events* mine = nullptr;
// The name a thread gave itself before its first event, and its row.
thread_local std::array<char, 64> own_name{};
thread_local int own_order = 0;

// Orders of rows for threads that did not say: after every named thread.
constexpr int unnamed_order = 1 << 20;

// Set once the calling thread's buffer has been given back, as the thread
// ends: what it records after that is not kept.
thread_local bool retired = false;

// Gives the calling thread's buffer back when the thread ends.
struct retire_at_exit {
  ~retire_at_exit();
};

// The calling thread's buffer, registered on its first event; null when
// even that could not be had.
thread_events* own_events() {
  if (mine != nullptr) return mine;
  if (retired) return nullptr;
  static thread_local retire_at_exit retire;
  (void)retire;
  auto* t = new (std::nothrow) thread_events;
  if (t == nullptr) return nullptr;
  t->tid = static_cast<long>(::syscall(SYS_gettid));
  if (own_name[0] != '\0') {
    t->name = own_name.data();
    t->order = own_order;
  } else {
    char system_name[16] = "";
    if (pthread_getname_np(pthread_self(), system_name, sizeof system_name) != 0) system_name[0] = '\0';
    t->name = system_name;
    t->order = unnamed_order;
  }
  try {
    const std::lock_guard lock(registry_mutex);
    threads().push_back(t);
  } catch (const std::bad_alloc&) {
    delete t;
    return nullptr;
  }
  mine = t;
  return t;
}

// Blocks of events made ready when a recording starts, so that a thread
// rarely makes one while it records: a block's first touch costs its
// thread hundreds of microseconds in a virtual machine (the pages are
// faulted in on the host too), and a launch that waits for that thread
// waits as long.  Two for each processor this process may use, about
// 0.46 MB each; the blocks of threads that end come back here, and those
// beyond that many are unmapped.
std::mutex spare_mutex;
std::vector<event*>& spare_blocks() {
  static auto* const blocks = new std::vector<event*>;  // never destroyed, as the threads' buffers
  return *blocks;
}

constexpr std::size_t block_bytes = block_events * sizeof(event);
static_assert(sizeof(event) == 112, "trace.h states the size of an event");
// The most the blocks of all threads may take together: past it, a
// thread's later events are left out, as past its own share.
constexpr std::size_t max_mapped_mb = 256;
constexpr std::size_t max_mapped_blocks = (max_mapped_mb << 20) / block_bytes;
std::atomic<std::size_t> mapped_blocks{0};

std::size_t spare_wanted() {
  return 2 * std::max<std::size_t>(1, allowed_cores().size());
}

// A block of events, its pages mapped at once; null past the limit.
event* map_block() {
  if (mapped_blocks.fetch_add(1, std::memory_order_relaxed) >= max_mapped_blocks) {
    mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* memory = ::mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory != MAP_FAILED) return static_cast<event*>(memory);
  mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

// A spare block, or a new one when none is left.
event* new_block() {
  {
    const std::lock_guard lock(spare_mutex);
    std::vector<event*>& spare = spare_blocks();
    if (!spare.empty()) {
      event* block = spare.back();
      spare.pop_back();
      return block;
    }
  }
  return map_block();
}

// Fills the spare blocks up to two for each allowed processor.
void make_spare_blocks() {
  const std::size_t wanted = spare_wanted();
  const std::lock_guard lock(spare_mutex);
  std::vector<event*>& spare = spare_blocks();
  try {
    while (spare.size() < wanted) {
      event* block = map_block();
      if (block == nullptr) return;  // the threads make their own, or drop events
      spare.push_back(block);
    }
  } catch (const std::bad_alloc&) {
  }
}

// The blocks of a thread that ended, back among the spare ones or unmapped.
void give_back(thread_events& t) {
  const std::size_t wanted = spare_wanted();
  const std::lock_guard lock(spare_mutex);
  std::vector<event*>& spare = spare_blocks();
  for (event*& block : t.blocks) {
    if (block == nullptr) continue;
    bool kept = false;
    if (spare.size() < wanted) {
      try {
        spare.push_back(block);
        kept = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!kept) {
      ::munmap(block, block_bytes);
      mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
    }
    block = nullptr;
  }
}

// The number of events the calling thread's buffer holds.
std::size_t events_now(const thread_events& t) { return t.count.load(std::memory_order_relaxed); }

// Block number block of the thread's buffer, made if it is not there yet;
// false when it cannot be.
bool has_block(thread_events& t, std::size_t block) {
  if (block >= max_blocks) return false;
  if (t.blocks[block] == nullptr) t.blocks[block] = new_block();
  return t.blocks[block] != nullptr;
}

// Room for one more event in the calling thread's buffer, or null (full,
// or no memory): the event is then counted as dropped.
event* next_slot(thread_events& t) {
  const std::size_t n = events_now(t);
  if (!has_block(t, n / block_events)) return nullptr;
  return &t.blocks[n / block_events][n % block_events];
}

void record(const char* name, std::int64_t start_ns, std::int64_t end_ns, bool instant,
            std::initializer_list<arg> args) {
  thread_events* t = own_events();
  if (t == nullptr) return;
  event* e = next_slot(*t);
  if (e == nullptr) {
    t->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  e->name = name;
  e->start = start_ns;
  e->end = end_ns;
  e->instant = instant;
  // Every slot is written: a reused place holds an earlier event's.
  std::size_t k = 0;
  for (const arg& a : args) {
    if (k < e->args.size()) e->args[k++] = a;
  }
  for (; k < e->args.size(); ++k) e->args[k] = {};
  t->count.store(t->count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Text as a JSON string, quotes included.
void append_string(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);  // bytes past ASCII as Latin-1: still valid JSON
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Nanoseconds as microseconds with three decimals, exactly.
void append_microseconds(std::string& out, std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000), static_cast<long long>(ns % 1000));
  out += text;
}

void append_event(std::string& out, const event& e, long pid, long tid, std::int64_t origin) {
  out += "{\"name\":";
  append_string(out, e.name);
  out += e.instant ? ",\"ph\":\"i\",\"s\":\"t\"" : ",\"ph\":\"X\"";
  out += ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid) + ",\"ts\":";
  append_microseconds(out, e.start - origin);
  if (!e.instant) {
    out += ",\"dur\":";
    append_microseconds(out, e.end - e.start);
  }
  out += ",\"args\":{";
  bool first = true;
  for (const arg& a : e.args) {
    if (a.key == nullptr) continue;
    if (!first) out += ',';
    first = false;
    append_string(out, a.key);
    out += ':' + std::to_string(a.value);
  }
  out += "}}";
}

void append_metadata(std::string& out, const char* what, long pid, long tid, const std::string& key,
                     const std::string& value_json) {
  out += "{\"name\":\"";
  out += what;
  out += "\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid) + ",\"args\":{\"" + key +
         "\":" + value_json + "}}";
}

// Adds text to the recording's file, unless a write failed already.
void add_to_file(const std::string& text) {
  if (recording_error == 0 && !recording_file().add(text.data(), text.size())) recording_error = errno != 0 ? errno : EIO;
}

// Adds the events of thread t to the recording's file, and the thread to
// the dropped when it could not keep them all.  Under the registry mutex.
void write_thread(thread_events& t) {
  const long pid = static_cast<long>(::getpid());
  const std::int64_t origin = recording_start_ns;
  std::string out;
  const auto next = [&] {
    if (!recording_first) out += ",\n";
    recording_first = false;
  };
  const std::size_t n = t.count.load(std::memory_order_acquire);
  std::string name;
  int order;
  {
    const std::lock_guard lock(t.name_mutex);
    name = t.name;
    order = t.order;
  }
  std::string quoted;
  append_string(quoted, name.c_str());
  next();
  append_metadata(out, "thread_name", pid, t.tid, "name", quoted);
  next();
  append_metadata(out, "thread_sort_index", pid, t.tid, "sort_index", std::to_string(order));
  // What the thread left out, past its own share or the recording's, is in
  // the file too: what it kept and what it did not.
  if (const std::uint64_t lost = t.dropped.load(std::memory_order_relaxed)) {
    recording_dropped.push_back(name + " (kept " + std::to_string(n) + ", left out " + std::to_string(lost) + ")");
    next();
    out += "{\"name\":\"events_left_out\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) + ",\"tid\":" +
           std::to_string(t.tid) + ",\"args\":{\"kept\":" + std::to_string(n) + ",\"left_out\":" +
           std::to_string(lost) + "}}";
  }
  for (std::size_t i = 0; i < n; ++i) {
    const event& e = t.blocks[i / block_events][i % block_events];
    // An event begun before this recording (made when it started) is
    // not this recording's.
    if (e.start < origin || e.end < e.start) continue;
    next();
    append_event(out, e, pid, t.tid, origin);
  }
  add_to_file(out);
}

retire_at_exit::~retire_at_exit() {
  thread_events* t = mine;
  retired = true;
  mine = nullptr;
  if (t == nullptr) return;
  {
    const std::lock_guard lock(registry_mutex);
    if (detail::recording.load(std::memory_order_relaxed)) {
      try {
        write_thread(*t);
      } catch (const std::bad_alloc&) {
        if (recording_error == 0) recording_error = ENOMEM;
      }
    }
    std::erase(threads(), t);
  }
  give_back(*t);
  delete t;
}

}  // namespace

void complete(const char* name, std::int64_t start_ns, std::int64_t end_ns, arg a, arg b, arg c, arg d, arg e) {
  if (on()) record(name, start_ns, end_ns, false, {a, b, c, d, e});
}

void make_room(std::size_t events) {
  if (!on()) return;
  thread_events* t = own_events();
  if (t == nullptr) return;
  const std::size_t n = events_now(*t);
  if (!has_block(*t, n / block_events)) return;
  if (block_events - n % block_events < events) has_block(*t, n / block_events + 1);
}

void instant(const char* name, arg a, arg b, arg c) {
  if (on()) {
    const std::int64_t now = now_ns();
    record(name, now, now, true, {a, b, c});
  }
}

void name_thread(const char* name, int order) {
  const std::size_t length = std::min(std::strlen(name), own_name.size() - 1);
  std::memcpy(own_name.data(), name, length);
  own_name[length] = '\0';
  own_order = order;
  if (mine != nullptr) {
    const std::lock_guard lock(mine->name_mutex);
    mine->name = own_name.data();
    mine->order = order;
  } else if (on()) {
    // A thread named while recording is on the timeline even if it never
    // records an event: a worker that took no job is shown idle, not left out.
    (void)own_events();
  }
}

bool start(const char* path) {
  const std::string file = path;
  const auto refuse = [&](const char* reason) {
    const std::string where = recording_file().where_it_failed();
    std::fprintf(stderr, "vortrace: cannot write the trace %s%s%s: %s; the run goes on without it\n",
                 printable(file).c_str(), where.empty() ? "" : ", ", where.c_str(), reason);
    return false;
  };
  if (file.empty()) return refuse("the name is empty");
  const std::lock_guard lock(registry_mutex);
  if (recording_started) return refuse("this process has recorded its one timeline already");
  // The file is begun now, so that what keeps it from being written is
  // said at once: in its folder, renamed over the name at the end; what is
  // not a regular file (a device, a FIFO) is written then.
  recording_error = 0;
  if (!recording_file().begin(file)) return refuse(std::strerror(errno));
  recording_first = true;
  recording_dropped.clear();
  add_to_file("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
  if (recording_error != 0) return refuse(std::strerror(recording_error));
  make_spare_blocks();
  recording_path = file;
  recording_start_ns = now_ns();
  recording_started = true;
  detail::recording.store(true, std::memory_order_release);
  return true;
}

bool start_from_environment() {
  const char* path = std::getenv(environment_variable);
  if (path == nullptr || *path == '\0') return true;
  return start(path);
}

bool finish() {
  const std::lock_guard lock(registry_mutex);
  if (!detail::recording.exchange(false, std::memory_order_relaxed)) return true;
  try {
    for (thread_events* t : threads()) write_thread(*t);
  } catch (const std::bad_alloc&) {
    if (recording_error == 0) recording_error = ENOMEM;
  }
  add_to_file("\n]}\n");
  const std::string shown = printable(recording_path);
  if (!recording_dropped.empty()) {
    std::string who;
    for (const std::string& d : recording_dropped) who += (who.empty() ? "" : ", ") + d;
    std::fprintf(stderr,
                 "vortrace: the trace %s holds the first events of each thread, at most %zu a thread and %zu MB of "
                 "them in all; left out: %s\n",
                 shown.c_str(), block_events * max_blocks, max_mapped_mb,
                 printable(who).c_str());
  }
  const bool written = recording_error == 0 && recording_file().finish();
  if (!written) {
    const int error = recording_error != 0 ? recording_error : errno != 0 ? errno : EIO;
    const std::string where = recording_file().where_it_failed();
    recording_file().abandon();
    std::fprintf(stderr, "vortrace: cannot write the trace %s%s%s: %s\n", shown.c_str(), where.empty() ? "" : ", ",
                 where.c_str(), std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace vortrace::trace
