// options.h - the command line of `orvanet segment`.
//
// Contents: ColumnRef, Decode, SegmentOptions (with the regression's
// --exog and --exog-tvtp columns), parse_segment_options,
// check_output_paths, print_segment_usage, limits on the option values.
#ifndef ORVANET_CLI_OPTIONS_H
#define ORVANET_CLI_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "orvanet_models.h"

namespace orvanet_cli {

// Limits on the values the command accepts.
constexpr int kMaxStates = 256;
constexpr int kMaxRestarts = 10000;
constexpr int kMaxIterations = 1000000;
constexpr int kMaxSymbol = ORVANET_MAX_SYMBOLS - 1;  // categorical symbols are 0 .. kMaxSymbol
constexpr int kMaxThreads = 1024;

// A column chosen on the command line: by 1-based number (digits only) or by
// the name it has in the header line.
struct ColumnRef {
  bool given = false;
  bool by_name = false;
  long number = 0;   // 1-based, when !by_name
  std::string name;  // when by_name
};

enum class Decode { viterbi, posterior };

// --family ar: Hamilton's Markov-switching autoregression (segment_ar.cpp),
// not an emission family of the models library.
constexpr int kFamilyAr = 100;
constexpr int kMaxOrder = 30;

struct SegmentOptions {
  std::string input;  // "-" reads standard input
  ColumnRef column;
  std::vector<ColumnRef> columns;  // --columns: several value columns (Bernoulli marks)
  ColumnRef sequence_column;
  ColumnRef time_column;  // labels positions in the tables and the plot
  int states = 2;
  int family = 0;  // ORVANET_GAUSSIAN, _POISSON, _CATEGORICAL, _NEGBIN, _GAMMA, _BERNOULLI or kFamilyAr
  int order = -1;  // --family ar: the autoregression's order (-1: not given, 4)
  bool switching_ar = false, switching_variance = false;  // --family ar
  int restarts = 1;
  int max_iter = 200;
  double tol = 1e-8;
  std::uint64_t seed = 1;
  int threads = 0;  // 0: one per core the command may run on; 1: the calling thread alone
  int start = 0;            // ORVANET_START_ESTIMATE or ORVANET_START_STATIONARY
  double stickiness = 0.0;  // extra Dirichlet weight on the transitions' diagonal
  // Conjugate emission priors, one number for every state (and dimension):
  // the diagonal Gaussian's m0, w, b, c and the Poisson's alpha, beta.
  double means_prior = 0.0, means_weight = 0.0, variances_prior = 0.0, variances_weight = 0.0;
  double rates_prior = 0.0, rates_weight = 0.0;
  bool gaussian_prior() const {
    return means_prior != 0.0 || means_weight != 0.0 || variances_prior != 0.0 || variances_weight != 0.0;
  }
  bool poisson_prior() const { return rates_prior != 0.0 || rates_weight != 0.0; }
  Decode decode = Decode::viterbi;
  std::string posteriors;  // empty: not written
  std::string plot;        // empty: not drawn; else a name ending in .svg
  bool timings = false;
  // A Markov-switching regression: the columns of the regressors (a
  // constant is added first) and of the transition covariates (likewise).
  std::vector<ColumnRef> exog, exog_tvtp;
  bool standard_errors = false;  // the model lines' standard errors (# se lines)
  // --covariance and --n-mix (covariance_options.h); after parsing,
  // `family` is the library's family they choose.
  std::string covariance = "diag";
  int n_mix = 1;
};

enum class ParseOutcome { run, help, version };

// Parses the arguments after "segment" (argv[0] is "segment"). Throws a
// CliError with exit status 2 naming the option on a bad option or value.
ParseOutcome parse_segment_options(int argc, char **argv, SegmentOptions &options);

// Refuses (a CliError with exit status 2, naming both options) a
// --posteriors or --plot that is the input file, or one file for both,
// however the paths are spelt: the files are compared by identity.
void check_output_paths(const SegmentOptions &options);

void print_segment_usage(std::FILE *out);

// The family's name as the command spells it.
const char *family_name(int family);

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_OPTIONS_H
