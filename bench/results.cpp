#include "bench/results.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>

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

double spread(std::vector<double> seconds) {
  const std::size_t n = seconds.size();
  if (n < 2) return 0;
  std::sort(seconds.begin(), seconds.end());
  const double median = median_of_sorted(seconds.data(), n);
  std::vector<double> deviations;
  for (double t : seconds) deviations.push_back(std::fabs(t - median));
  std::sort(deviations.begin(), deviations.end());
  return median > 0 ? median_of_sorted(deviations.data(), n) / median : 0;
}

bool is_noisy(std::vector<double> seconds) { return spread(std::move(seconds)) > noisy_spread; }

bool is_contended(double others_busy_processors, int workers, int cpus) {
  return others_busy_processors > std::max(0.5, static_cast<double>(cpus - workers));
}

double mann_whitney_p(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t m = a.size(), n = b.size();
  if (m == 0 || n == 0) return 1.0;
  // U of a (the pairs with a's item above, a tie counting one half) from
  // the ranks of both samples together, tied items taking the mean of
  // their ranks: U = the sum of a's ranks less m (m + 1) / 2.  Sorting
  // keeps it fast for samples of any size.
  std::vector<std::pair<double, bool>> all;  // the time, whether it is a's
  all.reserve(m + n);
  for (double x : a) all.emplace_back(x, true);
  for (double y : b) all.emplace_back(y, false);
  std::sort(all.begin(), all.end());
  double rank_sum = 0, tie_term = 0;
  bool ties = false;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    std::size_t of_a = 0;
    for (; j < all.size() && all[j].first == all[i].first; ++j) of_a += all[j].second ? 1 : 0;
    const double t = static_cast<double>(j - i);
    const double mean_rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2;
    rank_sum += mean_rank * static_cast<double>(of_a);
    tie_term += t * t * t - t;
    ties = ties || (j - i > 1 && of_a > 0 && of_a < j - i);
    i = j;
  }
  const double u = rank_sum - static_cast<double>(m) * static_cast<double>(m + 1) / 2;
  const double mn = static_cast<double>(m) * static_cast<double>(n);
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
  const double total = static_cast<double>(m + n);
  const double variance = mn / 12.0 * ((total + 1) - tie_term / (total * (total - 1)));
  if (variance <= 0) return 1.0;
  const double z = (std::fabs(u - mn / 2) - 0.5) / std::sqrt(variance);
  return std::min(1.0, std::erfc(std::max(z, 0.0) / std::sqrt(2.0)));
}

double smallest_p(int m, int n) {
  std::vector<double> a, b;
  for (int k = 0; k < m; ++k) a.push_back(k);
  for (int k = 0; k < n; ++k) b.push_back(m + k);
  return mann_whitney_p(a, b);
}

std::optional<int> runs_needed(int m, double alpha) {
  if (m < 1) return {};
  for (int n = 1; n <= 1000; ++n) {
    if (smallest_p(m, n) < alpha) return n;
  }
  return {};
}

verdict judge(const std::vector<double>& before, const std::vector<double>& after, double alpha) {
  if (smallest_p(static_cast<int>(before.size()), static_cast<int>(after.size())) >= alpha) {
    return verdict::too_few_runs;
  }
  if (mann_whitney_p(before, after) >= alpha) return verdict::same;
  return summarize(after).median > summarize(before).median ? verdict::slower : verdict::faster;
}

comparison compare(const std::vector<timed_row>& before, const std::vector<timed_row>& after,
                   double alpha) {
  comparison c;
  double log_sum = 0;
  int fewest_kept = 0;
  std::unordered_map<std::string, const timed_row*> kept;
  for (const timed_row& r : before) kept.emplace(r.name, &r);
  for (const timed_row& now : after) {
    const auto found = kept.find(now.name);
    if (found == kept.end()) continue;
    const timed_row* old = found->second;
    row_change r;
    r.name = now.name;
    r.before = summarize(old->seconds).median;
    r.after = summarize(now.seconds).median;
    r.ratio = r.after / r.before;
    r.percent = (r.ratio - 1) * 100;
    r.p = mann_whitney_p(old->seconds, now.seconds);
    r.judged = judge(old->seconds, now.seconds, alpha);
    r.runs_before = static_cast<int>(old->seconds.size());
    r.runs_after = static_cast<int>(now.seconds.size());
    c.any_slower = c.any_slower || r.judged == verdict::slower;
    if (r.judged == verdict::too_few_runs) {
      c.any_too_few = true;
      fewest_kept = fewest_kept == 0 ? r.runs_before : std::min(fewest_kept, r.runs_before);
    }
    log_sum += std::log(r.ratio);
    c.rows.push_back(r);
  }
  if (!c.rows.empty()) c.geometric_mean_ratio = std::exp(log_sum / static_cast<double>(c.rows.size()));
  if (c.any_too_few) c.runs_needed = runs_needed(fewest_kept, alpha);
  return c;
}

}  // namespace vortrace::bench
