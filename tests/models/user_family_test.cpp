// A family of one's own (orvanet_fit_user): a Poisson family written here
// as callbacks gives the built-in Poisson fit bit for bit (restarts, several
// sequences, gaps, the ordering hook); orvanet_scale_log_likelihoods gives
// orvanet_emission_likelihoods' rows; every callback's failure, a bad
// log-likelihood, refused arguments, a wholly missing sequence and an
// interrupt stop the fit with their status.
//
// The user's Poisson uses the library's own logarithm and log-factorial
// (this program links the library's objects), as a host that wants the
// built-in's bits would; its M-step sums each sequence from zero and adds
// the sums in sequence order, as the built-in's E-steps do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "bits.h"
#include "detmath.h"
#include "orvanet_models.h"

namespace {

using orvanet_test::bits;
using orvanet_test::SplitMix64;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares representations rather than values, so 0.0 and -0.0 count as different although ==
// would call them equal. Vectors of unequal length differ without an element being read.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i])) return false;
  return true;
}

// The user's Poisson: rates kept here, with the best restart's saved copy.
struct UserPoisson {
  // rate holds the fit in progress: the start and M-step write it, the log-likelihood and the keys
  // read it. best is touched only by pois_keep.
  std::vector<double> rate, best;
  // Must be filled before the fit, since pois_mstep walks the rows by these counts. They count
  // rows left after the missing ones are dropped, so they can be smaller than the lengths given to
  // the library.
  std::vector<std::int32_t> lengths;  // of the observed rows, per sequence
  // Borrowed, not owned: the caller's vector must outlive the fit, because pois_start reads it
  // again at each restart.
  const double *all_x = nullptr;      // the caller's data, for the built-in's start
  std::int64_t n_all = 0;
  // Failure injection: the callback of this code fails at its `fail_at`th call.
  std::int32_t fail = -1, fail_at = 0, calls[6] = {0, 0, 0, 0, 0, 0};
  // Makes pois_loglik report success while leaving one NaN in its output, which tests the
  // library's own check of the values rather than of the return code.
  bool nan_loglik = false;
  // The increment stands left of the &&, so each call is counted whether or not it is the one to
  // fail. The count before the increment is compared, so fail_at is zero-based: 0 fails the first
  // call, 1 the second. With fail left at -1 no callback code matches and nothing fails.
  bool failing(std::int32_t which) { return calls[which]++ == fail_at && which == fail; }
};

// Fills logp row by row, K states to a row, with the log of the Poisson probability of x[t] under
// the current rates. A nonzero return tells the library that the callback failed.
int pois_loglik(void *data, std::int64_t n, const double *x, std::int32_t K, double *logp) {
  auto *u = static_cast<UserPoisson *>(data);
  if (u->failing(ORVANET_CALLBACK_LOG_LIKELIHOOD)) return 1;
  for (std::int64_t t = 0; t < n; ++t) {
    // Depends on the row alone, so it is computed once and shared by the K states.
    const double lf = orvanet_models::det_log_factorial(x[t]);
    for (std::int32_t k = 0; k < K; ++k) {
      const double r = u->rate[k];
      // A zero rate needs its own branch, as 0 * log(0) would be NaN: a count of 0 is then certain
      // (log 1 = 0) and another count impossible. Otherwise the grouping (x log r - r) - lf
      // matters, since another order could round differently and break the bitwise match. For x =
      // 2 and r = 4 it is (2.7726 - 4) - 0.6931 = -1.9206.
      logp[t * K + k] = r == 0.0 ? (x[t] == 0.0 ? 0.0 : -HUGE_VAL) : (x[t] * orvanet_log(r) - r) - lf;
    }
  }
  // Row 2, state 1: index 5 when K is 2. NamesTheCallback expects that row back in its `where`. It
  // needs at least three rows and two states.
  if (u->nan_loglik) logp[2 * K + 1] = kNaN;
  return 0;
}

// Sets each rate to the weighted mean of the counts, s[k] / W[k], where w[t * K + k] is the weight
// of state k at row t.
int pois_mstep(void *data, std::int64_t n, const double *x, std::int32_t K, const double *w) {
  auto *u = static_cast<UserPoisson *>(data);
  if (u->failing(ORVANET_CALLBACK_M_STEP)) return 1;
  std::vector<double> s(K, 0.0), W(K, 0.0);
  std::int64_t t = 0;
  // t runs on over all the rows while i restarts with each sequence. Floating-point addition is
  // not associative, so one running sum over all the rows could differ in its last bits from these
  // per-sequence sums added together.
  for (std::int32_t len : u->lengths) {
    std::vector<double> a(K, 0.0), b(K, 0.0);
    for (std::int32_t i = 0; i < len; ++i, ++t)
      for (std::int32_t k = 0; k < K; ++k) {
        a[k] = a[k] + w[t * K + k] * x[t];
        b[k] = b[k] + w[t * K + k];
      }
    for (std::int32_t k = 0; k < K; ++k) {
      s[k] = s[k] + a[k];
      W[k] = W[k] + b[k];
    }
  }
  // Checks that the recorded lengths cover exactly the rows passed in. A mismatch means u->lengths
  // was not counted on the observed rows.
  EXPECT_EQ(t, n);
  // A state with no weight keeps its previous rate, which avoids 0 / 0. With s = 6 and W = 1.5 the
  // new rate is 4.
  for (std::int32_t k = 0; k < K; ++k)
    if (W[k] > 0.0) u->rate[k] = s[k] / W[k];
  return 0;
}

// Ignores the rows it is handed and starts from the caller's full data, gaps included, because
// that is what the built-in fit starts from. The restart number and seed are passed through so
// that each restart matches too.
int pois_start(void *data, std::int64_t, const double *, std::int32_t K, std::int32_t restart, std::uint64_t seed) {
  auto *u = static_cast<UserPoisson *>(data);
  if (u->failing(ORVANET_CALLBACK_START)) return 1;
  // The built-in's start of the rates.
  std::vector<double> init(K), pi(K * K);
  // Must come before the model is built: the model takes the address of this storage, and sizing
  // the vector afterwards could move it.
  u->rate.assign(K, 0.0);
  // init and pi are scratch space that the model needs; only the rates are kept, written straight
  // into u->rate. The status of the call becomes the callback's own result.
  orvanet_model m = {ORVANET_POISSON, K, 1, init.data(), pi.data(), u->rate.data()};
  return orvanet_init_model(&m, u->n_all, u->all_x, seed, restart, nullptr);
}

// Saves or restores the rates around restarts. An action other than ORVANET_KEEP_SAVE restores, so
// a restore with no earlier save would leave rate empty.
int pois_keep(void *data, std::int32_t action) {
  auto *u = static_cast<UserPoisson *>(data);
  if (u->failing(ORVANET_CALLBACK_KEEP)) return 1;
  if (action == ORVANET_KEEP_SAVE)
    u->best = u->rate;
  else
    u->rate = u->best;
  return 0;
}

// The rates themselves are the sort keys, so the states end in order of increasing rate, as the
// built-in's do.
int pois_keys(void *data, std::int32_t K, double *keys) {
  auto *u = static_cast<UserPoisson *>(data);
  if (u->failing(ORVANET_CALLBACK_ORDER_KEYS)) return 1;
  for (std::int32_t k = 0; k < K; ++k) keys[k] = u->rate[k];
  return 0;
}

// order[a] is the old label of the state that becomes a: old rates {9, 1} with order {1, 0} become
// {1, 9}.
int pois_relabel(void *data, std::int32_t K, const std::int32_t *order) {
  auto *u = static_cast<UserPoisson *>(data);
  if (u->failing(ORVANET_CALLBACK_RELABEL)) return 1;
  // A copy is needed, since writing in place would overwrite rates still to be read: in the swap
  // above, both would end as 1.
  const std::vector<double> old = u->rate;
  for (std::int32_t a = 0; a < K; ++a) u->rate[a] = old[order[a]];
  return 0;
}

// The family holds a pointer to u, not a copy, so u must outlive each fit that uses it, and
// families made from the same u share its rates and call counts. The leading 1 is the width, one
// value per row.
orvanet_user_family family_of(UserPoisson &u) {
  return {1, &u, pois_loglik, pois_mstep, pois_start, pois_keep, pois_keys, pois_relabel};
}

// Counts from a K-state chain with rates 1, 4, 9, ..., one value in
// `gaps` missing (never a sequence's first).
std::vector<double> counts(std::int64_t n, std::int32_t K, std::uint64_t seed, double gaps = 0.0) {
  // The seed fixes the whole series, so a test gets the same data at each run.
  SplitMix64 g{seed};
  std::vector<double> x(static_cast<std::size_t>(n));
  std::int32_t state = 0;
  for (std::int64_t t = 0; t < n; ++t) {
    // With probability 0.1 a new state is drawn, possibly the same one again. The % K keeps the
    // state in range should the product ever reach K.
    if (g.unit() < 0.1) state = static_cast<std::int32_t>(g.unit() * K) % K;
    const double rate = (state + 1.0) * (state + 1.0);
    // Draws the count by inversion: p is the probability of v and cdf the sum up to v, and v grows
    // until cdf reaches u. With rate 1 and u = 0.8, cdf goes 0.368, 0.736, 0.920, giving v = 2.
    // The cap at 200 ends the loop if rounding keeps cdf below u.
    double v = 0.0, p = std::exp(-rate), u = g.unit(), cdf = p;
    while (u > cdf && v < 200.0) {
      v += 1.0;
      p *= rate / v;
      cdf += p;
    }
    // gaps is a probability: 0.15 loses about 15 values in 100. The gap number is drawn for each t
    // > 0 even when gaps is 0, so one seed gives the same underlying counts at any gap rate. The t
    // > 0 guard protects only the first value of the whole array.
    x[t] = (t > 0 && g.unit() < gaps) ? kNaN : v;
  }
  return x;
}

orvanet_fit_options options_of(std::int32_t n_init, std::int32_t n_iter) {
  // The braces zero the fields not set below, so the chain options and the progress callback start
  // unset. Both fits in a comparison must get the same options.
  orvanet_fit_options o{};
  o.n_init = n_init;
  o.n_iter = n_iter;
  o.tol = 1e-10;
  o.seed = 42;
  o.var_floor = -1.0;
  o.n_threads = 1;
  return o;
}

struct FitCase {
  const char *name;
  std::int32_t K, n_init;
  std::vector<std::int32_t> lengths;
  double gaps;
};

// Cases print by name (not as raw bytes, whose padding is uninitialised).
void PrintTo(const FitCase &c, std::ostream *os) { *os << c.name; }

class UserFitSame : public ::testing::TestWithParam<FitCase> {};

TEST_P(UserFitSame, GivesTheBuiltInPoissonFitBitForBit) {
  const FitCase &c = GetParam();
  std::int64_t n = 0;
  for (std::int32_t len : c.lengths) n += len;
  const std::vector<double> x = counts(n, c.K, 7 + c.K, c.gaps);
  const orvanet_fit_options o = options_of(c.n_init, 60);

  // The history has room for one entry more than the 60 iterations. It is cut to the reported
  // length afterwards, so the comparison also checks that both fits recorded equally many entries.
  std::vector<double> b_init(c.K), b_pi(c.K * c.K), b_rate(c.K), b_hist(61);
  orvanet_model built = {ORVANET_POISSON, c.K, 1, b_init.data(), b_pi.data(), b_rate.data()};
  std::int32_t b_len = 0, b_conv = 0;
  ASSERT_EQ(orvanet_fit(&built, static_cast<std::int32_t>(c.lengths.size()), c.lengths.data(), x.data(), &o,
                        b_hist.data(), &b_len, &b_conv, nullptr),
            ORVANET_OK);
  b_hist.resize(b_len);

  UserPoisson u;
  u.all_x = x.data();
  u.n_all = n;
  std::int64_t t = 0;
  for (std::int32_t len : c.lengths) {  // the observed rows of each sequence
    std::int32_t seen = 0;
    // Counts the values that are not NaN, giving pois_mstep the sequence boundaries as they stand
    // once the missing rows are gone.
    for (std::int32_t i = 0; i < len; ++i, ++t) seen += std::isnan(x[t]) ? 0 : 1;
    u.lengths.push_back(seen);
  }
  const orvanet_user_family fam = family_of(u);
  std::vector<double> init(c.K), pi(c.K * c.K), hist(61);
  std::int32_t len = 0, conv = 0, failed = -1;
  std::int64_t where = -1;
  // The library gets the full lengths and the data with its NaNs, unlike u.lengths: dropping
  // missing rows is its work, not the caller's.
  ASSERT_EQ(orvanet_fit_user(&fam, c.K, static_cast<std::int32_t>(c.lengths.size()), c.lengths.data(), x.data(), &o,
                             init.data(), pi.data(), hist.data(), &len, &conv, &where, &failed),
            ORVANET_OK);
  hist.resize(len);
  EXPECT_TRUE(same_bits(init, b_init));
  EXPECT_TRUE(same_bits(pi, b_pi));
  // u.rate is read after the fit, so this also covers the restore of the best restart and the
  // relabelling, both of which went through callbacks.
  EXPECT_TRUE(same_bits(u.rate, b_rate)) << u.rate[0] << " against " << b_rate[0];
  EXPECT_TRUE(same_bits(hist, b_hist)) << len << " against " << b_len;
  EXPECT_EQ(conv, b_conv);
  // Still at its starting value: a successful fit names no callback.
  EXPECT_EQ(failed, -1);
}

// The length 1 in several_sequences is a sequence without a transition. Cases with n_init above 1
// exercise saving and restoring between restarts.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserFitSame,
    ::testing::Values(FitCase{"two_states", 2, 1, {400}, 0.0}, FitCase{"three_states_restarts", 3, 4, {600}, 0.0},
                      FitCase{"several_sequences", 3, 2, {150, 1, 300, 77}, 0.0},
                      FitCase{"gaps", 2, 3, {500}, 0.15}),
    [](const ::testing::TestParamInfo<FitCase> &i) { return std::string(i.param.name); });

TEST(UserFit, WithoutAnOrderingHookTheStatesKeepTheirLabels) {
  // The same fit without order_keys: the chain and rates are the built-in's
  // before its relabelling, so sorting them gives the built-in's.
  const std::vector<double> x = counts(300, 2, 3);
  const std::int32_t lengths[] = {300};
  const orvanet_fit_options o = options_of(1, 40);
  UserPoisson u;
  u.all_x = x.data();
  u.n_all = 300;
  u.lengths = {300};
  orvanet_user_family fam = family_of(u);
  // Both hooks are cleared together, as keys without a relabel are refused as a bad argument.
  fam.order_keys = nullptr;
  fam.relabel = nullptr;
  std::vector<double> init(2), pi(4);
  ASSERT_EQ(orvanet_fit_user(&fam, 2, 1, lengths, x.data(), &o, init.data(), pi.data(), nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ORVANET_OK);
  std::vector<double> b_init(2), b_pi(4), b_rate(2);
  orvanet_model built = {ORVANET_POISSON, 2, 1, b_init.data(), b_pi.data(), b_rate.data()};
  ASSERT_EQ(orvanet_fit(&built, 1, lengths, x.data(), &o, nullptr, nullptr, nullptr, nullptr), ORVANET_OK);
  // The built-in's rates come out in increasing order. If the user's are decreasing, the labels
  // are swapped: user state 0 is built-in state 1, so its self-transition pi[0] must equal
  // b_pi[3], the last entry of the 2 by 2 matrix.
  if (u.rate[0] > u.rate[1]) {
    EXPECT_EQ(bits(u.rate[0]), bits(b_rate[1]));
    EXPECT_EQ(bits(init[0]), bits(b_init[1]));
    EXPECT_EQ(bits(pi[0]), bits(b_pi[3]));
  } else {
    EXPECT_TRUE(same_bits(u.rate, b_rate));
    EXPECT_TRUE(same_bits(pi, b_pi));
  }
}

// Each way of failing: which callback fails (and at which of its calls), or
// a NaN log-likelihood, gives ORVANET_ERR_CALLBACK naming it.
struct FailCase {
  const char *name;
  // `at` is zero-based, as in UserPoisson::failing. The NaN case uses callback -1, so that no
  // callback reports a failure itself.
  std::int32_t callback, at;
  bool nan;
  std::int32_t n_init;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class UserFitFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(UserFitFails, NamesTheCallback) {
  const FailCase &c = GetParam();
  const std::vector<double> x = counts(200, 2, 11);
  const std::int32_t lengths[] = {200};
  const orvanet_fit_options o = options_of(c.n_init, 30);
  UserPoisson u;
  u.all_x = x.data();
  u.n_all = 200;
  u.lengths = {200};
  u.fail = c.callback;
  u.fail_at = c.at;
  u.nan_loglik = c.nan;
  const orvanet_user_family fam = family_of(u);
  std::vector<double> init(2), pi(4);
  std::int32_t failed = -1;
  std::int64_t where = -1;
  EXPECT_EQ(orvanet_fit_user(&fam, 2, 1, lengths, x.data(), &o, init.data(), pi.data(), nullptr, nullptr, nullptr,
                             &where, &failed),
            ORVANET_ERR_CALLBACK);
  // For the NaN case the callback succeeded, yet the library must still blame log_likelihood for
  // the value it wrote.
  EXPECT_EQ(failed, c.nan ? ORVANET_CALLBACK_LOG_LIKELIHOOD : c.callback);
  EXPECT_STREQ(orvanet_user_callback_name(failed),
               c.nan ? "log_likelihood" : orvanet_user_callback_name(c.callback));
  if (c.nan) EXPECT_EQ(where, 2);  // the row of the NaN
}

// The call numbers follow the order of a fit: start runs once per restart, so failing its second
// call needs n_init = 2, and keep with one restart is called first to save, then to restore.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserFitFails,
    ::testing::Values(FailCase{"loglik_first", ORVANET_CALLBACK_LOG_LIKELIHOOD, 0, false, 1},
                      FailCase{"loglik_later", ORVANET_CALLBACK_LOG_LIKELIHOOD, 3, false, 1},
                      FailCase{"loglik_nan", -1, 0, true, 1},
                      FailCase{"m_step", ORVANET_CALLBACK_M_STEP, 1, false, 1},
                      FailCase{"start_second_restart", ORVANET_CALLBACK_START, 1, false, 2},
                      FailCase{"keep_save", ORVANET_CALLBACK_KEEP, 0, false, 1},
                      FailCase{"keep_restore", ORVANET_CALLBACK_KEEP, 1, false, 1},
                      FailCase{"order_keys", ORVANET_CALLBACK_ORDER_KEYS, 0, false, 1}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

TEST(UserFit, ARelabelThatFailsIsNamed) {
  // Data whose fit ends with its states out of order: high counts first.
  std::vector<double> x = counts(300, 2, 5);
  for (std::int64_t t = 0; t < 100; ++t) x[t] = 30.0 + (t % 7);
  const std::int32_t lengths[] = {300};
  const orvanet_fit_options o = options_of(1, 30);
  UserPoisson u;
  u.all_x = x.data();
  u.n_all = 300;
  u.lengths = {300};
  orvanet_user_family fam = family_of(u);
  // Keys that put state 1 first, so that a relabelling is always needed.
  fam.order_keys = [](void *, std::int32_t K, double *keys) {
    // Gives keys 0 and -1 for two states; sorted upwards, state 1 comes first whatever the fit
    // found.
    for (std::int32_t k = 0; k < K; ++k) keys[k] = -k;
    return 0;
  };
  // Any nonzero return is a failure, not just 1. A lambda without captures converts to the plain
  // function pointer the family needs.
  fam.relabel = [](void *, std::int32_t, const std::int32_t *) { return 7; };
  std::vector<double> init(2), pi(4);
  std::int32_t failed = -1;
  EXPECT_EQ(orvanet_fit_user(&fam, 2, 1, lengths, x.data(), &o, init.data(), pi.data(), nullptr, nullptr, nullptr,
                             nullptr, &failed),
            ORVANET_ERR_CALLBACK);
  EXPECT_EQ(failed, ORVANET_CALLBACK_RELABEL);
  // A key that is not finite is the keys' fault.
  fam.order_keys = [](void *, std::int32_t, double *keys) {
    // The relabel that returns 7 is still installed, so getting the order_keys code below shows
    // that the keys are checked before any relabelling is tried.
    keys[0] = kNaN;
    keys[1] = 0.0;
    return 0;
  };
  EXPECT_EQ(orvanet_fit_user(&fam, 2, 1, lengths, x.data(), &o, init.data(), pi.data(), nullptr, nullptr, nullptr,
                             nullptr, &failed),
            ORVANET_ERR_CALLBACK);
  EXPECT_EQ(failed, ORVANET_CALLBACK_ORDER_KEYS);
}

TEST(UserFit, RefusesBadArgumentsAndMissingSequencesBeforeAnyCallback) {
  const std::vector<double> x = counts(50, 2, 1);
  std::vector<double> init(2), pi(4);
  UserPoisson u;
  u.all_x = x.data();
  u.n_all = 50;
  u.lengths = {50};
  const orvanet_user_family good = family_of(u);
  const orvanet_fit_options o = options_of(1, 10);
  struct Bad {
    const char *name;
    orvanet_user_family fam;
    std::int32_t K, n_seq;
    std::vector<std::int32_t> lengths;
    orvanet_fit_options o;
  };
  // Copies the good family and changes one field, so that each case has a single fault and its
  // refusal can have no other cause.
  auto with = [&](auto change) {
    orvanet_user_family f = good;
    change(f);
    return f;
  };
  orvanet_fit_options zero_init = o, nan_tol = o, neg_iter = o;
  zero_init.n_init = 0;
  nan_tol.tol = kNaN;
  neg_iter.n_iter = -1;
  // The chain's options are the built-in families' fit's, refused here.
  orvanet_fit_options stationary = o, sticky = o, fixed = o;
  stationary.start = ORVANET_START_STATIONARY;
  sticky.stickiness = 5.0;
  fixed.fixed = ORVANET_PARAM_PI;
  // The fewer_rows_than_K case asks for 3 states although init and pi have room for only 2, so it
  // also relies on the refusal coming before any output is written.
  const std::vector<Bad> cases = {
      {"width", with([](orvanet_user_family &f) { f.width = 0; }), 2, 1, {50}, o},
      {"no_loglik", with([](orvanet_user_family &f) { f.log_likelihood = nullptr; }), 2, 1, {50}, o},
      {"no_m_step", with([](orvanet_user_family &f) { f.m_step = nullptr; }), 2, 1, {50}, o},
      {"no_start", with([](orvanet_user_family &f) { f.start = nullptr; }), 2, 1, {50}, o},
      {"no_keep", with([](orvanet_user_family &f) { f.keep = nullptr; }), 2, 1, {50}, o},
      {"keys_without_relabel", with([](orvanet_user_family &f) { f.relabel = nullptr; }), 2, 1, {50}, o},
      {"K", good, 0, 1, {50}, o},
      {"n_seq", good, 2, 0, {50}, o},
      {"length", good, 2, 2, {50, 0}, o},
      {"fewer_rows_than_K", good, 3, 1, {2}, o},
      {"n_init", good, 2, 1, {50}, zero_init},
      {"tol", good, 2, 1, {50}, nan_tol},
      {"n_iter", good, 2, 1, {50}, neg_iter},
      {"stationary_start", good, 2, 1, {50}, stationary},
      {"stickiness", good, 2, 1, {50}, sticky},
      {"fixed_pi", good, 2, 1, {50}, fixed},
  };
  for (const Bad &c : cases) {
    EXPECT_EQ(orvanet_fit_user(&c.fam, c.K, c.n_seq, c.lengths.data(), x.data(), &c.o, init.data(), pi.data(),
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ORVANET_ERR_ARGUMENT)
        << c.name;
  }
  EXPECT_EQ(orvanet_fit_user(nullptr, 2, 1, u.lengths.data(), x.data(), &o, init.data(), pi.data(), nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ORVANET_ERR_ARGUMENT);
  // Sequence 1 of three is all missing: refused by index, no callback run.
  std::vector<double> gappy = x;
  // Rows 20 to 29 are exactly the second sequence of lengths 20, 10, 20. For this status `where`
  // is a sequence index, not a row.
  for (int t = 20; t < 30; ++t) gappy[t] = kNaN;
  const std::int32_t lengths[] = {20, 10, 20};
  std::int64_t where = -1;
  EXPECT_EQ(orvanet_fit_user(&good, 2, 3, lengths, gappy.data(), &o, init.data(), pi.data(), nullptr, nullptr,
                             nullptr, &where, nullptr),
            ORVANET_ERR_ALL_MISSING);
  EXPECT_EQ(where, 1);
  // The callbacks count their calls even when they succeed, and the families above all point at
  // this u, so zeros here cover each refusal in the test.
  for (int c : u.calls) EXPECT_EQ(c, 0);
}

TEST(UserFit, AnImpossibleRowAndAnInterruptStopTheFit) {
  const std::vector<double> x = counts(100, 2, 9);
  const std::int32_t lengths[] = {60, 40};
  std::vector<double> init(2), pi(4);
  // log_likelihood -inf in every state at row 70 (row 10 of sequence 1).
  struct Impossible {
    static int loglik(void *, std::int64_t n, const double *, std::int32_t K, double *logp) {
      // Integer division turns the flat index into a row: with K = 2, entries 140 and 141 belong
      // to row 70. Minus infinity is a legal value in itself; the fit stops because no state can
      // explain the row.
      for (std::int64_t i = 0; i < n * K; ++i) logp[i] = i / K == 70 ? -HUGE_VAL : -1.0;
      return 0;
    }
  };
  UserPoisson u;
  u.all_x = x.data();
  u.n_all = 100;
  u.lengths = {60, 40};
  orvanet_user_family fam = family_of(u);
  fam.log_likelihood = Impossible::loglik;
  orvanet_fit_options o = options_of(1, 10);
  std::int64_t where = -1;
  EXPECT_EQ(orvanet_fit_user(&fam, 2, 2, lengths, x.data(), &o, init.data(), pi.data(), nullptr, nullptr, nullptr,
                             &where, nullptr),
            ORVANET_ERR_ZERO_NORMALISER);
  // The row is counted over all the sequences together: 60 + 10, not 10 within the second.
  EXPECT_EQ(where, 70);

  // The progress callback stops the fit after its second E-step.
  fam = family_of(u);
  struct Count {
    int calls = 0;
    // A local struct's function cannot use the test's variables, so the counter arrives through
    // progress_data. A nonzero return asks the fit to stop; ten iterations are allowed, so two
    // calls show that it stopped at once.
    static int fn(void *data, const orvanet_progress *p) {
      auto *c = static_cast<Count *>(data);
      EXPECT_EQ(p->stage, ORVANET_STAGE_FIT);
      ++c->calls;
      return p->iteration >= 2 ? 1 : 0;
    }
  } count;
  o.progress = Count::fn;
  o.progress_data = &count;
  EXPECT_EQ(orvanet_fit_user(&fam, 2, 2, lengths, x.data(), &o, init.data(), pi.data(), nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ORVANET_ERR_INTERRUPTED);
  EXPECT_EQ(count.calls, 2);
}

TEST(UserFit, PassesTheObservedRowsOnlyAndGivesMissingRowsNoWeight) {
  // Rows of two values: row 1 wholly missing, row 3 half missing (passed as
  // it is), row 6 wholly missing. Every callback sees the five other rows,
  // in order, and the weights of the observed rows sum to one.
  const double nan = kNaN;
  const std::vector<double> x = {0, 1, nan, nan, 2, 3, nan, 4, 5, 6, 7, 8, nan, nan, 9, 10};
  // Eight rows go in and six come out: 16 values less the two wholly missing rows leave 12. The
  // half-missing row keeps its NaN, since only a row with no value at all is dropped.
  const std::vector<double> want = {0, 1, 2, 3, nan, 4, 5, 6, 7, 8, 9, 10};
  struct Seen {
    std::vector<std::int64_t> n;
    std::vector<std::vector<double>> x;
    std::vector<double> w;
  } seen;
  struct Flat {
    static void note(Seen &s, std::int64_t n, const double *x) {
      s.n.push_back(n);
      // Copies the rows (two values each), so the checks after the fit do not depend on the
      // library's buffer still being there.
      s.x.emplace_back(x, x + 2 * n);
    }
    static int loglik(void *d, std::int64_t n, const double *x, std::int32_t K, double *logp) {
      note(*static_cast<Seen *>(d), n, x);
      // Ignores the data: -1 for state 0 and -2 for state 1 in each row, which makes the total
      // easy to bound.
      for (std::int64_t i = 0; i < n * K; ++i) logp[i] = -1.0 - static_cast<double>(i % K);
      return 0;
    }
    static int mstep(void *d, std::int64_t n, const double *x, std::int32_t K, const double *w) {
      note(*static_cast<Seen *>(d), n, x);
      // Each M-step replaces the weights, so the last one's remain for the checks.
      static_cast<Seen *>(d)->w.assign(w, w + n * K);
      return 0;
    }
    static int start(void *d, std::int64_t n, const double *x, std::int32_t, std::int32_t, std::uint64_t) {
      note(*static_cast<Seen *>(d), n, x);
      return 0;
    }
    // There are no parameters to save or restore, but the callback must still be given: a null
    // keep is refused.
    static int keep(void *, std::int32_t) { return 0; }
  };
  const orvanet_user_family fam = {2, &seen, Flat::loglik, Flat::mstep, Flat::start, Flat::keep, nullptr, nullptr};
  const std::int32_t lengths[] = {4, 4};
  const orvanet_fit_options o = options_of(1, 2);
  std::vector<double> init(2), pi(4), hist(3);
  std::int32_t len = 0;
  ASSERT_EQ(orvanet_fit_user(&fam, 2, 2, lengths, x.data(), &o, init.data(), pi.data(), hist.data(), &len, nullptr,
                             nullptr, nullptr),
            ORVANET_OK);
  ASSERT_FALSE(seen.n.empty());
  for (std::size_t c = 0; c < seen.n.size(); ++c) {
    EXPECT_EQ(seen.n[c], 6);
    // A NaN matches any NaN here, whatever its bits; other values must match exactly.
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_TRUE(bits(seen.x[c][i]) == bits(want[i]) || (std::isnan(want[i]) && std::isnan(seen.x[c][i])));
  }
  ASSERT_EQ(seen.w.size(), 12u);
  for (int t = 0; t < 6; ++t) EXPECT_NEAR(seen.w[2 * t] + seen.w[2 * t + 1], 1.0, 1e-15);
  // The log-likelihood: the observed rows' alone (each row's -1 - k part,
  // the missing rows adding 0).
  EXPECT_LT(hist[len - 1], 0.0);
  // Each observed row contributes between -2 and -1, so six rows lie between -12 and -6 in total.
  EXPECT_GT(hist[len - 1], -6.0 * 2.0);
}

TEST(ScaleLogLikelihoods, GivesTheRowsOfTheBuiltInFamilies) {
  // A Poisson model's log-likelihoods, scaled here, against the built-in's
  // scaled rows; in place too; a missing row and a row impossible in every
  // state included.
  std::vector<double> x = counts(40, 3, 2);
  // Makes row 5 missing. The zero rate below gives minus infinity in state 0 for each nonzero
  // count, so partly impossible rows are compared as well.
  x[5] = kNaN;
  double init[3] = {0.2, 0.3, 0.5}, pi[9] = {0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.1, 0.1, 0.8}, rate[3] = {0.0, 2.5, 9.0};
  const orvanet_model m = {ORVANET_POISSON, 3, 1, init, pi, rate};
  std::vector<double> logp(120), emis(120), off(40), want(120), want_off(40);
  ASSERT_EQ(orvanet_log_likelihoods(&m, 40, x.data(), logp.data(), nullptr), ORVANET_OK);
  // Overwrites row 7 after the log-likelihoods are computed, so the built-in's result for it no
  // longer applies. The loop below checks it separately: all zeros, with offset 0 rather than
  // minus infinity.
  for (int k = 0; k < 3; ++k) logp[7 * 3 + k] = -HUGE_VAL;
  // The built-in's rule on the same rows.
  ASSERT_EQ(orvanet_emission_likelihoods(&m, 40, x.data(), want.data(), want_off.data(), nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_scale_log_likelihoods(40, 3, logp.data(), emis.data(), off.data(), nullptr), ORVANET_OK);
  for (int t = 0; t < 40; ++t) {
    if (t == 7) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(emis[t * 3 + k], 0.0);
      EXPECT_EQ(off[t], 0.0);
      continue;
    }
    EXPECT_EQ(bits(off[t]), bits(want_off[t])) << t;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bits(emis[t * 3 + k]), bits(want[t * 3 + k])) << t;
  }
  std::vector<double> in_place = logp;
  ASSERT_EQ(orvanet_scale_log_likelihoods(40, 3, in_place.data(), in_place.data(), nullptr, nullptr), ORVANET_OK);
  // With no offsets array there is nowhere to record a scale, so the rows must be the plain
  // exponentials, and row 7 becomes exp(-inf) = 0. logp is left intact by the copy, so it can
  // serve as the reference.
  for (int i = 0; i < 120; ++i) EXPECT_EQ(bits(in_place[i]), bits(orvanet_exp(logp[i])));

  std::int64_t where = -1;
  // Index 35, state 2 of row 11. One bad entry is enough to refuse the data, and `where` gives its
  // row.
  logp[11 * 3 + 2] = kNaN;
  EXPECT_EQ(orvanet_scale_log_likelihoods(40, 3, logp.data(), emis.data(), off.data(), &where), ORVANET_ERR_DATA);
  EXPECT_EQ(where, 11);
  // Plus infinity is refused like NaN, whereas minus infinity was accepted above as an impossible
  // state.
  logp[11 * 3 + 2] = HUGE_VAL;
  EXPECT_EQ(orvanet_scale_log_likelihoods(40, 3, logp.data(), emis.data(), off.data(), &where), ORVANET_ERR_DATA);
  EXPECT_EQ(orvanet_scale_log_likelihoods(0, 3, logp.data(), emis.data(), off.data(), &where), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(orvanet_scale_log_likelihoods(4, 3, nullptr, emis.data(), off.data(), &where), ORVANET_ERR_ARGUMENT);
}

TEST(UserFit, StatusTextAndCallbackNames) {
  EXPECT_NE(std::string(orvanet_status_text(ORVANET_ERR_CALLBACK)).find("callback"), std::string::npos);
  EXPECT_STREQ(orvanet_user_callback_name(ORVANET_CALLBACK_M_STEP), "m_step");
  // A code that names no callback gives a fixed text rather than a null pointer, so the result can
  // be printed directly.
  EXPECT_STREQ(orvanet_user_callback_name(99), "unknown");
}

}  // namespace
