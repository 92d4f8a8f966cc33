// End-to-end runs of the deliverables as real processes, each in a
// temporary folder of its own.  The clean runs they are compared with, one
// default and one -cpu run of the release program, are made once per test
// session (tests/reference_runs.cmake) in VORTRACE_REFERENCE_DIR.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <ostream>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using vortrace::test::read_bytes;
using vortrace::test::temp_dir;
using vortrace::test::write_bytes;

namespace {

const char* const debug_program = VORTRACE_DEBUG_PROGRAM;
const char* const release_program = VORTRACE_RELEASE_PROGRAM;
const char* const palette_program = VORTRACE_PALETTE_PROGRAM;
const std::string reference_dir = VORTRACE_REFERENCE_DIR;
constexpr int frames = 41;
constexpr std::size_t frame_bytes = 263222, pixels_start = 1078;

struct outcome {
  int status = -1;  // exit status, or -1 when the process died by a signal
  int signal = 0;
  std::string out, err;
};

struct run_options {
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=VALUE added to this process's environment
  rlim_t address_space = RLIM_INFINITY;
  rlim_t file_size = RLIM_INFINITY;  // a write past it fails, or kills, as below
  bool file_size_kills = false;      // the default action of SIGXFSZ, as a shell's ulimit -f
  rlim_t processes = RLIM_INFINITY;  // threads included; the run is made as nobody
  std::string stdout_file, stderr_file;  // instead of files beside the folder
  std::function<void()> in_child;        // run in the folder, as the program's process, before it starts
  std::string kill_after;                // SIGKILL once the standard error holds this
  std::function<void(pid_t)> watch;      // called every 200 us while the program runs
};

std::string read_text(const std::string& file) {
  const auto bytes = read_bytes(file);
  return {bytes.begin(), bytes.end()};
}

// Runs program in folder dir and collects what it said.
outcome run(const std::string& program, const std::string& dir, const run_options& options = {}) {
  const std::string out_file = options.stdout_file.empty() ? dir + "/../out.txt" : options.stdout_file;
  const std::string err_file = options.stderr_file.empty() ? dir + "/../err.txt" : options.stderr_file;
  // A run as nobody may not reach a build inside a private folder: it runs a
  // copy of the program in the run's temporary folder, which is open to all.
  std::string path = program;
  const bool as_nobody = options.processes != RLIM_INFINITY && geteuid() == 0;
  if (as_nobody) {
    path = dir + "/../" + std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  }
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
    const auto limit = [](int resource, rlim_t value) {
      const rlimit l{value, value};
      if (value != RLIM_INFINITY && setrlimit(resource, &l) != 0) _exit(126);
    };
    limit(RLIMIT_AS, options.address_space);
    limit(RLIMIT_FSIZE, options.file_size);
    if (options.file_size != RLIM_INFINITY && !options.file_size_kills) std::signal(SIGXFSZ, SIG_IGN);
    // SIGPIPE as a shell leaves it, whatever the test's own parent did with
    // it (Python, for one, ignores it, and its children inherit that).
    std::signal(SIGPIPE, SIG_DFL);
    if (options.processes != RLIM_INFINITY) {
      limit(RLIMIT_NPROC, options.processes);
      // The limit binds no one with root's powers.
      if (as_nobody && setuid(65534) != 0) _exit(126);
    }
    if (options.in_child) options.in_child();
    alarm(120);  // a run that hangs fails its test, and ends
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  if (!options.kill_after.empty() || options.watch) {
    while (waitpid(child, &wstatus, WNOHANG) == 0) {
      if (options.watch) options.watch(child);
      if (!options.kill_after.empty() && read_text(err_file).find(options.kill_after) != std::string::npos) {
        kill(child, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  } else {
    waitpid(child, &wstatus, 0);
  }
  outcome result;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  if (options.stdout_file.empty()) result.out = read_text(out_file);
  if (options.stderr_file.empty()) result.err = read_text(err_file);
  return result;
}

std::string frame_name(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03d.bmp", k);
  return name;
}

// A folder for one run, inside a temporary folder that also takes the
// console output, with our palette in it.  The temporary folder is open to
// all, so that a run as another user may write there.
struct run_folder {
  run_folder() {
    std::filesystem::create_directory(dir());
    const std::string command = std::string(palette_program) + " " + dir() + "/Seismic.pal";
    if (std::system(command.c_str()) != 0) std::abort();
    for (const std::string& d : {root.path().string(), dir()}) chmod(d.c_str(), 0777);
  }
  std::string dir() const { return root / "run"; }
  std::string file(const std::string& name) const { return dir() + "/" + name; }
  std::vector<unsigned char> frame(int k) const { return read_bytes(file(frame_name(k))); }
  temp_dir root;
};

// The clean runs: "device" (no argument) and "host" (-cpu).
std::vector<unsigned char> reference_frame(const std::string& mode, int k) {
  return read_bytes(reference_dir + "/" + mode + "/" + frame_name(k));
}
std::string reference_text(const std::string& mode, const char* file) {
  return read_text(reference_dir + "/" + mode + "/" + file);
}

std::vector<unsigned char> pixels(const std::vector<unsigned char>& frame) {
  return frame.size() < pixels_start ? std::vector<unsigned char>{}
                                      : std::vector<unsigned char>(frame.begin() + pixels_start, frame.end());
}

std::string expected_time_lines() {
  std::string lines;
  char line[32];
  for (int k = 1; k <= 200; ++k) {
    std::snprintf(line, sizeof line, "time(%4d)=%7.5f\n", k, k * 0.01);
    lines += line;
  }
  return lines;
}

std::string expected_frame_lines() {
  std::string lines;
  for (int k = 0; k < frames; ++k) lines += "filename=" + frame_name(k) + "\n";
  return lines;
}

void expect_console_contract(const std::string& out, const std::string& err) {
  const std::string time_lines = expected_time_lines();
  ASSERT_EQ(out.substr(0, time_lines.size()), time_lines);
  EXPECT_TRUE(std::regex_match(out.substr(time_lines.size()),
                               std::regex(R"(Elapsed Time= \d\.\d{3}e[+-]\d\d \[sec\]\n)")))
      << out.substr(time_lines.size());
  EXPECT_EQ(err, expected_frame_lines());
}

// A complete run: exit status 0, the console contract, and the frames of
// the clean run of its mode, byte for byte.
void expect_clean_run(const outcome& o, const run_folder& f, const std::string& mode) {
  EXPECT_EQ(o.status, 0) << o.err;
  expect_console_contract(o.out, o.err);
  for (int k = 0; k < frames; ++k) ASSERT_EQ(f.frame(k), reference_frame(mode, k)) << frame_name(k);
  EXPECT_FALSE(std::filesystem::exists(f.file(frame_name(frames))));
}

// The files that a run left in its folder besides the palette and frames.
std::vector<std::string> stray_files(const run_folder& f) {
  std::vector<std::string> stray;
  for (const auto& entry : std::filesystem::directory_iterator(f.dir())) {
    const std::string name = entry.path().filename().string();
    if (name != "Seismic.pal" && !std::regex_match(name, std::regex(R"(f\d{3}\.bmp)"))) stray.push_back(name);
  }
  return stray;
}

TEST(EndToEnd, CleanRunsKeepTheConsoleContractAndDifferOnlyAfterTheStart) {
  for (const char* mode : {"device", "host"}) {
    SCOPED_TRACE(mode);
    expect_console_contract(reference_text(mode, "out.txt"), reference_text(mode, "err.txt"));
    for (int k = 0; k < frames; ++k) ASSERT_EQ(reference_frame(mode, k).size(), frame_bytes) << k;
  }
  EXPECT_EQ(reference_frame("host", 0), reference_frame("device", 0));
  EXPECT_NE(pixels(reference_frame("host", 40)), pixels(reference_frame("device", 40)));
}

TEST(EndToEnd, ColourTableIsThePaletteFile) {
  run_folder f;
  const auto palette = read_bytes(f.file("Seismic.pal"));
  const auto frame = reference_frame("device", 0);
  ASSERT_EQ(palette.size(), 768u);
  for (int k = 0; k < 256; ++k) {
    ASSERT_EQ(frame[54 + 4 * k], palette[3 * k + 2]);
    ASSERT_EQ(frame[54 + 4 * k + 1], palette[3 * k + 1]);
    ASSERT_EQ(frame[54 + 4 * k + 2], palette[3 * k]);
  }
}

// The debug deliverable gives the release deliverable's console lines and
// frames in both modes.
class DebugBuild : public testing::TestWithParam<const char*> {};

TEST_P(DebugBuild, GivesTheFramesOfTheReleaseBuild) {
  const std::string mode = GetParam();
  run_folder f;
  run_options o;
  if (mode == "host") o.args = {"-cpu"};
  expect_clean_run(run(debug_program, f.dir(), o), f, mode);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, DebugBuild, testing::Values("device", "host"));

// What whole runs produce, pinned: a checksum of the pixels of three frames.
// The host values are tied to this C library's double sin and cos (glibc
// 2.36), the device values to the emulated device's sine and cosine
// (SLEEF 3.5's u10 sincosf); a deliberate change of either updates them.
struct pinned_case {
  const char* what;
  const char* mode;  // whose clean run the case reproduces
  std::vector<std::string> args, env;
  std::uint64_t f001, f020, f040;
};

class PinnedRun : public testing::TestWithParam<pinned_case> {};
void PrintTo(const pinned_case& c, std::ostream* os) { *os << c.what; }

std::uint64_t pixel_checksum(const std::vector<unsigned char>& frame) {
  std::uint64_t hash = vortrace::test::checksum_start;
  for (std::size_t k = pixels_start; k < frame.size(); ++k) hash = (hash ^ frame[k]) * 1099511628211ull;
  return hash;
}

TEST_P(PinnedRun, FramesKeepTheirChecksums) {
  const pinned_case& c = GetParam();
  run_folder f;
  run_options o;
  o.args = c.args;
  o.env = c.env;
  expect_clean_run(run(release_program, f.dir(), o), f, c.mode);
  EXPECT_EQ(pixel_checksum(f.frame(1)), c.f001);
  EXPECT_EQ(pixel_checksum(f.frame(20)), c.f020);
  EXPECT_EQ(pixel_checksum(f.frame(40)), c.f040);
}

// After five steps host and device still draw the same pixels.
constexpr std::uint64_t host_f001 = 0x37bd5824fdf67d33ull, host_f020 = 0xc3eaba7eed6c5453ull, host_f040 = 0xec9171bd6f67a7dbull;
constexpr std::uint64_t device_f001 = 0x37bd5824fdf67d33ull, device_f020 = 0xb0d2e70f639bfa23ull, device_f040 = 0x6968b082a3cb939bull;

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, PinnedRun,
    testing::Values(pinned_case{"host", "host", {"-cpu"}, {}, host_f001, host_f020, host_f040},
                    pinned_case{"device_all_cores", "device", {}, {}, device_f001, device_f020, device_f040},
                    pinned_case{"device_1_worker", "device", {}, {"VORTRACE_THREADS=1"}, device_f001,
                                device_f020, device_f040},
                    pinned_case{"device_7_workers", "device", {"-gpu"}, {"VORTRACE_THREADS=7"},
                                device_f001, device_f020, device_f040}),
    [](const testing::TestParamInfo<pinned_case>& p) { return std::string(p.param.what); });

// A bad worker setting stops the program before anything is written, and
// names the value without passing control characters to the terminal.
struct setting_case {
  const char* what;
  const char* value;
  const char* shown;
};

class BadWorkerSetting : public testing::TestWithParam<setting_case> {};
void PrintTo(const setting_case& c, std::ostream* os) { *os << c.what; }

TEST_P(BadWorkerSetting, StopsBeforeAnythingIsWritten) {
  const setting_case& c = GetParam();
  run_folder f;
  run_options o;
  o.env = {std::string("VORTRACE_THREADS=") + c.value};
  const outcome r = run(release_program, f.dir(), o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("vortrace: VORTRACE_THREADS=\"") + c.shown +
                       "\" is not a worker count: give a whole number from 1 to 1024\n");
  EXPECT_FALSE(std::filesystem::exists(f.file("f000.bmp")));
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, BadWorkerSetting,
    testing::Values(setting_case{"zero", "0", "0"}, setting_case{"too_many", "1025", "1025"},
                    setting_case{"word", "abc", "abc"}, setting_case{"empty", "", ""},
                    setting_case{"negative", "-2", "-2"}, setting_case{"trailing_space", "3 ", "3 "},
                    setting_case{"escape_sequence", "\033[31m4", "\\x1b[31m4"},
                    // Every kind of byte: the quote, the backslash, controls, DEL and past
                    // ASCII escaped; space and tilde, the ends of printable ASCII, kept.
                    setting_case{"every_kind_of_byte", "\"\\\t\n\x01\x1f\x7f \x7e\xc3\xa9",
                                 "\\x22\\x5c\\x09\\x0a\\x01\\x1f\\x7f ~\\xc3\\xa9"}),
    [](const testing::TestParamInfo<setting_case>& p) { return std::string(p.param.what); });

// Runs that meet a fault: what is said, the exit status, and that every
// other frame is still written whole.
struct fault_case {
  const char* what;
  void (*prepare)(const run_folder&, run_options&);
  int status;
  const char* message;  // said once; "" for nothing to say
  int broken_frame;     // -1: none; frames: all of them
};

// A deliverable, named by its build.
struct deliverable {
  const char* build;
  const char* program;
};
void PrintTo(const deliverable& d, std::ostream* os) { *os << d.build; }
const deliverable deliverables[] = {{"debug", debug_program}, {"release", release_program}};

class Fault : public testing::TestWithParam<std::tuple<fault_case, deliverable>> {};
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.what; }

TEST_P(Fault, IsNamedOnceAndEveryOtherFrameIsWritten) {
  const auto& [c, d] = GetParam();
  run_folder f;
  run_options o;
  c.prepare(f, o);
  const outcome r = run(d.program, f.dir(), o);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out.substr(0, 15), "time(   1)=0.01");
  std::istringstream said(r.err);
  int named = 0, messages = 0;
  for (std::string line; std::getline(said, line);) {
    if (line.rfind("filename=", 0) == 0) {
      EXPECT_EQ(line, "filename=" + frame_name(named));
      ++named;
    } else if (*c.message != '\0') {
      messages += line.find(c.message) != std::string::npos;
    } else {
      ADD_FAILURE() << "unexpected: " << line;
    }
  }
  EXPECT_EQ(named, frames);
  if (c.broken_frame == frames) {
    EXPECT_EQ(messages, frames) << r.err;
  } else if (*c.message != '\0') {
    EXPECT_EQ(messages, 1) << r.err;
  }
  for (int k = 0; k < frames; ++k) {
    if (k == c.broken_frame || c.broken_frame == frames) continue;
    // The palette's colours aside, the pictures are the clean run's.
    ASSERT_EQ(pixels(f.frame(k)), pixels(reference_frame("device", k))) << frame_name(k);
  }
  EXPECT_EQ(stray_files(f), std::vector<std::string>{}) << "left in the folder";
}

const fault_case fault_cases[] = {
    {"folder_in_place_of_a_frame",
     [](const run_folder& f, run_options&) { std::filesystem::create_directory(f.file("f003.bmp")); },
     1, "vortrace: cannot write f003.bmp: Is a directory", 3},
    {"files_limited_in_size",
     [](const run_folder&, run_options& o) {
       o.file_size = 100 * 1024;
       o.file_size_kills = true;  // as a shell's ulimit -f leaves it
     },
     1, ": File too large", frames},
    {"missing_palette",
     [](const run_folder& f, run_options&) { std::filesystem::remove(f.file("Seismic.pal")); }, 0,
     "vortrace: cannot read palette Seismic.pal: No such file or directory", -1},
    {"short_palette",
     [](const run_folder& f, run_options&) { std::filesystem::resize_file(f.file("Seismic.pal"), 100); },
     0, "vortrace: palette Seismic.pal holds 100 of 768 bytes", -1},
    {"palette_is_a_fifo",
     [](const run_folder& f, run_options&) {
       std::filesystem::remove(f.file("Seismic.pal"));
       if (mkfifo(f.file("Seismic.pal").c_str(), 0600) != 0) std::abort();
     },
     0, "vortrace: cannot read palette Seismic.pal: not a regular file; using the built-in colours", -1},
    {"long_palette",
     [](const run_folder& f, run_options&) { std::filesystem::resize_file(f.file("Seismic.pal"), 4000); },
     0, "", -1},
};

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Fault, testing::Combine(testing::ValuesIn(fault_cases), testing::ValuesIn(deliverables)),
    [](const testing::TestParamInfo<std::tuple<fault_case, deliverable>>& p) {
      return std::string(std::get<0>(p.param).what) + "_" + std::get<1>(p.param).build;
    });

// A frame name that is a symbolic link is replaced by the frame; the
// link's target is left alone.
TEST(EndToEnd, FrameThatIsASymbolicLinkIsReplacedAndItsTargetKept) {
  run_folder f;
  const std::vector<unsigned char> target(1000, 0x5C);
  write_bytes(f.root / "target", target);
  std::filesystem::create_symlink(f.root / "target", f.file("f005.bmp"));
  expect_clean_run(run(release_program, f.dir()), f, "device");
  EXPECT_FALSE(std::filesystem::is_symlink(f.file("f005.bmp")));
  EXPECT_EQ(read_bytes(f.root / "target"), target);
}

// Old frames of full size in a run's folder: those of a host run.
void plant_host_frames(const run_folder& f) {
  for (int k = 0; k < frames; ++k) write_bytes(f.file(frame_name(k)), reference_frame("host", k));
}

// Under a shell's ulimit -f, every frame (larger than the limit) fails with
// its reason and keeps the old frame, and the run ends with status 1.
TEST(EndToEnd, FileSizeLimitKeepsEveryOldFrame) {
  run_folder f;
  plant_host_frames(f);
  run_options limited;
  limited.file_size = 100 * 1024;
  limited.file_size_kills = true;
  const outcome r = run(release_program, f.dir(), limited);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  for (int k = 0; k < frames; ++k) {
    EXPECT_NE(r.err.find("vortrace: cannot write " + frame_name(k) + ": File too large"), std::string::npos)
        << r.err;
    ASSERT_EQ(f.frame(k), reference_frame("host", k)) << frame_name(k);
  }
  EXPECT_EQ(stray_files(f), std::vector<std::string>{});
}

// A file-size limit of nothing, the first write a warning (no palette) or
// the message of a bad setting: the run is not killed, and its status says
// what went wrong even where no message can be written.
TEST(EndToEnd, FileSizeLimitBeforeTheFirstFrameGivesAStatusNotASignal) {
  struct limit_case {
    const char* name;
    std::vector<std::string> env;
    int status;
  };
  for (const limit_case& c : {limit_case{"no palette", {}, 1}, limit_case{"bad setting", {"VORTRACE_THREADS=0"}, 2}}) {
    SCOPED_TRACE(c.name);
    run_folder f;
    std::filesystem::remove(f.file("Seismic.pal"));
    run_options limited;
    limited.file_size = 0;
    limited.file_size_kills = true;
    limited.env = c.env;
    const outcome r = run(release_program, f.dir(), limited);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(stray_files(f), std::vector<std::string>{});
  }
}

// A run killed in the middle leaves every frame's name holding either its
// old frame or the new one, never a mix; the next run completes and leaves
// nothing of the killed one behind.
TEST(EndToEnd, KilledRunLeavesEveryFrameOldOrNew) {
  run_folder f;
  plant_host_frames(f);
  run_options killed;
  killed.kill_after = "filename=" + frame_name(10);
  const outcome stopped = run(release_program, f.dir(), killed);
  EXPECT_EQ(stopped.signal, SIGKILL);
  int renewed = 0;
  for (int k = 0; k < frames; ++k) {
    const auto frame = f.frame(k);
    EXPECT_TRUE(frame == reference_frame("host", k) || frame == reference_frame("device", k)) << frame_name(k);
    renewed += frame == reference_frame("device", k) && k > 0;
  }
  EXPECT_GE(renewed, 10);
  expect_clean_run(run(release_program, f.dir()), f, "device");
  EXPECT_EQ(stray_files(f), std::vector<std::string>{});
}

// A process id that runs no process.
pid_t dead_pid() {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  return gone;
}

// What strangers leave under the run's own temporary names (a FIFO, which
// must not block the run, and folders, which must not fail a frame, more of
// them than any fixed number of tries) and names that merely look like a
// killed run's are left alone, as are files of that form that are in use
// (locked, whatever process id their name gives) or are symbolic links; a
// killed run's own files are removed.
TEST(EndToEnd, OnlyTheTemporaryFilesOfKilledRunsAreRemoved) {
  run_folder f;
  const std::string dead = std::to_string(dead_pid());
  const std::vector<std::string> leftovers{".vortrace-" + dead + "-3.tmp", ".vortrace-1-12345678901234.tmp"};
  std::vector<std::string> strangers{".vortrace-+999997-spare.tmp", ".vortrace- 999996-spare.tmp",
                                     ".vortrace-4294967196-spare.tmp", ".vortrace-0" + dead + "-1.tmp",
                                     ".vortrace-" + dead + "-2.tmp.bak"};
  for (const auto& name : leftovers) write_bytes(f.file(name), {1, 2, 3});
  for (const auto& name : strangers) write_bytes(f.file(name), {1, 2, 3});
  // In use by a live process, as another PID namespace's run would be.
  const std::string in_use = ".vortrace-" + dead + "-5.tmp";
  write_bytes(f.file(in_use), {1, 2, 3});
  const int held = open(f.file(in_use).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(held >= 0 && flock(held, LOCK_EX) == 0);
  const std::string link = ".vortrace-" + dead + "-6.tmp";
  write_bytes(f.root / "target", {4, 5, 6});
  std::filesystem::create_symlink(f.root / "target", f.file(link));
  strangers.insert(strangers.end(), {in_use, link});

  constexpr int planted = 150;
  run_options o;
  o.in_child = [] {
    const std::string own = ".vortrace-" + std::to_string(getpid()) + "-";
    if (mkfifo((own + "0.tmp").c_str(), 0600) != 0) _exit(125);
    for (int k = 1; k < planted; ++k) {
      if (mkdir((own + std::to_string(k) + ".tmp").c_str(), 0700) != 0) _exit(125);
    }
  };
  expect_clean_run(run(release_program, f.dir(), o), f, "device");
  close(held);
  auto left = stray_files(f);
  const std::regex own_planted(R"(\.vortrace-[1-9]\d*-(\d+)\.tmp)");
  left.erase(std::remove_if(left.begin(), left.end(),
                            [&](const std::string& name) {
                              std::smatch m;
                              return std::regex_match(name, m, own_planted) && std::stoi(m[1]) < planted &&
                                     name.find(dead) == std::string::npos;
                            }),
             left.end());
  std::sort(left.begin(), left.end());
  std::sort(strangers.begin(), strangers.end());
  EXPECT_EQ(left, strangers);
  EXPECT_EQ(stray_files(f).size(), strangers.size() + planted);  // the FIFO and the folders stay too
  EXPECT_EQ(read_bytes(f.root / "target"), (std::vector<unsigned char>{4, 5, 6}));
}

// Runs in one folder, one of them in a PID namespace of its own, as
// containers that share an output folder: each sees the other's process
// ids as dead or as someone else, and neither may take the other's new
// files for leftovers.
TEST(EndToEnd, RunsInOtherPidNamespacesKeepEachOthersFiles) {
  if (std::system("unshare --pid --fork true 2>/dev/null") != 0) {
    GTEST_SKIP() << "this machine will not make a PID namespace here (unshare --pid --fork)";
  }
  run_folder f;
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    const std::string here = std::string(release_program) + " >/dev/null 2>" + f.root.path().string() + "/a.txt";
    const std::string apart = "unshare --pid --fork " + std::string(release_program) + " >/dev/null 2>" +
                              f.root.path().string() + "/b.txt";
    const std::string both = "cd " + f.dir() + " && { " + here + " & " + apart + "; b=$?; wait $!; a=$?; " +
                             "[ $a -eq 0 ] && [ $b -eq 0 ]; }";
    ASSERT_EQ(std::system(both.c_str()), 0)
        << "round " << round << ": " << read_text(f.root / "a.txt") << read_text(f.root / "b.txt");
  }
  for (int k = 0; k < frames; ++k) ASSERT_EQ(f.frame(k), reference_frame("device", k)) << frame_name(k);
  EXPECT_EQ(stray_files(f), std::vector<std::string>{});
}

// Console output that cannot be written fails the run: a full device, or
// a pipe whose reader has gone (as `| head -3` leaves it), which must not
// kill the run half way through its frames.
struct console_case {
  const char* what;
  bool standard_output, standard_error;  // which streams cannot be written
  bool closed_pipe;                      // else /dev/full
};

class UnwritableConsole : public testing::TestWithParam<console_case> {};
void PrintTo(const console_case& c, std::ostream* os) { *os << c.what; }

TEST_P(UnwritableConsole, FailsTheRunAndEveryFrameIsWritten) {
  const console_case& c = GetParam();
  run_folder f;
  plant_host_frames(f);
  run_options o;
  if (!c.closed_pipe) {
    (c.standard_output ? o.stdout_file : o.stderr_file) = "/dev/full";
  } else {
    o.in_child = [c] {
      int ends[2];
      if (pipe(ends) != 0) _exit(125);
      close(ends[0]);
      if ((c.standard_output && dup2(ends[1], 1) < 0) || (c.standard_error && dup2(ends[1], 2) < 0)) _exit(125);
      close(ends[1]);
    };
  }
  const outcome r = run(release_program, f.dir(), o);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  if (c.standard_output && !c.standard_error) {
    const std::string said = std::string("vortrace: cannot write the standard output: ") +
                             (c.closed_pipe ? "Broken pipe" : "No space left on device") + "\n";
    EXPECT_EQ(r.err, expected_frame_lines() + said);
  }
  if (!c.standard_output) expect_console_contract(r.out, expected_frame_lines());
  for (int k = 0; k < frames; ++k) ASSERT_EQ(f.frame(k), reference_frame("device", k)) << frame_name(k);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, UnwritableConsole,
                         testing::Values(console_case{"standard_output_full", true, false, false},
                                         console_case{"standard_error_full", false, true, false},
                                         console_case{"standard_output_closed_pipe", true, false, true},
                                         console_case{"standard_error_closed_pipe", false, true, true},
                                         console_case{"both_to_one_closed_pipe", true, true, true}),
                         [](const testing::TestParamInfo<console_case>& p) {
                           return std::string(p.param.what);
                         });

// The elapsed line holds the wall-clock time of the stepping: no more than
// the whole process took, and most of it on the host path, whose 200 steps
// take seconds against milliseconds for the rest.  A sanity bound with a
// wide margin, not a timing verdict.
TEST(EndToEnd, ElapsedLineHoldsTheSteppingsWallClock) {
  for (const bool host : {true, false}) {
    SCOPED_TRACE(host ? "host" : "device");
    run_folder f;
    run_options o;
    if (host) o.args = {"-cpu"};
    const auto start = std::chrono::steady_clock::now();
    const outcome r = run(release_program, f.dir(), o);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Elapsed Time= (\S+) \[sec\])"))) << r.out;
    const double elapsed = std::stod(m[1]);
    EXPECT_GT(elapsed, 0.0);
    EXPECT_LE(elapsed, wall * 1.001 + 0.001) << "the process took " << wall << " s";
    if (host) {
      EXPECT_GE(elapsed, 0.5 * wall) << "the process took " << wall << " s";
    }
  }
}

// The threads a run starts: the host path none of the device's (the
// program's thread, the frame writer and the thread that removes the old
// frames only); the device by default a worker for every allowed core but
// one, which the frame writer gets (the launching thread is a worker too);
// VORTRACE_THREADS exactly that many, and the frame writer's two only
// where a core is left for them (otherwise the workers write the frames).
TEST(EndToEnd, ThreadsOfARunFollowItsPathAndSetting) {
  const int cores = static_cast<int>(vortrace::test::allowed_cores());
  struct threads_case {
    const char* what;
    std::vector<std::string> args, env;
    std::size_t threads;  // the most seen at once
    const char* mode;
  };
  const threads_case cases[] = {
      {"host path with 8 workers set", {"-cpu"}, {"VORTRACE_THREADS=8"}, 3, "host"},
      {"device by default", {}, {}, static_cast<std::size_t>(cores > 1 ? cores : 2) + 1, "device"},
      {"device with 3 workers set", {}, {"VORTRACE_THREADS=3"}, cores > 3 ? 5u : 3u, "device"},
      {"device with a worker a core", {}, {"VORTRACE_THREADS=" + std::to_string(cores)},
       static_cast<std::size_t>(cores), "device"},
  };
  for (const threads_case& c : cases) {
    SCOPED_TRACE(c.what);
    run_folder f;
    run_options o;
    o.args = c.args;
    o.env = c.env;
    std::size_t most_threads = 0;
    o.watch = [&](pid_t child) {
      std::error_code error;
      const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(child) + "/task", error);
      if (!error) most_threads = std::max<std::size_t>(most_threads, std::distance(tasks, {}));
    };
    expect_clean_run(run(release_program, f.dir(), o), f, c.mode);
    EXPECT_EQ(most_threads, c.threads);
  }
  // Nor says anything of them when they would not fit.
  run_folder tight;
  run_options small;
  small.args = {"-cpu"};
  small.env = {"VORTRACE_THREADS=64"};
  small.address_space = 20000 * 1024;
  const outcome r = run(release_program, tight.dir(), small);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, expected_frame_lines());
}

// With little address space the program completes, or stops with a message
// and a status that says so; it never dies by a signal.  In the least, the
// particle arrays cannot be had and no frame is written: 8800 KiB is a
// little more than what a program and its libraries take at its start
// (about 8050 KiB for the debug build here), short of the arrays.
TEST(EndToEnd, TightAddressSpaceEndsInAnExitStatusNotASignal) {
  for (rlim_t kib : {60000, 30000, 12000, 8800}) {
    for (const char* program : {debug_program, release_program}) {
      SCOPED_TRACE(testing::Message() << program << " in " << kib << " KiB");
      run_folder f;
      run_options limited;
      limited.address_space = kib * 1024;
      const outcome o = run(program, f.dir(), limited);
      EXPECT_EQ(o.signal, 0) << o.err;
      const bool complete = std::filesystem::exists(f.file(frame_name(frames - 1)));
      if (o.status != 0 || !complete) {
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find("vortrace: "), std::string::npos) << o.err;
      }
      if (kib == 8800) {
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("vortrace: cannot allocate"), std::string::npos) << o.err;
        EXPECT_FALSE(std::filesystem::exists(f.file(frame_name(0))));
      }
    }
  }
  // On the host path, the same: the host arrays' refusal, whole.
  for (const char* program : {debug_program, release_program}) {
    SCOPED_TRACE(program);
    run_folder f;
    run_options limited;
    limited.args = {"-cpu"};
    limited.address_space = rlim_t{8800} * 1024;
    const outcome o = run(program, f.dir(), limited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vortrace: cannot allocate 262144 bytes for the particles\n");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(std::filesystem::exists(f.file(frame_name(0))));
  }
}

// Where the address space does not hold every worker asked for, the run
// keeps what it needs itself (its arrays and frames) and goes on with the
// workers that fit, saying so.
TEST(EndToEnd, WorkersGiveWayToTheRunsOwnMemory) {
  struct memory_case {
    int workers;
    rlim_t kib;
  };
  for (const memory_case c : {memory_case{1024, 100000}, memory_case{1024, 40000},
                              memory_case{1024, 20000}, memory_case{64, 20000}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers in " << c.kib << " KiB");
    run_folder f;
    run_options o;
    o.env = {"VORTRACE_THREADS=" + std::to_string(c.workers)};
    o.address_space = c.kib * 1024;
    const outcome r = run(release_program, f.dir(), o);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex shortfall(R"(vortrace: only \d+ of \d+ device workers could be started \([^)]+\); the device runs on \d+\n)");
    EXPECT_EQ(std::regex_replace(r.err, shortfall, ""), expected_frame_lines());
    for (int k = 0; k < frames; ++k) ASSERT_EQ(f.frame(k), reference_frame("device", k)) << frame_name(k);
  }
}

// The build with AddressSanitizer and LeakSanitizer completes a run with
// no report: nothing leaks, nothing is touched outside its buffer.
TEST(EndToEnd, SanitizedBuildRunsCleanly) {
  if (std::string(VORTRACE_ASAN_PROGRAM).empty()) GTEST_SKIP() << "built without the sanitizers";
  run_folder f;
  expect_clean_run(run(VORTRACE_ASAN_PROGRAM, f.dir()), f, "device");
}

// Fifteen workers fit in 40 MB of address space with the run's arrays: the
// workers' stacks are sized for the kernels they run.
TEST(EndToEnd, FifteenWorkersRunInFortyMegabytes) {
  for (const char* program : {debug_program, release_program}) {
    SCOPED_TRACE(program);
    run_folder f;
    run_options o;
    o.env = {"VORTRACE_THREADS=15"};
    o.address_space = 40000 * 1024;
    expect_clean_run(run(program, f.dir(), o), f, "device");
  }
}

// Workers that the system will not start are named once; the run goes on
// with those that started and gives the same frames.
TEST(EndToEnd, WorkersThatCannotStartAreNamedOnce) {
  run_folder f;
  run_options o;
  o.env = {"VORTRACE_THREADS=8"};
  o.processes = 4;
  const outcome r = run(release_program, f.dir(), o);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex shortfall(R"(vortrace: only [1-7] of 8 device workers could be started \([^)]+\); the device runs on [1-7]\n)");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(r.err, found, shortfall)) << r.err;
  std::string rest = r.err;
  rest.erase(static_cast<std::size_t>(found.position(0)), static_cast<std::size_t>(found.length(0)));
  EXPECT_EQ(rest, expected_frame_lines());
  for (int k = 0; k < frames; ++k) ASSERT_EQ(f.frame(k), reference_frame("device", k)) << frame_name(k);
}

}  // namespace
