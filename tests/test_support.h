// Small helpers shared by the test suites.
#pragma once

#include <sched.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(VORTRACE_EMU_INTERNAL)
#include "device/runtime/emu/emu.h"
#endif

namespace vortrace::test {

// A clock for the device's pool (its hooks' clock) on which a thread's
// time is what the test says it spent: every thread starts afresh at each
// next_job(), a job's length on, so that all agree on a job's time.
struct set_times_clock {
  static inline std::atomic<std::int64_t> job_start{0};
  static inline thread_local std::int64_t seen_start = -1, spent = 0;
  static std::int64_t now() {
    if (seen_start != job_start.load()) {
      seen_start = job_start.load();
      spent = 0;
    }
    return seen_start + spent;
  }
  static void next_job() { job_start += 10000000; }
  static void spend(std::int64_t ns) {
    now();
    spent += ns;
  }
};

#if defined(VORTRACE_EMU_INTERNAL)
// The jobs the workers of a pool with hooks are done with (sat out, found
// over, or taken part in), counted by the pool's seam, which note is or
// calls: wait_past waits until a job after the count taken before it is
// done with, and says whether one was within 5 s.
struct jobs_handled {
  static inline std::atomic<std::uint64_t> count{0};
  static void note(emu::seam_point point) {
    if (point == emu::seam_point::job_handled) count.fetch_add(1);
  }
  [[nodiscard]] static bool wait_past(std::uint64_t before) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count.load() == before) {
      if (std::chrono::steady_clock::now() > end) return false;
      sched_yield();
    }
    return true;
  }
};
#endif

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class temp_dir {
 public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vortrace-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The processors this process may use.
inline std::size_t allowed_cores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 1;
}

inline std::vector<unsigned char> read_bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& file, const std::vector<unsigned char>& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

inline std::uint16_t le16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// FNV-1a over the bits of two float arrays, element by element: a short
// name for a set of positions that differs when any bit does.
inline std::uint64_t checksum(std::uint64_t hash, const std::vector<float>& a,
                              const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (float v : {a[i], b[i]}) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      hash = (hash ^ bits) * 1099511628211ull;
    }
  }
  return hash;
}
inline constexpr std::uint64_t checksum_start = 1469598103934665603ull;

// The single-precision number nearest a decimal.
inline float nearest(const char* decimal) { return std::strtof(decimal, nullptr); }

}  // namespace vortrace::test
