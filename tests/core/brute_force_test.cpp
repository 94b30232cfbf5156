// The results are the probabilities they claim to be: F and Tau from the
// entry points against the conditional probabilities obtained by summing
// the weight of every state path, on every compiled path. Also the chains
// with structural zeros (left-to-right models), where a state that cannot be
// occupied contributes a zero term instead of 0/0, and the rules for the
// other terms of the backward sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core_test.h"

namespace {

using core_test::Gen;
using core_test::same_values;

// A chain in row form: Init[i], Pi[i][j], Emis[t][j].
struct Model {
  int n, K;
  std::vector<double> init;               // K
  std::vector<std::vector<double>> pi;    // K x K
  std::vector<std::vector<double>> emis;  // n x K

  Model(int n_, int K_) : n(n_), K(K_), init(K_), pi(K_, std::vector<double>(K_)), emis(n_, std::vector<double>(K_)) {}

  std::vector<double> host(const std::vector<std::vector<double>> &m) const {
    const std::size_t rows = m.size(), cols = m[0].size();
    std::vector<double> v(rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) v[i + j * rows] = m[i][j];
    return v;
  }
};

// Conditional probabilities by enumeration. Every path s_0..s_{n-1} has the
// weight Init[s_0] Emis[0][s_0] prod_t Pi[s_{t-1}][s_t] Emis[t][s_t];
// filtered[t][j] is the weight of the prefixes 0..t ending in j over that of
// all prefixes 0..t, smoothed[t][j] the weight of the full paths through j
// at t over that of all full paths. Paths of zero weight are pruned, which
// keeps left-to-right chains cheap.
struct Enumeration {
  std::vector<std::vector<long double>> filtered, smoothed;

  explicit Enumeration(const Model &m)
      : filtered(m.n, std::vector<long double>(m.K)), smoothed(m.n, std::vector<long double>(m.K)), model_(m),
        path_(m.n) {
    for (int j = 0; j < m.K; ++j) visit(0, j, static_cast<long double>(m.init[j]) * m.emis[0][j]);
    for (auto *rows : {&filtered, &smoothed})
      for (auto &row : *rows) {
        long double total = 0;
        for (long double x : row) total += x;
        for (long double &x : row) x /= total;
      }
  }

 private:
  void visit(int t, int state, long double weight) {
    if (weight == 0) return;
    path_[t] = state;
    filtered[t][state] += weight;
    if (t == model_.n - 1) {
      for (int u = 0; u < model_.n; ++u) smoothed[u][path_[u]] += weight;
      return;
    }
    for (int j = 0; j < model_.K; ++j)
      visit(t + 1, j, weight * model_.pi[state][j] * model_.emis[t + 1][j]);
  }
  const Model &model_;
  std::vector<int> path_;
};

// Runs both entry points on `m` and compares F and Tau with enumeration,
// relative to the exact value (zeros must come out exactly zero).
void expect_agrees_with_enumeration(const orvanet_test::Api &api, const Model &m) {
  std::vector<double> emis = m.host(m.emis), pi = m.host(m.pi);
  std::vector<double> f(static_cast<std::size_t>(m.n) * m.K), tau(f.size()), g(f.size());
  const std::int32_t n = m.n, K = m.K;
  api.Forward(emis.data(), m.init.data(), pi.data(), &n, &K, f.data());
  api.Backward(f.data(), pi.data(), &n, &K, tau.data(), g.data());

  const Enumeration e(m);
  for (int t = 0; t < m.n; ++t) {
    double row_sum = 0.0;
    for (int j = 0; j < m.K; ++j) {
      const std::size_t k = static_cast<std::size_t>(t) + static_cast<std::size_t>(j) * m.n;
      const double want_f = static_cast<double>(e.filtered[t][j]);
      const double want_tau = static_cast<double>(e.smoothed[t][j]);
      ASSERT_TRUE(std::isfinite(tau[k])) << "Tau[" << t << "][" << j << "] = " << tau[k];
      EXPECT_LE(std::fabs(f[k] - want_f), 1e-12 * want_f) << "F[" << t << "][" << j << "] = " << f[k];
      EXPECT_LE(std::fabs(tau[k] - want_tau), 1e-12 * want_tau) << "Tau[" << t << "][" << j << "] = " << tau[k];
      row_sum += tau[k];
    }
    EXPECT_NEAR(row_sum, 1.0, 1e-12) << "row " << t << " of Tau";
  }
}

class BruteForce : public core_test::PathTest {};

// Random models with every probability positive, for K = 1..4 and n = 1..6.
TEST_P(BruteForce, PositiveModels) {
  for (int K = 1; K <= 4; ++K)
    for (int n = 1; n <= 6; ++n)
      for (int rep = 0; rep < 2; ++rep) {
        SCOPED_TRACE("K=" + std::to_string(K) + ", n=" + std::to_string(n) + ", rep=" + std::to_string(rep));
        Gen gen(1000u * K + 10u * n + rep);
        Model m(n, K);
        double total = 0.0;
        for (double &x : m.init) total += (x = gen.uniform(0.05, 1.0));
        for (double &x : m.init) x /= total;
        for (auto &row : m.pi) {
          total = 0.0;
          for (double &x : row) total += (x = gen.uniform(0.05, 1.0));
          for (double &x : row) x /= total;
        }
        for (auto &row : m.emis)
          for (double &x : row) x = gen.uniform(0.01, 1.0);
        expect_agrees_with_enumeration(api(), m);
      }
}

// Left-to-right chains: Init = (1, 0, ..., 0); Pi[i][i] = a, Pi[i][i+1] = 1 - a;
// the last state absorbs. Early positions cannot reach the later states, so
// their predictions are exactly zero. The smoothed rows must stay finite,
// sum to 1 and be the true probabilities, both while some states are still
// unreachable (n <= K) and after every state has become reachable.
TEST_P(BruteForce, LeftToRightChains) {
  for (int K = 3; K <= 9; ++K)
    for (int n : {2, K - 1, K, K + 3}) {
      Gen gen(77u * K + n);
      for (double a : {0.9, gen.uniform(0.1, 0.95)}) {
        SCOPED_TRACE("K=" + std::to_string(K) + ", n=" + std::to_string(n) + ", a=" + std::to_string(a));
        Model m(n, K);
        m.init[0] = 1.0;
        for (int i = 0; i + 1 < K; ++i) {
          m.pi[i][i] = a;
          m.pi[i][i + 1] = 1.0 - a;
        }
        m.pi[K - 1][K - 1] = 1.0;
        for (auto &row : m.emis)
          for (double &x : row) x = gen.uniform(0.05, 1.0);
        expect_agrees_with_enumeration(api(), m);
      }
    }
}

// One term (Pi[0][0] * Tau[0][0]) / G[0][0] of the backward sum. Only a zero
// product (of either sign, from zero operands or from underflow) over a zero
// divisor (of either sign) counts as +0.0; everything else keeps the IEEE
// result, infinities and NaNs included.
TEST_P(BruteForce, BackwardTermRules) {
  struct {
    const char *what;
    double p, tau, g, want;
  } const cases[] = {
      {"zero product over +0", 0.0, 0.3, 0.0, 0.0},
      {"zero product over -0", 0.0, 0.3, -0.0, 0.0},
      {"-0 product over +0", -0.0, 0.3, 0.0, 0.0},
      {"-0 product over -0", 0.5, -0.0, -0.0, 0.0},
      {"underflowing product over 0", 1e-200, 1e-200, 0.0, 0.0},
      {"non-zero product over +0", 0.5, 0.2, 0.0, INFINITY},
      {"negative product over +0", 0.5, -0.2, 0.0, -INFINITY},
      {"non-zero product over -0", 0.5, 0.2, -0.0, -INFINITY},
      {"subnormal product over 0", 0x1p-1000, 0x1p-60, 0.0, INFINITY},
      {"NaN probability over 0", NAN, 0.3, 0.0, NAN},
      {"NaN smoothed value over 0", 0.0, NAN, 0.0, NAN},
      {"zero product over NaN", 0.0, 0.3, NAN, NAN},
      {"infinity times zero over 0", INFINITY, 0.0, 0.0, NAN},
      {"zero product over infinity", 0.0, 0.3, INFINITY, 0.0},
      {"infinite product over infinity", INFINITY, 1.0, INFINITY, NAN},
      {"zero product over non-zero", 0.0, 0.3, 0.5, 0.0},
      {"ordinary term", 0.2, 0.3, 0.7, (0.2 * 0.3) / 0.7},
  };
  for (const auto &c : cases) {
    double p[1] = {c.p}, t[1] = {c.tau}, g[1] = {c.g};
    double *Pi[1] = {p}, *Tau[1] = {t}, *G[1] = {g};
    EXPECT_TRUE(same_values(api().CalculSommeTau(Pi, Tau, G, 0, 1, 0, 0), c.want)) << c.what;
  }
}

CORE_INSTANTIATE_OVER_PATHS(BruteForce);

}  // namespace
