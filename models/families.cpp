// families.cpp - the table of emission families (Gaussian, Poisson,
// categorical, negative binomial, gamma, Bernoulli; the full, tied and
// spherical Gaussians, the Gaussian mixtures) and the functions that
// dispatch through it.
//
// Contents: family_of (the table), orvanet_params_size, orvanet_obs_width,
// model_valid, orvanet_log_likelihoods, orvanet_emission_likelihoods (its
// row scaling is scale_log_rows, user_family.cpp, which a family of one's
// own shares),
// orvanet_count_missing, family_stats_size, family_accumulate,
// family_mstep; the helpers the rows share: finite_nonneg,
// observed_count, observed_indices, column_moments, gaussian_column,
// QuantileBins (its quantiles from the values' keys: column_quantiles).
//
// Each family (family_<name>.cpp) gives the log-likelihood of every
// observation under every state, and its part of Baum-Welch: the weighted
// sums of one sequence and the parameters that those sums make most
// likely. Every sum is a running total from +0.0 in ascending order, every
// operation rounded by itself.
//
// A NaN value is a missing one: it adds nothing to a log-likelihood (a
// wholly missing observation has log-likelihood 0 in every state) and
// nothing to the weighted sums, whose weights W are those of the observed
// values alone. Without gaps W is the chain's occupancy, bit for bit.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "detmath.h"
#include "family.h"
#include "internal.h"
#include "orvanet_models.h"

namespace orvanet_models {

using std::int32_t;
using std::int64_t;
using std::size_t;

namespace {

// The families, one row each; a new family adds its row here.
const Family *const kFamilies[] = {
    &kGaussianFamily,
    &kPoissonFamily,
    &kCategoricalFamily,
    &kNegbinFamily,
    &kGammaFamily,
    &kBernoulliFamily,
    &kGaussianFullFamily,
    &kGaussianTiedFamily,
    &kGaussianSphericalFamily,
    &kGmmDiagFamily,
    &kGmmFullFamily,
};

}  // namespace

const Family *family_of(int32_t id) {
  for (const Family *f : kFamilies)
    if (f->id == id) return f;
  return nullptr;
}

int32_t observed_count(const double *v, int32_t count) {
  int32_t seen = 0;
  for (int32_t j = 0; j < count; ++j) seen += is_missing(v[j]) ? 0 : 1;
  return seen;
}

int32_t observed_indices(const double *v, int32_t count, int32_t *index) {
  int32_t seen = 0;
  for (int32_t j = 0; j < count; ++j) {
    index[seen] = j;
    seen += is_missing(v[j]) ? 0 : 1;
  }
  return seen;
}

bool finite_nonneg(const double *v, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!(v[i] >= 0.0 && v[i] < HUGE_VAL)) return false;  // NaN fails too
  return true;
}

bool Column::underflows() const { return hi > lo && !(variance >= DBL_MIN); }

namespace {

// Mean and variance of the values v(0), v(1), ..., v(count - 1) that are
// not missing (two passes, running totals in ascending order), with their
// smallest and largest and their number.
// The mean is kept within [lo, hi], so that equal values have exactly their
// value as mean and a variance of 0 at any size (a rounded mean one ulp
// away would give them the square of that ulp, which overflows above about
// 1e154); where a plain total or sum of squares overflows, it is taken
// again on scaled values, so that only a mean or variance that a double
// cannot hold comes out infinite. On ordinary data these guards change no
// bit.
template <typename Value>
Column moments(int64_t count, Value v) {
  constexpr double kDown = 0x1p-600, kUp = 0x1p600;
  double s = 0.0, lo = HUGE_VAL, hi = -HUGE_VAL;
  int64_t observed = 0;
  for (int64_t t = 0; t < count; ++t) {
    const double value = v(t);
    if (is_missing(value)) continue;
    ++observed;
    s = s + value;
    lo = std::min(lo, value);
    hi = std::max(hi, value);
  }
  if (observed == 0) return {0.0, 0.0, 0.0, 0.0, 0};
  const double n = static_cast<double>(observed);
  double mean = s / n;
  if (!std::isfinite(mean)) {
    double scaled = 0.0;
    for (int64_t t = 0; t < count; ++t)
      if (!is_missing(v(t))) scaled = scaled + v(t) * kDown;
    mean = (scaled / n) * kUp;
  }
  mean = std::min(std::max(mean, lo), hi);
  double ss = 0.0;
  for (int64_t t = 0; t < count; ++t) {
    if (is_missing(v(t))) continue;
    const double dx = v(t) - mean;
    ss = ss + dx * dx;
  }
  double variance = ss / n;
  if (!std::isfinite(ss)) {
    double scaled = 0.0;
    for (int64_t t = 0; t < count; ++t) {
      if (is_missing(v(t))) continue;
      const double dx = (v(t) - mean) * kDown;
      scaled = scaled + dx * dx;
    }
    variance = ((scaled / n) * kUp) * kUp;
  }
  return {mean, variance, lo, hi, observed};
}

// The rank of quantile q (0 <= q < 1) among n values: floor(q * n),
// within 0..n-1.
int64_t quantile_rank(int64_t n, double q) {
  int64_t r = static_cast<int64_t>(q * static_cast<double>(n));
  if (r >= n) r = n - 1;
  if (r < 0) r = 0;
  return r;
}

// The value at quantile q of the values v[0..n-1]: the element of rank
// quantile_rank(n, q) in ascending order, found by a partial sort (which
// reorders v).
double quantile(double *v, int64_t n, double q) {
  const int64_t r = quantile_rank(n, q);
  std::nth_element(v, v + r, v + n);
  return v[r];
}

// Replaces each of the `count` quantiles levels[i] of the values
// v[0..n-1] (which it reorders) by the value at it, as quantile() gives
// it, one quantile after another in the order of the levels.
void quantiles_in_turn(double *v, int64_t n, double *levels, int32_t count) {
  for (int32_t i = 0; i < count; ++i) levels[i] = quantile(v, n, levels[i]);
}

// A double's 64 bits turned so that unsigned order is the order of the
// values (-0.0 just below +0.0), and back.
inline uint64_t order_key(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}
inline double key_value(uint64_t k) {
  const uint64_t b = (k >> 63) != 0 ? k & ~(uint64_t{1} << 63) : ~k;
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// The values at the quantiles levels[0..count-1] of the observed values of
// column q of the n x w array x, each replacing its level: the element of
// rank quantile_rank(observed, level) in ascending order, as quantile()
// gives it on a copy of the observed values, without the copy. The ranks
// are found on the values' keys (order_key), 16 bits at a time: a pass
// counts the values under each rank's known leading bits by their next 16
// bits, which fixes 16 more bits of that rank's key and its rank among the
// values that share them; once at most kGather values share them, a last
// pass gathers those and a partial sort finds the rank among them (all
// bits known: the key is the value). An element of a given rank is one
// double whatever the order of the search, except where +0.0 and -0.0 both
// occur: they compare equal, and which of the two a partial sort leaves at
// a rank depends on the sorts made before. Such a column is copied and its
// quantiles taken one after another (quantiles_in_turn), as they always
// were: the same bits either way. ORVANET_ERR_NO_MEMORY when the copy, or
// the counts, cannot be had.
int column_quantiles(int64_t n, int32_t w, int32_t q, const double *x, double *levels, int32_t count) {
  constexpr size_t kDigits = size_t{1} << 16;
  constexpr int32_t kMostGroups = 8;  // ranks' prefixes counted or gathered per pass
  constexpr int64_t kGather = int64_t{1} << 15;
  if (count < 1) return ORVANET_OK;
  const int32_t group_room = std::min(count, kMostGroups);
  auto value = [=](int64_t t) { return x[cells(t, w) + static_cast<size_t>(q)]; };
  Buffer<int64_t> counts(kDigits * static_cast<size_t>(group_room)), rank(static_cast<size_t>(count)),
      size(static_cast<size_t>(count));
  Buffer<uint64_t> prefix(static_cast<size_t>(count));
  Buffer<int32_t> known(static_cast<size_t>(count));
  Buffer<double> gathered(static_cast<size_t>(kGather) * static_cast<size_t>(group_room));
  if (!counts.ok() || !rank.ok() || !size.ok() || !prefix.ok() || !known.ok() || !gathered.ok())
    return ORVANET_ERR_NO_MEMORY;
  int64_t *c0 = counts.get();
  std::memset(c0, 0, kDigits * sizeof(int64_t));
  int64_t observed = 0;
  bool negative_zero = false, positive_zero = false;
  for (int64_t t = 0; t < n; ++t) {
    const double v = value(t);
    if (is_missing(v)) continue;
    ++observed;
    ++c0[order_key(v) >> 48];
    if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
  }
  if (negative_zero && positive_zero) {
    Buffer<double> column(static_cast<size_t>(observed));
    if (!column.ok()) return ORVANET_ERR_NO_MEMORY;
    int64_t m = 0;
    for (int64_t t = 0; t < n; ++t)
      if (!is_missing(value(t))) column[static_cast<size_t>(m++)] = value(t);
    quantiles_in_turn(column.get(), observed, levels, count);
    return ORVANET_OK;
  }
  // Rank i's next 16 bits from the counts c of the values under its prefix:
  // the digit whose running count passes its rank.
  auto descend = [&](int32_t i, const int64_t *c) {
    size_t digit = 0;
    while (rank[i] >= c[digit]) rank[i] -= c[digit++];
    prefix[i] = (prefix[i] << 16) | digit;
    known[i] += 16;
    size[i] = c[digit];
  };
  for (int32_t i = 0; i < count; ++i) {
    rank[i] = quantile_rank(observed, levels[i]);
    prefix[i] = 0;
    known[i] = 0;
    descend(i, c0);
  }
  // The distinct prefixes of the ranks that `wanted` picks, up to group_room.
  uint64_t group_prefix[kMostGroups];
  int32_t group_known[kMostGroups];
  auto gather_groups = [&](auto wanted) {
    int32_t groups = 0;
    for (int32_t i = 0; i < count && groups < group_room; ++i) {
      if (!wanted(i)) continue;
      int32_t g = 0;
      while (g < groups && !(group_prefix[g] == prefix[i] && group_known[g] == known[i])) ++g;
      if (g < groups) continue;
      group_prefix[groups] = prefix[i];
      group_known[groups++] = known[i];
    }
    return groups;
  };
  auto group_of = [&](int32_t groups, int32_t i) {
    for (int32_t g = 0; g < groups; ++g)
      if (group_prefix[g] == prefix[i] && group_known[g] == known[i]) return g;
    return -1;
  };
  // Ranks whose prefix too many values share: 16 bits more.
  auto too_many = [&](int32_t i) { return known[i] < 64 && size[i] > kGather; };
  for (int32_t groups; (groups = gather_groups(too_many)) > 0;) {
    std::memset(c0, 0, kDigits * static_cast<size_t>(groups) * sizeof(int64_t));
    for (int64_t t = 0; t < n; ++t) {
      const double v = value(t);
      if (is_missing(v)) continue;
      const uint64_t k = order_key(v);
      for (int32_t g = 0; g < groups; ++g)
        if ((k >> (64 - group_known[g])) == group_prefix[g]) {
          ++c0[kDigits * static_cast<size_t>(g) + ((k >> (48 - group_known[g])) & 0xFFFF)];
          break;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
      const int32_t g = too_many(i) ? group_of(groups, i) : -1;
      if (g >= 0) descend(i, c0 + kDigits * static_cast<size_t>(g));
    }
  }
  // The rest: the few values under each prefix gathered and partly sorted.
  Buffer<char> done(static_cast<size_t>(count));
  if (!done.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t i = 0; i < count; ++i) {
    done[i] = known[i] == 64;
    if (done[i]) levels[i] = key_value(prefix[i]);
  }
  int64_t filled[kMostGroups];
  for (int32_t groups; (groups = gather_groups([&](int32_t i) { return !done[i]; })) > 0;) {
    for (int32_t g = 0; g < groups; ++g) filled[g] = 0;
    for (int64_t t = 0; t < n; ++t) {
      const double v = value(t);
      if (is_missing(v)) continue;
      const uint64_t k = order_key(v);
      for (int32_t g = 0; g < groups; ++g)
        if ((k >> (64 - group_known[g])) == group_prefix[g]) {
          gathered[static_cast<size_t>(kGather) * g + static_cast<size_t>(filled[g]++)] = v;
          break;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
      const int32_t g = done[i] ? -1 : group_of(groups, i);
      if (g < 0) continue;
      double *u = gathered.get() + static_cast<size_t>(kGather) * g;
      std::nth_element(u, u + rank[i], u + filled[g]);
      levels[i] = u[rank[i]];
      done[i] = 1;
    }
  }
  return ORVANET_OK;
}

}  // namespace

Column column_moments(int64_t n, int32_t d, int32_t q, const double *x) {
  return moments(n, [=](int64_t t) { return x[cells(t, d) + static_cast<size_t>(q)]; });
}

int gaussian_column(const Column &c, int32_t q, int64_t *where) {
  if (c.observed == 0) {
    set_where(where, q);
    return ORVANET_ERR_DIM_MISSING;
  }
  if (std::isfinite(c.variance) && !c.underflows()) return ORVANET_OK;
  set_where(where, q);
  return ORVANET_ERR_RANGE;
}

QuantileBins::QuantileBins(int32_t K) : K_(K), store_(6 * cells(1, K)) {
  cut = store_.get();
  count = cut + K;
  mean = count + K;
  dev = mean + K;
  lo_ = dev + K;
  hi_ = lo_ + K;
}

int QuantileBins::fill_one_column(int64_t n_total, const double *x, int32_t restart, Rng &rng, int64_t *where,
                                  Column *column) {
  *column = column_moments(n_total, 1, 0, x);
  if (column->observed == 0) {
    set_where(where, 0);
    return ORVANET_ERR_DIM_MISSING;
  }
  if (!std::isfinite(column->variance)) return ORVANET_ERR_RANGE;
  return fill(n_total, 1, 0, x, restart, rng);
}

int QuantileBins::fill(int64_t n_total, int32_t w, int32_t q, const double *x, int32_t restart, Rng &rng) {
  const int32_t K = K_;
  // The quantiles of the observed values; missing ones fall in no bin.
  // cut[k] for k = 1..K-1, ascending.
  for (int32_t k = 1; k < K; ++k) cut[k] = restart == 0 ? static_cast<double>(k) / K : rng_uniform(rng);
  if (column_quantiles(n_total, w, q, x, cut + 1, K - 1) != ORVANET_OK) return ORVANET_ERR_NO_MEMORY;
  for (int32_t a = 2; a < K; ++a)
    for (int32_t b = a; b > 1 && cut[b] < cut[b - 1]; --b) std::swap(cut[b], cut[b - 1]);
  auto bin_of = [&](double v) {
    int32_t k = 0;
    while (k + 1 < K && v >= cut[k + 1]) ++k;
    return k;
  };
  for (int32_t k = 0; k < K; ++k) {
    count[k] = mean[k] = dev[k] = 0.0;
    lo_[k] = HUGE_VAL;
    hi_[k] = -HUGE_VAL;
  }
  for (int64_t t = 0; t < n_total; ++t) {
    const double v = x[cells(t, w) + static_cast<size_t>(q)];
    if (is_missing(v)) continue;
    const int32_t k = bin_of(v);
    count[k] = count[k] + 1.0;
    mean[k] = mean[k] + v;
    lo_[k] = std::min(lo_[k], v);
    hi_[k] = std::max(hi_[k], v);
  }
  // A bin's mean stays within its values (see moments), and is found
  // on scaled values where the plain total overflows.
  for (int32_t k = 0; k < K; ++k) {
    if (!(count[k] > 0.0)) {
      mean[k] = k == 0 ? cut[1] : cut[k];
      continue;
    }
    double m = mean[k] / count[k];
    if (!std::isfinite(m)) {
      double scaled = 0.0;
      for (int64_t t = 0; t < n_total; ++t) {
        const double v = x[cells(t, w) + static_cast<size_t>(q)];
        if (!is_missing(v) && bin_of(v) == k) scaled = scaled + v * 0x1p-600;
      }
      m = (scaled / count[k]) * 0x1p600;
    }
    mean[k] = std::min(std::max(m, lo_[k]), hi_[k]);
  }
  for (int64_t t = 0; t < n_total; ++t) {
    const double v = x[cells(t, w) + static_cast<size_t>(q)];
    if (is_missing(v)) continue;
    const int32_t k = bin_of(v);
    const double dx = v - mean[k];
    dev[k] = dev[k] + dx * dx;
  }
  return ORVANET_OK;
}

bool model_valid(const orvanet_model *m) {
  if (m == nullptr || m->init == nullptr || m->pi == nullptr || m->params == nullptr) return false;
  if (m->K < 1 || m->dim < 1) return false;
  if (orvanet_params_size(m->family, m->K, m->dim) == 0) return false;
  if (!finite_nonneg(m->init, cells(1, m->K)) || !finite_nonneg(m->pi, cells(m->K, m->K))) return false;
  return family_of(m->family)->params_valid(m);
}

int64_t family_stats_size(int32_t family, int32_t K, int32_t dim) {
  const Family *f = family_of(family);
  return f != nullptr ? f->stats_size(K, dim) : 0;
}

void family_accumulate(const orvanet_model *m, int32_t n, const double *x, const double *w, const double *centre,
                       double *sums) {
  const Family *f = family_of(m->family);
  if (f != nullptr) f->accumulate(m, n, x, w, centre, sums);
}

int family_mstep(const orvanet_model *m, const double *sums, const double *centre, const double *var_floor,
                 orvanet_model *out) {
  const Family *f = family_of(m->family);
  return f != nullptr ? f->mstep(m, sums, centre, var_floor, out) : ORVANET_ERR_ARGUMENT;
}

}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int64_t orvanet_params_size(int32_t family, int32_t K, int32_t dim) {
  if (K < 1 || dim < 1) return 0;
  const Family *f = family_of(family);
  return f != nullptr ? f->params_size(K, dim) : 0;
}

ORVANET_MODELS_API int32_t orvanet_obs_width(int32_t family, int32_t dim) {
  const Family *f = family_of(family);
  return f != nullptr ? f->obs_width(dim) : 1;
}

ORVANET_MODELS_API int orvanet_log_likelihoods(const orvanet_model *model, int32_t n, const double *x,
                                               double *logp, int64_t *where) {
  if (!model_valid(model) || n < 1 || !x || !logp) return ORVANET_ERR_ARGUMENT;
  return family_of(model->family)->log_likelihoods(model, n, x, logp, where);
}
ORVANET_MODELS_API int orvanet_emission_likelihoods(const orvanet_model *model, int32_t n, const double *x,
                                                    double *emis, double *offsets, int64_t *where) {
  const int status = orvanet_log_likelihoods(model, n, x, emis, where);
  if (status != ORVANET_OK) return status;
  scale_log_rows(n, model->K, emis, offsets);
  return ORVANET_OK;
}

ORVANET_MODELS_API int64_t orvanet_count_missing(int32_t family, int32_t dim, int64_t n, const double *x,
                                                 int64_t *rows_missing) {
  if (orvanet_params_size(family, 1, dim) == 0 || n < 0 || (n > 0 && x == nullptr)) return -1;
  const int32_t w = orvanet_obs_width(family, dim);
  int64_t values = 0, rows = 0;
  for (int64_t t = 0; t < n; ++t) {
    const double *xt = x + cells(t, w);
    int32_t gaps = 0;
    for (int32_t q = 0; q < w; ++q) gaps += is_missing(xt[q]) ? 1 : 0;
    values += gaps;
    rows += gaps == w ? 1 : 0;
  }
  if (rows_missing != nullptr) *rows_missing = rows;
  return values;
}

}  // extern "C"
