// regression_se.cpp - standard errors of a Markov-switching regression: the
// observed information in free parameters from central differences of the
// exact gradient (Fisher's identity on one E-step), inverted and carried to
// the natural parameters by the delta method (information.h).
//
// Contents: orvanet_regression_natural_size, orvanet_regression_covariance,
// orvanet_regression_covariance_options (the stationary start), and their
// pieces (Problem, set_model, gradient_at, covariance).
//
// Free parameters, in this order:
//   init    the K - 1 logits log(init[k] / init[r]) of k != r, r the largest
//           entry (left out with fixed_init, or when an entry is below
//           ORVANET_BOUNDARY_PROB: the vector is then on its boundary)
//   pi      per row i the K - 1 logits log(pi[i][j] / pi[i][i]), j != i (a
//           row with an entry below ORVANET_BOUNDARY_PROB is left out)
//   gamma   gamma[i][j][c], j != i, as they are
//   coef    the distinct coefficients (shared columns once)
//   var     log var[k] per state, or one log var when it is common
// Under the stationary start (q = 0) init is not free but the stationary
// distribution of pi at every point, and the rows of pi score as the
// chain's part with the init term does (chain_stationary_derivatives, the
// stationary M-step's own gradient); init's covariance is carried from
// pi's through the Jacobian of the stationary distribution.
// The gradient at a point: set the model there, run the E-step, and take
// the complete-data score with the smoothed probabilities and pair
// probabilities in place of the states.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "chain.h"
#include "detmath.h"
#include "information.h"
#include "internal.h"
#include "regression_internal.h"

namespace orvanet_models {
namespace {

using std::int32_t;
using std::int64_t;
using std::size_t;

struct Problem {
  const orvanet_regression *fitted;
  orvanet_regression work;
  std::vector<double> init, pi, gamma, coef, var;
  Layout L;
  int32_t n_seq;
  const int32_t *lengths;
  const double *y, *exog, *z;
  int64_t N;
  int32_t n_threads;
  int32_t init_ref = 0;
  bool init_free = false;
  std::vector<char> row_free;  // per from-state (q = 0)
  bool stationary = false;     // init = the stationary distribution of pi
  std::vector<int32_t> refs;   // per row: its reference cell (the diagonal), -1 when held
  std::vector<double> c0, b0, chain_g;
  // Offsets of the parts of theta.
  int32_t at_init = 0, at_chain = 0, at_coef = 0, at_var = 0, m = 0;
  std::vector<double> tau, xi, P;
  int64_t *where = nullptr;
  int status = ORVANET_OK;
};

int32_t n_var(const orvanet_regression *f) {
  return f->family != ORVANET_GAUSSIAN ? 0 : (f->switching_variance ? f->K : 1);
}

// The model at theta (the held-fixed parameters those of the fit); false
// when, under the stationary start, pi has no stationary distribution.
bool set_model(Problem &P, const double *theta) {
  const orvanet_regression *f = P.fitted;
  const int32_t K = f->K, q = f->q;
  if (P.init_free) {
    double e[4096], total = 0.0;
    for (int32_t k = 0, a = 0; k < K; ++k) {
      e[k] = k == P.init_ref ? 1.0 : det_exp(theta[P.at_init + a++]);
      total = total + e[k];
    }
    for (int32_t k = 0; k < K; ++k) P.init[static_cast<size_t>(k)] = e[k] / total;
  }
  if (q == 0) {
    int32_t a = P.at_chain;
    for (int32_t i = 0; i < K; ++i) {
      if (!P.row_free[static_cast<size_t>(i)]) continue;
      double e[4096], total = 0.0;
      for (int32_t j = 0; j < K; ++j) {
        e[j] = j == i ? 1.0 : det_exp(theta[a++]);
        total = total + e[j];
      }
      for (int32_t j = 0; j < K; ++j) P.pi[cells(i, K) + static_cast<size_t>(j)] = e[j] / total;
    }
    if (P.stationary && orvanet_stationary(K, P.pi.data(), P.init.data()) != ORVANET_OK) return false;
  } else {
    int32_t a = P.at_chain;
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j)
        for (int32_t c = 0; c < q; ++c)
          P.gamma[cells(i * K + j, q) + static_cast<size_t>(c)] = j == i ? 0.0 : theta[a++];
  }
  for (int32_t k = 0; k < K; ++k)
    for (int32_t c = 0; c < f->p; ++c) P.coef[cells(k, f->p) + static_cast<size_t>(c)] = theta[P.at_coef + P.L.index(k, c)];
  if (f->family == ORVANET_GAUSSIAN)
    for (int32_t k = 0; k < K; ++k) P.var[static_cast<size_t>(k)] = det_exp(theta[P.at_var + (f->switching_variance ? k : 0)]);
  return true;
}

int gradient_at(void *data, const double *theta, double *g) {
  Problem &P = *static_cast<Problem *>(data);
  const orvanet_regression *f = P.fitted;
  const int32_t K = f->K, p = f->p, q = f->q;
  if (!set_model(P, theta)) return P.status = ORVANET_ERR_STATIONARY;
  int status = orvanet_regression_estep(&P.work, P.n_seq, P.lengths, P.y, P.exog, P.z, P.tau.data(), P.xi.data(),
                                        nullptr, P.n_threads, P.where, nullptr);
  if (status != ORVANET_OK) return P.status = status;
  std::memset(g, 0, cells(1, P.m) * sizeof(double));
  // init
  if (P.init_free) {
    int64_t row = 0;
    for (int32_t s = 0; s < P.n_seq; ++s) {
      for (int32_t k = 0, a = 0; k < K; ++k) {
        if (k == P.init_ref) continue;
        g[P.at_init + a] = g[P.at_init + a] + (P.tau[cells(row, K) + static_cast<size_t>(k)] - P.init[static_cast<size_t>(k)]);
        ++a;
      }
      row += P.lengths[s];
    }
  }
  // The chain: sum over t of z (xi[i][j] - n_ti P_t[i][j]) (z = 1 for pi).
  int64_t row0 = 0;
  for (int32_t s = 0; s < P.n_seq; ++s) {
    const int32_t n = P.lengths[s];
    if (q > 0) {
      status = tvtp_matrices(&P.work, n, P.z + cells(row0, q), P.P.data(), 1, row0, P.where);
      if (status != ORVANET_OK) return P.status = status;
    }
    for (int32_t t = 1; t < n; ++t) {
      const double *x = P.xi.data() + cells(row0 + t, K * K);
      const double *Pt = q > 0 ? P.P.data() + cells(t, K * K) : P.pi.data();
      int32_t a = P.at_chain;
      for (int32_t i = 0; i < K; ++i) {
        if (q == 0 && !P.row_free[static_cast<size_t>(i)]) continue;
        double nt = 0.0;
        for (int32_t j = 0; j < K; ++j) nt = nt + x[cells(i, K) + static_cast<size_t>(j)];
        for (int32_t j = 0; j < K; ++j) {
          if (j == i) continue;
          const double r = x[cells(i, K) + static_cast<size_t>(j)] - nt * Pt[cells(i, K) + static_cast<size_t>(j)];
          if (q == 0) {
            g[a] = g[a] + r;
            ++a;
          } else {
            const double *zt = P.z + cells(row0 + t, q);
            for (int32_t c = 0; c < q; ++c, ++a) g[a] = g[a] + r * zt[c];
          }
        }
      }
    }
    row0 += n;
  }
  if (P.stationary) {
    // The rows of pi as the chain's part with the init term scores them.
    std::fill(P.c0.begin(), P.c0.end(), 0.0);
    std::fill(P.b0.begin(), P.b0.end(), 0.0);
    int64_t at = 0;
    for (int32_t s = 0; s < P.n_seq; ++s) {
      for (int32_t k = 0; k < K; ++k) P.c0[static_cast<size_t>(k)] = P.c0[static_cast<size_t>(k)] + P.tau[cells(at, K) + static_cast<size_t>(k)];
      for (int64_t t = at + 1; t < at + P.lengths[s]; ++t)
        for (size_t a = 0; a < cells(K, K); ++a) P.b0[a] = P.b0[a] + P.xi[cells(t, K * K) + a];
      at += P.lengths[s];
    }
    status = chain_stationary_derivatives(K, P.pi.data(), P.c0.data(), P.b0.data(), P.refs.data(), P.chain_g.data(),
                                          nullptr);
    if (status != ORVANET_OK) return P.status = status;
    std::memcpy(g + P.at_chain, P.chain_g.data(), static_cast<size_t>(P.at_coef - P.at_chain) * sizeof(double));
  }
  // The emissions.
  for (int64_t t = 0; t < P.N; ++t) {
    if (is_missing(P.y[t])) continue;
    const double *x = P.exog + cells(t, p);
    for (int32_t k = 0; k < K; ++k) {
      const double w = P.tau[cells(t, K) + static_cast<size_t>(k)];
      if (w == 0.0) continue;
      double eta = 0.0;
      for (int32_t c = 0; c < p; ++c) eta = eta + x[c] * P.coef[cells(k, p) + static_cast<size_t>(c)];
      double score;
      if (f->family == ORVANET_GAUSSIAN) {
        const double v = P.var[static_cast<size_t>(k)], r = P.y[t] - eta;
        score = w * (r / v);
        const int32_t a = P.at_var + (f->switching_variance ? k : 0);
        g[a] = g[a] + w * (0.5 * ((r * r) / v) - 0.5);
      } else {
        score = w * (P.y[t] - det_exp(eta));
      }
      for (int32_t c = 0; c < p; ++c) {
        const int32_t a = P.at_coef + P.L.index(k, c);
        g[a] = g[a] + score * x[c];
      }
    }
  }
  return ORVANET_OK;
}

double rms_column(int64_t N, int32_t w, int32_t c, const double *a, const double *y) {
  double s = 0.0;
  int64_t n = 0;
  for (int64_t t = 0; t < N; ++t) {
    if (y != nullptr && is_missing(y[t])) continue;
    const double v = a[cells(t, w) + static_cast<size_t>(c)];
    if (!std::isfinite(v)) continue;
    s = s + v * v;
    ++n;
  }
  const double r = n > 0 ? std::sqrt(s / static_cast<double>(n)) : 1.0;
  return r > 0.0 ? r : 1.0;
}

}  // namespace
}  // namespace orvanet_models

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int64_t orvanet_regression_natural_size(const orvanet_regression *m) {
  if (m == nullptr || m->K < 1 || m->p < 1 || m->q < 0) return 0;
  const int64_t K = m->K;
  return K + (m->q == 0 ? K * K : K * K * m->q) + K * m->p + (m->family == ORVANET_GAUSSIAN ? K : 0);
}

}  // extern "C"

namespace {

int covariance(const orvanet_regression *model, int32_t n_seq, const int32_t *lengths, const double *y,
               const double *exog, const double *exog_tvtp, int32_t fixed_init, bool stationary, int32_t n_threads,
               double *cov, int32_t *flags, int64_t *where) {
  if (!regression_valid(model) || n_seq < 1 || !lengths || !y || !exog || (model->q > 0 && !exog_tvtp) || !cov ||
      n_threads < 0 || (stationary && (model->q > 0 || fixed_init != 0)))
    return ORVANET_ERR_ARGUMENT;
  const int32_t K = model->K, p = model->p, q = model->q;
  Problem P;
  P.fitted = model;
  P.work = *model;
  P.init = std::vector<double>(model->init, model->init + K);
  if (q == 0) P.pi = std::vector<double>(model->pi, model->pi + cells(K, K));
  else P.gamma = std::vector<double>(model->gamma, model->gamma + cells(K, K * q));
  P.coef = std::vector<double>(model->coef, model->coef + cells(K, p));
  P.var = model->family == ORVANET_GAUSSIAN ? std::vector<double>(model->var, model->var + K)
                                            : std::vector<double>(static_cast<size_t>(K), 1.0);
  P.work.init = P.init.data();
  P.work.pi = q == 0 ? P.pi.data() : nullptr;
  P.work.gamma = q > 0 ? P.gamma.data() : nullptr;
  P.work.coef = P.coef.data();
  P.work.var = P.var.data();
  P.L.make(model);
  P.n_seq = n_seq;
  P.lengths = lengths;
  P.y = y;
  P.exog = exog;
  P.z = exog_tvtp;
  P.n_threads = n_threads;
  P.where = where;
  int32_t longest = 0;
  P.N = 0;
  for (int32_t s = 0; s < n_seq; ++s) {
    if (lengths[s] < 1) return ORVANET_ERR_ARGUMENT;
    P.N += lengths[s];
    longest = std::max(longest, lengths[s]);
  }
  // Which parameters are free, and theta at the fit.
  const int64_t nq = orvanet_regression_natural_size(model);
  std::vector<char> boundary(static_cast<size_t>(nq), 0), held(static_cast<size_t>(nq), 0);
  for (int32_t k = 1; k < K; ++k)
    if (model->init[k] > model->init[P.init_ref]) P.init_ref = k;
  bool init_edge = false;
  for (int32_t k = 0; k < K; ++k) init_edge = init_edge || model->init[k] < ORVANET_BOUNDARY_PROB;
  P.stationary = stationary;
  P.init_free = fixed_init == 0 && !init_edge && K > 1 && !stationary;
  for (int32_t k = 0; k < K; ++k) {
    if (fixed_init != 0 || K == 1) held[static_cast<size_t>(k)] = 1;
    else if (init_edge && !stationary) boundary[static_cast<size_t>(k)] = 1;
  }
  // theta and its scales, filled in order (at most this many entries).
  const size_t bound = static_cast<size_t>(K) + cells(K, K) * static_cast<size_t>(q > 0 ? q : 1) +
                       static_cast<size_t>(P.L.D) + static_cast<size_t>(K);
  std::vector<double> theta(bound), scale(bound);
  size_t filled = 0;
  auto put = [&](double value, double step_scale) {
    theta[filled] = value;
    scale[filled] = step_scale;
    ++filled;
  };
  P.at_init = 0;
  if (P.init_free)
    for (int32_t k = 0; k < K; ++k) {
      if (k == P.init_ref) continue;
      put(det_log(model->init[k] / model->init[P.init_ref]), 1.0);
    }
  P.at_chain = static_cast<int32_t>(filled);
  const size_t chain0 = static_cast<size_t>(K);
  if (q == 0) {
    P.row_free = std::vector<char>(static_cast<size_t>(K), 1);
    for (int32_t i = 0; i < K; ++i) {
      bool edge = K == 1;
      for (int32_t j = 0; j < K; ++j) edge = edge || model->pi[cells(i, K) + static_cast<size_t>(j)] < ORVANET_BOUNDARY_PROB;
      P.row_free[static_cast<size_t>(i)] = edge ? 0 : 1;
      for (int32_t j = 0; j < K; ++j) {
        if (edge) (K == 1 ? held : boundary)[chain0 + cells(i, K) + static_cast<size_t>(j)] = 1;
        if (edge || j == i) continue;
        put(det_log(model->pi[cells(i, K) + static_cast<size_t>(j)] / model->pi[cells(i, K) + static_cast<size_t>(i)]), 1.0);
      }
    }
  } else {
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j)
        for (int32_t c = 0; c < q; ++c) {
          if (j == i) {
            held[chain0 + cells(i * K + j, q) + static_cast<size_t>(c)] = 1;
            continue;
          }
          put(model->gamma[cells(i * K + j, q) + static_cast<size_t>(c)], 1.0 / rms_column(P.N, q, c, exog_tvtp, nullptr));
        }
  }
  const size_t coef0 = chain0 + (q == 0 ? cells(K, K) : cells(K, K * q));
  P.at_coef = static_cast<int32_t>(filled);
  for (int32_t a = 0; a < P.L.D; ++a) {
    put(0.0, 1.0);
  }
  double sd = 1.0;
  if (model->family == ORVANET_GAUSSIAN) {
    double v = 0.0;
    for (int32_t k = 0; k < K; ++k) v = v + model->var[k];
    sd = std::sqrt(v / K);
  }
  for (int32_t k = 0; k < K; ++k)
    for (int32_t c = 0; c < p; ++c) {
      const size_t a = static_cast<size_t>(P.at_coef + P.L.index(k, c));
      theta[a] = model->coef[cells(k, p) + static_cast<size_t>(c)];
      scale[a] = sd / rms_column(P.N, p, c, exog, y);
    }
  P.at_var = static_cast<int32_t>(filled);
  for (int32_t v = 0; v < n_var(model); ++v) {
    put(det_log(model->var[v]), 1.0);
  }
  P.m = static_cast<int32_t>(filled);
  const size_t m = filled;
  if (stationary) {
    P.refs = std::vector<int32_t>(static_cast<size_t>(K), -1);
    for (int32_t i = 0; i < K; ++i)
      if (P.row_free[static_cast<size_t>(i)]) P.refs[static_cast<size_t>(i)] = i;
    P.c0 = std::vector<double>(static_cast<size_t>(K));
    P.b0 = std::vector<double>(cells(K, K));
    P.chain_g = std::vector<double>(static_cast<size_t>(P.at_coef - P.at_chain) + 1);
    // With every row of pi held, init is held with it.
    if (P.at_coef == P.at_chain)
      for (int32_t k = 0; k < K; ++k) (K == 1 ? held : boundary)[static_cast<size_t>(k)] = 1;
  }
  P.tau = std::vector<double>(cells(P.N, K));
  P.xi = std::vector<double>(cells(P.N, K * K));
  P.P = std::vector<double>(q > 0 ? cells(longest, K * K) : 1);
  const double nan = std::nan("");
  for (int64_t i = 0; i < nq * nq; ++i) cov[i] = nan;
  if (flags != nullptr)
    for (int64_t a = 0; a < nq; ++a)
      flags[a] = boundary[static_cast<size_t>(a)] ? ORVANET_SE_BOUNDARY : (held[static_cast<size_t>(a)] ? ORVANET_SE_FIXED : 0);
  std::vector<double> info(m * m), free_cov(m * m), jac(static_cast<size_t>(nq) * m, 0.0);
  int status = observed_information(P.m, theta.data(), gradient_at, &P, scale.data(), info.data());
  if (status != ORVANET_OK) return status;
  int64_t pivot = -1;
  status = covariance_from_information(P.m, info.data(), nullptr, free_cov.data(), &pivot);
  if (status != ORVANET_OK) {
    set_where(where, pivot);
    return status;
  }
  // The Jacobian of the natural parameters at the fit.
  if (stationary && P.at_coef > P.at_chain) {
    // init = delta(pi): its rows are the stationary distribution's
    // Jacobian in the free rows' logits.
    const size_t mc = static_cast<size_t>(P.at_coef - P.at_chain);
    std::vector<double> dj(cells(K, static_cast<int64_t>(mc))), zero(cells(K, K) + static_cast<size_t>(K), 0.0);
    status = chain_stationary_derivatives(K, model->pi, zero.data(), zero.data() + K, P.refs.data(), nullptr, dj.data());
    if (status != ORVANET_OK) return status;
    for (int32_t k = 0; k < K; ++k)
      for (size_t a = 0; a < mc; ++a)
        jac[static_cast<size_t>(k) * m + static_cast<size_t>(P.at_chain) + a] = dj[static_cast<size_t>(k) * mc + a];
  }
  if (P.init_free)
    for (int32_t k = 0; k < K; ++k)
      for (int32_t l = 0, a = 0; l < K; ++l) {
        if (l == P.init_ref) continue;
        jac[static_cast<size_t>(k) * m + static_cast<size_t>(P.at_init + a++)] =
            model->init[k] * ((k == l ? 1.0 : 0.0) - model->init[l]);
      }
  if (q == 0) {
    int32_t a = P.at_chain;
    for (int32_t i = 0; i < K; ++i) {
      if (!P.row_free[static_cast<size_t>(i)]) continue;
      const double *pr = model->pi + cells(i, K);
      for (int32_t l = 0; l < K; ++l) {
        if (l == i) continue;
        for (int32_t j = 0; j < K; ++j)
          jac[(chain0 + cells(i, K) + static_cast<size_t>(j)) * m + static_cast<size_t>(a)] = pr[j] * ((j == l ? 1.0 : 0.0) - pr[l]);
        ++a;
      }
    }
  } else {
    int32_t a = P.at_chain;
    for (int32_t i = 0; i < K; ++i)
      for (int32_t j = 0; j < K; ++j)
        for (int32_t c = 0; c < q; ++c) {
          if (j == i) continue;
          jac[(chain0 + cells(i * K + j, q) + static_cast<size_t>(c)) * m + static_cast<size_t>(a++)] = 1.0;
        }
  }
  for (int32_t k = 0; k < K; ++k)
    for (int32_t c = 0; c < p; ++c)
      jac[(coef0 + cells(k, p) + static_cast<size_t>(c)) * m + static_cast<size_t>(P.at_coef + P.L.index(k, c))] = 1.0;
  if (model->family == ORVANET_GAUSSIAN) {
    const size_t var0 = coef0 + cells(K, p);
    for (int32_t k = 0; k < K; ++k)
      jac[(var0 + static_cast<size_t>(k)) * m + static_cast<size_t>(P.at_var + (model->switching_variance ? k : 0))] =
          model->var[k];
  }
  status = delta_method(static_cast<int32_t>(nq), P.m, jac.data(), free_cov.data(), cov);
  if (status != ORVANET_OK) return status;
  for (int64_t a = 0; a < nq; ++a)
    if (boundary[static_cast<size_t>(a)] || held[static_cast<size_t>(a)])
      for (int64_t b = 0; b < nq; ++b) cov[a * nq + b] = cov[b * nq + a] = nan;
  if (stationary && flags != nullptr)
    for (int32_t k = 0; k < K; ++k)
      if (flags[k] == 0) flags[k] = ORVANET_SE_STATIONARY;
  return ORVANET_OK;
}

}  // namespace

extern "C" {

ORVANET_MODELS_API int orvanet_regression_covariance(const orvanet_regression *model, int32_t n_seq,
                                                     const int32_t *lengths, const double *y,
                                                     const double *exog, const double *exog_tvtp,
                                                     int32_t fixed_init, int32_t n_threads, double *cov,
                                                     int32_t *flags, int64_t *where) {
  return covariance(model, n_seq, lengths, y, exog, exog_tvtp, fixed_init, false, n_threads, cov, flags, where);
}

ORVANET_MODELS_API int orvanet_regression_covariance_options(const orvanet_regression *model, int32_t n_seq,
                                                             const int32_t *lengths, const double *y,
                                                             const double *exog, const double *exog_tvtp,
                                                             const orvanet_fit_options *options, int32_t fixed_init,
                                                             double *cov, int32_t *flags, int64_t *where) {
  if (options == nullptr ||
      (options->start != ORVANET_START_ESTIMATE && options->start != ORVANET_START_STATIONARY))
    return ORVANET_ERR_ARGUMENT;
  return covariance(model, n_seq, lengths, y, exog, exog_tvtp, fixed_init, options->start == ORVANET_START_STATIONARY,
                    options->n_threads, cov, flags, where);
}

}  // extern "C"
