// Missing observations (NaN): the log-likelihoods of gaps and of partly
// observed Gaussian rows against the family's formula; the smoothed
// probabilities at a gap against the prediction from both sides, computed
// here by a plain forward and backward pass; Viterbi through gaps against
// enumeration; the recentring rule from far away with gaps against the
// two-pass variance of the observed values; orvanet_count_missing and
// orvanet_sample_masked; and every failure path: a sequence wholly missing,
// a dimension wholly missing, an infinity among gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::bits;
using models_test::cells;
using models_test::for_each_path;
using models_test::likelihood;
using models_test::Model;
using models_test::random_model;
using models_test::same_bits;
using models_test::simulate;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// x with the observations at `rows` wholly missing.
std::vector<double> with_gaps(std::vector<double> x, std::int32_t w, const std::vector<std::int32_t> &rows) {
  for (std::int32_t t : rows)
    for (std::int32_t q = 0; q < w; ++q) x[cells(t, w) + q] = kNaN;
  return x;
}

// A gap is 0 in every state, a partly observed Gaussian row the log of the
// density of its observed dimensions (1e-13 relative against the formula in
// long double, and the same bits as the model of those dimensions alone on
// the row without its gaps); the scaled likelihoods of a gap are a row of
// ones, offset 0.
TEST(Gaps, LogLikelihoods) {
  struct Row {
    const char *name;
    std::int32_t family, dim;
  };
  for (const Row &r : {Row{"gaussian", ORVANET_GAUSSIAN, 1}, Row{"gaussian3d", ORVANET_GAUSSIAN, 3},
                       Row{"poisson", ORVANET_POISSON, 1}, Row{"categorical", ORVANET_CATEGORICAL, 4}}) {
    SCOPED_TRACE(r.name);
    const std::int32_t K = 3, n = 6;
    Model m = random_model(r.family, K, r.dim, 3);
    const std::int32_t w = m.width();
    std::vector<double> x = with_gaps(simulate(m, n, 4).x, w, {0, 3});
    if (w == 3) {
      x[cells(1, w) + 0] = kNaN;  // row 1 keeps dimensions 1 and 2
      x[cells(4, w) + 1] = x[cells(4, w) + 2] = kNaN;  // row 4 keeps dimension 0
    }
    const orvanet_model v = m.view();
    std::vector<double> logp(cells(n, K)), emis(cells(n, K)), offsets(n), plain(cells(n, K));
    ASSERT_EQ(orvanet_log_likelihoods(&v, n, x.data(), logp.data(), nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_emission_likelihoods(&v, n, x.data(), emis.data(), offsets.data(), nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_emission_likelihoods(&v, n, x.data(), plain.data(), nullptr, nullptr), ORVANET_OK);
    for (std::int32_t t = 0; t < n; ++t) {
      for (std::int32_t k = 0; k < K; ++k) {
        const double got = logp[cells(t, K) + k];
        if (t == 0 || t == 3) {
          EXPECT_EQ(bits(got), bits(0.0)) << t;
          EXPECT_EQ(emis[cells(t, K) + k], 1.0) << t;
          EXPECT_EQ(plain[cells(t, K) + k], 1.0) << t;
          EXPECT_EQ(bits(offsets[t]), bits(0.0)) << t;
          continue;
        }
        const long double want = std::log(likelihood(m, x.data() + cells(t, w), k));
        EXPECT_LE(std::fabs(got - want), 1e-13L * std::max(1.0L, std::fabs(want))) << t << " " << k;
      }
    }
    if (w != 3) continue;
    for (const std::vector<std::int32_t> &kept : {std::vector<std::int32_t>{1, 2}, std::vector<std::int32_t>{0}}) {
      const std::int32_t t = kept.size() == 2 ? 1 : 4, dk = static_cast<std::int32_t>(kept.size());
      Model part(ORVANET_GAUSSIAN, K, dk);
      part.init = m.init;
      part.pi = m.pi;
      std::vector<double> row;
      for (std::int32_t k = 0; k < K; ++k)
        for (std::int32_t j = 0; j < dk; ++j) {
          part.mean(k, j) = m.mean(k, kept[j]);
          part.var(k, j) = m.var(k, kept[j]);
        }
      for (std::int32_t q : kept) row.push_back(x[cells(t, w) + q]);
      const orvanet_model pv = part.view();
      std::vector<double> want(cells(1, K));
      ASSERT_EQ(orvanet_log_likelihoods(&pv, 1, row.data(), want.data(), nullptr), ORVANET_OK);
      EXPECT_TRUE(same_bits(std::vector<double>(logp.begin() + cells(t, K), logp.begin() + cells(t + 1, K)), want))
          << "row " << t;
    }
  }
}

// Plain forward and backward passes in long double, each row normalised:
// a[t] = P(state at t | observations 0..t), b[t] the backward messages
// (scaled), p[t] = P(state at t | observations 0..t-1), from the
// likelihoods of models_test::likelihood (1 at a gap).
struct PlainPasses {
  std::vector<long double> a, b, p;
};

PlainPasses plain_passes(Model &m, std::int32_t n, const std::vector<double> &x) {
  const std::int32_t K = m.K, w = m.width();
  PlainPasses r{std::vector<long double>(cells(n, K)), std::vector<long double>(cells(n, K)),
                std::vector<long double>(cells(n, K))};
  for (std::int32_t t = 0; t < n; ++t) {
    long double z = 0.0L;
    for (std::int32_t j = 0; j < K; ++j) {
      long double pred = 0.0L;
      if (t == 0) {
        pred = m.init[j];
      } else {
        for (std::int32_t i = 0; i < K; ++i) pred += r.a[cells(t - 1, K) + i] * m.pi[cells(i, K) + j];
      }
      r.p[cells(t, K) + j] = pred;
      r.a[cells(t, K) + j] = pred * likelihood(m, x.data() + cells(t, w), j);
      z += r.a[cells(t, K) + j];
    }
    for (std::int32_t j = 0; j < K; ++j) r.a[cells(t, K) + j] /= z;
  }
  for (std::int32_t j = 0; j < K; ++j) r.b[cells(n - 1, K) + j] = 1.0L;
  for (std::int32_t t = n - 2; t >= 0; --t) {
    long double z = 0.0L;
    for (std::int32_t i = 0; i < K; ++i) {
      long double s = 0.0L;
      for (std::int32_t j = 0; j < K; ++j)
        s += m.pi[cells(i, K) + j] * likelihood(m, x.data() + cells(t + 1, w), j) * r.b[cells(t + 1, K) + j];
      r.b[cells(t, K) + i] = s;
      z += s;
    }
    for (std::int32_t i = 0; i < K; ++i) r.b[cells(t, K) + i] /= z;
  }
  return r;
}

// At a gap the smoothed probabilities are the forward prediction times the
// backward message, normalised: the chain's prediction from both sides; the
// prediction there is the forward one, and filtering leaves it as it is.
// Gaps at the start, in a run, alone and at the end; one row of the
// two-dimensional case is partly observed. 1e-12 against the plain passes.
TEST(Gaps, SmoothedAtAGapIsThePredictionFromBothSides) {
  for (std::int32_t dim : {1, 2}) {
    SCOPED_TRACE(dim);
    const std::int32_t K = 3, n = 40;
    Model m = random_model(ORVANET_GAUSSIAN, K, dim, 8);
    const std::vector<std::int32_t> gaps = {0, 10, 11, 12, 13, 14, 20, 39};
    std::vector<double> x = with_gaps(simulate(m, n, 9).x, dim, gaps);
    if (dim == 2) x[cells(25, 2)] = kNaN;
    const orvanet_model v = m.view();
    std::vector<double> emis(cells(n, K)), offsets(n), f(cells(n, K)), g(cells(n, K)), tau(cells(n, K));
    ASSERT_EQ(orvanet_emission_likelihoods(&v, n, x.data(), emis.data(), offsets.data(), nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_smooth(n, K, emis.data(), m.init.data(), m.pi.data(), f.data(), g.data(), tau.data(), nullptr,
                             nullptr, nullptr),
              ORVANET_OK);
    const PlainPasses ref = plain_passes(m, n, x);
    for (std::int32_t t = 0; t < n; ++t) {
      long double z = 0.0L;
      for (std::int32_t j = 0; j < K; ++j) z += ref.p[cells(t, K) + j] * ref.b[cells(t, K) + j] *
                                                likelihood(m, x.data() + cells(t, dim), j);
      for (std::int32_t j = 0; j < K; ++j) {
        const std::size_t i = cells(t, K) + j;
        const long double want = ref.p[i] * ref.b[i] * likelihood(m, x.data() + cells(t, dim), j) / z;
        EXPECT_NEAR(tau[i], static_cast<double>(want), 1e-12) << "t " << t << " state " << j;
      }
    }
    for (std::int32_t t : gaps) {
      long double z = 0.0L;
      for (std::int32_t j = 0; j < K; ++j) z += ref.p[cells(t, K) + j] * ref.b[cells(t, K) + j];
      for (std::int32_t j = 0; j < K; ++j) {
        const std::size_t i = cells(t, K) + j;
        EXPECT_NEAR(tau[i], static_cast<double>(ref.p[i] * ref.b[i] / z), 1e-12) << "gap " << t;
        EXPECT_NEAR(g[i], static_cast<double>(ref.p[i]), 1e-12) << "gap " << t;
        EXPECT_NEAR(f[i], g[i], 1e-15) << "gap " << t;
      }
    }
  }
}

// Viterbi decoding through gaps, from the log-likelihoods of a model: the
// most probable path and its log-probability by enumerating every path
// (a gap adds nothing to a path's log-weight), for each family.
TEST(Gaps, ViterbiThroughGaps) {
  for (std::int32_t family : {ORVANET_GAUSSIAN, ORVANET_POISSON, ORVANET_CATEGORICAL}) {
    SCOPED_TRACE(family);
    const std::int32_t K = 3, n = 7, dim = family == ORVANET_CATEGORICAL ? 3 : 1;
    Model m = random_model(family, K, dim, 12);
    const std::vector<double> x = with_gaps(simulate(m, n, 13).x, 1, {0, 2, 3, 6});
    const orvanet_model v = m.view();
    std::vector<double> logp(cells(n, K)), log_init(K), log_pi(cells(K, K));
    ASSERT_EQ(orvanet_log_likelihoods(&v, n, x.data(), logp.data(), nullptr), ORVANET_OK);
    for (std::int32_t k = 0; k < K; ++k) log_init[k] = std::log(m.init[k]);
    for (std::size_t c = 0; c < cells(K, K); ++c) log_pi[c] = std::log(m.pi[c]);
    std::vector<std::int32_t> path(n);
    double log_prob = 0.0;
    ASSERT_EQ(orvanet_viterbi_log(n, K, logp.data(), log_init.data(), log_pi.data(), path.data(), &log_prob, nullptr),
              ORVANET_OK);
    long double best = -HUGE_VALL;
    std::vector<std::int32_t> best_path;
    for_each_path(n, K, [&](const std::vector<std::int32_t> &s) {
      long double lw = std::log(static_cast<long double>(m.init[s[0]]) * likelihood(m, x.data(), s[0]));
      for (std::int32_t t = 1; t < n; ++t)
        lw += std::log(static_cast<long double>(m.pi[cells(s[t - 1], K) + s[t]]) * likelihood(m, x.data() + t, s[t]));
      if (lw > best) {
        best = lw;
        best_path = s;
      }
    });
    EXPECT_EQ(path, best_path);
    EXPECT_NEAR(log_prob, static_cast<double>(best), 1e-12 * std::fabs(static_cast<double>(best)));
  }
  // A sticky chain stays in its state through a long gap between two
  // stretches of that state.
  Model m(ORVANET_GAUSSIAN, 2, 1);
  m.init = {0.5, 0.5};
  m.pi = {0.95, 0.05, 0.05, 0.95};
  m.params = {-5.0, 5.0, 1.0, 1.0};
  std::vector<double> x = {5.1, 4.8, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 5.3, 4.9, -5.0};
  const std::int32_t n = static_cast<std::int32_t>(x.size());
  const orvanet_model v = m.view();
  std::vector<double> logp(cells(n, 2));
  ASSERT_EQ(orvanet_log_likelihoods(&v, n, x.data(), logp.data(), nullptr), ORVANET_OK);
  const double li[2] = {std::log(0.5), std::log(0.5)};
  const double lp[4] = {std::log(0.95), std::log(0.05), std::log(0.05), std::log(0.95)};
  std::vector<std::int32_t> path(n);
  double log_prob = 0.0;
  ASSERT_EQ(orvanet_viterbi_log(n, 2, logp.data(), li, lp, path.data(), &log_prob, nullptr), ORVANET_OK);
  EXPECT_EQ(path, (std::vector<std::int32_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
}

// The recentring rule with gaps, from a start 1e8 away: one E-step and
// M-step by the rule give the two-pass mean and variance of the observed
// values (one state: weight 1 at each observed position), computed here in
// long double, to 1e-13 relative; the weights W count the observed values.
TEST(Gaps, RecentringFromFarAway) {
  Model unit(ORVANET_GAUSSIAN, 1, 2);
  unit.init = {1.0};
  unit.pi = {1.0};
  unit.params = {0.0, 3.0, 1.0, 4.0};
  const std::int32_t n = 20000;
  std::vector<double> x = simulate(unit, n, 31).x;
  models_test::SplitMix64 g{32};
  for (double &value : x)
    if (g.unit() < 0.1) value = kNaN;
  Model m = unit;
  m.params = {-1e8, 2e8, 1.0, 1.0};
  orvanet_model v = m.view();
  const double floors[2] = {1e-12, 1e-12};
  const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, 1, 2));
  std::vector<double> st(ns), centre(2);
  ASSERT_EQ(orvanet_estep(&v, n, x.data(), st.data(), nullptr), ORVANET_OK);
  const double *about = nullptr;
  int passes = 0;
  for (; passes < ORVANET_RECENTRE_PASSES; ++passes) {
    std::int32_t needed = 0;
    ASSERT_EQ(orvanet_recentre(&v, st.data(), about, floors, centre.data(), &needed), ORVANET_OK);
    if (needed == 0) break;
    about = centre.data();
    ASSERT_EQ(orvanet_estep_centred(&v, n, x.data(), about, st.data(), nullptr), ORVANET_OK);
  }
  EXPECT_GT(passes, 0);
  EXPECT_LT(passes, ORVANET_RECENTRE_PASSES);
  Model out = m;
  orvanet_model o = out.view();
  ASSERT_EQ(orvanet_mstep(&v, st.data(), about, floors, &o), ORVANET_OK);
  const std::size_t weights = 2 + 1 + 1 + 1 + 2 * 2;
  for (std::int32_t q = 0; q < 2; ++q) {
    long double count = 0.0L, sum = 0.0L, ss = 0.0L;
    for (std::int32_t t = 0; t < n; ++t) {
      const double value = x[cells(t, 2) + q];
      if (std::isnan(value)) continue;
      count += 1.0L;
      sum += value;
    }
    const long double mean = sum / count;
    for (std::int32_t t = 0; t < n; ++t) {
      const double value = x[cells(t, 2) + q];
      if (!std::isnan(value)) ss += (value - mean) * (value - mean);
    }
    const long double var = ss / count;
    EXPECT_EQ(st[weights + q], static_cast<double>(count)) << q;
    EXPECT_LE(std::fabs(out.mean(0, q) - mean), 1e-13L * std::sqrt(var)) << q;
    EXPECT_LE(std::fabs(out.var(0, q) - var), 1e-13L * var) << q;
  }
  EXPECT_EQ(st[2 + 1], static_cast<double>(n));  // the chain's occupancy counts every position
}

// The weights W of a dimension without gaps are the chain's occupancy, bit
// for bit, when other dimensions of the same rows have gaps; those of a
// dimension with gaps are smaller.
TEST(Gaps, WeightsOfAWhollyObservedDimension) {
  const std::int32_t K = 3, d = 3, n = 500;
  Model m = random_model(ORVANET_GAUSSIAN, K, d, 80);
  std::vector<double> x = simulate(m, n, 81).x;
  models_test::SplitMix64 g{82};
  for (std::int32_t t = 0; t < n; ++t)
    for (std::int32_t q = 1; q < d; ++q)
      if (g.unit() < 0.2) x[cells(t, d) + q] = kNaN;
  const orvanet_model v = m.view();
  std::vector<double> st(static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, K, d)));
  ASSERT_EQ(orvanet_estep(&v, n, x.data(), st.data(), nullptr), ORVANET_OK);
  const std::size_t occ = 2 + K, weights = 2 + 2 * K + K * K + 2 * cells(K, d);
  for (std::int32_t k = 0; k < K; ++k) {
    EXPECT_EQ(bits(st[weights + cells(k, d)]), bits(st[occ + k])) << k;
    for (std::int32_t q = 1; q < d; ++q) EXPECT_LT(st[weights + cells(k, d) + q], st[occ + k]) << k << " " << q;
  }
}

TEST(Gaps, CountMissing) {
  struct Row {
    const char *name;
    std::int32_t family, dim;
    std::vector<double> x;
    std::int64_t values, rows;
  };
  const Row rows[] = {
      {"none", ORVANET_POISSON, 1, {1, 2, 3}, 0, 0},
      {"poisson", ORVANET_POISSON, 1, {kNaN, 2, kNaN}, 2, 2},
      {"categorical, an infinity is no gap", ORVANET_CATEGORICAL, 3, {kNaN, kInf, 1}, 1, 1},
      {"gaussian 2d: a partial row and a whole one", ORVANET_GAUSSIAN, 2, {kNaN, 1, kNaN, kNaN, 2, 3}, 3, 1},
      {"empty", ORVANET_GAUSSIAN, 2, {}, 0, 0},
  };
  for (const Row &r : rows) {
    const std::int64_t n = static_cast<std::int64_t>(r.x.size()) / orvanet_obs_width(r.family, r.dim);
    std::int64_t whole = -1;
    EXPECT_EQ(orvanet_count_missing(r.family, r.dim, n, r.x.data(), &whole), r.values) << r.name;
    EXPECT_EQ(whole, r.rows) << r.name;
    EXPECT_EQ(orvanet_count_missing(r.family, r.dim, n, r.x.data(), nullptr), r.values) << r.name;
  }
  const double x[2] = {1.0, kNaN};
  std::int64_t whole = -7;
  for (const Row &bad : {Row{"unknown family", 9, 1, {}, 0, 0}, Row{"dim 0", ORVANET_GAUSSIAN, 0, {}, 0, 0},
                         Row{"poisson dim 2", ORVANET_POISSON, 2, {}, 0, 0}})
    EXPECT_EQ(orvanet_count_missing(bad.family, bad.dim, 2, x, &whole), -1) << bad.name;
  EXPECT_EQ(orvanet_count_missing(ORVANET_POISSON, 1, -1, x, &whole), -1);
  EXPECT_EQ(orvanet_count_missing(ORVANET_POISSON, 1, 2, nullptr, &whole), -1);
  EXPECT_EQ(whole, -7);
}

// orvanet_sample_masked: NaN where the mask says, and elsewhere the bits of
// orvanet_sample, states included; a NULL mask is orvanet_sample. The mask
// has the shape of x, so a Gaussian row may lose one dimension.
TEST(Gaps, SampleMasked) {
  for (std::int32_t family : {ORVANET_GAUSSIAN, ORVANET_POISSON, ORVANET_CATEGORICAL}) {
    SCOPED_TRACE(family);
    Model m = random_model(family, 3, family == ORVANET_POISSON ? 1 : 2, 40);
    const orvanet_model v = m.view();
    const std::int32_t n = 300, w = m.width();
    std::vector<double> plain(cells(n, w)), masked(plain.size()), unmasked(plain.size());
    std::vector<std::int32_t> s1(n), s2(n), s3(n), mask(plain.size());
    models_test::SplitMix64 g{41};
    for (std::int32_t &b : mask) b = g.unit() < 0.2 ? (g.unit() < 0.5 ? 1 : -3) : 0;
    ASSERT_EQ(orvanet_sample(&v, n, 5, plain.data(), s1.data()), ORVANET_OK);
    ASSERT_EQ(orvanet_sample_masked(&v, n, 5, mask.data(), masked.data(), s2.data()), ORVANET_OK);
    ASSERT_EQ(orvanet_sample_masked(&v, n, 5, nullptr, unmasked.data(), s3.data()), ORVANET_OK);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(s1, s3);
    EXPECT_TRUE(same_bits(unmasked, plain));
    std::int64_t gaps = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (mask[i] != 0) {
        EXPECT_TRUE(std::isnan(masked[i])) << i;
        ++gaps;
      } else {
        EXPECT_EQ(bits(masked[i]), bits(plain[i])) << i;
      }
    }
    EXPECT_EQ(orvanet_count_missing(family, m.dim, n, masked.data(), nullptr), gaps);
  }
  Model m = random_model(ORVANET_POISSON, 2, 1, 1);
  const orvanet_model v = m.view();
  std::vector<double> x(4);
  std::vector<std::int32_t> states(4), mask(4, 1);
  EXPECT_EQ(orvanet_sample_masked(&v, 0, 1, mask.data(), x.data(), states.data()), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_sample_masked(&v, 4, 1, mask.data(), nullptr, states.data()), ORVANET_ERR_ARGUMENT);
}

// A sequence wholly missing is refused before any E-step, with its index,
// by every function that takes sequences (a partly observed Gaussian row is
// observed); a dimension wholly missing by the starts and the floors, with
// the dimension.
TEST(Gaps, WhollyMissingSequence) {
  for (std::int32_t family : {ORVANET_GAUSSIAN, ORVANET_POISSON, ORVANET_CATEGORICAL}) {
    SCOPED_TRACE(family);
    const std::int32_t dim = family == ORVANET_POISSON ? 1 : 2, K = 2;
    Model m = random_model(family, K, dim, 50);
    const std::int32_t w = m.width();
    const std::int32_t lengths[3] = {5, 3, 4};
    std::vector<double> x = with_gaps(simulate(m, 12, 51).x, w, {5, 6, 7});
    if (family == ORVANET_GAUSSIAN) x[cells(8, w)] = kNaN;  // sequence 2 starts with a partial row
    const orvanet_model v = m.view();
    const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(family, K, dim));
    std::vector<double> st(3 * ns), centre(cells(K, dim), 0.0);
    std::int64_t where = -1;
    std::int32_t failed = -1;
    EXPECT_EQ(orvanet_estep_many(&v, 3, lengths, x.data(), st.data(), &where, &failed), ORVANET_ERR_ALL_MISSING);
    EXPECT_EQ(where, 1);
    EXPECT_EQ(failed, 1);
    where = -1;
    failed = -1;
    EXPECT_EQ(orvanet_estep_many_centred(&v, 3, lengths, x.data(), centre.data(), st.data(), &where, &failed),
              ORVANET_ERR_ALL_MISSING);
    EXPECT_EQ(where, 1);
    EXPECT_EQ(failed, 1);
    where = -1;
    EXPECT_EQ(orvanet_estep(&v, 3, x.data() + cells(5, w), st.data(), &where), ORVANET_ERR_ALL_MISSING);
    EXPECT_EQ(where, 0);
    EXPECT_EQ(orvanet_estep_centred(&v, 3, x.data() + cells(5, w), centre.data(), st.data(), nullptr),
              ORVANET_ERR_ALL_MISSING);
    // The sequences on either side are fine alone.
    EXPECT_EQ(orvanet_estep(&v, 5, x.data(), st.data(), nullptr), ORVANET_OK);
    EXPECT_EQ(orvanet_estep(&v, 4, x.data() + cells(8, w), st.data(), nullptr), ORVANET_OK);
    Model out(family, K, dim);
    orvanet_model o = out.view();
    const orvanet_fit_options opt = {2, 10, 1e-8, 1, -1.0};
    where = -1;
    EXPECT_EQ(orvanet_fit(&o, 3, lengths, x.data(), &opt, nullptr, nullptr, nullptr, &where),
              ORVANET_ERR_ALL_MISSING);
    EXPECT_EQ(where, 1);
    EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_ALL_MISSING), orvanet_status_text(-1));
  }
}

TEST(Gaps, WhollyMissingDimension) {
  // Gaussian: dimension 1 never observed, though every row has dimension 0.
  Model m = random_model(ORVANET_GAUSSIAN, 2, 2, 60);
  std::vector<double> x = simulate(m, 10, 61).x;
  for (std::int32_t t = 0; t < 10; ++t) x[cells(t, 2) + 1] = kNaN;
  Model out(ORVANET_GAUSSIAN, 2, 2);
  orvanet_model o = out.view();
  std::int64_t where = -1;
  EXPECT_EQ(orvanet_init_model(&o, 10, x.data(), 1, 0, &where), ORVANET_ERR_DIM_MISSING);
  EXPECT_EQ(where, 1);
  std::vector<double> floors(2);
  where = -1;
  EXPECT_EQ(orvanet_default_var_floor(10, 2, x.data(), floors.data(), &where), ORVANET_ERR_DIM_MISSING);
  EXPECT_EQ(where, 1);
  const std::int32_t length = 10;
  for (double var_floor : {-1.0, 0.01}) {
    const orvanet_fit_options opt = {1, 10, 1e-8, 1, var_floor};
    where = -1;
    EXPECT_EQ(orvanet_fit(&o, 1, &length, x.data(), &opt, nullptr, nullptr, nullptr, &where), ORVANET_ERR_DIM_MISSING)
        << var_floor;
    EXPECT_EQ(where, 1) << var_floor;
  }
  // The one-dimensional families: everything missing, dimension 0.
  for (std::int32_t family : {ORVANET_POISSON, ORVANET_CATEGORICAL}) {
    Model start(family, 2, family == ORVANET_POISSON ? 1 : 3);
    orvanet_model sv = start.view();
    const std::vector<double> gaps(5, kNaN);
    where = -1;
    EXPECT_EQ(orvanet_init_model(&sv, 5, gaps.data(), 1, 0, &where), ORVANET_ERR_DIM_MISSING) << family;
    EXPECT_EQ(where, 0) << family;
  }
  EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_DIM_MISSING), orvanet_status_text(-1));
}

// Starts skip the gaps: the start from data with gaps is the start from the
// observed values alone (the same bits), for every family and restart.
TEST(Gaps, StartsSkipGaps) {
  for (std::int32_t family : {ORVANET_GAUSSIAN, ORVANET_POISSON, ORVANET_CATEGORICAL}) {
    SCOPED_TRACE(family);
    Model m = random_model(family, 3, family == ORVANET_CATEGORICAL ? 4 : 1, 70);
    const std::vector<double> observed = simulate(m, 200, 71).x;
    std::vector<double> gappy;
    for (std::size_t t = 0; t < observed.size(); ++t) {
      if (t % 7 == 3) gappy.push_back(kNaN);
      gappy.push_back(observed[t]);
    }
    for (std::int32_t restart : {0, 1, 2}) {
      Model a(family, 3, m.dim), b(family, 3, m.dim);
      orvanet_model av = a.view(), bv = b.view();
      ASSERT_EQ(orvanet_init_model(&av, 200, observed.data(), 9, restart, nullptr), ORVANET_OK);
      ASSERT_EQ(orvanet_init_model(&bv, static_cast<std::int64_t>(gappy.size()), gappy.data(), 9, restart, nullptr),
                ORVANET_OK);
      EXPECT_TRUE(same_bits(a.params, b.params)) << restart;
      EXPECT_TRUE(same_bits(a.pi, b.pi)) << restart;
    }
  }
}

}  // namespace
