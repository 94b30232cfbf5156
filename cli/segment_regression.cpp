// segment_regression.cpp - `orvanet segment --exog ... --exog-tvtp ...`:
// the regression's columns read from the same input, the fit through
// orvanet_regression_fit and orvanet_regression_covariance_options (with
// --start), its decoding
// (orvanet_regression_viterbi, orvanet_regression_smooth) and its model
// lines.
//
// Contents: read_column, RegressionRun::decode, RegressionRun::model_lines,
// fit_regression.
#include "segment_regression.h"

#include <cmath>
#include <cstring>

#include "errors.h"
#include "orvanet_models.h"

namespace orvanet_cli {
namespace {

// One more column of the input, read as real values with the table's
// sequences; a missing value is NaN.
Table read_column(const SegmentOptions &o, const ColumnRef &ref, Progress &progress) {
  // Only the column is changed in the copy, so the new column is read under the same options as
  // the main table and its rows can be paired with that table's by index.
  SegmentOptions one = o;
  one.column = ref;
  return read_table(one, ValueKind::real, progress);
}

// The struct borrows r's vectors and copies nothing, so r must outlive it and its vectors must not
// be resized while it is in use. The const_casts serve two callers: fit_regression passes a run it
// owns, whose vectors receive the estimates, while decode holds a const run and reads them back.
orvanet_regression model_of(const RegressionRun &r, int family) {
  orvanet_regression m{};
  m.family = family;
  m.K = r.K;
  m.p = r.p;
  m.q = r.q;
  m.switching = nullptr;
  m.switching_variance = 1;
  m.init = const_cast<double *>(r.init.data());
  // Exactly one of pi and gamma is non-null, chosen by q: a single K x K matrix without transition
  // covariates, K x K x q coefficients with them.
  m.pi = r.q == 0 ? const_cast<double *>(r.pi.data()) : nullptr;
  m.gamma = r.q > 0 ? const_cast<double *>(r.gamma.data()) : nullptr;
  m.coef = const_cast<double *>(r.coef.data());
  m.var = family == ORVANET_GAUSSIAN ? const_cast<double *>(r.var.data()) : nullptr;
  return m;
}

// The meaning of `where` depends on the status: a cell of the joined covariate row, a regressor's
// index or a position in the table. The specific cases are therefore tested first, and each checks
// `where` before using it as an index.
[[noreturn]] void failure(const RegressionRun &r, const Table &table, const char *step, int status,
                          std::int64_t where) {
  const std::string text = orvanet_status_text(status);
  if (status == ORVANET_ERR_NO_MEMORY) io_failure(std::string("not enough memory to ") + step);
  if (status == ORVANET_ERR_COVARIATE && where >= 0) {
    // Cells are counted row by row over p + q columns, regressors first. With p = 3 and q = 2,
    // where = 14 gives row 2 and col 4, so the name is tvtp_names[1], the first --exog-tvtp column
    // after the constant.
    const std::int64_t row = where / (r.p + r.q), col = where % (r.p + r.q);
    const std::string name = col < r.p ? r.exog_names[(std::size_t)col] : r.tvtp_names[(std::size_t)(col - r.p)];
    bad_input(table.at(table.lines[(std::size_t)row]) + ": the " +
              (col < r.p ? "regressor " : "transition covariate ") + name +
              " is missing or not finite" + (col < r.p ? " where the column is observed" : ""));
  }
  if (status == ORVANET_ERR_COLLINEAR && where >= 0)
    bad_input(table.source + ": the regressors are collinear: " + r.exog_names[(std::size_t)where] +
              " is determined by the columns before it");
  // The range test relies on the status codes between these two being consecutive and all
  // reporting a position.
  const bool positional = status >= ORVANET_ERR_ZERO_NORMALISER && status <= ORVANET_ERR_DATA;
  if (positional && where >= 0 && where < (std::int64_t)table.lines.size())
    bad_input(table.at(table.lines[(std::size_t)where]) + ": cannot " + step + " here: " + text);
  // Reached when no usable position came with the status, so only the source is named.
  bad_input(table.source + ": cannot " + step + ": " + text);
}

}  // namespace

RegressionRun fit_regression(const SegmentOptions &o, const Table &table, Progress &progress) {
  if (o.family == ORVANET_CATEGORICAL) bad_input("--exog and --exog-tvtp: the family is gaussian or poisson");
  if (o.input == "-")
    bad_input("--exog and --exog-tvtp read the input once per column: give a file, not standard input");
  if (o.start == ORVANET_START_STATIONARY && !o.exog_tvtp.empty())
    bad_input("--start stationary and --exog-tvtp: the stationary start takes one transition matrix (init the "
              "stationary distribution of the transitions); with --exog-tvtp use --start estimate");
  RegressionRun r;
  const std::size_t n = table.values.size();
  r.K = o.states;
  // p counts the constant and is at least 1. q stays 0 without --exog-tvtp, and that zero selects
  // the fixed transition matrix everywhere else.
  r.p = 1 + (int)o.exog.size();
  r.q = o.exog_tvtp.empty() ? 0 : 1 + (int)o.exog_tvtp.size();
  // The limit of 64 includes the constant, hence 63 columns in the message.
  if (r.p > 64 || r.q > 64) bad_input("--exog and --exog-tvtp: at most 63 columns each");
  // Filling with ones makes column 0 the constant; the loop below overwrites columns 1 and up
  // only. With p = 3, row 2 of the first --exog column goes to index 2 * 3 + 0 + 1 = 7.
  r.exog.assign(n * (std::size_t)r.p, 1.0);
  r.z.assign(n * (std::size_t)(r.q > 0 ? r.q : 1), 1.0);
  r.exog_names.push_back("const");
  for (std::size_t c = 0; c < o.exog.size(); ++c) {
    const Table col = read_column(o, o.exog[c], progress);
    r.exog_names.push_back(col.column_name);
    for (std::size_t t = 0; t < n; ++t) r.exog[t * (std::size_t)r.p + c + 1] = col.values[t];
  }
  if (r.q > 0) r.tvtp_names.push_back("const");
  for (std::size_t c = 0; c < o.exog_tvtp.size(); ++c) {
    const Table col = read_column(o, o.exog_tvtp[c], progress);
    r.tvtp_names.push_back(col.column_name);
    for (std::size_t t = 0; t < n; ++t) r.z[t * (std::size_t)r.q + c + 1] = col.values[t];
  }
  const std::size_t K = (std::size_t)r.K;
  r.init.assign(K, 1.0 / r.K);
  r.pi.assign(K * K, 0.0);
  r.gamma.assign(K * K * (std::size_t)(r.q > 0 ? r.q : 1), 0.0);
  r.coef.assign(K * (std::size_t)r.p, 0.0);
  r.var.assign(K, 1.0);
  // Taken only after every parameter vector has its final size, since a later assign could
  // reallocate and leave m with dangling pointers.
  orvanet_regression m = model_of(r, o.family);
  orvanet_fit_options fo{};
  fo.n_init = o.restarts;
  fo.n_iter = o.max_iter;
  fo.tol = o.tol;
  fo.seed = o.seed;
  fo.var_floor = -1.0;
  fo.n_threads = o.threads;
  fo.start = o.start;
  r.history.resize((std::size_t)o.max_iter + 1);
  std::int64_t where = -1;
  int status = orvanet_regression_fit(&m, (std::int32_t)table.lengths.size(), table.lengths.data(),
                                      table.values.data(), r.exog.data(), r.q > 0 ? r.z.data() : nullptr, &fo, 0,
                                      r.history.data(), &r.n_history, &r.converged, &where);
  if (status != ORVANET_OK) failure(r, table, "fit the model", status, where);
  const std::int64_t nn = orvanet_regression_natural_size(&m);
  // Starting from NaN, an entry that the covariance call leaves unwritten prints as a NaN standard
  // error, not as a plausible zero.
  r.cov.assign((std::size_t)(nn * nn), NAN);
  r.flags.assign((std::size_t)nn, 0);
  status = orvanet_regression_covariance_options(&m, (std::int32_t)table.lengths.size(), table.lengths.data(),
                                                 table.values.data(), r.exog.data(), r.q > 0 ? r.z.data() : nullptr,
                                                 &fo, 0, r.cov.data(), r.flags.data(), &where);
  // ORVANET_ERR_INFORMATION does not end the run: the fitted model is still returned, with
  // whatever cov holds by then.
  if (status != ORVANET_OK && status != ORVANET_ERR_INFORMATION)
    failure(r, table, "compute the standard errors", status, where);
  return r;
}

void RegressionRun::decode(const SegmentOptions &o, const Table &table, bool need_smoothed,
                           std::vector<std::int32_t> &path, std::vector<double> &smoothed) const {
  const orvanet_regression m = model_of(*this, o.family);
  const std::size_t n = table.values.size();
  const std::int32_t n_seq = (std::int32_t)table.lengths.size();
  const double *zz = q > 0 ? z.data() : nullptr;
  path.assign(n, 0);
  std::int64_t where = -1;
  // Posterior decoding needs the smoothed rows even when the caller did not ask for them. With
  // Viterbi and need_smoothed false, `smoothed` is left as the caller passed it.
  if (need_smoothed || o.decode == Decode::posterior) {
    smoothed.assign(n * (std::size_t)K, 0.0);
    const int status = orvanet_regression_smooth(&m, n_seq, table.lengths.data(), table.values.data(), exog.data(),
                                                 zz, smoothed.data(), nullptr, nullptr, &where, nullptr);
    if (status != ORVANET_OK) failure(*this, table, "smooth", status, where);
  }
  if (o.decode == Decode::viterbi) {
    const int status = orvanet_regression_viterbi(&m, n_seq, table.lengths.data(), table.values.data(),
                                                  exog.data(), zz, path.data(), nullptr, &where, nullptr);
    if (status != ORVANET_OK) failure(*this, table, "decode", status, where);
  } else {
    for (std::size_t t = 0; t < n; ++t) {
      const double *row = smoothed.data() + t * (std::size_t)K;
      int best = 0;
      // The strict comparison gives a tie to the lowest state: 0.4, 0.4, 0.2 decodes to state 0.
      for (int j = 1; j < K; ++j)
        if (row[j] > row[best]) best = j;
      path[t] = best;
    }
  }
}

void RegressionRun::model_lines(TextSink &out, const SegmentOptions &o) const {
  // Must equal the size the covariance was allocated with, as it is the row stride in se. The
  // parameters lie in the order init, transitions, coef, variances: a Gaussian model with K = 2, p
  // = 2, q = 0 has 2 + 4 + 4 + 2 = 12, its coef starting at 6 and its variances at 10.
  const std::size_t nn = init.size() + (q == 0 ? pi.size() : gamma.size()) + coef.size() +
                         (o.family == ORVANET_GAUSSIAN ? var.size() : 0);
  // The standard error is the root of the diagonal entry; a NaN or negative entry gives NaN.
  auto se = [&](std::size_t a) { return std::sqrt(cov[a * nn + a]); };
  out.put("# loglik ").exact(history[(std::size_t)n_history - 1]).put("\n");
  out.put("# regressors");
  for (const std::string &name : exog_names) out.put(' ').put(name);
  out.put("\n");
  if (q > 0) {
    out.put("# transition-covariates");
    for (const std::string &name : tvtp_names) out.put(' ').put(name);
    out.put("\n");
  }
  out.put("# init");
  for (int k = 0; k < K; ++k) out.put(' ').exact(init[(std::size_t)k]);
  out.put("\n");
  // `a` is the offset of the current block in the covariance; it starts past the K initial
  // probabilities, which are printed without standard errors.
  std::size_t a = (std::size_t)K;
  for (int i = 0; i < K; ++i) {
    if (q == 0) {
      out.put("# transition ").integer(i);
      for (int j = 0; j < K; ++j) out.put(' ').exact(pi[(std::size_t)(i * K + j)]);
      out.put(" se");
      for (int j = 0; j < K; ++j) out.put(' ').shortest(se(a + (std::size_t)(i * K + j)));
      out.put("\n");
      continue;
    }
    for (int j = 0; j < K; ++j) {
      // The diagonal pairs are not printed but keep their slots in gamma and cov, so the offsets
      // still count them. With K = 2 and q = 3, transition 1 to 0 starts at gamma[6] and its
      // errors at index 2 + 6 = 8.
      if (j == i) continue;
      out.put("# transition ").integer(i).put(' ').integer(j).put(" gamma");
      const std::size_t at = (std::size_t)((i * K + j) * q);
      for (int c = 0; c < q; ++c) out.put(' ').exact(gamma[at + (std::size_t)c]);
      out.put(" se");
      for (int c = 0; c < q; ++c) out.put(' ').shortest(se(a + at + (std::size_t)c));
      out.put("\n");
    }
  }
  // Moves past the transition block, whose size depends on q, to the first coefficient.
  a += q == 0 ? pi.size() : gamma.size();
  const std::size_t var_at = a + coef.size();
  for (int k = 0; k < K; ++k) {
    out.put("# state ").integer(k).put(" coef");
    for (int c = 0; c < p; ++c) out.put(' ').exact(coef[(std::size_t)(k * p + c)]);
    out.put(" se");
    for (int c = 0; c < p; ++c) out.put(' ').shortest(se(a + (std::size_t)(k * p + c)));
    if (o.family == ORVANET_GAUSSIAN)
      out.put(" variance ").exact(var[(std::size_t)k]).put(" se ").shortest(se(var_at + (std::size_t)k));
    out.put("\n");
  }
}

}  // namespace orvanet_cli
