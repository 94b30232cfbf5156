// The worked examples of the two passes, bit for bit, through the building
// blocks and through the entry points, on every compiled path.
#include <gtest/gtest.h>

#include <cstdint>

#include "core_test.h"

namespace {

using core_test::bits;

class WorkedExample : public core_test::PathTest {};

// K = 2, n = 2: Init (0.5, 0.5); rows of Emis (0.25, 0.75) and (0.5, 0.25);
// rows of Pi (0.75, 0.25) and (0.5, 0.5).
TEST_P(WorkedExample, ForwardBuildingBlocks) {
  double init[2] = {0.5, 0.5};
  double e0[2] = {0.25, 0.75}, e1[2] = {0.5, 0.25};
  double p0[2] = {0.75, 0.25}, p1[2] = {0.5, 0.5};
  double f0[2], f1[2];
  double *Emis[2] = {e0, e1}, *Pi[2] = {p0, p1}, *F[2] = {f0, f1};

  EXPECT_EQ(bits(api().NormaliseF0(init, Emis, 2)), bits(0.5));
  api().CalculF0(init, Emis, F, 2);
  EXPECT_EQ(bits(f0[0]), bits(0.25));
  EXPECT_EQ(bits(f0[1]), bits(0.75));
  EXPECT_EQ(bits(api().sumFPi(Pi, F, 0, 2, 0, 0)), bits(0.5625));
  EXPECT_EQ(bits(api().sumFPi(Pi, F, 0, 2, 1, 0)), bits(0.4375));
  EXPECT_EQ(bits(api().Normalise(Pi, Emis, F, 2, 1)), bits(0.390625));
  api().CalculF(Pi, Emis, F, 2, 2);
  EXPECT_EQ(bits(f1[0]), bits(0.72));
  EXPECT_EQ(bits(f1[1]), bits(0.28));
}

// The same chain in host (column-major) order.
TEST_P(WorkedExample, ForwardEntryPointInHostOrder) {
  double Emis[4] = {0.25, 0.5, 0.75, 0.25};
  const double Init[2] = {0.5, 0.5};
  double Pi[4] = {0.75, 0.5, 0.25, 0.5};
  double F[4];
  const std::int32_t n = 2, K = 2;
  api().Forward(Emis, Init, Pi, &n, &K, F);
  const double f_expected[4] = {0.25, 0.72, 0.75, 0.28};
  const double emis_in[4] = {0.25, 0.5, 0.75, 0.25}, pi_in[4] = {0.75, 0.5, 0.25, 0.5};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bits(F[i]), bits(f_expected[i])) << i;
    EXPECT_EQ(bits(Emis[i]), bits(emis_in[i])) << i;
    EXPECT_EQ(bits(Pi[i]), bits(pi_in[i])) << i;
  }
}

// K = 2, n = 2: rows of Pi (0.9, 0.1) and (0.2, 0.8); rows of F (0.5, 0.5)
// and (0.75, 0.25).
TEST_P(WorkedExample, BackwardBuildingBlocks) {
  double p0[2] = {0.9, 0.1}, p1[2] = {0.2, 0.8};
  double f0[2] = {0.5, 0.5}, f1[2] = {0.75, 0.25};
  double t0[2] = {-1.0, -1.0}, t1[2] = {-1.0, -1.0};
  double g0[2] = {-1.0, -1.0}, g1[2] = {-1.0, -1.0};
  double *Pi[2] = {p0, p1}, *F[2] = {f0, f1}, *Tau[2] = {t0, t1}, *G[2] = {g0, g1};

  EXPECT_EQ(bits(api().sumFPi2(Pi, F, 0, 2, 0, 0)), bits(0.55));
  EXPECT_EQ(bits(api().sumFPi2(Pi, F, 0, 2, 1, 0)), bits(0.45));
  api().CalculTauN(F, 2, 2, Tau);
  EXPECT_EQ(bits(t1[0]), bits(0.75));
  EXPECT_EQ(bits(t1[1]), bits(0.25));
  EXPECT_EQ(bits(t0[0]), bits(-1.0)) << "CalculTauN writes the last row only";

  api().CalculTau(Pi, F, 2, 2, G, Tau);
  EXPECT_EQ(bits(g0[0]), bits(0.0));
  EXPECT_EQ(bits(g0[1]), bits(0.0));
  EXPECT_EQ(bits(g1[0]), bits(0.55));
  EXPECT_EQ(bits(g1[1]), bits(0.45));
  EXPECT_EQ(bits(t0[0]), bits(0.6414141414141414));
  EXPECT_EQ(bits(t0[1]), bits(0.3585858585858586));
  EXPECT_EQ(bits(t1[0]), bits(0.75));
  EXPECT_EQ(bits(t1[1]), bits(0.25));
  // Tau[0][j] is the backward sum times F[0][j] = 0.5, which is exact.
  EXPECT_EQ(bits(api().CalculSommeTau(Pi, Tau, G, 0, 2, 0, 1)), bits(2 * 0.6414141414141414));
  EXPECT_EQ(bits(api().CalculSommeTau(Pi, Tau, G, 0, 2, 1, 1)), bits(2 * 0.3585858585858586));
}

TEST_P(WorkedExample, BackwardEntryPointInHostOrder) {
  double F[4] = {0.5, 0.75, 0.5, 0.25};
  double Pi[4] = {0.9, 0.2, 0.1, 0.8};
  double Tau[4], G[4];
  const std::int32_t n = 2, K = 2;
  api().Backward(F, Pi, &n, &K, Tau, G);
  const double g_expected[4] = {0.0, 0.55, 0.0, 0.45};
  // Tau[0][1] = 0.3585858585858586 is one ulp above the double nearest
  // 71/198, its exact value: each product is formed before its quotient.
  const double tau_expected[4] = {0.6414141414141414, 0.75, 0.3585858585858586, 0.25};
  const double f_in[4] = {0.5, 0.75, 0.5, 0.25}, pi_in[4] = {0.9, 0.2, 0.1, 0.8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bits(G[i]), bits(g_expected[i])) << i;
    EXPECT_EQ(bits(Tau[i]), bits(tau_expected[i])) << i;
    EXPECT_EQ(bits(F[i]), bits(f_in[i])) << i;
    EXPECT_EQ(bits(Pi[i]), bits(pi_in[i])) << i;
  }
}

CORE_INSTANTIATE_OVER_PATHS(WorkedExample);

}  // namespace
