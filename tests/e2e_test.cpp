// End-to-end runs of the deliverables as real processes, each in a
// temporary folder of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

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
constexpr int frames = 41;

struct outcome {
  int status = -1;      // exit status, or -1 when the process died by a signal
  int signal = 0;
  std::string out, err;
};

struct run_options {
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=VALUE added to this process's environment
  rlim_t address_space = RLIM_INFINITY;
  std::string stdout_file;       // instead of a file in the folder
};

run_options with_args(std::vector<std::string> args) {
  run_options o;
  o.args = std::move(args);
  return o;
}
run_options with_env(std::string variable) {
  run_options o;
  o.env = {std::move(variable)};
  return o;
}

std::string read_text(const std::string& file) {
  const auto bytes = read_bytes(file);
  return {bytes.begin(), bytes.end()};
}

// Runs program in folder dir and collects what it said.
outcome run(const std::string& program, const std::string& dir, const run_options& options = {}) {
  const std::string out_file = options.stdout_file.empty() ? dir + "/../out.txt" : options.stdout_file;
  const std::string err_file = dir + "/../err.txt";
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
    if (options.address_space != RLIM_INFINITY) {
      const rlimit limit{options.address_space, options.address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  outcome result;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  if (options.stdout_file.empty()) result.out = read_text(out_file);
  result.err = read_text(err_file);
  return result;
}

std::string frame_name(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03d.bmp", k);
  return name;
}

// A folder for one run, inside a temporary folder that also takes the
// console output, with our palette in it.
struct run_folder {
  run_folder() {
    std::filesystem::create_directory(dir());
    const std::string command = std::string(palette_program) + " " + dir() + "/Seismic.pal";
    if (std::system(command.c_str()) != 0) std::abort();
  }
  std::string dir() const { return root / "run"; }
  std::string file(const std::string& name) const { return dir() + "/" + name; }
  std::vector<unsigned char> frame(int k) const { return read_bytes(file(frame_name(k))); }
  temp_dir root;
};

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

void expect_complete_run(const outcome& o, const run_folder& f) {
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string time_lines = expected_time_lines();
  ASSERT_EQ(o.out.substr(0, time_lines.size()), time_lines);
  EXPECT_TRUE(std::regex_match(o.out.substr(time_lines.size()),
                               std::regex(R"(Elapsed Time= \d\.\d{3}e[+-]\d\d \[sec\]\n)")))
      << o.out.substr(time_lines.size());
  EXPECT_EQ(o.err, expected_frame_lines());
  for (int k = 0; k < frames; ++k) EXPECT_EQ(f.frame(k).size(), 263222u) << frame_name(k);
  EXPECT_FALSE(std::filesystem::exists(f.file(frame_name(frames))));
}

// Both deliverables, both modes: the whole console contract, 41 frames, and
// the same frames from the debug and the release build.
TEST(EndToEnd, BothDeliverablesRunBothModesAndAgreeFrameForFrame) {
  for (const char* mode : {"-cpu", "-gpu"}) {
    SCOPED_TRACE(mode);
    run_folder debug, release;
    const outcome d = run(debug_program, debug.dir(), with_args({mode}));
    const outcome r = run(release_program, release.dir(), with_args({mode}));
    expect_complete_run(d, debug);
    expect_complete_run(r, release);
    for (int k = 0; k < frames; ++k) ASSERT_EQ(debug.frame(k), release.frame(k)) << frame_name(k);
  }
}

TEST(EndToEnd, DeviceModeIsTheDefaultAndDiffersFromTheHostOnlyAfterTheStart) {
  run_folder host, device, single_worker;
  expect_complete_run(run(release_program, host.dir(), with_args({"-cpu"})), host);
  expect_complete_run(run(release_program, device.dir()), device);
  expect_complete_run(run(release_program, single_worker.dir(), with_env("VORTRACE_THREADS=1")),
                      single_worker);
  EXPECT_EQ(host.frame(0), device.frame(0));
  EXPECT_NE(host.frame(40), device.frame(40));
  for (int k = 0; k < frames; ++k) ASSERT_EQ(device.frame(k), single_worker.frame(k)) << frame_name(k);
}

TEST(EndToEnd, BadWorkerSettingStopsBeforeAnythingIsWritten) {
  for (const char* value : {"0", "1025", "abc", "", "-2", "3 "}) {
    SCOPED_TRACE(value);
    run_folder f;
    const outcome o = run(release_program, f.dir(), with_env(std::string("VORTRACE_THREADS=") + value));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(std::string("VORTRACE_THREADS=\"") + value + "\""), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(f.file("f000.bmp")));
  }
}

// Runs that meet a fault: what is said, the exit status, and that every
// other frame is still written whole.
TEST(EndToEnd, FaultsAreNamedAndEveryOtherFrameIsWritten) {
  struct fault_case {
    const char* what;
    void (*prepare)(const run_folder&);
    int status;
    const char* message;
    int broken_frame;  // -1: none
  };
  const fault_case cases[] = {
      {"folder in place of a frame",
       [](const run_folder& f) { std::filesystem::create_directory(f.file("f003.bmp")); }, 1,
       "vortrace: cannot write f003.bmp: Is a directory\n", 3},
      {"frame on a full device",
       [](const run_folder& f) { std::filesystem::create_symlink("/dev/full", f.file("f005.bmp")); },
       1, "vortrace: cannot write f005.bmp: No space left on device\n", 5},
      {"missing palette", [](const run_folder& f) { std::filesystem::remove(f.file("Seismic.pal")); },
       0, "vortrace: cannot read palette Seismic.pal: No such file or directory", -1},
      {"short palette",
       [](const run_folder& f) { std::filesystem::resize_file(f.file("Seismic.pal"), 100); }, 0,
       "vortrace: palette Seismic.pal holds 100 of 768 bytes", -1},
      {"long palette",
       [](const run_folder& f) { std::filesystem::resize_file(f.file("Seismic.pal"), 4000); }, 0,
       "", -1},
  };
  for (const char* program : {debug_program, release_program}) {
    for (const fault_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + program);
      run_folder faulty, clean;
      c.prepare(faulty);
      const outcome o = run(program, faulty.dir());
      run(release_program, clean.dir(), with_args({}));
      EXPECT_EQ(o.status, c.status) << o.err;
      EXPECT_EQ(o.out.substr(0, 15), "time(   1)=0.01");
      if (*c.message != '\0') {
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
      }
      // Every frame is still named, and every other frame is complete.
      std::istringstream said(o.err);
      int named = 0;
      for (std::string line; std::getline(said, line);) named += line.rfind("filename=", 0) == 0;
      EXPECT_EQ(named, frames);
      for (int k = 0; k < frames; ++k) {
        if (k == c.broken_frame) continue;
        ASSERT_EQ(faulty.frame(k).size(), 263222u) << frame_name(k);
        // The palette's colours aside, the pictures are the same.
        const auto a = faulty.frame(k), b = clean.frame(k);
        ASSERT_TRUE(std::equal(a.begin() + 1078, a.end(), b.begin() + 1078)) << frame_name(k);
      }
    }
  }
}

TEST(EndToEnd, ColourTableIsThePaletteFile) {
  run_folder f;
  expect_complete_run(run(release_program, f.dir()), f);
  const auto palette = read_bytes(f.file("Seismic.pal"));
  const auto frame = f.frame(0);
  ASSERT_EQ(palette.size(), 768u);
  for (int k = 0; k < 256; ++k) {
    ASSERT_EQ(frame[54 + 4 * k], palette[3 * k + 2]);
    ASSERT_EQ(frame[54 + 4 * k + 1], palette[3 * k + 1]);
    ASSERT_EQ(frame[54 + 4 * k + 2], palette[3 * k]);
  }
}

TEST(EndToEnd, ConsoleOutputThatCannotBeWrittenIsAFailure) {
  run_folder f;
  run_options to_full_device;
  to_full_device.stdout_file = "/dev/full";
  const outcome o = run(release_program, f.dir(), to_full_device);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("vortrace: cannot write the standard output: No space left on device"),
            std::string::npos)
      << o.err;
}

// With little address space the program completes, or stops with a message;
// it never dies by a signal.
TEST(EndToEnd, TightAddressSpaceEndsInAnExitStatusNotASignal) {
  for (rlim_t kib : {60000, 30000, 12000}) {
    for (const char* program : {debug_program, release_program}) {
      SCOPED_TRACE(testing::Message() << program << " in " << kib << " KiB");
      run_folder f;
      run_options limited;
      limited.address_space = kib * 1024;
      const outcome o = run(program, f.dir(), limited);
      EXPECT_EQ(o.signal, 0) << o.err;
      if (o.status != 0) {
        EXPECT_NE(o.err.find("vortrace: "), std::string::npos) << o.err;
      }
    }
  }
}

}  // namespace
