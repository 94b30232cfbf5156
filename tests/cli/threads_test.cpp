// threads_test.cpp - `orvanet segment --threads N`: the same bytes for every
// thread count.
//
// Contents: a multi-sequence input (sampled chains of uneven lengths, one of
// a single position, their rows interleaved in the file), and a table of
// command lines (families, decodings, restarts, with and without a time
// column, with gaps), each run with --threads 1, 2, 3, 8 and 0: standard output, the
// posteriors and the plot must be the bytes of --threads 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "orvanet_models.h"

using cli_test::Outcome;
using cli_test::read_file;
using cli_test::run_orvanet;
using cli_test::ScratchDir;

namespace {

std::string g17(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// n observations of a two-state chain of the family from orvanet_sample.
std::vector<double> sampled(int family, int n, std::uint64_t seed) {
  double init[2] = {0.5, 0.5}, pi[4] = {0.97, 0.03, 0.05, 0.95};
  double gaussian[4] = {0.0, 3.0, 1.0, 1.0}, poisson[2] = {1.5, 8.0};
  orvanet_model m{family, 2, 1, init, pi, family == ORVANET_GAUSSIAN ? gaussian : poisson};
  std::vector<double> x((std::size_t)n);
  std::vector<std::int32_t> states((std::size_t)n);
  EXPECT_EQ(orvanet_sample(&m, n, seed, x.data(), states.data()), ORVANET_OK);
  return x;
}

// Thirteen sequences of uneven lengths (one of a single position), each row
// with its sequence, a time, a Gaussian and a Poisson value and the Gaussian
// value with gaps (every ninth, and a run of 40), the sequences' rows
// interleaved in the file.
std::string many_sequences() {
  const std::vector<int> lengths = {300, 1, 57, 900, 12, 250, 2, 640, 33, 410, 75, 5, 1200};
  std::vector<std::vector<double>> real, counts;
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    real.push_back(sampled(ORVANET_GAUSSIAN, lengths[s], 40 + s));
    counts.push_back(sampled(ORVANET_POISSON, lengths[s], 80 + s));
  }
  std::string text = "seq\ttime\tsignal\tcount\tgappy\n";
  std::vector<std::size_t> next(lengths.size(), 0);
  for (bool more = true; more;) {
    more = false;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (next[s] == real[s].size()) continue;
      more = true;
      const std::size_t t = next[s];
      const bool gap = t % 9 == 5 || (t >= 100 && t < 140);
      text += "s" + std::to_string(s) + "\tt" + std::to_string(t) + "\t" + g17(real[s][t]) + "\t" +
              g17(counts[s][t]) + "\t" + (gap ? "NA" : g17(real[s][t])) + "\n";
      ++next[s];
    }
  }
  return text;
}

struct ThreadsCase {
  const char *name;
  std::vector<std::string> args;  // besides --threads, the outputs and the input
};

TEST(Threads, SameBytesForEveryThreadCount) {
  const std::vector<ThreadsCase> table = {
      {"gaussian viterbi", {"--column", "signal"}},
      {"gaussian posterior, three states, restarts",
       {"--column", "signal", "--states", "3", "--restarts", "3", "--seed", "4", "--decode", "posterior"}},
      {"poisson viterbi, time column", {"--column", "count", "--family", "poisson", "--time-column", "time"}},
      {"gaussian with gaps, posterior", {"--column", "gappy", "--restarts", "2", "--decode", "posterior"}},
      {"categorical, restarts",
       {"--column", "count", "--family", "categorical", "--restarts", "2", "--max-iter", "20"}},
  };
  ScratchDir dir;
  dir.write("many.tsv", many_sequences());
  for (const ThreadsCase &c : table) {
    std::string want_out, want_post, want_plot;
    for (const char *threads : {"1", "2", "3", "8", "0"}) {
      std::vector<std::string> args = {"segment", "--sequence-column", "seq", "--threads", threads,
                                       "--posteriors", "post.tsv", "--plot", "plot.svg"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back("many.tsv");
      const Outcome r = run_orvanet(args, dir.path());
      ASSERT_EQ(r.status, 0) << c.name << ", --threads " << threads << ": " << r.err;
      ASSERT_EQ(r.err, "") << c.name;
      const std::string post = read_file(dir.file("post.tsv")), plot = read_file(dir.file("plot.svg"));
      if (want_out.empty()) {
        ASSERT_NE(r.out.find("# sequences 13\n"), std::string::npos) << r.out;
        want_out = r.out;
        want_post = post;
        want_plot = plot;
        continue;
      }
      // Compared whole, but reported as booleans: the texts are long.
      EXPECT_TRUE(r.out == want_out) << c.name << ": standard output differs with --threads " << threads;
      EXPECT_TRUE(post == want_post) << c.name << ": the posteriors differ with --threads " << threads;
      EXPECT_TRUE(plot == want_plot) << c.name << ": the plot differs with --threads " << threads;
    }
  }
}

}  // namespace
