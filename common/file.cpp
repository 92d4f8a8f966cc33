#include "common/file.h"

#include "common/text.h"
#include "common/thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <cerrno>
#include <filesystem>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vortrace {

namespace {

constexpr const char* prefix = ".vortrace-";
constexpr long largest_pid = 4194304;  // Linux's limit on process ids, 2^22

// The folder part of a name with its slash, to put a file's name after:
// "" for the working folder.
std::string folder_prefix(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? std::string(name, static_cast<std::size_t>(slash - name + 1)) : "";
}

std::atomic<unsigned long> next_serial{0};

std::string temporary(const std::string& folder, long pid, unsigned long serial) {
  return folder + prefix + std::to_string(pid) + "-" + std::to_string(serial) + ".tmp";
}

// The number written in decimal at p, as std::to_string writes it (digits
// only, no sign, no leading zero, at most max_digits digits), and p moved
// past it; -1, p unmoved, for anything else.  Only its first 9 digits'
// worth is computed: callers compare it with bounds below 10^9.
long read_number(const char*& p, std::ptrdiff_t max_digits) {
  const char* q = p;
  while (*q >= '0' && *q <= '9') ++q;
  const std::ptrdiff_t digits = q - p;
  if (digits == 0 || digits > max_digits || (*p == '0' && digits > 1)) return -1;
  long value = 0;
  for (; p != q; ++p) value = value < 1000000000 ? value * 10 + (*p - '0') : value;
  return value;
}

bool read_word(const char*& p, const char* word) {
  const std::size_t n = std::strlen(word);
  if (std::strncmp(p, word, n) != 0) return false;
  p += n;
  return true;
}

// Whether file is named as the temporary files that this program writes,
// ".vortrace-<pid>-<n>.tmp".
bool is_temporary_name(const char* file) {
  const char* p = file;
  if (!read_word(p, prefix)) return false;
  const long pid = read_number(p, 9);
  if (pid < 1 || pid > largest_pid || !read_word(p, "-")) return false;
  if (read_number(p, 20) < 0) return false;
  return std::strcmp(p, ".tmp") == 0;
}

// A file's identity, to tell whether a name still holds the file opened.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary files that stopped processes left in folder.  A
// writer holds an exclusive flock on its new file from the moment it is
// created until it has been renamed into place, so a file whose lock can be
// taken is no one's work in progress.  Locks belong to the file, not to a
// process id, so this holds for processes of any PID namespace, container
// or user that share the folder.  What cannot be opened for reading, is not
// a regular file (a symbolic link, a FIFO, a folder) or is locked is left
// alone; so is a name that no longer holds the file once it is locked.
void remove_leftovers(const std::string& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_name(entry->d_name)) continue;
    const std::string path = folder + entry->d_name;
    // O_NONBLOCK: a FIFO under the name must not hold the run up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && same_file(opened, named)) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Cleans a folder up the first time a file is written in it.
void first_use_of_folder(const std::string& folder) {
  static std::mutex mutex;
  static std::vector<std::string> folders_seen;
  const std::lock_guard lock(mutex);
  for (const std::string& f : folders_seen) {
    if (f == folder) return;
  }
  remove_leftovers(folder);
  folders_seen.push_back(folder);
}

// A write past the file-size limit then fails with EFBIG, which the caller
// reports, instead of killing the process half way through a file.  Asked
// at every call (a system call, nothing beside a file's writes), so that
// it holds whatever the process did with the signal since.
void ignore_file_size_signal() {
  struct sigaction current {};
  if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, nullptr);
  }
}

// Takes the writer's lock on a file just created.  False when another
// process's clean-up got to it first: it holds the lock, or has removed
// the file already.  A file system without locks refuses the clean-up's
// lock too, so the file is then safe unlocked.
bool lock_new_file(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat status {};
  return ::fstat(fd, &status) != 0 || status.st_nlink > 0;
}

// Creates a new file of its own under a temporary name not yet taken,
// opens it for writing and locks it; -1, with errno, when none can be
// made.  O_EXCL never opens what is there already, so a FIFO or a folder
// planted under a name cannot block or fail the frame: the next name is
// tried, for as long as names are taken.
int create_temporary(const std::string& folder, std::string& name, replace_file_seam seam) {
  for (;;) {
    name = temporary(folder, ::getpid(), next_serial.fetch_add(1, std::memory_order_relaxed));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (seam != nullptr) seam(name.c_str());
    if (lock_new_file(fd)) return fd;
    ::close(fd);  // the clean-up that holds it removes it
  }
}

bool write_all(int fd, const unsigned char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct removal_thread::state {
  std::mutex mutex;
  std::condition_variable changed;  // a name is queued, or one is removed
  std::deque<std::string> waiting;
  bool busy = false;  // the thread removes a name it took from the queue
  std::optional<vortrace::queue_thread> thread;  // last: it ends before the queue goes

  state() {
    thread.emplace(vortrace::queue_thread::queue{mutex, changed, [this] { return !waiting.empty(); },
                                                 [this](std::unique_lock<std::mutex>& lock) { remove_next(lock); }},
                   "vortrace-remove");
  }
  bool started() const { return thread->started(); }
  void remove_next(std::unique_lock<std::mutex>& lock) {
    const std::string name = std::move(waiting.front());
    waiting.pop_front();
    busy = true;
    lock.unlock();
    ::unlink(name.c_str());
    lock.lock();
    busy = false;
    changed.notify_all();
  }
  void add(const std::string& name) {
    try {
      const std::lock_guard lock(mutex);
      waiting.push_back(name);
    } catch (const std::bad_alloc&) {
      ::unlink(name.c_str());  // no room to queue it: at once
      return;
    }
    changed.notify_all();
  }
};

namespace {

// The thread that removes the old files of this thread's replacements;
// none: they are removed at once.
thread_local removal_thread::state* removals = nullptr;

void remove_old(const std::string& old) {
  if (removals != nullptr && removals->started()) {
    removals->add(old);
  } else {
    ::unlink(old.c_str());
  }
}

// Gives the new file temporary the name, whole.  The two names' files are
// exchanged and the old one, now under the temporary name, is removed: a
// rename over a file on ext4 (mounted as the system does by default) also
// writes the new file's data to the disk at once, to guard programs that
// never sync against a crash, and that write's completions take the cores
// of the device's workers, frame after frame.  What is not a file or a
// link (a folder, a FIFO) is not the program's to remove: it goes back
// under its name, and a rename does as it does with it.  So does a name
// that holds nothing yet, or a file system that cannot exchange.
bool put_in_place(const std::string& temporary, const std::string& name) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat old {};
    if (::lstat(temporary.c_str(), &old) != 0 || S_ISREG(old.st_mode) || S_ISLNK(old.st_mode)) {
      remove_old(temporary);
      return true;
    }
    ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
  }
  return ::rename(temporary.c_str(), name.c_str()) == 0;
}

}  // namespace

removal_thread::removal_thread() : state_(std::make_unique<state>()) {}

removal_thread::~removal_thread() {
  if (removals == state_.get()) removals = nullptr;
  state_->thread.reset();  // what is left removed, and the thread ended
}

void removal_thread::serve_this_thread() { removals = state_.get(); }

void removal_thread::finish() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->waiting.empty() && !state_->busy; });
}

file_in_making::~file_in_making() { abandon(); }

void file_in_making::abandon() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_ >= 0) ::close(lock_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  fd_ = lock_ = -1;
  temporary_.clear();
}

bool file_in_making::fail(int error) {
  abandon();
  errno = error;
  return false;
}

bool file_in_making::replace(const std::string& name, replace_file_seam seam) {
  abandon();
  ignore_file_size_signal();
  const std::string folder = folder_prefix(name.c_str());
  first_use_of_folder(folder);
  fd_ = create_temporary(folder, temporary_, seam);
  if (fd_ < 0) {
    temporary_.clear();
    return false;
  }
  // The lock lives as long as its open file description: a second
  // descriptor of it keeps the lock from the close of the first (whose
  // status says whether the bytes were stored) until the rename is done.
  lock_ = ::dup(fd_);
  if (lock_ < 0) return fail(errno);
  name_ = name;
  return true;
}

bool file_in_making::add(const void* bytes, std::size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (write_all(fd_, static_cast<const unsigned char*>(bytes), size)) return true;
  spool_failed_ = temporary_.empty();
  return fail(errno);
}

std::string file_in_making::where_it_failed() const {
  return spool_failed_ ? "its spool in the temporary folder " + vortrace::printable(spool_) : std::string();
}

namespace {

// Opens a name that is not the program's to replace (a device, a FIFO) for
// writing.  A FIFO with no reader yet would block without a word: that
// wait is said first, on the standard error stream.
int open_to_write(const std::string& name) {
  constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY;
  const int fd = ::open(name.c_str(), flags | O_NONBLOCK, 0666);
  if (fd >= 0) {
    const int was = ::fcntl(fd, F_GETFL);
    if (was == -1 || ::fcntl(fd, F_SETFL, was & ~O_NONBLOCK) == -1) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }
  if (errno != ENXIO) return -1;
  std::fprintf(stderr, "%s: waiting for a reader of the FIFO %s\n", program_invocation_short_name,
               vortrace::printable(name).c_str());
  return ::open(name.c_str(), flags, 0666);
}

}  // namespace

bool file_in_making::finish() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (temporary_.empty()) {
    // Spooled: copied to the name, opened only now (a FIFO's reader may
    // come late), from the start.
    const int to = open_to_write(name_);
    if (to < 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      const int error = errno;
      if (to >= 0) ::close(to);
      return fail(error);
    }
    unsigned char buffer[1 << 16];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || !write_all(to, buffer, static_cast<std::size_t>(n))) {
        const int error = errno;
        ::close(to);
        return fail(error);
      }
    }
    if (::close(to) != 0) return fail(errno);
    abandon();
    return true;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 || !put_in_place(temporary_, name_)) return fail(errno);
  temporary_.clear();  // it has its name: nothing to remove
  abandon();
  return true;
}

bool replace_file(const char* name, const unsigned char* bytes, std::size_t size, replace_file_seam seam) {
  file_in_making file;
  return file.replace(name, seam) && file.add(bytes, size) && file.finish();
}

namespace {

bool sync_opened(const char* path, int flags, int (*sync)(int)) {
  const int fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  const bool synced = sync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return synced;
}

}  // namespace

bool sync_file(const std::string& name) { return sync_opened(name.c_str(), O_RDONLY, ::fdatasync); }

bool sync_folder(const std::string& name) {
  return sync_opened(folder_of(name).c_str(), O_RDONLY | O_DIRECTORY, ::fsync);
}

std::string folder_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

namespace {

// How write_named writes a name: replaced whole as path (the name, or what
// the links it leads through end in), written directly, or neither, with
// errno saying why.
enum class way { replace, direct, fail };
struct resolved {
  way how = way::fail;
  std::string path;
};

resolved resolve(const std::string& name) {
  std::string path = name;
  // A link that leads to nothing yet makes the name it leads to; at most
  // 40 links are followed, as the system's own lookup does.
  for (int links = 0; links <= 40; ++links) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return {errno == ENOENT ? way::replace : way::fail, path};
    if (S_ISREG(status.st_mode)) return {way::replace, path};
    if (!S_ISLNK(status.st_mode)) return {way::direct, path};
    if (::stat(path.c_str(), &status) == 0) {
      if (!S_ISREG(status.st_mode)) return {way::direct, path};
      char* target = ::realpath(path.c_str(), nullptr);
      if (target == nullptr) return {way::fail, path};
      const std::string whole = target;
      std::free(target);
      return {way::replace, whole};
    }
    if (errno != ENOENT) return {way::fail, path};
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return {way::fail, path};
    target.resize(static_cast<std::size_t>(n));
    path = target.front() == '/' ? target : folder_of(path) + "/" + target;
  }
  errno = ELOOP;
  return {way::fail, name};
}

}  // namespace

std::string resolved_name(const std::string& name) {
  std::error_code error;
  const std::filesystem::path whole = std::filesystem::absolute(resolve(name).path, error);
  return std::filesystem::weakly_canonical(whole, error).string();
}

bool can_write_named(const std::string& name) {
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  const resolved r = resolve(name);
  if (r.how == way::fail) return false;
  struct stat status {};
  if (::stat(r.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return r.how == way::direct || ::access(folder_of(r.path).c_str(), W_OK | X_OK) == 0;
}

bool file_in_making::begin(const std::string& name) {
  abandon();
  spool_.clear();
  spool_failed_ = false;
  const resolved r = resolve(name);
  if (r.how == way::fail) return false;
  if (r.how == way::replace) return replace(r.path);
  struct stat status {};
  if (::stat(r.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // What is not ours to replace waits in an unnamed file of the temporary
  // folder, and is copied to the name at the end.
  ignore_file_size_signal();
  const char* folder = std::getenv("TMPDIR");
  const std::string spool = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  spool_ = spool;
  fd_ = ::open(spool.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    spool_failed_ = true;
    return false;
  }
  name_ = r.path;
  return true;
}

bool write_named(const std::string& name, const unsigned char* bytes, std::size_t size) {
  file_in_making file;
  return file.begin(name) && file.add(bytes, size) && file.finish();
}

}  // namespace vortrace
