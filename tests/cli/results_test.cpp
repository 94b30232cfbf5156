// results_test.cpp - what `orvanet segment` prints is what the models library
// gives, bit for bit, and its tables hold together.
//
// Contents: the printed model and tables (parse_run, read_posteriors); the
// reference (orvanet_fit, then orvanet_viterbi_log or orvanet_smooth, called
// here directly on the same values); the configurations (the Nile flows, also with
// the stationary start and a sticky prior; Old Faithful's waiting times, sampled Poisson and categorical chains, and
// sampled Gaussian sequences whose rows are interleaved in the file, their
// names quoted as a table writes them, csv_field; then the same with gaps,
// written with every mark of a missing value: gap_mark, field); one
// test per configuration comparing the fit, the decoded path, the
// posteriors, the tiling of every sequence by its segments and the plot's
// well-formedness, and the count of missing values; the segment means'
// digits, on a table; a segment of gaps only, whose mean is NA; the demo's
// plot.
//
// The model lines are printed with %.17g and the posteriors with the shortest
// text that reads back to the same double, so strtod gives back the exact
// bits, which is also how a Python or R test can compare with the command.
// The segment means are printed with the digits the values support.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "orvanet_models.h"

using cli_test::read_file;
using cli_test::Outcome;
using cli_test::run_orvanet;
using cli_test::ScratchDir;

namespace {

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

void expect_same_bits(const std::vector<double> &got, const double *want, std::size_t n,
                      const std::string &what) {
  ASSERT_EQ(got.size(), n) << what;
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(bits(got[i]), bits(want[i])) << what << "[" << i << "]: " << got[i] << " vs " << want[i];
}

std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> fields;
  std::stringstream s(line);
  std::string f;
  while (std::getline(s, f, sep)) fields.push_back(f);
  return fields;
}

double ulp(double x) { return std::nextafter(std::fabs(x), INFINITY) - std::fabs(x); }

double number(const std::string &s) {
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  EXPECT_TRUE(end && *end == '\0' && !s.empty()) << "'" << s << "'";
  return v;
}

struct Segment {
  std::string sequence;
  std::int64_t start, end, length;
  int state;
  double mean;  // NaN for NA: the segment's values are all missing
};

// What the command printed.
struct Printed {
  double loglik = NAN;
  std::int64_t missing = -1;
  int iterations = -1;
  bool converged = false;
  std::vector<double> init, pi, params;
  std::vector<Segment> segments;
};

Printed parse_run(const std::string &out, int family, bool with_sequence) {
  Printed p;
  std::vector<double> means, variances;
  bool table = false;
  for (const std::string &line : split(out, '\n')) {
    if (line.rfind("# ", 0) == 0) {
      const std::vector<std::string> w = split(line.substr(2), ' ');
      if (w[0] == "loglik") p.loglik = number(w[1]);
      if (w[0] == "iterations") p.iterations = std::atoi(w[1].c_str());
      if (w[0] == "missing") p.missing = std::atoll(w[1].c_str());
      if (w[0] == "converged") p.converged = w[1] == "yes";
      if (w[0] == "init")
        for (std::size_t i = 1; i < w.size(); ++i) p.init.push_back(number(w[i]));
      if (w[0] == "transition")
        for (std::size_t i = 2; i < w.size(); ++i) p.pi.push_back(number(w[i]));
      if (w[0] == "state") {
        if (family == ORVANET_GAUSSIAN) {
          EXPECT_EQ(w[2], "mean");
          EXPECT_EQ(w[4], "variance");
          means.push_back(number(w[3]));
          variances.push_back(number(w[5]));
        } else {
          EXPECT_EQ(w[2], family == ORVANET_POISSON ? "rate" : "probs");
          for (std::size_t i = 3; i < w.size(); ++i) p.params.push_back(number(w[i]));
        }
      }
      continue;
    }
    const std::vector<std::string> f = split(line, '\t');
    if (!table) {
      const std::string header = std::string(with_sequence ? "sequence\t" : "") +
                                 "start\tend\tlength\tstate\tmean";
      EXPECT_EQ(line, header);
      table = true;
      continue;
    }
    const std::size_t o = with_sequence ? 1 : 0;
    EXPECT_EQ(f.size(), 5 + o) << line;
    if (f.size() != 5 + o) continue;
    p.segments.push_back({with_sequence ? f[0] : "", std::atoll(f[o].c_str()), std::atoll(f[o + 1].c_str()),
                          std::atoll(f[o + 2].c_str()), std::atoi(f[o + 3].c_str()),
                          f[o + 4] == "NA" ? NAN : number(f[o + 4])});
  }
  if (family == ORVANET_GAUSSIAN) {
    p.params = means;
    p.params.insert(p.params.end(), variances.begin(), variances.end());
  }
  return p;
}

// One configuration: the values (the sequences end to end, in order of first
// appearance), how the file lays them out, and the options.
struct Config {
  std::string name;
  int family = ORVANET_GAUSSIAN;
  int K = 2;
  int dim = 1;
  std::vector<double> x;
  std::vector<std::int32_t> lengths;
  std::vector<std::string> names;  // sequence names, when the file has a sequence column
  std::string file;                // the input's path (in the scratch folder unless absolute)
  std::string text;                // its content, written by the test unless empty
  std::vector<std::string> args;   // besides the input, --posteriors and --plot
  int restarts = 1, max_iter = 200;
  double tol = 1e-8;
  std::uint64_t seed = 1;
  bool posterior = false;
  int start = ORVANET_START_ESTIMATE;
  double stickiness = 0.0;
  // The diagonal Gaussian's emission priors (--means-prior ...), every state's.
  std::vector<double> emission_prior;  // empty, or {m0, w, b, c}
};

void PrintTo(const Config &c, std::ostream *os) { *os << c.name; }

std::string g17(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// A field as a table writes it: in double quotes, with its quotes doubled,
// when it has a quote.
std::string csv_field(const std::string &s) {
  if (s.find('"') == std::string::npos) return s;
  std::string q = "\"";
  for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return q + "\"";
}

// The marks of a missing value, in turn: an empty field, NA, nan, NaN, a
// quoted empty field (`one_column`: a file of one column, where an empty
// line would be skipped, so no empty field).
std::string gap_mark(std::size_t i, bool one_column) {
  static const char *const marks[] = {"", "NA", "nan", "NaN", "\"\""};
  return marks[one_column ? 1 + i % 4 : i % 5];
}

// A value as the file holds it: %.17g, or the next mark of a gap.
std::string field(double v, std::size_t &gaps, bool one_column) {
  return std::isnan(v) ? gap_mark(gaps++, one_column) : g17(v);
}

std::vector<double> read_column(const std::string &path, std::size_t column) {
  std::vector<double> x;
  const std::vector<std::string> lines = split(read_file(path), '\n');
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) x.push_back(number(split(lines[i], '\t').at(column)));
  return x;
}

// n observations of a chain with the given parameters, from
// orvanet_sample_masked: missing (NaN) where gap(t).
std::vector<double> sampled(int family, int K, int dim, std::vector<double> init, std::vector<double> pi,
                            std::vector<double> params, int n, std::uint64_t seed,
                            bool (*gap)(int t) = nullptr) {
  orvanet_model m{family, K, dim, init.data(), pi.data(), params.data()};
  std::vector<double> x((std::size_t)n);
  std::vector<std::int32_t> states((std::size_t)n), mask((std::size_t)n);
  for (int t = 0; t < n; ++t) mask[(std::size_t)t] = gap && gap(t);
  EXPECT_EQ(orvanet_sample_masked(&m, n, seed, mask.data(), x.data(), states.data()), ORVANET_OK);
  return x;
}

// Where the gap configurations miss values: the golden gap fit's positions
// (t % 10 == 4, and 60 to 64), and scattered ones with a long run.
bool golden_gap(int t) { return t % 10 == 4 || (t >= 60 && t <= 64); }
bool scattered_gap(int t) { return t % 7 == 3 || (t >= 200 && t < 260); }

std::vector<Config> configs() {
  std::vector<Config> all;
  const std::string data = ORVANET_EXAMPLES_DIR;
  {
    Config c;
    c.name = "nile_gaussian_2";
    c.file = data + "/nile.tsv";
    c.x = read_column(c.file, 1);
    c.lengths = {(std::int32_t)c.x.size()};
    c.args = {"--column", "flow"};
    all.push_back(c);
  }
  // The stationary start, alone and with a sticky prior.
  for (const double stickiness : {0.0, 5.0}) {
    Config c;
    c.name = stickiness == 0.0 ? "nile_stationary" : "nile_stationary_sticky";
    c.file = data + "/nile.tsv";
    c.x = read_column(c.file, 1);
    c.lengths = {(std::int32_t)c.x.size()};
    c.start = ORVANET_START_STATIONARY;
    c.stickiness = stickiness;
    c.restarts = 3;
    c.args = {"--column", "flow", "--start", "stationary", "--restarts", "3"};
    if (stickiness != 0.0) c.args.insert(c.args.end(), {"--stickiness", "5"});
    all.push_back(c);
  }
  {
    Config c;
    c.name = "nile_emission_prior";
    c.file = data + "/nile.tsv";
    c.x = read_column(c.file, 1);
    c.lengths = {(std::int32_t)c.x.size()};
    c.emission_prior = {950.0, 5.0, 1000.0, 3.0};
    c.args = {"--column", "flow", "--means-prior", "950", "--means-weight", "5", "--variances-prior", "1000",
              "--variances-weight", "3"};
    all.push_back(c);
  }
  {
    Config c;
    c.name = "nile_gaussian_3_restarts_posterior";
    c.file = data + "/nile.tsv";
    c.x = read_column(c.file, 1);
    c.lengths = {(std::int32_t)c.x.size()};
    c.K = 3;
    c.restarts = 4;
    c.seed = 11;
    c.posterior = true;
    c.args = {"--column", "2", "--states", "3", "--restarts", "4", "--seed", "11", "--decode", "posterior"};
    all.push_back(c);
  }
  {
    Config c;
    c.name = "faithful_waiting_stopped_by_the_limit";
    c.file = data + "/faithful.tsv";
    c.x = read_column(c.file, 1);
    c.lengths = {(std::int32_t)c.x.size()};
    c.max_iter = 3;
    c.tol = 0;
    c.args = {"--column", "waiting", "--max-iter", "3", "--tol", "0"};
    all.push_back(c);
  }
  {
    Config c;
    c.name = "poisson_sampled";
    c.family = ORVANET_POISSON;
    c.x = sampled(ORVANET_POISSON, 2, 1, {0.5, 0.5}, {0.95, 0.05, 0.1, 0.9}, {2.0, 9.0}, 500, 3);
    c.lengths = {500};
    c.file = "counts.txt";
    for (double v : c.x) c.text += g17(v) + "\n";
    c.restarts = 3;
    c.seed = 5;
    c.args = {"--family", "poisson", "--restarts", "3", "--seed", "5"};
    all.push_back(c);
  }
  {
    Config c;
    c.name = "categorical_sampled";
    c.family = ORVANET_CATEGORICAL;
    c.K = 2;
    c.dim = 4;
    c.x = sampled(ORVANET_CATEGORICAL, 2, 4, {0.5, 0.5}, {0.9, 0.1, 0.2, 0.8},
                  {0.7, 0.1, 0.1, 0.1, 0.1, 0.2, 0.3, 0.4}, 400, 8);
    c.lengths = {400};
    c.file = "symbols.csv";
    c.text = "symbol\n";
    for (double v : c.x) c.text += g17(v) + "\n";
    c.restarts = 2;
    c.seed = 2;
    c.posterior = true;
    c.args = {"--family", "categorical", "--restarts", "2", "--seed", "2", "--decode", "posterior"};
    all.push_back(c);
  }
  {
    // Three sequences whose rows alternate in the file; 4500 positions, so
    // that the plot gathers them into columns. The names need escaping in XML,
    // and one is quoted in the file, with doubled quotes.
    Config c;
    c.name = "gaussian_sequences_interleaved";
    c.K = 3;
    c.lengths = {1500, 800, 2200};
    c.names = {"chr<1>", "chr&2", "\"chr3\"x"};
    std::vector<std::vector<double>> seqs;
    for (int s = 0; s < 3; ++s) {
      seqs.push_back(sampled(ORVANET_GAUSSIAN, 3, 1, {1.0 / 3, 1.0 / 3, 1.0 / 3},
                             {0.99, 0.005, 0.005, 0.005, 0.99, 0.005, 0.005, 0.005, 0.99},
                             {-1.0, 0.0, 1.5, 0.25, 0.25, 0.25}, c.lengths[(std::size_t)s], 100 + (std::uint64_t)s));
      c.x.insert(c.x.end(), seqs.back().begin(), seqs.back().end());
    }
    c.file = "tracks.tsv";
    c.text = "chromosome\tposition\tlog_ratio\n";
    std::vector<std::size_t> next(3, 0);
    for (std::size_t row = 0; row < c.x.size();)
      for (std::size_t s = 0; s < 3; ++s)
        if (next[s] < seqs[s].size()) {
          c.text += csv_field(c.names[s]) + "\t" + std::to_string(next[s] + 1) + "\t" + g17(seqs[s][next[s]]) + "\n";
          ++next[s];
          ++row;
        }
    c.seed = 9;
    c.restarts = 2;
    c.args = {"--sequence-column", "chromosome", "--column", "log_ratio", "--states", "3",
              "--restarts", "2", "--seed", "9"};
    all.push_back(c);
  }
  // Gaps, written with every mark of a missing value.
  {
    Config c;
    c.name = "nile_gaps";
    const std::vector<double> flows = read_column(data + "/nile.tsv", 1);
    c.file = "nile_gaps.tsv";
    c.text = "year\tflow\n";
    std::size_t gaps = 0;
    for (std::size_t t = 0; t < flows.size(); ++t) {
      c.x.push_back(golden_gap((int)t) ? NAN : flows[t]);
      c.text += std::to_string(1871 + t) + "\t" + field(c.x.back(), gaps, false) + "\n";
    }
    c.lengths = {(std::int32_t)c.x.size()};
    c.restarts = 4;
    c.args = {"--column", "flow", "--restarts", "4"};
    all.push_back(c);
  }
  {
    Config c;
    c.name = "poisson_sampled_gaps_posterior";
    c.family = ORVANET_POISSON;
    c.x = sampled(ORVANET_POISSON, 2, 1, {0.5, 0.5}, {0.95, 0.05, 0.1, 0.9}, {2.0, 9.0}, 500, 3, scattered_gap);
    c.lengths = {500};
    c.file = "counts.txt";
    std::size_t gaps = 0;
    for (double v : c.x) c.text += field(v, gaps, true) + "\n";
    c.restarts = 3;
    c.seed = 5;
    c.posterior = true;
    c.args = {"--family", "poisson", "--restarts", "3", "--seed", "5", "--decode", "posterior"};
    all.push_back(c);
  }
  {
    Config c;
    c.name = "categorical_sampled_gaps";
    c.family = ORVANET_CATEGORICAL;
    c.dim = 4;
    c.x = sampled(ORVANET_CATEGORICAL, 2, 4, {0.5, 0.5}, {0.9, 0.1, 0.2, 0.8},
                  {0.7, 0.1, 0.1, 0.1, 0.1, 0.2, 0.3, 0.4}, 400, 8, scattered_gap);
    c.lengths = {400};
    c.file = "symbols.csv";
    c.text = "id,symbol\n";
    std::size_t gaps = 0;
    for (std::size_t t = 0; t < c.x.size(); ++t) c.text += std::to_string(t) + "," + field(c.x[t], gaps, false) + "\n";
    c.restarts = 2;
    c.seed = 2;
    c.args = {"--family", "categorical", "--column", "symbol", "--restarts", "2", "--seed", "2"};
    all.push_back(c);
  }
  {
    // Two sequences, interleaved, with gaps; the second ends in a long run
    // of them.
    Config c;
    c.name = "gaussian_sequences_gaps";
    c.lengths = {700, 450};
    c.names = {"left", "right"};
    std::vector<std::vector<double>> seqs;
    for (int s = 0; s < 2; ++s) {
      seqs.push_back(sampled(ORVANET_GAUSSIAN, 2, 1, {0.5, 0.5}, {0.98, 0.02, 0.03, 0.97}, {0.0, 2.0, 0.5, 0.5},
                             c.lengths[(std::size_t)s], 300 + (std::uint64_t)s, scattered_gap));
      if (s == 1)
        for (std::size_t t = 380; t < seqs[1].size(); ++t) seqs[1][t] = NAN;
      c.x.insert(c.x.end(), seqs.back().begin(), seqs.back().end());
    }
    c.file = "tracks.csv";
    c.text = "track;value\n";
    std::size_t gaps = 0;
    for (std::size_t row = 0; row < std::max(seqs[0].size(), seqs[1].size()); ++row)
      for (std::size_t s = 0; s < 2; ++s)
        if (row < seqs[s].size()) c.text += c.names[s] + ";" + field(seqs[s][row], gaps, false) + "\n";
    c.seed = 3;
    c.restarts = 2;
    c.args = {"--sequence-column", "track", "--column", "value", "--restarts", "2", "--seed", "3"};
    all.push_back(c);
  }
  return all;
}

bool have_xmllint() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

class Results : public ::testing::TestWithParam<Config> {};

TEST_P(Results, SameAsTheLibraryAndWellFormed) {
  const Config &c = GetParam();
  ScratchDir dir;
  if (!c.text.empty()) dir.write(c.file, c.text);
  std::vector<std::string> args = {"segment", "--posteriors", "post.tsv", "--plot", "plot.svg"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(c.file);
  const Outcome r = run_orvanet(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const bool with_sequence = !c.names.empty();
  const Printed p = parse_run(r.out, c.family, with_sequence);

  // The fit: orvanet_fit on the same values, options and seed.
  const std::size_t np = (std::size_t)orvanet_params_size(c.family, c.K, c.dim);
  std::vector<double> init((std::size_t)c.K), pi((std::size_t)(c.K * c.K)), params(np);
  orvanet_model m{c.family, c.K, c.dim, init.data(), pi.data(), params.data()};
  orvanet_fit_options fo{c.restarts, c.max_iter, c.tol, c.seed, -1.0};
  fo.start = c.start;
  fo.stickiness = c.stickiness;
  std::vector<double> priors;
  if (!c.emission_prior.empty()) {
    const std::size_t kd = (std::size_t)(c.K * c.dim);
    for (const double v : c.emission_prior) priors.insert(priors.end(), kd, v);
    fo.means_prior = priors.data();
    fo.means_weight = priors.data() + kd;
    fo.covars_prior = priors.data() + 2 * kd;
    fo.covars_weight = priors.data() + 3 * kd;
  }
  std::vector<double> history((std::size_t)c.max_iter + 1);
  std::int32_t n_history = 0, converged = 0;
  ASSERT_EQ(orvanet_fit(&m, (std::int32_t)c.lengths.size(), c.lengths.data(), c.x.data(), &fo,
                        history.data(), &n_history, &converged, nullptr),
            ORVANET_OK);
  if (c.stickiness == 0.0 && c.emission_prior.empty()) {
    EXPECT_EQ(bits(p.loglik), bits(history[(std::size_t)n_history - 1]));
  } else {
    // A MAP fit's history is the log-posterior; the command prints the
    // fitted model's score, its sequences' E-steps added in order.
    const std::size_t ns = (std::size_t)orvanet_stats_size(c.family, c.K, c.dim);
    std::vector<double> stats(ns * c.lengths.size()), acc(ns, 0.0);
    ASSERT_EQ(orvanet_estep_many(&m, (std::int32_t)c.lengths.size(), c.lengths.data(), c.x.data(), stats.data(),
                                 nullptr, nullptr),
              ORVANET_OK);
    for (std::size_t s = 0; s < c.lengths.size(); ++s) orvanet_stats_add((std::int64_t)ns, acc.data(), &stats[s * ns]);
    EXPECT_EQ(bits(p.loglik), bits(acc[0]));
    EXPECT_LT(history[(std::size_t)n_history - 1], acc[0]);  // plus a log-prior < 0 here
  }
  std::int64_t missing = 0;
  for (double v : c.x) missing += std::isnan(v);
  EXPECT_EQ(p.missing, missing);
  EXPECT_EQ(p.iterations, n_history - 1);
  EXPECT_EQ(p.converged, converged == 1);
  expect_same_bits(p.init, init.data(), init.size(), "init");
  expect_same_bits(p.pi, pi.data(), pi.size(), "pi");
  expect_same_bits(p.params, params.data(), params.size(), "params");

  // Per sequence: the reference path and smoothed probabilities, then the
  // segments and the posteriors rows against them.
  const std::vector<std::string> post = split(read_file(dir.file("post.tsv")), '\n');
  std::string header = with_sequence ? "sequence\tposition\tstate" : "position\tstate";
  for (int j = 0; j < c.K; ++j) header += "\tp_" + std::to_string(j);
  ASSERT_FALSE(post.empty());
  EXPECT_EQ(post[0], header);
  EXPECT_EQ(post.size(), c.x.size() + 1);

  std::size_t seg = 0, row = 1, first = 0;
  for (std::size_t s = 0; s < c.lengths.size(); ++s) {
    const std::int32_t n = c.lengths[s];
    const double *x = c.x.data() + first;
    const std::size_t cells = (std::size_t)n * (std::size_t)c.K;
    std::vector<double> emis(cells), offsets((std::size_t)n), f(cells), g(cells), tau(cells);
    ASSERT_EQ(orvanet_emission_likelihoods(&m, n, x, emis.data(), offsets.data(), nullptr), ORVANET_OK);
    ASSERT_EQ(orvanet_smooth(n, c.K, emis.data(), init.data(), pi.data(), f.data(), g.data(), tau.data(),
                             nullptr, nullptr, nullptr),
              ORVANET_OK);
    std::vector<std::int32_t> path((std::size_t)n);
    if (c.posterior) {
      for (std::int32_t t = 0; t < n; ++t) {
        int best = 0;
        for (int j = 1; j < c.K; ++j)
          if (tau[(std::size_t)t * c.K + j] > tau[(std::size_t)t * c.K + best]) best = j;
        path[(std::size_t)t] = best;
      }
    } else {
      std::vector<double> logp(cells), log_init((std::size_t)c.K), log_pi(pi.size());
      ASSERT_EQ(orvanet_log_likelihoods(&m, n, x, logp.data(), nullptr), ORVANET_OK);
      for (std::size_t i = 0; i < init.size(); ++i) log_init[i] = orvanet_log(init[i]);
      for (std::size_t i = 0; i < pi.size(); ++i) log_pi[i] = orvanet_log(pi[i]);
      double log_prob;
      ASSERT_EQ(orvanet_viterbi_log(n, c.K, logp.data(), log_init.data(), log_pi.data(), path.data(),
                                    &log_prob, nullptr),
                ORVANET_OK);
    }

    // The segments of this sequence tile it, 1 to n, each a maximal run of
    // the reference path, with the mean of its values.
    std::int64_t next = 1;
    int previous_state = -1;
    while (seg < p.segments.size() && (!with_sequence || p.segments[seg].sequence == c.names[s])) {
      const Segment &sg = p.segments[seg++];
      EXPECT_EQ(sg.start, next);
      EXPECT_LE(sg.start, sg.end);
      EXPECT_EQ(sg.length, sg.end - sg.start + 1);
      EXPECT_NE(sg.state, previous_state) << "adjacent segments of one state";
      // The mean of the values not missing (NA when none is) reads back to
      // a double within the values' rounding (half an ulp each, on average)
      // and its own half ulp of their exact mean, here a sum with its error
      // term (Neumaier's) in doubles, divided with an exact remainder.
      // (Doubles only: under valgrind a long double is computed as a double.)
      double sum = 0.0, error = 0.0, magnitude = 0.0;
      double half_ulps = 0.0;
      std::int64_t observed = 0;
      for (std::int64_t t = sg.start; t <= sg.end && t <= n; ++t) {
        EXPECT_EQ(path[(std::size_t)t - 1], sg.state) << "sequence " << s << " position " << t;
        if (std::isnan(x[t - 1])) continue;
        ++observed;
        const double v = x[t - 1], next = sum + v;
        error += std::fabs(sum) >= std::fabs(v) ? (sum - next) + v : (v - next) + sum;
        sum = next;
        magnitude += std::fabs(v);
        half_ulps += 0.5 * ulp(x[t - 1]);
      }
      if (observed == 0) {
        EXPECT_TRUE(std::isnan(sg.mean)) << "segment at " << sg.start << " of gaps only: " << sg.mean;
      } else {
        const double len = (double)observed, q = sum / len;
        const double remainder = std::fma(-q, len, sum) + error;
        // The exact mean is q + remainder / len; sg.mean - q is exact, the
        // two being within a factor of two of each other.
        const double off = (sg.mean - q) - remainder / len;
        // (The reference's own error is allowed for: the error term's
        // roundings, a few ulps of ulps of the values' magnitude.)
        EXPECT_LE(std::fabs(off), half_ulps / len + 0.5 * ulp(q) + 4.0 * len * DBL_EPSILON * DBL_EPSILON * magnitude)
            << "segment at " << sg.start << ": " << sg.mean << " vs " << q;
      }
      previous_state = sg.state;
      next = sg.end + 1;
      if (!with_sequence && next > n) break;
    }
    EXPECT_EQ(next, (std::int64_t)n + 1) << "the segments of sequence " << s << " do not reach its end";

    // The posteriors: the decoded state, then the library's smoothed
    // probabilities, which sum to 1.
    for (std::int32_t t = 0; t < n && row < post.size(); ++t, ++row) {
      const std::vector<std::string> f = split(post[row], '\t');
      const std::size_t o = with_sequence ? 1 : 0;
      ASSERT_EQ(f.size(), 2 + o + (std::size_t)c.K) << post[row];
      if (with_sequence) EXPECT_EQ(f[0], c.names[s]);
      EXPECT_EQ(std::atoll(f[o].c_str()), t + 1);
      EXPECT_EQ(std::atoi(f[o + 1].c_str()), path[(std::size_t)t]);
      double total = 0.0;
      for (int j = 0; j < c.K; ++j) {
        const double v = number(f[o + 2 + (std::size_t)j]);
        EXPECT_EQ(bits(v), bits(tau[(std::size_t)t * c.K + j])) << "row " << row << " state " << j;
        total += v;
      }
      EXPECT_NEAR(total, 1.0, 1e-12) << "row " << row;
    }
    first += (std::size_t)n;
  }
  EXPECT_EQ(seg, p.segments.size()) << "segments beyond the sequences";

  if (have_xmllint()) {
    EXPECT_EQ(std::system(("xmllint --noout '" + dir.file("plot.svg") + "'").c_str()), 0);
  } else {
    std::printf("xmllint is not installed: the plot is not checked\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, Results, ::testing::ValuesIn(configs()),
                         [](const ::testing::TestParamInfo<Config> &info) { return info.param.name; });

// A segment's mean: the fewest digits that the values' own precision
// supports (segment_mean.h). One state, so one segment of all the values; the
// texts expected are those of an exact computation with Python's fractions.
TEST(SegmentMean, FewestDigitsTheValuesSupport) {
  struct MeanCase {
    const char *name;
    std::vector<std::string> values;
    int copies;
    std::string mean;
  };
  const std::vector<MeanCase> table = {
      // A running sum divided by the count gives 10.195420000000002.
      {"fifteen equal values", {"10.19542"}, 15, "10.19542"},
      // ... and here 10.195419999999999.
      {"five decimals around their mean", {"10.19540", "10.19541", "10.19542", "10.19543", "10.19544"}, 5,
       "10.19542"},
      {"0.1 and 0.2", {"0.1", "0.2"}, 1, "0.15"},  // not 0.15000000000000002
      {"ten times 0.1", {"0.1"}, 10, "0.1"},       // not 0.09999999999999999
      {"a third is not short", {"1", "1", "2"}, 1, "1.3333333333333333"},
      {"three decimals, a long mean", {"0.001", "0.002", "0.004"}, 1, "0.0023333333333333335"},
      {"values that cancel", {"-1", "1"}, 1, "0"},
      {"a single value keeps all its digits", {"0.30000000000000004", "0.30000000000000004"}, 1,
       "0.30000000000000004"},
      {"small values", {"1e-30", "3e-30"}, 1, "2e-30"},
      {"large values", {"1000000000000000.5", "1000000000000001.5"}, 1, "1000000000000001"},
      {"a negative zero among them", {"2.5", "3.5", "-0"}, 1, "2"},
  };
  ScratchDir dir;
  for (const MeanCase &c : table) {
    std::string text;
    for (int k = 0; k < c.copies; ++k)
      for (const std::string &v : c.values) text += v + "\n";
    dir.write("values.txt", text);
    const Outcome r = run_orvanet({"segment", "--states", "1", "values.txt"}, dir.path());
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const std::vector<std::string> lines = split(r.out, '\n');
    const std::vector<std::string> row = split(lines.back(), '\t');
    ASSERT_EQ(row.size(), 5u) << c.name << ": " << lines.back();
    EXPECT_EQ(row[4], c.mean) << c.name;
  }
}

// A segment made only of gaps has no mean: NA. Short stays in state 0
// among long ones in state 1, then a run of gaps after the last short stay:
// the path leaves state 0 for state 1 at the first gap.
TEST(SegmentMean, GapsOnlyIsNA) {
  ScratchDir dir;
  std::string text;
  for (int r = 0; r < 10; ++r) text += "10\n10.5\n9.5\n10\n10.2\n9.8\n10\n10.1\n0\n0.5\n";
  for (int t = 0; t < 20; ++t) text += "NA\n";
  dir.write("tail.txt", text);
  for (const char *decode : {"viterbi", "posterior"}) {
    const Outcome r = run_orvanet({"segment", "--decode", decode, "tail.txt"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split(r.out, '\n');
    ASSERT_GE(lines.size(), 2u);
    const std::vector<std::string> before = split(lines[lines.size() - 2], '\t'), last = split(lines.back(), '\t');
    ASSERT_EQ(last.size(), 5u) << lines.back();
    EXPECT_EQ(before[4], "0.25") << decode;  // the mean of the last stay's values
    EXPECT_EQ(last[1], "120") << decode;
    EXPECT_GE(std::atoi(last[0].c_str()), 101) << decode << ": " << lines.back();
    EXPECT_EQ(last[4], "NA") << decode;
  }
}

// `orvanet demo` is the demo: its report (the timings aside) and its plot
// are those of the orvanet-demo program, and the plot is well formed.
TEST(Demo, SameReportAndPlotAsTheDemoProgram) {
  ScratchDir dir;
  const Outcome r = run_orvanet({"demo", "--positions", "3000", "--states", "4", "--plot", "demo.svg"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("orvanet demo: 3000 positions, 4 states, seed 1"), std::string::npos) << r.out;
#ifdef ORVANET_DEMO_PROGRAM
  const Outcome d = cli_test::run_program(ORVANET_DEMO_PROGRAM,
                                      {"--positions", "3000", "--states", "4", "--plot", "demo2.svg"}, dir.path());
  ASSERT_EQ(d.status, 0) << d.err;
  // The report without its timings, and with the program's own name.
  auto without_times = [](const std::string &out, const std::string &plot) {
    std::string kept;
    for (std::string line : split(out, '\n')) {
      for (const std::string name : {"orvanet demo: ", "orvanet-demo: "})
        if (line.rfind(name, 0) == 0) line = "DEMO: " + line.substr(name.size());
      if (line.find("  time ") != 0 && line.find("  plot ") != 0) kept += line + "\n";
    }
    return kept + plot;
  };
  EXPECT_EQ(without_times(r.out, read_file(dir.file("demo.svg"))),
            without_times(d.out, read_file(dir.file("demo2.svg"))));
#endif
  if (have_xmllint())
    EXPECT_EQ(std::system(("xmllint --noout '" + dir.file("demo.svg") + "'").c_str()), 0);
}

}  // namespace
