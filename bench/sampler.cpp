// The busy time of the allowed processors, from /proc/stat, and this
// process's own processor time, from getrusage.
#include "bench/sampler.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace vortrace::bench {

double busy_seconds(std::istream& stat, const std::vector<int>& processors, double ticks_per_second) {
  double busy = 0;
  for (std::string line; std::getline(stat, line);) {
    // "cpu" alone is the whole machine's line; "cpu7" is processor 7's.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq)) continue;
    fields >> steal;  // absent in kernels before 2.6.11
    if (std::find(processors.begin(), processors.end(), cpu) == processors.end()) continue;
    busy += user + nice + system + irq + softirq + steal;
  }
  return busy / ticks_per_second;
}

processor_time processor_time_now(const std::vector<int>& processors) {
  processor_time t;
  std::ifstream stat("/proc/stat");
  t.allowed_busy = busy_seconds(stat, processors, static_cast<double>(sysconf(_SC_CLK_TCK)));
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const auto seconds = [](const timeval& v) {
    return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6;
  };
  t.self = seconds(self.ru_utime) + seconds(self.ru_stime);
  return t;
}

double others_busy(const processor_time& before, const processor_time& after, double seconds) {
  if (!(seconds > 0)) return 0;
  return std::max(0.0, ((after.allowed_busy - before.allowed_busy) - (after.self - before.self)) / seconds);
}

}  // namespace vortrace::bench
