#include "output/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* prefix = ".vortrace-";

// The folder part of a name, with its slash: "" for the working folder.
std::string folder_of(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? std::string(name, static_cast<std::size_t>(slash - name + 1)) : "";
}

std::string temporary(const std::string& folder, long pid, const char* role) {
  return folder + prefix + std::to_string(pid) + "-" + role + ".tmp";
}

// The process id in a temporary file's name, or 0 for another name.
long pid_of_temporary(const char* file) {
  const std::size_t prefix_length = std::strlen(prefix);
  if (std::strncmp(file, prefix, prefix_length) != 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(file + prefix_length, &end, 10);
  const bool ours = std::strcmp(end, "-spare.tmp") == 0 || std::strcmp(end, "-old.tmp") == 0;
  return pid > 0 && ours ? pid : 0;
}

// Removes the temporary files that stopped processes left in folder.
void remove_leftovers(const std::string& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const long pid = pid_of_temporary(entry->d_name);
    if (pid != 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      ::unlink((folder + entry->d_name).c_str());
    }
  }
  ::closedir(dir);
}

std::mutex files_mutex;
std::vector<std::string> folders_used;  // each with this process's spare, perhaps

bool write_all(int fd, const unsigned char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens the spare for writing over its bytes: a regular file of its own,
// never through a link.
int open_spare(const std::string& spare) {
  int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  struct stat status {};
  if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  if (fd < 0 && errno != ELOOP) return -1;
  ::unlink(spare.c_str());
  return ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

bool replace_file(const char* name, const unsigned char* bytes, std::size_t size) {
  const std::lock_guard lock(files_mutex);
  const std::string folder = folder_of(name);
  bool first_in_folder = true;
  for (const std::string& f : folders_used) first_in_folder = first_in_folder && f != folder;
  if (first_in_folder) {
    remove_leftovers(folder);
    folders_used.push_back(folder);
  }
  const std::string spare = temporary(folder, ::getpid(), "spare");
  const std::string old = temporary(folder, ::getpid(), "old");

  const int fd = open_spare(spare);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes, size) && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(spare.c_str());
    errno = error;
    return false;
  }

  // The file the name holds now becomes the next spare, if it is a regular
  // file that nothing else names (its bytes will be written over).
  struct stat status {};
  bool recycle = ::lstat(name, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
  if (recycle) {
    ::unlink(old.c_str());
    recycle = ::link(name, old.c_str()) == 0;
  }
  if (::rename(spare.c_str(), name) != 0) {
    error = errno;
    if (recycle) ::unlink(old.c_str());
    ::unlink(spare.c_str());
    errno = error;
    return false;
  }
  if (recycle && ::rename(old.c_str(), spare.c_str()) != 0) ::unlink(old.c_str());
  return true;
}

void remove_spare_files() {
  const std::lock_guard lock(files_mutex);
  for (const std::string& folder : folders_used) {
    ::unlink(temporary(folder, ::getpid(), "spare").c_str());
    ::unlink(temporary(folder, ::getpid(), "old").c_str());
  }
  folders_used.clear();
}
