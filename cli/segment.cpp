// segment.cpp - `orvanet segment`: reads a column, fits a chain to it with the
// models library, decodes each sequence and writes what was found.
//
// Contents: Model (the fitted model's arrays), library_failure (a library
// status as a message), the fit, the decoding of every sequence on
// --threads threads (Viterbi on the log-likelihoods, or the most probable
// smoothed state, with the smoothed probabilities when they are needed;
// report_pass shows its progress), the standard errors of --standard-errors
// (StandardErrors, orvanet_covariance_options with --start), the model lines (with their '# se'
// lines when asked), the plot's legend, segment (the whole run: segment table on standard
// output, with each segment's mean as segment_mean.h prints it, over its
// values that are not missing (NA when none is), and, with a time column,
// its first and last times; posteriors table; plot),
// run_segment (with the progress line and
// --timings). With --exog or --exog-tvtp the fit, decoding and model lines
// are those of segment_regression.cpp.
//
// The order keeps failed runs from leaving files behind: the input is read
// and checked first; only then are the temporary files of --posteriors and
// --plot created (so that an unwritable path fails before the fit); they are
// filled while decoding, standard output is written, and the files are
// renamed into place last.
#include "segment.h"
#include "segment_regression.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "covariance_options.h"
#include "errors.h"
#include "orvanet_models.h"
#include "output_file.h"
#include "progress.h"
#include "segment_mean.h"
#include "svg_plot.h"
#include "table_reader.h"

#ifndef ORVANET_VERSION
#define ORVANET_VERSION "unknown"
#endif

namespace orvanet_cli {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The model and the arrays it points into.
struct Model {
  std::vector<double> init, pi, params;
  orvanet_model m{};

  Model(int family, int K, int dim)
      : init((std::size_t)K),
        pi((std::size_t)K * (std::size_t)K),
        params((std::size_t)orvanet_params_size(family, K, dim)) {
    m.family = family;
    m.K = K;
    m.dim = dim;
    m.init = init.data();
    m.pi = pi.data();
    m.params = params.data();
  }
};

// A run of one decoded state within a sequence; positions from 1, inclusive.
struct Segment {
  std::int32_t sequence;
  std::int64_t start, end;
  std::int64_t first;  // the index of its first value in the table
  int state;
  std::string mean;    // as printed (see segment_mean.h); NA when every value is missing
};

// Turns a failed library call into a CliError: a lack of memory exits with
// 1; anything else is a property of the data, reported at the line of the
// position the library names (`where`, counted from `first`) when its
// status concerns a position. The others (an argument out of range, a
// spread whose variance overflows) name only the file.
[[noreturn]] void library_failure(const Table &table, const char *step, int status,
                                  std::int64_t where, std::int64_t first) {
  const std::string text = orvanet_status_text(status);
  if (status == ORVANET_ERR_NO_MEMORY)
    io_failure(std::string("not enough memory to ") + step + " " +
               std::to_string(table.positions()) + " positions");
  const std::int64_t at = first + where;
  const bool positional = status >= ORVANET_ERR_ZERO_NORMALISER && status <= ORVANET_ERR_DATA;
  if (positional && where >= 0 && at < (std::int64_t)table.lines.size())
    bad_input(table.at(table.lines[(std::size_t)at]) + ": cannot " + step + " here: " + text);
  bad_input(table.source + ": cannot " + step + ": " + text);
}

std::string count_of(std::int64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct FitResult {
  std::vector<double> history;
  std::int32_t n_history = 0;
  std::int32_t converged = 0;
  double loglik = 0.0;  // the log-likelihood of the fitted model
};

FitResult fit(const SegmentOptions &o, const Table &table, Model &model, Progress &progress) {
  FitResult r;
  r.history.resize((std::size_t)o.max_iter + 1);
  orvanet_fit_options fo{};
  fo.n_init = o.restarts;
  fo.n_iter = o.max_iter;
  fo.tol = o.tol;
  fo.seed = o.seed;
  fo.var_floor = -1.0;  // the library's default floor
  fo.progress = report_fit;  // the progress line shows the restart and iteration
  fo.progress_data = &progress;
  fo.n_threads = o.threads;
  fo.start = o.start;
  fo.stickiness = o.stickiness;
  // The emission priors: the same number for every state and dimension.
  const std::size_t kd = (std::size_t)model.m.K * (std::size_t)model.m.dim;
  std::vector<double> priors(o.gaussian_prior() || o.poisson_prior() ? 6 * kd : 0);
  if (o.gaussian_prior()) {
    const double values[4] = {o.means_prior, o.means_weight, o.variances_prior, o.variances_weight};
    for (std::size_t j = 0; j < 4; ++j) std::fill(priors.begin() + j * kd, priors.begin() + (j + 1) * kd, values[j]);
    fo.means_prior = priors.data();
    fo.means_weight = priors.data() + kd;
    fo.covars_prior = priors.data() + 2 * kd;
    fo.covars_weight = priors.data() + 3 * kd;
  } else if (o.poisson_prior()) {
    std::fill(priors.begin(), priors.begin() + kd, o.rates_prior);
    std::fill(priors.begin() + kd, priors.begin() + 2 * kd, o.rates_weight);
    fo.lambdas_prior = priors.data();
    fo.lambdas_weight = priors.data() + kd;
  }
  std::int64_t where = -1;
  const int status =
      orvanet_fit(&model.m, (std::int32_t)table.lengths.size(), table.lengths.data(),
                  table.values.data(), &fo, r.history.data(), &r.n_history, &r.converged, &where);
  if (status != ORVANET_OK) library_failure(table, "fit the model", status, where, 0);
  r.loglik = r.history[(std::size_t)r.n_history - 1];
  if (o.stickiness != 0.0 || o.gaussian_prior() || o.poisson_prior()) {
    // A MAP fit's history is the log-posterior: the log-likelihood is the
    // score of the fitted model, the sequences' E-steps added in order.
    const std::int32_t n_seq = (std::int32_t)table.lengths.size();
    const std::size_t ns = (std::size_t)orvanet_stats_size(model.m.family, model.m.K, model.m.dim);
    std::vector<double> stats(ns * (std::size_t)n_seq), acc(ns, 0.0);
    std::int32_t failed = -1;
    const int scored = orvanet_estep_many_threads(&model.m, n_seq, table.lengths.data(), table.values.data(),
                                                  stats.data(), &where, &failed, o.threads);
    if (scored != ORVANET_OK) library_failure(table, "score the model", scored, where, 0);
    for (std::int32_t s = 0; s < n_seq; ++s) orvanet_stats_add((std::int64_t)ns, acc.data(), stats.data() + ns * s);
    r.loglik = acc[0];
  }
  return r;
}

// The decoding's progress callback: the share done of the current pass.
int report_pass(void *data, const orvanet_progress *p) {
  Progress &progress = *static_cast<Progress *>(data);
  if (p->total > 0) {
    progress.fraction((double)p->done / (double)p->total);
    // Smoothing passes over each position twice (filtering, then smoothing).
    progress.count(p->stage == ORVANET_STAGE_SMOOTH ? p->done / 2 : p->done);
  }
  return 0;
}

// Every sequence decoded, on o.threads threads: the path of each position
// (Viterbi on the log-likelihoods, or the most probable smoothed state) and,
// when asked, the smoothed probabilities (n x K), the sequences end to end.
struct Decoded {
  std::vector<std::int32_t> path;
  std::vector<double> smoothed;
};

Decoded decode(const SegmentOptions &o, const Table &table, const Model &model, bool need_smoothed,
               Progress &progress) {
  const int K = model.m.K;
  const std::int64_t n = table.positions();
  const std::int32_t n_seq = (std::int32_t)table.lengths.size();
  const bool viterbi = o.decode == Decode::viterbi;
  const orvanet_monitor monitor{report_pass, &progress};
  Decoded d;
  d.path.resize((std::size_t)n);
  std::int64_t where = -1;
  if (need_smoothed) {
    progress.step(viterbi ? "smoothing" : "decoding", "positions");
    d.smoothed.resize((std::size_t)n * (std::size_t)K);
    const int status = orvanet_smooth_many(&model.m, n_seq, table.lengths.data(), table.values.data(),
                                           nullptr, nullptr, d.smoothed.data(), nullptr, nullptr,
                                           nullptr, o.threads, &where, nullptr, &monitor);
    if (status != ORVANET_OK) library_failure(table, "smooth", status, where, 0);
  }
  if (viterbi) {
    progress.step("decoding", "positions");
    const int status = orvanet_viterbi_many(&model.m, n_seq, table.lengths.data(), table.values.data(),
                                            d.path.data(), nullptr, o.threads, &where, nullptr, &monitor);
    if (status != ORVANET_OK) library_failure(table, "decode", status, where, 0);
  } else {
    // The most probable smoothed state, the lowest on a tie.
    for (std::int64_t t = 0; t < n; ++t) {
      const double *row = d.smoothed.data() + (std::size_t)t * (std::size_t)K;
      int best = 0;
      for (int j = 1; j < K; ++j)
        if (row[j] > row[best]) best = j;
      d.path[(std::size_t)t] = best;
    }
  }
  return d;
}

// The standard errors of the natural parameters (init, pi, params, in the
// library's order; NaN at the boundary), when --standard-errors asks.
struct StandardErrors {
  std::vector<double> se;
  bool boundary = false;  // some vector is on the boundary
  bool singular = false;  // the information is not positive definite: every se NaN
  bool stationary = false;  // init is pi's stationary distribution (--start stationary)
};

StandardErrors standard_errors(const SegmentOptions &o, const Table &table, const Model &model,
                               Progress &progress) {
  progress.step("standard errors");
  const std::size_t q = (std::size_t)orvanet_natural_size(model.m.family, model.m.K, model.m.dim);
  std::vector<double> cov(q * q);
  std::vector<std::int32_t> flags(q);
  std::int64_t where = -1;
  // The fit's start: under the stationary start init is a function of pi
  // (its standard errors by the delta method). The stickiness is a prior,
  // which the likelihood's information leaves out.
  orvanet_fit_options fo{};
  fo.start = o.start;
  const int status = orvanet_covariance_options(&model.m, &fo, (std::int32_t)table.lengths.size(),
                                                table.lengths.data(), table.values.data(), o.threads, cov.data(),
                                                flags.data(), nullptr, &where, nullptr);
  StandardErrors r;
  if (status == ORVANET_ERR_INFORMATION) {
    r.singular = true;
  } else if (status != ORVANET_OK) {
    library_failure(table, "compute the standard errors", status, where, 0);
  }
  r.se.resize(q);
  for (std::size_t a = 0; a < q; ++a) {
    r.se[a] = std::sqrt(cov[a * q + a]);
    if (flags[a] & ORVANET_SE_BOUNDARY) r.boundary = true;
    if (flags[a] & ORVANET_SE_STATIONARY) r.stationary = true;
  }
  return r;
}

// A standard error as the model lines print it: NA where there is none.
void put_se(TextSink &out, double v) {
  out.put(' ');
  if (std::isnan(v))
    out.put("NA");
  else
    out.exact(v);
}

void model_lines(TextSink &out, const SegmentOptions &o, const Table &table, const Model &model,
                 const FitResult &fit, const StandardErrors *se, const RegressionRun *regression) {
  const int K = model.m.K;
  out.put("# orvanet segment " ORVANET_VERSION "\n");
  out.put("# input ").put(table.source).put("\n");
  out.put("# column ").put(table.column_name).put("\n");
  if (!table.sequence_column_name.empty())
    out.put("# sequence-column ").put(table.sequence_column_name).put("\n");
  if (table.has_time()) out.put("# time-column ").put(table.time_column_name).put("\n");
  out.put("# family ").put(family_name(o.family)).put("\n");
  if (is_gaussian_family(o.family) && o.family != ORVANET_GAUSSIAN)
    out.put("# covariance ").put(covariance_name(o.family)).put("\n");
  if (o.n_mix != 1) out.put("# n-mix ").integer(o.n_mix).put("\n");
  out.put("# states ").integer(K).put("\n");
  if (o.family == ORVANET_CATEGORICAL) out.put("# symbols ").integer(model.m.dim).put("\n");
  out.put("# positions ").integer(table.positions()).put("\n");
  out.put("# missing ").integer(table.missing).put("\n");
  out.put("# sequences ").integer((std::int64_t)table.lengths.size()).put("\n");
  out.put("# restarts ").integer(o.restarts).put("\n");
  out.put("# max-iter ").integer(o.max_iter).put("\n");
  out.put("# tol ").exact(o.tol).put("\n");
  out.put("# seed ").put(std::to_string(o.seed)).put("\n");
  // The chain's options, when they are not the defaults.
  if (o.start == ORVANET_START_STATIONARY) out.put("# start stationary\n");
  if (o.stickiness != 0.0) out.put("# stickiness ").exact(o.stickiness).put("\n");
  if (o.gaussian_prior()) {
    out.put("# means-prior ").exact(o.means_prior).put(" means-weight ").exact(o.means_weight);
    out.put(" variances-prior ").exact(o.variances_prior).put(" variances-weight ").exact(o.variances_weight);
    out.put("\n");
  }
  if (o.poisson_prior())
    out.put("# rates-prior ").exact(o.rates_prior).put(" rates-weight ").exact(o.rates_weight).put("\n");
  out.put("# decode ").put(o.decode == Decode::viterbi ? "viterbi" : "posterior").put("\n");
  out.put("# iterations ").integer(fit.n_history - 1).put("\n");
  out.put("# converged ").put(fit.converged ? "yes" : "no").put("\n");
  if (regression != nullptr) return regression->model_lines(out, o);  // segment_regression.cpp
  out.put("# loglik ").exact(fit.loglik).put("\n");
  out.put("# init");
  for (int k = 0; k < K; ++k) out.put(' ').exact(model.init[(std::size_t)k]);
  out.put("\n");
  if (se) {
    out.put("# se init");
    for (int k = 0; k < K; ++k) put_se(out, se->se[(std::size_t)k]);
    out.put("\n");
  }
  for (int i = 0; i < K; ++i) {
    out.put("# transition ").integer(i);
    for (int j = 0; j < K; ++j) out.put(' ').exact(model.pi[(std::size_t)(i * K + j)]);
    out.put("\n");
    if (se) {
      out.put("# se transition ").integer(i);
      for (int j = 0; j < K; ++j) put_se(out, se->se[(std::size_t)(K + i * K + j)]);
      out.put("\n");
    }
  }
  const double *p = model.params.data();
  for (int k = 0; k < K; ++k) {
    out.put("# state ").integer(k);
    if (is_gaussian_family(o.family)) {
      write_state_params(out, model.m, k);
    } else if (o.family == ORVANET_POISSON) {
      out.put(" rate ").exact(p[k]);
    } else if (o.family == ORVANET_NEGBIN) {
      out.put(" mean ").exact(p[k]).put(" dispersion ").exact(p[K + k]);
    } else if (o.family == ORVANET_GAMMA) {
      out.put(" shape ").exact(p[k]).put(" rate ").exact(p[K + k]);
    } else {
      out.put(" probs");
      for (int s = 0; s < model.m.dim; ++s) out.put(' ').exact(p[k * model.m.dim + s]);
    }
    out.put("\n");
    if (se) {
      const double *e = se->se.data() + K + K * K;
      out.put("# se state ").integer(k);
      if (o.family == ORVANET_GAUSSIAN) {  // means (K x d), then variances (K x d)
        const int d = model.m.dim;
        out.put(" mean");
        for (int q = 0; q < d; ++q) put_se(out, e[k * d + q]);
        out.put(" variance");
        for (int q = 0; q < d; ++q) put_se(out, e[K * d + k * d + q]);
      } else if (o.family == ORVANET_GAUSSIAN_SPHERICAL) {  // rows [means (d), variance]
        const int d = model.m.dim;
        out.put(" mean");
        for (int q = 0; q < d; ++q) put_se(out, e[k * (d + 1) + q]);
        out.put(" variance");
        put_se(out, e[k * (d + 1) + d]);
      } else if (o.family == ORVANET_POISSON) {
        out.put(" rate");
        put_se(out, e[k]);
      } else if (o.family == ORVANET_NEGBIN || o.family == ORVANET_GAMMA) {
        out.put(o.family == ORVANET_NEGBIN ? " mean" : " shape");
        put_se(out, e[k]);
        out.put(o.family == ORVANET_NEGBIN ? " dispersion" : " rate");
        put_se(out, e[K + k]);
      } else {
        out.put(" probs");
        for (int s = 0; s < model.m.dim; ++s) put_se(out, e[k * model.m.dim + s]);
      }
      out.put("\n");
    }
  }
  if (se && se->singular)
    out.put("# se note: the observed information is not positive definite, so there are no "
            "standard errors (a state may be empty, or the fit not at a maximum)\n");
  else if (se && se->boundary)
    out.put("# se note: NA for a parameter on the boundary (a probability vector with a "
            "probability of 0 or 1, or init from one sequence; a rate or mean of 0, a dispersion "
            "or shape at its bound), held fixed\n");
  if (se && se->stationary && !se->singular)
    out.put("# se note: init is the stationary distribution of the transitions (--start "
            "stationary), its standard errors from theirs by the delta method\n");
}

std::vector<SvgPlot::StateInfo> plot_states(int family, const Model &model) {
  const int K = model.m.K;
  std::vector<SvgPlot::StateInfo> states((std::size_t)K);
  char text[96];
  for (int k = 0; k < K; ++k) {
    const double *p = model.params.data();
    if (is_gaussian_family(family)) {
      double mean = 0.0, variance = 0.0;
      state_moments(model.m, k, 0, &mean, &variance);  // the plot's column, the first
      std::snprintf(text, sizeof text, "mean %.4g, sd %.3g", mean, std::sqrt(variance));
      states[(std::size_t)k] = {text, mean};
    } else if (family == ORVANET_POISSON) {
      std::snprintf(text, sizeof text, "rate %.4g", p[k]);
      states[(std::size_t)k] = {text, p[k]};
    } else if (family == ORVANET_NEGBIN) {
      std::snprintf(text, sizeof text, "mean %.4g, dispersion %.3g", p[k], p[K + k]);
      states[(std::size_t)k] = {text, p[k]};
    } else if (family == ORVANET_GAMMA) {
      std::snprintf(text, sizeof text, "mean %.4g, shape %.3g", p[k] / p[K + k], p[k]);
      states[(std::size_t)k] = {text, p[k] / p[K + k]};
    } else {
      states[(std::size_t)k] = {"", NAN};
    }
  }
  return states;
}

struct Timings {
  double read = 0, fit = 0, decode = 0, write = 0;
  std::int64_t lines = 0, bytes = 0;
  int iterations = 0;
};

void segment(const SegmentOptions &o, Progress &progress, Timings &timings) {
  const Clock::time_point t0 = Clock::now();

  const ValueKind kind = o.family == ORVANET_POISSON || o.family == ORVANET_NEGBIN ? ValueKind::count
                         : o.family == ORVANET_CATEGORICAL                       ? ValueKind::symbol
                         : o.family == ORVANET_GAMMA                             ? ValueKind::positive
                         : o.family == ORVANET_BERNOULLI                         ? ValueKind::mark
                                                                                 : ValueKind::real;
  check_output_paths(o);
  const Table table = read_table(o, kind, progress);
  const std::int64_t n = table.positions();
  const int w = table.width;
  const int K = o.states;
  if (n < K)
    bad_input(table.at(table.line_count) + ": " +
              count_of(n, "position is", "positions are") + " too few for " +
              count_of(K, "state", "states"));
  timings.read = seconds_since(t0);
  timings.lines = table.line_count;
  timings.bytes = table.bytes;

  // The input is good: from here on files may be made.
  std::unique_ptr<PendingFile> posteriors_file, plot_file;
  if (!o.posteriors.empty()) posteriors_file = std::make_unique<PendingFile>(o.posteriors);
  if (!o.plot.empty()) plot_file = std::make_unique<PendingFile>(o.plot);

  const Clock::time_point t1 = Clock::now();
  progress.step("fitting " + count_of(K, "state", "states") + " to " +
                count_of(n, "position", "positions"));
  const int dim = o.family == ORVANET_CATEGORICAL ? table.n_symbols
                  : o.family == ORVANET_BERNOULLI  ? w
                                                   : library_dim(o.family, o.n_mix, w);
  Model model(o.family, K, dim);
  // With --exog or --exog-tvtp, a Markov-switching regression (segment_regression.cpp),
  // whose model lines carry their standard errors.
  std::unique_ptr<RegressionRun> regression;
  if (!o.exog.empty() || !o.exog_tvtp.empty())
    regression = std::make_unique<RegressionRun>(fit_regression(o, table, progress));
  const FitResult fitted = regression ? FitResult{regression->history, regression->n_history,
                                                  regression->converged}
                                      : fit(o, table, model, progress);
  const StandardErrors errors =
      o.standard_errors && !regression ? standard_errors(o, table, model, progress) : StandardErrors{};
  timings.fit = seconds_since(t1);
  timings.iterations = fitted.n_history - 1;

  const Clock::time_point t2 = Clock::now();
  const bool need_smoothed = o.decode == Decode::posterior || posteriors_file || plot_file;
  Decoded decoded;
  if (regression)
    regression->decode(o, table, need_smoothed, decoded.path, decoded.smoothed);
  else
    decoded = decode(o, table, model, need_smoothed, progress);
  std::unique_ptr<TextSink> posteriors;
  if (posteriors_file) {
    posteriors = std::make_unique<TextSink>(posteriors_file->fd(), "'" + o.posteriors + "'");
    if (!table.sequence_column_name.empty()) posteriors->put("sequence\t");
    posteriors->put(table.has_time() ? "position\ttime\tstate" : "position\tstate");
    for (int j = 0; j < K; ++j) posteriors->put("\tp_").integer(j);
    posteriors->put('\n');
  }
  std::unique_ptr<SvgPlot> plot;
  // With several columns the plot draws the first.
  std::vector<double> first_column;
  if (plot_file && w > 1) {
    first_column.resize((std::size_t)n);
    for (std::int64_t t = 0; t < n; ++t) first_column[(std::size_t)t] = table.values[(std::size_t)(t * w)];
  }
  if (plot_file) plot = std::make_unique<SvgPlot>(w > 1 ? first_column.data() : table.values.data(), n, K);

  std::vector<Segment> segments;
  std::int64_t first = 0;
  for (std::size_t s = 0; s < table.lengths.size(); ++s) {
    const std::int32_t len = table.lengths[s];
    const std::int32_t *path = decoded.path.data() + first;
    const double *smoothed =
        need_smoothed ? decoded.smoothed.data() + (std::size_t)first * (std::size_t)K : nullptr;
    const double *x = table.values.data() + (std::size_t)first * (std::size_t)w;
    for (std::int32_t t = 0; t < len;) {
      std::int32_t u = t;
      while (u < len && path[u] == path[t]) ++u;
      // Each column's mean over the segment, joined by commas; missing
      // values are left out.
      std::string means;
      for (int q = 0; q < w; ++q) {
        MeanAccumulator mean;
        for (std::int32_t i = t; i < u; ++i) {
          const double v = x[(std::size_t)i * (std::size_t)w + (std::size_t)q];
          if (!std::isnan(v)) mean.add(v);
        }
        means += (q ? "," : "") + (mean.empty() ? std::string("NA") : mean.text());
      }
      segments.push_back({(std::int32_t)s, (std::int64_t)t + 1, (std::int64_t)u, first + t, path[t], means});
      t = u;
    }
    if (posteriors) {
      for (std::int32_t t = 0; t < len; ++t) {
        if (!table.sequence_column_name.empty()) posteriors->put(table.sequences[s]).put('\t');
        posteriors->integer((std::int64_t)t + 1).put('\t');
        if (table.has_time()) posteriors->put(table.time((std::size_t)(first + t))).put('\t');
        posteriors->integer(path[t]);
        const double *row = smoothed + (std::size_t)t * (std::size_t)K;
        for (int j = 0; j < K; ++j) posteriors->put('\t').shortest(row[j]);
        posteriors->put('\n');
      }
    }
    if (plot) {
      if (table.lengths.size() > 1) plot->begin_sequence(table.sequences[s]);
      for (std::int32_t t = 0; t < len; ++t) plot->add(path[t], smoothed + (std::size_t)t * (std::size_t)K);
    }
    first += len;
  }
  timings.decode = seconds_since(t2);

  const Clock::time_point t3 = Clock::now();
  progress.step("writing");
  if (posteriors) posteriors->flush();
  if (plot) {
    TextSink svg(plot_file->fd(), "'" + o.plot + "'");
    std::string title = table.source + ", " + table.column_name + ": " +
                        count_of(n, "position", "positions");
    if (table.missing > 0) title += " (" + std::to_string(table.missing) + " missing)";
    if (table.lengths.size() > 1)
      title += " in " + count_of((std::int64_t)table.lengths.size(), "sequence", "sequences");
    title += o.decode == Decode::viterbi ? ", coloured by the most probable path"
                                         : ", coloured by the most probable state";
    std::function<std::string(std::int64_t)> label;
    if (table.has_time())
      label = [&table](std::int64_t i) { return std::string(table.time((std::size_t)i)); };
    std::vector<SvgPlot::StateInfo> states = plot_states(o.family, model);
    if (regression)
      for (int k = 0; k < K; ++k) {
        const double c = regression->coef[(std::size_t)(k * regression->p)];
        states[(std::size_t)k] = {"intercept " + std::to_string(c), c};
      }
    plot->write(svg, title, table.column_name, states,
                table.has_time() ? table.time_column_name : std::string(), label);
    svg.flush();
  }

  TextSink out(1, "standard output");
  model_lines(out, o, table, model, fitted, o.standard_errors && !regression ? &errors : nullptr,
              regression.get());
  const bool with_sequence = !table.sequence_column_name.empty();
  if (with_sequence) out.put("sequence\t");
  const bool with_time = table.has_time();
  out.put(with_time ? "start\tend\tstart_time\tend_time\tlength\tstate\tmean\n"
                    : "start\tend\tlength\tstate\tmean\n");
  for (const Segment &seg : segments) {
    if (with_sequence) out.put(table.sequences[(std::size_t)seg.sequence]).put('\t');
    out.integer(seg.start).put('\t').integer(seg.end).put('\t');
    if (with_time) {
      out.put(table.time((std::size_t)seg.first)).put('\t');
      out.put(table.time((std::size_t)(seg.first + seg.end - seg.start))).put('\t');
    }
    out.integer(seg.end - seg.start + 1).put('\t').integer(seg.state).put('\t');
    out.put(seg.mean).put('\n');
  }
  out.flush();

  if (posteriors_file) posteriors_file->commit();
  if (plot_file) plot_file->commit();
  timings.write = seconds_since(t3);
}

}  // namespace

int run_segment(const SegmentOptions &o) {
  if (o.family == kFamilyAr) return run_segment_ar(o);  // segment_ar.cpp
  const Clock::time_point start = Clock::now();
  Timings timings;
  {
    Progress progress(::isatty(2) == 1);
    segment(o, progress, timings);
  }  // the progress line is gone before anything else is printed
  if (o.timings)
    std::fprintf(stderr,
                 "orvanet: timings: read %.3f s (%lld lines, %.1f MB), fit %.3f s "
                 "(%d iterations), decode %.3f s, write %.3f s, total %.3f s\n",
                 timings.read, (long long)timings.lines, (double)timings.bytes / 1e6,
                 timings.fit, timings.iterations, timings.decode, timings.write,
                 seconds_since(start));
  return exit_ok;
}

}  // namespace orvanet_cli
