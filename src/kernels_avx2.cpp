// kernels_avx2.cpp - the recursions with 256-bit AVX2 vectors.
//
// Contents: forward_rows, row_normaliser (forward family); predictions,
// smooth_rows (backward family). Helpers are file-local so that nothing
// compiled here with -mavx2 can stand in for code of another file.
//
// Bits: a vector lane holds one sum, and every sum still starts at +0.0
// and adds its own terms in ascending order, each product, quotient and sum
// rounded by itself (mul, div and add instructions, never a fused one).
// Lanes are independent sums only: the predictions of four to-states in the
// forward pass and in G, the backward sums of four from-states in Tau. A
// normaliser, which is one sum over the states, takes the lanes one by one.
// Entries that do not fill a whole vector are done with scalar operations,
// so no lane ever computes on values outside the matrices.
//
// The build compiles this file, with -mavx2 -mno-fma, only where
// cmake/OrvanetIsa.cmake found the AVX2 path (ORVANET_HAVE_AVX2=1).
#include "kernels.h"

#if ORVANET_HAVE_AVX2

#ifndef __AVX2__
#error "kernels_avx2.cpp must be compiled with -mavx2 (and without -mfma)"
#endif

#include <immintrin.h>

#include <cstdint>

#include "small_chain.h"

namespace orvanet {
namespace avx2 {
namespace {

using std::int32_t;

// z + v[0] + v[1] + v[2] + v[3], added in this order into the low lane of z.
// Only the low lane of a running total matters; scalars enter it through
// _mm_set1_pd, not _mm_set_sd, whose register form of vmovq valgrind 3.19
// cannot decode.
inline __m128d add_lanes(__m128d z, __m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v);
  const __m128d hi = _mm256_extractf128_pd(v, 1);
  z = _mm_add_sd(z, lo);
  z = _mm_add_sd(z, _mm_unpackhi_pd(lo, lo));
  z = _mm_add_sd(z, hi);
  return _mm_add_sd(z, _mm_unpackhi_pd(hi, hi));
}

inline double scalar_prediction(double *const *Pi, const double *f, int32_t K, int32_t j) {
  double s = 0.0;
  for (int32_t i = 0; i < K; ++i) s = s + Pi[i][j] * f[i];
  return s;
}

// The predictions of to-states j0 .. j0+4*NB-1 from the row f of F, one lane
// each: acc[b][l] = running total over i of Pi[i][j0+4b+l] * f[i].
template <int NB>
inline void predict(double *const *Pi, const double *f, int32_t K, int32_t j0, __m256d (&acc)[NB]) {
  for (int b = 0; b < NB; ++b) acc[b] = _mm256_setzero_pd();
  for (int32_t i = 0; i < K; ++i) {
    const double *row = Pi[i] + j0;
    const __m256d fi = _mm256_broadcast_sd(f + i);
    for (int b = 0; b < NB; ++b) acc[b] = _mm256_add_pd(acc[b], _mm256_mul_pd(_mm256_loadu_pd(row + 4 * b), fi));
  }
}

// ---- forward ------------------------------------------------------------

// The normaliser's terms of states j0 .. j0+4*NB-1 added to z.
template <int NB>
inline __m128d normaliser_block(double *const *Pi, const double *e, const double *f, int32_t K, int32_t j0,
                                __m128d z) {
  __m256d acc[NB];
  predict<NB>(Pi, f, K, j0, acc);
  for (int b = 0; b < NB; ++b) z = add_lanes(z, _mm256_mul_pd(acc[b], _mm256_loadu_pd(e + j0 + 4 * b)));
  return z;
}

// Writes entries j0 .. j0+4*NB-1 of the row: (prediction * e) / z.
template <int NB>
inline void entries_block(double *const *Pi, const double *e, const double *f, int32_t K, int32_t j0, __m256d z,
                          double *out) {
  __m256d acc[NB];
  predict<NB>(Pi, f, K, j0, acc);
  for (int b = 0; b < NB; ++b)
    _mm256_storeu_pd(out + j0 + 4 * b, _mm256_div_pd(_mm256_mul_pd(acc[b], _mm256_loadu_pd(e + j0 + 4 * b)), z));
}

// Blocks of 32 states, then one block of the remaining whole vectors.
constexpr int32_t kWide = 8;

double normaliser_impl(double *const *Pi, const double *e, const double *f, int32_t K) {
  __m128d z = _mm_setzero_pd();
  int32_t j = 0;
  for (; K - j >= 4 * kWide; j += 4 * kWide) z = normaliser_block<kWide>(Pi, e, f, K, j, z);
  switch ((K - j) / 4) {
    case 7: z = normaliser_block<7>(Pi, e, f, K, j, z); break;
    case 6: z = normaliser_block<6>(Pi, e, f, K, j, z); break;
    case 5: z = normaliser_block<5>(Pi, e, f, K, j, z); break;
    case 4: z = normaliser_block<4>(Pi, e, f, K, j, z); break;
    case 3: z = normaliser_block<3>(Pi, e, f, K, j, z); break;
    case 2: z = normaliser_block<2>(Pi, e, f, K, j, z); break;
    case 1: z = normaliser_block<1>(Pi, e, f, K, j, z); break;
    default: break;
  }
  j += (K - j) / 4 * 4;
  double zs = _mm_cvtsd_f64(z);
  for (; j < K; ++j) zs = zs + scalar_prediction(Pi, f, K, j) * e[j];
  return zs;
}

// The normaliser's terms, or the entries, of states 0 .. 4*q-1, for q <= Q.
template <int Q>
inline __m128d normaliser_lead(double *const *Pi, const double *e, const double *f, int32_t K, int32_t q,
                               __m128d z) {
  if constexpr (Q == 0) {
    return z;
  } else {
    if (q == Q) return normaliser_block<Q>(Pi, e, f, K, 0, z);
    return normaliser_lead<Q - 1>(Pi, e, f, K, q, z);
  }
}

template <int Q>
inline void entries_lead(double *const *Pi, const double *e, const double *f, int32_t K, int32_t q, __m256d z,
                         double *out) {
  if constexpr (Q > 0) {
    if (q == Q) return entries_block<Q>(Pi, e, f, K, 0, z, out);
    entries_lead<Q - 1>(Pi, e, f, K, q, z, out);
  }
}

// K > 4*W. No scratch row may hold the predictions, so a row's predictions
// are computed once for the normaliser and again for the entries, except
// those of the last block of 4*W states, which stay in registers from one
// pass to the other. The states that do not fill a block come first
// (vectors, then single states), so that the last block is a whole one.
// The second pass walks the blocks downwards: the blocks it starts with are
// those the first pass read last, still in cache, and the next row's first
// pass starts where this one ends.
template <int W>
void forward_two_pass(double *const *Pi, double *const *Emis, double *const *F, int32_t K, int32_t n) {
  constexpr int32_t kBlock = 4 * W;
  const int32_t lead = K % kBlock;  // states before the first whole block
  const int32_t q = lead / 4;       // whole vectors among them
  const int32_t last = K - kBlock;  // first state of the last block
  for (int32_t t = 1; t < n; ++t) {
    const double *f = F[t - 1];
    const double *e = Emis[t];
    double *out = F[t];
    __m128d z = normaliser_lead<W - 1>(Pi, e, f, K, q, _mm_setzero_pd());
    double zs = _mm_cvtsd_f64(z);
    for (int32_t j = 4 * q; j < lead; ++j) zs = zs + scalar_prediction(Pi, f, K, j) * e[j];
    z = _mm_set1_pd(zs);
    for (int32_t j = lead; j < last; j += kBlock) z = normaliser_block<W>(Pi, e, f, K, j, z);
    __m256d held[W];
    predict<W>(Pi, f, K, last, held);
    for (int b = 0; b < W; ++b) {
      held[b] = _mm256_mul_pd(held[b], _mm256_loadu_pd(e + last + 4 * b));
      z = add_lanes(z, held[b]);
    }
    // The normaliser is complete: the row may be written.
    const __m256d zv = _mm256_broadcastsd_pd(z);
    zs = _mm_cvtsd_f64(z);
    for (int b = 0; b < W; ++b) _mm256_storeu_pd(out + last + 4 * b, _mm256_div_pd(held[b], zv));
    for (int32_t j = last - kBlock; j >= lead; j -= kBlock) entries_block<W>(Pi, e, f, K, j, zv, out);
    for (int32_t j = 4 * q; j < lead; ++j) out[j] = (scalar_prediction(Pi, f, K, j) * e[j]) / zs;
    entries_lead<W - 1>(Pi, e, f, K, q, zv, out);
  }
}

// Lane L of v in every lane.
template <int L>
inline __m256d lane(__m256d v) {
  return _mm256_permute4x64_pd(v, L * 0x55);
}

// K = 4*NB + T <= 32: a row's predictions fit in registers, so each is
// computed once and kept there until the normaliser is complete; the new
// row stays in registers too, for the next row's predictions.
template <int NB, int T>
void forward_held(double *const *Pi, double *const *Emis, double *const *F, int32_t n) {
  __m256d cur[NB > 0 ? NB : 1];
  double cs[T > 0 ? T : 1];
  for (int b = 0; b < NB; ++b) cur[b] = _mm256_loadu_pd(F[0] + 4 * b);
  for (int k = 0; k < T; ++k) cs[k] = F[0][4 * NB + k];
  for (int32_t t = 1; t < n; ++t) {
    __m256d acc[NB > 0 ? NB : 1];
    double s[T > 0 ? T : 1];
    for (int b = 0; b < NB; ++b) acc[b] = _mm256_setzero_pd();
    for (int k = 0; k < T; ++k) s[k] = 0.0;
    // Term i of every prediction, f = F[t-1][i] in all lanes.
    auto step = [&](int32_t i, __m256d fv) {
      const double *row = Pi[i];
      const double fi = _mm256_cvtsd_f64(fv);
      for (int b = 0; b < NB; ++b) acc[b] = _mm256_add_pd(acc[b], _mm256_mul_pd(_mm256_loadu_pd(row + 4 * b), fv));
      for (int k = 0; k < T; ++k) s[k] = s[k] + row[4 * NB + k] * fi;
    };
    for (int b = 0; b < NB; ++b) {
      step(4 * b, lane<0>(cur[b]));
      step(4 * b + 1, lane<1>(cur[b]));
      step(4 * b + 2, lane<2>(cur[b]));
      step(4 * b + 3, lane<3>(cur[b]));
    }
    for (int k = 0; k < T; ++k) step(4 * NB + k, _mm256_set1_pd(cs[k]));
    const double *e = Emis[t];
    __m128d z = _mm_setzero_pd();
    for (int b = 0; b < NB; ++b) {
      acc[b] = _mm256_mul_pd(acc[b], _mm256_loadu_pd(e + 4 * b));
      z = add_lanes(z, acc[b]);
    }
    for (int k = 0; k < T; ++k) {
      s[k] = s[k] * e[4 * NB + k];
      z = _mm_add_sd(z, _mm_set1_pd(s[k]));
    }
    double *out = F[t];
    const __m256d zv = _mm256_broadcastsd_pd(z);
    const double zs = _mm_cvtsd_f64(z);
    for (int b = 0; b < NB; ++b) {
      cur[b] = _mm256_div_pd(acc[b], zv);
      _mm256_storeu_pd(out + 4 * b, cur[b]);
    }
    for (int k = 0; k < T; ++k) {
      cs[k] = s[k] / zs;
      out[4 * NB + k] = cs[k];
    }
  }
}

// ---- backward: G --------------------------------------------------------

// G rows t+1 .. t+R from F rows t .. t+R-1, states j0 .. j0+4*NB-1: each
// row of Pi is loaded once for the R rows.
template <int R, int NB>
inline void g_block(double *const *Pi, const double *const *f, int32_t K, int32_t j0, double *const *g) {
  __m256d acc[R][NB];
  for (int r = 0; r < R; ++r)
    for (int b = 0; b < NB; ++b) acc[r][b] = _mm256_setzero_pd();
  for (int32_t i = 0; i < K; ++i) {
    const double *row = Pi[i] + j0;
    __m256d p[NB];
    for (int b = 0; b < NB; ++b) p[b] = _mm256_loadu_pd(row + 4 * b);
    for (int r = 0; r < R; ++r) {
      const __m256d fi = _mm256_broadcast_sd(f[r] + i);
      for (int b = 0; b < NB; ++b) acc[r][b] = _mm256_add_pd(acc[r][b], _mm256_mul_pd(p[b], fi));
    }
  }
  for (int r = 0; r < R; ++r)
    for (int b = 0; b < NB; ++b) _mm256_storeu_pd(g[r] + j0 + 4 * b, acc[r][b]);
}

template <int R>
inline void g_scalar(double *const *Pi, const double *const *f, int32_t K, int32_t j, double *const *g) {
  double s[R];
  for (int r = 0; r < R; ++r) s[r] = 0.0;
  for (int32_t i = 0; i < K; ++i) {
    const double p = Pi[i][j];
    for (int r = 0; r < R; ++r) s[r] = s[r] + p * f[r][i];
  }
  for (int r = 0; r < R; ++r) g[r][j] = s[r];
}

// G rows t+1 .. t+R, states j and j+1, one 128-bit lane each.
template <int R>
inline void g_pair(double *const *Pi, const double *const *f, int32_t K, int32_t j, double *const *g) {
  __m128d acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm_setzero_pd();
  for (int32_t i = 0; i < K; ++i) {
    const __m128d p = _mm_loadu_pd(Pi[i] + j);
    for (int r = 0; r < R; ++r) acc[r] = _mm_add_pd(acc[r], _mm_mul_pd(p, _mm_set1_pd(f[r][i])));
  }
  for (int r = 0; r < R; ++r) _mm_storeu_pd(g[r] + j, acc[r]);
}

template <int R, int NB>
inline void g_rows(double *const *Pi, const double *const *f, int32_t K, double *const *g) {
  int32_t j = 0;
  for (; K - j >= 4 * NB; j += 4 * NB) g_block<R, NB>(Pi, f, K, j, g);
  for (; K - j >= 8; j += 8) g_block<R, 2>(Pi, f, K, j, g);
  for (; K - j >= 4; j += 4) g_block<R, 1>(Pi, f, K, j, g);
  for (; K - j >= 2; j += 2) g_pair<R>(Pi, f, K, j, g);
  for (; j < K; ++j) g_scalar<R>(Pi, f, K, j, g);
}

// ---- backward: Tau ------------------------------------------------------

// The terms (p * tau) / g of four backward sums at once. With Mend, a term
// whose product and divisor are both zero is +0.0; its division is made by
// 1.0 instead, so that no 0/0 is ever formed.
template <bool Mend>
inline __m256d terms(__m256d p, __m256d tau, __m256d g) {
  const __m256d num = _mm256_mul_pd(p, tau);
  if (!Mend) return _mm256_div_pd(num, g);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d both = _mm256_and_pd(_mm256_cmp_pd(num, zero, _CMP_EQ_OQ), _mm256_cmp_pd(g, zero, _CMP_EQ_OQ));
  const __m256d q = _mm256_div_pd(num, _mm256_blendv_pd(g, _mm256_set1_pd(1.0), both));
  return _mm256_andnot_pd(both, q);
}

inline double scalar_term(double p, double tau, double g) {
  const double num = p * tau;
  if (num == 0.0 && g == 0.0) return 0.0;
  return num / g;
}

// Pi[j][i..i+1] and Pi[j+2][i..i+1] as one vector.
inline __m256d pair_rows(const double *a, const double *b, int32_t i) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + i)), _mm_loadu_pd(b + i), 1);
}

// The backward sums of from-states j .. j+4*NG-1, one lane each, over
// to-states 0..K-1: a 4 x 4 tile of Pi (rows j.., entries i..i+3) is read
// and turned so that one vector holds Pi[j..j+3][i]. NG groups run side by
// side so that the divisions, not the latency of each sum's additions, set
// the pace.
template <bool Mend, int NG>
inline void backward_group(double *const *Pi, const double *tn, const double *gn, int32_t K, int32_t j,
                           __m256d (&acc)[NG]) {
  const double *r[NG][4];
  for (int g = 0; g < NG; ++g) {
    for (int k = 0; k < 4; ++k) r[g][k] = Pi[j + 4 * g + k];
    acc[g] = _mm256_setzero_pd();
  }
  int32_t i = 0;
  for (; K - i >= 4; i += 4) {
    const __m256d t0 = _mm256_broadcast_sd(tn + i), t1 = _mm256_broadcast_sd(tn + i + 1);
    const __m256d t2 = _mm256_broadcast_sd(tn + i + 2), t3 = _mm256_broadcast_sd(tn + i + 3);
    const __m256d g0 = _mm256_broadcast_sd(gn + i), g1 = _mm256_broadcast_sd(gn + i + 1);
    const __m256d g2 = _mm256_broadcast_sd(gn + i + 2), g3 = _mm256_broadcast_sd(gn + i + 3);
    for (int g = 0; g < NG; ++g) {
      const __m256d a = pair_rows(r[g][0], r[g][2], i);      // r0[i] r0[i+1] r2[i] r2[i+1]
      const __m256d b = pair_rows(r[g][1], r[g][3], i);      // r1[i] r1[i+1] r3[i] r3[i+1]
      const __m256d c = pair_rows(r[g][0], r[g][2], i + 2);  // r0[i+2] r0[i+3] r2[i+2] r2[i+3]
      const __m256d d = pair_rows(r[g][1], r[g][3], i + 2);
      acc[g] = _mm256_add_pd(acc[g], terms<Mend>(_mm256_unpacklo_pd(a, b), t0, g0));
      acc[g] = _mm256_add_pd(acc[g], terms<Mend>(_mm256_unpackhi_pd(a, b), t1, g1));
      acc[g] = _mm256_add_pd(acc[g], terms<Mend>(_mm256_unpacklo_pd(c, d), t2, g2));
      acc[g] = _mm256_add_pd(acc[g], terms<Mend>(_mm256_unpackhi_pd(c, d), t3, g3));
    }
  }
  for (; i < K; ++i) {
    const __m256d t = _mm256_broadcast_sd(tn + i), gv = _mm256_broadcast_sd(gn + i);
    for (int g = 0; g < NG; ++g) {
      const __m256d p = _mm256_set_pd(r[g][3][i], r[g][2][i], r[g][1][i], r[g][0][i]);
      acc[g] = _mm256_add_pd(acc[g], terms<Mend>(p, t, gv));
    }
  }
}

// Row t of Tau from row t+1 (tn) and G row t+1 (gn): from-states in groups
// of eight, then of four, one lane each; the remaining from-states take
// their terms four to-states at a time and add them one by one.
template <bool Mend>
void smooth_row(double *const *Pi, const double *tn, const double *gn, const double *ft, double *out, int32_t K) {
  int32_t j = 0;
  for (; K - j >= 16; j += 16) {
    __m256d acc[4];
    backward_group<Mend, 4>(Pi, tn, gn, K, j, acc);
    for (int g = 0; g < 4; ++g) _mm256_storeu_pd(out + j + 4 * g, _mm256_mul_pd(acc[g], _mm256_loadu_pd(ft + j + 4 * g)));
  }
  for (; K - j >= 8; j += 8) {
    __m256d acc[2];
    backward_group<Mend, 2>(Pi, tn, gn, K, j, acc);
    _mm256_storeu_pd(out + j, _mm256_mul_pd(acc[0], _mm256_loadu_pd(ft + j)));
    _mm256_storeu_pd(out + j + 4, _mm256_mul_pd(acc[1], _mm256_loadu_pd(ft + j + 4)));
  }
  for (; K - j >= 4; j += 4) {
    __m256d acc[1];
    backward_group<Mend, 1>(Pi, tn, gn, K, j, acc);
    _mm256_storeu_pd(out + j, _mm256_mul_pd(acc[0], _mm256_loadu_pd(ft + j)));
  }
  for (; j < K; ++j) {
    const double *r = Pi[j];
    __m128d s = _mm_setzero_pd();
    int32_t i = 0;
    for (; K - i >= 4; i += 4)
      s = add_lanes(s, terms<Mend>(_mm256_loadu_pd(r + i), _mm256_loadu_pd(tn + i), _mm256_loadu_pd(gn + i)));
    double sum = _mm_cvtsd_f64(s);
    for (; i < K; ++i) sum = sum + (Mend ? scalar_term(r[i], tn[i], gn[i]) : (r[i] * tn[i]) / gn[i]);
    out[j] = sum * ft[j];
  }
}

// Whether the row holds a zero of either sign: only then can a term be 0/0.
inline bool has_zero(const double *g, int32_t K) {
  const __m256d zero = _mm256_setzero_pd();
  int32_t i = 0;
  for (; K - i >= 4; i += 4)
    if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(g + i), zero, _CMP_EQ_OQ)) != 0) return true;
  for (; i < K; ++i)
    if (g[i] == 0.0) return true;
  return false;
}

}  // namespace

double row_normaliser(double *const *Pi, const double *Et, const double *Fprev, int32_t K) {
  return normaliser_impl(Pi, Et, Fprev, K);
}

void forward_rows(double *const *Pi, double *const *Emis, double *const *F, int32_t K, int32_t n) {
  switch (K) {
#define ORVANET_HELD(k)                           \
  case k:                                         \
    forward_held<k / 4, k % 4>(Pi, Emis, F, n); \
    return;
    case 1: small_forward_rows<1>(Pi, Emis, F, n); return;
    case 2: small_forward_rows<2>(Pi, Emis, F, n); return;
    case 3: small_forward_rows<3>(Pi, Emis, F, n); return;
    ORVANET_HELD(4) ORVANET_HELD(5) ORVANET_HELD(6)
    ORVANET_HELD(7) ORVANET_HELD(8) ORVANET_HELD(9) ORVANET_HELD(10) ORVANET_HELD(11) ORVANET_HELD(12)
    ORVANET_HELD(13) ORVANET_HELD(14) ORVANET_HELD(15) ORVANET_HELD(16) ORVANET_HELD(17) ORVANET_HELD(18)
    ORVANET_HELD(19) ORVANET_HELD(20) ORVANET_HELD(21) ORVANET_HELD(22) ORVANET_HELD(23) ORVANET_HELD(24)
    ORVANET_HELD(25) ORVANET_HELD(26) ORVANET_HELD(27) ORVANET_HELD(28) ORVANET_HELD(29) ORVANET_HELD(30)
    ORVANET_HELD(31) ORVANET_HELD(32)
#undef ORVANET_HELD
    default:
      forward_two_pass<kWide>(Pi, Emis, F, K, n);
  }
}

void predictions(double *const *Pi, double *const *F, int32_t K, int32_t n, double *const *G) {
  switch (K) {
    case 1: small_predictions<1>(Pi, F, n, G); return;
    case 2: small_predictions<2>(Pi, F, n, G); return;
    case 3: small_predictions<3>(Pi, F, n, G); return;
    default: break;
  }
  // Four rows of G per pass over Pi, except for 32 <= K < 128, where one
  // row at a time with 32 states per pass measured faster on Zen 3.
  int32_t t = 0;
  if (K < 32 || K >= 128)
    for (; n - 1 - t >= 4; t += 4) g_rows<4, 2>(Pi, F + t, K, G + t + 1);
  for (; t < n - 1; ++t) g_rows<1, 8>(Pi, F + t, K, G + t + 1);
  double *g0 = G[0];
  for (int32_t j = 0; j < K; ++j) g0[j] = 0.0;
}

void smooth_rows(double *const *Pi, double *const *F, int32_t K, int32_t n, double *const *G,
                 double *const *Tau) {
  switch (K) {
    case 1: small_smooth_rows<1>(Pi, F, n, G, Tau); return;
    case 2: small_smooth_rows<2>(Pi, F, n, G, Tau); return;
    case 3: small_smooth_rows<3>(Pi, F, n, G, Tau); return;
    default: break;
  }
  for (int32_t t = n - 2; t >= 0; --t) {
    const double *gn = G[t + 1];
    if (has_zero(gn, K))
      smooth_row<true>(Pi, Tau[t + 1], gn, F[t], Tau[t], K);
    else
      smooth_row<false>(Pi, Tau[t + 1], gn, F[t], Tau[t], K);
  }
}

}  // namespace avx2
}  // namespace orvanet

#endif  // ORVANET_HAVE_AVX2
