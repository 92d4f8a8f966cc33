// The processor time that a bench run competes with: how busy the
// processors this process may use were, and how much of that was its own.
#pragma once

#include <istream>
#include <vector>

namespace vortrace::bench {

// The busy time, in seconds, of the given processors, read from their own
// lines of /proc/stat ("cpuN user nice system idle iowait irq softirq
// steal ..." in clock ticks): user, nice, system, irq, softirq and steal
// (the hypervisor's other guests).  Processors without a line count 0.
double busy_seconds(std::istream& stat, const std::vector<int>& processors, double ticks_per_second);

// A sample of the allowed processors' busy time and of this process's own
// processor time, in seconds.
struct processor_time {
  double allowed_busy = 0, self = 0;
};
processor_time processor_time_now(const std::vector<int>& processors);

// The processors other processes kept busy, on average over the seconds
// between two samples: the allowed processors' busy time less this
// process's own.
double others_busy(const processor_time& before, const processor_time& after, double seconds);

}  // namespace vortrace::bench
