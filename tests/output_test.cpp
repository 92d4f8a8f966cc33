#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/runtime/runtime.h"
#include "output/bmp.h"
#include "output/bmp_detail.h"
#include "common/file.h"
#include "common/thread.h"
#include "output/plot.h"
#include "test_support.h"

using vortrace::removal_thread;
using vortrace::replace_file;

using vortrace::test::le16;
using vortrace::test::le32;
using vortrace::test::read_bytes;
using vortrace::test::temp_dir;
using vortrace::test::write_bytes;

namespace {

// An image whose pixel (c, r) is (c + 3r) mod 256: every row differs.
std::vector<unsigned char> pattern(int width, int height) {
  std::vector<unsigned char> image(static_cast<std::size_t>(width) * height);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) image[r * width + c] = static_cast<unsigned char>(c + 3 * r);
  return image;
}

std::vector<unsigned char> palette_with_first(unsigned char red, unsigned char green,
                                              unsigned char blue, std::size_t size = 768) {
  std::vector<unsigned char> bytes(size, 0x5A);
  bytes[0] = red;
  bytes[1] = green;
  bytes[2] = blue;
  return bytes;
}

TEST(BmpWriter, HeadersOfA512By512Frame) {
  temp_dir dir;
  write_bytes(dir / "p.pal", palette_with_first(1, 2, 3));
  ASSERT_TRUE(write_bmp8(pattern(512, 512).data(), 512, 512, (dir / "f.bmp").c_str(),
                         (dir / "p.pal").c_str()));
  const auto file = read_bytes(dir / "f.bmp");
  ASSERT_EQ(file.size(), 263222u);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  EXPECT_EQ(le32(file, 2), 263222u);
  EXPECT_EQ(le32(file, 6), 0u);
  EXPECT_EQ(le32(file, 10), 1078u);
  EXPECT_EQ(le32(file, 14), 40u);
  EXPECT_EQ(le32(file, 18), 512u);
  EXPECT_EQ(le32(file, 22), 512u);
  EXPECT_EQ(le16(file, 26), 1);
  EXPECT_EQ(le16(file, 28), 8);
  for (std::size_t at = 30; at < 54; ++at) EXPECT_EQ(file[at], 0) << "offset " << at;
  // The colour table holds blue, green, red, 0.
  EXPECT_EQ(std::vector<unsigned char>(file.begin() + 54, file.begin() + 58),
            (std::vector<unsigned char>{3, 2, 1, 0}));
}

TEST(BmpWriter, RowsAreStoredBottomUpAndPaddedToFourBytes) {
  for (int width : {5, 512, 513}) {
    SCOPED_TRACE(width);
    const int height = 7;
    const int stride = (width + 3) / 4 * 4;
    temp_dir dir;
    const auto image = pattern(width, height);
    ASSERT_TRUE(write_bmp8(image.data(), width, height, (dir / "f.bmp").c_str(), "no-palette"));
    const auto file = read_bytes(dir / "f.bmp");
    ASSERT_EQ(file.size(), 1078u + static_cast<std::size_t>(stride) * height);
    EXPECT_EQ(le32(file, 2), file.size());
    for (int i = 0; i < height; ++i) {
      const auto row = file.begin() + 1078 + i * stride;
      const auto source = image.begin() + (height - 1 - i) * width;
      EXPECT_TRUE(std::equal(source, source + width, row)) << "file row " << i;
      EXPECT_TRUE(std::all_of(row + width, row + stride, [](unsigned char b) { return b == 0; }));
    }
  }
}

TEST(BmpWriter, PaletteLongerThan768BytesActsAsItsFirst768) {
  temp_dir dir;
  auto palette = palette_with_first(9, 8, 7);
  write_bytes(dir / "exact.pal", palette);
  palette.resize(2000, 0xEE);
  write_bytes(dir / "long.pal", palette);
  const auto image = pattern(16, 16);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(write_bmp8(image.data(), 16, 16, (dir / "a.bmp").c_str(), (dir / "exact.pal").c_str()));
  ASSERT_TRUE(write_bmp8(image.data(), 16, 16, (dir / "b.bmp").c_str(), (dir / "long.pal").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_bytes(dir / "a.bmp"), read_bytes(dir / "b.bmp"));
}

// What the colour table holds, and what is said, for palettes the file
// system cannot supply whole.
TEST(BmpWriter, MissingOrShortPaletteIsCompletedFromTheBuiltInColours) {
  struct palette_case {
    const char* what;
    std::size_t bytes;  // of a palette file written first; npos: none
    const char* warning;
  };
  const palette_case cases[] = {
      {"missing", std::string::npos, "cannot read palette"},
      {"empty", 0, "holds 0 of 768 bytes"},
      {"short", 5, "holds 5 of 768 bytes"},
  };
  const auto& builtin = default_palette();
  for (const palette_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    if (c.bytes != std::string::npos) {
      auto bytes = palette_with_first(1, 2, 3);
      bytes.resize(c.bytes);
      write_bytes(dir / "p.pal", bytes);
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(write_bmp8(pattern(8, 8).data(), 8, 8, (dir / "f.bmp").c_str(),
                           (dir / "p.pal").c_str()));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.warning), std::string::npos) << said;
    EXPECT_NE(said.find(dir / "p.pal"), std::string::npos) << said;

    const auto file = read_bytes(dir / "f.bmp");
    ASSERT_EQ(file.size(), 1078u + 64u);
    for (std::size_t k = 0; k < 256; ++k) {
      const std::size_t supplied = c.bytes == std::string::npos ? 0 : c.bytes;
      for (std::size_t component = 0; component < 3; ++component) {
        const std::size_t palette_byte = 3 * k + component;
        const unsigned char want = palette_byte < supplied
                                       ? std::vector<unsigned char>{1, 2, 3, 0x5A, 0x5A}[palette_byte]
                                       : builtin[palette_byte];
        ASSERT_EQ(file[54 + 4 * k + (2 - component)], want) << "colour " << k;
      }
      ASSERT_EQ(file[54 + 4 * k + 3], 0);
    }
  }
}

// What is left in a folder besides the given names.
std::vector<std::string> other_files(const temp_dir& dir, const std::vector<std::string>& names) {
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (std::find(names.begin(), names.end(), name) == names.end()) others.push_back(name);
  }
  return others;
}

// Runs write_bmp8 of a 512 x 512 frame in a child process whose files may
// grow to limit bytes; returns what it said.  The writer itself keeps the
// signal of the limit from killing the process.
std::string write_with_file_size_limit(const std::string& name, rlim_t limit) {
  temp_dir said;
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit file_size{limit, limit};
    setrlimit(RLIMIT_FSIZE, &file_size);
    if (std::freopen((said / "err").c_str(), "w", stderr) == nullptr) _exit(4);
    const bool ok = write_bmp8(pattern(512, 512).data(), 512, 512, name.c_str(), "no-palette");
    std::fflush(stderr);
    _exit(ok ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  const auto bytes = read_bytes(said / "err");
  return {bytes.begin(), bytes.end()};
}

TEST(BmpWriter, OutputThatCannotBeWrittenIsReportedWithItsReason) {
  struct output_case {
    const char* what;
    const char* reason;
  };
  const output_case cases[] = {
      {"folder", "Is a directory"},
      {"missing folder", "No such file or directory"},
      {"file size limit", "File too large"},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    std::string name = dir / "f.bmp";
    std::string said;
    if (std::string(c.what) == "file size limit") {
      said = write_with_file_size_limit(name, 100000);
    } else {
      if (std::string(c.what) == "folder") std::filesystem::create_directory(name);
      if (std::string(c.what) == "missing folder") name = dir / "absent/f.bmp";
      testing::internal::CaptureStderr();
      EXPECT_FALSE(write_bmp8(pattern(512, 512).data(), 512, 512, name.c_str(), "no-palette"));
      said = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(said.find("vortrace: cannot write " + name + ": " + c.reason), std::string::npos)
        << said;
    // The new file went with the failure.
    EXPECT_EQ(other_files(dir, {"f.bmp"}), std::vector<std::string>{});
  }
}

// A picture of a size the format cannot hold is refused, naming the frame
// it would have been, and nothing is written.
TEST(BmpWriter, APictureSizeOutOfRangeIsRefusedNamingTheFile) {
  temp_dir dir;
  const std::string name = dir / "f.bmp";
  const unsigned char pixel = 120;
  std::vector<unsigned char> file(4096);
  for (const auto& [width, height] : {std::pair{0, 8}, std::pair{8, -1}}) {
    for (bool drawn_into_the_file : {false, true}) {
      testing::internal::CaptureStderr();
      EXPECT_FALSE(drawn_into_the_file ? write_bmp8_file(file.data(), width, height, name.c_str(), "no-palette")
                                       : write_bmp8(&pixel, width, height, name.c_str(), "no-palette"));
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                "vortrace: cannot write " + name + ": the picture size is out of range\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(name));
}

// Nothing of an old file's contents survives, whatever their length, and
// no temporary file is left.
TEST(BmpWriter, ExistingFileIsReplacedWhole) {
  temp_dir dir;
  const std::string name = dir / "f.bmp";
  ASSERT_TRUE(write_bmp8(pattern(13, 5).data(), 13, 5, name.c_str(), "no-palette-here"));
  const auto fresh = read_bytes(name);
  for (std::size_t old_size : {std::size_t{10}, fresh.size(), std::size_t{300000}}) {
    SCOPED_TRACE(old_size);
    write_bytes(name, std::vector<unsigned char>(old_size, 0xA5));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(write_bmp8(pattern(13, 5).data(), 13, 5, name.c_str(), "no-palette-here"));
    ASSERT_TRUE(write_bmp8(pattern(13, 5).data(), 13, 5, name.c_str(), "no-palette-here"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_bytes(name), fresh);
  }
  EXPECT_EQ(other_files(dir, {"f.bmp"}), std::vector<std::string>{});
}

// Every frame is a file of its own, created new: a program that holds the
// old file open keeps reading the old bytes, and the old file's mode and
// owner do not pass to the new one, nor does a read-only old file stop it.
TEST(BmpWriter, NewFileEachTimeLeavesTheOldFileToItsReaders) {
  temp_dir dir;
  const std::string name = dir / "f.bmp";
  const mode_t umask_now = umask(022);
  const std::vector<unsigned char> old(263222, 0xA5);
  testing::internal::CaptureStderr();
  for (mode_t old_mode : {0600, 04755, 0444}) {
    SCOPED_TRACE(old_mode);
    write_bytes(name, old);
    ASSERT_EQ(chmod(name.c_str(), old_mode), 0);
    const int reader = open(name.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(write_bmp8(pattern(512, 512).data(), 512, 512, name.c_str(), "no-palette"));
    std::vector<unsigned char> held(old.size() + 1);
    EXPECT_EQ(pread(reader, held.data(), held.size(), 0), static_cast<ssize_t>(old.size()));
    held.pop_back();
    EXPECT_EQ(held, old);
    close(reader);
    struct stat status {};
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(read_bytes(name).size(), 263222u);
  }
  testing::internal::GetCapturedStderr();
  umask(umask_now);
}

// A frame that cannot be written whole leaves the old file under its name,
// whole.
TEST(BmpWriter, FileThatCannotBeWrittenWholeKeepsTheOldFile) {
  temp_dir dir;
  const std::string name = dir / "f.bmp";
  const std::vector<unsigned char> old(263222, 0xA5);
  write_bytes(name, old);
  const std::string said = write_with_file_size_limit(name, 100000);
  EXPECT_NE(said.find("File too large"), std::string::npos) << said;
  EXPECT_EQ(read_bytes(name), old);
  EXPECT_EQ(other_files(dir, {"f.bmp"}), std::vector<std::string>{});
}

// A name that is a symbolic link, or a file with a second name, is
// replaced by a file of its own: the link's target and the other name keep
// their bytes, also after the writer has replaced the name again.
TEST(BmpWriter, LinksAreReplacedAndWhatTheyShareIsLeftAlone) {
  temp_dir dir;
  const std::vector<unsigned char> target(1000, 0x5C);
  write_bytes(dir / "target", target);
  std::filesystem::create_symlink(dir / "target", dir / "s.bmp");
  write_bytes(dir / "h.bmp", target);
  std::filesystem::create_hard_link(dir / "h.bmp", dir / "second-name");
  testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k) {
    for (const char* name : {"s.bmp", "h.bmp", "other.bmp"})
      ASSERT_TRUE(write_bmp8(pattern(13, 5).data(), 13, 5, (dir / name).c_str(), "no-palette"));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "s.bmp"));
  EXPECT_EQ(read_bytes(dir / "s.bmp"), read_bytes(dir / "other.bmp"));
  EXPECT_EQ(read_bytes(dir / "h.bmp"), read_bytes(dir / "other.bmp"));
  EXPECT_EQ(read_bytes(dir / "target"), target);
  EXPECT_EQ(read_bytes(dir / "second-name"), target);
}

// A helper thread's stack (the frames' writer, the removal thread), as the
// thread measures it: 256 KiB (4 MiB under the sanitizers).
TEST(HelperThread, HasAQuarterMegabyteStack) {
  struct seen {
    std::size_t stack = 0;
  } s;
  pthread_t thread;
  ASSERT_EQ(vortrace::start_helper_thread(
      thread,
      [](void* argument) -> void* {
        auto& r = *static_cast<seen*>(argument);
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
          pthread_attr_getstacksize(&attributes, &r.stack);
          pthread_attr_destroy(&attributes);
        }
        return nullptr;
      },
      &s, "vortrace-test"), 0);
  pthread_join(thread, nullptr);
#if defined(VORTRACE_SANITIZED)
  EXPECT_EQ(s.stack, std::size_t{4} << 20);
#else
  EXPECT_EQ(s.stack, std::size_t{256} << 10);
#endif
}

// A queue thread starts, then serves every item in order on its own
// thread, and when told to stop, serves what is still queued before it
// ends.  The first item keeps it long enough for the rest to be queued
// and the stop to come while they wait.
TEST(QueueThread, ServesEveryItemInOrderAndTheRestWhenToldToStop) {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<int> queued;
  std::vector<std::string> seen;  // the thread's alone until it ends
  const pthread_t caller = pthread_self();
  const auto add = [&](int item) {
    {
      const std::lock_guard lock(mutex);
      queued.push_back(item);
    }
    changed.notify_all();
  };
  {
    vortrace::queue_thread thread(
        {mutex, changed, [&] { return !queued.empty(); },
         [&](std::unique_lock<std::mutex>& lock) {
           const int item = queued.front();
           queued.pop_front();
           lock.unlock();
           if (item == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
           seen.push_back(std::to_string(item) + (pthread_equal(pthread_self(), caller) ? " on the caller" : ""));
           lock.lock();
         },
         [&] { seen.push_back("start"); }},
        "vortrace-test");
    ASSERT_TRUE(thread.started());
    for (int item = 1; item <= 5; ++item) add(item);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "1", "2", "3", "4", "5"}));
  EXPECT_TRUE(queued.empty());
}

// The file a name leads to, as one absolute name, for names of every form:
// in the root folder, through ".." and through a folder that is a link,
// and through links that lead nowhere yet, relative and absolute, and one
// that leads to such a link.
TEST(ResolvedName, EveryFormOfNameLeadsToItsFile) {
  const vortrace::test::temp_dir made;
  const std::string d = std::filesystem::canonical(made.path()).string();
  write_bytes(d + "/f", {1});
  std::filesystem::create_directory(d + "/sub");
  std::filesystem::create_symlink("sub", d + "/linkdir");
  std::filesystem::create_symlink("nowhere/yet.json", d + "/dangling");
  std::filesystem::create_symlink("dangling", d + "/chain");
  std::filesystem::create_symlink("/nonexistent-vortrace/x.json", d + "/absolute");
  std::filesystem::create_symlink("f", d + "/tof");
  const std::pair<std::string, std::string> cases[] = {
      {d + "/f", d + "/f"},
      {d + "/sub/../f", d + "/f"},
      {d + "/./sub//g", d + "/sub/g"},
      {d + "/linkdir/g", d + "/sub/g"},
      {d + "/dangling", d + "/nowhere/yet.json"},
      {d + "/chain", d + "/nowhere/yet.json"},
      {d + "/absolute", "/nonexistent-vortrace/x.json"},
      {d + "/tof", d + "/f"},
      {"/", "/"},
      {"/nonexistent-vortrace", "/nonexistent-vortrace"},
      {"/nonexistent-vortrace/../tmp/x", std::filesystem::canonical("/tmp").string() + "/x"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(vortrace::resolved_name(name), file) << name;
}

// Old files handed to a removal thread are all gone once it is finished,
// or has ended, and the thread that handed them removes its own at once
// again after: the folder keeps only the names written.  The old files
// have their blocks (allocated at once), which take longer to free than a
// small new file takes to write, so that files wait for their removal.
TEST(ReplaceFile, OldFilesHandedToARemovalThreadAreGoneOnceItIsFinishedOrEnded) {
  temp_dir dir;
  constexpr int files = 200;
  const std::vector<unsigned char> bytes(64, 0x3C);
  std::vector<std::string> names;
  for (int k = 0; k < files; ++k) names.push_back("f" + std::to_string(k));
  const auto replace_all = [&] {
    for (const std::string& name : names) {
      const int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(posix_fallocate(fd, 0, 1 << 18), 0);
      close(fd);
    }
    for (const std::string& name : names) ASSERT_TRUE(replace_file((dir / name).c_str(), bytes.data(), bytes.size()));
  };
  {
    removal_thread removals;
    removals.serve_this_thread();
    replace_all();
    removals.finish();
    EXPECT_EQ(other_files(dir, names).size(), 0u) << "finished";
    replace_all();
  }
  EXPECT_EQ(other_files(dir, names).size(), 0u) << "ended";
  replace_all();
  EXPECT_EQ(other_files(dir, names).size(), 0u) << "at once, after";
}

// The temporary files that no one holds are removed, whatever process id
// their names give; one that a writer holds locked, and files of other
// names, are not.
TEST(BmpWriter, LeftoversThatNoOneHoldsAreRemoved) {
  temp_dir dir;
  const std::string dead = ".vortrace-4194304-7.tmp";
  const std::string dead_first = ".vortrace-4194304-0.tmp";  // a run's first file
  const std::string dead_new = ".vortrace-1-17.tmp";
  const std::string own = ".vortrace-" + std::to_string(getpid()) + "-99999999.tmp";
  const std::string live = ".vortrace-" + std::to_string(getpid()) + "-99999998.tmp";
  const std::string no_serial = ".vortrace-4194304-.tmp";  // not a name this program writes
  for (const std::string& name : {dead, dead_first, dead_new, own, live, no_serial, std::string(".vortrace-notes.tmp")})
    write_bytes(dir / name, {1, 2, 3});
  const int held = ::open((dir / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(held >= 0 && ::flock(held, LOCK_EX) == 0);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(write_bmp8(pattern(8, 8).data(), 8, 8, (dir / "f.bmp").c_str(), "no-palette"));
  testing::internal::GetCapturedStderr();
  ::close(held);
  auto left = other_files(dir, {"f.bmp"});
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{live, no_serial, ".vortrace-notes.tmp"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// Each folder is cleaned up the first time the run writes in it, whatever
// the order of their names: a dead run's leftover in a folder written
// second, whose name comes first, is removed too.
TEST(BmpWriter, EachFolderIsCleanedUpAtItsFirstFile) {
  temp_dir dir;
  const std::string dead = ".vortrace-4194304-7.tmp";
  for (const char* folder : {"z", "a"}) {
    const std::string sub = dir / folder;
    std::filesystem::create_directory(sub);
    write_bytes(sub + "/" + dead, {1, 2, 3});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(write_bmp8(pattern(8, 8).data(), 8, 8, (sub + "/f.bmp").c_str(), "no-palette"));
    testing::internal::GetCapturedStderr();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(sub)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"f.bmp"}) << folder;
  }
}

// Another run's clean-up reaches a writer's new file after it was created
// and before it is locked (the seam holds the writer there): the clean-up
// takes the lock and removes the file, and lets the lock go or still holds
// it.  The writer takes a new name either way and the frame is written;
// nothing is left behind.
int cleanup_lock = -1;
bool cleanup_keeps_lock = false;
int cleanups = 0;
void clean_up_as_another_run(const char* temporary) {
  if (cleanups++ > 0) return;  // once: the writer's next name is its own
  cleanup_lock = ::open(temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (cleanup_lock < 0 || ::flock(cleanup_lock, LOCK_EX | LOCK_NB) != 0) std::abort();
  ::unlink(temporary);
  if (!cleanup_keeps_lock) {
    ::close(cleanup_lock);
    cleanup_lock = -1;
  }
}

TEST(BmpWriter, NewFileThatAnotherRunsCleanUpRemovedIsWrittenUnderANewName) {
  for (const bool keeps_lock : {false, true}) {
    SCOPED_TRACE(keeps_lock ? "the clean-up still holds the lock" : "the clean-up let the lock go");
    temp_dir dir;
    const std::string name = dir / "f.bmp";
    const std::vector<unsigned char> bytes(1000, 0x3C);
    cleanup_keeps_lock = keeps_lock;
    cleanups = 0;
    const bool written = replace_file(name.c_str(), bytes.data(), bytes.size(), clean_up_as_another_run);
    if (cleanup_lock >= 0) ::close(cleanup_lock);
    cleanup_lock = -1;
    EXPECT_TRUE(written) << std::strerror(errno);
    EXPECT_GE(cleanups, 2) << "the writer kept the removed file";
    EXPECT_EQ(read_bytes(name), bytes);
    EXPECT_EQ(other_files(dir, {"f.bmp"}), std::vector<std::string>{});
  }
}

TEST(BmpHeader, StatusesFileSizesAndPixelDataOffsets) {
  struct header_case {
    int width, height, bits;
    bool stream;
    int status;
    std::uint32_t size, offset;  // bfSize and bfOffBits, when written
  };
  // Rows of width * bits bits, each padded to a multiple of 4 bytes.
  const header_case cases[] = {
      {512, 512, 8, true, 0, 263222, 1078}, {3, 2, 24, true, 0, 78, 54},   {3, 2, 1, true, 0, 70, 62},
      {3, 2, 4, true, 0, 126, 118},         {3, 2, 8, true, 0, 1086, 1078}, {33, 1, 1, true, 0, 70, 62},
      {5, 3, 24, true, 0, 54 + 3 * 16, 54}, {0, 5, 8, false, 9, 0, 0},      {5, -1, 8, false, 9, 0, 0},
      {0, 5, 8, true, 9, 0, 0},             {5, 5, 8, false, 2, 0, 0},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bits " << c.bits);
    temp_dir dir;
    std::FILE* stream = c.stream ? std::fopen((dir / "h.bin").c_str(), "wb") : nullptr;
    EXPECT_EQ(write_bmp_header(stream, c.width, c.height, c.bits), c.status);
    if (stream != nullptr) std::fclose(stream);
    if (!c.stream) continue;
    const auto bytes = read_bytes(dir / "h.bin");
    if (c.status == 9) {
      EXPECT_TRUE(bytes.empty());
    } else {
      ASSERT_EQ(bytes.size(), 54u);
      EXPECT_EQ(le32(bytes, 2), c.size);
      EXPECT_EQ(le32(bytes, 10), c.offset);
    }
  }
}

TEST(BmpHeader, StreamWithItsErrorIndicatorSetGivesStatus2) {
  std::FILE* stream = std::fopen("/dev/null", "rb");
  ASSERT_NE(stream, nullptr);
  std::fputc('x', stream);  // a write to a read-only stream sets the error indicator
  ASSERT_TRUE(std::ferror(stream));
  EXPECT_EQ(write_bmp_header(stream, 4, 4, 8), 2);
  std::fclose(stream);
}

TEST(PixelMapping, PositionsInsideAndOutsideThePicture) {
  struct mapping_case {
    float x, y;
    std::int64_t pixel;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const mapping_case cases[] = {
      {0.5f, 0.25f, 256 * 512 + 256},
      {0.0830078125f, -0.1669921875f, 0},  // top left corner of the window
      {0.915f, 0.665f, 262143},            // bottom right
      {0.25f, 0.25f, 256 * 512 + 102},
      {0.5f, 0.0f, 102 * 512 + 256},       // smaller y is higher in the picture
      {std::nextafter(0.0830078125f, 0.0f), 0.25f, -1},
      {0.9163412f, 0.25f, -1},
      {0.5f, std::nextafter(-0.1669921875f, -1.0f), -1},
      {0.5f, 0.6663412f, -1},
      {-0.5f, 0.25f, -1},
      {0.5f, -3.0f, -1},
      {1e30f, 0.25f, -1},
      {-1e30f, 0.25f, -1},
      {nan, 0.25f, -1},
      {0.5f, nan, -1},
      {inf, 0.25f, -1},
      {0.5f, -inf, -1},
  };
  for (const mapping_case& c : cases) {
    EXPECT_EQ(pixel_of(c.x, c.y, 512, 512), c.pixel) << "(" << c.x << ", " << c.y << ")";
  }
}

// The mapping against the formula written out in 64-bit integers, for
// square and oblong picture sizes with and without a margin, at
// coordinates on both sides of every column's and every row's edges: the
// columns follow the width, the rows the height, and a row is a width long.
TEST(PixelMapping, AgreesWithTheFormulaAtEveryEdge) {
  struct picture_size {
    int nx, ny;
  };
  const picture_size sizes[] = {{1, 1}, {5, 5},  {9, 9},   {10, 10}, {11, 11}, {100, 100}, {512, 512},
                                {513, 513}, {10, 20}, {20, 10}, {512, 100}, {1, 7}, {33, 512}};
  for (const picture_size p : sizes) {
    SCOPED_TRACE(testing::Message() << p.nx << " x " << p.ny);
    // The cell of a coordinate on an axis of n pixels whose origin is at o.
    const auto cell = [](float c, double o, int n) -> std::int64_t {
      const double s = ((static_cast<double>(c) - o) * 1.2) * n;
      if (!(s > -4e9 && s < 4e9)) return -1;
      const std::int64_t k = static_cast<std::int64_t>(s) - n / 10;
      return k >= 0 && k < n ? k : -1;
    };
    const auto expected = [&](float x, float y) -> std::int64_t {
      const std::int64_t column = cell(x, 0.0, p.nx), row = cell(y, -0.25, p.ny);
      return column < 0 || row < 0 ? -1 : row * p.nx + column;
    };
    // The edges of the cells of an axis, and either side of each.
    const auto edges = [](double o, int n) {
      std::vector<float> at;
      for (int k = -2; k <= n + 2; ++k) {
        const float edge = static_cast<float>((k + n / 10) / (1.2 * n) + o);
        for (float c : {std::nextafter(edge, -1.0f), edge, std::nextafter(edge, 2.0f), -edge}) at.push_back(c);
      }
      return at;
    };
    for (float x : edges(0.0, p.nx)) EXPECT_EQ(pixel_of(x, 0.25f, p.nx, p.ny), expected(x, 0.25f)) << "x = " << x;
    for (float y : edges(-0.25, p.ny)) EXPECT_EQ(pixel_of(0.5f, y, p.nx, p.ny), expected(0.5f, y)) << "y = " << y;
  }
}

// The drawing puts each particle on the pixel pixel_of gives it, where it
// works out four pixels at a time in vector lanes as where it works one
// out at a time (the counts leave 1 to 3 particles over): at every edge of
// the cells, outside the picture, at infinities and not-a-numbers.
TEST(PixelMapping, DrawingPutsEveryParticleOnItsPixel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const int n : {512, 100, 11}) {
    SCOPED_TRACE(testing::Message() << n << " x " << n);
    std::vector<float> x, y;
    for (const float odd : {nan, inf, -inf, 1e30f, -1e30f, -0.0f, 1e-40f}) {
      x.insert(x.end(), {odd, 0.5f, odd});
      y.insert(y.end(), {0.25f, odd, odd});
    }
    for (int k = -2; k <= n + 2; ++k) {
      const float edge_x = static_cast<float>((k + n / 10) / (1.2 * n));
      const float edge_y = static_cast<float>((k + n / 10) / (1.2 * n) - 0.25);
      for (const float d : {-1.0f, 0.0f, 1.0f}) {
        x.push_back(std::nextafter(edge_x, d * 2.0f));
        y.push_back(0.25f + 0.001f * static_cast<float>(k % 7));
        x.push_back(0.5f - 0.001f * static_cast<float>(k % 5));
        y.push_back(std::nextafter(edge_y, d * 2.0f));
      }
    }
    // Three inside, each on a pixel of its own, then three outside: the
    // last few, which a drawing in vector lanes leaves to the one-by-one
    // path, hold both.
    for (int k = 0; k < 3; ++k) {
      x.push_back(0.3f + 0.01f * static_cast<float>(k));
      y.push_back(0.1f + 0.01f * static_cast<float>(k));
    }
    x.insert(x.end(), {nan, -1.0f, 0.5f});
    y.insert(y.end(), {0.25f, 0.25f, 2.0f});
    // Each count from another first particle, so that no pixel of an
    // earlier drawing stands in for one not worked out.
    for (const std::size_t skip : {0u, 1u, 2u, 3u}) {
      const std::size_t count = x.size() - skip;
      std::vector<unsigned char> drawn(static_cast<std::size_t>(n) * n, 0), expected(drawn.size(), background_colour);
      draw_particles(static_cast<int>(count), x.data() + skip, y.data() + skip, n, n, drawn.data());
      for (std::size_t i = skip; i < x.size(); ++i) {
        const std::int64_t at = pixel_of(x[i], y[i], n, n);
        if (at >= 0) expected[static_cast<std::size_t>(at)] = particle_colour;
      }
      EXPECT_EQ(drawn, expected) << count << " particles";
    }
  }
}

// Positions in device memory: two arrays of n floats, freed when it goes.
struct device_positions {
  explicit device_positions(std::size_t n) : bytes(n * sizeof(float)) {
    void *dx = nullptr, *dy = nullptr;
    if (cudaMalloc(&dx, bytes) == cudaSuccess) x = static_cast<float*>(dx);
    if (cudaMalloc(&dy, bytes) == cudaSuccess) y = static_cast<float*>(dy);
  }
  ~device_positions() {
    cudaFree(x);
    cudaFree(y);
  }
  device_positions(const device_positions&) = delete;
  device_positions& operator=(const device_positions&) = delete;
  bool allocated() const { return x != nullptr && y != nullptr; }
  // The host's positions copied in, n of each.
  void load(const std::vector<float>& hx, const std::vector<float>& hy) const {
    cudaMemcpy(x, hx.data(), bytes, cudaMemcpyHostToDevice);
    cudaMemcpy(y, hy.data(), bytes, cudaMemcpyHostToDevice);
  }
  std::size_t bytes;
  float *x = nullptr, *y = nullptr;
};

class Plot : public testing::Test {
 protected:
  std::vector<unsigned char> pixels_of(const std::string& file) {
    const auto bytes = read_bytes(file);
    return {bytes.begin() + 1078, bytes.end()};
  }
  temp_dir dir_;
};

TEST_F(Plot, NoParticlesGiveOnlyTheBackground) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(plot_particles(0, 0, nullptr, nullptr, 512, 512, (dir_ / "f000.bmp").c_str(), "no"));
  testing::internal::GetCapturedStderr();
  const auto pixels = pixels_of(dir_ / "f000.bmp");
  ASSERT_EQ(pixels.size(), 262144u);
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](unsigned char b) { return b == 120; }));
}

TEST_F(Plot, ParticlesOnOnePixelOrOutsideChangeNothingElse) {
  const float one_x[] = {0.5f}, one_y[] = {0.25f};
  const float many_x[] = {0.5f, 0.5001f, 5.0f, std::nanf(""), -1e30f};
  const float many_y[] = {0.25f, 0.2501f, 0.25f, 0.25f, 0.25f};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(plot_particles(0, 1, one_x, one_y, 512, 512, (dir_ / "a.bmp").c_str(), "no"));
  ASSERT_TRUE(plot_particles(0, 5, many_x, many_y, 512, 512, (dir_ / "b.bmp").c_str(), "no"));
  testing::internal::GetCapturedStderr();
  const auto pixels = pixels_of(dir_ / "a.bmp");
  EXPECT_EQ(pixels, pixels_of(dir_ / "b.bmp"));
  // Image row 256 is file row 255.
  EXPECT_EQ(pixels[255 * 512 + 256], 50);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 50), 1);
}

TEST_F(Plot, DeviceModeWritesTheHostModeFileAndNamesItOnce) {
  // Not a whole number of blocks or warps: the device draws with its plot
  // kernel, whose last warp is short.
  constexpr int n = 4001;
  std::vector<float> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 0.1f + 0.0002f * static_cast<float>(i);
    y[i] = 0.6f - 0.00015f * static_cast<float>(i);
  }
  const device_positions g(x.size());
  ASSERT_TRUE(g.allocated());
  g.load(x, y);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(plot_particles(0, n, x.data(), y.data(), 512, 512, (dir_ / "h.bmp").c_str(), "no"));
  const std::string host_said = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(plot_particles(1, n, g.x, g.y, 512, 512, (dir_ / "f000.bmp").c_str(), "no"));
  const std::string device_said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(device_said.substr(device_said.find("filename=")), "filename=" + (dir_ / "f000.bmp") + "\n");
  EXPECT_NE(host_said.find("filename="), std::string::npos);
  EXPECT_EQ(read_bytes(dir_ / "h.bmp"), read_bytes(dir_ / "f000.bmp"));
}

TEST_F(Plot, FrameThatIsNotWrittenIsStillNamed) {
  std::filesystem::create_directory(dir_ / "f003.bmp");
  const float x[] = {0.5f}, y[] = {0.25f};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(plot_particles(0, 1, x, y, 512, 512, (dir_ / "f003.bmp").c_str(), "no"));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("cannot write " + (dir_ / "f003.bmp") + ": Is a directory\n"), std::string::npos);
  EXPECT_NE(said.find("filename=" + (dir_ / "f003.bmp") + "\n"), std::string::npos);
}

// The frame writer writes on a thread of its own what plot_particles
// writes, names the frames in the order given, goes on past a frame that
// cannot be written (and says so at the end), and finishes the frame in
// hand when it is destroyed.
TEST_F(Plot, FrameWriterWritesWhatPlotParticlesWritesInOrder) {
  std::vector<float> x(300), y(300);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.2f + 0.002f * static_cast<float>(i);
    y[i] = 0.1f + 0.001f * static_cast<float>(i);
  }
  std::filesystem::create_directory(dir_ / "f002.bmp");
  const auto name = [&](int k) { return dir_ / ("f00" + std::to_string(k) + ".bmp"); };
  // Old frames under two of the names, one held open by a reader.
  const std::vector<unsigned char> old(263222, 0xA5);
  write_bytes(name(1), old);
  write_bytes(name(3), old);
  const int reader = open(name(1).c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(plot_particles(0, 300, x.data(), y.data(), 512, 512, (dir_ / "ref.bmp").c_str(), "no"));
  bool all_written = true;
  {
    frame_writer frames("no");
    // Its threads, the writing one and the one that removes the old
    // frames, carry names a debugger or top -H shows.
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      if (comm.rfind("vortrace-", 0) == 0) names.insert(comm);
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"vortrace-frames", "vortrace-remove"}));
    for (int k = 1; k <= 3; ++k) frames.plot(0, 300, x.data(), y.data(), 512, 512, name(k).c_str());
    all_written = frames.finish();
    // The old frames are gone once it is finished.
    EXPECT_EQ(other_files(dir_, {"ref.bmp", "f001.bmp", "f002.bmp", "f003.bmp"}), std::vector<std::string>{});
    frames.plot(0, 300, x.data(), y.data(), 512, 512, name(4).c_str());
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(all_written);
  for (int k : {1, 3, 4}) EXPECT_EQ(read_bytes(name(k)), read_bytes(dir_ / "ref.bmp")) << k;
  std::vector<unsigned char> held(old.size() + 1);
  EXPECT_EQ(pread(reader, held.data(), held.size(), 0), static_cast<ssize_t>(old.size()));
  held.pop_back();
  EXPECT_EQ(held, old) << "the reader of an old frame";
  close(reader);
  const std::size_t lines[] = {said.find("filename=" + name(1) + "\n"),
                               said.find("cannot write " + name(2) + ": Is a directory\n"),
                               said.find("filename=" + name(2) + "\n"),
                               said.find("filename=" + name(3) + "\n"),
                               said.find("filename=" + name(4) + "\n")};
  for (std::size_t k = 0; k < std::size(lines); ++k) {
    ASSERT_NE(lines[k], std::string::npos) << k << "\n" << said;
    if (k > 0) {
      EXPECT_LT(lines[k - 1], lines[k]) << said;
    }
  }
}

// Frames whose work other threads take (the device's workers in the
// program), or, with none to take it, the threads that plot and finish:
// each file is what plot_particles writes from the positions the frame was
// given, though the device's arrays change at once after it, and the
// lines name them in their order, and nothing else.  Nine frames: the
// slots of the frames on their way are used again.
TEST_F(Plot, FramesWhoseWorkOtherThreadsTakeAreWholeAndNamedInOrder) {
  constexpr int n = 9000;  // three slices of drawing, the last short
  constexpr int frames = 9;
  const auto positions = [&](int k, std::vector<float>& x, std::vector<float>& y) {
    x.resize(n);
    y.resize(n);
    std::uint32_t state = 12345u + static_cast<std::uint32_t>(k);
    for (int i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      x[i] = static_cast<float>(state >> 8) / 16777216.0f;  // some outside the window
      y[i] = static_cast<float>(state & 0xffff) / 65536.0f - 0.1f;
    }
  };
  const auto name = [&](int k) { return dir_ / ("f00" + std::to_string(k) + ".bmp"); };
  std::vector<float> x, y;
  testing::internal::CaptureStderr();
  for (int k = 0; k < frames; ++k) {
    positions(k, x, y);
    ASSERT_TRUE(plot_particles(0, n, x.data(), y.data(), 512, 512, (dir_ / ("r" + std::to_string(k))).c_str(), "no"));
  }
  testing::internal::GetCapturedStderr();
  const device_positions g(n);
  ASSERT_TRUE(g.allocated());

  static std::atomic<int> posts{0};
  for (int helpers : {0, 2}) {
    SCOPED_TRACE(testing::Message() << helpers << " threads that take the work");
    posts = 0;
    testing::internal::CaptureStderr();
    bool all_written = false;
    {
      frame_writer writer("no", true, frame_helpers::takers, [] { ++posts; });
      std::atomic<bool> stop{false};
      std::vector<std::thread> takers;
      for (int t = 0; t < helpers; ++t) {
        takers.emplace_back([&] {
          while (!stop.load()) {
            if (!writer.take_work()) std::this_thread::yield();
          }
        });
      }
      for (int k = 0; k < frames; ++k) {
        positions(k, x, y);
        g.load(x, y);
        writer.plot(1, n, g.x, g.y, 512, 512, name(k).c_str());
      }
      all_written = writer.finish();
      stop = true;
      for (std::thread& t : takers) t.join();
    }
    std::string expected;
    for (int k = 0; k < frames; ++k) expected += "filename=" + name(k) + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_TRUE(all_written);
    EXPECT_EQ(posts.load(), frames);
    for (int k = 0; k < frames; ++k) {
      EXPECT_EQ(read_bytes(name(k)), read_bytes(dir_ / ("r" + std::to_string(k)))) << k;
      std::filesystem::remove(name(k));
    }
  }
}

// A frame of more particles than the frame whose buffers it takes over
// grows them: its file is what plot_particles writes.
TEST_F(Plot, AFrameOfMoreParticlesThanTheOneBeforeGrowsItsBuffers) {
  std::vector<float> x(9000), y(9000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.1f + 0.00008f * static_cast<float>(i);
    y[i] = 0.6f - 0.00006f * static_cast<float>(i);
  }
  const device_positions g(x.size());
  ASSERT_TRUE(g.allocated());
  g.load(x, y);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(plot_particles(0, 9000, x.data(), y.data(), 512, 512, (dir_ / "r.bmp").c_str(), "no"));
  {
    frame_writer writer("no", false);
    writer.plot(1, 100, g.x, g.y, 512, 512, (dir_ / "a.bmp").c_str());
    ASSERT_TRUE(writer.finish());  // its buffers free for the next
    writer.plot(1, 9000, g.x, g.y, 512, 512, (dir_ / "b.bmp").c_str());
    ASSERT_TRUE(writer.finish());
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_bytes(dir_ / "b.bmp"), read_bytes(dir_ / "r.bmp"));
}

// After finish every frame written is synced to the disk, one in a
// folder reached through a link too, and a frame that is gone by then is
// named, with the reason, and fails the sync.
TEST_F(Plot, FramesSyncedToTheDiskAndOneGoneIsNamed) {
  const float x[] = {0.5f}, y[] = {0.25f};
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_directory_symlink("sub", dir_ / "link");
  testing::internal::CaptureStderr();
  {
    frame_writer writer("no", false);
    writer.plot(0, 1, x, y, 512, 512, (dir_ / "a.bmp").c_str());
    writer.plot(0, 1, x, y, 512, 512, (dir_ / "link/b.bmp").c_str());
    ASSERT_TRUE(writer.finish());
    testing::internal::GetCapturedStderr();  // the palette's warning
    EXPECT_TRUE(writer.sync_to_disk());
    writer.plot(0, 1, x, y, 512, 512, (dir_ / "c.bmp").c_str());
    ASSERT_TRUE(writer.finish());
    std::filesystem::remove(dir_ / "c.bmp");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writer.sync_to_disk());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vortrace: cannot sync the frame " + (dir_ / "c.bmp") + ": No such file or directory\n");
  }
}

// A frame whose folder is gone by the sync names both, each with the
// reason.
TEST_F(Plot, AFrameWhoseFolderIsGoneByTheSyncNamesTheFrameAndTheFolder) {
  const float x[] = {0.5f}, y[] = {0.25f};
  std::filesystem::create_directory(dir_ / "sub");
  testing::internal::CaptureStderr();
  frame_writer writer("no", false);
  writer.plot(0, 1, x, y, 512, 512, (dir_ / "sub/a.bmp").c_str());
  ASSERT_TRUE(writer.finish());
  testing::internal::GetCapturedStderr();  // the palette's warning
  std::filesystem::rename(dir_ / "sub", dir_ / "moved");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(writer.sync_to_disk());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vortrace: cannot sync the frame " + (dir_ / "sub/a.bmp") + ": No such file or directory\n"
            "vortrace: cannot sync the folder " + (dir_ / "sub") + ": No such file or directory\n");
}

// Beside a thread of its own the takers are not wanted while no frame
// waits behind another: a frame in hand is the own thread's alone.
TEST_F(Plot, BesideItsOwnThreadTheTakersAreWantedOnlyWhenFramesWait) {
  static std::atomic<int> posts{0};
  const float x[] = {0.5f, 0.2f}, y[] = {0.25f, 0.3f};
  testing::internal::CaptureStderr();  // the palette's warning, said once
  ASSERT_TRUE(plot_particles(0, 2, x, y, 512, 512, (dir_ / "r.bmp").c_str(), "no"));
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  {
    frame_writer writer("no", true, frame_helpers::own_thread_then_takers, [] { ++posts; });
    writer.plot(0, 2, x, y, 512, 512, (dir_ / "a.bmp").c_str());
    EXPECT_FALSE(writer.take_work()) << "a taker took the only frame's work";
    EXPECT_EQ(posts.load(), 0);
    EXPECT_TRUE(writer.finish());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "filename=" + (dir_ / "a.bmp") + "\n");
  EXPECT_EQ(read_bytes(dir_ / "a.bmp"), read_bytes(dir_ / "r.bmp"));
}

TEST(Palette, BackgroundAndParticleColoursStandApart) {
  const auto& p = default_palette();
  const auto brightness = [&](int k) { return 0.299 * p[3 * k] + 0.587 * p[3 * k + 1] + 0.114 * p[3 * k + 2]; };
  EXPECT_GT(brightness(background_colour) - brightness(particle_colour), 150.0);
  // The diverging map: dark blue, blue, white, red, dark red.
  EXPECT_EQ(std::vector<unsigned char>(p.begin(), p.begin() + 3), (std::vector<unsigned char>{0, 0, 77}));
  EXPECT_EQ(std::vector<unsigned char>(p.begin() + 3 * 128, p.begin() + 3 * 129),
            (std::vector<unsigned char>{255, 255, 255}));
  EXPECT_EQ(std::vector<unsigned char>(p.end() - 3, p.end()), (std::vector<unsigned char>{128, 0, 0}));
}

// The built-in colours are the program's own bytes (and the Seismic.pal
// that the build writes): pinned, so that a change of them is deliberate.
TEST(Palette, BuiltInColoursKeepTheirChecksum) {
  std::uint64_t hash = vortrace::test::checksum_start;
  for (unsigned char byte : default_palette()) hash = (hash ^ byte) * 1099511628211ull;
  EXPECT_EQ(hash, 0x5216e6d6ac7f1c05ull);
}

}  // namespace
