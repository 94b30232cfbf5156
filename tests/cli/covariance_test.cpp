// covariance_test.cpp - `orvanet segment --covariance` and `--family gmm
// --n-mix`: each run's model lines against orvanet_fit called directly with
// the family and dim the options choose (the same bits), of one column and
// of several (--columns, a d-dimensional Gaussian of each type), and the
// refused combinations with their one line on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "orvanet_models.h"

using cli_test::Outcome;
using cli_test::run_orvanet;
using cli_test::ScratchDir;

namespace {

// 300 values: a state around 0, one around 5, and one with two modes.
std::vector<double> values() {
  // The generator starts from a fixed seed, so each call returns the same 300 values, and the
  // tests can call it independently. No exact value is assumed: the command and the library are
  // both given this one vector.
  std::vector<double> x;
  std::uint64_t s = 12345;
  // Takes the top 53 bits of the state and divides by 2^53. The added half keeps the result above
  // zero, so the logarithm in normal() is finite.
  auto unit = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((s >> 11) + 0.5) / 9007199254740992.0;
  };
  // Box-Muller: two uniform draws make one normal value, with 6.283185307179586 as two pi.
  auto normal = [&] { return std::sqrt(-2.0 * std::log(unit())) * std::cos(6.283185307179586 * unit()); };
  for (int t = 0; t < 100; ++t) x.push_back(normal());
  for (int t = 0; t < 100; ++t) x.push_back(5.0 + normal());
  // An even draw picks the mode at -2 or at 2, and the noise of 0.3 keeps the two apart. One
  // Gaussian describes this stretch badly, which gives the mixture runs something to fit.
  for (int t = 0; t < 100; ++t) x.push_back((unit() < 0.5 ? -2.0 : 2.0) + 0.3 * normal());
  return x;
}

// Seventeen significant digits bring a double back unchanged when it is read, so the command fits
// the very values the library gets. With fewer digits the comparisons of bits could fail.
std::string text_of(const std::vector<double> &x) {
  std::string out = "v\n";
  char b[40];
  for (double v : x) {
    std::snprintf(b, sizeof b, "%.17g\n", v);
    out += b;
  }
  return out;
}

// The value after `key` on the line of standard output that starts with it.
double number_after(const std::string &out, const std::string &key) {
  std::istringstream lines(out);
  std::string line;
  // rfind with position 0 matches only at the start of the line, and the first such line wins.
  // When there is none, the test is marked as failed and NAN is returned.
  while (std::getline(lines, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr);
  ADD_FAILURE() << "no line " << key;
  return NAN;
}

// One run: `args` are the options under test, and `family` and `dim` are what the command must
// make of them. For a mixture, `dim` comes from ORVANET_GMM_DIM with one column and the same
// number as --n-mix.
struct CovRun {
  const char *name;
  std::vector<std::string> args;
  std::int32_t family, dim;
  std::vector<std::string> lines;  // lines standard output must have
};

// GoogleTest finds this by overload and shows the name for a failed case instead of the bytes of
// the struct.
void PrintTo(const CovRun &r, std::ostream *os) { *os << r.name; }

class CovarianceRuns : public ::testing::TestWithParam<CovRun> {};

TEST_P(CovarianceRuns, ModelIsTheLibrarysFit) {
  const CovRun &c = GetParam();
  const std::vector<double> x = values();
  ScratchDir dir;
  dir.write("x.tsv", text_of(x));
  std::vector<std::string> args = {"segment", "--states", "3"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("x.tsv");
  const Outcome r = run_orvanet(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The added newline fixes the end of the line: "# n-mix 2" does not match a line "# n-mix 20".
  for (const std::string &line : c.lines) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line;

  // K has to agree with --states 3 above.
  const std::int32_t K = 3, n = (std::int32_t)x.size();
  // The model only points into these vectors, so they must outlive the fit. The size of params
  // depends on the family and dim, so the library is asked for it.
  std::vector<double> init(K), pi(K * K), params((std::size_t)orvanet_params_size(c.family, K, c.dim));
  orvanet_model m{c.family, K, c.dim, init.data(), pi.data(), params.data()};
  // The command is given none of these settings, so they have to lead to the same fit as its
  // defaults. A change of a default there must be repeated here and in the test of several
  // columns.
  const orvanet_fit_options fo{1, 200, 1e-8, 1, -1.0};
  std::vector<double> history(201);
  std::int32_t n_history = 0;
  ASSERT_EQ(orvanet_fit(&m, 1, &n, x.data(), &fo, history.data(), &n_history, nullptr, nullptr), ORVANET_OK);
  // The last entry of the history that was filled in is set against the printed value, byte for
  // byte. This holds only while the command prints enough digits to restore the double.
  const double loglik = number_after(r.out, "# loglik ");
  EXPECT_EQ(std::memcmp(&loglik, &history[(std::size_t)n_history - 1], sizeof loglik), 0)
      << loglik << " against " << history[(std::size_t)n_history - 1];
}

// The names become part of the test names as they are, so they may hold only letters, digits and
// underscores. The tied run uses the spelling with an equals sign, the others pass the value as a
// separate argument.
INSTANTIATE_TEST_SUITE_P(
    Types, CovarianceRuns,
    ::testing::Values(
        CovRun{"diag", {"--covariance", "diag"}, ORVANET_GAUSSIAN, 1, {"# family gaussian"}},
        CovRun{"full", {"--covariance", "full"}, ORVANET_GAUSSIAN_FULL, 1, {"# covariance full"}},
        CovRun{"tied", {"--covariance=tied"}, ORVANET_GAUSSIAN_TIED, 1, {"# covariance tied"}},
        CovRun{"spherical", {"--covariance", "spherical"}, ORVANET_GAUSSIAN_SPHERICAL, 1, {"# covariance spherical"}},
        CovRun{"gmm", {"--family", "gmm", "--n-mix", "2"}, ORVANET_GMM_DIAG, ORVANET_GMM_DIM(1, 2),
            {"# family gmm", "# n-mix 2"}},
        CovRun{"gmm_full", {"--family", "gmm", "--n-mix", "3", "--covariance", "full"}, ORVANET_GMM_FULL,
            ORVANET_GMM_DIM(1, 3), {"# family gmm", "# covariance full", "# n-mix 3"}}),
    [](const ::testing::TestParamInfo<CovRun> &i) { return std::string(i.param.name); });

// The numbers after `key` on the line of standard output that starts with
// it, up to the next word.
std::vector<double> numbers_after(const std::string &out, const std::string &line_start, const std::string &key) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(line_start, 0) != 0) continue;
    std::istringstream words(line.substr(line.find(key) + key.size()));
    std::vector<double> v;
    std::string w;
    // Reading stops at the first word that is not a number to its end: from "mean 1 2 variance 3",
    // the key " mean " gives 1 and 2.
    while (words >> w) {
      char *end = nullptr;
      const double x = std::strtod(w.c_str(), &end);
      if (*end != '\0') break;
      v.push_back(x);
    }
    return v;
  }
  ADD_FAILURE() << "no line " << line_start;
  return {};
}

// Stricter than ==, which takes 0.0 and -0.0 as equal; it also accepts a NaN against the same NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Three columns (--columns a,b,c), the second correlated with the first and
// one value missing: each covariance type fits the library's d = 3 model,
// its means and variances (and full's and tied's matrices) printed per
// column, each segment's mean a value per column.
TEST(CovarianceColumns, SeveralColumnsFitTheLibrarysModelOfEachType) {
  const std::vector<double> x = values();
  // The command gets no --states in this test, so K = 2 relies on its default.
  const std::int32_t n = (std::int32_t)x.size(), d = 3, K = 2;
  std::vector<double> rows(static_cast<std::size_t>(n) * d);
  std::string text = "a\tb\tc\n";
  char b[120];
  for (std::int32_t t = 0; t < n; ++t) {
    rows[(std::size_t)t * d] = x[(std::size_t)t];
    // 7 and 13 share no factor with 300, so each index below runs through all the values once in
    // another order: t = 43 takes x[1] here, as 301 % 300 is 1.
    rows[(std::size_t)t * d + 1] = 0.5 * x[(std::size_t)t] + 0.25 * x[(std::size_t)((t * 7) % n)];
    rows[(std::size_t)t * d + 2] = t == 17 ? NAN : x[(std::size_t)((t * 13) % n)] - 1.0;
    // The gap is written NA for the command and is NAN in the library's rows; both must stand in
    // the same cell.
    if (t == 17)
      std::snprintf(b, sizeof b, "%.17g\t%.17g\tNA\n", rows[(std::size_t)t * d], rows[(std::size_t)t * d + 1]);
    else
      std::snprintf(b, sizeof b, "%.17g\t%.17g\t%.17g\n", rows[(std::size_t)t * d], rows[(std::size_t)t * d + 1],
                    rows[(std::size_t)t * d + 2]);
    text += b;
  }
  ScratchDir dir;
  dir.write("x.tsv", text);
  const struct {
    const char *type;
    std::int32_t family;
  } types[] = {{"diag", ORVANET_GAUSSIAN},
               {"full", ORVANET_GAUSSIAN_FULL},
               {"tied", ORVANET_GAUSSIAN_TIED},
               {"spherical", ORVANET_GAUSSIAN_SPHERICAL}};
  for (const auto &c : types) {
    SCOPED_TRACE(c.type);
    const Outcome r = run_orvanet({"segment", "--columns", "a,b,c", "--covariance", c.type, "x.tsv"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("# column a,b,c\n"), std::string::npos);

    std::vector<double> init(K), pi(K * K), params((std::size_t)orvanet_params_size(c.family, K, d));
    orvanet_model m{c.family, K, d, init.data(), pi.data(), params.data()};
    const orvanet_fit_options fo{1, 200, 1e-8, 1, -1.0};
    std::vector<double> history(201);
    std::int32_t n_history = 0;
    ASSERT_EQ(orvanet_fit(&m, 1, &n, rows.data(), &fo, history.data(), &n_history, nullptr, nullptr), ORVANET_OK);
    EXPECT_TRUE(same_bits(number_after(r.out, "# loglik "), history[(std::size_t)n_history - 1]));
    for (std::int32_t k = 0; k < K; ++k) {
      // The space at the end keeps state 1 from matching a state 10.
      const std::string state = "# state " + std::to_string(k) + " ";
      const std::vector<double> mean = numbers_after(r.out, state, " mean ");
      const std::vector<double> var = numbers_after(r.out, state, " variance ");
      // The sizes are asserted because the loop below indexes both vectors up to d.
      ASSERT_EQ(mean.size(), (std::size_t)d);
      ASSERT_EQ(var.size(), (std::size_t)d);
      for (std::int32_t q = 0; q < d; ++q) {
        // Each layout's mean and variance of column q (orvanet_models.h).
        double want_mean = 0.0, want_var = 0.0;
        // With K = 2 and d = 3, take state 1, column 2. Diag keeps all means, then all variances:
        // entries 5 and 11. Full has a block of 13 per state, with the matrix after the means: 15
        // and 24. Tied has the means, then one matrix for all states: 5 and 14. Spherical, the
        // default branch, has a block of 4 with one variance for all columns: 6 and 7.
        switch (c.family) {
          case ORVANET_GAUSSIAN:
            want_mean = params[(std::size_t)(k * d + q)];
            want_var = params[(std::size_t)(K * d + k * d + q)];
            break;
          case ORVANET_GAUSSIAN_FULL:
            want_mean = params[(std::size_t)(k * (d + d * d + 1) + q)];
            want_var = params[(std::size_t)(k * (d + d * d + 1) + d + q * d + q)];
            break;
          case ORVANET_GAUSSIAN_TIED:
            want_mean = params[(std::size_t)(k * d + q)];
            want_var = params[(std::size_t)(K * d + q * d + q)];
            break;
          default:
            want_mean = params[(std::size_t)(k * (d + 1) + q)];
            want_var = params[(std::size_t)(k * (d + 1) + d)];
        }
        EXPECT_TRUE(same_bits(mean[(std::size_t)q], want_mean)) << k << " " << q;
        EXPECT_TRUE(same_bits(var[(std::size_t)q], want_var)) << k << " " << q;
      }
      const bool matrix = c.family == ORVANET_GAUSSIAN_FULL || c.family == ORVANET_GAUSSIAN_TIED;
      // The matrix must be on the state's own line, before its newline. When the word is absent,
      // find gives npos, the largest value, so the comparison is false, as diag and spherical
      // require.
      EXPECT_EQ(r.out.find(" covariance ", r.out.find(state)) < r.out.find('\n', r.out.find(state)), matrix);
      if (matrix) {
        const std::vector<double> cov = numbers_after(r.out, state, " covariance ");
        ASSERT_EQ(cov.size(), (std::size_t)(d * d));
        // Full has a matrix in each state's block. Tied has a single one after the K * d means, so
        // each state's line must repeat the same nine numbers.
        const double *want = c.family == ORVANET_GAUSSIAN_FULL ? params.data() + k * (d + d * d + 1) + d
                                                               : params.data() + K * d;
        for (std::int32_t e = 0; e < d * d; ++e) EXPECT_TRUE(same_bits(cov[(std::size_t)e], want[e])) << e;
      }
    }
    // Each segment's mean: a value per column (the first row is a segment
    // of its own or the start of one; three fields joined by commas).
    const std::size_t body = r.out.find("start\tend\tlength\tstate\tmean\n");
    ASSERT_NE(body, std::string::npos);
    // Cuts out the table's header and its first row: the inner find is the end of the header, the
    // outer one the end of the row. The last tab in that text therefore comes before the row's
    // mean.
    const std::string first = r.out.substr(body, r.out.find('\n', r.out.find('\n', body) + 1) - body);
    const std::string last_field = first.substr(first.rfind('\t') + 1);
    EXPECT_EQ(std::count(last_field.begin(), last_field.end(), ','), 2) << first;
  }
}

TEST(CovarianceOptions, BadCombinationsAreRefused) {
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty `err` asks only that the message mentions --n-mix.
  const Bad bad[] = {
      {{"--covariance", "ful"},
       "orvanet: --covariance wants diag, full, tied or spherical, not 'ful' (see orvanet segment --help)\n"},
      {{"--family", "poisson", "--covariance", "full"},
       "orvanet: --covariance full is for --family gaussian or gmm (see orvanet segment --help)\n"},
      {{"--family", "gmm", "--covariance", "tied"},
       "orvanet: --covariance tied with --family gmm: a mixture's components take diag or full (see orvanet "
       "segment --help)\n"},
      {{"--n-mix", "2"}, "orvanet: --n-mix is the number of components of --family gmm (see orvanet segment --help)\n"},
      {{"--family", "gmm", "--n-mix", "65"}, ""},
      {{"--family", "gmm", "--columns", "1,2"},
       "orvanet: --columns with several columns is for --family gaussian or bernoulli, not gmm (see orvanet "
       "segment --help)\n"},
      {{"--columns", "1,2", "--exog", "3"},
       "orvanet: --exog regresses one column: give --column, not several --columns (see orvanet segment "
       "--help)\n"},
  };
  ScratchDir dir;
  // The file has one column, yet the cases with --columns 1,2 expect a message about the options:
  // they are refused before a missing column 2 is reported.
  dir.write("x.tsv", "1\n2\n3\n");
  for (const Bad &b : bad) {
    std::vector<std::string> args = {"segment"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    args.push_back("x.tsv");
    const Outcome r = run_orvanet(args, dir.path());
    EXPECT_EQ(r.status, 2) << b.args[0];
    if (!b.err.empty()) EXPECT_EQ(r.err, b.err);
    else EXPECT_NE(r.err.find("--n-mix"), std::string::npos) << r.err;
  }
}

}  // namespace
