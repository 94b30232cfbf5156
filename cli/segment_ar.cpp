// segment_ar.cpp - `orvanet segment --family ar`: Hamilton's Markov-switching
// autoregression of one column, fitted, decoded and reported with the models
// library's section 10.
//
// Contents: ArModel (the fitted model's arrays), ar_failure (a library
// status as a message), put_se, run_segment_ar (the whole run: the model
// lines, with --standard-errors their '# se' lines from
// orvanet_ar_covariance, the segment table on standard output, the
// posteriors table and the plot); read_tvtp (the --exog-tvtp columns,
// after a constant, as the transitions' covariates).
//
// The first --order values are conditioned on: they belong to no segment,
// the posteriors start after them, and the model lines say how many there
// are (# conditioned P). The series takes no gaps and is one sequence. As in
// the other families, the input is read and checked before any file is
// made, and the files are renamed into place last.
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "orvanet_models.h"
#include "output_file.h"
#include "progress.h"
#include "segment.h"
#include "segment_mean.h"
#include "svg_plot.h"
#include "table_reader.h"

#ifndef ORVANET_VERSION
#define ORVANET_VERSION "unknown"
#endif

namespace orvanet_cli {

namespace {

struct ArModel {
  std::vector<double> init, pi, mu, phi, sigma2, gamma, z;
  orvanet_ar_model m{};
  ArModel(const SegmentOptions &o, int order)
      : init((std::size_t)o.states), pi((std::size_t)o.states * (std::size_t)o.states),
        mu((std::size_t)o.states), phi((std::size_t)o.states * (std::size_t)(order > 0 ? order : 1)),
        sigma2((std::size_t)o.states) {
    m.K = o.states;
    m.order = order;
    m.switching_ar = o.switching_ar ? 1 : 0;
    m.switching_variance = o.switching_variance ? 1 : 0;
    m.start = ORVANET_AR_START_STATIONARY;
    m.init = init.data();
    m.pi = pi.data();
    m.mu = mu.data();
    m.phi = phi.data();
    m.sigma2 = sigma2.data();
  }
};

// The --exog-tvtp columns, after a constant, as the n x q covariates of
// the model (names: const and the columns'); every value must be there.
void read_tvtp(const SegmentOptions &o, const Table &table, Progress &progress, ArModel &model,
               std::vector<std::string> &names) {
  if (o.exog_tvtp.empty()) return;
  if (o.input == "-") bad_input("--exog-tvtp reads the input once per column: give a file, not standard input");
  if (o.exog_tvtp.size() > 63) bad_input("--exog-tvtp: at most 63 columns");
  const std::size_t n = table.values.size(), q = 1 + o.exog_tvtp.size(), K = (std::size_t)o.states;
  model.z.assign(n * q, 1.0);
  names.push_back("const");
  for (std::size_t c = 0; c < o.exog_tvtp.size(); ++c) {
    SegmentOptions one = o;
    one.column = o.exog_tvtp[c];
    const Table col = read_table(one, ValueKind::real, progress);
    names.push_back(col.column_name);
    for (std::size_t t = 0; t < n; ++t) {
      if (!std::isfinite(col.values[t]))
        bad_input(col.at(col.lines[t]) + ": " + col.column_name + " is missing; --exog-tvtp takes no gaps");
      model.z[t * q + c + 1] = col.values[t];
    }
  }
  model.gamma.assign(K * K * q, 0.0);
  model.m.q = (std::int32_t)q;
  model.m.gamma = model.gamma.data();
  model.m.exog_tvtp = model.z.data();
}

[[noreturn]] void ar_failure(const Table &table, const char *step, int status, std::int64_t where) {
  const std::string text = orvanet_status_text(status);
  if (status == ORVANET_ERR_NO_MEMORY)
    io_failure(std::string("not enough memory to ") + step + " " + std::to_string(table.values.size()) +
               " positions");
  const bool positional = status >= ORVANET_ERR_ZERO_NORMALISER && status <= ORVANET_ERR_DATA;
  if (status == ORVANET_ERR_COVARIATE) bad_input(table.source + ": cannot " + step + ": " + text + " (--exog-tvtp)");
  if (positional && where >= 0 && where < (std::int64_t)table.lines.size())
    bad_input(table.at(table.lines[(std::size_t)where]) + ": cannot " + step + " here: " + text);
  bad_input(table.source + ": cannot " + step + ": " + text);
}

std::string yes_no(bool v) { return v ? "yes" : "no"; }

// A standard error as the model lines print it: NA when there is none.
void put_se(TextSink &out, double v) {
  out.put(' ');
  if (std::isfinite(v) && v >= 0.0) out.exact(std::sqrt(v));
  else out.put("NA");
}

}  // namespace

int run_segment_ar(const SegmentOptions &o) {
  const int order = o.order < 0 ? 4 : o.order;
  const int K = o.states;
  if (orvanet_ar_tuple_states(K, order) < 0)
    bad_input("--states " + std::to_string(K) + " and --order " + std::to_string(order) + " make " +
              std::to_string(K) + "^" + std::to_string(order + 1) + " states of the chain of the last " +
              "order + 1 states, more than the library's " + std::to_string(ORVANET_AR_MAX_TUPLE) +
              " (see orvanet segment --help)");
  if (!o.exog.empty()) bad_input("--exog is not an option of --family ar (its transitions take --exog-tvtp)");
  Progress progress(::isatty(2) == 1);
  check_output_paths(o);
  const Table table = read_table(o, ValueKind::real, progress);
  if (table.lengths.size() > 1)
    bad_input(table.source + ": --family ar fits one series; --sequence-column found " +
              std::to_string(table.lengths.size()) + " sequences");
  const std::int64_t n = (std::int64_t)table.values.size();
  for (std::int64_t i = 0; i < n; ++i)
    if (std::isnan(table.values[(std::size_t)i]))
      bad_input(table.at(table.lines[(std::size_t)i]) + ": a missing value; --family ar takes no gaps");
  if (n <= order)
    bad_input(table.at(table.line_count) + ": " + std::to_string(n) + " values are too few for --order " +
              std::to_string(order) + " (more than the order are needed)");

  ArModel model(o, order);
  std::vector<std::string> tvtp_names;
  read_tvtp(o, table, progress, model, tvtp_names);
  const int q = model.m.q;

  std::unique_ptr<PendingFile> posteriors_file, plot_file;
  if (!o.posteriors.empty()) posteriors_file = std::make_unique<PendingFile>(o.posteriors);
  if (!o.plot.empty()) plot_file = std::make_unique<PendingFile>(o.plot);

  progress.step("fitting " + std::to_string(K) + " states of an autoregression of order " +
                std::to_string(order));
  orvanet_ar_fit_options fo{};
  fo.n_init = o.restarts;
  fo.n_iter = o.max_iter;
  fo.tol = o.tol;
  fo.seed = o.seed;
  fo.var_floor = -1.0;
  fo.newton_iter = 50;
  fo.grad_tol = 1e-6;
  std::vector<double> history((std::size_t)o.max_iter + 51);
  std::int32_t n_history = 0, converged = 0;
  std::int64_t where = -1;
  int status = orvanet_ar_fit(&model.m, (std::int32_t)n, table.values.data(), &fo, history.data(), &n_history,
                              &converged, &where);
  if (status != ORVANET_OK) ar_failure(table, "fit the model", status, where);

  // --standard-errors: the covariance of theta and of the durations; none
  // (NaN) when the information is not positive definite or the fit sits on
  // the boundary.
  const std::int32_t P = orvanet_ar_model_n_params(&model.m);
  std::vector<double> durations((std::size_t)K);
  status = orvanet_ar_durations(&model.m, (std::int32_t)n, durations.data(), &where);
  if (status != ORVANET_OK) ar_failure(table, "compute the durations", status, where);
  std::vector<double> cov((std::size_t)P * (std::size_t)P, NAN), dcov((std::size_t)K * (std::size_t)K, NAN);
  bool no_cov = false;
  if (o.standard_errors) {
    progress.step("standard errors");
    status = orvanet_ar_covariance(&model.m, (std::int32_t)n, table.values.data(), cov.data(), dcov.data(), &where);
    if (status == ORVANET_ERR_NO_MEMORY) ar_failure(table, "compute the standard errors", status, where);
    if (status != ORVANET_OK) {
      no_cov = true;
      std::fill(cov.begin(), cov.end(), NAN);
      std::fill(dcov.begin(), dcov.end(), NAN);
    }
  }
  auto var_of = [&](std::int32_t i) { return cov[(std::size_t)i * (std::size_t)P + (std::size_t)i]; };

  progress.step("decoding", "positions");
  std::vector<double> smoothed((std::size_t)n * (std::size_t)K);
  double loglik = 0.0;
  status = orvanet_ar_smooth(&model.m, (std::int32_t)n, table.values.data(), nullptr, smoothed.data(), &loglik,
                             &where);
  if (status != ORVANET_OK) ar_failure(table, "smooth", status, where);
  std::vector<std::int32_t> path((std::size_t)n);
  if (o.decode == Decode::viterbi) {
    status = orvanet_ar_viterbi(&model.m, (std::int32_t)n, table.values.data(), path.data(), nullptr, &where);
    if (status != ORVANET_OK) ar_failure(table, "decode", status, where);
  } else {
    for (std::int64_t t = order; t < n; ++t) {
      const double *row = smoothed.data() + (std::size_t)t * (std::size_t)K;
      int best = 0;
      for (int j = 1; j < K; ++j)
        if (row[j] > row[best]) best = j;
      path[(std::size_t)t] = best;
    }
  }

  progress.step("writing");
  if (posteriors_file) {
    TextSink post(posteriors_file->fd(), "'" + o.posteriors + "'");
    post.put(table.has_time() ? "position\ttime\tstate" : "position\tstate");
    for (int j = 0; j < K; ++j) post.put("\tp_").integer(j);
    post.put('\n');
    for (std::int64_t t = order; t < n; ++t) {
      post.integer(t + 1).put('\t');
      if (table.has_time()) post.put(table.time((std::size_t)t)).put('\t');
      post.integer(path[(std::size_t)t]);
      for (int j = 0; j < K; ++j) post.put('\t').shortest(smoothed[(std::size_t)t * (std::size_t)K + (std::size_t)j]);
      post.put('\n');
    }
    post.flush();
  }
  if (plot_file) {
    SvgPlot plot(table.values.data() + order, n - order, K);
    for (std::int64_t t = order; t < n; ++t)
      plot.add(path[(std::size_t)t], smoothed.data() + (std::size_t)t * (std::size_t)K);
    std::vector<SvgPlot::StateInfo> states((std::size_t)K);
    char text[96];
    for (int k = 0; k < K; ++k) {
      std::snprintf(text, sizeof text, "mean %.4g, sd %.3g", model.mu[(std::size_t)k],
                    std::sqrt(model.sigma2[(std::size_t)k]));
      states[(std::size_t)k] = {text, model.mu[(std::size_t)k]};
    }
    std::function<std::string(std::int64_t)> label;
    if (table.has_time())
      label = [&table, order](std::int64_t i) { return std::string(table.time((std::size_t)(i + order))); };
    else
      label = [order](std::int64_t i) { return std::to_string(i + order + 1); };
    TextSink svg(plot_file->fd(), "'" + o.plot + "'");
    plot.write(svg,
               table.source + ", " + table.column_name + ": " + std::to_string(n) +
                   " positions, an autoregression of order " + std::to_string(order) + " (the first " +
                   std::to_string(order) + " conditioned on), coloured by " +
                   (o.decode == Decode::viterbi ? "the most probable path" : "the most probable state"),
               table.column_name, states, table.has_time() ? table.time_column_name : std::string(), label);
    svg.flush();
  }

  TextSink out(1, "standard output");
  out.put("# orvanet segment " ORVANET_VERSION "\n");
  out.put("# input ").put(table.source).put("\n");
  out.put("# column ").put(table.column_name).put("\n");
  if (table.has_time()) out.put("# time-column ").put(table.time_column_name).put("\n");
  out.put("# family ar\n");
  out.put("# order ").integer(order).put("\n");
  out.put("# switching-ar ").put(yes_no(o.switching_ar)).put("\n");
  out.put("# switching-variance ").put(yes_no(o.switching_variance)).put("\n");
  out.put("# states ").integer(K).put("\n");
  out.put("# positions ").integer(n).put("\n");
  out.put("# conditioned ").integer(order).put("\n");
  out.put("# restarts ").integer(o.restarts).put("\n");
  out.put("# max-iter ").integer(o.max_iter).put("\n");
  out.put("# tol ").exact(o.tol).put("\n");
  out.put("# seed ").put(std::to_string(o.seed)).put("\n");
  out.put("# decode ").put(o.decode == Decode::viterbi ? "viterbi" : "posterior").put("\n");
  out.put("# iterations ").integer(n_history - 1).put("\n");
  out.put("# converged ").put(yes_no(converged != 0)).put("\n");
  out.put("# loglik ").exact(history[(std::size_t)n_history - 1]).put("\n");
  if (q > 0) {
    out.put("# transition-covariates");
    for (const std::string &name : tvtp_names) out.put(' ').put(name);
    out.put("\n");
  }
  out.put("# init");
  for (int k = 0; k < K; ++k) out.put(' ').exact(model.init[(std::size_t)k]);
  out.put("\n");
  // With --exog-tvtp: the logit coefficients of each move i -> j (theta's
  // entries in that order, q each), then the mean transition matrix over the
  // observations.
  std::int32_t at = 0;
  for (int i = 0; i < K && q > 0; ++i)
    for (int j = 0; j < K; ++j) {
      if (j == i) continue;
      out.put("# transition ").integer(i).put(' ').integer(j).put(" gamma");
      for (int c = 0; c < q; ++c) out.put(' ').exact(model.gamma[(std::size_t)((i * K + j) * q + c)]);
      out.put("\n");
      if (o.standard_errors) {
        out.put("# se transition ").integer(i).put(' ').integer(j).put(" gamma");
        for (int c = 0; c < q; ++c) put_se(out, var_of(at + c));
        out.put("\n");
      }
      at += q;
    }
  for (int i = 0; i < K && q > 0; ++i) {
    out.put("# mean-transition ").integer(i);
    for (int j = 0; j < K; ++j) out.put(' ').exact(model.pi[(std::size_t)(i * K + j)]);
    out.put("\n");
  }
  for (int i = 0; i < K && q == 0; ++i) {
    out.put("# transition ").integer(i);
    for (int j = 0; j < K; ++j) out.put(' ').exact(model.pi[(std::size_t)(i * K + j)]);
    out.put("\n");
    if (o.standard_errors) {
      // pi[i][j] is theta's entry j K + i for j < K - 1; the last column is
      // 1 minus the others, with the variance of their sum.
      out.put("# se transition ").integer(i);
      double last = 0.0;
      for (int j = 0; j + 1 < K; ++j) {
        put_se(out, var_of(j * K + i));
        for (int l = 0; l + 1 < K; ++l) last += cov[(std::size_t)(j * K + i) * (std::size_t)P + (std::size_t)(l * K + i)];
      }
      put_se(out, K > 1 ? last : NAN);
      out.put("\n");
    }
  }
  for (int k = 0; k < K; ++k) {
    out.put("# state ").integer(k).put(" mean ").exact(model.mu[(std::size_t)k]);
    out.put(" variance ").exact(model.sigma2[(std::size_t)k]).put(" ar");
    for (int i = 0; i < order; ++i) out.put(' ').exact(model.phi[(std::size_t)(k * order + i)]);
    out.put(" duration ").exact(durations[(std::size_t)k]).put("\n");
    if (o.standard_errors) {
      const std::int32_t means = K * (K - 1) * (q > 0 ? q : 1), vars = means + K, ars = vars + (o.switching_variance ? K : 1);
      const int width = o.switching_ar ? K : 1;
      out.put("# se state ").integer(k).put(" mean");
      put_se(out, var_of(means + k));
      out.put(" variance");
      put_se(out, var_of(vars + (o.switching_variance ? k : 0)));
      out.put(" ar");
      for (int i = 0; i < order; ++i) put_se(out, var_of(ars + i * width + (o.switching_ar ? k : 0)));
      out.put(" duration");
      put_se(out, dcov[(std::size_t)(k * K + k)]);
      out.put("\n");
    }
  }
  if (no_cov)
    out.put("# se note: the observed information is not positive definite, or an estimate is on the "
            "boundary (a transition probability of 0 or 1), so there are no standard errors\n");
  const bool with_time = table.has_time();
  out.put(with_time ? "start\tend\tstart_time\tend_time\tlength\tstate\tmean\n" : "start\tend\tlength\tstate\tmean\n");
  const double *x = table.values.data();
  for (std::int64_t t = order; t < n;) {
    std::int64_t u = t;
    MeanAccumulator mean;
    for (; u < n && path[(std::size_t)u] == path[(std::size_t)t]; ++u) mean.add(x[u]);
    out.integer(t + 1).put('\t').integer(u).put('\t');
    if (with_time) out.put(table.time((std::size_t)t)).put('\t').put(table.time((std::size_t)(u - 1))).put('\t');
    out.integer(u - t).put('\t').integer(path[(std::size_t)t]).put('\t').put(mean.text()).put('\n');
    t = u;
  }
  out.flush();
  if (posteriors_file) posteriors_file->commit();
  if (plot_file) plot_file->commit();
  return exit_ok;
}

}  // namespace orvanet_cli
