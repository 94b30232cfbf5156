// The floating-point environment the caller runs in: each of the four
// rounding modes, with and without flushing subnormals (DAZ and FTZ on
// x86), on every compiled path, against the scalar reference run in the same
// mode. The library does not touch the environment: every operation rounds
// as the caller's mode says, on every path alike, and the mode is the same
// after each call.
//
// The chains hold values whose products and sums fall below the normal
// range, so that flushing changes results, and predictions that are
// subnormal, so that the rule for unreachable states (a zero over a zero)
// meets them too. Each mode must give bits of its own somewhere: a table
// whose modes all gave the bits of round-to-nearest would prove nothing.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define HAVE_DAZ_FTZ 1
#else
#define HAVE_DAZ_FTZ 0
#endif

#include "api.h"
#include "core_test.h"

namespace {

using core_test::bits;
using core_test::Flat;
using core_test::flats_match;
using core_test::Gen;
using core_test::Rows;
using core_test::rows_match;
using core_test::same_values;

struct Mode {
  int round;
  bool flush;  // DAZ and FTZ: subnormal operands read as zero, subnormal results written as zero
  const char *name;
};

const Mode kModes[] = {
    {FE_TONEAREST, false, "to nearest"},   {FE_UPWARD, false, "upward"},
    {FE_DOWNWARD, false, "downward"},      {FE_TOWARDZERO, false, "toward zero"},
    {FE_TONEAREST, true, "to nearest, DAZ+FTZ"}, {FE_UPWARD, true, "upward, DAZ+FTZ"},
    {FE_DOWNWARD, true, "downward, DAZ+FTZ"},    {FE_TOWARDZERO, true, "toward zero, DAZ+FTZ"}};

#if HAVE_DAZ_FTZ
constexpr unsigned kDazFtz = 0x8040;  // MXCSR bits 15 (FTZ) and 6 (DAZ)
// MXCSR without its exception flags (bits 0-5), which arithmetic sets.
unsigned control() { return _mm_getcsr() & ~0x3Fu; }
#else
unsigned control() { return 0; }
#endif

#if HAVE_DAZ_FTZ
unsigned saved() { return _mm_getcsr(); }
#else
unsigned saved() { return 0; }
#endif

// The mode for the lifetime of the object; the caller's comes back after.
class InMode {
 public:
  explicit InMode(const Mode &m) : round_(std::fegetround()), csr_(saved()) {
    std::fesetround(m.round);
#if HAVE_DAZ_FTZ
    if (m.flush) _mm_setcsr(_mm_getcsr() | kDazFtz);
#endif
  }
  ~InMode() {
#if HAVE_DAZ_FTZ
    _mm_setcsr(csr_);
#endif
    std::fesetround(round_);
  }

 private:
  int round_;
  unsigned csr_;
};

// What a mode looks like from inside: the library must leave it as it was.
struct Environment {
  int round;
  unsigned csr;
  bool operator==(const Environment &o) const { return round == o.round && csr == o.csr; }
};
Environment environment() { return Environment{std::fegetround(), control()}; }

// A chain whose values reach the subnormal range: emission likelihoods from
// 1 down to 2^-1070, rows of Pi with entries down to 2^-1000, now and then a
// zero, and Init with a zero state.
struct Chain {
  int n, K;
  Flat emis, init, pi;
  Chain(int n_, int K_, std::uint64_t seed) : n(n_), K(K_), emis(n_, K_), init(1, K_), pi(K_, K_) {
    Gen g(seed);
    auto tiny = [&g](int deepest) {
      const int e = g.uniform_int(0, 3) == 0 ? g.uniform_int(deepest - 60, deepest) : g.uniform_int(0, 40);
      return g.uniform(0.5, 1.0) * std::ldexp(1.0, -e);
    };
    for (std::size_t k = 0; k < emis.used(); ++k) emis.set(k, g.uniform_int(0, 30) == 0 ? 0.0 : tiny(1070));
    for (int j = 0; j < K; ++j) init.set(j, (j == K - 1 && K > 1) ? 0.0 : tiny(40));
    for (std::size_t k = 0; k < pi.used(); ++k) pi.set(k, g.uniform_int(0, 20) == 0 ? 0.0 : tiny(1000));
  }
};

struct Shape {
  int n, K;
};
// Every blocking of the kernels: the chains of one to three states, the
// forward rows held in registers (up to 32), the two-pass forward, G's four
// rows per pass, and remainders of every vector width.
const Shape kShapes[] = {{7, 1}, {6, 2}, {9, 3}, {8, 4}, {6, 5}, {7, 13}, {5, 32}, {6, 33}, {5, 70}, {4, 131}};

std::string trace(const Shape &s, const Mode &m) {
  return "n=" + std::to_string(s.n) + " K=" + std::to_string(s.K) + ", rounding " + m.name;
}

// Every output of one run: the entry points' arrays and the building
// blocks' matrices and sums, with the inputs written back.
struct Outputs {
  Flat emis, pi, f, pi_b, tau, g;
  Rows rf, rg, rtau;
  std::vector<double> sums;
  Outputs(int n, int K) : emis(n, K), pi(K, K), f(n, K), pi_b(K, K), tau(n, K), g(n, K), rf(n, K), rg(n, K), rtau(n, K) {}
};

Rows rows_of(const Flat &a) {
  Rows m(a.nrow(), a.ncol());
  for (int i = 0; i < a.nrow(); ++i)
    for (int j = 0; j < a.ncol(); ++j)
      m.set_bits(i, j, a.slot(static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * a.nrow()));
  return m;
}

// The entry points, then the building blocks on the filtered
// probabilities of CalculF, all through `api` while `mode` is in force.
// `inside` receives the environment as the last call left it.
Outputs run(const orvanet_test::Api &api, const Chain &c, const Mode &mode, Environment &inside) {
  const std::int32_t n = c.n, K = c.K;
  Outputs o(n, K);
  o.emis = c.emis;
  o.pi = c.pi;
  Flat init = c.init;
  Rows pi = rows_of(c.pi), emis = rows_of(c.emis);
  {
    InMode in(mode);
    api.Forward(o.emis.data(), init.data(), o.pi.data(), &n, &K, o.f.data());
    o.pi_b = o.pi;
    Flat f = o.f;
    api.Backward(f.data(), o.pi_b.data(), &n, &K, o.tau.data(), o.g.data());

    o.sums.push_back(api.NormaliseF0(init.data(), emis.mat(), K));
    api.CalculF0(init.data(), emis.mat(), o.rf.mat(), K);
    api.CalculF(pi.mat(), emis.mat(), o.rf.mat(), K, n);
    for (int t = 1; t < n; ++t) o.sums.push_back(api.Normalise(pi.mat(), emis.mat(), o.rf.mat(), K, t));
    for (int j = 0; j < K; ++j) o.sums.push_back(api.sumFPi(pi.mat(), o.rf.mat(), 0, K, j, n - 1));
    api.CalculTauN(o.rf.mat(), n, K, o.rtau.mat());
    api.CalculTau(pi.mat(), o.rf.mat(), K, n, o.rg.mat(), o.rtau.mat());
    for (int j = 0; j < K; ++j) o.sums.push_back(api.CalculSommeTau(pi.mat(), o.rtau.mat(), o.rg.mat(), 0, K, j, 1));
    inside = environment();
  }
  return o;
}

::testing::AssertionResult outputs_match(const Outputs &got, const Outputs &want) {
  struct {
    const Flat &g, &w;
    const char *name;
    bool exact;
  } const flats[] = {{got.emis, want.emis, "Forward's Emis", true}, {got.pi, want.pi, "Forward's Pi", true},
                     {got.f, want.f, "Forward's F", false},        {got.pi_b, want.pi_b, "Backward's Pi", true},
                     {got.tau, want.tau, "Backward's Tau", false}, {got.g, want.g, "Backward's G", false}};
  for (const auto &a : flats) {
    ::testing::AssertionResult r = flats_match(a.g, a.w, a.exact);
    if (!r) return r << " in " << a.name;
  }
  for (const auto &m : {std::make_pair(&got.rf, &want.rf), std::make_pair(&got.rg, &want.rg),
                        std::make_pair(&got.rtau, &want.rtau)}) {
    ::testing::AssertionResult r = rows_match(*m.first, *m.second);
    if (!r) return r << " in " << (m.first == &got.rf ? "CalculF" : m.first == &got.rg ? "CalculTau's G" : "CalculTau");
  }
  for (std::size_t k = 0; k < got.sums.size(); ++k) {
    ::testing::AssertionResult r = same_values(got.sums[k], want.sums[k]);
    if (!r) return r << " in returned sum " << k;
  }
  return ::testing::AssertionSuccess();
}

// Whether two runs differ in any bit of their results.
bool differ(const Outputs &a, const Outputs &b) {
  for (std::size_t k = 0; k < a.f.used(); ++k)
    if (a.f.slot(k) != b.f.slot(k) || a.tau.slot(k) != b.tau.slot(k) || a.g.slot(k) != b.g.slot(k)) return true;
  for (std::size_t k = 0; k < a.sums.size(); ++k)
    if (bits(a.sums[k]) != bits(b.sums[k])) return true;
  return false;
}

// Whether the mode takes effect here: an emulator may ignore it (valgrind
// keeps rounding to nearest and never flushes).
bool honoured(const Mode &m) {
  InMode in(m);
  volatile double one = 1.0, tiny = 0x1p-60, least = 0x1p-1074, smallest_normal = 0x1p-1022, half = 0.5;
  const double up = one + tiny, down = -one - tiny;
  bool ok = true;
  switch (m.round) {
    case FE_UPWARD: ok = up > 1.0 && down == -1.0; break;
    case FE_DOWNWARD: ok = up == 1.0 && down < -1.0; break;
    case FE_TOWARDZERO: ok = up == 1.0 && down == -1.0; break;
    default: ok = up == 1.0 && down == -1.0; break;
  }
  if (m.flush) ok = ok && least * one == 0.0 && smallest_normal * half == 0.0;
  return ok;
}

class FloatingPointEnvironment : public core_test::PathTest {};

TEST_P(FloatingPointEnvironment, EveryModeGivesTheReferenceBitsOfThatMode) {
  for (const Mode &m : kModes)
    if ((!m.flush || HAVE_DAZ_FTZ) && !honoured(m))
      GTEST_SKIP() << "rounding " << m.name << " does not take effect here (an emulator such as valgrind?)";
  const orvanet_test::Api reference = orvanet_test::reference_api();
  const Environment outside = environment();
  constexpr std::size_t kCount = sizeof kModes / sizeof kModes[0];
  bool changes[kCount] = {};
  for (const Shape &s : kShapes) {
    const Chain c(s.n, s.K, 40 + s.n * 131 + s.K);
    Environment inside{};
    const Outputs nearest = run(reference, c, kModes[0], inside);
    for (std::size_t i = 0; i < kCount; ++i) {
      const Mode &m = kModes[i];
      SCOPED_TRACE(trace(s, m));
      if (m.flush && !HAVE_DAZ_FTZ) continue;
      Environment want_inside{}, got_inside{};
      const Outputs want = run(reference, c, m, want_inside);
      const Outputs got = run(api(), c, m, got_inside);
      EXPECT_TRUE(outputs_match(got, want));
      EXPECT_TRUE(got_inside == want_inside) << "the library changed the floating-point environment";
      EXPECT_TRUE(environment() == outside);
      changes[i] = changes[i] || differ(want, nearest);
    }
  }
  for (std::size_t i = 1; i < kCount; ++i)
    if (!kModes[i].flush || HAVE_DAZ_FTZ) EXPECT_TRUE(changes[i]) << "rounding " << kModes[i].name << " changes no bit of the chains";
}

CORE_INSTANTIATE_OVER_PATHS(FloatingPointEnvironment);

}  // namespace
