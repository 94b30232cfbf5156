// The E-step: statistics of tiny chains against exact posteriors obtained by
// enumerating every state path, for each family, and with gaps (the M-step
// from them too, against its formulas); left-to-right chains
// (structural zeros in pi) without NaN; a state that loses all its weight;
// the statistics of several sequences added in sequence order whatever the
// order in which their E-steps ran; orvanet_estep_many against one E-step
// per sequence; the log-likelihood against orvanet_loglik_scaled; the
// chain's statistics of long sequences against the entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "models_test.h"
#include "orvanet.h"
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

// The statistics of one sequence by enumeration, laid out as the library's:
// the family's sums skip missing (NaN) values, and its weights W sum the
// posteriors of the positions where each value is observed.
std::vector<long double> enumerated_stats(Model &m, std::int32_t n, const std::vector<double> &x) {
  const std::int32_t K = m.K, w = m.width();
  std::vector<long double> e(cells(n, K));
  for (std::int32_t t = 0; t < n; ++t)
    for (std::int32_t k = 0; k < K; ++k) e[cells(t, K) + k] = likelihood(m, x.data() + cells(t, w), k);
  std::vector<long double> gamma(cells(n, K), 0.0L), xi(cells(K, K), 0.0L);
  long double total = 0.0L;
  for_each_path(n, K, [&](const std::vector<std::int32_t> &s) {
    long double weight = static_cast<long double>(m.init[s[0]]) * e[s[0]];
    for (std::int32_t t = 1; t < n; ++t) weight *= m.pi[cells(s[t - 1], K) + s[t]] * e[cells(t, K) + s[t]];
    total += weight;
    for (std::int32_t t = 0; t < n; ++t) gamma[cells(t, K) + s[t]] += weight;
    for (std::int32_t t = 0; t + 1 < n; ++t) xi[cells(s[t], K) + s[t + 1]] += weight;
  });
  for (auto &v : gamma) v /= total;
  for (auto &v : xi) v /= total;

  std::vector<long double> st(static_cast<std::size_t>(orvanet_stats_size(m.family, K, m.dim)), 0.0L);
  st[0] = std::log(total);
  st[1] = 1.0L;
  const std::size_t first = 2, occ = first + K, trans = occ + K, fam = trans + cells(K, K);
  const std::size_t weights = fam + (m.family == ORVANET_GAUSSIAN ? 2 * cells(K, m.dim)
                                     : m.family == ORVANET_POISSON ? cells(1, K) : cells(K, m.dim));
  const std::int32_t per_state = m.family == ORVANET_GAUSSIAN ? m.dim : 1;
  for (std::int32_t k = 0; k < K; ++k) st[first + k] = gamma[k];
  for (std::int32_t t = 0; t < n; ++t)
    for (std::int32_t k = 0; k < K; ++k) st[occ + k] += gamma[cells(t, K) + k];
  for (std::size_t c = 0; c < cells(K, K); ++c) st[trans + c] = xi[c];
  for (std::int32_t t = 0; t < n; ++t) {
    const double *xt = x.data() + cells(t, w);
    for (std::int32_t k = 0; k < K; ++k) {
      const long double g = gamma[cells(t, K) + k];
      for (std::int32_t q = 0; q < per_state; ++q)
        if (!std::isnan(xt[q])) st[weights + cells(k, per_state) + q] += g;
      if (m.family == ORVANET_GAUSSIAN) {
        for (std::int32_t q = 0; q < m.dim; ++q) {
          if (std::isnan(xt[q])) continue;
          const long double dx = static_cast<long double>(xt[q]) - m.mean(k, q);
          st[fam + cells(k, m.dim) + q] += g * dx;
          st[fam + cells(K, m.dim) + cells(k, m.dim) + q] += g * dx * dx;
        }
      } else if (std::isnan(xt[0])) {
      } else if (m.family == ORVANET_POISSON) {
        st[fam + k] += g * xt[0];
      } else {
        st[fam + cells(k, m.dim) + static_cast<std::size_t>(xt[0])] += g;
      }
    }
  }
  return st;
}

std::vector<double> estep(Model &m, std::int32_t n, const std::vector<double> &x) {
  std::vector<double> st(static_cast<std::size_t>(orvanet_stats_size(m.family, m.K, m.dim)), -1.0);
  const orvanet_model v = m.view();
  EXPECT_EQ(orvanet_estep(&v, n, x.data(), st.data(), nullptr), ORVANET_OK);
  return st;
}

// Within 1e-12, relative to the size of the value (absolute below 1).
void expect_close(const std::vector<double> &got, const std::vector<long double> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const long double tol = 1e-12L * std::max(1.0L, std::fabs(want[i]));
    EXPECT_LE(std::fabs(static_cast<long double>(got[i]) - want[i]), tol)
        << "statistic " << i << ": " << got[i] << " against " << static_cast<double>(want[i]);
  }
}

struct Family {
  const char *name;
  std::int32_t family, dim;
};

const Family kFamilies[] = {{"gaussian", ORVANET_GAUSSIAN, 1},
                            {"gaussian2d", ORVANET_GAUSSIAN, 2},
                            {"poisson", ORVANET_POISSON, 1},
                            {"categorical", ORVANET_CATEGORICAL, 3}};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

class EstepEnumeration : public ::testing::TestWithParam<Family> {};

TEST_P(EstepEnumeration, TinyChains) {
  const Family f = GetParam();
  for (std::int32_t K = 1; K <= 3; ++K) {
    for (std::int32_t n : {1, 2, 3, 6}) {
      SCOPED_TRACE("K=" + std::to_string(K) + " n=" + std::to_string(n));
      Model m = random_model(f.family, K, f.dim, 100 * K + n);
      // Data from another model of the family, so that the states explain
      // it unevenly.
      Model other = random_model(f.family, K, f.dim, 7 + K + n);
      const std::vector<double> x = simulate(other, n, 11 * n + K).x;
      expect_close(estep(m, n, x), enumerated_stats(m, n, x));
    }
  }
}

// The M-step of the statistics `st` (the reference's, in long double):
// init and pi from the first row and the transitions, each family's
// parameters from its sums and weights W, a zero W keeping the old values.
std::vector<long double> reference_mstep(Model &m, const std::vector<long double> &st, double var_floor) {
  const std::int32_t K = m.K, d = m.dim;
  const std::size_t first = 2, trans = 2 + 2 * cells(1, K), fam = trans + cells(K, K);
  std::vector<long double> out;
  long double total = 0.0L;
  for (std::int32_t k = 0; k < K; ++k) total += st[first + k];
  for (std::int32_t k = 0; k < K; ++k) out.push_back(st[first + k] / total);
  for (std::int32_t j = 0; j < K; ++j) {
    long double row = 0.0L;
    for (std::int32_t i = 0; i < K; ++i) row += st[trans + cells(j, K) + i];
    for (std::int32_t i = 0; i < K; ++i)
      out.push_back(row > 0.0L ? st[trans + cells(j, K) + i] / row : m.pi[cells(j, K) + i]);
  }
  if (m.family == ORVANET_GAUSSIAN) {
    const std::size_t kd = cells(K, d);
    std::vector<long double> means(kd), vars(kd);
    for (std::size_t i = 0; i < kd; ++i) {
      const long double W = st[fam + 2 * kd + i];
      if (!(W > 0.0L)) {
        means[i] = m.params[i];
        vars[i] = m.params[kd + i];
        continue;
      }
      const long double a = st[fam + i] / W;
      means[i] = m.params[i] + a;
      vars[i] = std::max(st[fam + kd + i] / W - a * a, static_cast<long double>(var_floor));
    }
    out.insert(out.end(), means.begin(), means.end());
    out.insert(out.end(), vars.begin(), vars.end());
  } else {
    const std::size_t sums = m.family == ORVANET_POISSON ? cells(1, K) : cells(K, d);
    for (std::int32_t k = 0; k < K; ++k) {
      const long double W = st[fam + sums + k];
      const std::int32_t per = m.family == ORVANET_POISSON ? 1 : d;
      for (std::int32_t s = 0; s < per; ++s) {
        const std::size_t i = cells(k, per) + s;
        out.push_back(W > 0.0L ? st[fam + i] / W : m.params[i]);
      }
    }
  }
  return out;
}

// With gaps: wholly missing observations at the start, in a run and at the
// end, and (two dimensions) rows missing one dimension. The E-step's
// statistics and the M-step taken from them against the enumeration, its
// weights of the observed values and the M-step written out above, to
// 1e-12 relative.
TEST_P(EstepEnumeration, TinyChainsWithGaps) {
  const Family f = GetParam();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::int32_t K = 1; K <= 3; ++K) {
    for (const std::vector<std::int32_t> &gaps : {std::vector<std::int32_t>{0}, std::vector<std::int32_t>{1, 2, 6},
                                                   std::vector<std::int32_t>{3, 4, 5}}) {
      const std::int32_t n = 7;
      SCOPED_TRACE("K=" + std::to_string(K) + " first gap " + std::to_string(gaps[0]));
      Model m = random_model(f.family, K, f.dim, 300 * K + gaps[0]);
      Model other = random_model(f.family, K, f.dim, 17 + K);
      std::vector<double> x = simulate(other, n, 5 * K + gaps.size()).x;
      const std::int32_t w = m.width();
      for (std::int32_t t : gaps)
        for (std::int32_t q = 0; q < w; ++q) x[cells(t, w) + q] = nan;
      if (w == 2) {
        x[cells(gaps.back() == 6 ? 3 : 1, w)] = nan;  // dimension 0 of one row
        x[cells(gaps.back() == 6 ? 4 : 2, w) + 1] = nan;  // dimension 1 of another
      }
      const std::vector<double> st = estep(m, n, x);
      const std::vector<long double> want = enumerated_stats(m, n, x);
      expect_close(st, want);

      Model out(f.family, K, f.dim);
      orvanet_model v = m.view(), o = out.view();
      const std::vector<double> floors(static_cast<std::size_t>(f.dim), 1e-3);
      ASSERT_EQ(orvanet_mstep(&v, st.data(), nullptr, f.family == ORVANET_GAUSSIAN ? floors.data() : nullptr, &o),
                ORVANET_OK);
      std::vector<double> got(out.init);
      got.insert(got.end(), out.pi.begin(), out.pi.end());
      got.insert(got.end(), out.params.begin(), out.params.end());
      expect_close(got, reference_mstep(m, want, 1e-3));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, EstepEnumeration, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family> &i) { return i.param.name; });

// A left-to-right chain: states that cannot be occupied yet (or any more)
// give the 0/0 terms of the transition sums, which count as 0. No NaN, an
// exact zero wherever pi is zero, and the enumeration's values elsewhere;
// the M-step keeps the zeros of pi, over several iterations.
TEST(EstepStructuralZeros, LeftToRightChain) {
  Model m = random_model(ORVANET_POISSON, 3, 1, 5);
  m.init = {1.0, 0.0, 0.0};
  m.pi = {0.7, 0.3, 0.0, 0.0, 0.6, 0.4, 0.0, 0.0, 1.0};
  m.rate(0) = 1.0;
  m.rate(1) = 4.0;
  m.rate(2) = 9.0;
  const std::vector<double> x = {0, 2, 1, 5, 3, 8, 11, 9};
  const std::int32_t n = static_cast<std::int32_t>(x.size());
  std::vector<double> st = estep(m, n, x);
  for (double v : st) EXPECT_FALSE(std::isnan(v));
  expect_close(st, enumerated_stats(m, n, x));
  const std::size_t trans = 2 + 2 * 3;
  for (std::size_t c = 0; c < 9; ++c)
    if (m.pi[c] == 0.0) EXPECT_EQ(bits(st[trans + c]), bits(0.0)) << c;

  for (int iter = 0; iter < 5; ++iter) {
    orvanet_model v = m.view();
    ASSERT_EQ(orvanet_mstep(&v, st.data(), nullptr, nullptr, &v), ORVANET_OK);
    for (double p : m.pi) EXPECT_FALSE(std::isnan(p));
    EXPECT_EQ(m.pi[2], 0.0);
    EXPECT_EQ(m.pi[3], 0.0);
    EXPECT_EQ(m.pi[6], 0.0);
    EXPECT_EQ(m.pi[7], 0.0);
    EXPECT_EQ(m.init[1], 0.0);
    st = estep(m, n, x);
  }
}

// A state far from all the data gets a likelihood that underflows to zero
// in every row: its occupancy is exactly zero. The M-step keeps its
// emission parameters and its row of pi, nothing becomes NaN, transitions
// into it vanish, and the next E-steps (where it now cannot be reached:
// 0/0 terms) stay finite.
TEST(EstepStructuralZeros, StateThatLosesAllWeight) {
  Model m(ORVANET_GAUSSIAN, 3, 1);
  m.init = {0.4, 0.3, 0.3};
  m.pi = {0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.2, 0.2, 0.6};
  m.mean(0) = -1.0;
  m.mean(1) = 1.0;
  m.mean(2) = 1e6;
  for (std::int32_t k = 0; k < 3; ++k) m.var(k) = 1.0;
  Model truth = m;
  truth.mean(2) = 0.0;
  const std::vector<double> x = simulate(truth, 200, 4).x;
  std::vector<double> st = estep(m, 200, x);
  const std::size_t occ = 2 + 3, first = 2;
  EXPECT_EQ(st[occ + 2], 0.0);
  EXPECT_EQ(st[first + 2], 0.0);
  for (int iter = 0; iter < 5; ++iter) {
    const std::vector<double> row2(m.pi.begin() + 6, m.pi.end());
    orvanet_model v = m.view();
    const double floor = 1e-6;
    ASSERT_EQ(orvanet_mstep(&v, st.data(), nullptr, &floor, &v), ORVANET_OK);
    EXPECT_EQ(m.mean(2), 1e6);
    EXPECT_EQ(m.var(2), 1.0);
    EXPECT_EQ(std::vector<double>(m.pi.begin() + 6, m.pi.end()), row2);
    EXPECT_EQ(m.pi[2], 0.0);
    EXPECT_EQ(m.pi[5], 0.0);
    EXPECT_EQ(m.init[2], 0.0);
    for (double p : m.params) EXPECT_TRUE(std::isfinite(p));
    st = estep(m, 200, x);
    for (double s : st) EXPECT_TRUE(std::isfinite(s));
    EXPECT_EQ(st[occ + 2], 0.0);
  }
}

// The statistics of each sequence do not depend on where or when its
// E-step ran: computed on threads, in reverse order, and then added in
// sequence order, they give the bits of the serial loop.
TEST(StatsAdd, SequenceOrderWhateverTheScheduling) {
  Model m = random_model(ORVANET_GAUSSIAN, 3, 2, 8);
  const std::vector<std::int32_t> lengths = {50, 1, 200, 7, 120, 33};
  const std::int32_t w = m.width();
  std::int64_t total = 0;
  for (std::int32_t len : lengths) total += len;
  const std::vector<double> x = simulate(m, static_cast<std::int32_t>(total), 3).x;
  const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(m.family, m.K, m.dim));
  std::vector<std::int64_t> offsets;
  std::int64_t at = 0;
  for (std::int32_t len : lengths) {
    offsets.push_back(at);
    at += len;
  }
  const orvanet_model v = m.view();

  std::vector<double> serial(ns, 0.0), one(ns);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    ASSERT_EQ(orvanet_estep(&v, lengths[s], x.data() + cells(offsets[s], w), one.data(), nullptr), ORVANET_OK);
    orvanet_stats_add(static_cast<std::int64_t>(ns), serial.data(), one.data());
  }

  std::vector<std::vector<double>> each(lengths.size(), std::vector<double>(ns));
  std::vector<int> status(lengths.size(), -1);
  std::vector<std::thread> threads;
  for (std::size_t s = lengths.size(); s-- > 0;)
    threads.emplace_back([&, s] {
      status[s] = orvanet_estep(&v, lengths[s], x.data() + cells(offsets[s], w), each[s].data(), nullptr);
    });
  for (auto &t : threads) t.join();
  std::vector<double> acc(ns, 0.0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    ASSERT_EQ(status[s], ORVANET_OK);
    orvanet_stats_add(static_cast<std::int64_t>(ns), acc.data(), each[s].data());
  }
  EXPECT_TRUE(same_bits(acc, serial));
  EXPECT_EQ(acc[1], static_cast<double>(lengths.size()));

  // And the fit scores the model it starts from with these very bits: with
  // no M-step, its one history entry is the summed log-likelihood of the
  // start.
  Model start(m.family, m.K, m.dim);
  orvanet_model sv = start.view();
  ASSERT_EQ(orvanet_init_model(&sv, total, x.data(), 21, 0, nullptr), ORVANET_OK);
  std::vector<double> from_start(ns, 0.0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    ASSERT_EQ(orvanet_estep(&sv, lengths[s], x.data() + cells(offsets[s], w), one.data(), nullptr), ORVANET_OK);
    orvanet_stats_add(static_cast<std::int64_t>(ns), from_start.data(), one.data());
  }
  Model fitted(m.family, m.K, m.dim);
  orvanet_model fv = fitted.view();
  const orvanet_fit_options opt = {1, 0, 0.0, 21, -1.0};
  double history[1];
  std::int32_t n_history = 0;
  ASSERT_EQ(orvanet_fit(&fv, static_cast<std::int32_t>(lengths.size()), lengths.data(), x.data(), &opt, history,
                        &n_history, nullptr, nullptr),
            ORVANET_OK);
  EXPECT_EQ(n_history, 1);
  EXPECT_EQ(bits(history[0]), bits(from_start[0]));
}

// orvanet_estep_many: each sequence's statistics, in its own slot, are
// those of orvanet_estep on that sequence alone; a failure names the
// observation's index in the whole of x and the sequence it lies in.
TEST(EstepMany, EachSequenceAsAlone) {
  Model m = random_model(ORVANET_CATEGORICAL, 3, 4, 2);
  const std::vector<std::int32_t> lengths = {40, 1, 75, 12};
  std::vector<double> x = simulate(m, 128, 6).x;
  const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(m.family, m.K, m.dim));
  const orvanet_model v = m.view();
  std::vector<double> many(ns * lengths.size(), -1.0), one(ns);
  ASSERT_EQ(orvanet_estep_many(&v, 4, lengths.data(), x.data(), many.data(), nullptr, nullptr), ORVANET_OK);
  std::int64_t offset = 0;
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    ASSERT_EQ(orvanet_estep(&v, lengths[s], x.data() + offset, one.data(), nullptr), ORVANET_OK);
    EXPECT_TRUE(same_bits(std::vector<double>(many.begin() + ns * s, many.begin() + ns * (s + 1)), one)) << s;
    offset += lengths[s];
  }

  x[40 + 1 + 30] = 4.0;  // not a symbol: sequence 2, position 30 of it
  std::int64_t where = -1;
  std::int32_t failed = -1;
  EXPECT_EQ(orvanet_estep_many(&v, 4, lengths.data(), x.data(), many.data(), &where, &failed), ORVANET_ERR_DATA);
  EXPECT_EQ(where, 71);
  EXPECT_EQ(failed, 2);

  const std::int32_t zero_length[2] = {5, 0};
  EXPECT_EQ(orvanet_estep_many(&v, 0, lengths.data(), x.data(), many.data(), nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  failed = -1;
  where = -1;
  EXPECT_EQ(orvanet_estep_many(&v, 2, zero_length, x.data(), many.data(), &where, &failed), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(failed, 1);   // the sequence of length 0
  EXPECT_EQ(where, -1);   // an argument concerns no observation
  EXPECT_EQ(orvanet_estep_many(&v, 4, nullptr, x.data(), many.data(), nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_estep_many(nullptr, 4, lengths.data(), x.data(), many.data(), nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
}

// The E-step's log-likelihood is orvanet_loglik_scaled of the normalisers
// that orvanet_smooth gives on the row-scaled likelihoods, and their offsets.
TEST(EstepMany, LoglikIsTheScaledNormalisers) {
  Model m = random_model(ORVANET_GAUSSIAN, 3, 2, 4);
  const std::int32_t n = 300;
  const std::vector<double> x = simulate(m, n, 5).x;
  const orvanet_model v = m.view();
  std::vector<double> emis(cells(n, 3)), offsets(n), f(emis.size()), g(emis.size()), tau(emis.size()), z(n);
  ASSERT_EQ(orvanet_emission_likelihoods(&v, n, x.data(), emis.data(), offsets.data(), nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_smooth(n, 3, emis.data(), m.init.data(), m.pi.data(), f.data(), g.data(), tau.data(), z.data(),
                           nullptr, nullptr),
            ORVANET_OK);
  double total = 0.0;
  for (std::int32_t t = 0; t < n; ++t) total = total + (orvanet_log(z[t]) + offsets[t]);
  EXPECT_EQ(bits(orvanet_loglik_scaled(n, z.data(), offsets.data())), bits(total));
  EXPECT_EQ(bits(estep(m, n, x)[0]), bits(total));
}

// Long sequences, whose smoothing runs over several windows of rows and
// whose predictions take the likelihoods' place: the chain's statistics
// are, bit for bit, those formed from the entry points' F, G and Tau on
// column-major copies of the whole sequence (the log-likelihood's terms
// log(sum_j G[t][j] Emis[t][j]) + offset[t] with G[0] = init, the
// occupancies, the transitions (F[t][j] Pi[j][i]) (Tau[t+1][i] /
// G[t+1][i]); the log-likelihood a running total in ascending t, the
// others in blocks of ORVANET_SUM_BLOCK positions added in block order).
TEST(EstepWindows, ChainStatisticsFromTheEntryPoints) {
  for (std::int32_t n : {4096, 4097, 9001}) {
    SCOPED_TRACE(n);
    const std::int32_t K = 3;
    Model m = random_model(ORVANET_GAUSSIAN, K, 1, 40 + n);
    const std::vector<double> x = simulate(m, n, 7 + n).x;
    const orvanet_model v = m.view();
    std::vector<double> emis(cells(n, K)), offsets(n);
    ASSERT_EQ(orvanet_emission_likelihoods(&v, n, x.data(), emis.data(), offsets.data(), nullptr), ORVANET_OK);
    std::vector<double> ec = models_test::col_major(emis, n, K), pc = models_test::col_major(m.pi, K, K);
    std::vector<double> fc(cells(n, K)), tc(cells(n, K)), gc(cells(n, K), 0.0);
    Forward(ec.data(), m.init.data(), pc.data(), &n, &K, fc.data());
    Backward(fc.data(), pc.data(), &n, &K, tc.data(), gc.data());
    // Column-major: element [t][j] at t + j * n.
    auto at = [n](const std::vector<double> &a, std::int32_t t, std::int32_t j) { return a[t + cells(j, n)]; };
    double loglik = 0.0;
    for (std::int32_t t = 0; t < n; ++t) {
      double z = 0.0;
      for (std::int32_t j = 0; j < K; ++j) z = z + (t == 0 ? m.init[j] : at(gc, t, j)) * emis[cells(t, K) + j];
      loglik = loglik + (orvanet_log(z) + offsets[t]);
    }
    // Each block of ORVANET_SUM_BLOCK positions summed from zeros, the
    // blocks' sums added in block order (a transition belongs to the block
    // of its first position).
    std::vector<double> occ(K, 0.0), xi(cells(K, K), 0.0);
    for (std::int32_t b0 = 0; b0 < n; b0 += ORVANET_SUM_BLOCK) {
      const std::int32_t b1 = std::min(n, b0 + ORVANET_SUM_BLOCK);
      std::vector<double> bo(K, 0.0), bx(cells(K, K), 0.0);
      for (std::int32_t t = b0; t < b1; ++t)
        for (std::int32_t k = 0; k < K; ++k) bo[k] = bo[k] + at(tc, t, k);
      for (std::int32_t t = b0; t < b1 && t + 1 < n; ++t)
        for (std::int32_t j = 0; j < K; ++j)
          for (std::int32_t i = 0; i < K; ++i) {
            const double tau = at(tc, t + 1, i), g = at(gc, t + 1, i);
            const double r = tau == 0.0 && g == 0.0 ? 0.0 : tau / g;
            bx[cells(j, K) + i] = bx[cells(j, K) + i] + (at(fc, t, j) * m.pi[cells(j, K) + i]) * r;
          }
      for (std::int32_t k = 0; k < K; ++k) occ[k] = occ[k] + bo[k];
      for (std::size_t c = 0; c < xi.size(); ++c) xi[c] = xi[c] + bx[c];
    }
    const std::vector<double> st = estep(m, n, x);
    EXPECT_EQ(bits(st[0]), bits(loglik));
    for (std::int32_t k = 0; k < K; ++k) {
      EXPECT_EQ(bits(st[2 + k]), bits(at(tc, 0, k))) << k;
      EXPECT_EQ(bits(st[2 + K + k]), bits(occ[k])) << k;
    }
    for (std::size_t c = 0; c < xi.size(); ++c) EXPECT_EQ(bits(st[2 + 2 * K + c]), bits(xi[c])) << c;
    // The Gaussian's W (S1, S2, then W, K each at d = 1), summed in the same
    // blocks, are the occupancies bit for bit where nothing is missing.
    for (std::int32_t k = 0; k < K; ++k) EXPECT_EQ(bits(st[2 + 2 * K + K * K + 2 * K + k]), bits(occ[k])) << k;
  }
}

// Observations that no state can have produced: the E-step reports a zero
// normaliser at their position.
TEST(EstepFailures, ImpossibleObservation) {
  Model cat(ORVANET_CATEGORICAL, 2, 3);
  cat.init = {0.5, 0.5};
  cat.pi = {0.9, 0.1, 0.1, 0.9};
  cat.params = {0.5, 0.5, 0.0, 0.3, 0.7, 0.0};  // symbol 2 is impossible
  Model poi(ORVANET_POISSON, 2, 1);
  poi.init = {0.5, 0.5};
  poi.pi = {0.9, 0.1, 0.1, 0.9};
  poi.params = {0.0, 0.0};  // only zero counts are possible
  const std::vector<double> x = {0, 1, 0, 2, 0};
  for (Model *m : {&cat, &poi}) {
    std::vector<double> st(static_cast<std::size_t>(orvanet_stats_size(m->family, 2, m->dim)));
    const orvanet_model v = m->view();
    std::int64_t where = -1;
    const std::int64_t want = m == &cat ? 3 : 1;
    EXPECT_EQ(orvanet_estep(&v, 5, x.data(), st.data(), &where), ORVANET_ERR_ZERO_NORMALISER);
    EXPECT_EQ(where, want);
  }
}

TEST(EstepFailures, Arguments) {
  Model m = random_model(ORVANET_POISSON, 2, 1, 1);
  const std::vector<double> x = {1, 2, 3};
  std::vector<double> st(static_cast<std::size_t>(orvanet_stats_size(m.family, 2, 1)));
  const orvanet_model v = m.view();
  EXPECT_EQ(orvanet_estep(&v, 0, x.data(), st.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_estep(&v, 3, nullptr, st.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_estep(&v, 3, x.data(), nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_estep(nullptr, 3, x.data(), st.data(), nullptr), ORVANET_ERR_ARGUMENT);
}

}  // namespace
