// The kernels' block structure at numbers of states beyond what the core
// suite draws, on every compiled path, bit for bit against the reference.
//
// The forward pass of the AVX2 path works in blocks of 32 states with the
// last block held in registers, G takes four rows per pass over Pi from
// K = 128 on, and the backward pass groups 16, 8 and 4 from-states. The
// cases cover each remainder of those widths, positions that do not fill a
// group of four rows, rows of G that hold zeros (a banded Pi, where the rule
// for unreachable states applies), and values beyond probabilities: negative
// numbers, subnormals and signed zeros throughout, and infinities and NaNs
// with payloads placed so that some lanes of a row become NaN or infinite
// and others do not (a NaN reached by a sum spreads to the whole row, and
// from there to every later row, so they are kept near where a pass ends).
//
// Every case runs twice, on two layouts of the Mats: rows followed by
// sentinel padding in the same allocation, which catches a write past the
// end of a row, and rows that are allocations of exactly K doubles (and row
// arrays of exactly as many addresses as rows), where AddressSanitizer
// faults on any read or write past the end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "api.h"
#include "bits.h"
#include "reference.h"

namespace {

using orvanet_test::Api;
using orvanet_test::bits;
using orvanet_test::from_bits;

constexpr double kPad = -7.25;  // a value no kernel writes
constexpr int kPadding = 5;

enum class Layout { kPadded, kExact };

// A Mat whose rows are separate vectors, each followed by kPadding sentinels
// or by nothing.
class Mat {
 public:
  Mat(int nrow, int ncol, Layout layout)
      : ncol_(ncol),
        rows_(nrow, std::vector<double>(ncol + (layout == Layout::kPadded ? kPadding : 0), kPad)),
        ptr_(nrow) {
    for (int i = 0; i < nrow; ++i) ptr_[i] = rows_[i].data();
  }
  double **get() { return ptr_.data(); }
  double &at(int i, int j) { return rows_[i][j]; }
  int nrow() const { return static_cast<int>(rows_.size()); }
  int ncol() const { return ncol_; }
  const std::vector<double> &row(int i) const { return rows_[i]; }

 private:
  int ncol_;
  std::vector<std::vector<double>> rows_;
  std::vector<double *> ptr_;
};

// Bits equal, or both NaN: which NaN an operation yields when two NaNs meet
// depends on the order of its operands, which the compiler may swap.
bool same_value(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// Computed entries as values, padding as bits.
::testing::AssertionResult same_values(const Mat &got, const Mat &want, const char *what) {
  for (int i = 0; i < got.nrow(); ++i)
    for (std::size_t j = 0; j < got.row(i).size(); ++j) {
      const double g = got.row(i)[j], w = want.row(i)[j];
      const bool inside = static_cast<int>(j) < got.ncol();
      if (inside ? !same_value(g, w) : bits(g) != bits(w))
        return ::testing::AssertionFailure() << what << " [" << i << "][" << j << "]" << (inside ? "" : " (padding)")
                                             << ": got 0x" << std::hex << bits(g) << ", want 0x" << bits(w);
    }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_values(const std::vector<double> &got, const std::vector<double> &want,
                                       const char *what) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
  for (std::size_t k = 0; k < got.size(); ++k)
    if (!same_value(got[k], want[k]))
      return ::testing::AssertionFailure() << what << " element " << k << ": got 0x" << std::hex << bits(got[k])
                                           << ", want 0x" << bits(want[k]);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bits(const std::vector<double> &got, const std::vector<double> &want,
                                     const char *what) {
  if (got.size() == want.size() && std::memcmp(got.data(), want.data(), got.size() * sizeof(double)) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " changed";
}

// What the chain holds besides probabilities.
enum class Extra {
  kNone,
  // About one entry in six of Emis, Init, Pi (and of a given F) negated, one
  // in eight made subnormal, one in twenty a zero of either sign.
  kSignsAndSubnormals,
  // Forward: +infinity at two states of row n-2 of Emis (those entries of F
  // become NaN, the others 0) and R's NA in row n-1. Backward: infinities
  // of either sign in three entries of Pi (those columns of G are
  // infinite; in row n-2 of Tau the from-states of those entries are NaN,
  // the others finite); and a signalling NaN in one row of F for CalculG
  // (that row of G is NaN, the others are not).
  kNaNsAndInfinities,
};

struct Case {
  int n, K;
  bool banded;  // Pi[i][j] = 0 unless j - i is in 0..3: zeros in G
  Extra extra;
};

// K: the two-pass forward (33 and up) with every lead; 127/128/129 around
// G's change of blocking; 200, 257 with remainders of every width; 515 with
// single states left over at the end of every blocking.
const Case kCases[] = {
    {7, 33, false, Extra::kNone},        {6, 47, true, Extra::kNone},
    {9, 96, false, Extra::kNone},        {6, 127, false, Extra::kNone},
    {7, 128, true, Extra::kNone},        {10, 129, false, Extra::kNone},
    {5, 200, true, Extra::kNone},        {4, 257, false, Extra::kNone},
    {6, 515, false, Extra::kNone},       {6, 71, false, Extra::kSignsAndSubnormals},
    {9, 130, true, Extra::kSignsAndSubnormals}, {5, 257, false, Extra::kSignsAndSubnormals},
    {7, 75, false, Extra::kNaNsAndInfinities},  {6, 131, false, Extra::kNaNsAndInfinities},
    {5, 515, false, Extra::kNaNsAndInfinities}};

std::string trace(const Case &c, Layout layout) {
  static const char *kExtra[] = {"probabilities", "signs and subnormals", "NaNs and infinities"};
  return "n=" + std::to_string(c.n) + " K=" + std::to_string(c.K) + (c.banded ? " banded" : "") + ", " +
         kExtra[static_cast<int>(c.extra)] + (layout == Layout::kExact ? ", exact-size rows" : ", padded rows");
}

constexpr std::uint64_t kNA = 0x7ff00000000007a2ULL;  // R's NA
constexpr std::uint64_t kSignallingNaN = 0x7ff0000000c0ffeeULL;

class Values {
 public:
  Values(Extra extra, std::uint64_t seed) : extra_(extra), rng_(seed) {}
  double probability() { return std::uniform_real_distribution<double>(0.05, 1.0)(rng_); }
  // A probability, or with kSignsAndSubnormals now and then something else.
  double entry() {
    double x = probability();
    if (extra_ != Extra::kSignsAndSubnormals) return x;
    const int d = std::uniform_int_distribution<int>(0, 119)(rng_);
    if (d < 20) x = -x;
    else if (d < 35) x = x * 1e-310;  // subnormal
    else if (d < 38) x = 0.0;
    else if (d < 41) x = -0.0;
    return x;
  }
  int index(int below) { return std::uniform_int_distribution<int>(0, below - 1)(rng_); }

 private:
  Extra extra_;
  std::mt19937_64 rng_;
};

// Which pass a chain is for: kNaNsAndInfinities places its values by pass.
enum class Pass { kForward, kBackward };

struct Chain {
  Mat emis, pi, f;
  std::vector<double> init;
  Chain(const Case &c, std::uint64_t seed, Layout layout, Pass pass)
      : emis(c.n, c.K, layout), pi(c.K, c.K, layout), f(c.n, c.K, layout), init(c.K) {
    Values v(c.extra, seed);
    for (int t = 0; t < c.n; ++t)
      for (int j = 0; j < c.K; ++j) emis.at(t, j) = v.entry();
    for (int j = 0; j < c.K; ++j) init[j] = c.banded ? (j == 0 ? 1.0 : 0.0) : v.entry();
    for (int i = 0; i < c.K; ++i) {
      double total = 0.0;
      for (int j = 0; j < c.K; ++j)
        total += pi.at(i, j) = (c.banded && (j < i || j > i + 3)) ? 0.0 : v.probability();
      for (int j = 0; j < c.K; ++j) {
        pi.at(i, j) /= total;
        if (c.extra == Extra::kSignsAndSubnormals && pi.at(i, j) != 0.0) pi.at(i, j) *= v.entry() / 0.5;
      }
    }
    // The reference's forward pass: the F that the backward pass starts from.
    ref::CalculF0(init.data(), emis.get(), f.get(), c.K);
    ref::CalculF(pi.get(), emis.get(), f.get(), c.K, c.n);
    if (c.extra == Extra::kSignsAndSubnormals) {
      for (int t = 0; t < c.n; ++t)
        for (int j = 0; j < c.K; ++j) f.at(t, j) *= v.entry() / 0.5;
    }
    if (c.extra == Extra::kNaNsAndInfinities && pass == Pass::kForward) {
      const int a = v.index(c.K);
      emis.at(c.n - 2, a) = INFINITY;
      emis.at(c.n - 2, (a + 1 + v.index(c.K - 1)) % c.K) = INFINITY;
      emis.at(c.n - 1, v.index(c.K)) = from_bits(kNA);
    }
    if (c.extra == Extra::kNaNsAndInfinities && pass == Pass::kBackward) {
      pi.at(v.index(c.K), v.index(c.K)) = INFINITY;
      pi.at(v.index(c.K), v.index(c.K)) = -INFINITY;
      pi.at(v.index(c.K), v.index(c.K)) = INFINITY;
    }
  }
};

// Whether the row holds NaNs and other values too: the lanes differ.
bool mixed_row(Mat &m, int t) {
  int nan = 0;
  for (int j = 0; j < m.ncol(); ++j) nan += std::isnan(m.at(t, j)) ? 1 : 0;
  return nan > 0 && nan < m.ncol();
}

std::vector<double> flat(Mat &m) {
  std::vector<double> v(static_cast<std::size_t>(m.nrow()) * m.ncol());
  ref::MatToVect(m.get(), v.data(), m.ncol(), m.nrow());
  return v;
}

struct Param {
  std::size_t path;
  Layout layout;
};

// GoogleTest would print the parameter's bytes, padding included.
void PrintTo(const Param &p, std::ostream *os) {
  *os << orvanet_test::compiled_paths().at(p.path).name << (p.layout == Layout::kExact ? ", exact" : ", padded");
}

class LargeStates : public ::testing::TestWithParam<Param> {
 protected:
  const Api &api() const {
    static const std::vector<Api> paths = orvanet_test::compiled_paths();
    return paths.at(GetParam().path);
  }
  Layout layout() const { return GetParam().layout; }
};

TEST_P(LargeStates, ForwardBuildingBlocksMatchTheReference) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(trace(c, layout()));
    Chain lib(c, 17 + c.K, layout(), Pass::kForward), lit(c, 17 + c.K, layout(), Pass::kForward);
    api().CalculF0(lib.init.data(), lib.emis.get(), lib.f.get(), c.K);
    api().CalculF(lib.pi.get(), lib.emis.get(), lib.f.get(), c.K, c.n);
    ref::CalculF0(lit.init.data(), lit.emis.get(), lit.f.get(), c.K);
    ref::CalculF(lit.pi.get(), lit.emis.get(), lit.f.get(), c.K, c.n);
    ASSERT_TRUE(same_values(lib.f, lit.f, "F"));
    for (int t = 1; t < c.n; ++t) {
      const double a = api().Normalise(lit.pi.get(), lit.emis.get(), lit.f.get(), c.K, t);
      const double b = ref::Normalise(lit.pi.get(), lit.emis.get(), lit.f.get(), c.K, t);
      ASSERT_TRUE(same_value(a, b)) << "Normalise at t=" << t << ": got 0x" << std::hex << bits(a) << ", want 0x"
                                    << bits(b);
    }
    if (c.extra == Extra::kNaNsAndInfinities) {
      // Worth its name only if row n-2 of F holds NaNs and other values.
      EXPECT_TRUE(mixed_row(lit.f, c.n - 2));
    }
  }
}

TEST_P(LargeStates, BackwardBuildingBlocksMatchTheReference) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(trace(c, layout()));
    Chain ch(c, 23 + c.K, layout(), Pass::kBackward);
    Mat tauL(c.n, c.K, layout()), gL(c.n, c.K, layout()), tauR(c.n, c.K, layout()), gR(c.n, c.K, layout());
    api().CalculTauN(ch.f.get(), c.n, c.K, tauL.get());
    api().CalculTau(ch.pi.get(), ch.f.get(), c.K, c.n, gL.get(), tauL.get());
    ref::CalculTauN(ch.f.get(), c.n, c.K, tauR.get());
    ref::CalculTau(ch.pi.get(), ch.f.get(), c.K, c.n, gR.get(), tauR.get());
    EXPECT_TRUE(same_values(gL, gR, "G"));
    EXPECT_TRUE(same_values(tauL, tauR, "Tau"));
    Mat g2(c.n, c.K, layout());
    api().CalculG(ch.pi.get(), ch.f.get(), c.K, c.n, g2.get());
    EXPECT_TRUE(same_values(g2, gR, "G of CalculG"));
    if (c.banded && c.extra == Extra::kNone) {
      // The case is only worth its name if G really holds zeros.
      bool zero = false;
      for (int t = 1; t < c.n && !zero; ++t)
        for (int j = 0; j < c.K && !zero; ++j) zero = gR.at(t, j) == 0.0;
      EXPECT_TRUE(zero);
    }
    if (c.extra == Extra::kNaNsAndInfinities) {
      EXPECT_TRUE(mixed_row(tauR, c.n - 2)) << "row n-2 of Tau";
      // A signalling NaN in one row of F makes that row's predictions NaN.
      const int t = c.n / 2;
      ch.f.at(t, c.K / 3) = from_bits(kSignallingNaN);
      Mat g3(c.n, c.K, layout()), g3R(c.n, c.K, layout());
      api().CalculG(ch.pi.get(), ch.f.get(), c.K, c.n, g3.get());
      ref::CalculG(ch.pi.get(), ch.f.get(), c.K, c.n, g3R.get());
      EXPECT_TRUE(same_values(g3, g3R, "G from an F with a NaN"));
      EXPECT_TRUE(std::isnan(g3R.at(t + 1, 0)) && !std::isnan(g3R.at(t, 0)));
    }
  }
}

TEST_P(LargeStates, EntryPointsMatchTheReference) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(trace(c, layout()));
    Chain ch(c, 29 + c.K, layout(), Pass::kForward);
    const std::vector<double> emis0 = flat(ch.emis), pi0 = flat(ch.pi);
    const std::int32_t n = c.n, K = c.K;
    std::vector<double> emis = emis0, pi = pi0, f(emis0.size(), 0.0), fr(emis0.size(), 0.0);
    api().Forward(emis.data(), ch.init.data(), pi.data(), &n, &K, f.data());
    ref::Forward(emis0.data(), ch.init.data(), pi0.data(), n, K, fr.data());
    ASSERT_TRUE(same_values(f, fr, "F"));
    EXPECT_TRUE(same_bits(emis, emis0, "Emis"));
    EXPECT_TRUE(same_bits(pi, pi0, "Pi"));

    std::vector<double> tau(f.size(), 0.0), g(f.size(), 0.0), taur(f.size(), 0.0), gr(f.size(), 0.0);
    const std::vector<double> f0 = fr;
    f = fr;
    api().Backward(f.data(), pi.data(), &n, &K, tau.data(), g.data());
    ref::Backward(f0.data(), pi0.data(), n, K, taur.data(), gr.data());
    EXPECT_TRUE(same_values(tau, taur, "Tau"));
    EXPECT_TRUE(same_values(g, gr, "G"));
    EXPECT_TRUE(same_bits(f, f0, "F"));
    EXPECT_TRUE(same_bits(pi, pi0, "Pi"));
  }
}

std::vector<Param> params() {
  std::vector<Param> p;
  for (std::size_t i = 0; i < orvanet_test::compiled_paths().size(); ++i)
    for (Layout layout : {Layout::kPadded, Layout::kExact}) p.push_back({i, layout});
  return p;
}

std::string param_name(const ::testing::TestParamInfo<Param> &info) {
  return std::string(orvanet_test::compiled_paths().at(info.param.path).name) +
         (info.param.layout == Layout::kExact ? "_exact_rows" : "_padded_rows");
}

INSTANTIATE_TEST_SUITE_P(Paths, LargeStates, ::testing::ValuesIn(params()), param_name);

}  // namespace
