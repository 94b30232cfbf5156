// Viterbi decoding: the path and log-probability against every state path
// scored one by one (small n and K, zeros and ties included), against a
// plain log-space implementation written here (random problems, bit for
// bit), orvanet_viterbi against orvanet_viterbi_log, impossible data named
// at the position that smoothing names, and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::bits;
using models_test::cells;
using models_test::Chain;
using models_test::for_each_path;
using models_test::random_chain;
using models_test::same_bits;
using models_test::SplitMix64;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A problem in log space: log_emis n x K, log_init K, log_pi K x K.
struct LogChain {
  std::int32_t n, K;
  std::vector<double> le, li, lp;
};

std::vector<double> logs_of(const std::vector<double> &v) {
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = orvanet_log(v[i]);
  return out;
}

LogChain logs_of(const Chain &c) { return {c.n, c.K, logs_of(c.emis), logs_of(c.init), logs_of(c.pi)}; }

struct Decoded {
  std::vector<std::int32_t> path;
  double log_prob;
  int status = ORVANET_OK;
  // The first position whose row of delta is all -inf (every path
  // impossible), -1 when there is none.
  std::int64_t dead = -1;
};

// Every path scored in the order of the recursion:
// ((li[s0] + le[0][s0]) + lp[s0][s1]) + le[1][s1] + ..., left to right.
// Paths come in ascending order of (s_{n-1}, ..., s_0) and only a strictly
// larger score replaces the best, so among equal scores the path kept is
// the one with the lowest last state, then the lowest state before it, and
// so on: the rule "ties to the lowest index" applied from the end.
Decoded enumerate(const LogChain &c) {
  Decoded best{std::vector<std::int32_t>(static_cast<std::size_t>(c.n), 0), -kInf};
  bool first = true;
  for_each_path(c.n, c.K, [&](const std::vector<std::int32_t> &s) {
    double score = c.li[s[0]] + c.le[s[0]];
    for (std::int32_t t = 1; t < c.n; ++t)
      score = (score + c.lp[cells(s[t - 1], c.K) + s[t]]) + c.le[cells(t, c.K) + s[t]];
    if (first || score > best.log_prob) best = {s, score};
    first = false;
  });
  return best;
}

// The textbook recursion, kept whole: delta and the back-pointers for every
// position, the maximum over i taken state by state with a strict
// comparison from i = 0.
Decoded plain_viterbi(const LogChain &c) {
  const std::int32_t n = c.n, K = c.K;
  std::vector<double> delta(cells(n, K));
  std::vector<std::int32_t> back(cells(n, K), 0);
  for (std::int32_t j = 0; j < K; ++j) delta[j] = c.li[j] + c.le[j];
  for (std::int32_t t = 1; t < n; ++t) {
    for (std::int32_t j = 0; j < K; ++j) {
      double best = delta[cells(t - 1, K)] + c.lp[j];
      std::int32_t arg = 0;
      for (std::int32_t i = 1; i < K; ++i) {
        const double v = delta[cells(t - 1, K) + i] + c.lp[cells(i, K) + j];
        if (v > best) {
          best = v;
          arg = i;
        }
      }
      delta[cells(t, K) + j] = best + c.le[cells(t, K) + j];
      back[cells(t, K) + j] = arg;
    }
  }
  Decoded d{std::vector<std::int32_t>(static_cast<std::size_t>(n)), 0.0};
  for (std::int32_t t = 0; t < n && d.dead < 0; ++t) {
    bool all_inf = true;
    for (std::int32_t j = 0; j < K; ++j) all_inf = all_inf && delta[cells(t, K) + j] == -kInf;
    if (all_inf) d.dead = t;
  }
  std::int32_t s = 0;
  for (std::int32_t j = 1; j < K; ++j)
    if (delta[cells(n - 1, K) + j] > delta[cells(n - 1, K) + s]) s = j;
  d.log_prob = delta[cells(n - 1, K) + s];
  for (std::int32_t t = n - 1; t >= 0; --t) {
    d.path[t] = s;
    s = back[cells(t, K) + s];
  }
  return d;
}

// The library's decoding; `dead` receives *where when the status is not OK.
Decoded run_viterbi(const Chain &c) {
  Decoded d{std::vector<std::int32_t>(static_cast<std::size_t>(c.n), -1), 0.0};
  d.status = orvanet_viterbi(c.n, c.K, c.emis.data(), c.init.data(), c.pi.data(), d.path.data(), &d.log_prob, &d.dead);
  if (d.status == ORVANET_OK) d.dead = -1;
  return d;
}

Decoded run_viterbi_log(const LogChain &c) {
  Decoded d{std::vector<std::int32_t>(static_cast<std::size_t>(c.n), -1), 0.0};
  d.status = orvanet_viterbi_log(c.n, c.K, c.le.data(), c.li.data(), c.lp.data(), d.path.data(), &d.log_prob, &d.dead);
  if (d.status == ORVANET_OK) d.dead = -1;
  return d;
}

// The position that orvanet_smooth names for a chain, -1 when it succeeds.
std::int64_t smooth_failure(const Chain &c, int *status) {
  std::vector<double> f(cells(c.n, c.K)), g(f.size()), tau(f.size());
  std::int64_t where = -1;
  *status = orvanet_smooth(c.n, c.K, c.emis.data(), c.init.data(), c.pi.data(), f.data(), g.data(), tau.data(),
                           nullptr, nullptr, &where);
  return *status == ORVANET_OK ? -1 : where;
}

// Every path impossible: ORVANET_ERR_ZERO_NORMALISER at the recursion's
// first all -inf row, with -inf, and the same status and position from
// orvanet_smooth on the same chain.
void expect_impossible_at(const Chain &c, const Decoded &got, std::int64_t dead) {
  EXPECT_EQ(got.status, ORVANET_ERR_ZERO_NORMALISER);
  EXPECT_EQ(got.dead, dead);
  EXPECT_EQ(got.log_prob, -kInf);
  int smooth_status = 0;
  EXPECT_EQ(smooth_failure(c, &smooth_status), dead);
  EXPECT_EQ(smooth_status, ORVANET_ERR_ZERO_NORMALISER);
}

// A random chain with a share of its emission, init and pi entries set to
// zero, anywhere (a row may become all zeros, so every path may be
// impossible).
Chain chain_with_zeros(std::int32_t n, std::int32_t K, std::uint64_t seed, double share) {
  Chain c = random_chain(n, K, seed);
  SplitMix64 g{seed ^ 0xabcdefULL};
  for (auto *v : {&c.emis, &c.init, &c.pi})
    for (double &x : *v)
      if (g.unit() < share) x = 0.0;
  return c;
}

TEST(ViterbiEnumeration, RandomSmallProblems) {
  int impossible = 0, possible = 0;
  for (std::int32_t K = 1; K <= 4; ++K) {
    for (std::int32_t n = 1; n <= 6; ++n) {
      for (double share : {0.0, 0.25, 0.5}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
          const Chain c = chain_with_zeros(n, K, seed * 7919 + n * 31 + K, share);
          const Decoded want = enumerate(logs_of(c)), got = run_viterbi(c);
          SCOPED_TRACE("n=" + std::to_string(n) + " K=" + std::to_string(K) + " share=" + std::to_string(share));
          EXPECT_EQ(bits(got.log_prob), bits(want.log_prob));
          if (want.log_prob == -kInf) {
            // Every path impossible: there is no most probable path.
            ++impossible;
            expect_impossible_at(c, got, plain_viterbi(logs_of(c)).dead);
            continue;
          }
          ++possible;
          EXPECT_EQ(got.status, ORVANET_OK);
          EXPECT_EQ(got.path, want.path);
        }
      }
    }
  }
  EXPECT_GT(impossible, 0);
  EXPECT_GT(possible, 100);
}

// Small integer log-values: the sums are exact, so many paths tie exactly
// and the tie-breaking decides.
TEST(ViterbiEnumeration, ExactTiesGoToTheLowestIndex) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SplitMix64 g{seed};
    const std::int32_t n = g.range(1, 6), K = g.range(1, 4);
    LogChain c{n, K, std::vector<double>(cells(n, K)), std::vector<double>(cells(1, K)), std::vector<double>(cells(K, K))};
    for (auto *v : {&c.le, &c.li, &c.lp})
      for (double &x : *v) x = static_cast<double>(-g.range(0, 2));  // 0, -1, -2 (never -0)
    const Decoded want = enumerate(c), got = run_viterbi_log(c);
    EXPECT_EQ(got.path, want.path) << "seed " << seed;
    EXPECT_EQ(bits(got.log_prob), bits(want.log_prob)) << "seed " << seed;
  }
}

TEST(ViterbiEnumeration, HandMadeTies) {
  // Everything uniform: all paths tie, the path is all zeros.
  Chain flat{4, 3, std::vector<double>(12, 0.5), std::vector<double>(3, 1.0 / 3), std::vector<double>(9, 0.25)};
  EXPECT_EQ(run_viterbi(flat).path, std::vector<std::int32_t>(4, 0));
  // States 1 and 2 tie everywhere and beat state 0: the lower of the two.
  Chain pair{3, 3, {0.1, 0.6, 0.6, 0.1, 0.6, 0.6, 0.1, 0.6, 0.6}, {0.2, 0.4, 0.4},
             {0.2, 0.4, 0.4, 0.2, 0.4, 0.4, 0.2, 0.4, 0.4}};
  EXPECT_EQ(run_viterbi(pair).path, std::vector<std::int32_t>(3, 1));
}

TEST(ViterbiEnumeration, EveryPathImpossibleFromTheStart) {
  // Zero likelihood under every state at position 0 (or a zero init where
  // the likelihood is positive): refused at position 0.
  Chain rows{3, 2, {0, 0, 0.5, 0.5, 0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}};
  Chain init{3, 2, {0, 0.5, 0.5, 0.5, 0.5, 0.5}, {1.0, 0.0}, {0.5, 0.5, 0.5, 0.5}};
  for (const Chain *c : {&rows, &init}) {
    expect_impossible_at(*c, run_viterbi(*c), 0);
    expect_impossible_at(*c, run_viterbi_log(logs_of(*c)), 0);
  }
}

struct Size {
  std::int32_t n, K;
  double zeros;
};

void PrintTo(const Size &s, std::ostream *os) { *os << "n=" << s.n << " K=" << s.K << " zeros=" << s.zeros; }

class ViterbiPlain : public ::testing::TestWithParam<Size> {};

// Bit for bit against the plain implementation, and orvanet_viterbi equal
// to orvanet_viterbi_log on the library's logarithms of its inputs.
TEST_P(ViterbiPlain, SamePathAndBits) {
  const Size s = GetParam();
  Chain c = random_chain(s.n, s.K, 17 + s.K, s.zeros);
  if (s.zeros > 0.0) {
    SplitMix64 g{99};
    for (double &x : c.emis)
      if (g.unit() < 0.05) x = 0.0;
  }
  const LogChain lc = logs_of(c);
  const Decoded want = plain_viterbi(lc), got = run_viterbi(c), got_log = run_viterbi_log(lc);
  if (want.dead >= 0) {
    // With zeros, every path may die out along a long chain.
    expect_impossible_at(c, got, want.dead);
    expect_impossible_at(c, got_log, want.dead);
    return;
  }
  EXPECT_EQ(got.status, ORVANET_OK);
  EXPECT_EQ(got_log.status, ORVANET_OK);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(bits(got.log_prob), bits(want.log_prob));
  EXPECT_EQ(got_log.path, got.path);
  EXPECT_EQ(bits(got_log.log_prob), bits(got.log_prob));
}

std::vector<Size> sizes() {
  std::vector<Size> v;
  // Every way a row is cut into blocks: 1 to 3 states, 4, 4 + overlap, 8,
  // 8 + 4, 16 + overlap, 2 x 16, 4 x 16 + 4 + overlap.
  for (std::int32_t K : {1, 2, 3, 4, 5, 8, 10, 12, 17, 32, 70}) {
    v.push_back({1, K, 0.0});
    v.push_back({2000, K, 0.0});
    // Zeros off the diagonal of pi, in init and in 5% of the likelihoods:
    // -inf terms inside the maxima.
    v.push_back({2000, K, 0.3});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ViterbiPlain, ::testing::ValuesIn(sizes()),
                         [](const ::testing::TestParamInfo<Size> &i) {
                           return "n" + std::to_string(i.param.n) + "_K" + std::to_string(i.param.K) +
                                  (i.param.zeros > 0 ? "_zeros" : "");
                         });

// Every path impossible late in the chain, from a row of zeros or from
// zeros in pi that leave only impossible states reachable: the position is
// named, on both entry points.
TEST(ViterbiPlain, ImpossibleLateRowIsNamed) {
  Chain rows = random_chain(50, 4, 3);
  for (std::int32_t j = 0; j < 4; ++j) rows.emis[cells(30, 4) + j] = 0.0;
  // Left to right (state 1 never goes back to 0): state 0 impossible at 20,
  // state 1 at 21, where state 0 cannot be reached from state 1.
  Chain chain = random_chain(40, 2, 4);
  chain.init = {1.0, 0.0};
  chain.pi = {0.5, 0.5, 0.0, 1.0};
  chain.emis[cells(20, 2) + 0] = 0.0;
  chain.emis[cells(21, 2) + 1] = 0.0;
  for (auto [c, at] : {std::pair<Chain *, std::int64_t>{&rows, 30}, {&chain, 21}}) {
    EXPECT_EQ(plain_viterbi(logs_of(*c)).dead, at);
    expect_impossible_at(*c, run_viterbi(*c), at);
    expect_impossible_at(*c, run_viterbi_log(logs_of(*c)), at);
  }
}

// Observations that no state can emit, from the families' own
// log-likelihoods: a categorical symbol of probability 0 in every state and
// an outlier whose squared distance overflows under a unit Gaussian. Both
// entry points name the position that smoothing and the E-step name.
TEST(ViterbiImpossible, ObservationsNoStateEmits) {
  models_test::Model cat(ORVANET_CATEGORICAL, 2, 5), gauss(ORVANET_GAUSSIAN, 2, 1);
  cat.init = gauss.init = {0.5, 0.5};
  cat.pi = gauss.pi = {0.9, 0.1, 0.2, 0.8};
  cat.params = {0.3, 0.3, 0.2, 0.0, 0.2, 0.1, 0.5, 0.2, 0.0, 0.2};
  gauss.params = {0.0, 1.0, 1.0, 1.0};
  struct Case {
    const char *name;
    models_test::Model *model;
    std::vector<double> x;
    std::int64_t at;
  };
  std::vector<double> long_cat(70000, 1.0), long_gauss(70000, 0.5);
  long_cat[40000] = 3.0;
  long_gauss[65536] = 1e200;
  const Case cases[] = {{"symbol", &cat, {0, 3, 1}, 1},
                        {"symbol first", &cat, {3, 0, 1}, 0},
                        {"symbol in a later piece", &cat, long_cat, 40000},
                        {"outlier", &gauss, {0.1, 1e200, 0.3}, 1},
                        {"outlier last", &gauss, {0.1, 0.2, -1e200}, 2},
                        {"outlier at a piece boundary", &gauss, long_gauss, 65536}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const orvanet_model m = c.model->view();
    const std::int32_t n = static_cast<std::int32_t>(c.x.size()), K = m.K;
    LogChain lc{n, K, std::vector<double>(cells(n, K)), logs_of(c.model->init), logs_of(c.model->pi)};
    ASSERT_EQ(orvanet_log_likelihoods(&m, n, c.x.data(), lc.le.data(), nullptr), ORVANET_OK);
    Chain pc{n, K, std::vector<double>(cells(n, K)), c.model->init, c.model->pi};
    ASSERT_EQ(orvanet_emission_likelihoods(&m, n, c.x.data(), pc.emis.data(), nullptr, nullptr), ORVANET_OK);
    expect_impossible_at(pc, run_viterbi_log(lc), c.at);
    expect_impossible_at(pc, run_viterbi(pc), c.at);
    // The scaled rows of the E-step: the same position.
    std::vector<double> offsets(static_cast<std::size_t>(n));
    ASSERT_EQ(orvanet_emission_likelihoods(&m, n, c.x.data(), pc.emis.data(), offsets.data(), nullptr), ORVANET_OK);
    int status = 0;
    EXPECT_EQ(smooth_failure(pc, &status), c.at);
    EXPECT_EQ(status, ORVANET_ERR_ZERO_NORMALISER);
    std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(m.family, K, m.dim)));
    std::int64_t where = -1;
    EXPECT_EQ(orvanet_estep(&m, n, c.x.data(), stats.data(), &where), ORVANET_ERR_ZERO_NORMALISER);
    EXPECT_EQ(where, c.at);
  }
}

// The sweep runs in pieces of ORVANET_MONITOR_BLOCK rows: the first dead
// row is named wherever it falls, also when a NaN follows it in the same or
// a later piece; a NaN before it is the error named.
TEST(ViterbiImpossible, FirstDeadRowAcrossPieces) {
  const std::int64_t B = ORVANET_MONITOR_BLOCK;
  const std::int32_t n = static_cast<std::int32_t>(2 * B + 10), K = 3;
  const LogChain base = logs_of(random_chain(n, K, 12));
  struct Case {
    std::int64_t dead, nan;  // -1: none
    int status;
    std::int64_t where;
  };
  const Case cases[] = {{1, -1, ORVANET_ERR_ZERO_NORMALISER, 1},
                        {B - 1, -1, ORVANET_ERR_ZERO_NORMALISER, B - 1},
                        {B, -1, ORVANET_ERR_ZERO_NORMALISER, B},
                        {B + 1, -1, ORVANET_ERR_ZERO_NORMALISER, B + 1},
                        {n - 1, -1, ORVANET_ERR_ZERO_NORMALISER, n - 1},
                        {B + 5, B + 9, ORVANET_ERR_ZERO_NORMALISER, B + 5},
                        {B - 3, 2 * B + 1, ORVANET_ERR_ZERO_NORMALISER, B - 3},
                        {B + 5, B + 2, ORVANET_ERR_DATA, B + 2},
                        {-1, 2 * B, ORVANET_ERR_DATA, 2 * B}};
  for (const Case &c : cases) {
    LogChain lc = base;
    for (std::int32_t j = 0; j < K; ++j) {
      if (c.dead >= 0) lc.le[cells(c.dead, K) + j] = -kInf;
      if (c.nan >= 0 && j == 1) lc.le[cells(c.nan, K) + j] = kNaN;
    }
    const Decoded got = run_viterbi_log(lc);
    EXPECT_EQ(got.status, c.status) << c.dead << " " << c.nan;
    EXPECT_EQ(got.dead, c.where) << c.dead << " " << c.nan;
  }
}

TEST(ViterbiPlain, LeftToRightChain) {
  // Structural zeros in pi: the path never moves backwards.
  Chain c = random_chain(400, 3, 9);
  c.init = {1.0, 0.0, 0.0};
  c.pi = {0.95, 0.05, 0.0, 0.0, 0.95, 0.05, 0.0, 0.0, 1.0};
  const Decoded got = run_viterbi(c), want = plain_viterbi(logs_of(c));
  EXPECT_EQ(got.path, want.path);
  EXPECT_TRUE(std::isfinite(got.log_prob));
  for (std::int32_t t = 1; t < c.n; ++t) EXPECT_LE(got.path[t - 1], got.path[t]);
}

// Each input fault on a 4 x 2 problem, through the log-space entry point
// and (for values that are faults in probability space) the other.
TEST(ViterbiFailures, DataAndArguments) {
  const std::int32_t n = 4, K = 2;
  const Chain c = random_chain(n, K, 2);
  const LogChain lc = logs_of(c);
  std::vector<std::int32_t> path(4);
  double lp;
  auto log_status = [&](LogChain m, std::int64_t *where) {
    return orvanet_viterbi_log(m.n, m.K, m.le.data(), m.li.data(), m.lp.data(), path.data(), &lp, where);
  };
  auto prob_status = [&](Chain m, std::int64_t *where) {
    return orvanet_viterbi(m.n, m.K, m.emis.data(), m.init.data(), m.pi.data(), path.data(), &lp, where);
  };
  struct DataCase {
    std::size_t cell;
    double log_value, prob_value;
    std::int64_t where;
  };
  for (const DataCase &d : {DataCase{5, kNaN, kNaN, 2}, DataCase{0, kInf, kInf, 0}, DataCase{7, kNaN, -0.5, 3}}) {
    LogChain bad = lc;
    bad.le[d.cell] = d.log_value;
    std::int64_t where = -1;
    EXPECT_EQ(log_status(bad, &where), ORVANET_ERR_DATA);
    EXPECT_EQ(where, d.where);
    Chain badp = c;
    badp.emis[d.cell] = d.prob_value;
    where = -1;
    EXPECT_EQ(prob_status(badp, &where), ORVANET_ERR_DATA);
    EXPECT_EQ(where, d.where);
  }
  // NaN or +inf in log_init or log_pi; negative or NaN init or pi.
  for (double v : {kNaN, kInf}) {
    LogChain a = lc, b = lc;
    a.li[1] = v;
    b.lp[2] = v;
    EXPECT_EQ(log_status(a, nullptr), ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(log_status(b, nullptr), ORVANET_ERR_ARGUMENT);
  }
  for (double v : {kNaN, -0.25, kInf}) {
    Chain a = c, b = c;
    a.init[0] = v;
    b.pi[3] = v;
    EXPECT_EQ(prob_status(a, nullptr), ORVANET_ERR_ARGUMENT) << v;
    EXPECT_EQ(prob_status(b, nullptr), ORVANET_ERR_ARGUMENT) << v;
  }
  for (std::int32_t bad_n : {0, -3}) {
    EXPECT_EQ(orvanet_viterbi(bad_n, K, c.emis.data(), c.init.data(), c.pi.data(), path.data(), &lp, nullptr),
              ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_viterbi_log(bad_n, K, lc.le.data(), lc.li.data(), lc.lp.data(), path.data(), &lp, nullptr),
              ORVANET_ERR_ARGUMENT);
  }
  EXPECT_EQ(orvanet_viterbi(n, 0, c.emis.data(), c.init.data(), c.pi.data(), path.data(), &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi(n, K, nullptr, c.init.data(), c.pi.data(), path.data(), &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi(n, K, c.emis.data(), nullptr, c.pi.data(), path.data(), &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi(n, K, c.emis.data(), c.init.data(), nullptr, path.data(), &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi(n, K, c.emis.data(), c.init.data(), c.pi.data(), nullptr, &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi(n, K, c.emis.data(), c.init.data(), c.pi.data(), path.data(), nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi_log(n, 0, lc.le.data(), lc.li.data(), lc.lp.data(), path.data(), &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi_log(n, K, nullptr, lc.li.data(), lc.lp.data(), path.data(), &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi_log(n, K, lc.le.data(), nullptr, lc.lp.data(), path.data(), &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi_log(n, K, lc.le.data(), lc.li.data(), nullptr, path.data(), &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi_log(n, K, lc.le.data(), lc.li.data(), lc.lp.data(), nullptr, &lp, nullptr),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi_log(n, K, lc.le.data(), lc.li.data(), lc.lp.data(), path.data(), nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
}

}  // namespace
