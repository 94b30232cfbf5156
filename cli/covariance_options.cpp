// covariance_options.cpp - the command's Gaussian covariance types and
// Gaussian mixtures (see covariance_options.h).
//
// Contents: is_gaussian_family, covariance_name, library_family,
// library_dim, state_moments, write_state_params.
//
// The command reads one column, so d = 1: "full" and "spherical" then fit
// what "diag" fits (with their own layouts), "tied" one variance shared by
// the states, and a mixture n_mix components a state.
#include "covariance_options.h"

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

int library_dim(int family, int n_mix) {
  return family == ORVANET_GMM_DIAG || family == ORVANET_GMM_FULL ? ORVANET_GMM_DIM(1, n_mix) : 1;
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

void state_moments(const orvanet_model &m, int k, double *mean, double *variance) {
  const double *p = m.params;
  const int K = m.K;
  switch (m.family) {
    case ORVANET_GAUSSIAN_FULL:  // rows [mean, variance, floored]
      *mean = p[3 * k];
      *variance = p[3 * k + 1];
      return;
    case ORVANET_GAUSSIAN_TIED:  // means, the variance, floored
      *mean = p[k];
      *variance = p[K];
      return;
    case ORVANET_GAUSSIAN_SPHERICAL:  // rows [mean, variance]
      *mean = p[2 * k];
      *variance = p[2 * k + 1];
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
    default:  // means, then variances
      *mean = p[k];
      *variance = p[K + k];
  }
}

void write_state_params(TextSink &out, const orvanet_model &m, int k) {
  double mean = 0.0, variance = 0.0;
  state_moments(m, k, &mean, &variance);
  out.put(" mean ").exact(mean).put(" variance ").exact(variance);
  if (m.family == ORVANET_GMM_DIAG || m.family == ORVANET_GMM_FULL) {
    const Mixture x = mixture_of(m, k);
    out.put(" weights");
    for (int j = 0; j < x.M; ++j) out.put(' ').exact(x.w[j]);
    out.put(" means");
    for (int j = 0; j < x.M; ++j) out.put(' ').exact(x.mean[j]);
    out.put(" variances");
    for (int j = 0; j < x.M; ++j) out.put(' ').exact(x.var[j]);
  }
  if (m.family == ORVANET_GAUSSIAN_FULL) out.put(" floored ").integer((long long)m.params[3 * k + 2]);
}

}  // namespace orvanet_cli
