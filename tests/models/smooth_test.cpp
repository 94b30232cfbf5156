// Smoothing on row-major arrays: orvanet_filter, orvanet_backward and
// orvanet_smooth give, bit for bit, what the entry points Forward and
// Backward give on column-major copies of the same values; the
// normalisers and the log-likelihood follow their definitions; each
// failure is reported with its status and position, also in a later
// window of rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "models_test.h"
#include "orvanet.h"
#include "orvanet_models.h"

namespace {

using models_test::bits;
using models_test::cells;
using models_test::Chain;
using models_test::col_major;
using models_test::random_chain;
using models_test::same_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// F, then Tau and G, from the entry points on column-major copies, turned
// back to row-major.
struct EntryPoints {
  std::vector<double> f, tau, g;
  explicit EntryPoints(const Chain &c) {
    const std::int32_t n = c.n, K = c.K;
    std::vector<double> emis = col_major(c.emis, n, K), pi = col_major(c.pi, K, K), fc(cells(n, K));
    Forward(emis.data(), c.init.data(), pi.data(), &n, &K, fc.data());
    // G row 0 is left as it is for n = 1: start it at 0, as orvanet_backward does.
    std::vector<double> tc(cells(n, K)), gc(cells(n, K), 0.0);
    Backward(fc.data(), pi.data(), &n, &K, tc.data(), gc.data());
    f = col_major(fc, K, n);
    tau = col_major(tc, K, n);
    g = col_major(gc, K, n);
  }
};

struct Shape {
  std::int32_t n, K;
  double zeros;  // share of zero entries in init and off the diagonal of pi
};

void PrintTo(const Shape &s, std::ostream *os) { *os << "n=" << s.n << " K=" << s.K << " zeros=" << s.zeros; }

class SmoothAgainstEntryPoints : public ::testing::TestWithParam<Shape> {};

TEST_P(SmoothAgainstEntryPoints, SameBits) {
  const Shape s = GetParam();
  const Chain c = random_chain(s.n, s.K, 1000 + 31 * s.n + s.K, s.zeros);
  const EntryPoints want(c);
  const std::size_t nk = cells(s.n, s.K);

  std::vector<double> f(nk), tau(nk), g(nk);
  ASSERT_EQ(orvanet_filter(s.n, s.K, c.emis.data(), c.init.data(), c.pi.data(), f.data(), nullptr), ORVANET_OK);
  EXPECT_TRUE(same_bits(f, want.f));
  ASSERT_EQ(orvanet_backward(s.n, s.K, f.data(), c.pi.data(), tau.data(), g.data(), nullptr), ORVANET_OK);
  EXPECT_TRUE(same_bits(tau, want.tau));
  EXPECT_TRUE(same_bits(g, want.g));

  std::vector<double> f2(nk), g2(nk), tau2(nk), z(static_cast<std::size_t>(s.n));
  double loglik = 0.0;
  ASSERT_EQ(orvanet_smooth(s.n, s.K, c.emis.data(), c.init.data(), c.pi.data(), f2.data(), g2.data(), tau2.data(),
                           z.data(), &loglik, nullptr),
            ORVANET_OK);
  EXPECT_TRUE(same_bits(f2, want.f));
  EXPECT_TRUE(same_bits(tau2, want.tau));
  // Row 0 of the predictions is init; the others are the entry point's G.
  std::vector<double> g_want = want.g;
  for (std::int32_t j = 0; j < s.K; ++j) g_want[j] = c.init[j];
  EXPECT_TRUE(same_bits(g2, g_want));

  std::vector<double> z_want(static_cast<std::size_t>(s.n));
  for (std::int32_t t = 0; t < s.n; ++t) {
    double total = 0.0;
    for (std::int32_t j = 0; j < s.K; ++j) total = total + g_want[cells(t, s.K) + j] * c.emis[cells(t, s.K) + j];
    z_want[t] = total;
  }
  EXPECT_TRUE(same_bits(z, z_want));
  EXPECT_EQ(bits(loglik), bits(orvanet_loglik(s.n, z_want.data())));

  // Without normalisers and log-likelihood the probabilities are the same.
  std::vector<double> f3(nk), g3(nk), tau3(nk);
  ASSERT_EQ(orvanet_smooth(s.n, s.K, c.emis.data(), c.init.data(), c.pi.data(), f3.data(), g3.data(), tau3.data(),
                           nullptr, nullptr, nullptr),
            ORVANET_OK);
  EXPECT_TRUE(same_bits(tau3, want.tau));
}

std::vector<Shape> shapes() {
  std::vector<Shape> v;
  for (std::int32_t K : {1, 2, 3, 5, 17, 70})
    for (std::int32_t n : {1, 2, 9, 300})
      for (double zeros : {0.0, 0.4}) v.push_back({n, K, zeros});
  // Sequences over several windows of rows: one window exactly, one row
  // more, and a few windows with a short last one.
  for (std::int32_t K : {1, 3})
    for (std::int32_t n : {4096, 4097, 10000})
      for (double zeros : {0.0, 0.4}) v.push_back({n, K, zeros});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SmoothAgainstEntryPoints, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape> &i) {
                           return "n" + std::to_string(i.param.n) + "_K" + std::to_string(i.param.K) +
                                  (i.param.zeros > 0.0 ? "_zeros" : "_dense");
                         });

// orvanet_loglik is the running total of orvanet_log, in ascending t.
TEST(Loglik, RunningTotalOfTheLibraryLog) {
  const std::vector<double> z = {0.5, 3.0, 1e-300, 7.25};
  double total = 0.0;
  for (double v : z) total = total + orvanet_log(v);
  EXPECT_EQ(bits(orvanet_loglik(4, z.data())), bits(total));
  EXPECT_EQ(bits(orvanet_loglik(0, z.data())), bits(0.0));
}

// Forward failures: the status and the first position whose filtered row is
// not finite, through orvanet_filter and orvanet_smooth alike.
struct ForwardFailure {
  const char *name;
  std::int32_t K;
  std::vector<double> init, pi, emis;  // emis: rows of K
  int status;
  std::int64_t where;
};

void PrintTo(const ForwardFailure &f, std::ostream *os) { *os << f.name; }

class ForwardFailures : public ::testing::TestWithParam<ForwardFailure> {};

TEST_P(ForwardFailures, StatusAndPosition) {
  const ForwardFailure &c = GetParam();
  const std::int32_t n = static_cast<std::int32_t>(c.emis.size() / c.K);
  const std::size_t nk = c.emis.size();
  std::vector<double> f(nk), g(nk), tau(nk), z(static_cast<std::size_t>(n));
  std::int64_t where = -1;
  EXPECT_EQ(orvanet_filter(n, c.K, c.emis.data(), c.init.data(), c.pi.data(), f.data(), &where), c.status);
  EXPECT_EQ(where, c.where);
  where = -1;
  double loglik;
  EXPECT_EQ(orvanet_smooth(n, c.K, c.emis.data(), c.init.data(), c.pi.data(), f.data(), g.data(), tau.data(),
                           z.data(), &loglik, &where),
            c.status);
  EXPECT_EQ(where, c.where);
  // A NULL `where` is allowed on failure too.
  EXPECT_EQ(orvanet_filter(n, c.K, c.emis.data(), c.init.data(), c.pi.data(), f.data(), nullptr), c.status);
}

const std::vector<double> kHalf = {0.5, 0.5}, kMix = {0.9, 0.1, 0.2, 0.8}, kStay = {1.0, 0.0, 0.0, 1.0};

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardFailures,
    ::testing::Values(
        ForwardFailure{"ZeroRowAtStart", 2, kHalf, kMix, {0, 0, 1, 1, 1, 1}, ORVANET_ERR_ZERO_NORMALISER, 0},
        ForwardFailure{"ZeroRowLater", 2, kHalf, kMix, {1, 1, 1, 1, 1, 1, 0, 0, 1, 1}, ORVANET_ERR_ZERO_NORMALISER,
                       3},
        // Only the unreachable state can explain the observation: state 1
        // is never entered from state 0.
        ForwardFailure{"UnreachableStateAtStart", 2, {1.0, 0.0}, kStay, {0, 1, 1, 1}, ORVANET_ERR_ZERO_NORMALISER, 0},
        ForwardFailure{"UnreachableStateLater", 2, {1.0, 0.0}, kStay, {1, 1, 1, 1, 0, 1, 1, 1},
                       ORVANET_ERR_ZERO_NORMALISER, 2},
        ForwardFailure{"InfiniteLikelihood", 2, kHalf, kMix, {1, 1, 1, 1, kInf, 1}, ORVANET_ERR_OVERFLOW, 2},
        // Finite likelihoods whose weighted sum overflows.
        ForwardFailure{"SumOverflows", 2, {2.0, 2.0}, kMix, {1e308, 1e308, 1, 1}, ORVANET_ERR_OVERFLOW, 0},
        ForwardFailure{"NaNLikelihood", 2, kHalf, kMix, {1, 1, kNaN, 1, 1, 1}, ORVANET_ERR_OVERFLOW, 1},
        // The first bad row is reported, not a later one.
        ForwardFailure{"FirstOfTwo", 2, kHalf, kMix, {1, 1, 0, 0, 1, 1, kInf, 1}, ORVANET_ERR_ZERO_NORMALISER, 1}),
    [](const ::testing::TestParamInfo<ForwardFailure> &i) { return i.param.name; });

// Backward failures come from filtered rows the caller hands in.
TEST(BackwardFailures, PredictionNotFiniteAtFirstBadRow) {
  // Filtered rows 2 and 4 are far from distributions: their predictions
  // (rows 3 and 5) overflow; the first is reported.
  const std::int32_t n = 6, K = 2;
  std::vector<double> f = {0.5, 0.5, 0.5, 0.5, 1.7e308, 1.7e308, 0.5, 0.5, 1.7e308, 1.7e308, 0.5, 0.5};
  std::vector<double> tau(12), g(12);
  std::int64_t where = -1;
  EXPECT_EQ(orvanet_backward(n, K, f.data(), kMix.data(), tau.data(), g.data(), &where), ORVANET_ERR_PREDICTION);
  EXPECT_EQ(where, 3);
}

TEST(BackwardFailures, SmoothedNotFiniteAtLastBadRow) {
  // Under a chain that never moves, filtered row 3 puts state 0 first and
  // row 4 state 1: state 1 is certain at 4 but predicted impossible from 3.
  // The smoothed rows 0..3 all inherit the fault; the last of them is reported.
  const std::int32_t n = 6, K = 2;
  std::vector<double> f = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 1.0, 0.0, 0.0, 1.0, 0.0, 1.0};
  std::vector<double> tau(12), g(12);
  std::int64_t where = -1;
  EXPECT_EQ(orvanet_backward(n, K, f.data(), kStay.data(), tau.data(), g.data(), &where), ORVANET_ERR_SMOOTHED);
  EXPECT_EQ(where, 3);
}

// Failures in later windows of rows: the positions are those in the whole
// sequence, at a window's first row, its second and inside one.
TEST(WindowFailures, PositionsInTheWholeSequence) {
  const std::int32_t n = 9000, K = 2;
  for (std::int32_t bad : {4096, 4097, 6000}) {
    SCOPED_TRACE(bad);
    std::vector<double> emis(cells(n, K), 1.0), f(emis.size()), g(emis.size()), tau(emis.size());
    emis[cells(bad, K)] = emis[cells(bad, K) + 1] = 0.0;
    std::int64_t where = -1;
    EXPECT_EQ(orvanet_filter(n, K, emis.data(), kHalf.data(), kMix.data(), f.data(), &where),
              ORVANET_ERR_ZERO_NORMALISER);
    EXPECT_EQ(where, bad);
    where = -1;
    EXPECT_EQ(orvanet_smooth(n, K, emis.data(), kHalf.data(), kMix.data(), f.data(), g.data(), tau.data(), nullptr,
                             nullptr, &where),
              ORVANET_ERR_ZERO_NORMALISER);
    EXPECT_EQ(where, bad);
    // A filtered row far from a distribution: its prediction overflows.
    std::fill(f.begin(), f.end(), 0.5);
    f[cells(bad - 1, K)] = f[cells(bad - 1, K) + 1] = 1.7e308;
    where = -1;
    EXPECT_EQ(orvanet_backward(n, K, f.data(), kMix.data(), tau.data(), g.data(), &where), ORVANET_ERR_PREDICTION);
    EXPECT_EQ(where, bad);
  }
}

// Structural zeros (a left-to-right chain): the states that cannot be
// occupied give zero terms, never NaN, and the results still match the
// entry points bit for bit.
TEST(Smooth, LeftToRightChainIsFinite) {
  const std::int32_t n = 8, K = 3;
  Chain c{n, K, std::vector<double>(cells(n, K)), {1.0, 0.0, 0.0}, {0.6, 0.4, 0.0, 0.0, 0.7, 0.3, 0.0, 0.0, 1.0}};
  for (std::size_t i = 0; i < c.emis.size(); ++i) c.emis[i] = 0.1 + 0.1 * static_cast<double>(i % 7);
  std::vector<double> f(24), g(24), tau(24);
  ASSERT_EQ(orvanet_smooth(n, K, c.emis.data(), c.init.data(), c.pi.data(), f.data(), g.data(), tau.data(), nullptr,
                           nullptr, nullptr),
            ORVANET_OK);
  for (double v : tau) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(tau[1], 0.0);  // state 1 cannot be occupied at position 0
  const EntryPoints want(c);
  EXPECT_TRUE(same_bits(tau, want.tau));
}

TEST(SmoothArguments, Rejected) {
  const Chain c = random_chain(4, 2, 5);
  std::vector<double> a(8), b(8), d(8);
  const double *e = c.emis.data(), *i = c.init.data(), *p = c.pi.data();
  EXPECT_EQ(orvanet_filter(0, 2, e, i, p, a.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_filter(4, 0, e, i, p, a.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_filter(4, 2, nullptr, i, p, a.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_filter(4, 2, e, nullptr, p, a.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_filter(4, 2, e, i, nullptr, a.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_filter(4, 2, e, i, p, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_backward(-1, 2, a.data(), p, b.data(), d.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_backward(4, -1, a.data(), p, b.data(), d.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_backward(4, 2, nullptr, p, b.data(), d.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_backward(4, 2, a.data(), nullptr, b.data(), d.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_backward(4, 2, a.data(), p, nullptr, d.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_backward(4, 2, a.data(), p, b.data(), nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_smooth(0, 2, e, i, p, a.data(), b.data(), d.data(), nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_smooth(4, 2, e, i, p, nullptr, b.data(), d.data(), nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_smooth(4, 2, e, i, p, a.data(), nullptr, d.data(), nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_smooth(4, 2, e, i, p, a.data(), b.data(), nullptr, nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_smooth(4, 2, nullptr, i, p, a.data(), b.data(), d.data(), nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
}

TEST(StatusText, EveryCodeHasItsOwnText) {
  std::vector<std::string> seen;
  for (int s = ORVANET_OK; s <= ORVANET_ERR_RANGE; ++s) {
    const std::string text = orvanet_status_text(s);
    EXPECT_NE(text, orvanet_status_text(-1)) << s;
    for (const std::string &other : seen) EXPECT_NE(text, other);
    seen.push_back(text);
  }
}

}  // namespace
