// The kernels' block structure at numbers of states beyond what the core
// suite draws, on every compiled path, bit for bit against the reference.
//
// The forward pass of the AVX2 path works in blocks of 32 states with the
// last block held in registers, G takes four rows per pass over Pi from
// K = 128 on (as running totals in place, 512 states at a time), and the
// backward pass groups 16, 8 and 4 from-states. The cases cover each
// remainder of those widths, positions that do not fill a group of four
// rows, and rows of G that hold zeros (a banded Pi, where the rule for
// unreachable states applies), with padding after every row to catch a
// write past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api.h"
#include "reference.h"

namespace {

using orvanet_test::Api;

constexpr double kPad = -7.25;  // a value no kernel writes
constexpr int kPadding = 5;

// A Mat whose rows are separate vectors, each followed by padding.
class Mat {
 public:
  Mat(int nrow, int ncol) : ncol_(ncol), rows_(nrow, std::vector<double>(ncol + kPadding, kPad)), ptr_(nrow) {
    for (int i = 0; i < nrow; ++i) ptr_[i] = rows_[i].data();
  }
  double **get() { return ptr_.data(); }
  double &at(int i, int j) { return rows_[i][j]; }
  bool same_bits(const Mat &o) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (std::memcmp(rows_[i].data(), o.rows_[i].data(), rows_[i].size() * sizeof(double)) != 0) return false;
    return true;
  }
  int nrow() const { return static_cast<int>(rows_.size()); }
  int ncol() const { return ncol_; }

 private:
  int ncol_;
  std::vector<std::vector<double>> rows_;
  std::vector<double *> ptr_;
};

struct Case {
  int n, K;
  bool banded;  // Pi[i][j] = 0 unless j - i is in 0..3: zeros in G
};

// K: the two-pass forward (33 and up) with every lead; 127/128/129 around
// G's change of blocking; 200, 257 with remainders of every width; 515 with
// a second, partial chunk of G's states that ends in single states.
const Case kCases[] = {{7, 33, false},  {6, 47, true},    {9, 96, false},  {6, 127, false},
                       {7, 128, true},  {10, 129, false}, {5, 200, true},  {4, 257, false},
                       {6, 515, false}};

struct Chain {
  Mat emis, pi, f;
  std::vector<double> init;
  Chain(const Case &c, std::uint64_t seed) : emis(c.n, c.K), pi(c.K, c.K), f(c.n, c.K), init(c.K) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    for (int t = 0; t < c.n; ++t)
      for (int j = 0; j < c.K; ++j) emis.at(t, j) = u(rng);
    for (int j = 0; j < c.K; ++j) init[j] = c.banded ? (j == 0 ? 1.0 : 0.0) : u(rng);
    for (int i = 0; i < c.K; ++i) {
      double total = 0.0;
      for (int j = 0; j < c.K; ++j) total += pi.at(i, j) = (c.banded && (j < i || j > i + 3)) ? 0.0 : u(rng);
      for (int j = 0; j < c.K; ++j) pi.at(i, j) /= total;
    }
  }
};

std::vector<double> flat(Mat &m) {
  std::vector<double> v(static_cast<std::size_t>(m.nrow()) * m.ncol());
  ref::MatToVect(m.get(), v.data(), m.ncol(), m.nrow());
  return v;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class LargeStates : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Api &api() const {
    static const std::vector<Api> paths = orvanet_test::compiled_paths();
    return paths.at(GetParam());
  }
};

TEST_P(LargeStates, BuildingBlocksMatchTheReference) {
  for (const Case &c : kCases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " K=" + std::to_string(c.K));
    Chain lib(c, 17 + c.K), lit(c, 17 + c.K);
    api().CalculF0(lib.init.data(), lib.emis.get(), lib.f.get(), c.K);
    api().CalculF(lib.pi.get(), lib.emis.get(), lib.f.get(), c.K, c.n);
    ref::CalculF0(lit.init.data(), lit.emis.get(), lit.f.get(), c.K);
    ref::CalculF(lit.pi.get(), lit.emis.get(), lit.f.get(), c.K, c.n);
    ASSERT_TRUE(lib.f.same_bits(lit.f));
    for (int t = 1; t < c.n; ++t) {
      const double a = api().Normalise(lib.pi.get(), lib.emis.get(), lib.f.get(), c.K, t);
      const double b = ref::Normalise(lit.pi.get(), lit.emis.get(), lit.f.get(), c.K, t);
      ASSERT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "Normalise at t=" << t;
    }

    Mat tauL(c.n, c.K), gL(c.n, c.K), tauR(c.n, c.K), gR(c.n, c.K);
    api().CalculTauN(lib.f.get(), c.n, c.K, tauL.get());
    api().CalculTau(lib.pi.get(), lib.f.get(), c.K, c.n, gL.get(), tauL.get());
    ref::CalculTauN(lit.f.get(), c.n, c.K, tauR.get());
    ref::CalculTau(lit.pi.get(), lit.f.get(), c.K, c.n, gR.get(), tauR.get());
    EXPECT_TRUE(gL.same_bits(gR));
    EXPECT_TRUE(tauL.same_bits(tauR));
    Mat g2(c.n, c.K);
    api().CalculG(lib.pi.get(), lib.f.get(), c.K, c.n, g2.get());
    EXPECT_TRUE(g2.same_bits(gR));
    if (c.banded) {
      // The case is only worth its name if G really holds zeros.
      bool zero = false;
      for (int t = 1; t < c.n && !zero; ++t)
        for (int j = 0; j < c.K && !zero; ++j) zero = gR.at(t, j) == 0.0;
      EXPECT_TRUE(zero);
    }
  }
}

TEST_P(LargeStates, EntryPointsMatchTheReference) {
  for (const Case &c : kCases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " K=" + std::to_string(c.K));
    Chain ch(c, 29 + c.K);
    const std::vector<double> emis0 = flat(ch.emis), pi0 = flat(ch.pi);
    const std::int32_t n = c.n, K = c.K;
    std::vector<double> emis = emis0, pi = pi0, f(emis0.size(), 0.0), fr(emis0.size(), 0.0);
    api().Forward(emis.data(), ch.init.data(), pi.data(), &n, &K, f.data());
    ref::Forward(emis0.data(), ch.init.data(), pi0.data(), n, K, fr.data());
    ASSERT_TRUE(same_bits(f, fr));
    EXPECT_TRUE(same_bits(emis, emis0));
    EXPECT_TRUE(same_bits(pi, pi0));

    std::vector<double> tau(f.size(), 0.0), g(f.size(), 0.0), taur(f.size(), 0.0), gr(f.size(), 0.0);
    const std::vector<double> f0 = f;
    api().Backward(f.data(), pi.data(), &n, &K, tau.data(), g.data());
    ref::Backward(f0.data(), pi0.data(), n, K, taur.data(), gr.data());
    EXPECT_TRUE(same_bits(tau, taur));
    EXPECT_TRUE(same_bits(g, gr));
    EXPECT_TRUE(same_bits(f, f0));
    EXPECT_TRUE(same_bits(pi, pi0));
  }
}

std::string path_name(const ::testing::TestParamInfo<std::size_t> &info) {
  return orvanet_test::compiled_paths().at(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Paths, LargeStates, ::testing::Range<std::size_t>(0, orvanet_test::compiled_paths().size()),
                         path_name);

}  // namespace
