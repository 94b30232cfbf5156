// standard_errors_test.cpp - `orvanet segment --standard-errors`: the '# se'
// lines are the square roots of the covariance that the models library
// gives for the printed model, bit for bit; the option only adds lines;
// NA and the notes where there is no standard error.
//
// Contents: parse_model (the printed model lines and '# se' lines), the
// configurations (the Nile flows; Poisson and categorical chains sampled
// here, in three sequences; negative binomial, gamma and Bernoulli alike;
// the Nile with --start stationary), SameAsTheLibraryAndOnlyAddsLines,
// RefusedFamilies (the covariance types and mixtures, exit 2), and
// NoCovarianceIsANote (constant data).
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

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> w;
  std::stringstream s(line);
  std::string f;
  while (s >> f) w.push_back(f);
  return w;
}

double value(const std::string &s) { return s == "NA" ? NAN : std::strtod(s.c_str(), nullptr); }

// The printed model (init, pi, params in the library's order) and the
// printed standard errors in the same order.
struct Printed {
  std::vector<double> init, pi, params, se_init, se_pi, se_params;
  std::string note;
  std::string without_se;  // the output with the '# se' lines taken out
};

Printed parse_model(const std::string &out) {
  Printed p;
  std::vector<double> means, vars, se_means, se_vars;
  std::stringstream s(out);
  std::string line;
  while (std::getline(s, line)) {
    const std::vector<std::string> w = words(line);
    const bool se = w.size() > 1 && w[0] == "#" && w[1] == "se";
    if (!se) p.without_se += line + "\n";
    if (w.size() < 2 || w[0] != "#") continue;
    const std::size_t at = se ? 2 : 1;
    if (w.size() <= at) continue;
    const std::string key = w[at];
    auto rest = [&](std::size_t from, std::vector<double> &into) {
      for (std::size_t i = from; i < w.size(); ++i) into.push_back(value(w[i]));
    };
    if (key == "init") {
      rest(at + 1, se ? p.se_init : p.init);
    } else if (key == "transition") {
      rest(at + 2, se ? p.se_pi : p.pi);
    } else if (key == "state") {
      const std::string what = w[at + 2];
      if (what == "mean" || what == "shape") {  // two parameters a state
        (se ? se_means : means).push_back(value(w[at + 3]));
        (se ? se_vars : vars).push_back(value(w[at + 5]));
      } else {
        rest(at + 3, se ? p.se_params : p.params);
      }
    } else if (se && key == "note:") {
      p.note += line + "\n";
    }
  }
  if (!means.empty()) {
    p.params = means;
    p.params.insert(p.params.end(), vars.begin(), vars.end());
    p.se_params = se_means;
    p.se_params.insert(p.se_params.end(), se_vars.begin(), se_vars.end());
  }
  return p;
}

struct Config {
  const char *name;
  std::string file;  // written into the scratch folder when `content` is not empty
  std::string content;
  std::vector<std::string> args;
  int family, K, dim;
  std::vector<double> x;
  std::vector<std::int32_t> lengths;
  std::int32_t start = ORVANET_START_ESTIMATE;  // the fit's --start
};

// Three sequences sampled from `m`, as a file with a sequence column and
// one column a value (x, or a and b for two Bernoulli marks), each value
// written so that it reads back to its bits.
void sampled(Config &c, orvanet_model m, std::int32_t len) {
  const std::size_t w = (std::size_t)orvanet_obs_width(m.family, m.dim);
  c.content = w == 1 ? "seq\tx\n" : "seq\ta\tb\n";
  for (int s = 0; s < 3; ++s) {
    std::vector<double> x((std::size_t)len * w);
    std::vector<std::int32_t> states((std::size_t)len);
    ASSERT_EQ(orvanet_sample(&m, len, 40 + (std::uint64_t)s, x.data(), states.data()), ORVANET_OK);
    for (std::size_t t = 0; t < (std::size_t)len; ++t) {
      c.content += "s" + std::to_string(s);
      for (std::size_t j = 0; j < w; ++j) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", x[t * w + j]);
        c.content += std::string("\t") + buf;
      }
      c.content += "\n";
    }
    c.x.insert(c.x.end(), x.begin(), x.end());
    c.lengths.push_back(len);
  }
}

std::vector<Config> configs() {
  std::vector<Config> out;
  {
    Config c{"nile", ORVANET_EXAMPLES_DIR "/nile.tsv", "", {"--column", "flow"}, ORVANET_GAUSSIAN, 2, 1, {}, {}};
    // The Nile's flows, as the file has them (column 2).
    std::FILE *f = std::fopen(c.file.c_str(), "r");
    char buf[256];
    if (f != nullptr) {
      std::fgets(buf, sizeof buf, f);
      while (std::fgets(buf, sizeof buf, f)) c.x.push_back(value(words(buf)[1]));
      std::fclose(f);
    }
    c.lengths = {(std::int32_t)c.x.size()};
    out.push_back(c);
    // The stationary start: init is pi's stationary distribution, with
    // standard errors of its own (the delta method) and a note.
    c.name = "nile, stationary start";
    c.args = {"--column", "flow", "--start", "stationary", "--restarts", "20", "--tol", "1e-12"};
    c.start = ORVANET_START_STATIONARY;
    out.push_back(c);
  }
  double init[2] = {0.5, 0.5}, pi[4] = {0.9, 0.1, 0.2, 0.8}, rates[2] = {2.0, 9.0};
  double probs[6] = {0.6, 0.3, 0.1, 0.1, 0.3, 0.6};
  {
    Config c{"poisson", "counts.tsv", "", {"--family", "poisson", "--column", "x", "--sequence-column", "seq"},
             ORVANET_POISSON, 2, 1, {}, {}};
    sampled(c, {ORVANET_POISSON, 2, 1, init, pi, rates}, 150);
    out.push_back(c);
  }
  {
    Config c{"categorical", "symbols.tsv", "",
             {"--family", "categorical", "--column", "x", "--sequence-column", "seq", "--restarts", "3"},
             ORVANET_CATEGORICAL, 2, 3, {}, {}};
    sampled(c, {ORVANET_CATEGORICAL, 2, 3, init, pi, probs}, 150);
    out.push_back(c);
  }
  double negbin[4] = {3.0, 15.0, 2.0, 6.0}, gamma[4] = {2.0, 6.0, 1.5, 0.8};
  double spherical[4] = {-1.0, 1.0, 2.0, 1.5};  // rows [mean, variance]
  {
    Config c{"spherical", "real.tsv", "",
             {"--covariance", "spherical", "--column", "x", "--sequence-column", "seq"},
             ORVANET_GAUSSIAN_SPHERICAL, 2, 1, {}, {}};
    sampled(c, {ORVANET_GAUSSIAN_SPHERICAL, 2, 1, init, pi, spherical}, 150);
    out.push_back(c);
  }
  double marks[4] = {0.2, 0.7, 0.85, 0.3};
  {
    Config c{"negbin", "counts.tsv", "", {"--family", "negbin", "--column", "x", "--sequence-column", "seq"},
             ORVANET_NEGBIN, 2, 1, {}, {}};
    sampled(c, {ORVANET_NEGBIN, 2, 1, init, pi, negbin}, 150);
    out.push_back(c);
  }
  {
    Config c{"gamma", "positive.tsv", "", {"--family", "gamma", "--column", "x", "--sequence-column", "seq"},
             ORVANET_GAMMA, 2, 1, {}, {}};
    sampled(c, {ORVANET_GAMMA, 2, 1, init, pi, gamma}, 150);
    out.push_back(c);
  }
  {
    Config c{"bernoulli", "marks.tsv", "",
             {"--family", "bernoulli", "--columns", "a,b", "--sequence-column", "seq", "--restarts", "3"},
             ORVANET_BERNOULLI, 2, 2, {}, {}};
    sampled(c, {ORVANET_BERNOULLI, 2, 2, init, pi, marks}, 150);
    out.push_back(c);
  }
  return out;
}

void expect_same(const std::vector<double> &got, const std::vector<double> &want, const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << what << "[" << i << "]";
    else
      EXPECT_EQ(got[i], want[i]) << what << "[" << i << "]";
  }
}

TEST(StandardErrors, SameAsTheLibraryAndOnlyAddsLines) {
  for (Config &c : configs()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string file = c.content.empty() ? c.file : dir.write(c.file, c.content);
    std::vector<std::string> args = {"segment"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(file);
    const Outcome plain = run_orvanet(args, dir.path());
    args.insert(args.begin() + 1, "--standard-errors");
    const Outcome with = run_orvanet(args, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(plain.out.find("# se "), std::string::npos);
    Printed p = parse_model(with.out);
    EXPECT_EQ(p.without_se, plain.out);
    if (c.family == ORVANET_GAUSSIAN_SPHERICAL)  // the library's rows [mean, variance]
      for (std::vector<double> *v : {&p.params, &p.se_params}) {
        const std::vector<double> blocks = *v;
        for (std::size_t k = 0; k < (std::size_t)c.K; ++k) {
          (*v)[2 * k] = blocks[k];
          (*v)[2 * k + 1] = blocks[(std::size_t)c.K + k];
        }
      }
    // The library on the printed model (%.17g reads back to its bits).
    orvanet_model m{c.family, c.K, c.dim, p.init.data(), p.pi.data(), p.params.data()};
    ASSERT_EQ((std::int64_t)p.params.size(), orvanet_params_size(c.family, c.K, c.dim));
    const std::size_t q = (std::size_t)orvanet_natural_size(c.family, c.K, c.dim);
    std::vector<double> cov(q * q);
    std::vector<std::int32_t> flags(q);
    orvanet_fit_options fo{};
    fo.start = c.start;
    ASSERT_EQ(orvanet_covariance_options(&m, &fo, (std::int32_t)c.lengths.size(), c.lengths.data(), c.x.data(), 1,
                                         cov.data(), flags.data(), nullptr, nullptr, nullptr),
              ORVANET_OK);
    std::vector<double> se(q);
    bool boundary = false;
    for (std::size_t a = 0; a < q; ++a) {
      se[a] = std::sqrt(cov[a * q + a]);
      boundary = boundary || (flags[a] & ORVANET_SE_BOUNDARY) != 0;
    }
    const std::size_t K = (std::size_t)c.K;
    expect_same(p.se_init, std::vector<double>(se.begin(), se.begin() + K), "init");
    expect_same(p.se_pi, std::vector<double>(se.begin() + K, se.begin() + K + K * K), "pi");
    expect_same(p.se_params, std::vector<double>(se.begin() + K + K * K, se.end()), "params");
    // init from one sequence has none, with the note, but for the
    // stationary start, where it is a function of pi.
    const bool stationary = c.start == ORVANET_START_STATIONARY;
    if (c.lengths.size() == 1) EXPECT_EQ(std::isnan(p.se_init[0]), !stationary);
    EXPECT_EQ(p.note.find("boundary") != std::string::npos, boundary) << p.note;
    EXPECT_EQ(p.note.find("stationary distribution") != std::string::npos, stationary) << p.note;
  }
}

// The families without standard errors yet: refused before any fit, exit
// 2, the family named, nothing written.
TEST(StandardErrors, RefusedFamilies) {
  ScratchDir dir;
  const std::string file = dir.write("one.tsv", "a\n0.1\n3.1\n0.2\n3.0\n0.3\n2.8\n");
  const struct {
    std::vector<std::string> args;
    const char *named;
  } cases[] = {{{"--covariance", "full"}, "--covariance full"},
               {{"--covariance", "tied"}, "--covariance tied"},
               {{"--family", "gmm", "--n-mix", "2"}, "--family gmm"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> args = {"segment", "--standard-errors", "--column", "a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(file);
    const Outcome r = run_orvanet(args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("--standard-errors is not computed yet for ") + c.named), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(StandardErrors, NoCovarianceIsANote) {
  // Constant data: two identical states, a flat likelihood.
  ScratchDir dir;
  const std::string file = dir.write("constant.tsv", "x\n5\n5\n5\n5\n5\n5\n5\n5\n5\n5\n");
  const Outcome r = run_orvanet({"segment", "--standard-errors", file}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const Printed p = parse_model(r.out);
  for (const std::vector<double> *v : {&p.se_init, &p.se_pi, &p.se_params})
    for (double e : *v) EXPECT_TRUE(std::isnan(e));
  EXPECT_NE(p.note.find("not positive definite"), std::string::npos) << p.note;
  const Outcome help = run_orvanet({"segment", "--help"}, dir.path());
  EXPECT_NE(help.out.find("--standard-errors"), std::string::npos);
}

}  // namespace
