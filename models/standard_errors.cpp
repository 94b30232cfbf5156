// standard_errors.cpp - the covariance of a fitted model's natural
// parameters: the families' and the chain's free parametrisation, their
// exact gradient from the E-step statistics (Fisher's identity), and the
// public calls of section 10 of orvanet_models.h.
//
// Contents: Layout (the natural and free parameters of a shape: the
// probability vectors, their reference entries, which are held fixed),
// Gradient (the model set from free parameters, its E-steps, the
// complete-data score of their statistics; under the stationary start the
// chain's rows score through chain_stationary_derivatives),
// orvanet_natural_size, orvanet_free_size, orvanet_param_name,
// orvanet_covariance_options (with the fit's options: the stationary
// start, fixed groups), orvanet_covariance.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "chain.h"
#include "detmath.h"
#include "family.h"
#include "information.h"
#include "internal.h"
#include "orvanet_models.h"

using namespace orvanet_models;

namespace {

// One probability vector among the natural parameters: init, a row of pi
// or a row of the categorical's probs.
struct Vec {
  std::size_t at;        // its first entry's index among the natural parameters
  std::int32_t len;      // its number of entries
  std::int32_t ref;      // its reference entry (the largest, the first of them)
  std::size_t free_at;   // its first logit's index among the free parameters
  bool fixed;            // held fixed (on the boundary, by the options, or init
                         // under the stationary start)
  std::int32_t why;      // the flags its entries get (ORVANET_SE_...)
};

// The natural parameters (init, pi, params, as in orvanet_model) and the
// free ones (the vectors' logits, then one free parameter per param as the
// family's row maps it, unless its params are probability rows) of one
// shape.
struct Layout {
  std::int32_t family, K, d;
  const FreeParams *free = nullptr;  // the family's free parametrisation
  std::size_t q = 0, p = 0;          // natural and free counts
  std::size_t n_vec = 0;             // probability vectors: init, K rows of pi, (prob_rows) K rows
  std::size_t cont_at = 0;           // natural index of the first param
  std::size_t cont_free_at = 0;      // its free index
  std::size_t n_cont = 0;            // params mapped one for one (0 with prob_rows)
};

bool layout_of(std::int32_t family, std::int32_t K, std::int32_t d, Layout *out) {
  // Only the families whose rows give their free parametrisation and
  // score have a layout.
  const Family *fam = family_of(family);
  if (fam == nullptr || fam->free == nullptr) return false;
  const std::int64_t np = orvanet_params_size(family, K, d);
  if (np == 0) return false;
  Layout L{family, K, d, fam->free};
  const bool rows = L.free->prob_rows;
  L.n_vec = 1 + static_cast<std::size_t>(K) + (rows ? static_cast<std::size_t>(K) : 0);
  L.q = static_cast<std::size_t>(K) + cells(K, K) + static_cast<std::size_t>(np);
  L.cont_at = static_cast<std::size_t>(K) + cells(K, K);
  std::size_t logits = static_cast<std::size_t>(K - 1) * static_cast<std::size_t>(K + 1);
  if (rows) {
    logits += cells(K, d - 1);
    L.n_cont = 0;
  } else {
    L.n_cont = static_cast<std::size_t>(np);
  }
  L.cont_free_at = logits;
  L.p = logits + L.n_cont;
  *out = L;
  return true;
}

// The probability vectors of `model` (n_vec of them) with their reference
// entries and boundary flags; free_at counts the logits of every vector.
void vectors_of(const Layout &L, const double *natural, std::int32_t n_seq, Vec *vec) {
  std::size_t free_at = 0;
  for (std::size_t v = 0; v < L.n_vec; ++v) {
    Vec &e = vec[v];
    if (v == 0) {
      e.at = 0;
      e.len = L.K;
    } else if (v <= static_cast<std::size_t>(L.K)) {
      e.at = static_cast<std::size_t>(L.K) + cells(static_cast<std::int64_t>(v - 1), L.K);
      e.len = L.K;
    } else {
      e.at = L.cont_at + cells(static_cast<std::int64_t>(v - 1 - L.K), L.d);
      e.len = L.d;
    }
    e.free_at = free_at;
    free_at += static_cast<std::size_t>(e.len - 1);
    e.ref = 0;
    // With one sequence, init's maximum is a vertex (the likelihood is
    // linear in it), which a fit approaches without reaching.
    e.fixed = e.len < 2 || (v == 0 && n_seq == 1);
    for (std::int32_t j = 0; j < e.len; ++j) {
      const double pj = natural[e.at + j];
      if (pj > natural[e.at + e.ref]) e.ref = j;
      if (pj < ORVANET_BOUNDARY_PROB) e.fixed = true;
    }
    e.why = e.fixed ? ORVANET_SE_BOUNDARY : 0;
  }
}

// What the fit's options make of the vectors: groups the fit kept fixed
// are held (ORVANET_SE_FIXED, besides any boundary flag); under the
// stationary start init is no parameter (held, ORVANET_SE_STATIONARY
// alone: its covariance comes from pi's).
void apply_options(const Layout &L, bool stationary, std::int32_t fixed, Vec *vec) {
  for (std::size_t v = 0; v < L.n_vec; ++v) {
    Vec &e = vec[v];
    const std::int32_t group = v == 0 ? ORVANET_PARAM_INIT
                               : v <= static_cast<std::size_t>(L.K) ? ORVANET_PARAM_PI
                                                                    : ORVANET_PARAM_EMISSION;
    if (v == 0 && stationary) {
      e.fixed = true;
      e.why = ORVANET_SE_STATIONARY;
    } else if ((fixed & group) != 0) {
      e.fixed = true;
      e.why |= ORVANET_SE_FIXED;
    }
  }
}

// The E-steps at the models that free parameters give, and their score.
struct Gradient {
  const Layout *L;
  Vec *vec;
  const double *fitted;     // natural parameters of the model given
  double *natural;          // the model set from the free parameters
  const std::int64_t *active_of_free;  // free index -> index among the active, or -1 (held fixed)
  orvanet_model model;
  EstepTeam *team;
  double *acc, *one;
  double *score;            // n_cont: the family's score in its free parameters
  std::int64_t *where;
  bool stationary;          // init = the stationary distribution of pi
  std::int32_t *refs;       // K: pi's rows' reference cells, -1 for a held row
  double *chain_g;          // K(K-1): the chain's gradient under the stationary start
  int status = ORVANET_OK;
};

// refs[j] = the reference cell of pi's row j, or -1 when it is held.
void row_refs(const Layout &L, const Vec *vec, std::int32_t *refs) {
  for (std::int32_t j = 0; j < L.K; ++j) {
    const Vec &e = vec[1 + j];
    refs[j] = e.fixed ? -1 : e.ref;
  }
}

// The natural parameters for the active free parameters theta; the fixed
// vectors keep their fitted values, and under the stationary start init
// is the stationary distribution of pi.
int set_natural(const Gradient &G, const double *theta) {
  const Layout &L = *G.L;
  std::memcpy(G.natural, G.fitted, L.q * sizeof(double));
  for (std::size_t v = 0; v < L.n_vec; ++v) {
    const Vec &e = G.vec[v];
    if (e.fixed) continue;
    const double *t = theta + G.active_of_free[e.free_at];
    double *out = G.natural + e.at;
    double total = 0.0;
    for (std::int32_t j = 0, k = 0; j < e.len; ++j) {
      out[j] = j == e.ref ? 1.0 : det_exp(t[k++]);
      total += out[j];
    }
    for (std::int32_t j = 0; j < e.len; ++j) out[j] /= total;
  }
  double *out = G.natural + L.cont_at;
  for (std::size_t i = 0; i < L.n_cont; ++i) {
    const std::int64_t col = G.active_of_free[L.cont_free_at + i];
    if (col < 0) continue;
    switch (L.free->kind(L.K, L.d, static_cast<std::int64_t>(i))) {
      case FREE_IDENTITY: out[i] = theta[col]; break;
      case FREE_LOG: out[i] = det_exp(theta[col]); break;
      case FREE_LOGIT: out[i] = 1.0 / (1.0 + det_exp(-theta[col])); break;
    }
  }
  return G.stationary ? orvanet_stationary(L.K, G.natural + L.K, G.natural) : ORVANET_OK;
}

// The gradient of the log-likelihood in the active free parameters: the
// complete-data score of the E-step statistics at theta (Fisher's
// identity). For a vector with expected counts c and probabilities p, the
// logit of entry j scores c_j - (sum of c) p_j; the family's other params
// score as its row's score says (FreeParams::score). Under the
// stationary start the rows of pi score as the chain's part of the
// complete-data log-likelihood, init term included, does in their log-odds
// (chain_stationary_derivatives, the stationary M-step's own gradient).
int gradient_at(void *data, const double *theta, double *g) {
  Gradient &G = *static_cast<Gradient *>(data);
  const Layout &L = *G.L;
  int status = set_natural(G, theta);
  if (status != ORVANET_OK) return G.status = status;
  Progress quiet(nullptr, nullptr, ORVANET_STAGE_FIT, 0);
  status = G.team->sum(&G.model, nullptr, G.acc, G.one, G.where, &quiet);
  if (status != ORVANET_OK) return G.status = status;
  const std::int32_t K = L.K, d = L.d;
  const double *first = G.acc + 2, *trans = G.acc + 2 + 2 * K, *fam = trans + cells(K, K);
  if (G.stationary) {
    status = chain_stationary_derivatives(K, G.natural + K, first, trans, G.refs, G.chain_g, nullptr);
    if (status != ORVANET_OK) return G.status = status;
    std::size_t q = 0;
    for (std::int32_t j = 0; j < K; ++j) {
      const Vec &e = G.vec[1 + j];
      if (e.fixed) continue;
      for (std::int32_t k = 0; k + 1 < e.len; ++k) g[G.active_of_free[e.free_at + static_cast<std::size_t>(k)]] = G.chain_g[q++];
    }
  }
  for (std::size_t v = 0; v < L.n_vec; ++v) {
    const Vec &e = G.vec[v];
    if (e.fixed || (G.stationary && v >= 1 && v <= static_cast<std::size_t>(K))) continue;
    const double *c = v == 0 ? first
                      : v <= static_cast<std::size_t>(K) ? trans + cells(static_cast<std::int64_t>(v - 1), K)
                                                         : fam + cells(static_cast<std::int64_t>(v - 1 - K), d);
    const double *pr = G.natural + e.at;
    double total = 0.0;
    for (std::int32_t j = 0; j < e.len; ++j) total += c[j];
    double *out = g + G.active_of_free[e.free_at];
    for (std::int32_t j = 0, k = 0; j < e.len; ++j)
      if (j != e.ref) out[k++] = c[j] - total * pr[j];
  }
  if (L.n_cont > 0) {
    L.free->score(&G.model, fam, G.score);
    for (std::size_t i = 0; i < L.n_cont; ++i) {
      const std::int64_t col = G.active_of_free[L.cont_free_at + i];
      if (col >= 0) g[col] = G.score[i];
    }
  }
  return ORVANET_OK;
}

// The sequence that holds position `where` of x.
std::int32_t sequence_at(std::int32_t n_seq, const std::int32_t *lengths, std::int64_t where) {
  std::int64_t end = 0;
  for (std::int32_t s = 0; s < n_seq; ++s) {
    end += lengths[s];
    if (where < end) return s;
  }
  return n_seq - 1;
}

}  // namespace

extern "C" {

ORVANET_MODELS_API int64_t orvanet_natural_size(int32_t family, int32_t K, int32_t dim) {
  Layout L;
  return layout_of(family, K, dim, &L) ? static_cast<int64_t>(L.q) : 0;
}

ORVANET_MODELS_API int64_t orvanet_free_size(int32_t family, int32_t K, int32_t dim) {
  Layout L;
  return layout_of(family, K, dim, &L) ? static_cast<int64_t>(L.p) : 0;
}

ORVANET_MODELS_API int32_t orvanet_param_name(int32_t family, int32_t K, int32_t dim, int64_t index, char *name,
                                              int32_t size) {
  Layout L;
  if (!layout_of(family, K, dim, &L) || index < 0 || static_cast<std::size_t>(index) >= L.q || size < 0 ||
      (name == nullptr && size > 0))
    return -1;
  const std::int64_t k = K;
  char buf[96];
  std::int64_t i = index;
  if (i < k) {
    std::snprintf(buf, sizeof buf, "init[%lld]", static_cast<long long>(i));
  } else if ((i -= k) < k * k) {
    std::snprintf(buf, sizeof buf, "pi[%lld,%lld]", static_cast<long long>(i / k), static_cast<long long>(i % k));
  } else {
    L.free->name(K, dim, i - k * k, buf, sizeof buf);
  }
  const std::size_t len = std::strlen(buf);
  if (size > 0) {
    const std::size_t n = len < static_cast<std::size_t>(size) ? len : static_cast<std::size_t>(size) - 1;
    std::memcpy(name, buf, n);
    name[n] = '\0';
  }
  return static_cast<int32_t>(len);
}

ORVANET_MODELS_API int orvanet_covariance_options(const orvanet_model *model, const orvanet_fit_options *options,
                                                  int32_t n_seq, const int32_t *lengths, const double *x,
                                                  int32_t n_threads, double *cov, int32_t *flags,
                                                  double *information, int64_t *where, int32_t *failed_sequence) {
  Layout L;
  if (model == nullptr || !model_valid(model) || !layout_of(model->family, model->K, model->dim, &L) ||
      lengths == nullptr || x == nullptr || cov == nullptr || n_seq < 1 || n_threads < 0)
    return ORVANET_ERR_ARGUMENT;
  if (options != nullptr && chain_options_check(options, model->K) != ORVANET_OK) return ORVANET_ERR_ARGUMENT;
  const bool stationary = options != nullptr && options->start == ORVANET_START_STATIONARY;
  const std::int32_t fixed_groups = options != nullptr ? options->fixed : 0;
  for (int32_t s = 0; s < n_seq; ++s)
    if (lengths[s] < 1) {
      if (failed_sequence != nullptr) *failed_sequence = s;
      return ORVANET_ERR_ARGUMENT;
    }
  const int32_t gap = first_missing_sequence(model, n_seq, lengths, x);
  if (gap >= 0) {
    set_where(where, gap);
    if (failed_sequence != nullptr) *failed_sequence = gap;
    return ORVANET_ERR_ALL_MISSING;
  }
  const std::int32_t K = L.K, d = L.d;
  const std::size_t q = L.q, p = L.p;
  const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(L.family, K, d));
  const std::size_t kk = cells(K, K);
  Buffer<double> work(2 * q + 2 * ns + 2 * p + 2 * p * p + q * p + 2 * kk + 2 * static_cast<std::size_t>(K) +
                      static_cast<std::size_t>(K) * kk + L.n_cont);
  Buffer<Vec> vec(L.n_vec);
  Buffer<std::int64_t> active_of_free(p + 1);
  Buffer<std::int32_t> flag(q), refs(K);
  if (!work.ok() || !vec.ok() || !active_of_free.ok() || !flag.ok() || !refs.ok()) return ORVANET_ERR_NO_MEMORY;
  double *fitted = work.get(), *natural = fitted + q, *acc = natural + q, *one = acc + ns, *theta = one + ns,
         *scale = theta + p, *info = scale + p, *free_cov = info + p * p, *jac = free_cov + p * p,
         *chain_g = jac + q * p, *zeros = chain_g + kk, *init_jac = zeros + kk + 2 * static_cast<std::size_t>(K),
         *score = init_jac + static_cast<std::size_t>(K) * kk;
  std::memcpy(fitted, model->init, static_cast<std::size_t>(K) * sizeof(double));
  std::memcpy(fitted + K, model->pi, kk * sizeof(double));
  std::memcpy(fitted + L.cont_at, model->params, (q - L.cont_at) * sizeof(double));
  if (stationary) {
    // init is that of pi, whatever the model's init says.
    const int status = orvanet_stationary(K, model->pi, fitted);
    if (status != ORVANET_OK) return status;
  }
  vectors_of(L, fitted, n_seq, vec.get());
  apply_options(L, stationary, fixed_groups, vec.get());
  const bool fixed_emission = (fixed_groups & ORVANET_PARAM_EMISSION) != 0;

  // The active free parameters (those not held fixed), their values and
  // step scales, and each natural parameter's flags.
  std::size_t m = 0;
  for (std::size_t v = 0; v < L.n_vec; ++v) {
    const Vec &e = vec[v];
    for (std::int32_t j = 0; j < e.len; ++j) flag[e.at + j] = e.why;
    for (std::int32_t j = 0, k = 0; j < e.len; ++j) {
      if (j == e.ref) continue;
      const std::size_t f = e.free_at + static_cast<std::size_t>(k++);
      if (e.fixed) {
        active_of_free[f] = -1;
        continue;
      }
      active_of_free[f] = static_cast<std::int64_t>(m);
      theta[m] = det_log(fitted[e.at + j] / fitted[e.at + e.ref]);
      scale[m] = 1.0;
      ++m;
    }
  }
  const double *par = fitted + L.cont_at;
  for (std::size_t i = 0; i < L.n_cont; ++i) {
    const std::size_t f = L.cont_free_at + i;
    flag[L.cont_at + i] = 0;
    if (fixed_emission) {
      active_of_free[f] = -1;
      flag[L.cont_at + i] = ORVANET_SE_FIXED;
      continue;
    }
    const std::int64_t ii = static_cast<std::int64_t>(i);
    if (L.free->boundary(model, ii)) {
      // A parameter on the boundary of its space (a rate of 0, say).
      active_of_free[f] = -1;
      flag[L.cont_at + i] = ORVANET_SE_BOUNDARY;
      continue;
    }
    active_of_free[f] = static_cast<std::int64_t>(m);
    switch (L.free->kind(K, d, ii)) {
      case FREE_IDENTITY: theta[m] = par[i]; break;
      case FREE_LOG: theta[m] = det_log(par[i]); break;
      case FREE_LOGIT: theta[m] = det_log(par[i] / (1.0 - par[i])); break;
    }
    scale[m] = L.free->scale(model, ii);
    ++m;
  }
  active_of_free[p] = static_cast<std::int64_t>(m);
  // Under the stationary start init has no covariance of its own when no
  // row of pi is free: it takes the rows' flags.
  auto settle_init = [&] {
    if (!stationary) return;
    std::int32_t rows = 0;
    bool any_free = false;
    for (std::int32_t j = 0; j < K; ++j) {
      if (!vec[1 + j].fixed) any_free = true;
      rows |= vec[1 + j].why;
    }
    for (std::int32_t k = 0; k < K; ++k) flag[k] = ORVANET_SE_STATIONARY | (any_free ? 0 : rows);
  };
  settle_init();
  auto write_flags = [&] {
    if (flags != nullptr)
      for (std::size_t a = 0; a < q; ++a) flags[a] = flag[a];
  };
  write_flags();
  const double nan = std::nan("");
  for (std::size_t i = 0; i < q * q; ++i) cov[i] = nan;
  if (information != nullptr)
    for (std::size_t i = 0; i < p * p; ++i) information[i] = nan;
  if (m == 0) return ORVANET_OK;

  EstepTeam team(n_seq, lengths, x, model, thread_count(n_threads, n_seq));
  if (!team.ok()) return ORVANET_ERR_NO_MEMORY;
  std::int64_t at = -1;  // the E-steps' position of a failure, in the whole of x
  row_refs(L, vec.get(), refs.get());
  Gradient G{&L, vec.get(), fitted, natural, active_of_free.get(),
             {L.family, K, d, natural, natural + K, natural + L.cont_at}, &team, acc, one, score, &at,
             stationary, refs.get(), chain_g};
  int status = observed_information(static_cast<std::int32_t>(m), theta, gradient_at, &G, scale, info);
  if (status != ORVANET_OK) {
    const bool positional = status >= ORVANET_ERR_ZERO_NORMALISER && status <= ORVANET_ERR_DATA;
    if (G.status != ORVANET_OK && positional && at >= 0) {
      set_where(where, at);
      if (failed_sequence != nullptr) *failed_sequence = sequence_at(n_seq, lengths, at);
    }
    return status;
  }
  if (information != nullptr)
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < p; ++j) {
        const std::int64_t ai = active_of_free[i], aj = active_of_free[j];
        if (ai >= 0 && aj >= 0) information[i * p + j] = info[static_cast<std::size_t>(ai) * m + static_cast<std::size_t>(aj)];
      }
  // A vector whose logits' information is not positive definite is
  // approaching the boundary (its likelihood is flat that way, within the
  // differences' rounding): it is held fixed too, and the inverse taken
  // again without it. A failure elsewhere has no covariance.
  Buffer<unsigned char> hold(m);
  Buffer<std::int64_t> owner(m);
  if (!hold.ok() || !owner.ok()) return ORVANET_ERR_NO_MEMORY;
  std::memset(hold.get(), 0, m);
  for (std::size_t a = 0; a < m; ++a) owner[a] = -1;
  for (std::size_t v = 0; v < L.n_vec; ++v)
    if (!vec[v].fixed)
      for (std::int32_t k = 0; k + 1 < vec[v].len; ++k)
        owner[static_cast<std::size_t>(active_of_free[vec[v].free_at + static_cast<std::size_t>(k)])] =
            static_cast<std::int64_t>(v);
  for (;;) {
    std::int64_t pivot = -1;
    status = covariance_from_information(static_cast<std::int32_t>(m), info, hold.get(), free_cov, &pivot);
    if (status == ORVANET_ERR_INFORMATION && pivot >= 0 && owner[static_cast<std::size_t>(pivot)] >= 0) {
      Vec &e = vec[static_cast<std::size_t>(owner[static_cast<std::size_t>(pivot)])];
      e.fixed = true;
      e.why |= ORVANET_SE_BOUNDARY;
      for (std::size_t a = 0; a < m; ++a)
        if (owner[a] == owner[static_cast<std::size_t>(pivot)]) hold[a] = 1;
      for (std::int32_t j = 0; j < e.len; ++j) flag[e.at + static_cast<std::size_t>(j)] |= ORVANET_SE_BOUNDARY;
      settle_init();
      write_flags();
      continue;
    }
    if (status != ORVANET_OK) {
      if (status == ORVANET_ERR_INFORMATION && where != nullptr) {
        for (std::size_t f = 0; f < p; ++f)
          if (active_of_free[f] == pivot) *where = static_cast<std::int64_t>(f);
      }
      for (std::size_t i = 0; i < q * q; ++i) cov[i] = nan;
      return status;
    }
    break;
  }
  // The Jacobian of the natural parameters in the active free ones, at the
  // fitted values.
  std::memset(jac, 0, q * m * sizeof(double));
  for (std::size_t v = 0; v < L.n_vec; ++v) {
    const Vec &e = vec[v];
    if (e.fixed) continue;
    const double *pr = fitted + e.at;
    for (std::int32_t a = 0; a < e.len; ++a)
      for (std::int32_t j = 0, k = 0; j < e.len; ++j) {
        if (j == e.ref) continue;
        const std::size_t col = static_cast<std::size_t>(active_of_free[e.free_at + static_cast<std::size_t>(k++)]);
        jac[(e.at + static_cast<std::size_t>(a)) * m + col] = pr[a] * ((a == j ? 1.0 : 0.0) - pr[j]);
      }
  }
  if (stationary && (flag[0] & (ORVANET_SE_BOUNDARY | ORVANET_SE_FIXED)) == 0) {
    // init = delta(pi): its rows of the Jacobian are those of the
    // stationary distribution in the free rows' logits.
    row_refs(L, vec.get(), refs.get());
    std::memset(zeros, 0, (kk + static_cast<std::size_t>(K)) * sizeof(double));
    status = chain_stationary_derivatives(K, fitted + K, zeros, zeros + K, refs.get(), nullptr, init_jac);
    if (status != ORVANET_OK) return status;
    std::size_t mc = 0;
    for (std::int32_t j = 0; j < K; ++j)
      if (!vec[1 + j].fixed) mc += static_cast<std::size_t>(K - 1);
    for (std::int32_t k = 0; k < K; ++k) {
      std::size_t c = 0;
      for (std::int32_t j = 0; j < K; ++j) {
        const Vec &e = vec[1 + j];
        if (e.fixed) continue;
        for (std::int32_t l = 0; l + 1 < e.len; ++l, ++c)
          jac[static_cast<std::size_t>(k) * m +
              static_cast<std::size_t>(active_of_free[e.free_at + static_cast<std::size_t>(l)])] =
              init_jac[static_cast<std::size_t>(k) * mc + c];
      }
    }
  }
  for (std::size_t i = 0; i < L.n_cont; ++i) {
    const std::int64_t col = active_of_free[L.cont_free_at + i];
    if (col < 0) continue;
    double dn = 1.0;  // d param / d its free parameter
    switch (L.free->kind(K, d, static_cast<std::int64_t>(i))) {
      case FREE_IDENTITY: dn = 1.0; break;
      case FREE_LOG: dn = par[i]; break;
      case FREE_LOGIT: dn = par[i] * (1.0 - par[i]); break;
    }
    jac[(L.cont_at + i) * m + static_cast<std::size_t>(col)] = dn;
  }
  status = delta_method(static_cast<std::int32_t>(q), static_cast<std::int32_t>(m), jac, free_cov, cov);
  if (status != ORVANET_OK) return status;
  for (std::size_t a = 0; a < q; ++a)
    if ((flag[a] & (ORVANET_SE_BOUNDARY | ORVANET_SE_FIXED)) != 0)
      for (std::size_t b = 0; b < q; ++b) cov[a * q + b] = cov[b * q + a] = nan;
  return ORVANET_OK;
}

ORVANET_MODELS_API int orvanet_covariance(const orvanet_model *model, int32_t n_seq, const int32_t *lengths,
                                          const double *x, int32_t n_threads, double *cov, int32_t *flags,
                                          double *information, int64_t *where, int32_t *failed_sequence) {
  return orvanet_covariance_options(model, nullptr, n_seq, lengths, x, n_threads, cov, flags, information, where,
                                    failed_sequence);
}

}  // extern "C"
