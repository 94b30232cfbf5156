// families_test.cpp - `orvanet segment --family negbin|gamma|bernoulli`: a
// fit of each family (its model lines, and the marks of --columns with
// gaps and with interleaved sequences), every refusal of their data and of
// --columns, with the whole of standard error.
//
// Contents: the inputs, the table of cases, the runner.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "command.h"

using cli_test::Outcome;
using cli_test::run_orvanet;
using cli_test::ScratchDir;

namespace {

// Counts in a low and a high regime, positive durations, and three marks
// (two of them in the other order of the file's columns) with gaps.
const std::string kCounts = "n\n3\n1\n0\n4\n2\n5\n31\n18\n25\n40\n22\n19\n";
// Each value is above zero, as the gamma family demands; the refused cases bring their own text
// with a zero or a negative value.
const std::string kDurations = "d\n0.5\n1.2\n0.8\n0.3\n9.5\n12.1\n8.8\n15.0\n";
// Seven rows with four gaps: two in a, one in b and one in c. The sixth row is all NA and still
// counts as a position.
const std::string kMarks = "c\tb\ta\n1\t0\t0\n1\t0\tNA\n0\t1\t0\n1\t1\t1\n0\t1\t1\nNA\tNA\tNA\n1\t1\t1\n";

// `args` follow "segment" and include the input's name, in.tsv, under which the runner stores
// `file`.
struct Case {
  const char *name;
  std::string file;
  std::vector<std::string> args;
  int status;
  // A failure: the whole of standard error. A success: lines standard output must have.
  std::vector<std::string> expect;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The one-state fits can be checked by hand, as each probability is the share of ones among the
// marks present. In kMarks, a has 3 of 5 and b has 4 of 6, so --columns 3,2 gives 0.6 and 0.667,
// with 3 gaps. The list comes back as a,b, though the file has b before a. In the interleaved
// input, sequence x has a = 0, 1, 0 and b = 1, 1, 1, hence 1/3 and 1; y has 0.5 and 0.
const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      {"negbin", kCounts, {"--family", "negbin", "in.tsv"}, 0,
       {"# family negbin", "# positions 12", "# converged yes"}},
      {"gamma", kDurations, {"--family", "gamma", "in.tsv"}, 0, {"# family gamma", "# positions 8"}},
      {"bernoulli, columns by name", kMarks, {"--family", "bernoulli", "--columns", "a,b,c", "in.tsv"}, 0,
       {"# column a,b,c", "# family bernoulli", "# positions 7", "# missing 4"}},
      {"bernoulli, columns by number", kMarks,
       {"--family", "bernoulli", "--columns", "3,2", "--states", "1", "in.tsv"}, 0,
       {"# column a,b", "# missing 3", "# state 0 probs 0.59999999999999998 0.66666666666666663",
        "1\t7\t7\t0\t0.6,0.6666666666666666"}},
      {"bernoulli, one column", kMarks, {"--family", "bernoulli", "--column", "b", "--states", "1", "in.tsv"}, 0,
       {"# column b", "# state 0 probs 0.66666666666666663"}},
      {"bernoulli, interleaved sequences", "s\ta\tb\nx\t0\t1\ny\t1\t0\nx\t1\t1\ny\t0\t0\nx\t0\t1\n",
       {"--family", "bernoulli", "--columns", "a,b", "--sequence-column", "s", "--states", "1", "in.tsv"}, 0,
       {"# sequences 2", "x\t1\t3\t3\t0\t0.3333333333333333,1", "y\t1\t2\t2\t0\t0.5,0"}},
      {"negbin, fractional count", "n\n3\n1\n2.5\n4\n", {"--family", "negbin", "in.tsv"}, 2,
       {"orvanet: in.tsv, line 4: '2.5' in column 'n' is not a count (a non-negative integer)"}},
      {"negbin, negative count", "3\n-1\n2\n4\n", {"--family", "negbin", "in.tsv"}, 2,
       {"orvanet: in.tsv, line 2: '-1' in column 1 is not a count (a non-negative integer)"}},
      {"gamma, zero", "d\n3\n1\n0\n4\n", {"--family", "gamma", "in.tsv"}, 2,
       {"orvanet: in.tsv, line 4: '0' in column 'd' is not a positive value"}},
      {"gamma, negative", "d\n3\n-1.5\n4\n", {"--family", "gamma", "in.tsv"}, 2,
       {"orvanet: in.tsv, line 3: '-1.5' in column 'd' is not a positive value"}},
      {"bernoulli, mark 2", "a\tb\n0\t1\n1\t2\n1\t1\n", {"--family", "bernoulli", "--columns", "a,b", "in.tsv"}, 2,
       {"orvanet: in.tsv, line 3: '2' in column 'b' is not a mark (0 or 1)"}},
      {"bernoulli, mark 0.5", "a\tb\n0\t1\n0.5\t1\n", {"--family", "bernoulli", "--columns", "a,b", "in.tsv"}, 2,
       {"orvanet: in.tsv, line 3: '0.5' in column 'a' is not a mark (0 or 1)"}},
      {"bernoulli without columns", kMarks, {"--family", "bernoulli", "in.tsv"}, 2,
       {"orvanet: --family bernoulli reads its marks from --columns A,B,... (or one --column) (see orvanet "
        "segment --help)"}},
      {"columns for another family", kMarks, {"--family", "poisson", "--columns", "a,b", "in.tsv"}, 2,
       {"orvanet: --columns with several columns is for --family gaussian or bernoulli, not poisson (see orvanet "
        "segment --help)"}},
      {"column and columns", kMarks, {"--family", "bernoulli", "--column", "a", "--columns", "a,b", "in.tsv"}, 2,
       {"orvanet: --column and --columns both given: give one (see orvanet segment --help)"}},
      {"a column twice", kMarks, {"--family", "bernoulli", "--columns", "a,3", "in.tsv"}, 2,
       {"orvanet: in.tsv, line 1: --columns names column 3 twice"}},
      {"an unknown column", kMarks, {"--family", "bernoulli", "--columns", "a,z", "in.tsv"}, 2,
       {"orvanet: in.tsv, line 1: no column named 'z' in the header ('c', 'b', 'a')"}},
      {"a column beyond the line", kMarks, {"--family", "bernoulli", "--columns", "1,4", "in.tsv"}, 2,
       {"orvanet: in.tsv, line 1: no column 4: the line has 3 fields"}},
      {"an empty column name", kMarks, {"--family", "bernoulli", "--columns", "a,,b", "in.tsv"}, 2,
       {"orvanet: --columns wants column numbers or names separated by commas, not 'a,,b' (see orvanet "
        "segment --help)"}},
  };
  return all;
}

class FamilyCase : public ::testing::TestWithParam<Case> {};

TEST_P(FamilyCase, StatusAndMessage) {
  const Case &c = GetParam();
  ScratchDir dir;
  dir.write("in.tsv", c.file);
  std::vector<std::string> args = {"segment"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome r = run_orvanet(args, dir.path());
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.status != 0) {
    // A failure has exactly one expected message; the assertion guards the index below.
    ASSERT_EQ(c.expect.size(), 1u);
    EXPECT_EQ(r.err, c.expect[0] + "\n");
    // A refused run must leave standard output empty, with no partial model lines.
    EXPECT_EQ(r.out, "");
    return;
  }
  // Success must be silent on standard error, so a new warning would fail these cases.
  EXPECT_EQ(r.err, "");
  // The newline put before the output lets its first line match like the others. With a newline at
  // both ends, only whole lines count: "# missing 4" does not match "# missing 40".
  for (const std::string &line : c.expect)
    EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, FamilyCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string name;
                           // GoogleTest refuses spaces and punctuation in test names, so each such
                           // character becomes an underscore: "bernoulli, mark 0.5" turns into
                           // "bernoulli__mark_0_5". Names in the table must still differ after
                           // this. The cast is needed because isalnum is undefined for negative
                           // char values.
                           for (const char *p = i.param.name; *p; ++p)
                             name += (std::isalnum((unsigned char)*p) ? *p : '_');
                           return name;
                         });

}  // namespace
