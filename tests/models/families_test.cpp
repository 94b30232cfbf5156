// The emission families: log-likelihoods against their formulas, the
// row-scaled likelihoods, the sizes of parameters and statistics, the data
// each family refuses (with its position, through every function that reads
// data), the malformed models every function refuses and the symbol limit.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::bits;
using models_test::cells;
using models_test::likelihood;
using models_test::Model;
using models_test::random_model;
using models_test::simulate;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> log_likelihoods(Model &m, const std::vector<double> &x) {
  const std::int32_t n = static_cast<std::int32_t>(x.size() / m.width());
  std::vector<double> logp(cells(n, m.K));
  const orvanet_model v = m.view();
  EXPECT_EQ(orvanet_log_likelihoods(&v, n, x.data(), logp.data(), nullptr), ORVANET_OK);
  return logp;
}

struct Family {
  const char *name;
  std::int32_t family, dim;
};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

class Families : public ::testing::TestWithParam<Family> {};

// Within 1e-13 of the formula in extended precision, relative to the
// size of the value (the library's log is within an ulp; its sums add a
// few rounding errors of their terms).
TEST_P(Families, LogLikelihoodsFollowTheFormula) {
  const Family f = GetParam();
  Model m = random_model(f.family, 4, f.dim, 3);
  const std::vector<double> x = simulate(m, 300, 4).x;
  const std::vector<double> logp = log_likelihoods(m, x);
  for (std::int32_t t = 0; t < 300; ++t)
    for (std::int32_t k = 0; k < 4; ++k) {
      const long double want = std::log(likelihood(m, x.data() + cells(t, m.width()), k));
      const double got = logp[cells(t, 4) + k];
      EXPECT_LE(std::fabs(got - want), 1e-13L * std::fmax(1.0L, std::fabs(want))) << t << "," << k;
    }
}

// Without offsets each likelihood is the library's exp of its log; with
// them each row is shifted by its largest log first.
TEST_P(Families, EmissionLikelihoodsAreExpOfTheLogs) {
  const Family f = GetParam();
  Model m = random_model(f.family, 3, f.dim, 8);
  const std::int32_t n = 100;
  const std::vector<double> x = simulate(m, n, 9).x;
  const std::vector<double> logp = log_likelihoods(m, x);
  const orvanet_model v = m.view();
  std::vector<double> plain(cells(n, 3)), scaled(cells(n, 3)), offsets(n);
  ASSERT_EQ(orvanet_emission_likelihoods(&v, n, x.data(), plain.data(), nullptr, nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_emission_likelihoods(&v, n, x.data(), scaled.data(), offsets.data(), nullptr), ORVANET_OK);
  for (std::int32_t t = 0; t < n; ++t) {
    const double *row = logp.data() + cells(t, 3);
    const double top = std::fmax(row[0], std::fmax(row[1], row[2]));
    EXPECT_EQ(bits(offsets[t]), bits(top));
    for (std::int32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(bits(plain[cells(t, 3) + k]), bits(orvanet_exp(row[k])));
      EXPECT_EQ(bits(scaled[cells(t, 3) + k]), bits(orvanet_exp(row[k] - top)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, Families,
                         ::testing::Values(Family{"gaussian", ORVANET_GAUSSIAN, 1},
                                           Family{"gaussian3d", ORVANET_GAUSSIAN, 3},
                                           Family{"poisson", ORVANET_POISSON, 1},
                                           Family{"categorical", ORVANET_CATEGORICAL, 5}),
                         [](const ::testing::TestParamInfo<Family> &i) { return i.param.name; });

// Zero probabilities: a rate of 0 gives log 1 to a zero count and -inf to
// any other, a symbol of probability 0 gives -inf; a row impossible under
// every state becomes zeros with offset 0.
TEST(Families, ZeroProbabilities) {
  Model poi(ORVANET_POISSON, 2, 1);
  poi.init = {0.5, 0.5};
  poi.pi = {0.5, 0.5, 0.5, 0.5};
  poi.params = {0.0, 2.0};
  const std::vector<double> lp = log_likelihoods(poi, {0.0, 3.0});
  EXPECT_EQ(bits(lp[0]), bits(0.0));
  EXPECT_EQ(lp[2], -kInf);
  EXPECT_TRUE(std::isfinite(lp[1]) && std::isfinite(lp[3]));

  Model cat(ORVANET_CATEGORICAL, 2, 3);
  cat.init = {0.5, 0.5};
  cat.pi = {0.5, 0.5, 0.5, 0.5};
  cat.params = {0.25, 0.75, 0.0, 0.5, 0.5, 0.0};
  const std::vector<double> x = {1.0, 2.0};
  const std::vector<double> lc = log_likelihoods(cat, x);
  EXPECT_EQ(bits(lc[0]), bits(orvanet_log(0.75)));
  EXPECT_EQ(bits(lc[1]), bits(orvanet_log(0.5)));
  EXPECT_EQ(lc[2], -kInf);
  EXPECT_EQ(lc[3], -kInf);
  const orvanet_model v = cat.view();
  std::vector<double> emis(4), offsets(2);
  ASSERT_EQ(orvanet_emission_likelihoods(&v, 2, x.data(), emis.data(), offsets.data(), nullptr), ORVANET_OK);
  EXPECT_EQ(bits(emis[2]), bits(0.0));
  EXPECT_EQ(bits(emis[3]), bits(0.0));
  EXPECT_EQ(bits(offsets[1]), bits(0.0));
}

TEST(Families, Sizes) {
  struct Row {
    std::int32_t family, K, dim;
    std::int64_t params, stats;
    std::int32_t width;
  };
  for (const Row &r : {Row{ORVANET_GAUSSIAN, 3, 2, 12, 2 + 6 + 9 + 18, 2}, Row{ORVANET_POISSON, 4, 1, 4, 2 + 8 + 16 + 8, 1},
                       Row{ORVANET_CATEGORICAL, 2, 5, 10, 2 + 4 + 4 + 12, 1},
                       // Unknown family, K < 1, dim < 1, a Poisson of dim 2.
                       Row{7, 2, 1, 0, 0, 1}, Row{ORVANET_GAUSSIAN, 0, 1, 0, 0, 1}, Row{ORVANET_CATEGORICAL, 2, 0, 0, 0, 1},
                       Row{ORVANET_POISSON, 2, 2, 0, 0, 1}}) {
    EXPECT_EQ(orvanet_params_size(r.family, r.K, r.dim), r.params) << r.family << " " << r.K << " " << r.dim;
    EXPECT_EQ(orvanet_stats_size(r.family, r.K, r.dim), r.stats) << r.family << " " << r.K << " " << r.dim;
    if (r.params > 0) EXPECT_EQ(orvanet_obs_width(r.family, r.dim), r.width);
  }
}

// The symbol limit: a categorical model of more than ORVANET_MAX_SYMBOLS
// symbols is refused by every function that takes a model, before it reads
// the parameters or allocates (its params array holds 3 doubles here, so
// that a read of the K x M it claims would be caught by the sanitizers);
// ORVANET_MAX_SYMBOLS itself fits.
TEST(SymbolLimit, RefusedAboveAcceptedAt) {
  const std::int32_t K = 2, M = ORVANET_MAX_SYMBOLS;
  EXPECT_EQ(orvanet_params_size(ORVANET_CATEGORICAL, K, M), std::int64_t{K} * M);
  EXPECT_GT(orvanet_stats_size(ORVANET_CATEGORICAL, K, M), 0);
  for (std::int32_t over : {M + 1, 1 << 30, INT32_MAX}) {
    SCOPED_TRACE(over);
    EXPECT_EQ(orvanet_params_size(ORVANET_CATEGORICAL, K, over), 0);
    EXPECT_EQ(orvanet_stats_size(ORVANET_CATEGORICAL, K, over), 0);
    std::vector<double> init{0.5, 0.5}, pi{0.5, 0.5, 0.5, 0.5}, params{0.5, 0.5, 0.5}, x{0, 1, 2, 1e9};
    orvanet_model v{ORVANET_CATEGORICAL, K, over, init.data(), pi.data(), params.data()};
    std::vector<double> out(cells(4, K)), offsets(4), st(64);
    std::vector<std::int32_t> states(4);
    const std::int32_t lengths[2] = {2, 2};
    const orvanet_fit_options opt{1, 3, 1e-8, 1, -1.0, nullptr, nullptr};
    EXPECT_EQ(orvanet_log_likelihoods(&v, 4, x.data(), out.data(), nullptr), ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_emission_likelihoods(&v, 4, x.data(), out.data(), offsets.data(), nullptr),
              ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_estep(&v, 4, x.data(), st.data(), nullptr), ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_estep_many(&v, 2, lengths, x.data(), st.data(), nullptr, nullptr), ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_mstep(&v, st.data(), nullptr, nullptr, &v), ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_init_model(&v, 4, x.data(), 1, 0, nullptr), ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_fit(&v, 2, lengths, x.data(), &opt, nullptr, nullptr, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_sample(&v, 4, 1, out.data(), states.data()), ORVANET_ERR_ARGUMENT);
  }
  // M symbols, the largest of them used: a fit and a sample go through.
  Model m(ORVANET_CATEGORICAL, K, M);
  orvanet_model v = m.view();
  const std::vector<double> x{0, M - 1.0, 0, 1, M - 1.0, 1, 0, 0};
  const std::int32_t n = static_cast<std::int32_t>(x.size());
  const orvanet_fit_options opt{1, 3, 1e-8, 1, -1.0, nullptr, nullptr};
  ASSERT_EQ(orvanet_fit(&v, 1, &n, x.data(), &opt, nullptr, nullptr, nullptr, nullptr), ORVANET_OK);
  std::vector<double> drawn(16);
  std::vector<std::int32_t> states(16);
  EXPECT_EQ(orvanet_sample(&v, 16, 3, drawn.data(), states.data()), ORVANET_OK);
}

// Data outside a family's support, at a known position: refused with that
// position by every function that reads observations. For the fit the
// data is cut into two sequences and the position counts from the start
// of the first. A gap (NaN) before it changes nothing: only NaN is missing.
struct BadData {
  const char *name;
  std::int32_t family, dim;
  double value;
};

void PrintTo(const BadData &b, std::ostream *os) { *os << b.name; }

class DataErrors : public ::testing::TestWithParam<BadData> {};

TEST_P(DataErrors, RefusedWithPosition) {
  const BadData b = GetParam();
  Model m = random_model(b.family, 2, b.dim, 1);
  const std::int32_t n = 12, w = m.width();
  std::vector<double> x = simulate(m, n, 2).x;
  const std::int64_t at = 9;
  x[cells(at, w) + (w - 1)] = b.value;
  x[cells(2, w)] = kNaN;
  const orvanet_model v = m.view();
  std::vector<double> out(cells(n, 2)), offsets(n);
  std::vector<double> st(static_cast<std::size_t>(orvanet_stats_size(b.family, 2, b.dim)));

  std::vector<std::pair<std::string, std::function<int(std::int64_t *)>>> calls = {
      {"log_likelihoods", [&](std::int64_t *w_) { return orvanet_log_likelihoods(&v, n, x.data(), out.data(), w_); }},
      {"emission_likelihoods",
       [&](std::int64_t *w_) { return orvanet_emission_likelihoods(&v, n, x.data(), out.data(), offsets.data(), w_); }},
      {"estep", [&](std::int64_t *w_) { return orvanet_estep(&v, n, x.data(), st.data(), w_); }},
      {"init_model",
       [&](std::int64_t *w_) {
         Model start(b.family, 2, b.dim);
         orvanet_model sv = start.view();
         return orvanet_init_model(&sv, n, x.data(), 1, 0, w_);
       }},
      {"fit", [&](std::int64_t *w_) {
         Model out_m(b.family, 2, b.dim);
         orvanet_model ov = out_m.view();
         const std::int32_t lengths[2] = {5, 7};
         const orvanet_fit_options opt = {1, 10, 1e-8, 1, -1.0};
         return orvanet_fit(&ov, 2, lengths, x.data(), &opt, nullptr, nullptr, nullptr, w_);
       }}};
  for (auto &c : calls) {
    std::int64_t where = -1;
    EXPECT_EQ(c.second(&where), ORVANET_ERR_DATA) << c.first;
    EXPECT_EQ(where, at) << c.first;
    EXPECT_EQ(c.second(nullptr), ORVANET_ERR_DATA) << c.first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, DataErrors,
    ::testing::Values(BadData{"GaussianInf", ORVANET_GAUSSIAN, 1, -kInf},
                      BadData{"Gaussian2dInf", ORVANET_GAUSSIAN, 2, kInf},
                      BadData{"PoissonNegative", ORVANET_POISSON, 1, -1.0},
                      BadData{"PoissonNegativeFraction", ORVANET_POISSON, 1, -0.5},
                      BadData{"PoissonFraction", ORVANET_POISSON, 1, 2.5},
                      BadData{"PoissonTwoTo53", ORVANET_POISSON, 1, 9007199254740992.0},
                      BadData{"PoissonHuge", ORVANET_POISSON, 1, 1e300},
                      BadData{"PoissonInf", ORVANET_POISSON, 1, kInf},
                      BadData{"SymbolM", ORVANET_CATEGORICAL, 3, 3.0},
                      BadData{"SymbolNegative", ORVANET_CATEGORICAL, 3, -1.0},
                      BadData{"SymbolFraction", ORVANET_CATEGORICAL, 3, 1.5},
                      BadData{"SymbolInf", ORVANET_CATEGORICAL, 3, kInf}),
    [](const ::testing::TestParamInfo<BadData> &i) { return i.param.name; });

// The largest count below 2^53 is still a count.
TEST(DataErrors, LargestCountAccepted) {
  Model m = random_model(ORVANET_POISSON, 2, 1, 1);
  const std::vector<double> lp = log_likelihoods(m, {9007199254740991.0, 0.0});
  EXPECT_EQ(lp.size(), 4u);
}

// The smallest variance accepted is DBL_MIN: its log-densities are finite.
TEST(ModelErrors, VarianceOfDblMinAccepted) {
  Model m = random_model(ORVANET_GAUSSIAN, 2, 1, 4);
  m.var(0) = DBL_MIN;
  m.mean(0) = 0.0;
  const std::vector<double> lp = log_likelihoods(m, {0.0, 1e-160});
  for (double v : lp) EXPECT_TRUE(std::isfinite(v)) << v;
}

// A malformed model: every function that takes one refuses it.
struct BadModel {
  const char *name;
  std::function<void(Model &)> spoil;
  std::int32_t family, dim;
};

void PrintTo(const BadModel &b, std::ostream *os) { *os << b.name; }

class ModelErrors : public ::testing::TestWithParam<BadModel> {};

TEST_P(ModelErrors, Refused) {
  const BadModel &b = GetParam();
  Model m = random_model(b.family, 2, b.dim, 4);
  const std::vector<double> x = simulate(m, 6, 5).x;
  b.spoil(m);
  orvanet_model v = m.view();
  if (m.params.empty()) v.params = nullptr;
  std::vector<double> out(12), st(64);
  std::vector<std::int32_t> states(6);
  EXPECT_EQ(orvanet_log_likelihoods(&v, 6, x.data(), out.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_emission_likelihoods(&v, 6, x.data(), out.data(), nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_estep(&v, 6, x.data(), st.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_sample(&v, 6, 1, out.data(), states.data()), ORVANET_ERR_ARGUMENT);
  Model good = random_model(b.family, 2, b.dim, 4);
  orvanet_model gv = good.view();
  const std::vector<double> floors(4, 1e-3);
  EXPECT_EQ(orvanet_mstep(&v, st.data(), nullptr, floors.data(), &gv), ORVANET_ERR_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelErrors,
    ::testing::Values(BadModel{"NegativeInit", [](Model &m) { m.init[0] = -0.1; }, ORVANET_POISSON, 1},
                      BadModel{"NaNInit", [](Model &m) { m.init[1] = kNaN; }, ORVANET_POISSON, 1},
                      BadModel{"InfinitePi", [](Model &m) { m.pi[2] = kInf; }, ORVANET_POISSON, 1},
                      BadModel{"NaNPi", [](Model &m) { m.pi[3] = kNaN; }, ORVANET_GAUSSIAN, 1},
                      BadModel{"ZeroVariance", [](Model &m) { m.var(1) = 0.0; }, ORVANET_GAUSSIAN, 1},
                      BadModel{"SubnormalVariance", [](Model &m) { m.var(1) = 1e-320; }, ORVANET_GAUSSIAN, 1},
                      BadModel{"VarianceJustBelowDblMin",
                               [](Model &m) { m.var(0, 1) = std::nextafter(DBL_MIN, 0.0); }, ORVANET_GAUSSIAN, 2},
                      BadModel{"InfiniteVariance", [](Model &m) { m.var(0, 1) = kInf; }, ORVANET_GAUSSIAN, 2},
                      BadModel{"NaNMean", [](Model &m) { m.mean(0) = kNaN; }, ORVANET_GAUSSIAN, 1},
                      BadModel{"NegativeRate", [](Model &m) { m.rate(1) = -2.0; }, ORVANET_POISSON, 1},
                      BadModel{"InfiniteRate", [](Model &m) { m.rate(0) = kInf; }, ORVANET_POISSON, 1},
                      BadModel{"NegativeProb", [](Model &m) { m.prob(1, 2) = -0.1; }, ORVANET_CATEGORICAL, 3},
                      BadModel{"UnknownFamily", [](Model &m) { m.family = 9; }, ORVANET_POISSON, 1},
                      BadModel{"ZeroStates", [](Model &m) { m.K = 0; }, ORVANET_POISSON, 1},
                      BadModel{"ZeroDim", [](Model &m) { m.dim = 0; }, ORVANET_CATEGORICAL, 3},
                      BadModel{"PoissonDim2", [](Model &m) { m.dim = 2; }, ORVANET_POISSON, 1},
                      BadModel{"NoParams", [](Model &m) { m.params.clear(); }, ORVANET_POISSON, 1}),
    [](const ::testing::TestParamInfo<BadModel> &i) { return i.param.name; });

}  // namespace
