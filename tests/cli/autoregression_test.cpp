// autoregression_test.cpp - `orvanet segment --family ar`: what it prints is
// what the models library's autoregression gives, bit for bit, and its
// refusals.
//
// Contents: Printed (the model lines and the segments of a run, read back);
// the reference (orvanet_ar_fit with the command's options, then
// orvanet_ar_smooth and orvanet_ar_viterbi, called here on the same values);
// Hamilton's GNP series with both decodings, switching and shared AR, the
// standard errors, the posteriors and the plot; --exog-tvtp against the
// library's fit with a constant and the column; the table of bad inputs and
// options, each with its message and nothing left on disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "orvanet_models.h"

using cli_test::list_folder;
using cli_test::read_file;
using cli_test::run_orvanet;
using cli_test::ScratchDir;

namespace {

const std::string kRgnp = std::string(ORVANET_EXAMPLES_DIR) + "/rgnp.tsv";

// Gives the double's 64-bit pattern, so that +0.0 and -0.0 compare as different and two NaNs with
// the same bits as equal, neither of which == on doubles does. The memcpy keeps the read within
// the aliasing rules.
std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Follows std::getline: an empty field between two separators is kept, but a separator at the end
// adds no field and an empty line gives an empty vector. "a\t\tb" gives three fields, "a\t" only
// one.
std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> fields;
  std::stringstream s(line);
  std::string f;
  while (std::getline(s, f, sep)) fields.push_back(f);
  return fields;
}

// The numbers after `key` on the model line that starts with it.
std::vector<double> numbers_after(const std::string &out, const std::string &key) {
  std::stringstream s(out);
  std::string line;
  // The first line that matches is used. The space compared after the key stops "# state 1" from
  // matching a line for state 10, and comparing at position 0 stops "# state 0" from matching "#
  // se state 0".
  while (std::getline(s, line))
    if (line.compare(0, key.size() + 1, key + " ") == 0) {
      std::vector<double> v;
      for (const std::string &f : split(line.substr(key.size() + 1), ' ')) {
        char *end = nullptr;
        const double d = std::strtod(f.c_str(), &end);
        // A field counts only if strtod consumes all of it, so labels between the numbers drop
        // out: "mean 1.5 variance 0.2" gives {1.5, 0.2}. An empty field is dropped too, since
        // strtod then stops where it began.
        if (end != f.c_str() && *end == '\0') v.push_back(d);
      }
      return v;
    }
  // The failure is non-fatal because a function that returns a value cannot use the ASSERT macros.
  // The caller goes on with an empty vector, which expect_bits reports as a size mismatch.
  ADD_FAILURE() << "no line " << key;
  return {};
}

// The segment table: one (start, end, state) per row after the header.
struct Segment {
  // Positions count from 1 and end is inclusive, so a segment covers end - start + 1 positions and
  // the next one starts at end + 1.
  long start, end, state;
};
std::vector<Segment> segments(const std::string &out) {
  std::vector<Segment> segs;
  std::stringstream s(out);
  std::string line;
  bool table = false;
  while (std::getline(s, line)) {
    if (line.rfind("start\t", 0) == 0) {
      table = true;
      continue;
    }
    if (!table) continue;
    const auto f = split(line, '\t');
    // The state is found by counting from the end, as the column before the last: in "start end
    // length state mean" it is f[3] of five fields.
    segs.push_back({std::atol(f[0].c_str()), std::atol(f[1].c_str()), std::atol(f[f.size() - 2].c_str())});
  }
  return segs;
}

std::vector<double> growth() {
  std::vector<double> y;
  std::stringstream s(read_file(kRgnp));
  std::string line;
  std::getline(s, line);  // the header
  while (std::getline(s, line)) y.push_back(std::strtod(split(line, '\t')[1].c_str(), nullptr));
  return y;
}

// The constructor does all the library calls, so a finished object holds everything the printed
// output is compared with. m holds raw pointers into init, pi, mu, phi and sigma2: those vectors
// must not be resized, and the m of a copied object would still point into the source.
struct Reference {
  std::int32_t K, p;
  std::vector<double> init, pi, mu, phi, sigma2, smoothed, history, cov, dcov;
  std::vector<std::int32_t> path;
  orvanet_ar_model m{};
  // phi gets K entries even at order 0, where K * p would be zero. history has room for 251
  // values, one more than 200 iterations and 50 Newton steps together; smoothed holds K values per
  // position, row by row.
  Reference(const std::vector<double> &y, std::int32_t K_, std::int32_t p_, bool sa, bool sv, std::int32_t restarts,
            std::uint64_t seed)
      : K(K_), p(p_), init(K_), pi(K_ * K_), mu(K_), phi(K_ * (p_ > 0 ? p_ : 1)), sigma2(K_),
        smoothed(y.size() * K_), history(200 + 51), path(y.size()) {
    m = {K, p, sa ? 1 : 0, sv ? 1 : 0, ORVANET_AR_START_STATIONARY, init.data(), pi.data(), mu.data(), phi.data(),
         sigma2.data()};
    // The command's options: --max-iter 200, --tol 1e-8, and its 50 Newton steps to 1e-6.
    const orvanet_ar_fit_options o = {restarts, 200, 1e-8, seed, -1.0, 50, 1e-6};
    std::int32_t nh = 0, conv = 0;
    const auto n = static_cast<std::int32_t>(y.size());
    EXPECT_EQ(orvanet_ar_fit(&m, n, y.data(), &o, history.data(), &nh, &conv, nullptr), ORVANET_OK);
    // Cut to the nh values the fit reports, so that history.back(), which the test compares with
    // "# loglik", is the last of them and not an unused slot. That needs nh >= 1.
    history.resize(static_cast<std::size_t>(nh));
    EXPECT_EQ(orvanet_ar_smooth(&m, n, y.data(), nullptr, smoothed.data(), nullptr, nullptr), ORVANET_OK);
    EXPECT_EQ(orvanet_ar_viterbi(&m, n, y.data(), path.data(), nullptr, nullptr), ORVANET_OK);
    const std::int32_t P = orvanet_ar_n_params(K, p, m.switching_ar, m.switching_variance);
    cov.resize(static_cast<std::size_t>(P * P));
    dcov.resize(static_cast<std::size_t>(K * K));
    EXPECT_EQ(orvanet_ar_covariance(&m, n, y.data(), cov.data(), dcov.data(), nullptr), ORVANET_OK);
  }
  double se(std::int32_t i) const {
    // The dimension comes back from the length of the flat P by P matrix; adding 0.5 before the
    // truncating cast rounds to the nearest. Hamilton's model has 2 transition, 2 mean, 1 variance
    // and 4 AR parameters, so cov holds 81 values, P is 9 and se(4) reads cov[40].
    const auto P = static_cast<std::int32_t>(std::sqrt(static_cast<double>(cov.size())) + 0.5);
    return std::sqrt(cov[static_cast<std::size_t>(i * P + i)]);
  }
};

void expect_bits(const std::vector<double> &got, const std::vector<double> &want, const std::string &what) {
  // The sizes are asserted first because the loop indexes want by got's length. ASSERT leaves only
  // this helper; the calling test carries on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << what << "[" << i << "]";
}

struct Config {
  const char *name;
  std::int32_t p;
  bool sa, sv;
  const char *decode;
};

TEST(CommandAr, PrintsTheLibrarysFitBitForBit) {
  const std::vector<double> y = growth();
  const Config configs[] = {{"Hamilton", 4, false, false, "viterbi"},
                            {"switching", 2, true, true, "posterior"},
                            {"order 0", 0, false, true, "viterbi"}};
  for (const Config &c : configs) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::string> args = {"segment", "--family", "ar", "--order", std::to_string(c.p),
                                     "--restarts", "5", "--seed", "3", "--column", "growth",
                                     "--decode", c.decode, "--posteriors", dir.file("post.tsv"),
                                     "--plot", dir.file("plot.svg"), "--standard-errors", kRgnp};
    if (c.sa) args.push_back("--switching-ar");
    if (c.sv) args.push_back("--switching-variance");
    const auto r = run_orvanet(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The 5 restarts and seed 3 must equal the values in args, as other starts may end in a fit
    // with other bits.
    Reference ref(y, 2, c.p, c.sa, c.sv, 5, 3);
    expect_bits(numbers_after(r.out, "# loglik"), {ref.history.back()}, "loglik");
    expect_bits(numbers_after(r.out, "# init"), ref.init, "init");
    for (int i = 0; i < 2; ++i) {
      const auto row = numbers_after(r.out, "# transition " + std::to_string(i));
      expect_bits(row, {ref.pi.begin() + 2 * i, ref.pi.begin() + 2 * i + 2}, "pi");
      const auto state = numbers_after(r.out, "# state " + std::to_string(i));
      // mean, variance, the p coefficients, duration
      ASSERT_EQ(state.size(), static_cast<std::size_t>(c.p + 3));
      EXPECT_EQ(bits(state[0]), bits(ref.mu[i]));
      EXPECT_EQ(bits(state[1]), bits(ref.sigma2[i]));
      for (int l = 0; l < c.p; ++l) EXPECT_EQ(bits(state[2 + l]), bits(ref.phi[i * c.p + l]));
      // The expected duration of a state is 1 / (1 - p[i->i]): a stay probability of 0.75 gives 4
      // positions.
      EXPECT_EQ(state[2 + c.p], 1.0 / (1.0 - ref.pi[i * 2 + i]));
      // The standard errors: the square roots of orvanet_ar_covariance's
      // diagonal (theta: p[0->0], p[1->0], the means, the variances, the AR terms).
      const auto se = numbers_after(r.out, "# se state " + std::to_string(i));
      ASSERT_EQ(se.size(), static_cast<std::size_t>(c.p + 3));
      EXPECT_EQ(bits(se[0]), bits(ref.se(2 + i)));
      EXPECT_EQ(bits(se[1]), bits(ref.se(4 + (c.sv ? i : 0))));
      // ars is where the AR terms start in theta and width is how many entries each lag takes. In
      // the "switching" case ars is 6 and width 2, so lag index 1 of state 1 is 6 + 1 * 2 + 1 = 9,
      // the last of ten parameters; in the "Hamilton" case both states read 5 + l.
      const int ars = 4 + (c.sv ? 2 : 1), width = c.sa ? 2 : 1;
      for (int l = 0; l < c.p; ++l) EXPECT_EQ(bits(se[2 + l]), bits(ref.se(ars + l * width + (c.sa ? i : 0))));
      EXPECT_EQ(bits(se[2 + c.p]), bits(std::sqrt(ref.dcov[i * 2 + i])));
      const auto se_row = numbers_after(r.out, "# se transition " + std::to_string(i));
      ASSERT_EQ(se_row.size(), 2u);
      // The two entries of a row add up to one, so they share one standard error, and theta holds
      // only p[i->0].
      EXPECT_EQ(bits(se_row[0]), bits(ref.se(i)));
      EXPECT_EQ(bits(se_row[1]), bits(ref.se(i)));
    }
    EXPECT_EQ(numbers_after(r.out, "# conditioned"), std::vector<double>{double(c.p)});
    // The segments tile positions p + 1 .. n with the decoded path.
    const auto segs = segments(r.out);
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.front().start, c.p + 1);
    EXPECT_EQ(segs.back().end, static_cast<long>(y.size()));
    for (std::size_t s = 0; s < segs.size(); ++s) {
      if (s > 0) EXPECT_EQ(segs[s].start, segs[s - 1].end + 1);
      // Printed positions count from 1 and the arrays from 0, hence t - 1 below: at order 4 the
      // first segment starts at position 5 and reads path[4]. With equal probabilities the
      // posterior decoding is expected to give state 0.
      for (long t = segs[s].start; t <= segs[s].end; ++t) {
        const double *row = ref.smoothed.data() + (t - 1) * 2;
        const long want = std::string(c.decode) == "viterbi" ? ref.path[t - 1] : (row[1] > row[0] ? 1 : 0);
        EXPECT_EQ(segs[s].state, want) << "position " << t;
      }
    }
    // The posteriors: one row per position after the first p, the library's bits.
    std::stringstream post(read_file(dir.file("post.tsv")));
    std::string line;
    std::getline(post, line);
    EXPECT_EQ(line, "position\tstate\tp_0\tp_1");
    // t counts from 0, so each row must print t + 1. Ending at y.size() shows that no row is
    // absent or surplus.
    long t = c.p;
    while (std::getline(post, line)) {
      const auto f = split(line, '\t');
      ASSERT_EQ(f.size(), 4u);
      EXPECT_EQ(std::atol(f[0].c_str()), t + 1);
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(bits(std::strtod(f[2 + k].c_str(), nullptr)), bits(ref.smoothed[t * 2 + k])) << t;
      ++t;
    }
    EXPECT_EQ(t, static_cast<long>(y.size()));
    const std::string svg = read_file(dir.file("plot.svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
  }
}

// The golden fit of tests/golden/rgnp_ar4_seed0.txt (orvanet_ar_fit with
// the command's defaults, 20 restarts, seed 0), bit for bit.
TEST(CommandAr, GivesTheGoldenFit) {
  // Values under one name keep the order of the file. Looking up an absent name gives an empty
  // vector, which expect_bits reports as a size mismatch.
  std::map<std::string, std::vector<double>> golden;
  std::stringstream file(read_file(ORVANET_GOLDEN_DIR "/rgnp_ar4_seed0.txt"));
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, ' ');
    // The third field of a line is the double's bit pattern in hexadecimal, so no decimal
    // conversion can change the golden value; the second field is not read.
    const std::uint64_t b = std::strtoull(f[2].c_str(), nullptr, 16);
    double v;
    std::memcpy(&v, &b, sizeof v);
    golden[f[0]].push_back(v);
  }
  ScratchDir dir;
  const auto r = run_orvanet({"segment", "--family", "ar", "--order", "4", "--restarts", "20", "--seed", "0",
                              "--column", "growth", "--standard-errors", kRgnp},
                             dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  expect_bits(numbers_after(r.out, "# loglik"), golden["loglik"], "loglik");
  expect_bits(numbers_after(r.out, "# init"), golden["init"], "init");
  std::vector<double> pi, means, variances, ar, se_means, se_ar, se_dur;
  for (int i = 0; i < 2; ++i) {
    for (double v : numbers_after(r.out, "# transition " + std::to_string(i))) pi.push_back(v);
    const auto state = numbers_after(r.out, "# state " + std::to_string(i));
    means.push_back(state[0]);
    variances.push_back(state[1]);
    ar.insert(ar.end(), state.begin() + 2, state.begin() + 6);
    const auto se = numbers_after(r.out, "# se state " + std::to_string(i));
    se_means.push_back(se[0]);
    // The AR terms are shared, so their errors are taken once, from state 0: elements 2 to 5 at
    // order 4, with the duration after them as element 6.
    if (i == 0) se_ar.assign(se.begin() + 2, se.begin() + 6);
    se_dur.push_back(se[6]);
    // The golden "se" list has the transitions at 0 and 1, the means at 2 and 3, the one shared
    // variance at 4 and the AR terms from 5 on, so both states are checked against element 4.
    EXPECT_EQ(bits(se[1]), bits(golden["se"][4]));
    EXPECT_EQ(bits(numbers_after(r.out, "# se transition " + std::to_string(i))[0]), bits(golden["se"][i]));
  }
  expect_bits(pi, golden["pi"], "pi");
  expect_bits(means, golden["means"], "means");
  expect_bits(variances, golden["variances"], "variances");
  expect_bits(ar, golden["ar"], "ar");
  expect_bits(se_means, {golden["se"][2], golden["se"][3]}, "se of the means");
  expect_bits(se_ar, {golden["se"].begin() + 5, golden["se"].end()}, "se of the AR terms");
  expect_bits(se_dur, golden["duration_se"], "se of the durations");
}

TEST(CommandAr, TransitionsOnACovariateAreTheLibrarysFit) {
  const std::vector<double> y = growth();
  const auto n = static_cast<std::int32_t>(y.size());
  ScratchDir dir;
  std::string text = "growth\tx\n";
  std::vector<double> z;
  for (std::int32_t t = 0; t < n; ++t) {
    const double x = 0.25 * ((t * 7) % 11) - 1.0;  // exact in decimal
    // Row t of z is the constant followed by x, the order the command announces in its "#
    // transition-covariates const x" line.
    z.push_back(1.0);
    z.push_back(x);
    std::ostringstream line;
    // Seventeen significant digits let a double be read back as the same double; with fewer the
    // command would fit slightly different values.
    line.precision(17);
    line << y[static_cast<std::size_t>(t)] << '\t' << x << '\n';
    text += line.str();
  }
  dir.write("in.tsv", text);
  const auto r = run_orvanet({"segment", "--family", "ar", "--order", "1", "--exog-tvtp", "x", "--column",
                              "growth", "--standard-errors", "--restarts", "4", "in.tsv"},
                             dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::int32_t K = 2, q = 2;
  // gamma holds q coefficients for each pair of states, starting at (from * K + to) * q: 0 -> 1 is
  // at 2 and 3, and 1 -> 0 at 4 and 5.
  std::vector<double> init(K), pi(K * K), mu(K), phi(K), sigma2(K), gamma(K * K * q);
  orvanet_ar_model m{K, 1, 0, 0, ORVANET_AR_START_STATIONARY, init.data(), pi.data(), mu.data(), phi.data(),
                     sigma2.data(), q, gamma.data(), z.data()};
  // Seed 1 has to match the command's default, since its arguments give 4 restarts but no seed.
  const orvanet_ar_fit_options o = {4, 200, 1e-8, 1, -1.0, 50, 1e-6};
  ASSERT_EQ(orvanet_ar_fit(&m, n, y.data(), &o, nullptr, nullptr, nullptr, nullptr), ORVANET_OK);
  double ll = 0.0;
  ASSERT_EQ(orvanet_ar_loglik(&m, n, y.data(), &ll, nullptr), ORVANET_OK);
  const std::int32_t P = orvanet_ar_model_n_params(&m);
  std::vector<double> cov(static_cast<std::size_t>(P * P)), dcov(K * K), dur(K);
  ASSERT_EQ(orvanet_ar_covariance(&m, n, y.data(), cov.data(), dcov.data(), nullptr), ORVANET_OK);
  ASSERT_EQ(orvanet_ar_durations(&m, n, dur.data(), nullptr), ORVANET_OK);
  expect_bits(numbers_after(r.out, "# loglik"), {ll}, "loglik");
  EXPECT_NE(r.out.find("# transition-covariates const x\n"), std::string::npos);
  expect_bits(numbers_after(r.out, "# transition 0 1 gamma"), {gamma[2], gamma[3]}, "gamma 0 -> 1");
  expect_bits(numbers_after(r.out, "# transition 1 0 gamma"), {gamma[4], gamma[5]}, "gamma 1 -> 0");
  // Parameters 2 and 3 are the coefficients of 1 -> 0. The means, the shared variance and the
  // shared AR term come after them, so state 1's errors below read 5, 6 and 7.
  expect_bits(numbers_after(r.out, "# se transition 1 0 gamma"),
              {std::sqrt(cov[2 * P + 2]), std::sqrt(cov[3 * P + 3])}, "se of gamma 1 -> 0");
  expect_bits(numbers_after(r.out, "# mean-transition 0"), {pi[0], pi[1]}, "mean transitions");
  const std::vector<double> state1 = numbers_after(r.out, "# state 1 mean");
  ASSERT_EQ(state1.size(), 4u);
  expect_bits({state1[0], state1[3]}, {mu[1], dur[1]}, "state 1's mean and duration");
  expect_bits(numbers_after(r.out, "# se state 1 mean"),
              {std::sqrt(cov[5 * P + 5]), std::sqrt(cov[6 * P + 6]), std::sqrt(cov[7 * P + 7]),
               std::sqrt(dcov[3])},
              "state 1's standard errors");
}

TEST(CommandAr, RefusesBadInputsAndOptionsLeavingNothing) {
  struct Case {
    const char *name;
    std::string input;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"gap", "1\n2\nNA\n3\n4\n5\n6\n", {"--family", "ar", "--order", "1"},
       "in.tsv, line 3: a missing value; --family ar takes no gaps"},
      {"too short", "1\n2\n3\n", {"--family", "ar"}, "values are too few for --order 4"},
      {"tuple chain", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", {"--family", "ar", "--states", "4", "--order", "5"},
       "more than the library's 1024"},
      {"order without ar", "1\n2\n3\n4\n", {"--order", "2"}, "--order is an option of --family ar"},
      {"switching without ar", "1\n2\n3\n4\n", {"--switching-ar"}, "--switching-ar is an option of --family ar"},
      {"order too large", "1\n2\n", {"--family", "ar", "--order", "31"}, "--order wants a whole number from 0 to 30"},
      {"two sequences", "a\t1\na\t2\na\t3\nb\t4\nb\t5\nb\t6\n",
       {"--family", "ar", "--order", "1", "--column", "2", "--sequence-column", "1"}, "fits one series"},
      {"covariate gap", "1\t0.5\n2\t0.1\n3\tNA\n4\t1\n5\t2\n",
       {"--family", "ar", "--order", "1", "--column", "1", "--exog-tvtp", "2"},
       "in.tsv, line 3: column 2 is missing; --exog-tvtp takes no gaps"},
      {"exog with ar", "1\t0.5\n2\t0.1\n3\t1\n4\t1\n5\t2\n",
       {"--family", "ar", "--order", "1", "--column", "1", "--exog", "2"}, "--exog is not an option of --family ar"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("in.tsv", c.input);
    // Both outputs are requested in each case, so the folder check at the end would show a file
    // written before the refusal.
    std::vector<std::string> args = {"segment", "--posteriors", "post.tsv", "--plot", "plot.svg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("in.tsv");
    const auto r = run_orvanet(args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(list_folder(dir.path()), std::set<std::string>{"in.tsv"});
  }
  const auto help = run_orvanet({"segment", "--help"}, ".");
  EXPECT_NE(help.out.find("--order P"), std::string::npos);
}

}  // namespace
