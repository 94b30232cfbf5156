// The M-step on hand-made statistics, whose maximisers are known exactly:
// each family's update, the variance floor, a state with zero occupancy and
// a row of pi without transitions (previous values kept, no NaN); the output
// may be the input model itself; malformed calls are refused.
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
using models_test::Model;
using models_test::random_model;
using models_test::same_bits;
using models_test::simulate;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
// [[3, 1], [0, 0]], then the family's sums.
std::vector<double> chain_stats(const std::vector<double> &family_sums) {
  std::vector<double> s = {-10.0, 1.0, 3.0, 1.0, 4.0, 0.0, 3.0, 1.0, 0.0, 0.0};
  s.insert(s.end(), family_sums.begin(), family_sums.end());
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
  Model out = mstep(m, chain_stats({4.0, -2.0, 0.0, 0.0, 8.0, 5.0, 0.0, 0.0}), 1e-3);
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

// The categorical update divides by the occupancy W, as written, not by the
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

}  // namespace
