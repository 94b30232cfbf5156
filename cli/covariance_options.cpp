// covariance_options.cpp - the command's Gaussian covariance types and
// Gaussian mixtures (see covariance_options.h).
//
// Contents: is_gaussian_family, covariance_name, library_family,
// library_dim, state_moments, write_state_params.
//
// A mixture reads one column. The Gaussians read one column or, with
// --columns, d of them; with one, "full" and "spherical" fit what "diag"
// fits (with their own layouts) and "tied" one variance shared by the
// states.
#include "covariance_options.h"

#include <cstddef>
#include <vector>

#include "errors.h"
#include "output_file.h"

namespace orvanet_cli {

bool is_gaussian_family(int family) {
  switch (family) {
    case ORVANET_GAUSSIAN:
    case ORVANET_GAUSSIAN_FULL:
    case ORVANET_GAUSSIAN_TIED:
    case ORVANET_GAUSSIAN_SPHERICAL:
    case ORVANET_GMM_DIAG:
    case ORVANET_GMM_FULL:
      return true;
    default:
      return false;
  }
}

const char *covariance_name(int family) {
  switch (family) {
    case ORVANET_GAUSSIAN_FULL:
    case ORVANET_GMM_FULL:
      return "full";
    case ORVANET_GAUSSIAN_TIED:
      return "tied";
    case ORVANET_GAUSSIAN_SPHERICAL:
      return "spherical";
    default:
      return "diag";
  }
}

int library_family(int family, const std::string &covariance, int n_mix) {
  if (n_mix != 1 && family != ORVANET_GMM_DIAG)
    bad_input("--n-mix is the number of components of --family gmm (see orvanet segment --help)");
  if (covariance == "diag") return family;
  if (family == ORVANET_GAUSSIAN) {
    if (covariance == "full") return ORVANET_GAUSSIAN_FULL;
    if (covariance == "tied") return ORVANET_GAUSSIAN_TIED;
    return ORVANET_GAUSSIAN_SPHERICAL;
  }
  if (family == ORVANET_GMM_DIAG) {
    if (covariance == "full") return ORVANET_GMM_FULL;
    bad_input("--covariance " + covariance + " with --family gmm: a mixture's components take "
              "diag or full (see orvanet segment --help)");
  }
  bad_input("--covariance " + covariance + " is for --family gaussian or gmm (see orvanet segment --help)");
}

int library_dim(int family, int n_mix, int columns) {
  return family == ORVANET_GMM_DIAG || family == ORVANET_GMM_FULL ? ORVANET_GMM_DIM(1, n_mix) : columns;
}

namespace {

// One column: the mixture's parameters lie at weights (K x M), means
// (K x M), variances (K x M); the full component's 1 x 1 matrix is its
// variance.
struct Mixture {
  int M;
  const double *w, *mean, *var;
};

Mixture mixture_of(const orvanet_model &m, int k) {
  const int M = m.dim / 1024 + 1, K = m.K;
  const double *p = m.params;
  return {M, p + k * M, p + K * M + k * M, p + 2 * K * M + k * M};
}

}  // namespace

void state_moments(const orvanet_model &m, int k, int q, double *mean, double *variance) {
  const double *p = m.params;
  const int K = m.K, d = m.dim;
  switch (m.family) {
    case ORVANET_GAUSSIAN_FULL: {  // rows [mean (d), covariance (d x d), floored]
      const double *row = p + (std::size_t)k * (std::size_t)(d + d * d + 1);
      *mean = row[q];
      *variance = row[d + q * d + q];
      return;
    }
    case ORVANET_GAUSSIAN_TIED:  // means (K x d), the covariance (d x d), floored
      *mean = p[k * d + q];
      *variance = p[K * d + q * d + q];
      return;
    case ORVANET_GAUSSIAN_SPHERICAL:  // rows [mean (d), variance]
      *mean = p[k * (d + 1) + q];
      *variance = p[k * (d + 1) + d];
      return;
    case ORVANET_GMM_DIAG:
    case ORVANET_GMM_FULL: {
      const Mixture x = mixture_of(m, k);
      double mu = 0.0, second = 0.0;
      for (int j = 0; j < x.M; ++j) mu = mu + x.w[j] * x.mean[j];
      for (int j = 0; j < x.M; ++j) {
        const double dx = x.mean[j] - mu;
        second = second + x.w[j] * (x.var[j] + dx * dx);
      }
      *mean = mu;
      *variance = second;
      return;
    }
    default:  // means (K x d), then variances (K x d)
      *mean = p[k * d + q];
      *variance = p[K * d + k * d + q];
  }
}

void write_state_params(TextSink &out, const orvanet_model &m, int k) {
  const bool mixture = m.family == ORVANET_GMM_DIAG || m.family == ORVANET_GMM_FULL;
  const int d = mixture ? 1 : m.dim;
  std::vector<double> mean((std::size_t)d), variance((std::size_t)d);
  for (int q = 0; q < d; ++q) state_moments(m, k, q, &mean[(std::size_t)q], &variance[(std::size_t)q]);
  out.put(" mean");
  for (double v : mean) out.put(' ').exact(v);
  out.put(" variance");
  for (double v : variance) out.put(' ').exact(v);
  if (mixture) {
    const Mixture x = mixture_of(m, k);
    out.put(" weights");
    for (int j = 0; j < x.M; ++j) out.put(' ').exact(x.w[j]);
    out.put(" means");
    for (int j = 0; j < x.M; ++j) out.put(' ').exact(x.mean[j]);
    out.put(" variances");
    for (int j = 0; j < x.M; ++j) out.put(' ').exact(x.var[j]);
  }
  if (m.family != ORVANET_GAUSSIAN_FULL && m.family != ORVANET_GAUSSIAN_TIED) return;
  // Several columns: the whole covariance matrix (row-major).
  const double *cov = m.family == ORVANET_GAUSSIAN_FULL
                          ? m.params + (std::size_t)k * (std::size_t)(d + d * d + 1) + d
                          : m.params + (std::size_t)m.K * (std::size_t)d;
  if (d > 1) {
    out.put(" covariance");
    for (int c = 0; c < d * d; ++c) out.put(' ').exact(cov[c]);
  }
  if (m.family == ORVANET_GAUSSIAN_FULL) out.put(" floored ").integer((long long)cov[d * d]);
}

}  // namespace orvanet_cli
