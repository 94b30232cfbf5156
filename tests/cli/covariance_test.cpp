// covariance_test.cpp - `orvanet segment --covariance` and `--family gmm
// --n-mix`: each run's model lines against orvanet_fit called directly with
// the family and dim the options choose (the same bits), and the refused
// combinations with their one line on standard error.
#include <gtest/gtest.h>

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
  std::vector<double> x;
  std::uint64_t s = 12345;
  auto unit = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((s >> 11) + 0.5) / 9007199254740992.0;
  };
  auto normal = [&] { return std::sqrt(-2.0 * std::log(unit())) * std::cos(6.283185307179586 * unit()); };
  for (int t = 0; t < 100; ++t) x.push_back(normal());
  for (int t = 0; t < 100; ++t) x.push_back(5.0 + normal());
  for (int t = 0; t < 100; ++t) x.push_back((unit() < 0.5 ? -2.0 : 2.0) + 0.3 * normal());
  return x;
}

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
  while (std::getline(lines, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr);
  ADD_FAILURE() << "no line " << key;
  return NAN;
}

struct CovRun {
  const char *name;
  std::vector<std::string> args;
  std::int32_t family, dim;
  std::vector<std::string> lines;  // lines standard output must have
};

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
  for (const std::string &line : c.lines) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line;

  const std::int32_t K = 3, n = (std::int32_t)x.size();
  std::vector<double> init(K), pi(K * K), params((std::size_t)orvanet_params_size(c.family, K, c.dim));
  orvanet_model m{c.family, K, c.dim, init.data(), pi.data(), params.data()};
  const orvanet_fit_options fo{1, 200, 1e-8, 1, -1.0};
  std::vector<double> history(201);
  std::int32_t n_history = 0;
  ASSERT_EQ(orvanet_fit(&m, 1, &n, x.data(), &fo, history.data(), &n_history, nullptr, nullptr), ORVANET_OK);
  const double loglik = number_after(r.out, "# loglik ");
  EXPECT_EQ(std::memcmp(&loglik, &history[(std::size_t)n_history - 1], sizeof loglik), 0)
      << loglik << " against " << history[(std::size_t)n_history - 1];
}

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

TEST(CovarianceOptions, BadCombinationsAreRefused) {
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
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
  };
  ScratchDir dir;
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
