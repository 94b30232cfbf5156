// The worked examples of the two passes, bit for bit, through the building
// blocks and through the entry points.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "orvanet.h"

namespace {

std::uint64_t bits(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, 8);
  return u;
}

TEST(WorkedExample, ForwardTwoStatesTwoPositions) {
  double init[2] = {0.5, 0.5};
  double e0[2] = {0.25, 0.75}, e1[2] = {0.5, 0.25};
  double p0[2] = {0.75, 0.25}, p1[2] = {0.5, 0.5};
  double f0[2], f1[2];
  double *Emis[2] = {e0, e1}, *Pi[2] = {p0, p1}, *F[2] = {f0, f1};

  EXPECT_EQ(bits(NormaliseF0(init, Emis, 2)), bits(0.5));
  CalculF0(init, Emis, F, 2);
  EXPECT_EQ(bits(f0[0]), bits(0.25));
  EXPECT_EQ(bits(f0[1]), bits(0.75));
  EXPECT_EQ(bits(sumFPi(Pi, F, 0, 2, 0, 0)), bits(0.5625));
  EXPECT_EQ(bits(sumFPi(Pi, F, 0, 2, 1, 0)), bits(0.4375));
  EXPECT_EQ(bits(Normalise(Pi, Emis, F, 2, 1)), bits(0.390625));
  CalculF(Pi, Emis, F, 2, 2);
  EXPECT_EQ(bits(f1[0]), bits(0.72));
  EXPECT_EQ(bits(f1[1]), bits(0.28));
}

TEST(WorkedExample, BackwardEntryPointInHostOrder) {
  double F[4] = {0.5, 0.75, 0.5, 0.25};
  double Pi[4] = {0.9, 0.2, 0.1, 0.8};
  double Tau[4], G[4];
  const std::int32_t n = 2, K = 2;
  Backward(F, Pi, &n, &K, Tau, G);
  const double g_expected[4] = {0.0, 0.55, 0.0, 0.45};
  const double tau_expected[4] = {0.6414141414141414, 0.75, 0.3585858585858586, 0.25};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bits(G[i]), bits(g_expected[i])) << i;
    EXPECT_EQ(bits(Tau[i]), bits(tau_expected[i])) << i;
  }
  // The second smoothed entry is one ulp above the double nearest 71/198:
  // the product is formed before the quotient.
  EXPECT_NE(bits(Tau[2]), bits(71.0 / 198.0));
}

}  // namespace
