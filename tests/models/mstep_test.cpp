// The M-step on hand-made statistics, whose maximisers are known exactly:
// each family's update, the variance floor, a state with zero occupancy and
// a row of pi without transitions (previous values kept, no NaN); the output
// may be the input model itself; malformed calls are refused. The
// recentring rule on hand-made statistics; the centred E-steps; and one
// E-step and M-step by that rule against the two-pass variance, from starts
// near the data and far from it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::bits;
using models_test::cells;
using models_test::Model;
using models_test::random_model;
using models_test::same_bits;
using models_test::simulate;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A two-state model whose chain the statistics below update: state 1 has
// zero occupancy and no transitions out of it.
Model two_states(std::int32_t family, std::int32_t dim) {
  Model m(family, 2, dim);
  m.init = {0.5, 0.5};
  m.pi = {0.6, 0.4, 0.3, 0.7};
  if (family == ORVANET_GAUSSIAN) {
    m.params = {1.0, 5.0, 2.0, 3.0};
  } else if (family == ORVANET_POISSON) {
    m.params = {1.5, 4.0};
  } else {
    m.params = {0.2, 0.3, 0.5, 0.1, 0.1, 0.8};
  }
  return m;
}

// loglik, sequences, first row [3, 1], occupancy [4, 0], transitions
// [[3, 1], [0, 0]], then the family's sums, then its weights of the
// observed values: the occupancy, nothing being missing (`per_state` of
// them for each state: d for the Gaussian, 1 otherwise).
std::vector<double> chain_stats(const std::vector<double> &family_sums, std::int32_t per_state = 1) {
  std::vector<double> s = {-10.0, 1.0, 3.0, 1.0, 4.0, 0.0, 3.0, 1.0, 0.0, 0.0};
  s.insert(s.end(), family_sums.begin(), family_sums.end());
  s.insert(s.end(), static_cast<std::size_t>(per_state), 4.0);
  s.insert(s.end(), static_cast<std::size_t>(per_state), 0.0);
  return s;
}

// The M-step about the model's means, the same floor in every dimension
// (none for the families other than the Gaussian).
Model mstep(Model &m, const std::vector<double> &stats, double var_floor) {
  Model out(m.family, m.K, m.dim);
  orvanet_model v = m.view(), o = out.view();
  const std::vector<double> floors(static_cast<std::size_t>(m.dim), var_floor);
  EXPECT_EQ(orvanet_mstep(&v, stats.data(), nullptr, m.family == ORVANET_GAUSSIAN ? floors.data() : nullptr, &o),
            ORVANET_OK);
  return out;
}

// init = first row / its sum; pi row 0 = transitions / their sum; row 1
// has no transitions and keeps its values.
void expect_chain(const Model &out) {
  EXPECT_EQ(out.init, (std::vector<double>{0.75, 0.25}));
  EXPECT_EQ(out.pi, (std::vector<double>{0.75, 0.25, 0.3, 0.7}));
}

TEST(Mstep, Gaussian) {
  Model m = two_states(ORVANET_GAUSSIAN, 1);
  // State 0: W = 4, S1 = 2 (mean 1 + 0.5), S2 = 9 (variance 9/4 - 1/4 = 2).
  Model out = mstep(m, chain_stats({2.0, 0.0, 9.0, 0.0}), 1e-3);
  expect_chain(out);
  EXPECT_EQ(out.params, (std::vector<double>{1.5, 5.0, 2.0, 3.0}));
}

TEST(Mstep, GaussianVarianceFloor) {
  Model m = two_states(ORVANET_GAUSSIAN, 1);
  // S2/W - (S1/W)^2 is 0 exactly, then slightly negative by rounding, then
  // positive but below the floor: each gives the floor.
  for (double s2 : {1.0, 0.99999999999999989, 1.0 + 1e-9}) {
    Model out = mstep(m, chain_stats({2.0, 0.0, s2, 0.0}), 0.01);
    EXPECT_EQ(out.var(0), 0.01) << s2;
    EXPECT_EQ(out.mean(0), 1.5);
  }
}

TEST(Mstep, GaussianTwoDimensions) {
  Model m(ORVANET_GAUSSIAN, 2, 2);
  m.init = {0.5, 0.5};
  m.pi = {0.6, 0.4, 0.3, 0.7};
  m.params = {0.0, 10.0, 1.0, 1.0, 1.0, 1.0, 2.0, 2.0};  // means [[0,10],[1,1]], variances
  // State 0: W = 4; S1 = [4, -2]; S2 = [8, 5]: means [1, 9.5], variances
  // [2 - 1, 1.25 - 0.25].
  Model out = mstep(m, chain_stats({4.0, -2.0, 0.0, 0.0, 8.0, 5.0, 0.0, 0.0}, 2), 1e-3);
  EXPECT_EQ(out.params, (std::vector<double>{1.0, 9.5, 1.0, 1.0, 1.0, 1.0, 2.0, 2.0}));
}

TEST(Mstep, Poisson) {
  Model m = two_states(ORVANET_POISSON, 1);
  Model out = mstep(m, chain_stats({10.0, 0.0}), 0.0);
  expect_chain(out);
  EXPECT_EQ(out.params, (std::vector<double>{2.5, 4.0}));
}

TEST(Mstep, Categorical) {
  Model m = two_states(ORVANET_CATEGORICAL, 3);
  // State 0: W = 4, symbol sums [1, 3, 0].
  Model out = mstep(m, chain_stats({1.0, 3.0, 0.0, 0.0, 0.0, 0.0}), 0.0);
  expect_chain(out);
  EXPECT_EQ(out.params, (std::vector<double>{0.25, 0.75, 0.0, 0.1, 0.1, 0.8}));
}

// The categorical update divides by the weight W, as written, not by the
// sum of the state's symbol counts (the two differ by rounding in real
// statistics; here on purpose).
TEST(Mstep, CategoricalDividesByOccupancy) {
  Model m = two_states(ORVANET_CATEGORICAL, 3);
  Model out = mstep(m, chain_stats({1.0, 1.0, 0.0, 0.0, 0.0, 0.0}), 0.0);
  EXPECT_EQ(out.prob(0, 0), 0.25);
  EXPECT_EQ(out.prob(0, 1), 0.25);
}

// Nothing in the first row (all zeros): init is kept.
TEST(Mstep, EmptyFirstRowKeepsInit) {
  Model m = two_states(ORVANET_POISSON, 1);
  std::vector<double> s = chain_stats({10.0, 0.0});
  s[2] = s[3] = 0.0;
  Model out = mstep(m, s, 0.0);
  EXPECT_EQ(out.init, m.init);
  for (double v : out.params) EXPECT_FALSE(std::isnan(v));
}

// The output may be the model itself (the Gaussian's sums are centred on
// the old means, which the update must read before it overwrites them).
TEST(Mstep, InPlaceEqualsSeparate) {
  const std::int32_t families[][2] = {{ORVANET_GAUSSIAN, 2}, {ORVANET_POISSON, 1}, {ORVANET_CATEGORICAL, 4}};
  for (const auto &f : families) {
    Model m = random_model(f[0], 3, f[1], 6);
    Model data_model = random_model(f[0], 3, f[1], 7);
    const std::vector<double> x = simulate(data_model, 400, 8).x;
    std::vector<double> st(static_cast<std::size_t>(orvanet_stats_size(f[0], 3, f[1])));
    orvanet_model v = m.view();
    ASSERT_EQ(orvanet_estep(&v, 400, x.data(), st.data(), nullptr), ORVANET_OK);
    Model separate = mstep(m, st, 1e-3);
    const std::vector<double> floors(static_cast<std::size_t>(f[1]), 1e-3);
    ASSERT_EQ(orvanet_mstep(&v, st.data(), nullptr, f[0] == ORVANET_GAUSSIAN ? floors.data() : nullptr, &v),
              ORVANET_OK);
    EXPECT_TRUE(same_bits(m.init, separate.init)) << f[0];
    EXPECT_TRUE(same_bits(m.pi, separate.pi)) << f[0];
    EXPECT_TRUE(same_bits(m.params, separate.params)) << f[0];
  }
}

TEST(Mstep, Refused) {
  Model m = two_states(ORVANET_GAUSSIAN, 1);
  const std::vector<double> s = chain_stats({2.0, 0.0, 9.0, 0.0});
  orvanet_model v = m.view();
  Model out(ORVANET_GAUSSIAN, 2, 1);
  orvanet_model o = out.view();
  // The Gaussian needs floors, each finite and no smaller than DBL_MIN.
  for (double floor : {0.0, -1.0, 1e-310, kNaN, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(orvanet_mstep(&v, s.data(), nullptr, &floor, &o), ORVANET_ERR_ARGUMENT) << floor;
  EXPECT_EQ(orvanet_mstep(&v, s.data(), nullptr, nullptr, &o), ORVANET_ERR_ARGUMENT);
  const double one = 1.0;
  EXPECT_EQ(orvanet_mstep(&v, nullptr, nullptr, &one, &o), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_mstep(&v, s.data(), nullptr, &one, nullptr), ORVANET_ERR_ARGUMENT);
  // A centre that is not finite.
  const double bad_centre[2] = {1.0, kNaN};
  EXPECT_EQ(orvanet_mstep(&v, s.data(), bad_centre, &one, &o), ORVANET_ERR_ARGUMENT);
  // A new mean or variance that is not finite: ORVANET_ERR_RANGE, the
  // output left as it was.
  for (const std::vector<double> &sums : {std::vector<double>{1e300, 0.0, 1.0, 0.0},
                                          std::vector<double>{2.0, 0.0, kInf, 0.0}}) {
    std::vector<double> tiny_w = chain_stats(sums);
    tiny_w[4] = tiny_w[tiny_w.size() - 2] = 1e-10;  // state 0's occupancy and W
    Model before = out;
    EXPECT_EQ(orvanet_mstep(&v, tiny_w.data(), nullptr, &one, &o), ORVANET_ERR_RANGE) << sums[2];
    EXPECT_TRUE(same_bits(out.params, before.params));
    EXPECT_TRUE(same_bits(out.pi, before.pi));
  }
  // An output of another shape or without its arrays.
  Model three(ORVANET_GAUSSIAN, 3, 1), wide(ORVANET_GAUSSIAN, 2, 2), other(ORVANET_POISSON, 2, 1);
  for (Model *bad : {&three, &wide, &other}) {
    orvanet_model b = bad->view();
    EXPECT_EQ(orvanet_mstep(&v, s.data(), nullptr, &one, &b), ORVANET_ERR_ARGUMENT);
  }
  orvanet_model no_pi = o;
  no_pi.pi = nullptr;
  EXPECT_EQ(orvanet_mstep(&v, s.data(), nullptr, &one, &no_pi), ORVANET_ERR_ARGUMENT);
  // The other families take no floor and no centre.
  Model p = two_states(ORVANET_POISSON, 1);
  orvanet_model pv = p.view();
  EXPECT_EQ(orvanet_mstep(&pv, chain_stats({10.0, 0.0}).data(), nullptr, nullptr, &pv), ORVANET_OK);
}

// orvanet_recentre on the statistics of chain_stats (state 1 has zero
// occupancy; state 0 has W = 4 and the sums S1, S2 of each row).
TEST(Recentre, WhenTheShiftCancelsTheSpread) {
  struct Row {
    const char *name;
    double mean, s1, s2, floor;
    std::int32_t needed;
    double next;  // state 0's next centre, when needed
  };
  const double big = 1e20;
  const Row rows[] = {
      {"a small shift", 1.0, 2.0, 9.0, 1e-6, 0, 0.0},            // a = 0.5, spread 2
      {"a shift of 10 spreads", 1.0, 40.0, 408.0, 1e-6, 1, 11.0},  // a = 10, spread 2
      {"S2 not finite", 1.0, 40.0, kInf, 1e-6, 1, 11.0},
      {"spread 0 under a small floor", 1.0, 4.0, 4.0, 0.01, 1, 2.0},
      {"spread 0 under a floor it cannot matter to", 1.0, 4.0, 4.0, 1.0, 0, 0.0},
      {"a shift that leaves the mean where it is", big, 4e-10, 4e-20 * 0.5, 1e-30, 0, 0.0},
  };
  for (const Row &r : rows) {
    Model m = two_states(ORVANET_GAUSSIAN, 1);
    m.mean(0) = r.mean;
    const std::vector<double> st = chain_stats({r.s1, 0.0, r.s2, 0.0});
    orvanet_model v = m.view();
    std::vector<double> next = {-7.0, -7.0};
    std::int32_t needed = -1;
    ASSERT_EQ(orvanet_recentre(&v, st.data(), nullptr, &r.floor, next.data(), &needed), ORVANET_OK) << r.name;
    EXPECT_EQ(needed, r.needed) << r.name;
    if (r.needed == 1) {
      EXPECT_EQ(next, (std::vector<double>{r.next, m.mean(1)})) << r.name;
    } else {
      EXPECT_EQ(next, (std::vector<double>{-7.0, -7.0})) << r.name;
    }
  }
  // About a centre given: the shift is measured from it.
  Model m = two_states(ORVANET_GAUSSIAN, 1);
  orvanet_model v = m.view();
  const std::vector<double> st = chain_stats({40.0, 0.0, 408.0, 0.0});
  const double centre[2] = {-9.0, 5.0}, floor = 1e-6;
  std::vector<double> next(2);
  std::int32_t needed = -1;
  ASSERT_EQ(orvanet_recentre(&v, st.data(), centre, &floor, next.data(), &needed), ORVANET_OK);
  EXPECT_EQ(needed, 1);
  EXPECT_EQ(next, (std::vector<double>{1.0, 5.0}));
  // The other families never need it.
  for (std::int32_t family : {ORVANET_POISSON, ORVANET_CATEGORICAL}) {
    Model o = two_states(family, family == ORVANET_POISSON ? 1 : 3);
    orvanet_model ov = o.view();
    needed = -1;
    EXPECT_EQ(orvanet_recentre(&ov, chain_stats(std::vector<double>(o.params.size(), 1.0)).data(), nullptr, nullptr,
                               nullptr, &needed),
              ORVANET_OK);
    EXPECT_EQ(needed, 0);
  }
  // Refused: no statistics, no answer, no floors or no next centre for the
  // Gaussian, a centre that is not finite.
  const double bad[2] = {kNaN, 0.0};
  EXPECT_EQ(orvanet_recentre(&v, nullptr, nullptr, &floor, next.data(), &needed), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_recentre(&v, st.data(), nullptr, &floor, next.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_recentre(&v, st.data(), nullptr, nullptr, next.data(), &needed), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_recentre(&v, st.data(), nullptr, &floor, nullptr, &needed), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_recentre(&v, st.data(), bad, &floor, next.data(), &needed), ORVANET_ERR_ARGUMENT);
}

// The centred E-steps: centred on the model's means they are orvanet_estep
// bit for bit; on another centre everything but the Gaussian's sums keeps
// its bits, and the sums are those about that centre (S1 moves by W times
// the difference of the centres); the batch form gives each sequence's.
TEST(Recentre, CentredEsteps) {
  Model m = random_model(ORVANET_GAUSSIAN, 3, 2, 21);
  const std::vector<double> x = simulate(m, 300, 22).x;
  const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, 3, 2));
  const std::size_t family = 2 + 3 + 3 + 9;
  orvanet_model v = m.view();
  std::vector<double> plain(ns), same(ns), moved(ns);
  ASSERT_EQ(orvanet_estep(&v, 300, x.data(), plain.data(), nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_estep_centred(&v, 300, x.data(), m.params.data(), same.data(), nullptr), ORVANET_OK);
  EXPECT_TRUE(same_bits(same, plain));
  std::vector<double> centre(m.params.begin(), m.params.begin() + 6);
  for (double &c : centre) c += 0.75;
  ASSERT_EQ(orvanet_estep_centred(&v, 300, x.data(), centre.data(), moved.data(), nullptr), ORVANET_OK);
  EXPECT_TRUE(same_bits(std::vector<double>(moved.begin(), moved.begin() + family),
                        std::vector<double>(plain.begin(), plain.begin() + family)));
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t q = 0; q < 2; ++q) {
      const double W = plain[2 + 3 + k];
      EXPECT_NEAR(moved[family + 2 * k + q], plain[family + 2 * k + q] - 0.75 * W, 1e-10 * W);
    }
  const std::int32_t lengths[2] = {120, 180};
  std::vector<double> batch(2 * ns), first(ns), second(ns);
  ASSERT_EQ(orvanet_estep_many_centred(&v, 2, lengths, x.data(), centre.data(), batch.data(), nullptr, nullptr),
            ORVANET_OK);
  ASSERT_EQ(orvanet_estep_centred(&v, 120, x.data(), centre.data(), first.data(), nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_estep_centred(&v, 180, x.data() + 240, centre.data(), second.data(), nullptr), ORVANET_OK);
  EXPECT_TRUE(same_bits(std::vector<double>(batch.begin(), batch.begin() + ns), first));
  EXPECT_TRUE(same_bits(std::vector<double>(batch.begin() + ns, batch.end()), second));
  // A centre that is not finite is refused.
  centre[3] = kNaN;
  EXPECT_EQ(orvanet_estep_centred(&v, 300, x.data(), centre.data(), moved.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_estep_many_centred(&v, 2, lengths, x.data(), centre.data(), batch.data(), nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
}

// One E-step and M-step taken by the fit's rule (recentring passes while
// orvanet_recentre asks for them, then the M-step about the last centre)
// give the two-pass variance, computed here in long double about the new
// weighted mean with the same weights, to 1e-13 relative, from any start:
// at the data, just within one spread (the most the rule leaves alone),
// just within four, and 1e5, 1e8 and 1e150 away. (The sums about the old
// mean alone lose about 1e-5 of the variance from 1e5 away, all of it from
// 1e8; recentring only beyond four spreads misses by 3e-13 from 3.9 spreads
// with 1e5 positions.) Weights: 1 for one state, over 1e5 positions; for
// two, over 5000 positions, the smoothed probabilities of two states at the
// same start with variances 1 + m^2 and 4 (1 + m^2). (Far away those
// weights hardly vary along the sequence, and the running sum of nearly
// equal weights, the occupancy, rounds the same way at each step: some
// n eps, 8e-13 of it at 1e5 positions.)
TEST(Recentre, OneIterationMatchesTheTwoPassVarianceFromAnyStart) {
  Model unit(ORVANET_GAUSSIAN, 1, 1);
  unit.init = {1.0};
  unit.pi = {1.0};
  unit.params = {0.0, 1.0};
  const std::vector<double> all = simulate(unit, 100000, 31).x;
  const double floor = 1e-12;
  for (std::int32_t K : {1, 2}) {
    const std::int32_t n = K == 1 ? 100000 : 5000;
    const std::vector<double> x(all.begin(), all.begin() + n);
    for (double start : {0.0, 0.99, 3.9, 1e5, -1e8, 1e150}) {
      Model m(ORVANET_GAUSSIAN, K, 1);
      m.init.assign(static_cast<std::size_t>(K), 1.0 / K);
      m.pi = K == 1 ? std::vector<double>{1.0} : std::vector<double>{0.9, 0.1, 0.2, 0.8};
      for (std::int32_t k = 0; k < K; ++k) {
        m.mean(k) = start;
        m.var(k) = K == 1 ? 1.0 : (k + 1.0) * (k + 1.0) * (1.0 + start * start);
      }
      orvanet_model v = m.view();
      // The weights of the reference: the smoothed probabilities.
      std::vector<double> emis(cells(n, K)), offsets(n), f(cells(n, K)), g(cells(n, K)), tau(cells(n, K));
      ASSERT_EQ(orvanet_emission_likelihoods(&v, n, x.data(), emis.data(), offsets.data(), nullptr), ORVANET_OK);
      ASSERT_EQ(orvanet_smooth(n, K, emis.data(), m.init.data(), m.pi.data(), f.data(), g.data(), tau.data(), nullptr,
                               nullptr, nullptr),
                ORVANET_OK);
      // The rule.
      const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(ORVANET_GAUSSIAN, K, 1));
      std::vector<double> st(ns), centre(static_cast<std::size_t>(K));
      ASSERT_EQ(orvanet_estep(&v, n, x.data(), st.data(), nullptr), ORVANET_OK);
      const double *about = nullptr;
      int passes = 0;
      for (; passes < ORVANET_RECENTRE_PASSES; ++passes) {
        std::int32_t needed = 0;
        ASSERT_EQ(orvanet_recentre(&v, st.data(), about, &floor, centre.data(), &needed), ORVANET_OK);
        if (needed == 0) break;
        about = centre.data();
        ASSERT_EQ(orvanet_estep_centred(&v, n, x.data(), about, st.data(), nullptr), ORVANET_OK);
      }
      EXPECT_LT(passes, ORVANET_RECENTRE_PASSES) << K << " " << start;
      Model out(ORVANET_GAUSSIAN, K, 1);
      orvanet_model o = out.view();
      ASSERT_EQ(orvanet_mstep(&v, st.data(), about, &floor, &o), ORVANET_OK);
      for (std::int32_t k = 0; k < K; ++k) {
        long double W = 0.0L, S = 0.0L, V = 0.0L;
        for (std::int32_t t = 0; t < n; ++t) {
          W += tau[cells(t, K) + k];
          S += static_cast<long double>(tau[cells(t, K) + k]) * x[t];
        }
        const long double mean = S / W;
        for (std::int32_t t = 0; t < n; ++t) {
          const long double dx = x[t] - mean;
          V += tau[cells(t, K) + k] * dx * dx;
        }
        const long double var = V / W;
        EXPECT_LE(std::fabs(out.var(k) - var), 1e-13L * var) << "K " << K << " start " << start << " state " << k
                                                            << ": " << out.var(k) << " against " << var;
        EXPECT_LE(std::fabs(out.mean(k) - mean), 1e-13L * std::sqrt(var)) << "K " << K << " start " << start;
      }
    }
  }
}

}  // namespace
