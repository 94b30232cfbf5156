// autoregression.cpp - Hamilton's Markov-switching autoregression: the tuple
// chain of the last p + 1 regimes, its passes through the library's
// smoothing and Viterbi decoding, EM with conditional maximisations, the
// gradient, the observed information and the covariance (through the
// library's information machinery, information.h), the fit with restarts and
// sampling.
//
// Contents: orvanet_ar_tuple_states, orvanet_ar_tuple_chain,
// orvanet_ar_n_params, orvanet_ar_pack,
// orvanet_ar_unpack, orvanet_ar_loglik, orvanet_ar_smooth,
// orvanet_ar_viterbi, orvanet_ar_em_step, orvanet_ar_gradient,
// orvanet_ar_information, orvanet_ar_covariance, orvanet_ar_fit, orvanet_ar_order_regimes,
// orvanet_ar_sample, orvanet_ar_model_n_params, orvanet_ar_transitions,
// orvanet_ar_durations; inside: Shape (the tuple's digits), the model and
// series checks, a small dense solver, Work (one E-step's arrays), the
// E-step and its expected transitions.
//
// The recursions are never written here: the tuple chain (K^(p+1) states,
// K non-zero entries in each row of its transition matrix) goes to
// orvanet_smooth and orvanet_viterbi_log like any other chain, and the 0/0
// rule of the smoothing takes the tuples that cannot be reached. What is
// here is the emission of a tuple, the marginalisation back to regimes and
// the M-step, which is not closed form (mu and phi multiply) and is done as
// conditional maximisations that each raise the expected complete
// log-likelihood. With covariate-driven transitions (q > 0) the tuple chain
// has one matrix a step, built from the regimes' P_t of tvtp.cpp's softmax,
// smoothed by tvtp.cpp's smooth_per_step, and gamma's M-step is
// tvtp.cpp's weighted multinomial logit on the expected regime moves.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "detmath.h"
#include "information.h"
#include "internal.h"
#include "orvanet_models.h"
#include "random.h"
#include "tvtp.h"

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;

const double kLog2Pi = 1.8378770664093454836;

// The tuple's layout: M = K^(p+1) states, KP = K^p, and digit m of tuple a
// (s_{t-p+m}) at digits[a * (p + 1) + m].
struct Shape {
  int32_t K = 0, p = 0, M = 0, KP = 1;
  Buffer<int32_t> digits;
  explicit Shape(const orvanet_ar_model *m)
      : K(m->K), p(m->order), M(static_cast<int32_t>(orvanet_ar_tuple_states(m->K, m->order))),
        digits(cells(M > 0 ? M : 1, p + 1)) {
    for (int32_t i = 0; i < p; ++i) KP *= K;
    if (!digits.ok() || M <= 0) return;
    for (int32_t a = 0; a < M; ++a) {
      int32_t v = a;
      for (int32_t d = 0; d <= p; ++d) {
        digits[cells(a, p + 1) + d] = v % K;
        v /= K;
      }
    }
  }
  int32_t dig(int32_t a, int32_t m) const { return digits[cells(a, p + 1) + m]; }
};

bool row_is_distribution(const double *row, int32_t K) {
  double total = 0.0;
  for (int32_t j = 0; j < K; ++j) {
    if (!(row[j] >= 0.0) || !std::isfinite(row[j])) return false;
    total += row[j];
  }
  return std::fabs(total - 1.0) <= 1e-9;
}

// A usable model, as section 13 of the header says; ORVANET_ERR_AR_TUPLE for
// a tuple chain too large, ORVANET_ERR_ARGUMENT for anything else.
int check_model(const orvanet_ar_model *m) {
  if (m == nullptr) return ORVANET_ERR_ARGUMENT;
  if (orvanet_ar_tuple_states(m->K, m->order) < 0) return ORVANET_ERR_AR_TUPLE;
  if (m->init == nullptr || m->pi == nullptr || m->mu == nullptr || m->sigma2 == nullptr ||
      (m->order > 0 && m->phi == nullptr))
    return ORVANET_ERR_ARGUMENT;
  if ((m->switching_ar != 0 && m->switching_ar != 1) || (m->switching_variance != 0 && m->switching_variance != 1) ||
      (m->start != ORVANET_AR_START_STATIONARY && m->start != ORVANET_AR_START_ESTIMATED))
    return ORVANET_ERR_ARGUMENT;
  const int32_t K = m->K;
  if (m->q < 0 || m->q > kMaxColumns || (m->q > 0 && (m->gamma == nullptr || m->exog_tvtp == nullptr)))
    return ORVANET_ERR_ARGUMENT;
  for (size_t a = 0; a < cells(K, K * m->q); ++a) {
    const bool diagonal = (a / m->q) / K == (a / m->q) % K;
    if (!std::isfinite(m->gamma[a]) || (diagonal && m->gamma[a] != 0.0)) return ORVANET_ERR_ARGUMENT;
  }
  if (!row_is_distribution(m->init, K)) return ORVANET_ERR_ARGUMENT;
  for (int32_t k = 0; k < K; ++k) {
    if (m->q == 0 && !row_is_distribution(m->pi + cells(k, K), K)) return ORVANET_ERR_ARGUMENT;
    if (!std::isfinite(m->mu[k]) || !std::isfinite(m->sigma2[k]) || !(m->sigma2[k] >= DBL_MIN))
      return ORVANET_ERR_ARGUMENT;
    for (int32_t i = 0; i < m->order; ++i)
      if (!std::isfinite(m->phi[cells(k, m->order) + i])) return ORVANET_ERR_ARGUMENT;
  }
  return ORVANET_OK;
}

int check_series(int32_t n, const double *y, int32_t p, int64_t *where) {
  if (y == nullptr || n < 0) return ORVANET_ERR_ARGUMENT;
  if (n <= p) return ORVANET_ERR_AR_SHORT;
  for (int32_t t = 0; t < n; ++t)
    if (!std::isfinite(y[t])) {
      set_where(where, t);
      return ORVANET_ERR_DATA;
    }
  return ORVANET_OK;
}

// Every covariate of rows 0 .. n-1 finite.
int check_covariates(const orvanet_ar_model *m, int32_t n, int64_t *where) {
  for (size_t a = 0; a < cells(n, m->q); ++a)
    if (!std::isfinite(m->exog_tvtp[a])) {
      set_where(where, static_cast<int64_t>(a));
      return ORVANET_ERR_COVARIATE;
    }
  return ORVANET_OK;
}

int check_all(const orvanet_ar_model *m, int32_t n, const double *y, int64_t *where) {
  int status = check_model(m);
  if (status != ORVANET_OK) return status;
  status = check_series(n, y, m->order, where);
  if (status != ORVANET_OK) return status;
  return check_covariates(m, n, where);
}

// P_t of the regimes for t = 0 .. n-1 (n x K x K) from gamma and z.
void regime_matrices(const orvanet_ar_model *m, int32_t n, double *P) {
  const int32_t K = m->K, q = m->q;
  for (int32_t t = 0; t < n; ++t)
    for (int32_t i = 0; i < K; ++i)
      tvtp_softmax_row(K, q, m->exog_tvtp + cells(t, q), m->gamma + cells(i, K * q),
                       P + cells(t, K * K) + cells(i, K), nullptr);
}

// Solves A x = b (m x m, row-major, both overwritten; x in b) by Gaussian
// elimination with partial pivoting. False when a pivot is below 1e-13 of
// the largest entry of A (singular for our purposes) or not finite.
bool solve(int32_t m, double *A, double *b) {
  double scale = 0.0;
  for (size_t i = 0; i < cells(m, m); ++i) scale = std::max(scale, std::fabs(A[i]));
  if (!(scale > 0.0) || !std::isfinite(scale)) return false;
  for (int32_t c = 0; c < m; ++c) {
    int32_t piv = c;
    for (int32_t r = c + 1; r < m; ++r)
      if (std::fabs(A[cells(r, m) + c]) > std::fabs(A[cells(piv, m) + c])) piv = r;
    const double pv = A[cells(piv, m) + c];
    if (!(std::fabs(pv) > 1e-13 * scale) || !std::isfinite(pv)) return false;
    if (piv != c) {
      for (int32_t j = 0; j < m; ++j) std::swap(A[cells(c, m) + j], A[cells(piv, m) + j]);
      std::swap(b[c], b[piv]);
    }
    for (int32_t r = c + 1; r < m; ++r) {
      const double f = A[cells(r, m) + c] / pv;
      if (f == 0.0) continue;
      for (int32_t j = c; j < m; ++j) A[cells(r, m) + j] -= f * A[cells(c, m) + j];
      b[r] -= f * b[c];
    }
  }
  for (int32_t c = m; c-- > 0;) {
    double s = b[c];
    for (int32_t j = c + 1; j < m; ++j) s -= A[cells(c, m) + j] * b[j];
    b[c] = s / A[cells(c, m) + c];
    if (!std::isfinite(b[c])) return false;
  }
  return true;
}

// The stationary distribution of pi (K x K) into out: the chain's own
// (orvanet_stationary); false when pi has none that is unique.
bool stationary(int32_t K, const double *pi, double *out) { return orvanet_stationary(K, pi, out) == ORVANET_OK; }

// The arrays of one E-step over the N = n - p tuple positions; with q > 0
// also the regimes' P_t (n x K x K), the distribution of s_0 (K), the tuple's
// matrix of each step (N x M x M) and the row addresses of smooth_per_step.
struct Work {
  int32_t N, M;
  Buffer<double> emis, offsets, filtered, predicted, smoothed, z, tinit, tpi, Pk, start, TP;
  Buffer<double *> rows;
  Work(int32_t N_, int32_t M_, const orvanet_ar_model *m = nullptr)
      : N(N_), M(M_), emis(cells(N_, M_)), offsets(cells(N_, 1)), filtered(cells(N_, M_)),
        predicted(cells(N_, M_)), smoothed(cells(N_, M_)), z(cells(N_, 1)), tinit(cells(1, M_)),
        tpi(cells(M_, M_)), Pk(tv(m) ? cells(N_ + m->order, m->K * m->K) : 1), start(tv(m) ? cells(m->K, 1) : 1),
        TP(tv(m) ? cells(N_, cells(M_, M_)) : 1), rows(tv(m) ? (4 + static_cast<size_t>(M_)) * N_ : 1) {}
  static bool tv(const orvanet_ar_model *m) { return m != nullptr && m->q > 0; }
  bool ok() const {
    return emis.ok() && offsets.ok() && filtered.ok() && predicted.ok() && smoothed.ok() && z.ok() && tinit.ok() &&
           tpi.ok() && Pk.ok() && start.ok() && TP.ok() && rows.ok();
  }
};

// The matrix of the move into time t (the regimes'): P_t, or pi.
inline const double *move_into(const orvanet_ar_model *m, const Work &w, int32_t t) {
  return m->q > 0 ? w.Pk.get() + cells(t, m->K * m->K) : m->pi;
}

// The tuple's matrix of a move with the regimes' matrix P into tpi (M x M).
void tuple_matrix(const Shape &s, const double *P, double *tpi) {
  const int32_t K = s.K, M = s.M;
  std::memset(tpi, 0, cells(M, M) * sizeof(double));
  for (int32_t a = 0; a < M; ++a) {
    const int32_t k = s.dig(a, s.p), base = a / K;
    for (int32_t j = 0; j < K; ++j) tpi[cells(a, M) + cells(j, s.KP) + base] = P[cells(k, K) + j];
  }
}

// The chain of the tuple with q > 0: P_t, the start (init, or the stationary
// distribution of P_0), the starting tuple through P_1 .. P_p and the
// tuple's matrix of each later step into w.TP (row 0 unused).
int tuple_chain_tvtp(const orvanet_ar_model *m, const Shape &s, int32_t n, Work &w) {
  const int32_t K = s.K;
  regime_matrices(m, n, w.Pk.get());
  if (m->start == ORVANET_AR_START_STATIONARY) {
    if (!stationary(K, w.Pk.get(), w.start.get())) return ORVANET_ERR_ARGUMENT;
  } else {
    std::memcpy(w.start.get(), m->init, cells(K, 1) * sizeof(double));
  }
  for (int32_t a = 0; a < s.M; ++a) {
    double v = w.start[s.dig(a, 0)];
    for (int32_t d = 1; d <= s.p; ++d) v *= move_into(m, w, d)[cells(s.dig(a, d - 1), K) + s.dig(a, d)];
    w.tinit[a] = v;
  }
  for (int32_t u = 1; u < w.N; ++u) tuple_matrix(s, move_into(m, w, u + s.p), w.TP.get() + cells(u, cells(s.M, s.M)));
  return ORVANET_OK;
}

void tuple_chain(const orvanet_ar_model *m, const Shape &s, double *tinit, double *tpi) {
  const int32_t K = s.K, M = s.M;
  for (int32_t a = 0; a < M; ++a) {
    double v = m->init[s.dig(a, 0)];
    for (int32_t d = 1; d <= s.p; ++d) v *= m->pi[cells(s.dig(a, d - 1), K) + s.dig(a, d)];
    tinit[a] = v;
  }
  if (tpi == nullptr) return;
  std::memset(tpi, 0, cells(M, M) * sizeof(double));
  for (int32_t a = 0; a < M; ++a) {
    const int32_t k = s.dig(a, s.p), base = a / K;
    for (int32_t j = 0; j < K; ++j) tpi[cells(a, M) + cells(j, s.KP) + base] = m->pi[cells(k, K) + j];
  }
}

// The residual e of y_t under tuple a, with the lagged deviations x[0..p-1]
// (x may be NULL); *u receives y_t - mu(s_t).
inline double residual(const orvanet_ar_model *m, const Shape &s, const double *y, int32_t t, int32_t a,
                       double *x, double *u) {
  const int32_t k = s.dig(a, s.p);
  const double *phi = m->phi + cells(k, s.p);
  const double dev = y[t] - m->mu[k];
  double e = dev;
  for (int32_t i = 1; i <= s.p; ++i) {
    const double xi = y[t - i] - m->mu[s.dig(a, s.p - i)];
    if (x != nullptr) x[i - 1] = xi;
    e -= phi[i - 1] * xi;
  }
  if (u != nullptr) *u = dev;
  return e;
}

// The log emission of every tuple at every position, row-scaled into
// w.emis (emis = exp(logp - offset)) with w.offsets; log_out (N x M) may
// receive the unscaled logs.
int tuple_emissions(const orvanet_ar_model *m, const Shape &s, const double *y, Work &w, double *log_out,
                    int64_t *where) {
  Buffer<double> lc(cells(1, s.K));
  if (!lc.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t k = 0; k < s.K; ++k) lc[k] = -0.5 * (kLog2Pi + det_log(m->sigma2[k]));
  for (int32_t t = 0; t < w.N; ++t) {
    double *row = w.emis.get() + cells(t, w.M);
    double top = -HUGE_VAL;
    for (int32_t a = 0; a < w.M; ++a) {
      const int32_t k = s.dig(a, s.p);
      const double e = residual(m, s, y, t + s.p, a, nullptr, nullptr);
      row[a] = lc[k] - 0.5 * (e * e) / m->sigma2[k];
      if (row[a] > top) top = row[a];
    }
    if (log_out != nullptr) std::memcpy(log_out + cells(t, w.M), row, cells(1, w.M) * sizeof(double));
    if (!std::isfinite(top)) {
      set_where(where, t + s.p);
      return top == -HUGE_VAL ? ORVANET_ERR_ZERO_NORMALISER : ORVANET_ERR_OVERFLOW;
    }
    w.offsets[t] = top;
    for (int32_t a = 0; a < w.M; ++a) row[a] = det_exp(row[a] - top);
  }
  return ORVANET_OK;
}

// The E-step: the tuple smoothed through orvanet_smooth; *loglik the
// log-likelihood. Positions in errors are those of y.
int estep(const orvanet_ar_model *m, const Shape &s, const double *y, Work &w, double *loglik, int64_t *where) {
  if (m->q > 0) {
    int status = tuple_chain_tvtp(m, s, w.N + s.p, w);
    if (status != ORVANET_OK) return status;
    status = tuple_emissions(m, s, y, w, nullptr, where);
    if (status != ORVANET_OK) return status;
    int64_t at = 0;
    status = smooth_per_step(w.N, w.M, w.emis.get(), w.tinit.get(), w.TP.get(), w.filtered.get(), w.predicted.get(),
                             w.smoothed.get(), w.rows.get(), &at);
    if (status != ORVANET_OK) {
      set_where(where, at + s.p);
      return status;
    }
    if (loglik != nullptr) {
      // The log of each step's normaliser, sum over a of predicted x emission.
      double total = 0.0;
      for (int32_t t = 0; t < w.N; ++t) {
        const double *g = w.predicted.get() + cells(t, w.M), *e = w.emis.get() + cells(t, w.M);
        double v = 0.0;
        for (int32_t a = 0; a < w.M; ++a) v += g[a] * e[a];
        total += det_log(v) + w.offsets[t];
      }
      *loglik = total;
    }
    return ORVANET_OK;
  }
  tuple_chain(m, s, w.tinit.get(), w.tpi.get());
  int status = tuple_emissions(m, s, y, w, nullptr, where);
  if (status != ORVANET_OK) return status;
  int64_t at = 0;
  status = orvanet_smooth(w.N, w.M, w.emis.get(), w.tinit.get(), w.tpi.get(), w.filtered.get(), w.predicted.get(),
                          w.smoothed.get(), w.z.get(), nullptr, &at);
  if (status != ORVANET_OK) {
    set_where(where, at + s.p);
    return status;
  }
  if (loglik != nullptr) *loglik = orvanet_loglik_scaled(w.N, w.z.get(), w.offsets.get());
  return ORVANET_OK;
}

// Expected regime transitions trans (K x K) over t = p..n-1 and within the
// starting tuple, and g0 (K), the smoothed distribution of s_0; xi (n x K x
// K, may be NULL) receives those of each move, row t the move into time t
// (row 0 zero).
void expected_counts(const orvanet_ar_model *m, const Shape &s, const Work &w, double *trans, double *g0,
                     double *xi = nullptr) {
  const int32_t K = s.K, M = s.M;
  std::memset(trans, 0, cells(K, K) * sizeof(double));
  std::memset(g0, 0, cells(1, K) * sizeof(double));
  if (xi != nullptr) std::memset(xi, 0, cells(w.N + s.p, K * K) * sizeof(double));
  for (int32_t t = 0; t + 1 < w.N; ++t) {
    const double *P = move_into(m, w, t + 1 + s.p);
    double *x = xi != nullptr ? xi + cells(t + 1 + s.p, K * K) : nullptr;
    const double *f = w.filtered.get() + cells(t, M);
    const double *g = w.predicted.get() + cells(t + 1, M), *tau = w.smoothed.get() + cells(t + 1, M);
    for (int32_t a = 0; a < M; ++a) {
      if (f[a] == 0.0) continue;
      const int32_t k = s.dig(a, s.p), base = a / K;
      for (int32_t j = 0; j < K; ++j) {
        const int32_t b = static_cast<int32_t>(cells(j, s.KP)) + base;
        if (g[b] == 0.0) continue;
        const double v = (f[a] * P[cells(k, K) + j]) * (tau[b] / g[b]);
        trans[cells(k, K) + j] += v;
        if (x != nullptr) x[cells(k, K) + j] += v;
      }
    }
  }
  const double *first = w.smoothed.get();
  for (int32_t a = 0; a < M; ++a) {
    g0[s.dig(a, 0)] += first[a];
    for (int32_t d = 1; d <= s.p; ++d) {
      trans[cells(s.dig(a, d - 1), K) + s.dig(a, d)] += first[a];
      if (xi != nullptr) xi[cells(d, K * K) + cells(s.dig(a, d - 1), K) + s.dig(a, d)] += first[a];
    }
  }
}

// The part of the expected complete log-likelihood that depends on pi under
// the stationary start: sum trans log pi + sum g0 log stat(pi). False when
// pi has no stationary distribution.
bool q_chain(int32_t K, const double *pi, const double *trans, const double *g0, double *stat, double *q) {
  if (!stationary(K, pi, stat)) return false;
  double v = 0.0;
  for (size_t i = 0; i < cells(K, K); ++i)
    if (trans[i] > 0.0) v += trans[i] * det_log(pi[i]);
  for (int32_t k = 0; k < K; ++k)
    if (g0[k] > 0.0) v += g0[k] * det_log(stat[k]);
  *q = std::isnan(v) ? -HUGE_VAL : v;
  return true;
}

struct Owned {
  Buffer<double> store;
  orvanet_ar_model m;
  Owned(const orvanet_ar_model *shape)
      : store(cells(shape->K, 4 + shape->K + shape->order + shape->K * shape->q)) {
    m = *shape;
    const int32_t K = shape->K;
    m.init = store.get();
    m.pi = m.init + K;
    m.mu = m.pi + cells(K, K);
    m.sigma2 = m.mu + K;
    m.phi = m.sigma2 + K;
    m.gamma = m.phi + cells(K, shape->order);
  }
  bool ok() const { return store.ok(); }
};

void copy_model(const orvanet_ar_model *from, orvanet_ar_model *to) {
  const int32_t K = from->K;
  std::memmove(to->init, from->init, cells(1, K) * sizeof(double));
  std::memmove(to->pi, from->pi, cells(K, K) * sizeof(double));
  std::memmove(to->mu, from->mu, cells(1, K) * sizeof(double));
  std::memmove(to->sigma2, from->sigma2, cells(1, K) * sizeof(double));
  if (from->order > 0) std::memmove(to->phi, from->phi, cells(K, from->order) * sizeof(double));
  if (from->q > 0) std::memmove(to->gamma, from->gamma, cells(K, K * from->q) * sizeof(double));
}

// The part of the expected complete log-likelihood that depends on gamma:
// the moves' (tvtp_expected_core) and, under the stationary start, sum g0
// log stat(P_0) (stat receives that distribution). False when P_0 has no
// stationary distribution.
bool q_gamma(const orvanet_ar_model *m, int32_t n, const double *gamma, const double *xi, const double *g0,
             double *P0, double *stat, double *q) {
  const int32_t K = m->K;
  double v = 0.0;
  for (int32_t i = 0; i < K; ++i) v += tvtp_expected_core(K, m->q, i, gamma, 1, &n, m->exog_tvtp, xi);
  if (m->start == ORVANET_AR_START_STATIONARY) {
    for (int32_t i = 0; i < K; ++i)
      tvtp_softmax_row(K, m->q, m->exog_tvtp, gamma + cells(i, K * m->q), P0 + cells(i, K), nullptr);
    if (!stationary(K, P0, stat)) return false;
    for (int32_t k = 0; k < K; ++k)
      if (g0[k] > 0.0) v += g0[k] * det_log(stat[k]);
  }
  *q = std::isnan(v) ? -HUGE_VAL : v;
  return true;
}

// gamma's part of the M-step (q > 0) into nm: tvtp's logit M-step on the
// expected moves; under the stationary start, whose log init(s_0) also
// depends on gamma through P_0, the step is halved towards the old gamma
// until that part of the expected value does not fall (at worst the old
// gamma kept), and init becomes the stationary distribution of the new P_0.
int mstep_gamma(const orvanet_ar_model *m, const Shape &s, const Work &w, orvanet_ar_model *nm) {
  const int32_t K = s.K, q = m->q, n = w.N + s.p;
  Buffer<double> trans(cells(K, K)), g0(cells(K, 1)), xi(cells(n, K * K)), cand(cells(K, K * q)),
      trial(cells(K, K * q)), P0(cells(K, K)), stat(cells(K, 1));
  if (!trans.ok() || !g0.ok() || !xi.ok() || !cand.ok() || !trial.ok() || !P0.ok() || !stat.ok())
    return ORVANET_ERR_NO_MEMORY;
  expected_counts(m, s, w, trans.get(), g0.get(), xi.get());
  int status = tvtp_mstep_core(K, q, m->gamma, 1, &n, m->exog_tvtp, xi.get(), cand.get());
  if (status != ORVANET_OK) return status;
  if (m->start == ORVANET_AR_START_ESTIMATED) {
    std::memcpy(nm->gamma, cand.get(), cells(K, K * q) * sizeof(double));
    double total = 0.0;
    for (int32_t k = 0; k < K; ++k) total += g0[k];
    if (total > 0.0)
      for (int32_t k = 0; k < K; ++k) nm->init[k] = g0[k] / total;
    return ORVANET_OK;
  }
  double q_old = -HUGE_VAL, qv = 0.0;
  if (!q_gamma(m, n, m->gamma, xi.get(), g0.get(), P0.get(), stat.get(), &q_old)) q_old = -HUGE_VAL;
  double alpha = 1.0;
  for (int tries = 0; tries < 40; ++tries, alpha *= 0.5) {
    for (size_t i = 0; i < cells(K, K * q); ++i) trial[i] = m->gamma[i] + alpha * (cand[i] - m->gamma[i]);
    if (q_gamma(m, n, trial.get(), xi.get(), g0.get(), P0.get(), stat.get(), &qv) && qv >= q_old) {
      std::memcpy(nm->gamma, trial.get(), cells(K, K * q) * sizeof(double));
      std::memcpy(nm->init, stat.get(), cells(K, 1) * sizeof(double));
      return ORVANET_OK;
    }
  }
  return ORVANET_OK;  // the old gamma (and its init) kept
}

// The M-step of orvanet_ar_em_step on the E-step in w, into nm (a copy of m
// on entry).
int mstep(const orvanet_ar_model *m, const Shape &s, const double *y, const Work &w, double var_floor,
          orvanet_ar_model *nm) {
  const int32_t K = s.K, p = s.p, M = s.M, N = w.N;
  Buffer<double> A(cells(K + p + 1, K + p + 1)), b(cells(K + p + 1, 1)), c(cells(K, 1)), x(cells(p + 1, 1)),
      wa(cells(M, 1)), za(cells(M, 1)), trans(cells(K, K)), g0(cells(K, 1)), sums(cells(2 * K, 1)),
      zk(cells(K, 1));
  Buffer<double> B(cells(K, cells(p + 1, p + 1))), d(cells(K, p + 1));
  if (!A.ok() || !b.ok() || !c.ok() || !x.ok() || !wa.ok() || !za.ok() || !trans.ok() || !g0.ok() || !sums.ok() ||
      !zk.ok() || !B.ok() || !d.ok())
    return ORVANET_ERR_NO_MEMORY;

  // mu given phi and sigma2: e = z_{t,k} - c_a . mu, z_{t,k} = y_t - sum
  // phi[k][i] y_{t-i}, c_a[k] = 1 and c_a[s_{t-i}] -= phi[k][i].
  std::memset(wa.get(), 0, cells(M, 1) * sizeof(double));
  std::memset(za.get(), 0, cells(M, 1) * sizeof(double));
  for (int32_t t = 0; t < N; ++t) {
    const double *tau = w.smoothed.get() + cells(t, M);
    const int32_t at = t + p;
    for (int32_t k = 0; k < K; ++k) {
      double v = y[at];
      for (int32_t i = 1; i <= p; ++i) v -= m->phi[cells(k, p) + i - 1] * y[at - i];
      zk[k] = v;
    }
    for (int32_t a = 0; a < M; ++a) {
      wa[a] += tau[a];
      za[a] += tau[a] * zk[s.dig(a, p)];
    }
  }
  std::memset(A.get(), 0, cells(K, K) * sizeof(double));
  std::memset(b.get(), 0, cells(K, 1) * sizeof(double));
  for (int32_t a = 0; a < M; ++a) {
    const int32_t k = s.dig(a, p);
    std::memset(c.get(), 0, cells(K, 1) * sizeof(double));
    c[k] = 1.0;
    for (int32_t i = 1; i <= p; ++i) c[s.dig(a, p - i)] -= m->phi[cells(k, p) + i - 1];
    const double om = wa[a] / m->sigma2[k], oz = za[a] / m->sigma2[k];
    for (int32_t r = 0; r < K; ++r) {
      if (c[r] == 0.0) continue;
      b[r] += c[r] * oz;
      for (int32_t q = 0; q < K; ++q) A[cells(r, K) + q] += om * c[r] * c[q];
    }
  }
  if (solve(K, A.get(), b.get())) std::memcpy(nm->mu, b.get(), cells(K, 1) * sizeof(double));

  // phi given mu: per regime (switching) or pooled with weights 1/sigma2.
  if (p > 0) {
    const int32_t systems = m->switching_ar ? K : 1;
    std::memset(B.get(), 0, cells(systems, cells(p, p)) * sizeof(double));
    std::memset(d.get(), 0, cells(systems, p) * sizeof(double));
    for (int32_t t = 0; t < N; ++t) {
      const double *tau = w.smoothed.get() + cells(t, M);
      const int32_t at = t + p;
      for (int32_t a = 0; a < M; ++a) {
        if (tau[a] == 0.0) continue;
        const int32_t k = s.dig(a, p);
        for (int32_t i = 1; i <= p; ++i) x[i - 1] = y[at - i] - nm->mu[s.dig(a, p - i)];
        const double u = y[at] - nm->mu[k];
        const int32_t sys = m->switching_ar ? k : 0;
        const double om = m->switching_ar ? tau[a] : tau[a] / m->sigma2[k];
        double *Bs = B.get() + cells(sys, cells(p, p)), *ds = d.get() + cells(sys, p);
        for (int32_t i = 0; i < p; ++i) {
          ds[i] += om * x[i] * u;
          for (int32_t j = 0; j < p; ++j) Bs[cells(i, p) + j] += om * x[i] * x[j];
        }
      }
    }
    for (int32_t sys = 0; sys < systems; ++sys) {
      double *Bs = B.get() + cells(sys, cells(p, p)), *ds = d.get() + cells(sys, p);
      if (!solve(p, Bs, ds)) continue;
      for (int32_t k = 0; k < K; ++k)
        if (!m->switching_ar || k == sys) std::memcpy(nm->phi + cells(k, p), ds, cells(p, 1) * sizeof(double));
    }
  }

  // sigma2 given mu and phi.
  std::memset(sums.get(), 0, cells(2 * K, 1) * sizeof(double));
  for (int32_t t = 0; t < N; ++t) {
    const double *tau = w.smoothed.get() + cells(t, M);
    for (int32_t a = 0; a < M; ++a) {
      if (tau[a] == 0.0) continue;
      const int32_t k = s.dig(a, p);
      const double e = residual(nm, s, y, t + p, a, nullptr, nullptr);
      sums[k] += tau[a] * (e * e);
      sums[K + k] += tau[a];
    }
  }
  if (m->switching_variance) {
    for (int32_t k = 0; k < K; ++k)
      if (sums[K + k] > 0.0) nm->sigma2[k] = std::max(sums[k] / sums[K + k], var_floor);
  } else {
    double ss = 0.0, ww = 0.0;
    for (int32_t k = 0; k < K; ++k) {
      ss += sums[k];
      ww += sums[K + k];
    }
    if (ww > 0.0)
      for (int32_t k = 0; k < K; ++k) nm->sigma2[k] = std::max(ss / ww, var_floor);
  }
  for (int32_t k = 0; k < K; ++k)
    if (!std::isfinite(nm->sigma2[k]) || !std::isfinite(nm->mu[k])) return ORVANET_ERR_RANGE;

  // pi (and init), or gamma.
  if (m->q > 0) return mstep_gamma(m, s, w, nm);
  expected_counts(m, s, w, trans.get(), g0.get());
  Buffer<double> cand(cells(K, K)), trial(cells(K, K)), stat(cells(K, 1));
  if (!cand.ok() || !trial.ok() || !stat.ok()) return ORVANET_ERR_NO_MEMORY;
  for (int32_t i = 0; i < K; ++i) {
    double total = 0.0;
    for (int32_t j = 0; j < K; ++j) total += trans[cells(i, K) + j];
    for (int32_t j = 0; j < K; ++j)
      cand[cells(i, K) + j] = total > 0.0 ? trans[cells(i, K) + j] / total : m->pi[cells(i, K) + j];
  }
  if (m->start == ORVANET_AR_START_ESTIMATED) {
    std::memcpy(nm->pi, cand.get(), cells(K, K) * sizeof(double));
    double total = 0.0;
    for (int32_t k = 0; k < K; ++k) total += g0[k];
    if (total > 0.0)
      for (int32_t k = 0; k < K; ++k) nm->init[k] = g0[k] / total;
    return ORVANET_OK;
  }
  double q_old = -HUGE_VAL, q = 0.0;
  if (!q_chain(K, m->pi, trans.get(), g0.get(), stat.get(), &q_old)) q_old = -HUGE_VAL;
  double alpha = 1.0;
  for (int tries = 0; tries < 40; ++tries, alpha *= 0.5) {
    for (size_t i = 0; i < cells(K, K); ++i) trial[i] = m->pi[i] + alpha * (cand[i] - m->pi[i]);
    if (q_chain(K, trial.get(), trans.get(), g0.get(), stat.get(), &q) && q >= q_old) {
      std::memcpy(nm->pi, trial.get(), cells(K, K) * sizeof(double));
      std::memcpy(nm->init, stat.get(), cells(K, 1) * sizeof(double));
      return ORVANET_OK;
    }
  }
  return ORVANET_OK;  // the old pi (and its init) kept
}

// The regime marginals of an N x M tuple matrix into rows p.. of out (n x K),
// rows 0..p-1 NaN.
void marginals(const Shape &s, int32_t n, const double *tuple, double *out) {
  for (int32_t t = 0; t < s.p; ++t)
    for (int32_t k = 0; k < s.K; ++k) out[cells(t, s.K) + k] = std::nan("");
  for (int32_t t = s.p; t < n; ++t) {
    double *row = out + cells(t, s.K);
    const double *tr = tuple + cells(t - s.p, s.M);
    for (int32_t k = 0; k < s.K; ++k) row[k] = 0.0;
    for (int32_t a = 0; a < s.M; ++a) row[s.dig(a, s.p)] += tr[a];
  }
}

// Viterbi decoding of the tuple chain with one matrix a step (q > 0), in
// logs: tuple b = j K^p + r has the K predecessors a = r K + d (d = s_{t-p-1}),
// each moving with P_t[s_{t-1}(a)][j]; ties go to the smallest a.
int viterbi_tvtp(const orvanet_ar_model *m, int32_t n, const double *y, int32_t *path, double *log_prob,
                 int64_t *where) {
  Shape s(m);
  Work w(n - m->order, s.M, m);
  const int32_t K = s.K, M = s.M, N = w.N;
  Buffer<double> logp(cells(N, M)), delta(cells(N, M));
  Buffer<int32_t> back(cells(N, M));
  if (!s.digits.ok() || !w.ok() || !logp.ok() || !delta.ok() || !back.ok()) return ORVANET_ERR_NO_MEMORY;
  int status = tuple_chain_tvtp(m, s, n, w);
  if (status != ORVANET_OK) return status;
  status = tuple_emissions(m, s, y, w, logp.get(), where);
  if (status != ORVANET_OK) return status;
  for (int32_t a = 0; a < M; ++a) delta[a] = det_log(w.tinit[a]) + logp[a];
  for (int32_t u = 1; u < N; ++u) {
    const double *P = move_into(m, w, u + s.p), *prev = delta.get() + cells(u - 1, M);
    for (int32_t b = 0; b < M; ++b) {
      const int32_t j = b / s.KP, r = b % s.KP;
      double best = -HUGE_VAL;
      int32_t arg = r * K;
      for (int32_t d = 0; d < K; ++d) {
        const int32_t a = r * K + d;
        const double v = prev[a] + det_log(P[cells(s.dig(a, s.p), K) + j]);
        if (v > best) {
          best = v;
          arg = a;
        }
      }
      delta[cells(u, M) + b] = best + logp[cells(u, M) + b];
      back[cells(u, M) + b] = arg;
    }
  }
  for (int32_t u = 0; u < N; ++u) {
    bool any = false;
    for (int32_t a = 0; a < M && !any; ++a) any = delta[cells(u, M) + a] > -HUGE_VAL;
    if (!any) {
      set_where(where, u + s.p);
      return ORVANET_ERR_ZERO_NORMALISER;
    }
  }
  const double *last = delta.get() + cells(N - 1, M);
  int32_t b = 0;
  for (int32_t a = 1; a < M; ++a)
    if (last[a] > last[b]) b = a;
  if (log_prob != nullptr) *log_prob = last[b];
  for (int32_t u = N - 1;; --u) {
    path[u + s.p] = s.dig(b, s.p);
    if (u == 0) break;
    b = back[cells(u, M) + b];
  }
  for (int32_t d = 0; d < s.p; ++d) path[d] = s.dig(b, d);
  return ORVANET_OK;
}

int32_t n_params(const orvanet_ar_model *m) {
  const int32_t base = orvanet_ar_n_params(m->K, m->order, m->switching_ar, m->switching_variance);
  return base < 0 || m->q == 0 ? base : base + m->K * (m->K - 1) * (m->q - 1);
}

// The number of theta's transition entries: K (K - 1), times q with q > 0.
int32_t n_chain(const orvanet_ar_model *m) { return m->K * (m->K - 1) * (m->q > 0 ? m->q : 1); }

// The gradient at theta for observed_information: theta into the model,
// then orvanet_ar_gradient; a theta outside the parameter space (a
// probability below 0) is ORVANET_ERR_RANGE.
struct GradientAt {
  orvanet_ar_model *m;
  int32_t n;
  const double *y;
  int status;
  int64_t where;
};

int gradient_at(void *data, const double *theta, double *g) {
  GradientAt &a = *static_cast<GradientAt *>(data);
  if (orvanet_ar_unpack(theta, a.m) != ORVANET_OK) return ORVANET_ERR_RANGE;
  return orvanet_ar_gradient(a.m, a.n, a.y, g, nullptr, &a.where);
}

}  // namespace
}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int64_t orvanet_ar_tuple_states(int32_t K, int32_t order) {
  if (K < 1 || order < 0) return -1;
  int64_t m = 1;
  for (int32_t i = 0; i <= order; ++i) {
    m *= K;
    if (m > ORVANET_AR_MAX_TUPLE) return -1;
  }
  return m;
}

ORVANET_MODELS_API int orvanet_ar_tuple_chain(const orvanet_ar_model *model, double *tuple_init, double *tuple_pi) {
  int status = check_model(model);
  if (status != ORVANET_OK) return status;
  if (tuple_init == nullptr || tuple_pi == nullptr) return ORVANET_ERR_ARGUMENT;
  Shape s(model);
  if (!s.digits.ok()) return ORVANET_ERR_NO_MEMORY;
  tuple_chain(model, s, tuple_init, tuple_pi);
  return ORVANET_OK;
}

ORVANET_MODELS_API int32_t orvanet_ar_n_params(int32_t K, int32_t order, int32_t switching_ar,
                                               int32_t switching_variance) {
  if (orvanet_ar_tuple_states(K, order) < 0) return -1;
  return K * (K - 1) + K + (switching_variance ? K : 1) + (switching_ar ? K : 1) * order;
}

ORVANET_MODELS_API int orvanet_ar_pack(const orvanet_ar_model *m, double *theta) {
  int status = check_model(m);
  if (status != ORVANET_OK) return status;
  if (theta == nullptr) return ORVANET_ERR_ARGUMENT;
  const int32_t K = m->K, p = m->order, q = m->q;
  int32_t at = 0;
  if (q > 0) {
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j)
        for (int32_t c = 0; c < q && j != i; ++c) theta[at++] = m->gamma[cells(i, K * q) + cells(j, q) + c];
  } else {
    for (int32_t j = 0; j + 1 < K; ++j)
      for (int32_t i = 0; i < K; ++i) theta[at++] = m->pi[cells(i, K) + j];
  }
  for (int32_t k = 0; k < K; ++k) theta[at++] = m->mu[k];
  for (int32_t k = 0; k < (m->switching_variance ? K : 1); ++k) theta[at++] = m->sigma2[k];
  for (int32_t i = 0; i < p; ++i)
    for (int32_t k = 0; k < (m->switching_ar ? K : 1); ++k) theta[at++] = m->phi[cells(k, p) + i];
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_ar_unpack(const double *theta, orvanet_ar_model *m) {
  if (m == nullptr || theta == nullptr) return ORVANET_ERR_ARGUMENT;
  if (orvanet_ar_tuple_states(m->K, m->order) < 0) return ORVANET_ERR_AR_TUPLE;
  if (m->init == nullptr || m->pi == nullptr || m->mu == nullptr || m->sigma2 == nullptr ||
      (m->order > 0 && m->phi == nullptr))
    return ORVANET_ERR_ARGUMENT;
  const int32_t K = m->K, p = m->order, q = m->q;
  if (q < 0 || q > kMaxColumns || (q > 0 && (m->gamma == nullptr || m->exog_tvtp == nullptr)))
    return ORVANET_ERR_ARGUMENT;
  int32_t at = 0;
  if (q > 0) {
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j)
        for (int32_t c = 0; c < q; ++c) {
          const double v = j == i ? 0.0 : theta[at++];
          if (!std::isfinite(v)) return ORVANET_ERR_ARGUMENT;
          m->gamma[cells(i, K * q) + cells(j, q) + c] = v;
        }
  } else {
    for (int32_t j = 0; j + 1 < K; ++j)
      for (int32_t i = 0; i < K; ++i) m->pi[cells(i, K) + j] = theta[at++];
  }
  for (int32_t i = 0; i < K && q == 0; ++i) {
    double rest = 1.0;
    for (int32_t j = 0; j + 1 < K; ++j) {
      if (!(m->pi[cells(i, K) + j] >= 0.0)) return ORVANET_ERR_ARGUMENT;
      rest -= m->pi[cells(i, K) + j];
    }
    if (!(rest >= 0.0)) return ORVANET_ERR_ARGUMENT;
    m->pi[cells(i, K) + K - 1] = rest;
  }
  for (int32_t k = 0; k < K; ++k) m->mu[k] = theta[at++];
  if (m->switching_variance) {
    for (int32_t k = 0; k < K; ++k) m->sigma2[k] = theta[at++];
  } else {
    const double v = theta[at++];
    for (int32_t k = 0; k < K; ++k) m->sigma2[k] = v;
  }
  for (int32_t k = 0; k < K; ++k)
    if (!(m->sigma2[k] >= DBL_MIN) || !std::isfinite(m->sigma2[k])) return ORVANET_ERR_ARGUMENT;
  for (int32_t i = 0; i < p; ++i) {
    if (m->switching_ar) {
      for (int32_t k = 0; k < K; ++k) m->phi[cells(k, p) + i] = theta[at++];
    } else {
      const double v = theta[at++];
      for (int32_t k = 0; k < K; ++k) m->phi[cells(k, p) + i] = v;
    }
  }
  if (m->start == ORVANET_AR_START_STATIONARY) {
    if (q == 0) return orvanet_stationary(K, m->pi, m->init);
    Buffer<double> P0(cells(K, K));
    if (!P0.ok()) return ORVANET_ERR_NO_MEMORY;
    regime_matrices(m, 1, P0.get());
    const int status = orvanet_stationary(K, P0.get(), m->init);
    if (status != ORVANET_OK) return status;
  }
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_ar_loglik(const orvanet_ar_model *model, int32_t n, const double *y, double *loglik,
                                         int64_t *where) {
  return orvanet_ar_smooth(model, n, y, nullptr, nullptr, loglik, where);
}

ORVANET_MODELS_API int orvanet_ar_smooth(const orvanet_ar_model *model, int32_t n, const double *y,
                                         double *filtered, double *smoothed, double *loglik, int64_t *where) {
  int status = check_all(model, n, y, where);
  if (status != ORVANET_OK) return status;
  Shape s(model);
  Work w(n - model->order, s.M, model);
  if (!s.digits.ok() || !w.ok()) return ORVANET_ERR_NO_MEMORY;
  double ll = 0.0;
  status = estep(model, s, y, w, &ll, where);
  if (status != ORVANET_OK) return status;
  if (filtered != nullptr) marginals(s, n, w.filtered.get(), filtered);
  if (smoothed != nullptr) marginals(s, n, w.smoothed.get(), smoothed);
  if (loglik != nullptr) *loglik = ll;
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_ar_viterbi(const orvanet_ar_model *model, int32_t n, const double *y, int32_t *path,
                                          double *log_prob, int64_t *where) {
  int status = check_all(model, n, y, where);
  if (status != ORVANET_OK) return status;
  if (path == nullptr) return ORVANET_ERR_ARGUMENT;
  if (model->q > 0) return viterbi_tvtp(model, n, y, path, log_prob, where);
  Shape s(model);
  Work w(n - model->order, s.M);
  Buffer<double> logp(cells(w.N, s.M));
  Buffer<int32_t> tpath(cells(w.N, 1));
  if (!s.digits.ok() || !w.ok() || !logp.ok() || !tpath.ok()) return ORVANET_ERR_NO_MEMORY;
  tuple_chain(model, s, w.tinit.get(), w.tpi.get());
  status = tuple_emissions(model, s, y, w, logp.get(), where);
  if (status != ORVANET_OK) return status;
  for (int32_t a = 0; a < s.M; ++a) w.tinit[a] = det_log(w.tinit[a]);
  for (size_t i = 0; i < cells(s.M, s.M); ++i) w.tpi[i] = det_log(w.tpi[i]);
  int64_t at = 0;
  double lp = 0.0;
  status = orvanet_viterbi_log(w.N, s.M, logp.get(), w.tinit.get(), w.tpi.get(), tpath.get(), &lp, &at);
  if (status != ORVANET_OK) {
    set_where(where, at + s.p);
    return status;
  }
  for (int32_t m = 0; m < s.p; ++m) path[m] = s.dig(tpath[0], m);
  for (int32_t t = 0; t < w.N; ++t) path[t + s.p] = s.dig(tpath[t], s.p);
  if (log_prob != nullptr) *log_prob = lp;
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_ar_em_step(const orvanet_ar_model *model, int32_t n, const double *y,
                                          double var_floor, orvanet_ar_model *out, double *loglik,
                                          int64_t *where) {
  int status = check_all(model, n, y, where);
  if (status != ORVANET_OK) return status;
  if (out == nullptr || out->K != model->K || out->order != model->order ||
      out->switching_ar != model->switching_ar || out->switching_variance != model->switching_variance ||
      out->start != model->start || !(var_floor >= DBL_MIN) || !std::isfinite(var_floor) || out->q != model->q ||
      (out->q > 0 && out->gamma == nullptr))
    return ORVANET_ERR_ARGUMENT;
  Shape s(model);
  Work w(n - model->order, s.M, model);
  Owned next(model);
  if (!s.digits.ok() || !w.ok() || !next.ok()) return ORVANET_ERR_NO_MEMORY;
  double ll = 0.0;
  status = estep(model, s, y, w, &ll, where);
  if (status != ORVANET_OK) return status;
  copy_model(model, &next.m);
  status = mstep(model, s, y, w, var_floor, &next.m);
  if (status != ORVANET_OK) return status;
  copy_model(&next.m, out);
  if (loglik != nullptr) *loglik = ll;
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_ar_gradient(const orvanet_ar_model *model, int32_t n, const double *y, double *grad,
                                           double *loglik, int64_t *where) {
  int status = check_all(model, n, y, where);
  if (status != ORVANET_OK) return status;
  if (grad == nullptr) return ORVANET_ERR_ARGUMENT;
  const orvanet_ar_model *m = model;
  Shape s(m);
  Work w(n - m->order, s.M, m);
  const int32_t K = s.K, p = s.p, M = s.M, q = m->q;
  Buffer<double> trans(cells(K, K)), g0(cells(K, 1)), stat(cells(K, 1)), Z(cells(K, K)), A(cells(K, K)),
      col(cells(K, 1)), x(cells(p + 1, 1)), xi(q > 0 ? cells(n, K * K) : 1);
  if (!s.digits.ok() || !w.ok() || !trans.ok() || !g0.ok() || !stat.ok() || !Z.ok() || !A.ok() || !col.ok() ||
      !x.ok() || !xi.ok())
    return ORVANET_ERR_NO_MEMORY;
  double ll = 0.0;
  status = estep(m, s, y, w, &ll, where);
  if (status != ORVANET_OK) return status;
  expected_counts(m, s, w, trans.get(), g0.get(), q > 0 ? xi.get() : nullptr);
  // The start's distribution and the matrix it is stationary for.
  const double *init = q > 0 ? w.start.get() : m->init, *P0 = q > 0 ? w.Pk.get() : m->pi;
  const int32_t P = n_params(m);
  std::memset(grad, 0, cells(P, 1) * sizeof(double));
  auto term = [](double c, double prob) { return c == 0.0 ? 0.0 : c / prob; };
  const bool stat_start = m->start == ORVANET_AR_START_STATIONARY && K > 1;
  if (stat_start) {
    // Z = (I - pi + 1 init)^-1, column by column.
    for (int32_t c = 0; c < K; ++c) {
      for (int32_t r = 0; r < K; ++r)
        for (int32_t v = 0; v < K; ++v)
          A[cells(r, K) + v] = (r == v ? 1.0 : 0.0) - P0[cells(r, K) + v] + init[v];
      for (int32_t r = 0; r < K; ++r) col[r] = r == c ? 1.0 : 0.0;
      if (!solve(K, A.get(), col.get())) return ORVANET_ERR_ARGUMENT;
      for (int32_t r = 0; r < K; ++r) Z[cells(r, K) + c] = col[r];
    }
  }
  int32_t at = 0;
  // gamma: sum over the moves of (xi_t[i][j] - n_t,i P_t[i][j]) z_t, and
  // under the stationary start sum_k g0[k] / stat[k] d stat[k], with d stat
  // = stat dP_0 Z.
  for (int32_t i = 0; i < K && q > 0; ++i)
    for (int32_t j = 0; j < K; ++j) {
      if (j == i) continue;
      double *gij = grad + at;
      at += q;
      for (int32_t t = 1; t < n; ++t) {
        const double *xt = xi.get() + cells(t, K * K) + cells(i, K), *Pt = w.Pk.get() + cells(t, K * K) + cells(i, K);
        double nt = 0.0;
        for (int32_t l = 0; l < K; ++l) nt += xt[l];
        const double r = xt[j] - nt * Pt[j];
        if (r == 0.0) continue;
        for (int32_t c = 0; c < q; ++c) gij[c] += r * m->exog_tvtp[cells(t, q) + c];
      }
      if (!stat_start) continue;
      double d = 0.0;
      for (int32_t k = 0; k < K; ++k) {
        if (!(g0[k] > 0.0)) continue;
        double zk = 0.0;
        for (int32_t l = 0; l < K; ++l) zk += P0[cells(i, K) + l] * Z[cells(l, K) + k];
        d += g0[k] / init[k] * init[i] * P0[cells(i, K) + j] * (Z[cells(j, K) + k] - zk);
      }
      for (int32_t c = 0; c < q; ++c) gij[c] += d * m->exog_tvtp[c];
    }
  for (int32_t j = 0; j + 1 < K && q == 0; ++j)
    for (int32_t i = 0; i < K; ++i) {
      double g = term(trans[cells(i, K) + j], m->pi[cells(i, K) + j]) -
                 term(trans[cells(i, K) + K - 1], m->pi[cells(i, K) + K - 1]);
      if (stat_start)
        for (int32_t k = 0; k < K; ++k)
          if (g0[k] > 0.0)
            g += g0[k] / m->init[k] * m->init[i] * (Z[cells(j, K) + k] - Z[cells(K - 1, K) + k]);
      grad[at++] = g;
    }
  double *gmu = grad + at, *gs = gmu + K, *gphi = gs + (m->switching_variance ? K : 1);
  for (int32_t t = 0; t < w.N; ++t) {
    const double *tau = w.smoothed.get() + cells(t, M);
    for (int32_t a = 0; a < M; ++a) {
      if (tau[a] == 0.0) continue;
      const int32_t k = s.dig(a, p);
      const double e = residual(m, s, y, t + p, a, x.get(), nullptr), s2 = m->sigma2[k];
      const double r = tau[a] * e / s2;
      gmu[k] += r;
      for (int32_t i = 1; i <= p; ++i) gmu[s.dig(a, p - i)] -= r * m->phi[cells(k, p) + i - 1];
      gs[m->switching_variance ? k : 0] += tau[a] * ((e * e) / s2 - 1.0) / (2.0 * s2);
      const int32_t kk = m->switching_ar ? k : 0, width = m->switching_ar ? K : 1;
      for (int32_t i = 0; i < p; ++i) gphi[cells(i, width) + kk] += r * x[i];
    }
  }
  if (loglik != nullptr) *loglik = ll;
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_ar_information(const orvanet_ar_model *model, int32_t n, const double *y,
                                              double *information, int64_t *where) {
  int status = check_all(model, n, y, where);
  if (status != ORVANET_OK) return status;
  if (information == nullptr) return ORVANET_ERR_ARGUMENT;
  const int32_t P = n_params(model), K = model->K;
  Buffer<double> theta(cells(P, 1)), scale(cells(P, 1));
  Owned probe(model);
  if (!theta.ok() || !scale.ok() || !probe.ok()) return ORVANET_ERR_NO_MEMORY;
  orvanet_ar_pack(model, theta.get());
  copy_model(model, &probe.m);  // keeps the estimated start's init
  // The scale of each parameter: a mean moves the likelihood on the scale of
  // its regime's standard deviation; the others on max(|value|, 1).
  for (int32_t i = 0; i < P; ++i) scale[i] = std::max(std::fabs(theta[i]), 1.0);
  for (int32_t k = 0; k < K; ++k) scale[n_chain(model) + k] = std::sqrt(model->sigma2[k]);
  GradientAt at{&probe.m, n, y, ORVANET_OK, -1};
  status = observed_information(P, theta.get(), gradient_at, &at, scale.get(), information);
  if (status != ORVANET_OK && at.where >= 0) set_where(where, at.where);
  return status;
}

ORVANET_MODELS_API int orvanet_ar_covariance(const orvanet_ar_model *model, int32_t n, const double *y,
                                             double *cov, double *duration_cov, int64_t *where) {
  int status = check_all(model, n, y, where);
  if (status != ORVANET_OK) return status;
  if (cov == nullptr) return ORVANET_ERR_ARGUMENT;
  const int32_t P = n_params(model), K = model->K;
  Buffer<double> info(cells(P, P)), J(cells(K, P));
  if (!info.ok() || !J.ok()) return ORVANET_ERR_NO_MEMORY;
  status = orvanet_ar_information(model, n, y, info.get(), where);
  if (status != ORVANET_OK) return status;
  int64_t column = -1;
  status = covariance_from_information(P, info.get(), nullptr, cov, &column);
  if (status != ORVANET_OK) {
    if (column >= 0) set_where(where, column);
    return status;
  }
  if (duration_cov == nullptr) return ORVANET_OK;
  std::memset(J.get(), 0, cells(K, P) * sizeof(double));
  if (model->q > 0) {
    // d / d gamma[k][j][c] of the mean over t = p .. n-1 of 1 / (1 -
    // P_t[k][k]): the mean of -P_t[k][k] P_t[k][j] z_t[c] / (1 - P_t[k][k])^2.
    const int32_t q = model->q, p = model->order;
    Buffer<double> Pk(cells(n, K * K));
    if (!Pk.ok()) return ORVANET_ERR_NO_MEMORY;
    regime_matrices(model, n, Pk.get());
    for (int32_t k = 0; k < K && K > 1; ++k)
      for (int32_t t = p; t < n; ++t) {
        const double *Pt = Pk.get() + cells(t, K * K) + cells(k, K), *zt = model->exog_tvtp + cells(t, q);
        const double stay = Pt[k], d = stay / ((1.0 - stay) * (1.0 - stay)) / (n - p);
        int32_t at = k * (K - 1) * q;
        for (int32_t j = 0; j < K; ++j) {
          if (j == k) continue;
          for (int32_t c = 0; c < q; ++c) J[cells(k, P) + at + c] -= d * Pt[j] * zt[c];
          at += q;
        }
      }
    return delta_method(K, P, J.get(), cov, duration_cov);
  }
  // d / d theta of 1 / (1 - pi[k][k]): pi[k][k] is theta's entry k (K + 1)
  // when k < K - 1 (column j = k, row i = k), and 1 minus the entries
  // j * K + K - 1 of row K - 1 for the last regime.
  for (int32_t k = 0; k < K && K > 1; ++k) {
    const double stay = model->pi[cells(k, K) + k], d = 1.0 / ((1.0 - stay) * (1.0 - stay));
    if (k + 1 < K)
      J[cells(k, P) + cells(k, K) + k] = d;
    else
      for (int32_t j = 0; j + 1 < K; ++j) J[cells(k, P) + cells(j, K) + (K - 1)] = -d;
  }
  return delta_method(K, P, J.get(), cov, duration_cov);
}

ORVANET_MODELS_API void orvanet_ar_order_regimes(orvanet_ar_model *m) {
  if (check_model(m) != ORVANET_OK || m->K < 2) return;
  const int32_t K = m->K, p = m->order;
  Buffer<int32_t> order(cells(K, 1));
  Owned copy(m);
  if (!order.ok() || !copy.ok()) return;
  copy_model(m, &copy.m);
  for (int32_t k = 0; k < K; ++k) order[k] = k;
  for (int32_t a = 1; a < K; ++a)
    for (int32_t b = a; b > 0 && m->mu[order[b]] < m->mu[order[b - 1]]; --b) std::swap(order[b], order[b - 1]);
  for (int32_t a = 0; a < K; ++a) {
    const int32_t from = order[a];
    m->init[a] = copy.m.init[from];
    m->mu[a] = copy.m.mu[from];
    m->sigma2[a] = copy.m.sigma2[from];
    for (int32_t b = 0; b < K; ++b) m->pi[cells(a, K) + b] = copy.m.pi[cells(from, K) + order[b]];
    for (int32_t i = 0; i < p; ++i) m->phi[cells(a, p) + i] = copy.m.phi[cells(from, p) + i];
    for (int32_t b = 0; b < K; ++b)
      for (int32_t c = 0; c < m->q; ++c)
        m->gamma[cells(a, K * m->q) + cells(b, m->q) + c] = copy.m.gamma[cells(from, K * m->q) + cells(order[b], m->q) + c];
  }
}

}  // extern "C"

namespace orvanet_models {
namespace {

// The relative rounding of a log-likelihood, within which a Newton step that
// makes the gradient smaller is taken although the log-likelihood it
// computes is not larger.
const double kNewtonNoise = 1e-11;

// The Newton steps of orvanet_ar_fit on m (changed in place): the
// log-likelihood of each accepted step to lls, their number to *steps, and
// *reached = 1 when the gradient fell to grad_tol.
int newton(orvanet_ar_model *m, int32_t n, const double *y, int32_t max_steps, double grad_tol, double *lls,
           int32_t *steps, int32_t *reached, int64_t *where) {
  const int32_t P = n_params(m);
  Buffer<double> theta(cells(P, 1)), trial(cells(P, 1)), g(cells(P, 1)), gt(cells(P, 1)), H(cells(P, P)),
      d(cells(P, 1));
  Owned probe(m);
  if (!theta.ok() || !trial.ok() || !g.ok() || !gt.ok() || !H.ok() || !d.ok() || !probe.ok())
    return ORVANET_ERR_NO_MEMORY;
  *steps = 0;
  *reached = 0;
  for (;;) {
    double ll = 0.0;
    int status = orvanet_ar_gradient(m, n, y, g.get(), &ll, where);
    if (status != ORVANET_OK) return status;
    double top = 0.0;
    for (int32_t i = 0; i < P; ++i) top = std::max(top, std::fabs(g[i]));
    if (top <= grad_tol) {
      *reached = 1;
      return ORVANET_OK;
    }
    if (*steps >= max_steps) return ORVANET_OK;
    // Near the boundary (a probability so close to 0 or 1 that the
    // differences leave the parameter space) there is no information: the
    // step is then the gradient's, halved until it stays inside.
    status = orvanet_ar_information(m, n, y, H.get(), nullptr);
    if (status == ORVANET_ERR_NO_MEMORY) return status;
    std::memcpy(d.get(), g.get(), cells(P, 1) * sizeof(double));
    bool ascent = status == ORVANET_OK && solve(P, H.get(), d.get());
    if (ascent) {
      double dg = 0.0;
      for (int32_t i = 0; i < P; ++i) dg += d[i] * g[i];
      ascent = dg > 0.0;
    }
    if (!ascent) std::memcpy(d.get(), g.get(), cells(P, 1) * sizeof(double));
    orvanet_ar_pack(m, theta.get());
    copy_model(m, &probe.m);
    bool accepted = false;
    double alpha = 1.0;
    for (int tries = 0; tries < 40 && !accepted; ++tries, alpha *= 0.5) {
      for (int32_t i = 0; i < P; ++i) trial[i] = theta[i] + alpha * d[i];
      if (orvanet_ar_unpack(trial.get(), &probe.m) != ORVANET_OK) continue;
      double lt = 0.0;
      if (orvanet_ar_loglik(&probe.m, n, y, &lt, nullptr) != ORVANET_OK || !(lt >= ll - kNewtonNoise * std::fabs(ll)))
        continue;
      if (!(lt >= ll)) {
        // Within the rounding of the log-likelihood: taken only when the
        // gradient gets smaller, as it does at the last steps to a maximum.
        if (orvanet_ar_gradient(&probe.m, n, y, gt.get(), nullptr, nullptr) != ORVANET_OK) continue;
        double top_t = 0.0;
        for (int32_t i = 0; i < P; ++i) top_t = std::max(top_t, std::fabs(gt[i]));
        if (!(top_t < top)) continue;
      }
      accepted = true;
      copy_model(&probe.m, m);
      lls[(*steps)++] = lt;
    }
    if (!accepted) return ORVANET_OK;
  }
}

}  // namespace
}  // namespace orvanet_models

extern "C" {

ORVANET_MODELS_API int orvanet_ar_fit(orvanet_ar_model *out, int32_t n, const double *y,
                                      const orvanet_ar_fit_options *options, double *history, int32_t *n_history,
                                      int32_t *converged, int64_t *where) {
  if (out == nullptr || options == nullptr) return ORVANET_ERR_ARGUMENT;
  if (orvanet_ar_tuple_states(out->K, out->order) < 0) return ORVANET_ERR_AR_TUPLE;
  if (out->init == nullptr || out->pi == nullptr || out->mu == nullptr || out->sigma2 == nullptr ||
      (out->order > 0 && out->phi == nullptr) || (out->switching_ar != 0 && out->switching_ar != 1) ||
      (out->switching_variance != 0 && out->switching_variance != 1) ||
      (out->start != ORVANET_AR_START_STATIONARY && out->start != ORVANET_AR_START_ESTIMATED) || out->q < 0 ||
      out->q > kMaxColumns || (out->q > 0 && (out->gamma == nullptr || out->exog_tvtp == nullptr)))
    return ORVANET_ERR_ARGUMENT;
  if (options->n_init < 1 || options->n_iter < 0 || !(options->tol >= 0.0) ||
      !(options->var_floor < 0.0 || (options->var_floor >= DBL_MIN && std::isfinite(options->var_floor))) ||
      options->newton_iter < 0 || !(options->grad_tol >= 0.0))
    return ORVANET_ERR_ARGUMENT;
  const int32_t K = out->K, p = out->order;
  int status = check_series(n, y, p, where);
  if (status != ORVANET_OK) return status;
  status = check_covariates(out, n, where);
  if (status != ORVANET_OK) return status;
  // With q > 0 the probability of staying goes on the first column of z
  // that is constant and not 0 (an intercept), gamma being 0 elsewhere; with
  // none, every gamma starts at 0 (P_t uniform).
  const int32_t q = out->q;
  int32_t intercept = -1;
  for (int32_t c = 0; c < q && intercept < 0; ++c) {
    bool constant = out->exog_tvtp[c] != 0.0;
    for (int32_t t = 1; t < n && constant; ++t) constant = out->exog_tvtp[cells(t, q) + c] == out->exog_tvtp[c];
    if (constant) intercept = c;
  }

  // The series' mean and variance, and the least-squares AR(p) with an
  // intercept over t = p..n-1.
  double mean = 0.0, var = 0.0;
  for (int32_t t = 0; t < n; ++t) mean += y[t];
  mean /= n;
  for (int32_t t = 0; t < n; ++t) var += (y[t] - mean) * (y[t] - mean);
  var /= n;
  if (!std::isfinite(var)) return ORVANET_ERR_RANGE;
  const double floor = options->var_floor >= 0.0 ? options->var_floor : std::max(1e-6 * (var > 0.0 ? var : 1.0), DBL_MIN);
  Buffer<double> A(cells(p + 1, p + 1)), b(cells(p + 1, 1)), sorted(cells(n, 1)), hist(cells(options->n_iter + 1, 1)),
      best_hist(cells(options->n_iter + 1, 1) + cells(options->newton_iter, 1));
  Owned cur(out), nxt(out), best(out);
  if (!A.ok() || !b.ok() || !sorted.ok() || !hist.ok() || !best_hist.ok() || !cur.ok() || !nxt.ok() || !best.ok())
    return ORVANET_ERR_NO_MEMORY;
  std::memset(A.get(), 0, cells(p + 1, p + 1) * sizeof(double));
  std::memset(b.get(), 0, cells(p + 1, 1) * sizeof(double));
  for (int32_t t = p; t < n; ++t) {
    for (int32_t i = 0; i <= p; ++i) {
      const double xi = i == 0 ? 1.0 : y[t - i] - mean;
      b[i] += xi * (y[t] - mean);
      for (int32_t j = 0; j <= p; ++j) A[cells(i, p + 1) + j] += xi * (j == 0 ? 1.0 : y[t - j] - mean);
    }
  }
  Buffer<double> phi0(cells(p + 1, 1));
  if (!phi0.ok()) return ORVANET_ERR_NO_MEMORY;
  double s2 = var;
  if (p > 0 && solve(p + 1, A.get(), b.get())) {
    for (int32_t i = 0; i < p; ++i) phi0[i] = b[i + 1];
    double ss = 0.0;
    for (int32_t t = p; t < n; ++t) {
      double e = (y[t] - mean) - b[0];
      for (int32_t i = 1; i <= p; ++i) e -= b[i] * (y[t - i] - mean);
      ss += e * e;
    }
    s2 = ss / (n - p);
  } else {
    for (int32_t i = 0; i < p; ++i) phi0[i] = 0.0;
  }
  s2 = std::max(s2, floor);
  std::memcpy(sorted.get(), y, cells(n, 1) * sizeof(double));
  std::sort(sorted.get(), sorted.get() + n);
  auto quantile = [&](double q) {
    int64_t r = static_cast<int64_t>(q * n);
    return sorted[std::min<int64_t>(std::max<int64_t>(r, 0), n - 1)];
  };

  Rng rng;
  rng_seed(rng, options->seed);
  double best_ll = -HUGE_VAL;
  int32_t best_len = 0, best_conv = 0;
  int first_error = ORVANET_OK;
  int64_t first_where = 0;
  bool have = false;
  for (int32_t r = 0; r < options->n_init; ++r) {
    orvanet_ar_model &m = cur.m;
    // The start of restart r.
    Buffer<double> levels(cells(K, 1));
    if (!levels.ok()) return ORVANET_ERR_NO_MEMORY;
    for (int32_t k = 0; k < K; ++k) levels[k] = r == 0 ? (k + 0.5) / K : rng_uniform(rng);
    std::sort(levels.get(), levels.get() + K);
    for (int32_t k = 0; k < K; ++k) m.mu[k] = quantile(levels[k]);
    const double phi_scale = r == 0 ? 1.0 : 0.5 + rng_uniform(rng);
    for (int32_t k = 0; k < K; ++k) {
      const double sc = (r > 0 && out->switching_ar && k > 0) ? 0.5 + rng_uniform(rng) : phi_scale;
      for (int32_t i = 0; i < p; ++i) m.phi[cells(k, p) + i] = phi0[i] * sc;
    }
    const double s2_scale = r == 0 ? 1.0 : 0.5 + rng_uniform(rng);
    for (int32_t k = 0; k < K; ++k) {
      const double sc = (r > 0 && out->switching_variance && k > 0) ? 0.5 + rng_uniform(rng) : s2_scale;
      m.sigma2[k] = std::max(s2 * sc, floor);
    }
    for (int32_t i = 0; i < K; ++i) {
      const double stay = K == 1 ? 1.0 : (r == 0 ? 0.9 : 0.05 + 0.95 * rng_uniform(rng));
      for (int32_t j = 0; j < K; ++j) m.pi[cells(i, K) + j] = i == j ? stay : (1.0 - stay) / (K - 1);
    }
    for (int32_t k = 0; k < K; ++k) m.init[k] = 1.0 / K;
    if (q > 0) {
      std::memset(m.gamma, 0, cells(K, K * q) * sizeof(double));
      for (int32_t i = 0; i < K && intercept >= 0; ++i)
        for (int32_t j = 0; j < K; ++j)
          if (j != i)
            m.gamma[cells(i, K * q) + cells(j, q) + intercept] =
                det_log(m.pi[cells(i, K) + j] / m.pi[cells(i, K) + i]) / out->exog_tvtp[intercept];
      if (out->start == ORVANET_AR_START_STATIONARY) {
        Buffer<double> P0(cells(K, K));
        if (!P0.ok()) return ORVANET_ERR_NO_MEMORY;
        regime_matrices(&m, 1, P0.get());
        stationary(K, P0.get(), m.init);
      }
    } else if (out->start == ORVANET_AR_START_STATIONARY) {
      stationary(K, m.pi, m.init);
    }

    int32_t len = 0, conv = 0;
    int64_t at = 0;
    status = ORVANET_OK;
    for (int32_t iter = 0;; ++iter) {
      double ll = 0.0;
      status = orvanet_ar_em_step(&m, n, y, floor, &nxt.m, &ll, &at);
      if (status != ORVANET_OK) break;
      hist[iter] = ll;
      len = iter + 1;
      const int done = orvanet_fit_done(hist.get(), iter, options->n_iter, options->tol);
      if (done != 0) {
        conv = done == 1;
        break;
      }
      copy_model(&nxt.m, &m);
    }
    if (status != ORVANET_OK) {
      if (first_error == ORVANET_OK) {
        first_error = status;
        first_where = at;
      }
      continue;
    }
    if (!have || hist[len - 1] > best_ll) {
      have = true;
      best_ll = hist[len - 1];
      best_len = len;
      best_conv = conv;
      copy_model(&m, &best.m);
      std::memcpy(best_hist.get(), hist.get(), cells(len, 1) * sizeof(double));
    }
  }
  if (!have) {
    set_where(where, first_where);
    return first_error;
  }
  if (options->newton_iter > 0) {
    int32_t steps = 0, reached = 0;
    status = newton(&best.m, n, y, options->newton_iter, options->grad_tol, best_hist.get() + best_len, &steps,
                    &reached, where);
    if (status != ORVANET_OK) return status;
    best_len += steps;
    best_conv = reached;
  }
  Owned before(out);
  if (!before.ok()) return ORVANET_ERR_NO_MEMORY;
  copy_model(&best.m, &before.m);
  orvanet_ar_order_regimes(&best.m);
  if (std::memcmp(before.m.mu, best.m.mu, cells(K, 1) * sizeof(double)) != 0) {
    double ll = 0.0;
    status = orvanet_ar_loglik(&best.m, n, y, &ll, where);
    if (status != ORVANET_OK) return status;
    best_hist[best_len - 1] = ll;
  }
  if (q > 0) {
    // pi: the mean of P_t over the observations t = p .. n-1.
    Buffer<double> Pk(cells(n, K * K));
    if (!Pk.ok()) return ORVANET_ERR_NO_MEMORY;
    regime_matrices(&best.m, n, Pk.get());
    for (int32_t a = 0; a < K * K; ++a) {
      double v = 0.0;
      for (int32_t t = p; t < n; ++t) v += Pk[cells(t, K * K) + a];
      best.m.pi[a] = v / (n - p);
    }
  }
  copy_model(&best.m, out);
  if (q > 0) std::memmove(out->pi, best.m.pi, cells(K, K) * sizeof(double));
  if (history != nullptr) std::memcpy(history, best_hist.get(), cells(best_len, 1) * sizeof(double));
  if (n_history != nullptr) *n_history = best_len;
  if (converged != nullptr) *converged = best_conv;
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_ar_sample(const orvanet_ar_model *model, int32_t n, uint64_t seed, double *y,
                                         int32_t *states) {
  int status = check_model(model);
  if (status != ORVANET_OK) return status;
  if (n < 0 || (n > 0 && (y == nullptr || states == nullptr))) return ORVANET_ERR_ARGUMENT;
  const int32_t K = model->K, p = model->order;
  status = check_covariates(model, n, nullptr);
  if (status != ORVANET_OK) return status;
  Buffer<double> dev(cells(n, 1)), P(cells(model->q > 0 ? n : 0, K * K) + 1), start(cells(K, 1));
  if (!dev.ok() || !P.ok() || !start.ok()) return ORVANET_ERR_NO_MEMORY;
  std::memcpy(start.get(), model->init, cells(K, 1) * sizeof(double));
  if (model->q > 0 && n > 0) {
    regime_matrices(model, n, P.get());
    if (model->start == ORVANET_AR_START_STATIONARY && !stationary(K, P.get(), start.get()))
      return ORVANET_ERR_ARGUMENT;
  }
  Rng rng;
  rng_seed(rng, seed);
  for (int32_t t = 0; t < n; ++t) {
    const double *row = model->q > 0 ? P.get() + cells(t, K * K) : model->pi;
    const int32_t k = t == 0 ? rng_categorical(rng, start.get(), K)
                             : rng_categorical(rng, row + cells(states[t - 1], K), K);
    states[t] = k;
    double d = std::sqrt(model->sigma2[k]) * rng_normal(rng);
    for (int32_t i = 1; i <= std::min(t, p); ++i) d += model->phi[cells(k, p) + i - 1] * dev[t - i];
    dev[t] = d;
    y[t] = model->mu[k] + d;
  }
  return ORVANET_OK;
}

ORVANET_MODELS_API int32_t orvanet_ar_model_n_params(const orvanet_ar_model *model) {
  if (model == nullptr || model->q < 0 || model->q > kMaxColumns) return -1;
  return n_params(model);
}

ORVANET_MODELS_API int orvanet_ar_transitions(const orvanet_ar_model *model, int32_t n, double *P, int64_t *where) {
  int status = check_model(model);
  if (status != ORVANET_OK) return status;
  if (n < 0 || (n > 0 && P == nullptr)) return ORVANET_ERR_ARGUMENT;
  const int32_t K = model->K;
  if (model->q == 0) {
    for (int32_t t = 0; t < n; ++t) std::memcpy(P + cells(t, K * K), model->pi, cells(K, K) * sizeof(double));
    return ORVANET_OK;
  }
  status = check_covariates(model, n, where);
  if (status != ORVANET_OK) return status;
  regime_matrices(model, n, P);
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_ar_durations(const orvanet_ar_model *model, int32_t n, double *durations,
                                            int64_t *where) {
  int status = check_model(model);
  if (status != ORVANET_OK) return status;
  const int32_t K = model->K, p = model->order;
  if (durations == nullptr || (model->q > 0 && n <= p)) return ORVANET_ERR_ARGUMENT;
  if (model->q == 0) {
    for (int32_t k = 0; k < K; ++k) durations[k] = 1.0 / (1.0 - model->pi[cells(k, K) + k]);
    return ORVANET_OK;
  }
  status = check_covariates(model, n, where);
  if (status != ORVANET_OK) return status;
  Buffer<double> Pk(cells(n, K * K));
  if (!Pk.ok()) return ORVANET_ERR_NO_MEMORY;
  regime_matrices(model, n, Pk.get());
  for (int32_t k = 0; k < K; ++k) {
    double v = 0.0;
    for (int32_t t = p; t < n; ++t) v += 1.0 / (1.0 - Pk[cells(t, K * K) + cells(k, K) + k]);
    durations[k] = v / (n - p);
  }
  return ORVANET_OK;
}

}  // extern "C"
