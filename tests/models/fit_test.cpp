// Baum-Welch as a whole: the loop over the pieces reproduces orvanet_fit
// bit for bit (through recentring passes too), with and without gaps; the
// log-likelihood never decreases; fits recover the parameters of simulated
// chains within their sampling error, on data from the tests' own
// simulator, from orvanet_sample and with 10 % of it missing, and with
// dimensions on scales 1e6 apart; the edges of the
// double range; state ordering, stopping rule, starts, the per-dimension
// variance floors, the relabelled model scored again and refused calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <tuple>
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
using models_test::stationary;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Data {
  std::vector<std::int32_t> lengths;
  std::vector<double> x;
  std::int64_t total() const { return std::accumulate(lengths.begin(), lengths.end(), std::int64_t{0}); }
};

// Sequences of the given lengths drawn one after the other from `m`. With
// `gaps` > 0, from orvanet_sample_masked with each value missing with that
// probability (the tests' generator draws the mask), except at the first
// position of a sequence, so that none is wholly missing.
Data sequences(Model &m, const std::vector<std::int32_t> &lengths, std::uint64_t seed, bool library_sampler,
               double gaps = 0.0) {
  Data d{lengths, {}};
  const std::int32_t w = m.width();
  models_test::SplitMix64 g{seed ^ 0x5eed};
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    std::vector<double> x;
    if (library_sampler || gaps > 0.0) {
      x.resize(cells(lengths[s], w));
      std::vector<std::int32_t> states(static_cast<std::size_t>(lengths[s])), mask(x.size(), 0);
      for (std::size_t i = static_cast<std::size_t>(w); i < mask.size(); ++i) mask[i] = g.unit() < gaps;
      const orvanet_model v = m.view();
      EXPECT_EQ(orvanet_sample_masked(&v, lengths[s], seed + s, mask.data(), x.data(), states.data()), ORVANET_OK);
    } else {
      x = simulate(m, lengths[s], seed + s).x;
    }
    d.x.insert(d.x.end(), x.begin(), x.end());
  }
  return d;
}

struct FitResult {
  Model model;
  std::vector<double> history;
  std::int32_t converged;
  int status;
  // fit_by_pieces: whether ordering the states relabelled them, and the
  // kept restart's last log-likelihood before that.
  bool relabelled = false;
  double before_relabelling = 0.0;
  int recentred = 0;  // fit_by_pieces: the recentring passes taken
};

FitResult fit(std::int32_t family, std::int32_t K, std::int32_t dim, const Data &d, const orvanet_fit_options &opt) {
  FitResult r{Model(family, K, dim), std::vector<double>(static_cast<std::size_t>(opt.n_iter) + 1), -1, 0};
  orvanet_model v = r.model.view();
  std::int32_t n_history = -1;
  r.status = orvanet_fit(&v, static_cast<std::int32_t>(d.lengths.size()), d.lengths.data(), d.x.data(), &opt,
                         r.history.data(), &n_history, &r.converged, nullptr);
  r.history.resize(n_history < 0 ? 0 : static_cast<std::size_t>(n_history));
  return r;
}

// The floors of a fit's options: the option in every dimension, or the
// default of each (none for the other families).
std::vector<double> floors_of(std::int32_t family, std::int32_t dim, const Data &d, double var_floor) {
  if (family != ORVANET_GAUSSIAN) return {};
  std::vector<double> floors(static_cast<std::size_t>(dim), var_floor);
  if (var_floor < 0.0)
    EXPECT_EQ(orvanet_default_var_floor(d.total(), dim, d.x.data(), floors.data(), nullptr), ORVANET_OK);
  return floors;
}

// The statistics of every sequence under m, centred on `centre` (NULL: m's
// means), added in sequence order.
std::vector<double> summed(Model &m, const Data &d, const double *centre) {
  const std::int32_t w = m.width();
  std::vector<double> acc(static_cast<std::size_t>(orvanet_stats_size(m.family, m.K, m.dim)), 0.0), one = acc;
  const orvanet_model v = m.view();
  std::int64_t offset = 0;
  for (std::int32_t len : d.lengths) {
    EXPECT_EQ(orvanet_estep_centred(&v, len, d.x.data() + cells(offset, w), centre, one.data(), nullptr),
              ORVANET_OK);
    orvanet_stats_add(static_cast<std::int64_t>(acc.size()), acc.data(), one.data());
    offset += len;
  }
  return acc;
}

// The M-step of the fit from the statistics `acc` of the E-steps under m:
// the recentring passes that orvanet_recentre asks for, then orvanet_mstep.
// Returns the number of recentring passes.
int mstep_by_rule(Model &m, const Data &d, std::vector<double> acc, const std::vector<double> &floors) {
  orvanet_model v = m.view();
  const double *f = floors.empty() ? nullptr : floors.data();
  std::vector<double> centre(m.family == ORVANET_GAUSSIAN ? cells(m.K, m.dim) : 0);
  const double *about = nullptr;
  int passes = 0;
  for (; passes < ORVANET_RECENTRE_PASSES; ++passes) {
    std::int32_t needed = -1;
    EXPECT_EQ(orvanet_recentre(&v, acc.data(), about, f, centre.data(), &needed), ORVANET_OK);
    if (needed == 0) break;
    about = centre.data();
    acc = summed(m, d, about);
  }
  EXPECT_EQ(orvanet_mstep(&v, acc.data(), about, f, &v), ORVANET_OK);
  return passes;
}

// orvanet_fit as its contract describes it, written with the pieces.
FitResult fit_by_pieces(std::int32_t family, std::int32_t K, std::int32_t dim, const Data &d,
                        const orvanet_fit_options &opt) {
  const std::vector<double> floors = floors_of(family, dim, d, opt.var_floor);
  FitResult best{Model(family, K, dim), {}, 0, ORVANET_OK};
  int recentred = 0;
  for (std::int32_t r = 0; r < opt.n_init; ++r) {
    Model cur(family, K, dim);
    orvanet_model v = cur.view();
    EXPECT_EQ(orvanet_init_model(&v, d.total(), d.x.data(), opt.seed, r, nullptr), ORVANET_OK);
    std::vector<double> history;
    int done = 0;
    for (std::int32_t iter = 0;; ++iter) {
      const std::vector<double> acc = summed(cur, d, nullptr);
      history.push_back(acc[0]);
      done = orvanet_fit_done(history.data(), iter, opt.n_iter, opt.tol);
      if (done != 0) break;
      recentred += mstep_by_rule(cur, d, acc, floors);
    }
    if (r == 0 || history.back() > best.history.back()) best = {cur, history, done == 1, ORVANET_OK};
  }
  best.recentred = recentred;
  // A relabelled model is scored once more: the last entry is its score.
  const Model kept = best.model;
  orvanet_model bv = best.model.view();
  orvanet_order_states(&bv);
  best.before_relabelling = best.history.back();
  best.relabelled = best.model.init != kept.init || best.model.pi != kept.pi || best.model.params != kept.params;
  if (best.relabelled) best.history.back() = summed(best.model, d, nullptr)[0];
  return best;
}

struct Case {
  const char *name;
  std::int32_t family, K, dim;
};

const Case kCases[] = {{"gaussian", ORVANET_GAUSSIAN, 3, 1},
                       {"gaussian2d", ORVANET_GAUSSIAN, 2, 2},
                       {"poisson", ORVANET_POISSON, 3, 1},
                       {"categorical", ORVANET_CATEGORICAL, 3, 4}};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FitCases : public ::testing::TestWithParam<Case> {};

TEST_P(FitCases, PiecesReproduceTheFit) {
  const Case c = GetParam();
  Model truth = random_model(c.family, c.K, c.dim, 40);
  // Without gaps, and with 10 % of the values missing; some restarts stop
  // on the tolerance, others on the limit.
  for (const double gaps : {0.0, 0.1}) {
    const Data d = sequences(truth, {300, 1, 150, 49}, 41, false, gaps);
    for (const orvanet_fit_options &opt : {orvanet_fit_options{3, 40, 1e-6, 7, -1.0},
                                           orvanet_fit_options{2, 5, 0.0, 8, 0.05}}) {
      SCOPED_TRACE(gaps);
      const FitResult got = fit(c.family, c.K, c.dim, d, opt), want = fit_by_pieces(c.family, c.K, c.dim, d, opt);
      ASSERT_EQ(got.status, ORVANET_OK);
      EXPECT_TRUE(same_bits(got.history, want.history));
      EXPECT_EQ(got.converged, want.converged);
      EXPECT_TRUE(same_bits(got.model.init, want.model.init));
      EXPECT_TRUE(same_bits(got.model.pi, want.model.pi));
      EXPECT_TRUE(same_bits(got.model.params, want.model.params));
    }
  }
}

// EM never lowers the log-likelihood. In exact arithmetic the sequence is
// non-decreasing; in doubles each log-likelihood carries the rounding
// errors of its n-term sums, so once the steps become smaller than those
// (near convergence) a step may go down by a few ulp of the total. A
// relative slack of 1e-12 covers that (n = 3000: a few 1e-14 relative at
// most) and nothing more.
TEST_P(FitCases, LogLikelihoodNeverDecreases) {
  const Case c = GetParam();
  Model truth = random_model(c.family, c.K, c.dim, 50);
  for (const double gaps : {0.0, 0.1}) {
    SCOPED_TRACE(gaps);
    const Data d = sequences(truth, {2000, 1000}, 51, false, gaps);
    const std::vector<double> floors = floors_of(c.family, c.dim, d, -1.0);
    for (std::int32_t restart = 0; restart < 3; ++restart) {
      Model m(c.family, c.K, c.dim);
      orvanet_model v = m.view();
      ASSERT_EQ(orvanet_init_model(&v, d.total(), d.x.data(), 52, restart, nullptr), ORVANET_OK);
      std::vector<double> history;
      for (std::int32_t iter = 0; iter < 150; ++iter) {
        const std::vector<double> acc = summed(m, d, nullptr);
        history.push_back(acc[0]);
        if (iter > 0)
          EXPECT_GE(history[iter], history[iter - 1] - 1e-12 * std::fabs(history[iter - 1]))
              << "restart " << restart << " iteration " << iter;
        mstep_by_rule(m, d, acc, floors);
      }
      // It did climb.
      EXPECT_GT(history.back(), history.front()) << "restart " << restart;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FitCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });


// Parameters recovered from simulated data. The yardstick is the
// complete-data standard error: sqrt(var / N_k) for a mean,
// var sqrt(2 / N_k) for a variance, sqrt(rate / N_k) for a rate,
// sqrt(p (1 - p) / N) for a probability (N_k the expected number of
// positions in state k, N_j of them for row j of pi, the number of
// sequences for init). The states being hidden makes the real error
// somewhat larger, so the bound is 6 of those.
struct Recovery {
  const char *name;
  Model truth;
  std::int32_t n_seq, length, n_init;
};

Model make(std::int32_t family, std::int32_t dim, std::vector<double> init, std::vector<double> pi,
           std::vector<double> params) {
  Model m(family, static_cast<std::int32_t>(init.size()), dim);
  m.init = std::move(init);
  m.pi = std::move(pi);
  m.params = std::move(params);
  return m;
}

std::vector<Recovery> recoveries() {
  const std::vector<double> pi3 = {0.9, 0.05, 0.05, 0.1, 0.8, 0.1, 0.05, 0.15, 0.8};
  const std::vector<double> pi2 = {0.95, 0.05, 0.1, 0.9};
  return {
      {"gaussian", make(ORVANET_GAUSSIAN, 1, {0.5, 0.3, 0.2}, pi3, {-5.0, 0.0, 5.0, 1.0, 0.5, 2.0}), 100, 200, 1},
      {"gaussian2d", make(ORVANET_GAUSSIAN, 2, {0.6, 0.4}, pi2, {-2.0, 1.0, 2.0, -1.0, 1.0, 0.5, 0.7, 2.0}), 100, 200,
       1},
      {"poisson", make(ORVANET_POISSON, 1, {0.5, 0.3, 0.2}, pi3, {2.0, 10.0, 25.0}), 100, 200, 1},
      {"categorical",
       make(ORVANET_CATEGORICAL, 4, {0.6, 0.4}, pi2, {0.6, 0.3, 0.05, 0.05, 0.05, 0.1, 0.35, 0.5}), 100, 300, 4},
  };
}

void PrintTo(const Recovery &r, std::ostream *os) { *os << r.name; }

// The data: the tests' simulator, orvanet_sample, or orvanet_sample_masked
// with 10 % of the values missing (a two-dimensional row may lose one of
// them), where the emission parameters have 0.9 of the observations.
enum Source { kOwnSimulator, kLibrarySampler, kTenPercentGaps };

class RecoversParameters : public ::testing::TestWithParam<std::tuple<Recovery, Source>> {};

TEST_P(RecoversParameters, WithinSamplingError) {
  Recovery rc = std::get<0>(GetParam());
  const Source source = std::get<1>(GetParam());
  Model &truth = rc.truth;
  const std::int32_t K = truth.K, dim = truth.dim;
  const double gaps = source == kTenPercentGaps ? 0.1 : 0.0;
  const Data d = sequences(truth, std::vector<std::int32_t>(static_cast<std::size_t>(rc.n_seq), rc.length), 77,
                           source == kLibrarySampler, gaps);
  FitResult r = fit(truth.family, K, dim, d, {rc.n_init, 500, 1e-10, 3, -1.0});
  ASSERT_EQ(r.status, ORVANET_OK);
  EXPECT_EQ(r.converged, 1);
  Model &got = r.model;

  // The categorical states keep no order: match them to the true ones by
  // the permutation closest in probabilities.
  std::vector<std::int32_t> perm(static_cast<std::size_t>(K));
  std::iota(perm.begin(), perm.end(), 0);
  if (truth.family == ORVANET_CATEGORICAL) {
    std::vector<std::int32_t> p = perm, best = perm;
    double best_d = 1e300;
    do {
      double dist = 0.0;
      for (std::int32_t k = 0; k < K; ++k)
        for (std::int32_t s = 0; s < dim; ++s) dist += std::fabs(got.prob(p[k], s) - truth.prob(k, s));
      if (dist < best_d) {
        best_d = dist;
        best = p;
      }
    } while (std::next_permutation(p.begin(), p.end()));
    perm = best;
  }

  const double n = static_cast<double>(d.total());
  const std::vector<double> occupancy = stationary(truth.pi, K);
  double worst = 0.0;
  auto check = [&](const char *what, double estimate, double value, double se) {
    const double z = std::fabs(estimate - value) / se;
    worst = std::max(worst, z);
    EXPECT_LE(z, 6.0) << what << ": " << estimate << " against " << value << " (standard error " << se << ")";
  };
  auto prob_se = [](double p, double count) { return std::sqrt(std::max(p * (1.0 - p), 1e-4) / count); };
  for (std::int32_t k = 0; k < K; ++k) {
    const std::int32_t g = perm[k];
    const double nk = n * occupancy[k], observed = (1.0 - gaps) * nk;
    check("init", got.init[g], truth.init[k], prob_se(truth.init[k], rc.n_seq));
    for (std::int32_t i = 0; i < K; ++i)
      check("pi", got.pi[cells(g, K) + perm[i]], truth.pi[cells(k, K) + i], prob_se(truth.pi[cells(k, K) + i], nk));
    for (std::int32_t q = 0; q < dim; ++q) {
      if (truth.family == ORVANET_GAUSSIAN) {
        check("mean", got.mean(g, q), truth.mean(k, q), std::sqrt(truth.var(k, q) / observed));
        check("variance", got.var(g, q), truth.var(k, q), truth.var(k, q) * std::sqrt(2.0 / observed));
      } else if (truth.family == ORVANET_POISSON) {
        check("rate", got.rate(g), truth.rate(k), std::sqrt(truth.rate(k) / observed));
      } else {
        check("prob", got.prob(g, q), truth.prob(k, q), prob_se(truth.prob(k, q), observed));
      }
    }
  }
  RecordProperty("largest_z", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Simulated, RecoversParameters,
                         ::testing::Combine(::testing::ValuesIn(recoveries()),
                                            ::testing::Values(kOwnSimulator, kLibrarySampler, kTenPercentGaps)),
                         [](const ::testing::TestParamInfo<std::tuple<Recovery, Source>> &i) {
                           const Source s = std::get<1>(i.param);
                           return std::string(std::get<0>(i.param).name) +
                                  (s == kOwnSimulator ? "_own_simulator"
                                   : s == kLibrarySampler ? "_orvanet_sample" : "_ten_percent_gaps");
                         });

// Data with many equal values (half of them zeros) make states whose first
// M-step moves their mean far beyond their spread: the fit takes
// recentring passes, and the pieces, following the same rule, still give
// its bits.
TEST(Fit, PiecesReproduceTheFitThroughRecentring) {
  Model unit(ORVANET_GAUSSIAN, 1, 1);
  unit.init = {1.0};
  unit.pi = {1.0};
  unit.params = {0.0, 1.0};
  int recentred = 0;
  for (std::uint64_t seed : {2u, 10u, 18u}) {
    Data d{{200, 200}, std::vector<double>(200, 0.0)};
    const std::vector<double> noise = simulate(unit, 200, seed).x;
    d.x.insert(d.x.end(), noise.begin(), noise.end());
    const orvanet_fit_options opt = {3, 30, 1e-8, seed, -1.0};
    const FitResult got = fit(ORVANET_GAUSSIAN, 4, 1, d, opt), want = fit_by_pieces(ORVANET_GAUSSIAN, 4, 1, d, opt);
    ASSERT_EQ(got.status, ORVANET_OK);
    EXPECT_TRUE(same_bits(got.history, want.history)) << seed;
    EXPECT_TRUE(same_bits(got.model.params, want.model.params)) << seed;
    EXPECT_TRUE(same_bits(got.model.pi, want.model.pi)) << seed;
    recentred += want.recentred;
  }
  EXPECT_GT(recentred, 0);
}

// Each dimension has its own floor: a dimension on a scale of 1e-3 that
// tells the states apart, beside one on a scale of 1e3 that does not, keeps
// its variances of 1e-8 (one floor for both, from their mean variance,
// would lift them to about 0.5 and lose the states).
TEST(Fit, DimensionsOnTheirOwnScales) {
  Model truth = make(ORVANET_GAUSSIAN, 2, {0.5, 0.5}, {0.95, 0.05, 0.05, 0.95},
                     {-1e-3, 0.0, 1e-3, 0.0, 1e-8, 1e6, 1e-8, 1e6});
  const std::int32_t n = 2000;
  const models_test::Sample s = simulate(truth, n, 91);
  const Data d{{n}, s.x};
  FitResult r = fit(ORVANET_GAUSSIAN, 2, 2, d, {2, 200, 1e-10, 5, -1.0});
  ASSERT_EQ(r.status, ORVANET_OK);
  for (std::int32_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(r.model.mean(k, 0), truth.mean(k, 0), 6 * std::sqrt(1e-8 / (n / 2.0))) << k;
    EXPECT_NEAR(r.model.var(k, 0), 1e-8, 6 * 1e-8 * std::sqrt(2.0 / (n / 2.0))) << k;
  }
  // The decoded states are the true ones (the means are 10 standard
  // deviations apart).
  std::vector<double> emis(cells(n, 2));
  std::vector<std::int32_t> path(static_cast<std::size_t>(n));
  const orvanet_model v = r.model.view();
  ASSERT_EQ(orvanet_emission_likelihoods(&v, n, d.x.data(), emis.data(), nullptr, nullptr), ORVANET_OK);
  double log_prob = 0.0;
  ASSERT_EQ(orvanet_viterbi(n, 2, emis.data(), r.model.init.data(), r.model.pi.data(), path.data(), &log_prob,
                            nullptr),
            ORVANET_OK);
  std::int32_t agree = 0;
  for (std::int32_t t = 0; t < n; ++t) agree += path[t] == s.states[t];
  EXPECT_GE(agree, n - 2);
}

// The edges of the double range, through the whole fit: each gives a
// correct fit or a clear status, never NaN or states with variances
// wildly off. x is built from N(0, 1) draws scaled by `scale` around
// `offset` (a scale of 0: constant data).
TEST(Fit, EdgesOfTheDoubleRange) {
  struct Row {
    const char *name;
    double offset, scale, var_floor;
    int status;
    std::int64_t where;  // the dimension, for ORVANET_ERR_RANGE
  };
  const Row rows[] = {
      {"scale 1e-150: variances of 1e-300", 0.0, 1e-150, -1.0, ORVANET_OK, -1},
      {"scale 1e-165: the variance underflows", 0.0, 1e-165, -1.0, ORVANET_ERR_RANGE, 1},
      {"scale 1e-165 with a floor of its own", 0.0, 1e-165, 1e-300, ORVANET_ERR_RANGE, 1},
      {"constant 1e200", 1e200, 0.0, -1.0, ORVANET_OK, -1},
      {"constant -1e300 (sums overflow)", -1e300, 0.0, -1.0, ORVANET_OK, -1},
      {"constant 1.7e308", 1.7e308, 0.0, 1e-6, ORVANET_OK, -1},
      {"scale 1e150: variances of 1e300", 0.0, 1e150, -1.0, ORVANET_OK, -1},
      {"scale 1e160: the variance overflows", 0.0, 1e160, -1.0, ORVANET_ERR_RANGE, 1},
  };
  // Two dimensions: the first an ordinary N(0, 1) column telling two states
  // apart (means -3 and 3), the second the row's.
  Model truth = make(ORVANET_GAUSSIAN, 2, {0.5, 0.5}, {0.9, 0.1, 0.1, 0.9}, {-3.0, 0.0, 3.0, 0.0, 1.0, 1.0, 1.0, 1.0});
  const std::int32_t n = 600;
  const models_test::Sample s = simulate(truth, n, 17);
  for (const Row &r : rows) {
    Data d{{n}, s.x};
    for (std::int32_t t = 0; t < n; ++t) d.x[cells(t, 2) + 1] = r.offset + r.scale * s.x[cells(t, 2) + 1];
    orvanet_fit_options opt = {2, 100, 1e-10, 3, r.var_floor};
    Model out(ORVANET_GAUSSIAN, 2, 2);
    orvanet_model v = out.view();
    std::vector<double> history(101);
    std::int32_t n_history = 0;
    std::int64_t where = -1;
    const int status =
        orvanet_fit(&v, 1, &n, d.x.data(), &opt, history.data(), &n_history, nullptr, &where);
    EXPECT_EQ(status, r.status) << r.name;
    EXPECT_EQ(where, r.where) << r.name;
    if (status != ORVANET_OK || r.status != ORVANET_OK) continue;
    EXPECT_TRUE(std::isfinite(history[n_history - 1])) << r.name;
    for (std::int32_t k = 0; k < 2; ++k) {
      // The first dimension finds its two states whatever the second holds.
      EXPECT_NEAR(out.mean(k, 0), k == 0 ? -3.0 : 3.0, 0.3) << r.name;
      EXPECT_NEAR(out.var(k, 0), 1.0, 0.3) << r.name;
      const double var1 = out.var(k, 1), mean1 = out.mean(k, 1);
      if (r.scale == 0.0) {
        // Constant: the exact value, and the floor as variance.
        EXPECT_EQ(mean1, r.offset) << r.name;
        EXPECT_EQ(var1, r.var_floor < 0.0 ? 1e-6 : r.var_floor) << r.name;
      } else {
        // N(0, scale^2) in each state.
        EXPECT_NEAR(mean1 / r.scale, 0.0, 0.3) << r.name;
        EXPECT_NEAR(var1 / (r.scale * r.scale), 1.0, 0.3) << r.name;
      }
    }
  }
}

// The history's length and the convergence flag at each way of stopping;
// the kept model is the one the last E-step scored.
TEST(Fit, HistoryAndConvergenceFlag) {
  Model truth = random_model(ORVANET_POISSON, 2, 1, 3);
  const Data d = sequences(truth, {500}, 4, false);
  // No M-step: one entry, stopped by the limit.
  FitResult none = fit(ORVANET_POISSON, 2, 1, d, {1, 0, 1e-8, 1, -1.0});
  EXPECT_EQ(none.history.size(), 1u);
  EXPECT_EQ(none.converged, 0);
  // A tolerance met at once: stops after the second E-step.
  FitResult loose = fit(ORVANET_POISSON, 2, 1, d, {1, 50, 1.0, 1, -1.0});
  EXPECT_EQ(loose.history.size(), 2u);
  EXPECT_EQ(loose.converged, 1);
  // The last entry is the score of the model returned.
  FitResult full = fit(ORVANET_POISSON, 2, 1, d, {2, 100, 1e-9, 1, -1.0});
  EXPECT_EQ(bits(summed(full.model, d, nullptr)[0]), bits(full.history.back()));
  // The optional outputs may be left out.
  Model out(ORVANET_POISSON, 2, 1);
  orvanet_model ov = out.view();
  const orvanet_fit_options opt = {2, 100, 1e-9, 1, -1.0};
  const std::int32_t len = 500;
  ASSERT_EQ(orvanet_fit(&ov, 1, &len, d.x.data(), &opt, nullptr, nullptr, nullptr, nullptr), ORVANET_OK);
  EXPECT_TRUE(same_bits(out.params, full.model.params));
}

// Fits whose kept model is relabelled by the ordering of the states (found
// by a search over seeds; the fit's starts are ordered, so few are). The
// relabelled model's sums over states run in another order, and in the
// Poisson cases its score differs from the score before relabelling in the
// last bit: the history's last entry is the score of the returned model,
// bit for bit, whatever the relabelling did.
TEST(Fit, RelabelledModelIsScoredAgain) {
  struct Relabelled {
    std::int32_t family;
    std::uint64_t seed;
    bool last_bit_moves;  // the score before relabelling differs
  };
  const Relabelled cases[] = {{ORVANET_POISSON, 438, true},   {ORVANET_POISSON, 964, true},
                              {ORVANET_GAUSSIAN, 95, false},  {ORVANET_GAUSSIAN, 133, false}};
  for (const Relabelled &c : cases) {
    SCOPED_TRACE(c.seed);
    Model truth = random_model(c.family, 3, 1, c.seed);
    const Data d{{300}, simulate(truth, 300, c.seed + 1000).x};
    const orvanet_fit_options opt{4, 30, 1e-8, c.seed, -1.0, nullptr, nullptr};
    const FitResult got = fit(c.family, 3, 1, d, opt), want = fit_by_pieces(c.family, 3, 1, d, opt);
    ASSERT_EQ(got.status, ORVANET_OK);
    ASSERT_TRUE(want.relabelled);
    EXPECT_EQ(bits(want.before_relabelling) != bits(want.history.back()), c.last_bit_moves);
    EXPECT_TRUE(same_bits(got.history, want.history));
    EXPECT_TRUE(same_bits(got.model.params, want.model.params));
    Model returned = got.model;
    EXPECT_EQ(bits(summed(returned, d, nullptr)[0]), bits(got.history.back()));
  }
}

TEST(Fit, Refused) {
  Model truth = random_model(ORVANET_GAUSSIAN, 2, 1, 3);
  const Data d = sequences(truth, {20, 10}, 4, false);
  const orvanet_fit_options good = {1, 10, 1e-8, 1, -1.0};
  auto status = [&](std::int32_t family, std::int32_t K, std::int32_t n_seq, const std::int32_t *lengths,
                    const orvanet_fit_options &opt) {
    Model out(family, K, 1);
    orvanet_model v = out.view();
    return orvanet_fit(&v, n_seq, lengths, d.x.data(), &opt, nullptr, nullptr, nullptr, nullptr);
  };
  const std::int32_t *L = d.lengths.data();
  const std::int32_t zero_length[2] = {20, 0}, short_lengths[1] = {2};
  EXPECT_EQ(status(ORVANET_GAUSSIAN, 2, 2, L, good), ORVANET_OK);
  EXPECT_EQ(status(ORVANET_GAUSSIAN, 2, 0, L, good), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(status(ORVANET_GAUSSIAN, 2, 2, nullptr, good), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(status(ORVANET_GAUSSIAN, 2, 2, zero_length, good), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(status(ORVANET_GAUSSIAN, 3, 1, short_lengths, good), ORVANET_ERR_ARGUMENT);  // fewer observations than states
  EXPECT_EQ(status(11, 2, 2, L, good), ORVANET_ERR_ARGUMENT);
  for (const orvanet_fit_options &bad : {orvanet_fit_options{0, 10, 1e-8, 1, -1.0},
                                         orvanet_fit_options{1, -1, 1e-8, 1, -1.0},
                                         orvanet_fit_options{1, 10, -1e-8, 1, -1.0},
                                         orvanet_fit_options{1, 10, kNaN, 1, -1.0},
                                         orvanet_fit_options{1, 10, 1e-8, 1, 0.0}})
    EXPECT_EQ(status(ORVANET_GAUSSIAN, 2, 2, L, bad), ORVANET_ERR_ARGUMENT);
  Model out(ORVANET_GAUSSIAN, 2, 1);
  orvanet_model v = out.view();
  v.params = nullptr;
  EXPECT_EQ(orvanet_fit(&v, 2, L, d.x.data(), &good, nullptr, nullptr, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_fit(nullptr, 2, L, d.x.data(), &good, nullptr, nullptr, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  v = out.view();
  EXPECT_EQ(orvanet_fit(&v, 2, L, nullptr, &good, nullptr, nullptr, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_fit(&v, 2, L, d.x.data(), nullptr, nullptr, nullptr, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
}

TEST(FitDone, StoppingRule) {
  struct Row {
    std::vector<double> history;
    std::int32_t iter, n_iter;
    double tol;
    int want;
  };
  for (const Row &r : {Row{{-10.0}, 0, 5, 1e-3, 0}, Row{{-10.0}, 0, 0, 1e-3, 2},
                       Row{{-10.0, -9.995}, 1, 5, 1e-3, 1},   // within tol * |previous|
                       Row{{-10.0, -9.9}, 1, 5, 1e-3, 0},     // not yet
                       Row{{-10.0, -9.9}, 1, 1, 1e-3, 2},     // the limit
                       Row{{-10.0, -10.0}, 1, 1, 0.0, 1},     // convergence before the limit
                       Row{{-10.0, -10.005}, 1, 5, 1e-3, 1},  // a change either way
                       Row{{-10.0, -10.0}, 1, 5, 0.0, 1},     // tol 0: only no change at all
                       Row{{-10.0, std::nextafter(-10.0, 0.0)}, 1, 5, 0.0, 0}}) {
    EXPECT_EQ(orvanet_fit_done(r.history.data(), r.iter, r.n_iter, r.tol), r.want)
        << r.history.back() << " iter " << r.iter << " n_iter " << r.n_iter << " tol " << r.tol;
  }
}

// Relabelling: init, pi and the parameters move together, by the first
// dimension's mean (Gaussian) or the rate (Poisson), ties in their order;
// the model describes the same chain (same log-likelihood, up to the order
// of its sums).
TEST(OrderStates, PermutesEverythingConsistently) {
  struct Row {
    std::int32_t family, dim;
    std::vector<double> keys;  // first-dimension means or rates, state by state
    std::vector<std::int32_t> order;  // new state a is old state order[a]
  };
  for (const Row &r : {Row{ORVANET_GAUSSIAN, 2, {3.0, -1.0, 2.0}, {1, 2, 0}},
                       Row{ORVANET_GAUSSIAN, 1, {1.0, 0.0, 1.0}, {1, 0, 2}},
                       Row{ORVANET_POISSON, 1, {5.0, 1.0, 3.0, 0.5}, {3, 1, 2, 0}},
                       Row{ORVANET_POISSON, 1, {1.0, 2.0}, {0, 1}}}) {
    const std::int32_t K = static_cast<std::int32_t>(r.keys.size());
    Model m = random_model(r.family, K, r.dim, 12);
    for (std::int32_t k = 0; k < K; ++k) {
      if (r.family == ORVANET_GAUSSIAN)
        m.mean(k) = r.keys[k];
      else
        m.rate(k) = r.keys[k];
    }
    Model sorted = m;
    orvanet_model v = sorted.view();
    orvanet_order_states(&v);
    for (std::int32_t a = 0; a < K; ++a) {
      const std::int32_t from = r.order[a];
      EXPECT_EQ(bits(sorted.init[a]), bits(m.init[from]));
      for (std::int32_t b = 0; b < K; ++b)
        EXPECT_EQ(bits(sorted.pi[cells(a, K) + b]), bits(m.pi[cells(from, K) + r.order[b]]));
      for (std::int32_t q = 0; q < r.dim; ++q) {
        if (r.family == ORVANET_GAUSSIAN) {
          EXPECT_EQ(bits(sorted.mean(a, q)), bits(m.mean(from, q)));
          EXPECT_EQ(bits(sorted.var(a, q)), bits(m.var(from, q)));
        } else {
          EXPECT_EQ(bits(sorted.rate(a)), bits(m.rate(from)));
        }
      }
    }
    const std::vector<double> x = simulate(m, 300, 13).x;
    std::vector<double> s1(static_cast<std::size_t>(orvanet_stats_size(r.family, K, r.dim))), s2 = s1;
    orvanet_model mv = m.view();
    ASSERT_EQ(orvanet_estep(&mv, 300, x.data(), s1.data(), nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_estep(&v, 300, x.data(), s2.data(), nullptr), ORVANET_OK);
    EXPECT_NEAR(s1[0], s2[0], 1e-12 * std::fabs(s1[0]));
  }
  // The categorical family keeps its labels.
  Model c = random_model(ORVANET_CATEGORICAL, 3, 4, 2), before = c;
  orvanet_model cv = c.view();
  orvanet_order_states(&cv);
  EXPECT_TRUE(same_bits(c.params, before.params));
  EXPECT_TRUE(same_bits(c.pi, before.pi));
}

// Restart 0 cuts each dimension at the order statistics of ranks
// floor(k n / K) and starts state k at the mean of its bin (Poisson: the
// rate, 0.1 for a bin of zeros; a bin left empty by ties: its cut), against
// a full sort: many states; short and long columns, with gaps; many ties
// (small counts, long runs of one value); values close together (a narrow
// spread far from 0); both signed zeros.
TEST(InitModel, BinsCutAtTheOrderStatistics) {
  struct Column {
    const char *name;
    std::int32_t family, n;
    double mean;  // Gaussian: added to every value
    bool zeros;   // every third value a zero, of either sign
  };
  const Column columns[] = {{"gaussian", ORVANET_GAUSSIAN, 3000, 0.0, false},
                            {"poisson", ORVANET_POISSON, 3000, 0.0, false},
                            {"long poisson", ORVANET_POISSON, 200000, 0.0, false},
                            {"long narrow gaussian", ORVANET_GAUSSIAN, 200000, 1000.0, false},
                            {"signed zeros", ORVANET_GAUSSIAN, 3000, 0.0, true}};
  for (const Column &col : columns)
    for (const std::int32_t K : {2, 3, 5, 9, 17}) {
      SCOPED_TRACE(std::string(col.name) + " K=" + std::to_string(K));
      Model truth = random_model(col.family, 4, 1, 60 + K);
      std::vector<double> x = simulate(truth, col.n, 61).x;
      for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = x[i] + col.mean;
        if (col.zeros && i % 3 == 0) x[i] = i % 2 == 0 ? 0.0 : -0.0;
        if (i % 97 == 5) x[i] = std::numeric_limits<double>::quiet_NaN();
      }
      std::vector<double> sorted;
      for (double v : x)
        if (!std::isnan(v)) sorted.push_back(v);
      std::sort(sorted.begin(), sorted.end());
      const std::int64_t n = static_cast<std::int64_t>(sorted.size());
      std::vector<double> cut(K, 0.0);
      for (std::int32_t k = 1; k < K; ++k)
        cut[k] = sorted[static_cast<std::size_t>(static_cast<std::int64_t>(static_cast<double>(k) / K * n))];
      std::vector<double> want(K);
      for (std::int32_t k = 0; k < K; ++k) {
        double count = 0.0, sum = 0.0;
        for (double v : x)
          if (!std::isnan(v) && (k == 0 || v >= cut[k]) && (k + 1 == K || v < cut[k + 1])) {
            count = count + 1.0;
            sum = sum + v;
          }
        want[k] = count > 0.0 ? sum / count : cut[k == 0 ? 1 : k];
        if (col.family == ORVANET_POISSON && !(want[k] > 0.0)) want[k] = 0.1;
      }
      Model m(col.family, K, 1);
      orvanet_model v = m.view();
      ASSERT_EQ(orvanet_init_model(&v, static_cast<std::int64_t>(x.size()), x.data(), 3, 0, nullptr), ORVANET_OK);
      for (std::int32_t k = 0; k < K; ++k) {
        // An empty bin starts at its cut, whose zero may be of either sign.
        if (col.zeros && want[k] == 0.0)
          EXPECT_EQ(m.params[k], 0.0) << k;
        else
          EXPECT_EQ(bits(m.params[k]), bits(want[k])) << k;
      }
    }
}

// The starts: the same arguments give the same bits; restarts differ;
// restart 0 cuts the data at its quantiles k / K and starts each Gaussian
// state at the mean and variance of its bin, with a uniform init and a
// chain that stays with probability 0.9.
TEST(InitModel, StartsOfTheRestarts) {
  std::vector<double> x(100);
  for (int i = 0; i < 100; ++i) x[i] = static_cast<double>((i * 37) % 100);  // 0..99, shuffled
  Model a(ORVANET_GAUSSIAN, 4, 1);
  orvanet_model av = a.view();
  ASSERT_EQ(orvanet_init_model(&av, 100, x.data(), 5, 0, nullptr), ORVANET_OK);
  // Bins [0, 25), [25, 50), [50, 75), [75, 100): means 12, 37, 62, 87 and
  // variances (25^2 - 1) / 12.
  EXPECT_EQ(a.params, (std::vector<double>{12, 37, 62, 87, 52, 52, 52, 52}));
  EXPECT_EQ(a.init, std::vector<double>(4, 0.25));
  for (std::int32_t i = 0; i < 4; ++i)
    for (std::int32_t j = 0; j < 4; ++j) EXPECT_EQ(a.pi[cells(i, 4) + j], i == j ? 0.9 : 0.1 / 3);

  const std::int32_t families[][2] = {{ORVANET_GAUSSIAN, 2}, {ORVANET_POISSON, 1}, {ORVANET_CATEGORICAL, 5}};
  for (const auto &f : families) {
    Model truth = random_model(f[0], 3, f[1], 1);
    const std::vector<double> data = simulate(truth, 200, 2).x;
    auto start = [&](std::uint64_t seed, std::int32_t restart) {
      Model m(f[0], 3, f[1]);
      orvanet_model v = m.view();
      EXPECT_EQ(orvanet_init_model(&v, 200, data.data(), seed, restart, nullptr), ORVANET_OK);
      std::vector<double> all = m.init;
      all.insert(all.end(), m.pi.begin(), m.pi.end());
      all.insert(all.end(), m.params.begin(), m.params.end());
      // Each start is a usable model.
      std::vector<double> st(static_cast<std::size_t>(orvanet_stats_size(f[0], 3, f[1])));
      EXPECT_EQ(orvanet_estep(&v, 200, data.data(), st.data(), nullptr), ORVANET_OK);
      return all;
    };
    EXPECT_TRUE(same_bits(start(9, 2), start(9, 2))) << f[0];
    EXPECT_NE(start(9, 1), start(9, 2)) << f[0];
    EXPECT_NE(start(9, 1), start(10, 1)) << f[0];
  }

  Model m(ORVANET_POISSON, 3, 1);
  orvanet_model v = m.view();
  EXPECT_EQ(orvanet_init_model(&v, 2, x.data(), 1, 0, nullptr), ORVANET_ERR_ARGUMENT);  // n_total < K
  EXPECT_EQ(orvanet_init_model(&v, 100, x.data(), 1, -1, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_init_model(&v, 100, nullptr, 1, 0, nullptr), ORVANET_ERR_ARGUMENT);
  v.family = 99;  // no family has this id
  EXPECT_EQ(orvanet_init_model(&v, 100, x.data(), 1, 0, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_init_model(nullptr, 100, x.data(), 1, 0, nullptr), ORVANET_ERR_ARGUMENT);
}

// Data whose spread overflows the variance cannot give a Gaussian start:
// ORVANET_ERR_RANGE, with the dimension concerned.
TEST(InitModel, SpreadTooLargeForAStart) {
  const std::vector<double> x = {0, 1e300, 1, -1e300, 2, 2e300, 3, -2e300, 4, 0.0, 5, 1.0};
  Model m(ORVANET_GAUSSIAN, 2, 2);
  orvanet_model v = m.view();
  std::int64_t where = -1;
  EXPECT_EQ(orvanet_init_model(&v, 6, x.data(), 1, 0, &where), ORVANET_ERR_RANGE);
  EXPECT_EQ(where, 1);
  const std::int32_t lengths[2] = {3, 3};
  for (double floor : {1.0, -1.0}) {
    const orvanet_fit_options opt = {1, 10, 1e-8, 1, floor};
    where = -1;
    EXPECT_EQ(orvanet_fit(&v, 2, lengths, x.data(), &opt, nullptr, nullptr, nullptr, &where), ORVANET_ERR_RANGE);
    EXPECT_EQ(where, 1);
  }
}

// One floor per dimension: 1e-6 times that dimension's variance, 1e-6 for
// a constant one, DBL_MIN at the least; the data's failures with what they
// concern (an observation, or a dimension).
TEST(DefaultVarFloor, PerDimension) {
  struct Row {
    const char *name;
    std::int32_t dim;
    std::vector<double> x;
    int status;
    std::vector<double> floors;
    std::int64_t where;
  };
  const double tiny = 1e-153;  // a variance of 1e-306: 1e-6 of it is below DBL_MIN
  const Row rows[] = {
      {"one column", 1, {1, 2, 3, 4}, ORVANET_OK, {1e-6 * 1.25}, -1},
      {"two columns", 2, {1, 0, 2, 0, 3, 3, 4, 3}, ORVANET_OK, {1e-6 * 1.25, 1e-6 * 2.25}, -1},
      {"scales 1e-3 and 1e3", 2, {0.001, 1000, -0.001, -1000}, ORVANET_OK, {1e-6 * 1e-6, 1e-6 * 1e6}, -1},
      {"constant", 2, {7, 1, 7, 2}, ORVANET_OK, {1e-6, 1e-6 * 0.25}, -1},
      {"constant 1e200", 1, {1e200, 1e200, 1e200}, ORVANET_OK, {1e-6}, -1},
      {"DBL_MIN at the least", 1, {tiny, -tiny}, ORVANET_OK, {DBL_MIN}, -1},
      {"NaN skipped", 2, {1, 2, 3, kNaN, 5, 4}, ORVANET_OK, {1e-6 * (8.0 / 3.0), 1e-6 * 1.0}, -1},
      {"infinity", 2, {1, 2, 3, kNaN, -HUGE_VAL, 4}, ORVANET_ERR_DATA, {}, 2},
      {"a dimension all missing", 2, {1, kNaN, 3, kNaN}, ORVANET_ERR_DIM_MISSING, {}, 1},
      {"variance underflows", 2, {1, 1e-170, 2, -1e-170}, ORVANET_ERR_RANGE, {}, 1},
      {"variance overflows", 1, {1e300, -1e300, 0}, ORVANET_ERR_RANGE, {}, 0},
  };
  for (const Row &r : rows) {
    const std::int64_t n = static_cast<std::int64_t>(r.x.size()) / r.dim;
    std::vector<double> floors(static_cast<std::size_t>(r.dim), -1.0);
    std::int64_t where = -1;
    EXPECT_EQ(orvanet_default_var_floor(n, r.dim, r.x.data(), floors.data(), &where), r.status) << r.name;
    EXPECT_EQ(where, r.where) << r.name;
    if (r.status == ORVANET_OK) EXPECT_EQ(floors, r.floors) << r.name;
  }
  std::vector<double> floors(1);
  const double x = 1.0;
  EXPECT_EQ(orvanet_default_var_floor(0, 1, &x, floors.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_default_var_floor(1, 0, &x, floors.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_default_var_floor(1, 1, nullptr, floors.data(), nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_default_var_floor(1, 1, &x, nullptr, nullptr), ORVANET_ERR_ARGUMENT);
}

}  // namespace
