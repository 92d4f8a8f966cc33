// vortrace-bench's checks of its own results.
#include "bench/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace vortrace::bench {
namespace {

struct family_text {
  const char* prefix;  // of the check's name
  const char* what;    // whose positions
  const char* across;  // what they are the same bits for
};
// Indexed by the value of the family, like size_state::families, so the order here must follow
// that of the enum. The empty entry is not read: results goes through host, kernel and opencl
// only.
constexpr family_text texts[] = {
    {"", "", ""},
    {"host_", "the host integrator's", "every run"},
    {"", "the kernel's", "every run, worker count, loop and bound"},
    {"opencl_", "the OpenCL kernel's", "every run and worker count"},
};


}  // namespace

// One pass keeps the worst distance and counts the far particles. Of 1000 particles with 10 lying
// 1e-4 off, worst is 1e-4 and far_share 0.01, which passes; an eleventh makes it 0.011, which
// fails.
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

void position_checks::record(mode m, int workers, int np, const std::vector<float>& x, const std::vector<float>& y) {
  const family f = info(m).checked;
  // Such a run is dropped without being counted. If its mode has a family and the run was timed,
  // results finds fewer recorded runs than timed ones and fails the row's positions check.
  if (f == family::none || x.size() != static_cast<std::size_t>(np) || y.size() != x.size()) return;
  auto s = std::find_if(sizes_.begin(), sizes_.end(), [&](const size_state& e) { return e.np == np; });
  // What may run out of memory comes first, so that a run that does is
  // left out whole.
  std::optional<cloud> first;
  if (s == sizes_.end() || !s->families[static_cast<int>(f)].reference.present) first = cloud{true, m, workers, x, y};
  if (s == sizes_.end()) {
    sizes_.push_back(size_state{np, {}});
    // push_back may move the elements, so s is taken again; recorded_ is another vector, and its
    // growth leaves s valid.
    s = sizes_.end() - 1;
  }
  auto r = std::find_if(recorded_.begin(), recorded_.end(),
                        [&](const row_count& c) { return c.m == m && c.workers == workers && c.np == np; });
  if (r == recorded_.end()) {
    recorded_.push_back({m, workers, np, 0});
    r = recorded_.end() - 1;
  }
  // Counted by mode, workers and size, since results holds it against one row's timed runs;
  // family.runs below counts over all modes of the family at this size.
  ++r->runs;
  family_state& family = s->families[static_cast<int>(f)];
  ++family.runs;
  cloud& reference = family.reference;
  if (first) {
    reference = std::move(*first);
    return;
  }
  const std::size_t bytes = static_cast<std::size_t>(np) * sizeof(float);
  // Bytes are compared, not values: 0.0 and -0.0 count as different, which == would let pass. Both
  // clouds hold np values, as only runs of the same np share a reference.
  if (std::memcmp(x.data(), reference.x.data(), bytes) != 0 || std::memcmp(y.data(), reference.y.data(), bytes) != 0) {
    // The text names rows, not runs, so a row that differs in several runs is listed once. A row
    // may differ from itself, when two of its runs disagree.
    const std::string d = row_name(m, workers, np) + " differs from " + row_name(reference.m, reference.workers, np);
    if (std::find(family.differing.begin(), family.differing.end(), d) == family.differing.end()) {
      family.differing.push_back(d);
    }
  }
}

void position_checks::frames_failed(mode m, int workers, int np) {
  std::string f = "frames of " + row_name(m, workers, np) + " not written";
  if (std::find(frames_failed_.begin(), frames_failed_.end(), f) == frames_failed_.end()) frames_failed_.push_back(f);
}

std::vector<check_result> position_checks::results(const std::vector<result_row>& rows) const {
  std::vector<check_result> checks;
  for (const std::string& f : frames_failed_) checks.push_back({"frames", f, false});
  // Every run of a row whose mode gives positions had them checked.
  for (const result_row& row : rows) {
    if (info(row.m).checked == family::none) continue;
    const auto r = std::find_if(recorded_.begin(), recorded_.end(), [&](const row_count& c) {
      return c.m == row.m && c.workers == row.workers && c.np == row.particles;
    });
    const int checked = r == recorded_.end() ? 0 : r->runs;
    // With 5 times in row.seconds and 4 runs recorded the check fails and says 4 of the 5; a row
    // with none recorded counts as 0.
    if (checked < static_cast<int>(row.seconds.size())) {
      checks.push_back({"positions",
                        "the positions of " + std::to_string(checked) + " of the " + std::to_string(row.seconds.size()) +
                            " runs of " + row.name() + " were checked",
                        false});
    }
  }
  for (const size_state& s : sizes_) {
    const std::string size = sizes_.size() > 1 ? " (" + std::to_string(s.np) + " particles)" : "";
    const family_state& host = s.families[static_cast<int>(family::host)];
    for (const family f : {family::host, family::kernel, family::opencl}) {
      const family_state& state = s.families[static_cast<int>(f)];
      const family_text& text = texts[static_cast<int>(f)];
      if (state.runs == 0) continue;
      std::string differing;
      for (const std::string& d : state.differing) differing += (differing.empty() ? "" : "; ") + d;
      checks.push_back({std::string(text.prefix) + "same_bits",
                        differing.empty() ? std::string(text.what) + " positions are the same bits for " + text.across +
                                                size
                                          : differing + size,
                        differing.empty()});
      // Only the two reference clouds are compared. The family's other runs are tied to its
      // reference by same_bits, so where that fails this check speaks for the reference alone.
      if (f == family::host || host.runs == 0) continue;
      const nearness n = near_host(s.np, host.reference.x.data(), host.reference.y.data(), state.reference.x.data(),
                                   state.reference.y.data());
      char detail[240];
      // snprintf cuts a text longer than 239 characters instead of writing past detail.
      std::snprintf(detail, sizeof detail,
                    "%s positions lie within %.1e of the host's (at most %g), and %.2f%% of them "
                    "farther than %g (at most %g%%)%s",
                    text.what, n.worst, loose_tolerance, 100 * n.far_share, tight_tolerance, 100 * far_share_allowed,
                    size.c_str());
      checks.push_back({std::string(text.prefix) + "near_host", detail, n.passed});
    }
  }
  return checks;
}

}  // namespace vortrace::bench
