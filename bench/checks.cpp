// vortrace-bench's checks of its own results.
#include "bench/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vortrace::bench {
namespace {

// Which family of modes runs one kernel with one sine and cosine: 0 the
// emulated device and the loops, 1 the OpenCL kernel; -1 none.
int family_of(mode m) {
  switch (m) {
    case mode::device:
    case mode::loop:
    case mode::vector_loop:
    case mode::bound: return 0;
    case mode::opencl: return 1;
    default: return -1;
  }
}

constexpr const char* family_prefix[] = {"", "opencl_"};
constexpr const char* family_what[] = {"the kernel's", "the OpenCL kernel's"};

std::string row_name(mode m, int workers) {
  return std::string(name_of(m)) + " with " + std::to_string(workers) + " worker" + (workers == 1 ? "" : "s");
}

}  // namespace

nearness near_host(int np, const float* hx, const float* hy, const float* x, const float* y) {
  nearness n;
  int far = 0;
  for (int i = 0; i < np; ++i) {
    const double d = std::max(std::fabs(double{hx[i]} - x[i]), std::fabs(double{hy[i]} - y[i]));
    // A position that is not a number is as far as can be.
    n.worst = std::isnan(d) ? INFINITY : std::max(n.worst, d);
    far += !(d <= tight_tolerance);
  }
  n.far_share = np > 0 ? static_cast<double>(far) / np : 0;
  n.passed = n.worst <= loose_tolerance && n.far_share <= far_share_allowed;
  return n;
}

position_checks::position_checks(std::vector<int> particle_counts) {
  for (int np : particle_counts) {
    size_state s;
    s.np = np;
    sizes_.push_back(std::move(s));
  }
}

position_checks::size_state* position_checks::state_of(int np) {
  for (size_state& s : sizes_) {
    if (s.np == np) return &s;
  }
  return nullptr;
}

void position_checks::record(mode m, int workers, int np, const float* x, const float* y) {
  size_state* s = state_of(np);
  if (s == nullptr) return;
  const auto keep = [&](cloud& c) {
    c.present = true;
    c.m = m;
    c.workers = workers;
    c.x.assign(x, x + np);
    c.y.assign(y, y + np);
  };
  if (m == mode::host) {
    keep(s->host);
    return;
  }
  const int f = family_of(m);
  if (f < 0) return;
  family_state& family = s->families[f];
  family.any = true;
  if (!family.reference.present) {
    keep(family.reference);
    return;
  }
  const std::size_t bytes = static_cast<std::size_t>(np) * sizeof(float);
  if (std::memcmp(x, family.reference.x.data(), bytes) != 0 || std::memcmp(y, family.reference.y.data(), bytes) != 0) {
    family.differing.push_back(row_name(m, workers) + " differs from " +
                               row_name(family.reference.m, family.reference.workers));
  }
}

void position_checks::frames_failed(mode m, int workers) {
  frames_failed_.push_back("frames of " + row_name(m, workers) + " not written");
}

std::vector<check_result> position_checks::results() const {
  std::vector<check_result> checks;
  for (const std::string& f : frames_failed_) checks.push_back({"frames", f, false});
  for (const size_state& s : sizes_) {
    const std::string size = sizes_.size() > 1 ? " (" + std::to_string(s.np) + " particles)" : "";
    for (int f = 0; f < 2; ++f) {
      const family_state& family = s.families[f];
      if (!family.any) continue;
      std::string differing;
      for (const std::string& d : family.differing) differing += (differing.empty() ? "" : "; ") + d;
      checks.push_back({std::string(family_prefix[f]) + "same_bits",
                        differing.empty() ? std::string(family_what[f]) +
                                                " positions are the same bits for every worker count" +
                                                (f == 0 ? ", loop and bound" : "") + size
                                          : differing + size,
                        differing.empty()});
      if (!s.host.present) continue;
      const nearness n = near_host(s.np, s.host.x.data(), s.host.y.data(), family.reference.x.data(),
                                   family.reference.y.data());
      char detail[240];
      std::snprintf(detail, sizeof detail,
                    "%s positions lie within %.1e of the host's (at most %g), and %.2f%% of them "
                    "farther than %g (at most %g%%)%s",
                    family_what[f], n.worst, loose_tolerance, 100 * n.far_share, tight_tolerance,
                    100 * far_share_allowed, size.c_str());
      checks.push_back({std::string(family_prefix[f]) + "near_host", detail, n.passed});
    }
  }
  return checks;
}

}  // namespace vortrace::bench
