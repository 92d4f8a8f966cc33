// vortrace-bench's reporters: text table, CSV and JSON file; the header and
// the comparison's lines.
#include "bench/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "device/runtime/runtime.h"
#include "output/file.h"

namespace vortrace::bench {
namespace {

// Seconds to four significant digits: 2.231, 0.03312, 0.000612.
std::string seconds_text(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", s);
  return text;
}

std::string optional_text(const std::optional<double>& v, const char* format) {
  if (!v) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, *v);
  return text;
}

bool any_row(const std::vector<result_row>& rows, mode m) {
  for (const result_row& r : rows) {
    if (r.m == m) return true;
  }
  return false;
}

class table : public reporter {
 public:
  explicit table(std::FILE* to) : to_(to) {}
  bool write(const report& r) override {
    print_rows(r);
    print_ratios(r);
    std::fprintf(to_, "\n");
    for (const check_result& c : r.checks) std::fprintf(to_, "check%s: %s\n", c.passed ? "" : " failed", c.detail.c_str());
    std::string noisy;
    for (const result_row& row : r.rows) {
      if (!row.noisy) continue;
      noisy += std::string(noisy.empty() ? "" : ", ") + name_of(row.m) + " " + std::to_string(row.workers);
      if (r.o.particles.size() > 1) noisy += "/" + std::to_string(row.particles);
    }
    if (!noisy.empty()) std::fprintf(to_, "noisy rows, to be re-run on a quieter machine: %s\n", noisy.c_str());
    return true;  // the caller checks the stream once it is done with it
  }

 private:
  void print_rows(const report& r) {
    const bool sizes = r.o.particles.size() > 1, bound = any_row(r.rows, mode::bound),
               launch = any_row(r.rows, mode::launch) || any_row(r.rows, mode::fork_join);
    std::fprintf(to_, "%-11s %7s %s%9s %9s %9s %9s %9s %11s%s%s\n", "mode", "workers", sizes ? "particles " : "",
                 "min s", "median s", "max s", "ns/p.step", "speed-up", "efficiency", bound ? " over bound" : "",
                 launch ? " us/launch" : "");
    bool any_short = false, any_noisy = false;
    for (const result_row& row : r.rows) {
      std::fprintf(to_, "%-11s %7d ", name_of(row.m), row.workers);
      if (sizes) std::fprintf(to_, "%9d ", row.particles);
      std::fprintf(to_, "%9s %9s %9s %9s %9s %11s", seconds_text(row.stats.min).c_str(),
                   seconds_text(row.stats.median).c_str(), seconds_text(row.stats.max).c_str(),
                   steps_particles(row.m) ? optional_text(row.ns_per_particle_step(), "%.2f").c_str() : "-",
                   optional_text(row.speedup, "%.2fx").c_str(),
                   optional_text(row.efficiency ? std::optional<double>(100 * *row.efficiency) : std::nullopt, "%.0f%%").c_str());
      if (bound) std::fprintf(to_, " %10s", optional_text(row.over_bound, "%.3f").c_str());
      if (launch) {
        const auto us = row.us_per_launch();
        std::fprintf(to_, " %9s", us ? optional_text(us->median, "%.2f").c_str() : "-");
      }
      if (row.noisy) {
        std::fprintf(to_, "  ~ noisy");
        any_noisy = true;
      }
      if (row.short_of_workers()) {
        std::fprintf(to_, "  * only %d workers started", row.workers_started);
        any_short = true;
      }
      std::fprintf(to_, "\n");
    }
    if (any_noisy) {
      std::fprintf(to_, "\n~ noisy: half of the runs or more lie farther than %.0f%% from the median, or\n"
                        "  other processes left too few processors free: the machine was busy or\n"
                        "  unsteady, and the row is not to be trusted\n",
                   100 * noisy_spread);
    }
    if (any_short) std::fprintf(to_, "\n* the system would not start every worker asked for: that row measures fewer\n");
    if (bound) {
      std::fprintf(to_, "\nover bound: the device's time over the bound row's, the time the machine gives\n"
                        "  a perfect split of the step among that many cores all busy at once\n");
    }
  }

  // The ratios that the benchmark is read for, where its rows give them,
  // and the microseconds a launch of the launch and fork-join modes.
  void print_ratios(const report& r) {
    std::fprintf(to_, "\n");
    const auto floor_of = [&](int workers) -> std::optional<statistics> {
      for (const result_row& row : r.rows) {
        if (row.m == mode::fork_join && row.workers == workers) return row.us_per_launch();
      }
      return {};
    };
    for (const result_row& row : r.rows) {
      const auto us = row.us_per_launch();
      if (!us) continue;
      const char* plural = row.workers == 1 ? " " : "s";
      if (row.m == mode::fork_join) {
        std::fprintf(to_, "the machine's fork-join floor on %2d worker%s takes %.2f us (%.2f to %.2f)\n", row.workers,
                     plural, us->median, us->min, us->max);
        continue;
      }
      std::fprintf(to_, "an empty launch over %d particles on %2d worker%s takes %.1f us (%.1f to %.1f)",
                   row.particles, row.workers, plural, us->median, us->min, us->max);
      const auto floor = floor_of(row.workers);
      if (row.workers > 1 && floor && floor->median > 0) std::fprintf(to_, ", %.1f times the fork-join floor", us->median / floor->median);
      std::fprintf(to_, "\n");
    }
    for (int particles : r.o.particles) {
      const auto median_of = [&](mode m, int workers) -> double {
        for (const result_row& row : r.rows) {
          if (row.particles == particles && row.m == m && (workers == 0 || row.workers == workers)) return row.stats.median;
        }
        return NAN;
      };
      const std::string size = r.o.particles.size() > 1 ? " at " + std::to_string(particles) + " particles" : "";
      const double floor_ratio = median_of(mode::host, 0) / median_of(mode::floor, 0);
      if (!std::isnan(floor_ratio)) std::fprintf(to_, "the host path takes %.2f times its floor%s\n", floor_ratio, size.c_str());
      for (const result_row& row : r.rows) {
        if (row.particles != particles || row.m != mode::device) continue;
        std::string said;
        for (mode other : {mode::loop, mode::vector_loop, mode::opencl, mode::bound}) {
          const double t = median_of(other, row.workers);
          if (std::isnan(t)) continue;
          char part[64];
          std::snprintf(part, sizeof part, "%s %.2f times %s", said.empty() ? "" : ",", row.stats.median / t,
                        name_of(other));
          said += part;
        }
        if (said.empty()) continue;
        std::fprintf(to_, "device on %2d worker%s%s takes%s\n", row.workers, row.workers == 1 ? "" : "s",
                     size.c_str(), said.c_str());
      }
    }
  }

  std::FILE* to_;
};

class csv : public reporter {
 public:
  explicit csv(std::FILE* to) : to_(to) {}
  bool write(const report& r) override {
    std::fprintf(to_, "mode,workers,particles,runs,min_s,median_s,mean_s,stddev_s,max_s,noisy,"
                      "ns_per_particle_step,particle_steps_per_s,speedup_over_host,parallel_efficiency,"
                      "time_over_bound,us_per_launch,workers_started\n");
    const auto optional = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string(); };
    for (const result_row& row : r.rows) {
      const bool steps = steps_particles(row.m);
      const auto us = row.us_per_launch();
      std::fprintf(to_, "%s,%d,%d,%zu,%.6f,%.6f,%.6f,%.6f,%.6f,%s,%s,%s,%s,%s,%s,%s,%d\n", name_of(row.m),
                   row.workers, row.particles, row.seconds.size(), row.stats.min, row.stats.median,
                   row.stats.mean, row.stats.stddev, row.stats.max, row.noisy ? "yes" : "no",
                   steps ? optional(row.ns_per_particle_step()).c_str() : "",
                   steps ? optional(row.particle_steps_per_s()).c_str() : "", optional(row.speedup).c_str(),
                   optional(row.efficiency).c_str(), optional(row.over_bound).c_str(),
                   us ? optional(us->median).c_str() : "", row.workers_started);
    }
    return true;
  }

 private:
  std::FILE* to_;
};

// The folder part of a name, "." for none.
std::string folder_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

// The file a name is to be replaced whole as, rather than written through:
// the name itself where it is a regular file or nothing yet; where it is a
// symbolic link to a regular file, the file the link leads to (the link is
// kept, and what it leads to is replaced whole, never cut short); nothing
// for what is written through (a FIFO, a terminal, a link to one).
std::optional<std::string> replaced_whole(const std::string& name) {
  struct stat status {};
  if (::lstat(name.c_str(), &status) != 0) return errno == ENOENT ? std::optional<std::string>(name) : std::nullopt;
  if (S_ISREG(status.st_mode)) return name;
  if (!S_ISLNK(status.st_mode)) return {};
  char* target = ::realpath(name.c_str(), nullptr);
  if (target == nullptr) return {};
  const std::string resolved = target;
  std::free(target);
  struct stat led_to {};
  if (::stat(resolved.c_str(), &led_to) != 0 || !S_ISREG(led_to.st_mode)) return {};
  return resolved;
}

bool write_through(const std::string& name, const std::string& text) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n == 0 ? EIO : errno;
      ::close(fd);
      errno = error;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

class json_file : public reporter {
 public:
  explicit json_file(std::string name) : name_(std::move(name)) {}
  bool write(const report& r) override {
    const std::string text = results_json(r.context, r.runs, r.rows, r.checks);
    if (name_ == "-") {
      std::fputs(text.c_str(), stdout);
      return output_written("the standard output", stdout);
    }
    const std::optional<std::string> whole = replaced_whole(name_);
    const bool written = whole ? replace_file(whole->c_str(), reinterpret_cast<const unsigned char*>(text.data()),
                                              text.size())
                               : write_through(name_, text);
    if (!written) std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", name_.c_str(), std::strerror(errno));
    return written;
  }

 private:
  std::string name_;
};

}  // namespace

// A name read from a file, its bytes outside printable ASCII (and the
// backslash) written as \xHH, so that it cannot steer a terminal.
std::string printable(const std::string& name) {
  std::string shown;
  for (const unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    }
  }
  return shown;
}

std::unique_ptr<reporter> table_reporter(std::FILE* to) { return std::make_unique<table>(to); }
std::unique_ptr<reporter> csv_reporter(std::FILE* to) { return std::make_unique<csv>(to); }
std::unique_ptr<reporter> json_reporter(std::string file_name) { return std::make_unique<json_file>(std::move(file_name)); }

bool json_target_usable(const std::string& file_name) {
  if (file_name == "-") return true;
  struct stat status {};
  if (::stat(file_name.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", file_name.c_str(), std::strerror(EISDIR));
    return false;
  }
  const std::optional<std::string> whole = replaced_whole(file_name);
  if (!whole) return true;  // written through at the end, as it is
  const std::string folder = folder_of(*whole);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", file_name.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

void print_header(std::FILE* to, const options& o, const json& c) {
  std::string sizes;
  for (int n : o.particles) sizes += (sizes.empty() ? "" : ", ") + std::to_string(n);
  std::fprintf(to, "vortrace-bench: %s particles, 200 steps, %d timed runs each\n", sizes.c_str(), o.runs);
  char host[256] = "unknown";
  gethostname(host, sizeof host - 1);
  double loads[3];
  char load[32] = "unknown";
  if (getloadavg(loads, 3) == 3) std::snprintf(load, sizeof load, "%.2f", loads[0]);
  std::fprintf(to, "machine: %s, %d cores allowed, %s, load average %s\n", host, c["cores_allowed"].get<int>(),
               c["cpu"].get<std::string>().c_str(), load);
  std::fprintf(to, "built by: %s, from commit %s; warps in vector lanes: %s\n", c["compiler"].get<std::string>().c_str(),
               c["commit"].get<std::string>().c_str(), c["vector_path"].get<std::string>().c_str());
  if (c.contains("opencl") && c["opencl"].contains("device")) {
    const json& cl = c["opencl"];
    std::fprintf(to, "opencl: device %d, %s, %s, %s, %d compute units, %d work-items a group\n",
                 cl["device_number"].get<int>(), cl["platform"].get<std::string>().c_str(),
                 cl["device"].get<std::string>().c_str(), cl["version"].get<std::string>().c_str(),
                 cl["compute_units"].get<int>(), cl["local_size"].get<int>());
  }
  std::fprintf(to, "\n");
  for (int w : o.workers) {
    if (w > cudaEmuCoreCount()) {
      std::fprintf(stderr,
                   "vortrace-bench: warning: %d workers asked for, but this process may use %d "
                   "cores: those rows share cores and measure less than %d workers' worth\n",
                   w, cudaEmuCoreCount(), w);
    }
  }
  std::fflush(to);
}

const char* verdict_text(verdict v) {
  switch (v) {
    case verdict::faster: return "faster";
    case verdict::slower: return "slower";
    case verdict::same: return "same within the noise";
    case verdict::too_few_runs: return "too few runs to tell";
  }
  return "";
}

void print_comparison(std::FILE* to, const comparison& c, const std::string& before_name, double alpha,
                      bool files_only) {
  std::fprintf(to, "\ncompared with %s (a U test at alpha %g):\n", printable(before_name).c_str(), alpha);
  if (c.rows.empty()) {
    std::fprintf(stderr, "vortrace-bench: no row is in both %s and the other results: nothing was compared\n",
                 printable(before_name).c_str());
    return;
  }
  std::size_t width = 3;
  for (const row_change& r : c.rows) width = std::max(width, printable(r.name).size());
  std::fprintf(to, "%-*s %9s %9s %7s %8s %7s  %s\n", static_cast<int>(width), "row", "old s", "new s", "ratio",
               "change", "p", "verdict");
  for (const row_change& r : c.rows) {
    std::fprintf(to, "%-*s %9s %9s %7.3f %+7.1f%% %7.3f  %s\n", static_cast<int>(width), printable(r.name).c_str(),
                 seconds_text(r.before).c_str(), seconds_text(r.after).c_str(), r.ratio, r.percent, r.p,
                 verdict_text(r.judged));
  }
  std::fprintf(to, "geometric mean of the ratios over %zu row%s: %.3f (%+.1f%%)\n", c.rows.size(),
               c.rows.size() == 1 ? "" : "s", c.geometric_mean_ratio, (c.geometric_mean_ratio - 1) * 100);
  if (c.any_too_few) {
    std::string needed = "no number of runs can";
    if (c.runs_needed) {
      needed = files_only ? std::to_string(*c.runs_needed) + " runs or more in the later file can"
                          : "-n " + std::to_string(*c.runs_needed) + " or more can";
    }
    std::fprintf(stderr,
                 "vortrace-bench: warning: some rows have too few runs for the U test to reach alpha %g: "
                 "against their kept runs, %s\n",
                 alpha, needed.c_str());
  }
}

bool output_written(const char* what, std::FILE* stream) {
  if (std::fflush(stream) == 0 && !std::ferror(stream)) return true;
  std::fprintf(stderr, "vortrace-bench: cannot write %s: %s\n", what, std::strerror(errno));
  return false;
}

}  // namespace vortrace::bench
