// small_chain.h - the recursions for chains of one to three states.
//
// Contents: small_forward_rows, small_predictions, small_smooth_rows.
//
// With so few states a row is a handful of operations and the time goes
// into the chain of dependent operations from one row to the next. These
// versions know K at compile time, hold Pi and the previous row in
// registers and carry each new row to the next step without reading it
// back from memory. The arithmetic is the scalar loops' own: each sum from
// +0.0, terms in ascending order, every operation rounded by itself.
//
// Everything here has internal linkage, so each file that includes it
// (the AVX2 kernels among them) has its own copy.
#ifndef ORVANET_SMALL_CHAIN_H
#define ORVANET_SMALL_CHAIN_H

#include <cstdint>

namespace orvanet {
namespace {

// Rows 1..n-1 of F.
template <int K>
void small_forward_rows(double *const *Pi, double *const *Emis, double *const *F, std::int32_t n) {
  double p[K][K], f[K];
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) p[i][j] = Pi[i][j];
  for (int i = 0; i < K; ++i) f[i] = F[0][i];
  for (std::int32_t t = 1; t < n; ++t) {
    const double *e = Emis[t];
    double s[K];
    for (int j = 0; j < K; ++j) {
      s[j] = 0.0;
      for (int i = 0; i < K; ++i) s[j] = s[j] + p[i][j] * f[i];
    }
    double z = 0.0;
    for (int j = 0; j < K; ++j) {
      s[j] = s[j] * e[j];
      z = z + s[j];
    }
    double *out = F[t];
    for (int j = 0; j < K; ++j) {
      f[j] = s[j] / z;
      out[j] = f[j];
    }
  }
}

// All of G. Requires n >= 2.
template <int K>
void small_predictions(double *const *Pi, double *const *F, std::int32_t n, double *const *G) {
  double p[K][K];
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) p[i][j] = Pi[i][j];
  for (std::int32_t t = 0; t < n - 1; ++t) {
    const double *f = F[t];
    double *g = G[t + 1];
    for (int j = 0; j < K; ++j) {
      double s = 0.0;
      for (int i = 0; i < K; ++i) s = s + p[i][j] * f[i];
      g[j] = s;
    }
  }
  for (int j = 0; j < K; ++j) G[0][j] = 0.0;
}

// Rows n-2..0 of Tau from a complete G. Requires n >= 2. The unreachable-
// state rule (a zero product over a zero divisor counts as +0.0) is only
// checked on rows of G that hold a zero.
template <int K>
void small_smooth_rows(double *const *Pi, double *const *F, std::int32_t n, double *const *G,
                       double *const *Tau) {
  double p[K][K], tn[K];
  for (int j = 0; j < K; ++j)
    for (int i = 0; i < K; ++i) p[j][i] = Pi[j][i];
  for (int i = 0; i < K; ++i) tn[i] = Tau[n - 1][i];
  for (std::int32_t t = n - 2; t >= 0; --t) {
    const double *gn = G[t + 1];
    const double *ft = F[t];
    double g[K], s[K];
    bool zero = false;
    for (int i = 0; i < K; ++i) {
      g[i] = gn[i];
      zero = zero || g[i] == 0.0;
    }
    for (int j = 0; j < K; ++j) {
      s[j] = 0.0;
      for (int i = 0; i < K; ++i) {
        const double num = p[j][i] * tn[i];
        s[j] = s[j] + ((zero && num == 0.0 && g[i] == 0.0) ? 0.0 : num / g[i]);
      }
    }
    double *out = Tau[t];
    for (int j = 0; j < K; ++j) {
      tn[j] = s[j] * ft[j];
      out[j] = tn[j];
    }
  }
}

}  // namespace
}  // namespace orvanet

#endif  // ORVANET_SMALL_CHAIN_H
