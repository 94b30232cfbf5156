// Many sequences on several threads: orvanet_fit (n_threads),
// orvanet_estep_many_threads, orvanet_smooth_many and orvanet_viterbi_many
// give, for 1, 2, 3 and 8 threads and 1..100 sequences of mixed lengths in
// each family, the bits of the one-sequence calls made in order (and a fit
// the bits of the serial one); a fit's ring of statistics that wraps round;
// the lowest failing sequence reported whatever the timing; interruption
// and the callback from the calling thread only; n_threads = 0; refused
// arguments; no thread left behind; smoothing without some of its
// optional outputs; one long sequence's blocks of positions on the threads
// a fit leaves over. Run under ThreadSanitizer by
// tests/stages/35-threads-tsan.sh.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "models_test.h"
#include "orvanet_models.h"

namespace {

using models_test::cells;
using models_test::Model;
using models_test::random_model;
using models_test::same_bits;
using models_test::simulate;
using orvanet_test::SplitMix64;

// An observation outside every family's support (NaN would be a gap).
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kBlock = ORVANET_MONITOR_BLOCK;
const std::int32_t kThreads[] = {1, 2, 3, 8};

// The threads of this process, from /proc/self/task (-1 where unreadable).
int thread_count() {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent *e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

struct Data {
  std::vector<std::int32_t> lengths;
  std::vector<double> x;
  std::vector<std::int64_t> starts;  // of each sequence, in observations
  std::int32_t width = 1;
  std::int32_t n_seq() const { return static_cast<std::int32_t>(lengths.size()); }
  std::int64_t total() const { return starts.back() + lengths.back(); }
  // The first n sequences (x keeps everything: only its head is read).
  Data head(std::int32_t n) const {
    Data d = *this;
    d.lengths.resize(static_cast<std::size_t>(n));
    d.starts.resize(static_cast<std::size_t>(n));
    return d;
  }
};

// Sequences of the given lengths drawn from `m`, one after the other.
Data draw(Model &m, const std::vector<std::int32_t> &lengths, std::uint64_t seed) {
  Data d{lengths, {}, {}, m.width()};
  std::int64_t at = 0;
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const std::vector<double> x = simulate(m, lengths[s], seed + s).x;
    d.x.insert(d.x.end(), x.begin(), x.end());
    d.starts.push_back(at);
    at += lengths[s];
  }
  return d;
}

// Mixed lengths: mostly 1..80, some of length 1, every 23rd long.
std::vector<std::int32_t> mixed_lengths(std::int32_t n, std::uint64_t seed) {
  SplitMix64 g{seed};
  std::vector<std::int32_t> v;
  for (std::int32_t s = 0; s < n; ++s)
    v.push_back(s % 23 == 7 ? g.range(1000, 2000) : (s % 11 == 4 ? 1 : g.range(1, 80)));
  return v;
}

struct Family {
  const char *name;
  std::int32_t family, K, dim;
};
const Family kFamilies[] = {{"gaussian", ORVANET_GAUSSIAN, 3, 2},
                            {"poisson", ORVANET_POISSON, 3, 1},
                            {"categorical", ORVANET_CATEGORICAL, 3, 4}};
void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

// --- the independent side: one-sequence calls in order -------------------

struct PerSequence {
  std::vector<double> stats, filtered, predicted, smoothed, normalisers, offsets, loglik, log_probs;
  std::vector<std::int32_t> paths;
};

PerSequence one_by_one(Model &m, const Data &d) {
  const orvanet_model v = m.view();
  const std::int32_t K = m.K;
  const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(m.family, K, m.dim));
  const std::size_t nk = cells(d.total(), K);
  PerSequence r{std::vector<double>(ns * d.lengths.size()), std::vector<double>(nk), std::vector<double>(nk),
                std::vector<double>(nk), std::vector<double>(static_cast<std::size_t>(d.total())),
                std::vector<double>(static_cast<std::size_t>(d.total())), {}, {},
                std::vector<std::int32_t>(static_cast<std::size_t>(d.total()))};
  std::vector<double> log_init(K), log_pi(cells(K, K));
  for (std::int32_t j = 0; j < K; ++j) log_init[j] = orvanet_log(m.init[j]);
  for (std::size_t c = 0; c < log_pi.size(); ++c) log_pi[c] = orvanet_log(m.pi[c]);
  for (std::int32_t s = 0; s < d.n_seq(); ++s) {
    const std::int32_t n = d.lengths[s];
    const std::int64_t o = d.starts[s];
    const double *xs = d.x.data() + cells(o, d.width);
    EXPECT_EQ(orvanet_estep(&v, n, xs, r.stats.data() + ns * s, nullptr), ORVANET_OK);
    r.loglik.push_back(r.stats[ns * s]);
    std::vector<double> emis(cells(n, K)), logp(cells(n, K));
    EXPECT_EQ(orvanet_emission_likelihoods(&v, n, xs, emis.data(), r.offsets.data() + o, nullptr), ORVANET_OK);
    EXPECT_EQ(orvanet_smooth(n, K, emis.data(), m.init.data(), m.pi.data(), r.filtered.data() + cells(o, K),
                             r.predicted.data() + cells(o, K), r.smoothed.data() + cells(o, K),
                             r.normalisers.data() + o, nullptr, nullptr),
              ORVANET_OK);
    EXPECT_EQ(orvanet_log_likelihoods(&v, n, xs, logp.data(), nullptr), ORVANET_OK);
    double lp = 0.0;
    EXPECT_EQ(orvanet_viterbi_log(n, K, logp.data(), log_init.data(), log_pi.data(), r.paths.data() + o, &lp, nullptr),
              ORVANET_OK);
    r.log_probs.push_back(lp);
  }
  return r;
}

// --- the calls under test ---------------------------------------------------

struct Outcome {
  int status = -1;
  std::int64_t where = -7;
  std::int32_t failed = -7;
};

struct Many {
  Outcome estep, smooth, viterbi;
  PerSequence r;
};

Many many(Model &m, const Data &d, std::int32_t threads, const orvanet_monitor *monitor = nullptr) {
  const orvanet_model v = m.view();
  const std::int32_t K = m.K;
  const std::size_t nk = cells(d.total(), K), n = static_cast<std::size_t>(d.total());
  Many out;
  PerSequence &r = out.r;
  r.stats.resize(static_cast<std::size_t>(orvanet_stats_size(m.family, K, m.dim)) * d.lengths.size());
  r.filtered.resize(nk);
  r.predicted.resize(nk);
  r.smoothed.resize(nk);
  r.normalisers.resize(n);
  r.offsets.resize(n);
  r.loglik.resize(d.lengths.size());
  r.log_probs.resize(d.lengths.size());
  r.paths.resize(n);
  out.estep.status = orvanet_estep_many_threads(&v, d.n_seq(), d.lengths.data(), d.x.data(), r.stats.data(),
                                                &out.estep.where, &out.estep.failed, threads);
  out.smooth.status = orvanet_smooth_many(&v, d.n_seq(), d.lengths.data(), d.x.data(), r.filtered.data(),
                                          r.predicted.data(), r.smoothed.data(), r.normalisers.data(),
                                          r.offsets.data(), r.loglik.data(), threads, &out.smooth.where,
                                          &out.smooth.failed, monitor);
  out.viterbi.status = orvanet_viterbi_many(&v, d.n_seq(), d.lengths.data(), d.x.data(), r.paths.data(),
                                            r.log_probs.data(), threads, &out.viterbi.where, &out.viterbi.failed,
                                            monitor);
  return out;
}

::testing::AssertionResult same_paths(const std::vector<std::int32_t> &a, const std::vector<std::int32_t> &b) {
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "paths differ";
}

struct Fitted {
  std::vector<double> init, pi, params, history;
  std::int32_t n_history = -1, converged = -1;
  int status = -1;
};

Fitted fit(const Family &f, const Data &d, std::int32_t threads, std::int32_t n_iter = 3,
           orvanet_progress_fn progress = nullptr, void *data = nullptr) {
  Model out(f.family, f.K, f.dim);
  orvanet_model v = out.view();
  const orvanet_fit_options opt{2, n_iter, 1e-9, 17, -1.0, progress, data, threads};
  Fitted r;
  r.history.resize(static_cast<std::size_t>(n_iter) + 1);
  r.status = orvanet_fit(&v, d.n_seq(), d.lengths.data(), d.x.data(), &opt, r.history.data(), &r.n_history,
                         &r.converged, nullptr);
  r.history.resize(r.n_history < 0 ? 0 : static_cast<std::size_t>(r.n_history));
  r.init = out.init;
  r.pi = out.pi;
  r.params = out.params;
  return r;
}

void expect_same_fit(const Fitted &got, const Fitted &want) {
  ASSERT_EQ(got.status, ORVANET_OK);
  EXPECT_TRUE(same_bits(got.init, want.init));
  EXPECT_TRUE(same_bits(got.pi, want.pi));
  EXPECT_TRUE(same_bits(got.params, want.params));
  EXPECT_TRUE(same_bits(got.history, want.history));
  EXPECT_EQ(got.converged, want.converged);
}

template <typename T>
std::vector<T> head(const std::vector<T> &v, std::size_t n) {
  return std::vector<T>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

class ManyThreadsSameBits : public ::testing::TestWithParam<Family> {};

// Every thread count and every number of sequences from 1 to 100: the
// many-sequence calls give the bits of the one-sequence calls in order, and
// the fit the bits of the serial fit.
TEST_P(ManyThreadsSameBits, EveryThreadCountAndSequenceCount) {
  const Family &f = GetParam();
  Model truth = random_model(f.family, f.K, f.dim, 5);
  const Data all = draw(truth, mixed_lengths(100, 9), 300);
  Model m = random_model(f.family, f.K, f.dim, 6);  // a model that is not the truth
  const PerSequence want = one_by_one(m, all);
  const std::size_t ns = static_cast<std::size_t>(orvanet_stats_size(f.family, f.K, f.dim));
  for (std::int32_t n_seq = 1; n_seq <= 100; ++n_seq) {
    SCOPED_TRACE(n_seq);
    const Data d = all.head(n_seq);
    const std::size_t n = static_cast<std::size_t>(d.total()), nk = cells(d.total(), f.K);
    const Fitted serial = fit(f, d, 1);
    ASSERT_EQ(serial.status, ORVANET_OK);
    for (std::int32_t threads : kThreads) {
      SCOPED_TRACE(threads);
      const Many got = many(m, d, threads);
      ASSERT_EQ(got.estep.status, ORVANET_OK);
      ASSERT_EQ(got.smooth.status, ORVANET_OK);
      ASSERT_EQ(got.viterbi.status, ORVANET_OK);
      EXPECT_TRUE(same_bits(got.r.stats, head(want.stats, ns * static_cast<std::size_t>(n_seq))));
      EXPECT_TRUE(same_bits(got.r.filtered, head(want.filtered, nk)));
      EXPECT_TRUE(same_bits(got.r.predicted, head(want.predicted, nk)));
      EXPECT_TRUE(same_bits(got.r.smoothed, head(want.smoothed, nk)));
      EXPECT_TRUE(same_bits(got.r.normalisers, head(want.normalisers, n)));
      EXPECT_TRUE(same_bits(got.r.offsets, head(want.offsets, n)));
      EXPECT_TRUE(same_bits(got.r.loglik, head(want.loglik, static_cast<std::size_t>(n_seq))));
      EXPECT_TRUE(same_paths(got.r.paths, head(want.paths, n)));
      EXPECT_TRUE(same_bits(got.r.log_probs, head(want.log_probs, static_cast<std::size_t>(n_seq))));
      if (threads > 1) expect_same_fit(fit(f, d, threads), serial);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ManyThreadsSameBits, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family> &i) { return std::string(i.param.name); });

// One long sequence (and one long with a short one): its E-step's blocks
// of ORVANET_SUM_BLOCK positions made on the threads a fit leaves over
// from the sequences give the bits of the serial fit, with gaps in the
// data and a last block cut short; a bad value in a later block is
// reported at its position in the sequence.
TEST_P(ManyThreadsSameBits, OneLongSequenceInBlocks) {
  const Family f = GetParam();
  Model m = random_model(f.family, f.K, f.dim, 901);
  const std::int32_t n = 3 * ORVANET_SUM_BLOCK + 517;
  for (const std::vector<std::int32_t> &lengths : {std::vector<std::int32_t>{n}, std::vector<std::int32_t>{n, 40}}) {
    SCOPED_TRACE(lengths.size());
    Data d = draw(m, lengths, 77);
    for (std::size_t i = 5; i < d.x.size(); i += 97) d.x[i] = std::nan("");
    const Fitted serial = fit(f, d, 1);
    ASSERT_EQ(serial.status, ORVANET_OK);
    for (std::int32_t threads : kThreads) {
      SCOPED_TRACE(threads);
      expect_same_fit(fit(f, d, threads), serial);
    }
  }
  const orvanet_model v = m.view();
  std::vector<double> x = simulate(m, n, 78).x;
  const std::int64_t bad = 2 * ORVANET_SUM_BLOCK + 100;
  x[cells(bad, m.width())] = kInf;
  std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(m.family, m.K, m.dim)));
  std::int64_t where = -7;
  EXPECT_NE(orvanet_estep(&v, n, x.data(), stats.data(), &where), ORVANET_OK);
  EXPECT_EQ(where, bad);
}

// A fit whose statistics are large (categorical, 20000 symbols) keeps only
// a few sequences' statistics waiting at a time: the ring of slots wraps
// round many times, and the sums stay those of the serial fit.
// orvanet_smooth_many without the optional outputs, or with some of them
// (then the likelihoods' storage may take the predictions): the smoothed
// probabilities, the log-likelihoods and what is kept are the bits of the
// one-sequence calls, also for sequences over several windows of rows.
TEST_P(ManyThreadsSameBits, OptionalOutputsLeftOut) {
  const Family &f = GetParam();
  Model m = random_model(f.family, f.K, f.dim, 71);
  const Data d = draw(m, {5000, 30, 9000, 1, 4097}, 3);
  const PerSequence want = one_by_one(m, d);
  const orvanet_model v = m.view();
  const std::size_t nk = cells(d.total(), f.K), n = static_cast<std::size_t>(d.total());
  for (std::int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    for (int kept = 0; kept < 3; ++kept) {  // nothing; the filtered rows; the offsets
      SCOPED_TRACE(kept);
      std::vector<double> smoothed(nk), filtered(kept == 1 ? nk : 0), offsets(kept == 2 ? n : 0),
          loglik(d.lengths.size());
      ASSERT_EQ(orvanet_smooth_many(&v, d.n_seq(), d.lengths.data(), d.x.data(), kept == 1 ? filtered.data() : nullptr,
                                    nullptr, smoothed.data(), nullptr, kept == 2 ? offsets.data() : nullptr,
                                    loglik.data(), threads, nullptr, nullptr, nullptr),
                ORVANET_OK);
      EXPECT_TRUE(same_bits(smoothed, want.smoothed));
      EXPECT_TRUE(same_bits(loglik, want.loglik));
      if (kept == 1) EXPECT_TRUE(same_bits(filtered, want.filtered));
      if (kept == 2) EXPECT_TRUE(same_bits(offsets, want.offsets));
    }
  }
}

TEST(ManyThreads, FitRingWrapsRound) {
  const Family f{"categorical", ORVANET_CATEGORICAL, 3, 20000};
  Model truth = random_model(f.family, f.K, f.dim, 8);
  const Data d = draw(truth, mixed_lengths(60, 4), 40);
  const Fitted serial = fit(f, d, 1, 2);
  ASSERT_EQ(serial.status, ORVANET_OK);
  for (std::int32_t threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    expect_same_fit(fit(f, d, threads, 2), serial);
  }
}

// n_threads = 0: one thread per core of the affinity mask, the same bits.
TEST(ManyThreads, ZeroMeansEveryCore) {
  const Family &f = kFamilies[0];
  Model truth = random_model(f.family, f.K, f.dim, 5);
  const Data d = draw(truth, mixed_lengths(40, 2), 70);
  const Many serial = many(truth, d, 1), every = many(truth, d, 0);
  EXPECT_EQ(every.estep.status, ORVANET_OK);
  EXPECT_EQ(every.smooth.status, ORVANET_OK);
  EXPECT_EQ(every.viterbi.status, ORVANET_OK);
  EXPECT_TRUE(same_bits(every.r.stats, serial.r.stats));
  EXPECT_TRUE(same_bits(every.r.smoothed, serial.r.smoothed));
  EXPECT_TRUE(same_paths(every.r.paths, serial.r.paths));
  expect_same_fit(fit(f, d, 0), fit(f, d, 1));
}

// --- errors ------------------------------------------------------------------

// Bad observations in several sequences, the lowest of them long with its
// bad observation at its very end (so that later ones fail first on other
// threads): every thread count names the lowest, as the one-sequence call
// on it does. Optional outputs left out change nothing.
TEST(ManyThreads, LowestFailingSequenceIsReported) {
  struct Case {
    const char *name;
    Family f;
    double bad;           // the value put in
    bool unemitted;       // categorical: the last symbol made impossible in every state
    int viterbi_status;   // what Viterbi gives there
  };
  const Case cases[] = {
      {"gaussian infinity", {"g", ORVANET_GAUSSIAN, 3, 2}, kInf, false, ORVANET_ERR_DATA},
      {"poisson negative count", {"p", ORVANET_POISSON, 3, 1}, -1.0, false, ORVANET_ERR_DATA},
      {"categorical symbol out of range", {"c", ORVANET_CATEGORICAL, 3, 4}, 4.0, false, ORVANET_ERR_DATA},
      {"categorical symbol no state emits", {"c", ORVANET_CATEGORICAL, 3, 4}, 3.0, true, ORVANET_ERR_ZERO_NORMALISER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model m = random_model(c.f.family, c.f.K, c.f.dim, 12);
    if (c.unemitted) {
      for (std::int32_t k = 0; k < m.K; ++k) {
        m.prob(k, 3) = 0.0;
        double total = 0.0;
        for (std::int32_t s = 0; s < 3; ++s) total += m.prob(k, s);
        for (std::int32_t s = 0; s < 3; ++s) m.prob(k, s) /= total;
      }
    }
    std::vector<std::int32_t> lengths = mixed_lengths(60, 21);
    lengths[3] = 3 * static_cast<std::int32_t>(kBlock) + 11;
    Data d = draw(m, lengths, 500);
    if (c.unemitted)  // keep the symbol out of the data elsewhere
      for (double &v : d.x) v = v == 3.0 ? 2.0 : v;
    // Failing: sequence 3 at its last observation, 5 and 40 at their first.
    const std::int64_t bad_at = d.starts[3] + lengths[3] - 1;
    for (std::int64_t t : {bad_at, d.starts[5], d.starts[40]}) d.x[cells(t, d.width)] = c.bad;
    // The one-sequence calls on sequence 3: status and position there.
    const orvanet_model v = m.view();
    const double *x3 = d.x.data() + cells(d.starts[3], d.width);
    const std::int32_t n3 = lengths[3], K = m.K;
    std::vector<double> stats(static_cast<std::size_t>(orvanet_stats_size(m.family, K, m.dim)));
    std::vector<double> emis(cells(n3, K)), offsets(static_cast<std::size_t>(n3)), f(cells(n3, K)), g(f), tau(f);
    std::int64_t at_estep = -1, at_smooth = -1;
    const int want_estep = orvanet_estep(&v, n3, x3, stats.data(), &at_estep);
    int want_smooth = orvanet_emission_likelihoods(&v, n3, x3, emis.data(), offsets.data(), &at_smooth);
    if (want_smooth == ORVANET_OK)
      want_smooth = orvanet_smooth(n3, K, emis.data(), m.init.data(), m.pi.data(), f.data(), g.data(), tau.data(),
                                   nullptr, nullptr, &at_smooth);
    ASSERT_NE(want_estep, ORVANET_OK);
    ASSERT_NE(want_smooth, ORVANET_OK);
    for (std::int32_t threads : kThreads) {
      SCOPED_TRACE(threads);
      for (int repeat = 0; repeat < 3; ++repeat) {
        const Many got = many(m, d, threads);
        EXPECT_EQ(got.estep.status, want_estep);
        EXPECT_EQ(got.estep.where, d.starts[3] + at_estep);
        EXPECT_EQ(got.estep.failed, 3);
        EXPECT_EQ(got.smooth.status, want_smooth);
        EXPECT_EQ(got.smooth.where, d.starts[3] + at_smooth);
        EXPECT_EQ(got.smooth.failed, 3);
        EXPECT_EQ(got.viterbi.status, c.viterbi_status);
        EXPECT_EQ(got.viterbi.where, bad_at);
        EXPECT_EQ(got.viterbi.failed, 3);
      }
      // Without the optional outputs.
      std::vector<double> smoothed(cells(d.total(), K));
      std::vector<std::int32_t> paths(static_cast<std::size_t>(d.total()));
      Outcome s, p;
      s.status = orvanet_smooth_many(&v, d.n_seq(), lengths.data(), d.x.data(), nullptr, nullptr, smoothed.data(),
                                     nullptr, nullptr, nullptr, threads, &s.where, &s.failed, nullptr);
      p.status = orvanet_viterbi_many(&v, d.n_seq(), lengths.data(), d.x.data(), paths.data(), nullptr, threads,
                                      &p.where, &p.failed, nullptr);
      EXPECT_EQ(s.status, want_smooth);
      EXPECT_EQ(s.where, d.starts[3] + at_smooth);
      EXPECT_EQ(s.failed, 3);
      EXPECT_EQ(p.status, c.viterbi_status);
      EXPECT_EQ(p.where, bad_at);
      EXPECT_EQ(p.failed, 3);
    }
  }
}

// Refused arguments: a negative thread count, a length below 1 (named), a
// malformed model, missing arrays; the fit refuses a negative count too.
TEST(ManyThreads, Refused) {
  Model m = random_model(ORVANET_POISSON, 2, 1, 3);
  const Data d = draw(m, {30, 20, 10}, 8);
  const orvanet_model v = m.view();
  orvanet_model broken = v;
  broken.K = 0;
  const std::int32_t zero_length[3] = {30, 0, 10};
  std::vector<double> stats(3 * static_cast<std::size_t>(orvanet_stats_size(m.family, 2, 1))), tau(cells(60, 2));
  std::vector<std::int32_t> paths(60);
  struct Call {
    const orvanet_model *model;
    const std::int32_t *lengths;
    std::int32_t threads;
    bool outputs;
    std::int32_t failed;  // -7: left alone
  };
  const Call calls[] = {{&v, d.lengths.data(), -1, true, -7},   {&v, zero_length, 2, true, 1},
                        {&broken, d.lengths.data(), 2, true, -7}, {&v, nullptr, 2, true, -7},
                        {&v, d.lengths.data(), 2, false, -7}};
  for (const Call &c : calls) {
    std::int32_t f1 = -7, f2 = -7, f3 = -7;
    EXPECT_EQ(orvanet_estep_many_threads(c.model, 3, c.lengths, d.x.data(), c.outputs ? stats.data() : nullptr,
                                         nullptr, &f1, c.threads),
              ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_smooth_many(c.model, 3, c.lengths, d.x.data(), nullptr, nullptr, c.outputs ? tau.data() : nullptr,
                                  nullptr, nullptr, nullptr, c.threads, nullptr, &f2, nullptr),
              ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(orvanet_viterbi_many(c.model, 3, c.lengths, d.x.data(), c.outputs ? paths.data() : nullptr, nullptr,
                                   c.threads, nullptr, &f3, nullptr),
              ORVANET_ERR_ARGUMENT);
    EXPECT_EQ(f1, c.failed);
    EXPECT_EQ(f2, c.failed);
    EXPECT_EQ(f3, c.failed);
  }
  EXPECT_EQ(orvanet_estep_many_threads(&v, 0, d.lengths.data(), d.x.data(), stats.data(), nullptr, nullptr, 2),
            ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_viterbi_many(&v, 3, d.lengths.data(), nullptr, paths.data(), nullptr, 2, nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
  const Family f{"p", ORVANET_POISSON, 2, 1};
  EXPECT_EQ(fit(f, d, -1).status, ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(fit(f, d, -1000).status, ORVANET_ERR_ARGUMENT);
}

// --- progress and interruption -------------------------------------------

// Records the calls and the thread each came from; returns non-zero on call
// number `stop_at` (1-based; 0: never).
struct Recorder {
  std::vector<orvanet_progress> calls;
  std::vector<std::thread::id> from;
  std::size_t stop_at = 0;
  static int fn(void *data, const orvanet_progress *p) {
    auto *r = static_cast<Recorder *>(data);
    r->calls.push_back(*p);
    r->from.push_back(std::this_thread::get_id());
    return r->calls.size() == r->stop_at ? 1 : 0;
  }
  orvanet_monitor monitor() { return {&Recorder::fn, this}; }
  bool all_from_here() const {
    for (const std::thread::id &id : from)
      if (id != std::this_thread::get_id()) return false;
    return true;
  }
};

// Long sequences, so that each thread reports within its sequences.
Data long_data(Model &m) {
  std::vector<std::int32_t> lengths;
  for (std::int32_t s = 0; s < 12; ++s) lengths.push_back(static_cast<std::int32_t>(kBlock) * (1 + s % 3) + 37 * s);
  return draw(m, lengths, 900);
}

// With a callback and several threads: the same bits as without; every call
// from the calling thread; done never decreasing, never past the total,
// reaching it at the last call of a pass.
TEST(ManyThreads, CallbackOnTheCallingThread) {
  const Family &f = kFamilies[1];
  Model m = random_model(f.family, f.K, f.dim, 14);
  const Data d = long_data(m);
  const Many plain = many(m, d, 1);
  const Fitted serial = fit(f, d, 1, 2);
  for (std::int32_t threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    Recorder rec;
    const orvanet_monitor mon = rec.monitor();
    const Many got = many(m, d, threads, &mon);
    ASSERT_EQ(got.smooth.status, ORVANET_OK);
    ASSERT_EQ(got.viterbi.status, ORVANET_OK);
    EXPECT_TRUE(same_bits(got.r.smoothed, plain.r.smoothed));
    EXPECT_TRUE(same_bits(got.r.loglik, plain.r.loglik));
    EXPECT_TRUE(same_paths(got.r.paths, plain.r.paths));
    EXPECT_TRUE(rec.all_from_here());
    // The smoothing's calls, then Viterbi's.
    std::int64_t last = 0;
    std::int32_t stage = ORVANET_STAGE_SMOOTH;
    std::size_t smooth_calls = 0;
    // Every multiple of the block that a pass reaches is reported, by a
    // call at or after it.
    for (const orvanet_progress &p : rec.calls) {
      if (p.stage != stage) {
        EXPECT_GE(last, 2 * d.total() / kBlock * kBlock);
        stage = p.stage;
        last = 0;
      }
      EXPECT_EQ(p.total, stage == ORVANET_STAGE_SMOOTH ? 2 * d.total() : d.total());
      EXPECT_GE(p.done, last);
      EXPECT_LE(p.done, p.total);
      EXPECT_GE(p.done, kBlock);
      EXPECT_EQ(p.restart, -1);
      last = p.done;
      if (stage == ORVANET_STAGE_SMOOTH) ++smooth_calls;
    }
    EXPECT_EQ(stage, ORVANET_STAGE_VITERBI);
    EXPECT_GE(last, d.total() / kBlock * kBlock);
    EXPECT_GE(smooth_calls, 1u);
    // A fit: after each E-step one call with done == total.
    Recorder fr;
    const Fitted fitted = fit(f, d, threads, 2, &Recorder::fn, &fr);
    expect_same_fit(fitted, serial);
    EXPECT_TRUE(fr.all_from_here());
    std::size_t ends = 0;
    for (const orvanet_progress &p : fr.calls) {
      EXPECT_EQ(p.stage, ORVANET_STAGE_FIT);
      EXPECT_EQ(p.total, 2 * d.total());
      EXPECT_LE(p.done, p.total);
      if (p.done == p.total) ++ends;
    }
    EXPECT_GE(ends, static_cast<std::size_t>(fitted.n_history));
  }
}

// A non-zero return stops every thread: the call returns
// ORVANET_ERR_INTERRUPTED with no call after the one that stopped it, and
// no thread left running. Also for the serial path, and for the fit. (On
// several threads only the first call of a smoothing or a decoding is sure
// to come before the end; a fit calls after each E-step as well.)
TEST(ManyThreads, InterruptionStopsEveryThread) {
  const Family &f = kFamilies[0];
  Model m = random_model(f.family, f.K, f.dim, 15);
  const Data d = long_data(m);
  const orvanet_model v = m.view();
  std::vector<double> tau(cells(d.total(), m.K));
  std::vector<std::int32_t> paths(static_cast<std::size_t>(d.total()));
  const int before = thread_count();
  for (std::int32_t threads : kThreads) {
    for (std::size_t stop : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, stop at " << stop);
      Recorder a, b, c;
      a.stop_at = b.stop_at = threads == 1 ? stop : 1;
      c.stop_at = stop;
      const orvanet_monitor ma = a.monitor(), mb = b.monitor();
      std::int32_t failed = -7;
      std::int64_t where = -7;
      EXPECT_EQ(orvanet_smooth_many(&v, d.n_seq(), d.lengths.data(), d.x.data(), nullptr, nullptr, tau.data(), nullptr,
                                    nullptr, nullptr, threads, &where, &failed, &ma),
                ORVANET_ERR_INTERRUPTED);
      EXPECT_EQ(orvanet_viterbi_many(&v, d.n_seq(), d.lengths.data(), d.x.data(), paths.data(), nullptr, threads,
                                     &where, &failed, &mb),
                ORVANET_ERR_INTERRUPTED);
      EXPECT_EQ(failed, -7);  // interruption names no sequence
      EXPECT_EQ(where, -7);
      EXPECT_EQ(a.calls.size(), a.stop_at);
      EXPECT_EQ(b.calls.size(), b.stop_at);
      EXPECT_EQ(fit(f, d, threads, 3, &Recorder::fn, &c).status, ORVANET_ERR_INTERRUPTED);
      EXPECT_EQ(c.calls.size(), stop);
      EXPECT_TRUE(a.all_from_here() && b.all_from_here() && c.all_from_here());
      EXPECT_EQ(thread_count(), before);
    }
  }
}

// A sequence with no observed value is refused before any work, as by
// orvanet_estep_many, on every thread count: the lowest such sequence.
TEST(ManyThreads, WhollyMissingSequenceIsRefused) {
  const Family &f = kFamilies[0];
  Model m = random_model(f.family, f.K, f.dim, 4);
  Data d = draw(m, mixed_lengths(30, 5), 40);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::int32_t s : {17, 9})
    for (std::int64_t t = d.starts[s]; t < d.starts[s] + d.lengths[s]; ++t)
      for (std::int32_t q = 0; q < d.width; ++q) d.x[cells(t, d.width) + q] = nan;
  const orvanet_model v = m.view();
  const std::int32_t n_seq = static_cast<std::int32_t>(d.lengths.size());
  std::vector<double> stats(cells(n_seq, 1) * static_cast<std::size_t>(orvanet_stats_size(m.family, m.K, m.dim)));
  for (std::int32_t threads : {1, 2, 8}) {
    std::int64_t where = -1;
    std::int32_t failed = -1;
    EXPECT_EQ(orvanet_estep_many_threads(&v, n_seq, d.lengths.data(), d.x.data(), stats.data(), &where, &failed,
                                         threads),
              ORVANET_ERR_ALL_MISSING)
        << threads;
    EXPECT_EQ(failed, 9) << threads;
    EXPECT_EQ(where, 9) << threads;
  }
}

// Every call has joined its threads when it returns: after success, a
// failure and a refused call alike.
TEST(ManyThreads, NoThreadLeftRunning) {
  const int before = thread_count();
  if (before < 0) GTEST_SKIP() << "no /proc/self/task";
  const Family &f = kFamilies[2];
  Model m = random_model(f.family, f.K, f.dim, 16);
  Data d = draw(m, mixed_lengths(50, 3), 60);
  for (std::int32_t threads : {0, 2, 8}) {
    many(m, d, threads);
    EXPECT_EQ(thread_count(), before);
    fit(f, d, threads, 2);
    EXPECT_EQ(thread_count(), before);
  }
  d.x[cells(d.starts[20], 1)] = kInf;
  const Many failed = many(m, d, 8);
  EXPECT_EQ(failed.estep.failed, 20);
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
