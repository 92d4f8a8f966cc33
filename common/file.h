// Files replaced whole or not at all.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vortrace {

// Writes size bytes as the file name so that, at every instant, the name
// holds either what it held before or the complete new file: the bytes go
// into a new file in the same folder, created as any new file is (mode 0666
// less the process's umask, owned by the process), which then takes the
// name in one step (the old file, exchanged for it, is then removed).  The
// old file is never written: a program that holds it open keeps reading the
// old bytes.  A name that is a symbolic link is replaced by the new file;
// the link's target is left alone.  Returns
// false, with errno saying why, when the file could not be written; the new
// file is then removed and the name keeps what it held.
//
// The new files are named ".vortrace-<process id>-<n>.tmp" until they are
// renamed; a name that is taken (by anything at all) is passed over, never
// opened, for as many names as it takes.  The writer holds an exclusive
// flock on its new file until the file has its name.  A process that is
// killed may leave one behind: the first call for a folder removes the
// regular files of exactly that form whose lock it can take, which no
// process of any PID namespace is writing.  A write past the file-size
// limit fails with EFBIG, as each call sets SIGXFSZ to be ignored where it
// has its default action (which would kill the process).  Calls may come
// from any thread.
//
// seam, for the tests, is called (when given) between the creation of a
// new file (named temporary) and the taking of its lock, so that a test
// can run another process's clean-up of the folder there, every time.
using replace_file_seam = void (*)(const char* temporary);
bool replace_file(const char* name, const unsigned char* bytes, std::size_t size, replace_file_seam seam = nullptr);

// Syncs the data of the file name to the disk (what a crash of the
// machine would otherwise lose), and the folder that holds name, so that
// the names made and changed in it so far are on the disk; false, with
// errno saying why, when not.
bool sync_file(const std::string& name);
bool sync_folder(const std::string& name);

// The old files that replace_file takes names from are removed at once, on
// the calling thread, unless the thread hands them to a removal_thread:
// freeing a file's blocks can wait for the disk (ext4 mounted with
// discard), which a thread that writes one file after another need not.  The old file is the
// temporary name's until it is removed (a clean-up of the folder may
// remove it first: it is no one's work in progress).
class removal_thread {
 public:
  // Starts the thread; where none can be started, files are removed at once.
  removal_thread();
  // Removes what is left and ends the thread.  The calling thread's
  // replace_file removes old files at once again; any other thread that
  // hands it files must not call replace_file after.
  ~removal_thread();
  removal_thread(const removal_thread&) = delete;
  removal_thread& operator=(const removal_thread&) = delete;

  // From now on the calling thread's replace_file hands old files to it.
  void serve_this_thread();
  // Waits until every file handed to it so far is removed.
  void finish();

  struct state;

 private:
  std::unique_ptr<state> state_;
};

// The folder part of a name: "." for none, "/" for the root.
std::string folder_of(const std::string& name);

// Writes a file that a user named (a results file, a timeline, a palette):
// a regular file or a name not yet taken is replaced whole by replace_file,
// and so is what a symbolic link leads to (the link kept), even where that
// does not exist yet; anything else (a device, a FIFO, a terminal, or a
// link to one) is not the program's to replace, and is opened only now and
// written directly.  False, with errno saying why, when it was not written.
bool write_named(const std::string& name, const unsigned char* bytes, std::size_t size);

// A file made in pieces that then takes its name whole, as write_named's
// (begin) or replace_file's (replace) does; what is not the program's to
// replace waits meanwhile in an unnamed file of the temporary folder
// ($TMPDIR, else /tmp) and is copied to the name by finish.  A file never
// finished is removed; the name keeps what it held.  Each call returns
// false, with errno saying why, when it failed, and the file is then given
// up.
class file_in_making {
 public:
  file_in_making() = default;
  ~file_in_making();
  file_in_making(const file_in_making&) = delete;
  file_in_making& operator=(const file_in_making&) = delete;

  bool begin(const std::string& name);
  bool replace(const std::string& name, replace_file_seam seam = nullptr);
  bool add(const void* bytes, std::size_t size);
  bool finish();
  // Gives the file up, unfinished.
  void abandon();
  // Where the last failure happened when it was not at the name: the
  // spool in the temporary folder, said with the failure ("" otherwise).
  std::string where_it_failed() const;

 private:
  bool fail(int error);
  int fd_ = -1, lock_ = -1;
  std::string name_, temporary_;  // temporary_ empty: spooled, copied to name_
  std::string spool_;             // the temporary folder, where it is spooled
  bool spool_failed_ = false;     // the last failure was the spool's
};

// The file a name leads to, as one absolute name: its links followed
// (one that leads nowhere yet too), "." and ".." folded, so that two names
// of one file compare equal whether or not it exists yet.
std::string resolved_name(const std::string& name);

// Whether write_named could write name, told without opening it (a FIFO
// would block): false, with errno saying why, for an empty name, a folder,
// a name too long, a path through what is not a folder, or a folder that
// takes no new file.
bool can_write_named(const std::string& name);

}  // namespace vortrace
