// segment_regression.h - `orvanet segment --exog ... --exog-tvtp ...`: a
// Markov-switching regression of the column on other columns, its
// transitions driven by others, fitted with its standard errors.
//
// Contents: RegressionRun (the columns read, the fit, its decoding and its
// model lines), fit_regression.
#ifndef ORVANET_CLI_SEGMENT_REGRESSION_H
#define ORVANET_CLI_SEGMENT_REGRESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "output_file.h"
#include "progress.h"
#include "table_reader.h"

namespace orvanet_cli {

struct RegressionRun {
  int K = 0, p = 0, q = 0;
  std::vector<std::string> exog_names, tvtp_names;  // "const" first
  std::vector<double> exog, z;                       // row-major, n x p and n x q
  std::vector<double> init, pi, gamma, coef, var, cov;
  std::vector<std::int32_t> flags;
  std::vector<double> history;
  std::int32_t n_history = 0, converged = 0;
  // The most probable path (o.decode) and, when asked, the smoothed rows.
  void decode(const SegmentOptions &o, const Table &table, bool need_smoothed, std::vector<std::int32_t> &path,
              std::vector<double> &smoothed) const;
  // The model lines after the common ones (iterations, loglik, ...).
  void model_lines(TextSink &out, const SegmentOptions &o) const;
};

// Reads the --exog and --exog-tvtp columns (the input read once more for
// each: a file, not standard input), fits the regression and its
// covariance. Errors name the file, line and column.
RegressionRun fit_regression(const SegmentOptions &o, const Table &table, Progress &progress);

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_SEGMENT_REGRESSION_H
