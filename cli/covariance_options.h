// covariance_options.h - the command's Gaussian covariance types and
// Gaussian mixtures: --covariance diag|full|tied|spherical, --family gmm
// with --n-mix M.
//
// Contents: is_gaussian_family, covariance_name, library_family,
// library_dim, state_moments, write_state_params.
#ifndef ORVANET_CLI_COVARIANCE_OPTIONS_H
#define ORVANET_CLI_COVARIANCE_OPTIONS_H

#include <string>

#include "orvanet_models.h"

namespace orvanet_cli {

class TextSink;

// A family of real values: the Gaussians of every covariance type and the
// mixtures.
bool is_gaussian_family(int family);

// "diag", "full", "tied" or "spherical" for a Gaussian or mixture family.
const char *covariance_name(int family);

// The library's family for --family (ORVANET_GAUSSIAN or ORVANET_GMM_DIAG
// as parsed) with --covariance; throws a CliError (exit status 2) naming
// the options for a type the family does not take.
int library_family(int family, const std::string &covariance, int n_mix);

// The library's dim: ORVANET_GMM_DIM(1, n_mix) for a mixture (one
// column), the number of columns otherwise.
int library_dim(int family, int n_mix, int columns);

// State k's mean and variance in column q (a mixture's, one column: the
// moments of the mixture) for a model of a Gaussian family.
void state_moments(const orvanet_model &m, int k, int q, double *mean, double *variance);

// The rest of the "# state k" line of a Gaussian family: " mean M..
// variance V.." (a value per column), for a mixture its weights, means and
// variances; with several columns, full's and tied's covariance matrix
// (" covariance", d x d row-major); then for full the floored count
// (" floored N").
void write_state_params(TextSink &out, const orvanet_model &m, int k);

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_COVARIANCE_OPTIONS_H
