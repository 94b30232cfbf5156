// The progress callback: smoothing, Viterbi decoding and fits give the same
// bits with a callback as without one (sweeps cut into pieces included);
// the calls come every ORVANET_MONITOR_BLOCK positions with the fields the
// header describes; a non-zero return stops the call at that call with
// ORVANET_ERR_INTERRUPTED (the sanitizer and valgrind stages check that
// nothing leaks on the way out).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::cells;
using models_test::Chain;
using models_test::Model;
using models_test::random_chain;
using models_test::random_model;
using models_test::same_bits;
using models_test::simulate;

constexpr std::int64_t kBlock = ORVANET_MONITOR_BLOCK;

// Records every call; returns non-zero on call number `stop_at` (1-based;
// 0: never).
struct Recorder {
  std::vector<orvanet_progress> calls;
  std::size_t stop_at = 0;
  static int fn(void *data, const orvanet_progress *p) {
    auto *r = static_cast<Recorder *>(data);
    r->calls.push_back(*p);
    return r->calls.size() == r->stop_at ? 1 : 0;
  }
  orvanet_monitor monitor() { return {&Recorder::fn, this}; }
};

struct Smoothed {
  std::vector<double> f, g, tau, z;
  double loglik = 0.0;
  std::int64_t where = -1;
  int status = -1;
};

Smoothed smooth(const Chain &c, const orvanet_monitor *monitor, bool monitored = true) {
  Smoothed s{std::vector<double>(cells(c.n, c.K)), std::vector<double>(cells(c.n, c.K)),
             std::vector<double>(cells(c.n, c.K)), std::vector<double>(static_cast<std::size_t>(c.n))};
  s.status = monitored ? orvanet_smooth_monitored(c.n, c.K, c.emis.data(), c.init.data(), c.pi.data(), s.f.data(),
                                                  s.g.data(), s.tau.data(), s.z.data(), &s.loglik, &s.where, monitor)
                       : orvanet_smooth(c.n, c.K, c.emis.data(), c.init.data(), c.pi.data(), s.f.data(), s.g.data(),
                                        s.tau.data(), s.z.data(), &s.loglik, &s.where);
  return s;
}

// The positions at which calls are due in a pass of `total`: every block.
std::vector<std::int64_t> due(std::int64_t total) {
  std::vector<std::int64_t> v;
  for (std::int64_t d = kBlock; d <= total; d += kBlock) v.push_back(d);
  return v;
}

std::vector<std::int64_t> done_of(const std::vector<orvanet_progress> &calls) {
  std::vector<std::int64_t> v;
  for (const orvanet_progress &p : calls) v.push_back(p.done);
  return v;
}

// Lengths on either side of the block, and K on each of the recursions'
// code paths (unrolled small K, vector blocks, their overlaps).
struct Shape {
  std::int32_t n, K;
};
const Shape kShapes[] = {{1, 2},          {100, 3},          {static_cast<std::int32_t>(kBlock) / 2, 1},
                         {static_cast<std::int32_t>(kBlock) / 2 + 1, 4}, {static_cast<std::int32_t>(kBlock), 2},
                         {static_cast<std::int32_t>(kBlock) + 1, 5},     {2 * static_cast<std::int32_t>(kBlock) + 77, 3},
                         {70001, 17}};

TEST(MonitorSmooth, SameBitsAndCallsEveryBlock) {
  for (const Shape &sh : kShapes) {
    SCOPED_TRACE("n=" + std::to_string(sh.n) + " K=" + std::to_string(sh.K));
    const Chain c = random_chain(sh.n, sh.K, 11 + sh.K, 0.2);
    const Smoothed plain = smooth(c, nullptr, false);
    ASSERT_EQ(plain.status, ORVANET_OK);
    Recorder rec;
    const orvanet_monitor m = rec.monitor(), none{nullptr, nullptr};
    for (const orvanet_monitor *mon : {&m, &none, static_cast<const orvanet_monitor *>(nullptr)}) {
      const Smoothed got = smooth(c, mon);
      EXPECT_EQ(got.status, ORVANET_OK);
      EXPECT_TRUE(same_bits(got.f, plain.f));
      EXPECT_TRUE(same_bits(got.g, plain.g));
      EXPECT_TRUE(same_bits(got.tau, plain.tau));
      EXPECT_TRUE(same_bits(got.z, plain.z));
      EXPECT_TRUE(same_bits({got.loglik}, {plain.loglik}));
    }
    // Filtering, then smoothing: 2n positions.
    EXPECT_EQ(done_of(rec.calls), due(2 * static_cast<std::int64_t>(sh.n)));
    for (const orvanet_progress &p : rec.calls) {
      EXPECT_EQ(p.stage, ORVANET_STAGE_SMOOTH);
      EXPECT_EQ(p.total, 2 * static_cast<std::int64_t>(sh.n));
      EXPECT_EQ(p.restart, -1);
      EXPECT_EQ(p.iteration, -1);
      EXPECT_EQ(p.n_restarts, -1);
      EXPECT_TRUE(std::isnan(p.loglik));
    }
  }
}

// The failures of smoothing are found as without a callback, at the same
// position, when the bad row lies in a later piece.
TEST(MonitorSmooth, FailuresAtTheSamePosition) {
  const std::int32_t n = 3 * static_cast<std::int32_t>(kBlock) + 5, K = 3;
  for (std::int64_t at : {std::int64_t{0}, kBlock - 1, kBlock, 2 * kBlock + 1, std::int64_t{n} - 1}) {
    Chain c = random_chain(n, K, 5);
    for (std::int32_t j = 0; j < K; ++j) c.emis[cells(at, K) + j] = 0.0;
    Recorder rec;
    const orvanet_monitor m = rec.monitor();
    const Smoothed plain = smooth(c, nullptr, false), got = smooth(c, &m);
    EXPECT_EQ(plain.status, ORVANET_ERR_ZERO_NORMALISER);
    EXPECT_EQ(got.status, plain.status);
    EXPECT_EQ(got.where, at);
    EXPECT_EQ(plain.where, at);
  }
}

struct Path {
  std::vector<std::int32_t> path;
  double log_prob = 0.0;
  std::int64_t where = -1;
  int status = -1;
};

Path viterbi(std::int32_t n, std::int32_t K, const std::vector<double> &le, const std::vector<double> &li,
             const std::vector<double> &lp, const orvanet_monitor *monitor, bool monitored = true) {
  Path p{std::vector<std::int32_t>(static_cast<std::size_t>(n), -1)};
  p.status = monitored ? orvanet_viterbi_log_monitored(n, K, le.data(), li.data(), lp.data(), p.path.data(),
                                                       &p.log_prob, &p.where, monitor)
                       : orvanet_viterbi_log(n, K, le.data(), li.data(), lp.data(), p.path.data(), &p.log_prob,
                                             &p.where);
  return p;
}

std::vector<double> logs(const std::vector<double> &v) {
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = orvanet_log(v[i]);
  return out;
}

TEST(MonitorViterbi, SameBitsAndCallsEveryBlock) {
  for (const Shape &sh : kShapes) {
    SCOPED_TRACE("n=" + std::to_string(sh.n) + " K=" + std::to_string(sh.K));
    const Chain c = random_chain(sh.n, sh.K, 23 + sh.K, 0.2);
    const std::vector<double> le = logs(c.emis), li = logs(c.init), lp = logs(c.pi);
    const Path plain = viterbi(sh.n, sh.K, le, li, lp, nullptr, false);
    ASSERT_EQ(plain.status, ORVANET_OK);
    Recorder rec;
    const orvanet_monitor m = rec.monitor(), none{nullptr, nullptr};
    for (const orvanet_monitor *mon : {&m, &none, static_cast<const orvanet_monitor *>(nullptr)}) {
      const Path got = viterbi(sh.n, sh.K, le, li, lp, mon);
      EXPECT_EQ(got.status, ORVANET_OK);
      EXPECT_EQ(got.path, plain.path);
      EXPECT_TRUE(same_bits({got.log_prob}, {plain.log_prob}));
    }
    EXPECT_EQ(done_of(rec.calls), due(sh.n));
    for (const orvanet_progress &p : rec.calls) {
      EXPECT_EQ(p.stage, ORVANET_STAGE_VITERBI);
      EXPECT_EQ(p.total, sh.n);
      EXPECT_EQ(p.restart, -1);
      EXPECT_EQ(p.iteration, -1);
      EXPECT_TRUE(std::isnan(p.loglik));
    }
  }
}

// A non-zero return stops the call at that call, whichever pass it is in.
TEST(MonitorInterrupt, SmoothingAndViterbiStopAtTheCall) {
  const std::int32_t n = 3 * static_cast<std::int32_t>(kBlock) + 9, K = 3;
  const Chain c = random_chain(n, K, 8);
  const std::vector<double> le = logs(c.emis), li = logs(c.init), lp = logs(c.pi);
  // Smoothing: 6 calls, three in filtering and three in smoothing.
  for (std::size_t stop : {1u, 3u, 4u, 6u}) {
    Recorder rec;
    rec.stop_at = stop;
    const orvanet_monitor m = rec.monitor();
    EXPECT_EQ(smooth(c, &m).status, ORVANET_ERR_INTERRUPTED) << stop;
    EXPECT_EQ(rec.calls.size(), stop);
  }
  for (std::size_t stop : {1u, 3u}) {
    Recorder rec;
    rec.stop_at = stop;
    const orvanet_monitor m = rec.monitor();
    EXPECT_EQ(viterbi(n, K, le, li, lp, &m).status, ORVANET_ERR_INTERRUPTED) << stop;
    EXPECT_EQ(rec.calls.size(), stop);
  }
}

// Sequences shorter and longer than a block, so that the calls fall inside
// sequences and between them.
struct FitData {
  std::vector<std::int32_t> lengths;
  std::vector<double> x;
  std::int64_t total = 0;
};

FitData fit_data(std::int32_t family, std::int32_t K, std::int32_t dim) {
  Model truth = random_model(family, K, dim, 31);
  FitData d{{20000, 5, static_cast<std::int32_t>(kBlock) + 3, 1, 12000}, {}};
  std::uint64_t seed = 60;
  for (std::int32_t len : d.lengths) {
    const std::vector<double> x = simulate(truth, len, seed++).x;
    d.x.insert(d.x.end(), x.begin(), x.end());
    d.total += len;
  }
  return d;
}

struct Fitted {
  Model model;
  std::vector<double> history;
  std::int32_t n_history = -1, converged = -1;
  int status = -1;
};

Fitted run_fit(std::int32_t family, std::int32_t K, std::int32_t dim, const FitData &d, orvanet_fit_options opt,
               Recorder *rec) {
  if (rec != nullptr) {
    opt.progress = &Recorder::fn;
    opt.progress_data = rec;
  }
  Fitted f{Model(family, K, dim), std::vector<double>(static_cast<std::size_t>(opt.n_iter) + 1)};
  orvanet_model v = f.model.view();
  f.status = orvanet_fit(&v, static_cast<std::int32_t>(d.lengths.size()), d.lengths.data(), d.x.data(), &opt,
                         f.history.data(), &f.n_history, &f.converged, nullptr);
  return f;
}

struct FitCase {
  const char *name;
  std::int32_t family, K, dim;
};
const FitCase kFitCases[] = {{"gaussian", ORVANET_GAUSSIAN, 2, 1},
                             {"poisson", ORVANET_POISSON, 3, 1},
                             {"categorical", ORVANET_CATEGORICAL, 2, 3}};

// The same fit with and without a callback; the calls (on one thread;
// threads_test.cpp has several): within each E-step every block of its
// 2 n_total positions, then one after it with done == total, the E-step's
// log-likelihood and the count of E-steps so far.
TEST(MonitorFit, SameBitsAndTheCalls) {
  for (const FitCase &fc : kFitCases) {
    SCOPED_TRACE(fc.name);
    const FitData d = fit_data(fc.family, fc.K, fc.dim);
    const orvanet_fit_options opt{2, 4, 1e-9, 5, -1.0, nullptr, nullptr, 1};
    Recorder rec;
    const Fitted plain = run_fit(fc.family, fc.K, fc.dim, d, opt, nullptr),
                 got = run_fit(fc.family, fc.K, fc.dim, d, opt, &rec);
    ASSERT_EQ(plain.status, ORVANET_OK);
    ASSERT_EQ(got.status, ORVANET_OK);
    EXPECT_TRUE(same_bits(got.model.init, plain.model.init));
    EXPECT_TRUE(same_bits(got.model.pi, plain.model.pi));
    EXPECT_TRUE(same_bits(got.model.params, plain.model.params));
    EXPECT_TRUE(same_bits(got.history, plain.history));
    EXPECT_EQ(got.n_history, plain.n_history);
    EXPECT_EQ(got.converged, plain.converged);

    const std::int64_t total = 2 * d.total;
    ASSERT_NE(total % kBlock, 0);  // no block call falls on the end of an E-step
    const std::vector<std::int64_t> inside = due(total);
    // Walk the calls: per E-step the block calls, then the call after it.
    // ends[r] are restart r's E-step log-likelihoods as the calls report them.
    std::vector<std::vector<double>> ends(static_cast<std::size_t>(opt.n_init));
    std::size_t in_estep = 0;
    std::int32_t r = 0;
    for (const orvanet_progress &p : rec.calls) {
      EXPECT_EQ(p.stage, ORVANET_STAGE_FIT);
      EXPECT_EQ(p.total, total);
      EXPECT_EQ(p.n_restarts, opt.n_init);
      if (p.restart != r) {
        // A new restart starts only after a whole E-step; the final scoring
        // of a relabelled model reports as the kept restart.
        ASSERT_EQ(in_estep, 0u);
        ASSERT_GE(p.restart, 0);
        ASSERT_LT(p.restart, opt.n_init);
        r = p.restart;
      }
      std::vector<double> &mine = ends[static_cast<std::size_t>(r)];
      if (in_estep < inside.size()) {
        EXPECT_EQ(p.done, inside[in_estep]);
        ++in_estep;
      } else {
        EXPECT_EQ(p.done, total);
        mine.push_back(p.loglik);
        EXPECT_EQ(p.iteration, static_cast<std::int32_t>(mine.size()));
        in_estep = 0;
        continue;
      }
      EXPECT_EQ(p.iteration, static_cast<std::int32_t>(mine.size()));
      EXPECT_TRUE(same_bits({p.loglik}, {mine.empty() ? std::nan("") : mine.back()}));
    }
    // The kept restart's calls give the history (its last entry, when the
    // model was relabelled, is the final scoring's).
    bool found = false;
    for (const std::vector<double> &e : ends) {
      if (e.size() != static_cast<std::size_t>(got.n_history)) continue;
      std::vector<double> head(got.history.begin(), got.history.begin() + got.n_history - 1);
      found = found || same_bits(std::vector<double>(e.begin(), e.end() - 1), head);
    }
    EXPECT_TRUE(found);
  }
}

TEST(MonitorInterrupt, FitStopsAtTheCall) {
  const FitData d = fit_data(ORVANET_GAUSSIAN, 2, 1);
  const orvanet_fit_options opt{2, 3, 0.0, 5, -1.0, nullptr, nullptr, 1};  // one thread: calls every block
  const std::size_t per_estep = due(2 * d.total).size() + 1;
  // Inside the first E-step, at its end, inside a later one, in the second
  // restart.
  for (std::size_t stop : {std::size_t{1}, per_estep, 2 * per_estep + 1, 5 * per_estep + 2}) {
    Recorder rec;
    rec.stop_at = stop;
    const Fitted f = run_fit(ORVANET_GAUSSIAN, 2, 1, d, opt, &rec);
    EXPECT_EQ(f.status, ORVANET_ERR_INTERRUPTED) << stop;
    EXPECT_EQ(rec.calls.size(), stop);
  }
  EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_INTERRUPTED), orvanet_status_text(-1));
}

}  // namespace
