// regression_test.cpp - `orvanet segment --exog ... --exog-tvtp ...`: the
// model lines give, bit for bit, what orvanet_regression_fit gives for the
// same columns (with a constant added to each set), with one matrix and
// with covariate transitions, on a gap; the standard errors are printed
// beside them; the refusals name the line, the column or the option and
// leave no file behind; --start stationary with --exog (refused with
// --exog-tvtp); the golden regression of the Nile flows
// (tests/golden/nile_regression_tvtp.txt) bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "orvanet_models.h"

using cli_test::list_folder;
using cli_test::run_orvanet;
using cli_test::ScratchDir;

namespace {

// The same rows in two forms: the vectors go to the library and tsv to the command. Index t of
// each vector is line t + 2 of tsv, after the header, and a bit-for-bit comparison holds only
// while both carry the same doubles.
struct Columns {
  std::vector<double> y, x, z;
  std::string tsv;
};

// Two regimes of y on x, with a missing y at row 7.
Columns columns() {
  Columns c;
  // A fixed seed and unsigned arithmetic, which wraps modulo 2^64, give the same rows on each
  // call, so the tests that share them fit the same data.
  std::uint64_t s = 42;
  auto unit = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits times 2^-53: a double in [0, 1) with no rounding.
    return (double)(s >> 11) * (1.0 / 9007199254740992.0);
  };
  c.tsv = "y\tx\tz\n";
  for (int t = 0; t < 240; ++t) {
    // The declarators are evaluated left to right, so each row draws x, z and e in that order;
    // reordering them changes the data. x and z lie in [-2, 2), e in [-0.5, 0.5).
    const double x = 4.0 * unit() - 2.0, z = 4.0 * unit() - 2.0, e = unit() - 0.5;
    // Blocks of 60 rows alternate: rows 0-59 and 120-179 follow 1 + 2x, rows 60-119 and 180-239
    // follow 5 - x.
    const double y = (t / 60) % 2 == 0 ? 1.0 + 2.0 * x + e : 5.0 - x + e;
    c.x.push_back(x);
    c.z.push_back(z);
    // The gap is NAN for the library and an empty field in the text. x and z stay present on that
    // row, since a transition covariate is refused when missing, even where y is.
    c.y.push_back(t == 7 ? NAN : y);
    char line[128];
    if (t == 7)
      std::snprintf(line, sizeof line, "\t%.17g\t%.17g\n", x, z);
    else
      std::snprintf(line, sizeof line, "%.17g\t%.17g\t%.17g\n", y, x, z);
    c.tsv += line;
  }
  return c;
}

// 17 significant digits tell any two different finite doubles apart, so finding this text in the
// output means the command had the same bits.
std::string exact(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

TEST(CommandRegression, ModelLinesAreTheLibrarysFit) {
  const Columns c = columns();
  ScratchDir dir;
  dir.write("reg.tsv", c.tsv);
  // q counts the columns of Z, the constant and z; 0 means one transition matrix and no Z.
  for (int q : {0, 2}) {
    SCOPED_TRACE(q ? "with --exog-tvtp" : "one transition matrix");
    std::vector<std::string> args = {"segment", "--column", "y", "--exog", "x", "--restarts", "2", "reg.tsv"};
    // Inserted before the last argument, so that the input file stays at the end.
    if (q) args.insert(args.end() - 1, {"--exog-tvtp", "z"});
    const auto r = run_orvanet(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The library on the same columns.
    const int32_t n = 240, K = 2, p = 2;
    std::vector<double> X, Z;
    for (int t = 0; t < n; ++t) {
      // One row per position, the constant first, as the command adds it. Hence coef[k * p] is
      // state k's intercept and coef[k * p + 1] its slope on x.
      X.insert(X.end(), {1.0, c.x[t]});
      Z.insert(Z.end(), {1.0, c.z[t]});
    }
    // Sizes are K, K * K, K * K * q (8 for q = 2), K * p and K. The model below keeps pointers
    // into these vectors and the fit writes its results there, so they must not be resized in
    // between.
    std::vector<double> init(2), pi(4), gamma(8), coef(4), var(2);
    orvanet_regression m{ORVANET_GAUSSIAN, K, p, q, nullptr, 1, init.data(), pi.data(), gamma.data(),
                         coef.data(), var.data()};
    orvanet_fit_options o{};
    // Matches --restarts 2. The other settings are not on the command line above, so they have to
    // equal the command's defaults: changing a default there means changing it here and in the
    // stationary test.
    o.n_init = 2;
    o.n_iter = 200;
    o.tol = 1e-8;
    o.seed = 1;
    o.var_floor = -1;
    o.n_threads = 0;
    // Room for n_iter + 1 values; nh receives how many were filled, so hist[nh - 1] is the final
    // log-likelihood.
    std::vector<double> hist(201);
    int32_t nh = 0;
    ASSERT_EQ(orvanet_regression_fit(&m, 1, &n, c.y.data(), X.data(), q ? Z.data() : nullptr, &o, 0, hist.data(),
                                     &nh, nullptr, nullptr), ORVANET_OK);
    EXPECT_NE(r.out.find("# loglik " + exact(hist[nh - 1]) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("# regressors const x\n"), std::string::npos);
    for (int k = 0; k < K; ++k) {
      // Ending the pattern with " se " pins the last coefficient's final digit and shows that a
      // standard error follows, without comparing its value.
      const std::string line = "# state " + std::to_string(k) + " coef " + exact(coef[k * p]) + " " +
                               exact(coef[k * p + 1]) + " se ";
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    if (q) {
      EXPECT_NE(r.out.find("# transition-covariates const z\n"), std::string::npos);
      // The coefficients of i to j start at (i * K + j) * q: for 0 to 1 that is 2, so gamma[2] is
      // the constant's and gamma[3] z's.
      EXPECT_NE(r.out.find("# transition 0 1 gamma " + exact(gamma[2]) + " " + exact(gamma[3]) + " se "),
                std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("# transition 0 " + exact(pi[0]) + " " + exact(pi[1]) + " se "), std::string::npos);
    }
    EXPECT_NE(r.out.find("start\tend\tlength\tstate\tmean\n"), std::string::npos);
  }
}

TEST(CommandRegression, RefusalsNameWhatIsWrongAndLeaveNothing) {
  struct Case {
    const char *name;
    std::string tsv;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"a missing regressor where y is observed", "y\tx\n1\t2\n2\t\n3\t4\n4\t1\n",
       {"--exog", "x"}, "orvanet: in.tsv, line 3: the regressor x is missing or not finite where the column is observed\n"},
      {"a missing transition covariate", "y\tx\n1\t2\n2\tNA\n3\t4\n4\t1\n",
       {"--exog-tvtp", "x"}, "orvanet: in.tsv, line 3: the transition covariate x is missing or not finite\n"},
      {"a sticky prior", "y\tx\n1\t2\n2\t3\n3\t4\n4\t1\n", {"--exog", "x", "--stickiness", "2"},
       "orvanet: --stickiness is a prior of the plain fits, not of --exog and --exog-tvtp (see orvanet segment --help)\n"},
      {"an unknown column", "y\tx\n1\t2\n2\t3\n3\t4\n4\t1\n", {"--exog", "w"},
       "orvanet: in.tsv, line 1: no column named 'w' in the header ('y', 'x')\n"},
      {"collinear regressors", "y\tx\n1\t2\n2\t2\n3\t2\n4\t2\n", {"--exog", "x"},
       "orvanet: in.tsv: the regressors are collinear: x is determined by the columns before it\n"},
      {"categorical", "y\tx\n1\t2\n0\t3\n1\t4\n0\t1\n", {"--exog", "x", "--family", "categorical"},
       "orvanet: --exog and --exog-tvtp: the family is gaussian or poisson\n"},
      {"an empty column name", "y\tx\n1\t2\n", {"--exog", "x,"},
       "orvanet: --exog wants column numbers or names separated by commas, not 'x,' (see orvanet segment --help)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("in.tsv", c.tsv);
    // Asking for a posteriors file gives each run something to leave behind: an output created
    // before the refusal would show up in the folder listing.
    std::vector<std::string> args = {"segment", "--column", "y", "--posteriors", "post.tsv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("in.tsv");
    const auto r = run_orvanet(args, dir.path());
    EXPECT_EQ(r.status, 2);
    // The whole of stderr is compared, so an extra warning fails the case too.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(list_folder(dir.path()), std::set<std::string>{"in.tsv"});
  }
  // Kept out of the table because its input is passed as standard input, the third argument, and
  // not written to a file.
  ScratchDir dir;
  const auto r = run_orvanet({"segment", "--column", "y", "--exog", "x", "-"}, dir.path(), "y\tx\n1\t2\n2\t3\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "orvanet: --exog and --exog-tvtp read the input once per column: give a file, not standard input\n");
}

TEST(CommandRegression, StationaryStartIsTheLibrarysAndRefusedWithTvtp) {
  // --start stationary with --exog: the library's stationary fit bit for
  // bit, init the stationary distribution of its transitions.
  const Columns c = columns();
  ScratchDir dir;
  dir.write("reg.tsv", c.tsv);
  const auto r = run_orvanet({"segment", "--column", "y", "--exog", "x", "--start", "stationary", "--restarts", "2",
                              "reg.tsv"},
                             dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const int32_t n = 240, K = 2, p = 2;
  std::vector<double> X;
  for (int t = 0; t < n; ++t) X.insert(X.end(), {1.0, c.x[t]});
  // With q = 0 there are no transition coefficients; gamma's single element only provides a
  // pointer to pass.
  std::vector<double> init(2), pi(4), gamma(1), coef(4), var(2);
  orvanet_regression m{ORVANET_GAUSSIAN, K, p, 0, nullptr, 1, init.data(), pi.data(), gamma.data(), coef.data(),
                       var.data()};
  orvanet_fit_options o{};
  o.n_init = 2;
  o.n_iter = 200;
  o.tol = 1e-8;
  o.seed = 1;
  o.var_floor = -1;
  o.start = ORVANET_START_STATIONARY;
  std::vector<double> hist(201);
  int32_t nh = 0;
  ASSERT_EQ(orvanet_regression_fit(&m, 1, &n, c.y.data(), X.data(), nullptr, &o, 0, hist.data(), &nh, nullptr,
                                   nullptr), ORVANET_OK);
  double delta[2];
  // Computed from the fitted pi, so the init line is checked against the transitions themselves
  // and not against the init the fit returned.
  ASSERT_EQ(orvanet_stationary(K, pi.data(), delta), ORVANET_OK);
  // The first element is wrapped in std::string because all elements of the braced list must have
  // one type for the loop to deduce it.
  for (const std::string &line :
       {std::string("# start stationary\n"), "# loglik " + exact(hist[nh - 1]) + "\n",
        "# init " + exact(delta[0]) + " " + exact(delta[1]) + "\n",
        "# transition 0 " + exact(pi[0]) + " " + exact(pi[1]) + " se ",
        "# state 0 coef " + exact(coef[0]) + " " + exact(coef[1]) + " se "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  const auto refused = run_orvanet({"segment", "--column", "y", "--exog", "x", "--exog-tvtp", "z", "--start",
                                    "stationary", "--posteriors", "post.tsv", "reg.tsv"},
                                   dir.path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "orvanet: --start stationary and --exog-tvtp: the stationary start takes one transition matrix (init the "
            "stationary distribution of the transitions); with --exog-tvtp use --start estimate\n");
  // The folder is shared with the successful run above, so this also shows that a fit without
  // output options writes no file.
  EXPECT_EQ(list_folder(dir.path()), std::set<std::string>{"reg.tsv"});
}

TEST(CommandRegression, GoldenNileFit) {
  // The flows on last year's flow, transitions on (year - 1920) / 50.
  std::ifstream nile(std::string(ORVANET_EXAMPLES_DIR) + "/nile.tsv");
  std::ifstream golden(std::string(ORVANET_EXAMPLES_DIR) + "/../../tests/golden/nile_regression_tvtp.txt");
  ASSERT_TRUE(nile && golden);
  std::string line, tsv = "flow\tprev\tz\n";
  std::getline(nile, line);
  // NAN marks that no earlier flow exists: the first year yields no row and serves only as the
  // next one's prev.
  double prev = NAN;
  while (std::getline(nile, line)) {
    double year = 0, flow = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf", &year, &flow), 2);
    // z is centred and scaled, so 1970 gives 1 and 1920 gives 0. Printing through exact lets the
    // command read back the same doubles.
    if (!std::isnan(prev)) tsv += exact(flow) + "\t" + exact(prev) + "\t" + exact((year - 1920.0) / 50.0) + "\n";
    prev = flow;
  }
  std::map<std::string, std::vector<std::string>> want;
  while (std::getline(golden, line)) {
    if (line.empty() || line[0] == '#') continue;
    char name[32], index[16], hex[32], value[64];
    // Values are collected per name in file order; index and hex are parsed but not used, so the
    // order of the golden lines decides which entry is which. Each width is one less than its
    // buffer, leaving room for the terminator.
    if (std::sscanf(line.c_str(), "%31s %15s %31s %63s", name, index, hex, value) == 4) want[name].push_back(value);
  }
  ScratchDir dir;
  dir.write("nile-lag.tsv", tsv);
  // Settings are spelled out here, so a changed default does not move this fit away from the
  // golden one.
  const auto r = run_orvanet({"segment", "--column", "flow", "--exog", "prev", "--exog-tvtp", "z", "--restarts", "4",
                              "--max-iter", "200", "--tol", "1e-8", "--seed", "1", "nile-lag.tsv"},
                             dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("# loglik " + want["loglik"][0] + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# init " + want["init"][0] + " " + want["init"][1] + "\n"), std::string::npos);
  // References into a std::map stay valid when later lookups insert other names.
  const auto &g = want["gamma"], &c = want["coef"], &v = want["variances"];
  EXPECT_NE(r.out.find("# transition 0 1 gamma " + g[2] + " " + g[3] + " se "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# transition 1 0 gamma " + g[4] + " " + g[5] + " se "), std::string::npos);
  for (int k = 0; k < 2; ++k) {
    const std::string head = "# state " + std::to_string(k) + " coef " + c[2 * k] + " " + c[2 * k + 1] + " se ";
    const std::size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << head << "\n" << r.out;
    // Cut at the end of the line, so that the variance must stand on this state's own line and
    // cannot be matched on the other state's.
    const std::string rest = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(rest.find(" variance " + v[k] + " se "), std::string::npos) << rest;
  }
}

}  // namespace
