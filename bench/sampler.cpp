// The busy time of the allowed processors, from /proc/stat.
#include "bench/sampler.h"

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

double allowed_busy_now(const std::vector<int>& processors) {
  std::ifstream stat("/proc/stat");
  return busy_seconds(stat, processors, static_cast<double>(sysconf(_SC_CLK_TCK)));
}

}  // namespace vortrace::bench
