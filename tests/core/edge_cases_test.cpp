// Edge cases of the fourteen functions on every compiled path: one state,
// dimensions and ranges that select nothing, the bits of inputs written
// back, incoming output content, the aliasing rule of Backward, and the
// payload of a NaN carried through the arithmetic.
//
// Writes past a row, a matrix or an array are checked on every call of the
// reference tests, whose matrices all carry sentinel padding.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core_test.h"
#include "reference.h"

namespace {

using core_test::bits;
using core_test::Flat;
using core_test::from_bits;
using core_test::flats_match;
using core_test::Gen;
using core_test::Rows;
using core_test::rows_match;
using core_test::Values;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kQuietNaN = 0x7ff80000deadbeefULL;

class EdgeCase : public core_test::PathTest {};

// A chain of the probabilities family in host order, with its forward pass.
struct Chain {
  Chain(int n_, int K_, std::uint64_t seed) : n(n_), K(K_), emis(n_, K_), init(1, K_), pi(K_, K_), f(n_, K_) {
    Gen g(seed);
    g.fill(emis, Values::kProbabilities);
    Rows rows(K, K), dist(1, K);
    g.fill_transitions(rows, Values::kProbabilities);
    g.fill_distribution_row(dist, 0);
    for (int i = 0; i < K; ++i) {
      init.set_bits(i, dist.slot(0, i));
      for (int j = 0; j < K; ++j) pi.set_bits(static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * K, rows.slot(i, j));
    }
    ref::Forward(emis.data(), init.data(), pi.data(), n, K, f.data());
  }
  int n, K;
  Flat emis, init, pi, f;
};

struct Shape {
  int n, K;
};
const Shape kShapes[] = {{1, 1}, {1, 5}, {2, 1}, {2, 3}, {7, 17}, {12, 33}};

std::string shape_trace(const Shape &s) { return "n=" + std::to_string(s.n) + ", K=" + std::to_string(s.K); }

// One state: every filtered value is a value divided by itself, and every
// smoothed value is ((p * 1) / p) * 1.
TEST_P(EdgeCase, OneState) {
  struct {
    int n;
    double p;
  } const cases[] = {{1, 0.7}, {2, 0.7}, {3, 0.3}, {3, -0.5}, {5, 2.5}};
  for (const auto &c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + ", p=" + std::to_string(c.p));
    const std::int32_t n = c.n, K = 1;
    double emis[5] = {0.3, 1e-300, 0.9, 4.0, 0.125};
    const double init[1] = {0.6};
    double pi[1] = {c.p};
    double f[5] = {-7, -7, -7, -7, -7};
    api().Forward(emis, init, pi, &n, &K, f);
    for (int t = 0; t < n; ++t) EXPECT_EQ(bits(f[t]), bits(1.0)) << "F at t=" << t;

    double tau[5] = {-7, -7, -7, -7, -7};
    double g[5] = {-7, -7, -7, -7, -7};
    api().Backward(f, pi, &n, &K, tau, g);
    for (int t = 0; t < n; ++t) EXPECT_EQ(bits(tau[t]), bits(1.0)) << "Tau at t=" << t;
    if (n == 1) {
      EXPECT_EQ(bits(g[0]), bits(-7.0)) << "G keeps its content when n = 1";
    } else {
      EXPECT_EQ(bits(g[0]), bits(0.0));
      for (int t = 1; t < n; ++t) EXPECT_EQ(bits(g[t]), bits(c.p)) << "G at t=" << t;
    }
    EXPECT_EQ(bits(pi[0]), bits(c.p));
  }
}

// K <= 0 reads and writes nothing, whatever n is: every matrix is passed as
// a null pointer, so any access faults.
TEST_P(EdgeCase, NoStatesTouchesNothing) {
  const std::int32_t ks[] = {0, -1, kMin};
  const std::int32_t ns[] = {kMin, -1, 0, 1, 2, 5, kMax};
  const orvanet_test::Api &a = api();
  for (std::int32_t K : ks)
    for (std::int32_t n : ns) {
      SCOPED_TRACE("K=" + std::to_string(K) + ", n=" + std::to_string(n));
      a.VectToMat(nullptr, nullptr, K, n);
      a.MatToVect(nullptr, nullptr, K, n);
      a.VectToMat(nullptr, nullptr, n, K);  // nrow <= 0, any ncol
      a.MatToVect(nullptr, nullptr, n, K);
      // An entry point that wrongly went ahead would first ask for n row
      // addresses; keep that request small enough to fail quickly.
      if (n != kMax) a.Forward(nullptr, nullptr, nullptr, &n, &K, nullptr);
      EXPECT_EQ(bits(a.NormaliseF0(nullptr, nullptr, K)), bits(0.0));
      a.CalculF0(nullptr, nullptr, nullptr, K);
      EXPECT_EQ(bits(a.Normalise(nullptr, nullptr, nullptr, K, n)), bits(0.0));
      a.CalculF(nullptr, nullptr, nullptr, K, n);
      if (n != kMax) a.Backward(nullptr, nullptr, &n, &K, nullptr, nullptr);
      a.CalculTauN(nullptr, n, K, nullptr);
      a.CalculG(nullptr, nullptr, K, n, nullptr);
      a.CalculTau(nullptr, nullptr, K, n, nullptr, nullptr);
    }
}

// At most one position: the loops of CalculF, CalculG and CalculTau run zero
// times and read nothing.
TEST_P(EdgeCase, AtMostOnePositionTouchesNothing) {
  const std::int32_t ns[] = {kMin, -1, 0, 1};
  for (std::int32_t K : {1, 4, 70})
    for (std::int32_t n : ns) {
      SCOPED_TRACE("K=" + std::to_string(K) + ", n=" + std::to_string(n));
      api().CalculF(nullptr, nullptr, nullptr, K, n);
      api().CalculG(nullptr, nullptr, K, n, nullptr);
      api().CalculTau(nullptr, nullptr, K, n, nullptr, nullptr);
      if (n <= 0) {
        // Outside the contract of the entry points: they return at once.
        api().Forward(nullptr, nullptr, nullptr, &n, &K, nullptr);
        api().Backward(nullptr, nullptr, &n, &K, nullptr, nullptr);
      }
    }
}

// An empty range (start >= end, signed) sums nothing to +0.0 and reads no
// matrix, whatever j and t are.
TEST_P(EdgeCase, EmptyRangesReadNothing) {
  struct {
    std::int32_t start, end;
  } const ranges[] = {{0, 0}, {3, 3}, {5, 2}, {0, -1}, {-1, -1}, {kMin, kMin}, {kMax, kMin}, {kMax, kMax}};
  for (const auto &r : ranges) {
    SCOPED_TRACE("start=" + std::to_string(r.start) + ", end=" + std::to_string(r.end));
    for (std::int32_t idx : {0, -1, kMax}) {
      EXPECT_EQ(bits(api().sumFPi(nullptr, nullptr, r.start, r.end, idx, idx)), bits(0.0));
      EXPECT_EQ(bits(api().sumFPi2(nullptr, nullptr, r.start, r.end, idx, idx)), bits(0.0));
      EXPECT_EQ(bits(api().CalculSommeTau(nullptr, nullptr, nullptr, r.start, r.end, idx, idx)), bits(0.0));
    }
  }
}

// A sum whose every term is -0.0 is +0.0: the total starts at +0.0.
TEST_P(EdgeCase, NegativeZeroTermsSumToPositiveZero) {
  double p0[2] = {-0.0, 1.0}, p1[2] = {1.0, -0.0};
  double f0[2] = {1.0, 1.0};
  double g0[2] = {1.0, 1.0};
  double *Pi[2] = {p0, p1}, *F[1] = {f0}, *G[1] = {g0};
  // Column 0 of Pi is (-0.0, 1.0): over rows 0..0 the single term is -0.0.
  EXPECT_EQ(bits(api().sumFPi(Pi, F, 0, 1, 0, 0)), bits(0.0));
  EXPECT_EQ(bits(api().sumFPi2(Pi, F, 0, 1, 0, 0)), bits(0.0));
  EXPECT_EQ(bits(api().CalculSommeTau(Pi, F, G, 0, 1, 0, 0)), bits(0.0));
}

// Forward writes Emis and Pi back, and Backward F and Pi, with the bits they
// held: signalling and quiet NaNs with payloads, -0.0, infinities and
// subnormals included.
TEST_P(EdgeCase, InputsComeBackBitIdentical) {
  const std::uint64_t patterns[] = {0x7ff0000000000001ULL, 0x7ff4000000c0ffeeULL, kQuietNaN, 0xfff800000000abcdULL,
                                    bits(-0.0),            bits(0.0),             bits(INFINITY), bits(-INFINITY),
                                    0x0000000000000001ULL, 0x800fffffffffffffULL, bits(0.25), bits(-3.5)};
  const std::int32_t n = 4, K = 3;
  Flat emis(n, K), pi(K, K), init(1, K), f(n, K);
  for (std::size_t k = 0; k < emis.used(); ++k) emis.set_bits(k, patterns[k % 12]);
  for (std::size_t k = 0; k < pi.used(); ++k) pi.set_bits(k, patterns[(k + 5) % 12]);
  for (std::size_t k = 0; k < init.used(); ++k) init.set_bits(k, patterns[(k + 3) % 12]);
  const Flat emis_before = emis, pi_before = pi, init_before = init;
  api().Forward(emis.data(), init.data(), pi.data(), &n, &K, f.data());
  EXPECT_TRUE(flats_match(emis, emis_before, true));
  EXPECT_TRUE(flats_match(pi, pi_before, true));
  EXPECT_TRUE(flats_match(init, init_before, true));

  Flat fb(n, K), tau(n, K), g(n, K);
  for (std::size_t k = 0; k < fb.used(); ++k) fb.set_bits(k, patterns[(k + 7) % 12]);
  const Flat fb_before = fb;
  api().Backward(fb.data(), pi.data(), &n, &K, tau.data(), g.data());
  EXPECT_TRUE(flats_match(fb, fb_before, true));
  EXPECT_TRUE(flats_match(pi, pi_before, true));
  for (int j = 0; j < K; ++j) {
    const std::size_t last = static_cast<std::size_t>(n - 1) + static_cast<std::size_t>(j) * n;
    EXPECT_EQ(tau.slot(last), fb_before.slot(last)) << "last row of Tau, column " << j;
  }
}

// What F, Tau and G hold on entry does not matter: zeros and NaNs give the
// same bits. For n = 1, G comes back from Backward as it was passed in.
TEST_P(EdgeCase, IncomingOutputContentHasNoEffect) {
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(shape_trace(s));
    const Chain c(s.n, s.K, 100 + s.n * 71 + s.K);
    const std::int32_t n = s.n, K = s.K;

    Flat f_zero(n, K), f_nan(n, K);
    f_zero.fill(bits(0.0));
    f_nan.fill(kQuietNaN);
    Flat e1 = c.emis, e2 = c.emis, p1 = c.pi, p2 = c.pi;
    api().Forward(e1.data(), c.init.data(), p1.data(), &n, &K, f_zero.data());
    api().Forward(e2.data(), c.init.data(), p2.data(), &n, &K, f_nan.data());
    EXPECT_TRUE(flats_match(f_zero, f_nan, true)) << "Forward";

    Flat tau_zero(n, K), tau_nan(n, K), g_zero(n, K), g_nan(n, K);
    tau_zero.fill(bits(0.0));
    g_zero.fill(bits(0.0));
    tau_nan.fill(kQuietNaN);
    g_nan.fill(kQuietNaN);
    Flat fa = c.f, fb = c.f, pa = c.pi, pb = c.pi;
    api().Backward(fa.data(), pa.data(), &n, &K, tau_zero.data(), g_zero.data());
    api().Backward(fb.data(), pb.data(), &n, &K, tau_nan.data(), g_nan.data());
    EXPECT_TRUE(flats_match(tau_zero, tau_nan, true)) << "Backward, Tau";
    if (n >= 2) {
      EXPECT_TRUE(flats_match(g_zero, g_nan, true)) << "Backward, G";
    } else {
      for (std::size_t k = 0; k < g_nan.used(); ++k) {
        EXPECT_EQ(g_zero.slot(k), bits(0.0)) << k;
        EXPECT_EQ(g_nan.slot(k), kQuietNaN) << k;
      }
    }

    // The building blocks: CalculF never reads rows 1..n-1 of F; CalculTau
    // never reads G or rows 0..n-2 of Tau before writing them.
    Rows pi(K, K), emis(n, K), f(n, K);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < K; ++j) {
        emis.set_bits(i, j, c.emis.slot(static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n));
        f.set_bits(i, j, c.f.slot(static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n));
      }
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) pi.set_bits(i, j, c.pi.slot(static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * K));
    Rows fz = f, fn = f;
    for (int t = 1; t < n; ++t)
      for (int j = 0; j < K; ++j) {
        fz.set(t, j, 0.0);
        fn.set_bits(t, j, kQuietNaN);
      }
    api().CalculF(pi.mat(), emis.mat(), fz.mat(), K, n);
    api().CalculF(pi.mat(), emis.mat(), fn.mat(), K, n);
    EXPECT_TRUE(rows_match(fz, fn, true)) << "CalculF";

    Rows tz(n, K), tn(n, K), gz(n, K), gn(n, K);
    tz.fill(bits(0.0));
    gz.fill(bits(0.0));
    tn.fill(kQuietNaN);
    gn.fill(kQuietNaN);
    for (int j = 0; j < K; ++j) {
      tz.set_bits(n - 1, j, f.slot(n - 1, j));
      tn.set_bits(n - 1, j, f.slot(n - 1, j));
    }
    api().CalculTau(pi.mat(), f.mat(), K, n, gz.mat(), tz.mat());
    api().CalculTau(pi.mat(), f.mat(), K, n, gn.mat(), tn.mat());
    EXPECT_TRUE(rows_match(tz, tn, true)) << "CalculTau, Tau";
    if (n >= 2) {
      EXPECT_TRUE(rows_match(gz, gn, true)) << "CalculTau, G";
    }
  }
}

// Backward copies all four arrays in before computing and writes them back
// in the order F, Pi, Tau, G: one array passed as F and as Tau ends holding
// Tau, one passed as F and as G ends holding G, both computed from the
// incoming F.
TEST_P(EdgeCase, BackwardAliasing) {
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(shape_trace(s));
    const Chain c(s.n, s.K, 500 + s.n * 13 + s.K);
    const std::int32_t n = s.n, K = s.K;
    Flat f_ref = c.f, pi_ref = c.pi, tau_want(n, K), g_want(n, K);
    g_want.fill(bits(-2.0));
    ref::Backward(f_ref.data(), pi_ref.data(), n, K, tau_want.data(), g_want.data());

    {  // F and Tau
      Flat a = c.f, pi = c.pi, g(n, K);
      g.fill(bits(-2.0));
      api().Backward(a.data(), pi.data(), &n, &K, a.data(), g.data());
      EXPECT_TRUE(flats_match(a, tau_want)) << "F as Tau";
      EXPECT_TRUE(flats_match(g, g_want, n == 1)) << "G beside F as Tau";
    }
    {  // F and G
      Flat a = c.f, pi = c.pi, tau(n, K);
      api().Backward(a.data(), pi.data(), &n, &K, tau.data(), a.data());
      // For n = 1, G keeps what it held: the incoming F.
      EXPECT_TRUE(n == 1 ? flats_match(a, c.f, true) : flats_match(a, g_want)) << "F as G";
      EXPECT_TRUE(flats_match(tau, tau_want)) << "Tau beside F as G";
    }
  }
}

// One NaN among the inputs: every result it reaches carries its payload and
// sign, quieted (a copy keeps it as it is), so that every path gives the
// reference's bits, NaNs included. (Which NaN comes out when NaNs of two payloads meet in
// one operation is not promised: x86 keeps the first operand's, and the
// compiler may swap the operands of a product or a sum.) The NaN is R's NA
// (a signalling pattern, quieted by arithmetic to 0x7ff80000000007a2, which
// R still reads as NA) or a negative signalling NaN with another payload.
TEST_P(EdgeCase, OneNaNPayloadReachesEveryResultItSpoils) {
  constexpr std::uint64_t kNA = 0x7ff00000000007a2ULL, kNegative = 0xfff0000000000abcULL;
  constexpr std::uint64_t kQuiet = 0x0008000000000000ULL;
  enum Where { kEmis, kInit, kPiForward, kF, kPiBackward };
  struct {
    Where where;
    int n, K, row, col;
  } const cases[] = {{kEmis, 6, 1, 3, 0},  {kEmis, 5, 2, 0, 1},  {kEmis, 7, 3, 4, 2},   {kEmis, 6, 5, 2, 4},
                     {kEmis, 5, 9, 4, 8},  {kEmis, 4, 33, 1, 32}, {kEmis, 4, 70, 3, 0}, {kInit, 4, 4, 0, 3},
                     {kPiForward, 4, 17, 16, 0}, {kF, 6, 4, 2, 1}, {kF, 5, 33, 0, 31}, {kF, 4, 70, 3, 69},
                     {kPiBackward, 5, 9, 8, 8}, {kPiBackward, 3, 3, 0, 2}};
  for (std::uint64_t nan : {kNA, kNegative}) {
    for (const auto &c : cases) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " K=" + std::to_string(c.K) + ", NaN in " +
                   std::to_string(static_cast<int>(c.where)) + " at [" + std::to_string(c.row) + "][" +
                   std::to_string(c.col) + "], 0x" + core_test::hex(nan));
      const std::int32_t n = c.n, K = c.K;
      Gen g(c.n * 131 + c.K);
      Flat emis(n, K), init(1, K), pi(K, K), f(n, K);
      for (Flat *a : {&emis, &init, &pi, &f})
        for (std::size_t k = 0; k < a->used(); ++k) a->set(k, g.uniform(0.05, 1.0));
      Flat *target = c.where == kEmis ? &emis : c.where == kInit ? &init : c.where == kF ? &f : &pi;
      target->set_bits(static_cast<std::size_t>(c.row) + static_cast<std::size_t>(c.col) * target->nrow(), nan);

      Flat got_a(n, K), want_a(n, K), got_b(n, K), want_b(n, K);
      if (c.where == kEmis || c.where == kInit || c.where == kPiForward) {
        Flat e = emis, p = pi;
        api().Forward(e.data(), init.data(), p.data(), &n, &K, got_a.data());
        ref::Forward(emis.data(), init.data(), pi.data(), n, K, want_a.data());
      } else {
        Flat ff = f, p = pi;
        api().Backward(ff.data(), p.data(), &n, &K, got_a.data(), got_b.data());
        ref::Backward(f.data(), pi.data(), n, K, want_a.data(), want_b.data());
      }
      int reached = 0;
      for (const auto &pair : {std::make_pair(&got_a, &want_a), std::make_pair(&got_b, &want_b)})
        for (std::size_t k = 0; k < pair.first->used(); ++k) {
          const std::uint64_t got = pair.first->slot(k), want = pair.second->slot(k);
          EXPECT_EQ(got, want) << "element " << k << ": got 0x" << core_test::hex(got) << ", want 0x"
                               << core_test::hex(want);
          if (std::isnan(from_bits(want))) {
            // Computed, the NaN is quieted; copied (the last row of Tau), it is not.
            ++reached;
            EXPECT_TRUE(want == (nan | kQuiet) || want == nan) << "element " << k << ": 0x" << core_test::hex(want);
          }
        }
      EXPECT_GT(reached, 0);
    }
  }
}

CORE_INSTANTIATE_OVER_PATHS(EdgeCase);

}  // namespace
