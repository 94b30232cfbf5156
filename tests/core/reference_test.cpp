// Every one of the fourteen functions against the scalar reference, bit for
// bit, on every compiled path, over random dimensions and both families of
// random values.
//
// Each case runs the library and the reference on separate copies of the
// same data and then compares every matrix, inputs and padding included: an
// input that changes, or a write past a row, a matrix or an array, fails the
// comparison as surely as a wrong result.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "core_test.h"
#include "reference.h"

namespace {

using core_test::Flat;
using core_test::flats_match;
using core_test::Gen;
using core_test::Rows;
using core_test::rows_match;
using core_test::same_values;
using core_test::Values;

// Each test draws this many cases for each path and value family. gen_for cycles through three
// special-value rates, so 40 cases split 14, 13 and 13 between 0.5, 0.1 and 0.02.
constexpr int kCases = 40;

// Column-major Vect of a Mat's in-range entries.
Flat to_flat(const Rows &m) {
  Flat a(m.nrow(), m.ncol());
  // Entry (i, j) goes to index i + j * nrow: with 3 rows, (1, 2) lands at 1 + 2 * 3 = 7. Moving
  // slots with set_bits rather than doing arithmetic on doubles keeps NaN payloads and the sign of
  // zero.
  for (int i = 0; i < m.nrow(); ++i)
    for (int j = 0; j < m.ncol(); ++j)
      a.set_bits(static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * m.nrow(), m.slot(i, j));
  return a;
}

// The parameter pairs an index into the compiled paths with a family of values. Tests take the
// functions under test from api() and their data from gen_for, model and filtered, with ref::
// supplying the expected results.
class ReferenceTest : public ::testing::TestWithParam<std::tuple<std::size_t, Values>> {
 protected:
  const orvanet_test::Api &api() const {
    // The table is built once, on the first call, and lives until the program ends, so the
    // returned reference stays valid across tests. An index past the table makes at() throw
    // instead of reading beyond it.
    static const std::vector<orvanet_test::Api> paths = orvanet_test::compiled_paths();
    return paths.at(std::get<0>(GetParam()));
  }
  Values values() const { return std::get<1>(GetParam()); }

  // The generator of case `c` of the test `salt`: a fixed seed per case, so
  // that a failure reproduces on its own. Cases differ in how many special
  // values they draw.
  Gen gen_for(std::uint64_t salt, int c) const {
    // The path index is left out, so every path meets the same cases. The largest case offset, 39
    // * 7919 + 1 = 308842, is below 1000003, so seeds of different salts can't coincide; raising
    // kCases to 128 or more would break that. Salt 2, case 3, kWild gives 2000006 + 23757 + 1 =
    // 2023764. A new test needs a salt of its own.
    const std::uint64_t seed = salt * 1000003u + static_cast<std::uint64_t>(c) * 7919u +
                               (values() == Values::kWild ? 1u : 0u);
    Gen g(seed);
    static const double kRates[] = {0.5, 0.1, 0.02};
    g.set_special_rate(kRates[c % 3]);
    return g;
  }

  // A model of the chosen family: Init (K, plus padding) and Pi (K x K).
  void model(Gen &g, Flat &init, Rows &pi) const {
    if (values() == Values::kWild) {
      g.fill(init, values());
      g.fill(pi, values());
      return;
    }
    // The distribution is drawn as a one-row Rows, then moved into init by bit pattern. Since init
    // has a single row, its column-major index is simply j.
    Rows dist(1, init.ncol());
    g.fill_distribution_row(dist, 0);
    for (int j = 0; j < init.ncol(); ++j) init.set_bits(j, dist.slot(0, j));
    g.fill_transitions(pi, values());
  }

  // Filtered probabilities of the chosen family: those of a random chain for
  // kProbabilities, anything for kWild.
  void filtered(Gen &g, Rows &f) const {
    if (values() == Values::kWild) return g.fill(f, values());
    // The chain is drawn here and is separate from the Pi the caller already holds. Running
    // ref::Forward, not the path under test, keeps a forward error in that path from altering the
    // inputs of the other tests.
    const int n = f.nrow(), K = f.ncol();
    Flat emis(n, K), init(1, K), out(n, K);
    Rows pi(K, K);
    g.fill(emis, values());
    model(g, init, pi);
    Flat pi_flat = to_flat(pi);
    ref::Forward(emis.data(), init.data(), pi_flat.data(), n, K, out.data());
    // Forward leaves its result column-major, so row t of column j is read at t + j * n before
    // going into the row-pointer matrix.
    for (int t = 0; t < n; ++t)
      for (int j = 0; j < K; ++j) f.set_bits(t, j, out.slot(static_cast<std::size_t>(t) + static_cast<std::size_t>(j) * n));
  }
};

// This has to be a macro: SCOPED_TRACE lasts until the enclosing scope ends, so inside a helper
// function the message would be gone before the first assertion. Used in a loop body, it labels
// exactly one case.
#define CASE_TRACE(c, K, n) SCOPED_TRACE("case " + std::to_string(c) + ", K=" + std::to_string(K) + ", n=" + std::to_string(n))

TEST_P(ReferenceTest, VectToMatAndMatToVectMoveBitPatterns) {
  for (int c = 0; c < kCases; ++c) {
    Gen g = gen_for(1, c);
    // About half the cases take the shape of an n x K matrix and the rest draw both sides from
    // states(), the sizes used for Pi.
    const int ncol = g.states(), nrow = g.uniform_int(0, 1) ? g.positions() : g.states();
    CASE_TRACE(c, ncol, nrow);
    g.set_special_rate(0.5);  // for kWild, every kind of pattern, densely
    Flat vect(nrow, ncol);
    g.fill(vect, values());
    const Flat vect_before = vect;

    Rows got(nrow, ncol), want(nrow, ncol);
    api().VectToMat(vect.data(), got.mat(), ncol, nrow);
    ref::VectToMat(vect.data(), want.mat(), ncol, nrow);
    ASSERT_TRUE(rows_match(got, want, true));
    ASSERT_TRUE(flats_match(vect, vect_before, true));

    Flat back(nrow, ncol), back_want(nrow, ncol);
    const Rows mat_before = got;
    // The library reads got and the reference reads want, which the assertion above has already
    // shown to match. Comparing back with vect_before as well checks the round trip itself, so an
    // error shared by library and reference would still show.
    api().MatToVect(got.mat(), back.data(), ncol, nrow);
    ref::MatToVect(want.mat(), back_want.data(), ncol, nrow);
    ASSERT_TRUE(flats_match(back, back_want, true));
    ASSERT_TRUE(flats_match(back, vect_before, true));
    ASSERT_TRUE(rows_match(got, mat_before, true));
  }
}

TEST_P(ReferenceTest, NormaliseF0AndCalculF0) {
  for (int c = 0; c < kCases; ++c) {
    Gen g = gen_for(2, c);
    const int K = g.states(), n = g.positions();
    CASE_TRACE(c, K, n);
    Flat init(1, K);
    Rows pi(K, K), emis(n, K);
    model(g, init, pi);
    g.fill(emis, values());
    // Snapshots are taken before the first library call. The reference later works on copies of
    // them, so a library call that changed its inputs couldn't pass the same change on to the
    // expected result.
    const Flat init_before = init;
    const Rows emis_before = emis;

    ASSERT_TRUE(same_values(api().NormaliseF0(init.data(), emis.mat(), K), ref::NormaliseF0(init.data(), emis.mat(), K)));

    Rows f(n, K), f_want(n, K);
    // CalculF0 isn't told n, so it can only know about row 0. The other rows of f and f_want start
    // alike, and a stray write into one of them makes the matrices differ.
    api().CalculF0(init.data(), emis.mat(), f.mat(), K);
    Flat init_ref = init_before;
    Rows emis_ref = emis_before;
    ref::CalculF0(init_ref.data(), emis_ref.mat(), f_want.mat(), K);
    ASSERT_TRUE(rows_match(f, f_want));
    ASSERT_TRUE(flats_match(init, init_before, true));
    ASSERT_TRUE(rows_match(emis, emis_before, true));
  }
}

// sumFPi and sumFPi2 over full ranges, sub-ranges and empty ranges.
TEST_P(ReferenceTest, PredictionSums) {
  for (int c = 0; c < kCases; ++c) {
    Gen g = gen_for(3, c);
    const int K = g.states(), n = g.positions();
    CASE_TRACE(c, K, n);
    Flat init(1, K);
    Rows pi(K, K), f(n, K);
    model(g, init, pi);
    filtered(g, f);
    const Rows pi_before = pi, f_before = f;
    for (int call = 0; call < 20; ++call) {
      int start = 0, end = K;
      switch (g.uniform_int(0, 2)) {
        case 0: break;  // the full range
        case 1:
          // The range holds at least one state: start is at most K - 1 and end at least start + 1.
          // With K = 1 the only outcome is (0, 1).
          start = g.uniform_int(0, K - 1);
          end = g.uniform_int(start + 1, K);
          break;
        default:  // empty, possibly negative or beyond K
          start = g.uniform_int(-3, K + 3);
          // end never exceeds start, so there is nothing to add. With K = 4 a draw may be start =
          // 6, end = 3, where row 6 doesn't exist; the sum must notice the empty range before it
          // uses start as an index. j and t stay in range throughout.
          end = g.uniform_int(start - 5, start);
      }
      const int j = g.uniform_int(0, K - 1), t = g.uniform_int(0, n - 1);
      SCOPED_TRACE("start=" + std::to_string(start) + " end=" + std::to_string(end) + " j=" + std::to_string(j) +
                   " t=" + std::to_string(t));
      // One expected value serves both functions, as sumFPi and sumFPi2 must agree bit for bit.
      // The reference's own sumFPi2 is held to it too.
      const double want = ref::sumFPi(pi.mat(), f.mat(), start, end, j, t);
      ASSERT_TRUE(same_values(api().sumFPi(pi.mat(), f.mat(), start, end, j, t), want));
      ASSERT_TRUE(same_values(api().sumFPi2(pi.mat(), f.mat(), start, end, j, t), want));
      ASSERT_TRUE(same_values(ref::sumFPi2(pi.mat(), f.mat(), start, end, j, t), want));
    }
    ASSERT_TRUE(rows_match(pi, pi_before, true));
    ASSERT_TRUE(rows_match(f, f_before, true));
  }
}

TEST_P(ReferenceTest, NormaliseAndCalculF) {
  for (int c = 0; c < kCases; ++c) {
    Gen g = gen_for(4, c);
    // The extra position gives the loop over t, which begins at 1, a row to work on even when
    // positions() returns 1.
    const int K = g.states(), n = g.positions() + 1;
    CASE_TRACE(c, K, n);
    Flat init(1, K);
    Rows pi(K, K), emis(n, K), f(n, K);
    model(g, init, pi);
    g.fill(emis, values());
    filtered(g, f);
    const Rows pi_before = pi, emis_before = emis, f_before = f;

    // Normalise at t works from row t - 1 of F, hence the start at 1. F is already filled in full
    // here, so each t is checked on its own, whereas in CalculF an error in one row would carry
    // into the next.
    for (int t = 1; t < n; ++t)
      ASSERT_TRUE(same_values(api().Normalise(pi.mat(), emis.mat(), f.mat(), K, t),
                              ref::Normalise(pi.mat(), emis.mat(), f.mat(), K, t)))
          << "t=" << t;
    ASSERT_TRUE(rows_match(f, f_before, true));

    // Only row 0 of F is input; rows 1..n-1 start as sentinels.
    Rows f_want(n, K);
    for (int j = 0; j < K; ++j) f_want.set_bits(0, j, f.slot(0, j));
    // The copy is made after row 0 is set and before either CalculF runs, so both matrices start
    // identical and differ only through what the calls write.
    Rows f_got = f_want;
    api().CalculF(pi.mat(), emis.mat(), f_got.mat(), K, n);
    ref::CalculF(pi.mat(), emis.mat(), f_want.mat(), K, n);
    ASSERT_TRUE(rows_match(f_got, f_want));
    ASSERT_TRUE(rows_match(pi, pi_before, true));
    ASSERT_TRUE(rows_match(emis, emis_before, true));
  }
}

TEST_P(ReferenceTest, ForwardEntryPoint) {
  for (int c = 0; c < kCases; ++c) {
    Gen g = gen_for(5, c);
    const int K = g.states(), n = g.positions();
    CASE_TRACE(c, K, n);
    Flat init(1, K), emis(n, K);
    Rows pi_rows(K, K);
    model(g, init, pi_rows);
    g.fill(emis, values());
    Flat pi = to_flat(pi_rows);
    Flat f(n, K), f_want(n, K);
    g.fill(f, Values::kWild);  // incoming content, which must not matter
    const Flat emis_before = emis, init_before = init, pi_before = pi;

    // Forward takes its dimensions by address. These locals are compared with n and K after the
    // call to show that it left them alone.
    const std::int32_t nn = n, kk = K;
    api().Forward(emis.data(), init.data(), pi.data(), &nn, &kk, f.data());
    Flat emis_ref = emis_before, init_ref = init_before, pi_ref = pi_before;
    ref::Forward(emis_ref.data(), init_ref.data(), pi_ref.data(), n, K, f_want.data());
    ASSERT_TRUE(flats_match(f, f_want));
    ASSERT_TRUE(flats_match(emis, emis_before, true));
    ASSERT_TRUE(flats_match(init, init_before, true));
    ASSERT_TRUE(flats_match(pi, pi_before, true));
    ASSERT_EQ(nn, n);
    ASSERT_EQ(kk, K);
  }
}

TEST_P(ReferenceTest, CalculTauNCopiesTheLastRow) {
  for (int c = 0; c < kCases; ++c) {
    Gen g = gen_for(6, c);
    const int K = g.states(), n = g.positions();
    CASE_TRACE(c, K, n);
    g.set_special_rate(0.5);
    Rows f(n, K);
    g.fill(f, values());
    const Rows f_before = f;
    // Both matrices start with the same contents and only row n - 1 should change, so a write to
    // an earlier row shows up as a mismatch.
    Rows tau(n, K), tau_want(n, K);
    api().CalculTauN(f.mat(), n, K, tau.mat());
    ref::CalculTauN(f.mat(), n, K, tau_want.mat());
    ASSERT_TRUE(rows_match(tau, tau_want, true));
    ASSERT_TRUE(rows_match(f, f_before, true));
  }
}

TEST_P(ReferenceTest, CalculGAndCalculSommeTau) {
  for (int c = 0; c < kCases; ++c) {
    Gen g = gen_for(7, c);
    const int K = g.states(), n = g.positions();
    CASE_TRACE(c, K, n);
    Flat init(1, K);
    Rows pi(K, K), f(n, K), tau(n, K), gm(n, K);
    model(g, init, pi);
    filtered(g, f);
    g.fill(tau, values());
    g.fill(gm, values());
    // Unreachable states: a zero smoothed value over a zero prediction, of
    // either sign, now and then.
    for (int t = 0; t < n; ++t)
      for (int i = 0; i < K; ++i)
        if (g.uniform_int(0, 9) == 0) {
          // The two signs are drawn separately, so all four pairings of zeros can occur. IEEE
          // division of zero by zero gives NaN whatever the signs, and the library must treat such
          // a term just as the reference does.
          tau.set(t, i, g.uniform_int(0, 1) ? 0.0 : -0.0);
          gm.set(t, i, g.uniform_int(0, 1) ? 0.0 : -0.0);
        }
    // These copies must come after the zeros are planted, or the final checks on tau and gm would
    // report the test's own edits.
    const Rows pi_before = pi, f_before = f, tau_before = tau, gm_before = gm;

    Rows g_got(n, K), g_want(n, K);
    api().CalculG(pi.mat(), f.mat(), K, n, g_got.mat());
    ref::CalculG(pi.mat(), f.mat(), K, n, g_want.mat());
    ASSERT_TRUE(rows_match(g_got, g_want));

    for (int call = 0; call < 20; ++call) {
      int start = 0, end = K;
      switch (g.uniform_int(0, 2)) {
        case 0: break;
        case 1:
          start = g.uniform_int(0, K - 1);
          end = g.uniform_int(start + 1, K);
          break;
        default:
          start = g.uniform_int(-3, K + 3);
          end = g.uniform_int(start - 5, start);
      }
      const int j = g.uniform_int(0, K - 1), t = g.uniform_int(0, n - 1);
      SCOPED_TRACE("start=" + std::to_string(start) + " end=" + std::to_string(end) + " j=" + std::to_string(j) +
                   " t=" + std::to_string(t));
      ASSERT_TRUE(same_values(api().CalculSommeTau(pi.mat(), tau.mat(), gm.mat(), start, end, j, t),
                              ref::CalculSommeTau(pi.mat(), tau.mat(), gm.mat(), start, end, j, t)));
    }
    ASSERT_TRUE(rows_match(pi, pi_before, true));
    ASSERT_TRUE(rows_match(f, f_before, true));
    ASSERT_TRUE(rows_match(tau, tau_before, true));
    ASSERT_TRUE(rows_match(gm, gm_before, true));
  }
}

TEST_P(ReferenceTest, CalculTau) {
  for (int c = 0; c < kCases; ++c) {
    Gen g = gen_for(8, c);
    const int K = g.states(), n = g.positions();
    CASE_TRACE(c, K, n);
    Flat init(1, K);
    Rows pi(K, K), f(n, K);
    model(g, init, pi);
    filtered(g, f);
    const Rows pi_before = pi, f_before = f;

    Rows tau_want(n, K), g_want(n, K);
    // CalculTau works backwards from the last row of Tau, so that row must be in place first. The
    // reference fills it, and the copies that follow give both sides the same start.
    ref::CalculTauN(f.mat(), n, K, tau_want.mat());
    Rows tau_got = tau_want, g_got = g_want;
    api().CalculTau(pi.mat(), f.mat(), K, n, g_got.mat(), tau_got.mat());
    ref::CalculTau(pi.mat(), f.mat(), K, n, g_want.mat(), tau_want.mat());
    ASSERT_TRUE(rows_match(g_got, g_want));
    ASSERT_TRUE(rows_match(tau_got, tau_want));
    ASSERT_TRUE(rows_match(pi, pi_before, true));
    ASSERT_TRUE(rows_match(f, f_before, true));
  }
}

TEST_P(ReferenceTest, BackwardEntryPoint) {
  for (int c = 0; c < kCases; ++c) {
    Gen g = gen_for(9, c);
    const int K = g.states(), n = g.positions();
    CASE_TRACE(c, K, n);
    Flat init(1, K);
    Rows pi_rows(K, K), f_rows(n, K);
    model(g, init, pi_rows);
    filtered(g, f_rows);
    Flat pi = to_flat(pi_rows), f = to_flat(f_rows);
    Flat tau(n, K), gm(n, K);
    g.fill(tau, Values::kWild);  // incoming content, which must not matter
    g.fill(gm, Values::kWild);   // ... except for G when n = 1
    const Flat pi_before = pi, f_before = f;
    // The expected arrays start from the same random contents as the library's. For n = 1 the call
    // leaves G alone, so the two match only if they began equal.
    Flat tau_want = tau, g_want = gm;

    const std::int32_t nn = n, kk = K;
    api().Backward(f.data(), pi.data(), &nn, &kk, tau.data(), gm.data());
    Flat f_ref = f_before, pi_ref = pi_before;
    ref::Backward(f_ref.data(), pi_ref.data(), n, K, tau_want.data(), g_want.data());
    ASSERT_TRUE(flats_match(tau, tau_want));
    // The strict flag is set only for n = 1, where G still holds its incoming bit patterns. For
    // larger n its values are computed, and they are compared like the other computed results.
    ASSERT_TRUE(flats_match(gm, g_want, n == 1));
    ASSERT_TRUE(flats_match(f, f_before, true));
    ASSERT_TRUE(flats_match(pi, pi_before, true));
    // The last row of Tau is a copy of the last row of F.
    for (int j = 0; j < K; ++j) {
      // Index of row n - 1 in column j: with n = 5 and j = 2 it is 4 + 2 * 5 = 14.
      const std::size_t k = static_cast<std::size_t>(n - 1) + static_cast<std::size_t>(j) * n;
      ASSERT_EQ(tau.slot(k), f_before.slot(k)) << "column " << j;
    }
  }
}

std::string param_name(const ::testing::TestParamInfo<std::tuple<std::size_t, Values>> &info) {
  // path_name expects the info of a test whose parameter is the path index alone, so one is built
  // from the first half of the pair. Adding the family keeps the names unique, as GoogleTest
  // requires.
  return core_test::path_name(::testing::TestParamInfo<std::size_t>(std::get<0>(info.param), info.index)) + "_" +
         core_test::values_name(std::get<1>(info.param));
}

// Range excludes its upper end, so the indices run from 0 to path_count() - 1. Combine pairs each
// with both families: three paths would give six instances of every test.
INSTANTIATE_TEST_SUITE_P(Paths, ReferenceTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, core_test::path_count()),
                                            ::testing::Values(Values::kProbabilities, Values::kWild)),
                         param_name);

}  // namespace
