#include "output/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* prefix = ".vortrace-";
constexpr long largest_pid = 4194304;  // Linux's limit on process ids, 2^22

// The folder part of a name, with its slash: "" for the working folder.
std::string folder_of(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? std::string(name, static_cast<std::size_t>(slash - name + 1)) : "";
}

std::atomic<unsigned long> next_serial{0};

std::string temporary(const std::string& folder, long pid, unsigned long serial) {
  return folder + prefix + std::to_string(pid) + "-" + std::to_string(serial) + ".tmp";
}

// The number written in decimal at p, as std::to_string writes it (digits
// only, no sign, no leading zero, at most 9 digits), and p moved past it;
// -1, p unmoved, for anything else.
long read_number(const char*& p) {
  const char* q = p;
  while (*q >= '0' && *q <= '9') ++q;
  const std::ptrdiff_t digits = q - p;
  if (digits == 0 || digits > 9 || (*p == '0' && digits > 1)) return -1;
  long value = 0;
  for (; p != q; ++p) value = value * 10 + (*p - '0');
  return value;
}

bool read_word(const char*& p, const char* word) {
  const std::size_t n = std::strlen(word);
  if (std::strncmp(p, word, n) != 0) return false;
  p += n;
  return true;
}

// The process id in the name of a temporary file that this program writes
// (".vortrace-<pid>-<n>.tmp", or "-spare.tmp" and "-old.tmp" as earlier
// versions did), or 0 for any other name.
long pid_of_temporary(const char* file) {
  const char* p = file;
  if (!read_word(p, prefix)) return 0;
  const long pid = read_number(p);
  if (pid < 1 || pid > largest_pid || !read_word(p, "-")) return 0;
  if (read_number(p) < 0 && !read_word(p, "spare") && !read_word(p, "old")) return 0;
  return std::strcmp(p, ".tmp") == 0 ? pid : 0;
}

// Removes the temporary files that stopped processes left in folder.
void remove_leftovers(const std::string& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const long pid = pid_of_temporary(entry->d_name);
    if (pid == 0 || pid == ::getpid()) continue;
    const std::string path = folder + entry->d_name;
    struct stat status {};
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH &&
        ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      ::unlink(path.c_str());
    }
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

// Creates a new file of its own under a temporary name not yet taken and
// opens it for writing; -1, with errno, when none can be made.  O_EXCL
// never opens what is there already, so a FIFO or a folder planted under
// a name cannot block or fail the frame: the next name is tried.
int create_temporary(const std::string& folder, std::string& name) {
  constexpr int attempts = 100;
  for (int k = 0; k < attempts; ++k) {
    name = temporary(folder, ::getpid(), next_serial.fetch_add(1, std::memory_order_relaxed));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno: EEXIST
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

bool replace_file(const char* name, const unsigned char* bytes, std::size_t size) {
  ignore_file_size_signal();
  const std::string folder = folder_of(name);
  first_use_of_folder(folder);

  std::string fresh;
  const int fd = create_temporary(folder, fresh);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes, size);
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(fresh.c_str(), name) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(fresh.c_str());
    errno = error;
  }
  return ok;
}
