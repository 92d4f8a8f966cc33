// The processor time that a bench run competes with: how busy the
// processors this process may use were (the library measures how much of
// that was its own).
#pragma once

#include <istream>
#include <vector>

namespace vortrace::bench {

// The busy time, in seconds, of the given processors, read from their own
// lines of /proc/stat ("cpuN user nice system idle iowait irq softirq
// steal ..." in clock ticks): user, nice, system, irq, softirq and steal
// (the hypervisor's other guests).  Processors without a line count 0.
double busy_seconds(std::istream& stat, const std::vector<int>& processors, double ticks_per_second);

// The allowed processors' busy time now, in seconds.
double allowed_busy_now(const std::vector<int>& processors);

}  // namespace vortrace::bench
