#include "bench/results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace vortrace::bench {
namespace {

double median_of_sorted(const double* first, std::size_t n) {
  return n % 2 == 1 ? first[n / 2] : (first[n / 2 - 1] + first[n / 2]) / 2;
}

// The number of ways in which m items of one sample and n of the other can
// be ordered so that U (the count of pairs with the first sample's item
// above) equals u, for every u: the exact null distribution of U.
std::vector<double> u_distribution(int m, int n) {
  // counts[i][j][u]: orderings of i items and j items with U = u, built up
  // by placing the largest item last.
  std::vector<std::vector<std::vector<double>>> counts(
      static_cast<std::size_t>(m + 1),
      std::vector<std::vector<double>>(static_cast<std::size_t>(n + 1)));
  for (int i = 0; i <= m; ++i) {
    for (int j = 0; j <= n; ++j) {
      auto& c = counts[i][j];
      c.assign(static_cast<std::size_t>(i * j + 1), 0.0);
      if (i == 0 || j == 0) {
        c[0] = 1;
        continue;
      }
      // The largest is of the first sample: it lies above all j of the other.
      const auto& a = counts[i - 1][j];
      for (std::size_t u = 0; u < a.size(); ++u) c[u + static_cast<std::size_t>(j)] += a[u];
      const auto& b = counts[i][j - 1];
      for (std::size_t u = 0; u < b.size(); ++u) c[u] += b[u];
    }
  }
  return counts[m][n];
}

}  // namespace

statistics summarize(std::vector<double> seconds) {
  statistics s;
  if (seconds.empty()) return s;
  std::sort(seconds.begin(), seconds.end());
  const std::size_t n = seconds.size();
  s.min = seconds.front();
  s.max = seconds.back();
  s.median = median_of_sorted(seconds.data(), n);
  s.mean = std::accumulate(seconds.begin(), seconds.end(), 0.0) / static_cast<double>(n);
  double squares = 0;
  for (double t : seconds) squares += (t - s.mean) * (t - s.mean);
  s.stddev = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
  return s;
}

bool is_noisy(std::vector<double> seconds) {
  const std::size_t n = seconds.size();
  if (n < 2) return false;
  std::sort(seconds.begin(), seconds.end());
  const double median = median_of_sorted(seconds.data(), n);
  std::vector<double> deviations;
  for (double t : seconds) deviations.push_back(std::fabs(t - median));
  std::sort(deviations.begin(), deviations.end());
  return median_of_sorted(deviations.data(), n) > noisy_spread * median;
}

bool is_contended(double others_busy_processors, int workers, int cpus) {
  return others_busy_processors > std::max(0.5, static_cast<double>(cpus - workers));
}

double mann_whitney_p(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t m = a.size(), n = b.size();
  if (m == 0 || n == 0) return 1.0;
  // U of a: pairs with a's item above, a tie counting one half.
  double u = 0;
  bool ties = false;
  for (double x : a) {
    for (double y : b) {
      u += x > y ? 1.0 : x == y ? 0.5 : 0.0;
      ties = ties || x == y;
    }
  }
  const double mn = static_cast<double>(m * n);
  if (!ties && m <= 20 && n <= 20) {
    const std::vector<double> counts = u_distribution(static_cast<int>(m), static_cast<int>(n));
    const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
    // Two-sided: twice the smaller tail, the tail including the observed U.
    const auto k = static_cast<std::size_t>(std::min(u, mn - u));
    double tail = 0;
    for (std::size_t v = 0; v <= k; ++v) tail += counts[v];
    return std::min(1.0, 2 * tail / total);
  }
  // The normal approximation, with the variance corrected for ties.
  std::vector<double> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  double tie_term = 0;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    const double t = static_cast<double>(j - i);
    tie_term += t * t * t - t;
    i = j;
  }
  const double total = static_cast<double>(m + n);
  const double variance = mn / 12.0 * ((total + 1) - tie_term / (total * (total - 1)));
  if (variance <= 0) return 1.0;
  const double z = (std::fabs(u - mn / 2) - 0.5) / std::sqrt(variance);
  return std::min(1.0, std::erfc(std::max(z, 0.0) / std::sqrt(2.0)));
}

change compare_runs(const std::vector<double>& baseline, const std::vector<double>& now) {
  if (mann_whitney_p(baseline, now) >= alpha) return change::within_noise;
  return summarize(now).median > summarize(baseline).median ? change::slower : change::faster;
}

const char* name_of(change c) {
  switch (c) {
    case change::faster: return "faster";
    case change::slower: return "slower";
    case change::within_noise: return "same within the noise";
  }
  return "";
}

json row_json(const row_result& r) {
  const statistics s = summarize(r.times_s);
  const double particle_steps = 200.0 * r.particles;
  json j = {
      {"mode", r.mode},
      {"workers", r.workers},
      {"particles", r.particles},
      {"runs", r.times_s.size()},
      {"times_s", r.times_s},
      {"min_s", s.min},
      {"median_s", s.median},
      {"mean_s", s.mean},
      {"stddev_s", s.stddev},
      {"max_s", s.max},
      {"ns_per_particle_step", s.median / particle_steps * 1e9},
      {"particle_steps_per_s", particle_steps / s.median},
      {"speedup_over_host", nullptr},
      {"parallel_efficiency", nullptr},
      {"workers_started", r.workers_started},
      {"others_busy_processors", r.others_busy},
      {"noisy", is_noisy(r.times_s, r.contended)},
  };
  if (r.speedup > 0) j["speedup_over_host"] = r.speedup;
  if (r.efficiency > 0) j["parallel_efficiency"] = r.efficiency;
  return j;
}

const json* find_row(const json& document, const std::string& mode, int workers,
                               int particles) {
  const auto results = document.find("results");
  if (results == document.end() || !results->is_array()) return nullptr;
  for (const json& r : *results) {
    if (r.value("mode", "") == mode && r.value("workers", -1) == workers &&
        r.value("particles", -1) == particles) {
      return &r;
    }
  }
  return nullptr;
}

std::vector<std::string> compare_documents(const json& baseline, const json& now,
                                           bool& any_slower) {
  std::vector<std::string> lines;
  any_slower = false;
  for (const json& r : now.at("results")) {
    const std::string mode = r.at("mode");
    const int workers = r.at("workers"), particles = r.at("particles");
    const json* old = find_row(baseline, mode, workers, particles);
    if (old == nullptr) continue;
    const std::vector<double> before = old->at("times_s"), after = r.at("times_s");
    const change c = compare_runs(before, after);
    any_slower = any_slower || c == change::slower;
    char line[200];
    std::snprintf(line, sizeof line, "%-11s %7d %9d %9.4f %9.4f %7.3f %7.3f  %s", mode.c_str(), workers,
                  particles, summarize(before).median, summarize(after).median,
                  summarize(after).median / summarize(before).median, mann_whitney_p(before, after),
                  name_of(c));
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace vortrace::bench
