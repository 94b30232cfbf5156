// cases_test.cpp - the orvanet command on a table of inputs and command lines:
// the exit status, the one line on standard error, and what is left on disk.
//
// Contents: the fixtures; the table of `orvanet segment` cases (inputs that
// are read, then every bad input, option and input/output failure); the
// runner, which also passes --posteriors and --plot to every case and checks
// that they exist after a success and that nothing at all (not even a
// temporary file) is left after a failure; the top-level command line; a
// failed run that leaves an existing output file as it was; the posteriors'
// time column; the progress
// line of a fit on a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "orvanet_models.h"

using cli_test::list_folder;
using cli_test::read_file;
using cli_test::Outcome;
using cli_test::run_orvanet;
using cli_test::ScratchDir;

namespace {

// Eight values in two regimes, without and with a header.
const std::string kTwo = "1.0\n1.2\n0.9\n1.1\n5.0\n5.2\n4.9\n5.1\n";
// Holds kTwo's eight values as the second column under a header, so both inputs give the same
// series and the rows that choose a column expect "# positions 8" from either.
const std::string kNamed =
    "pos\tvalue\n1\t1.0\n2\t1.2\n3\t0.9\n4\t1.1\n5\t5.0\n6\t5.2\n7\t4.9\n8\t5.1\n";

// One row of the table, run by SegmentCase below. For status 0, expect lists whole lines that
// standard output must contain, in any order and among others. For another status only its first
// element is used, and standard error must equal it plus a newline; a failing row therefore needs
// at least one element, or expect.at(0) throws.
struct Case {
  const char *name;
  // Input files, written into the case's folder; a name ending in '/' is a
  // folder, one ending in '|' a named pipe.
  std::vector<std::pair<std::string, std::string>> files;
  // These follow the runner's own output options, so a row can repeat --posteriors or --plot to
  // replace the name: "--posteriors plot.svg" makes both outputs name one file, which must be
  // refused. Inputs are named relative to the case's folder, and "-" reads stdin_text.
  std::vector<std::string> args;  // after "segment --posteriors post.tsv --plot plot.svg"
  // Handed to the command in every case, though it matters only where args hold "-". It may
  // contain NUL bytes, which is why the control byte row builds its string with an explicit length
  // of 7: from the bare literal the string would end at the NUL.
  std::string stdin_text;
  // 0 is a run that succeeds, 2 a bad input or option, and 1 a file that cannot be opened, read or
  // written. Some rows that expect 1 include the system's own error text, such as "No such file or
  // directory".
  int status;
  // A failure: the whole of standard error. A success: lines standard output must have.
  std::vector<std::string> expect;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing test would show the parameter as raw bytes instead of its name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The table is built once, on the first call, and lives until the program ends, so the reference
// stays valid. Names must remain distinct after case_name has turned their punctuation into
// underscores, since GoogleTest refuses two parameters with one name.
const std::vector<Case> &segment_cases() {
  static const std::vector<Case> cases = {
      // Inputs that are read.
      {"header, tab-separated, column by name", {{"a.tsv", kNamed}}, {"--column", "value", "a.tsv"},
       "", 0, {"# column value", "# positions 8", "# sequences 1", "start\tend\tlength\tstate\tmean"}},
      {"header found by the selected field", {{"a.tsv", kNamed}}, {"--column", "2", "a.tsv"}, "", 0,
       {"# column value", "# positions 8"}},
      {"no header", {{"b.txt", kTwo}}, {"b.txt"}, "", 0, {"# column column 1", "# positions 8", "# missing 0"}},
      {"stationary start and a sticky prior", {{"b.txt", kTwo}},
       {"--start", "stationary", "--stickiness", "2.5", "b.txt"}, "", 0,
       {"# start stationary", "# stickiness 2.5"}},
      {"emission priors", {{"b.txt", kTwo}},
       {"--means-prior", "-1.5", "--variances-prior", "2", "--variances-weight", "3", "b.txt"}, "", 0,
       {"# means-prior -1.5 means-weight 0 variances-prior 2 variances-weight 3"}},
      {"standard input, no header", {}, {"-"}, kTwo, 0,
       {"# input standard input", "# column column 1", "# positions 8"}},
      {"standard input, header", {}, {"-"}, "value\n" + kTwo, 0, {"# column value", "# positions 8"}},
      {"comments, blank lines, CRLF, no final newline",
       {{"c.txt", "# a note\n\nvalue\r\n1.0\r\n  \r\n  # indented note\n1.2\r\n0.9\n1.1\n\n5.0\n5.2\n4.9\n5.1"}},
       {"c.txt"}, "", 0, {"# column value", "# positions 8"}},
      {"comma-separated, quoted header",
       {{"d.csv", "\"id\",\"value\"\n1, 1.0\n2,1.2\n3,0.9\n4,1.1\n5,5.0\n6,5.2\n7,4.9\n8,+5.1\n"}},
       {"--column", "value", "d.csv"}, "", 0, {"# column value", "# positions 8"}},
      {"whitespace-separated, runs of spaces",
       {{"e.txt", "  1   1.0\n2 1.2\n 3\t0.9\n4 1.1\n5 5.0\n6 5.2\n7 4.9\n8    5.1\n"}},
       {"--column", "2", "e.txt"}, "", 0, {"# column column 2", "# positions 8"}},
      {"sequence column by name, rows interleaved",
       {{"s.tsv", "chr\tv\nb\t1.0\na\t5.0\nb\t1.2\na\t5.2\nb\t0.9\nc\t3\n"}},
       {"--sequence-column", "chr", "--column", "v", "s.tsv"}, "", 0,
       {"# sequence-column chr", "# positions 6", "# sequences 3",
        "sequence\tstart\tend\tlength\tstate\tmean"}},
      {"sequence column by number, no header",
       {{"s.txt", "c1 1.0\nc1 1.2\nc1 0.9\nc2 5.0\nc2 5.2\nc2 4.9\n"}},
       {"--sequence-column", "1", "--column", "2", "s.txt"}, "", 0,
       {"# sequence-column column 1", "# sequences 2"}},
      {"poisson counts", {{"p.txt", "0\n3\n1e1\n-0\n2.0\n9\n12\n11\n"}}, {"--family", "poisson", "p.txt"},
       "", 0, {"# family poisson", "# positions 8"}},
      {"categorical symbols", {{"k.txt", "0\n1\n2\n2\n1\n0\n2\n2\n"}},
       {"--family", "categorical", "k.txt"}, "", 0, {"# family categorical", "# symbols 3"}},
      {"options written with '='", {{"b.txt", kTwo}},
       {"--threads=3", "--states=3", "--decode=posterior", "--seed=7", "--restarts=2", "--max-iter=5", "--tol=0", "b.txt"},
       "", 0, {"# states 3", "# decode posterior", "# seed 7", "# restarts 2", "# max-iter 5", "# tol 0"}},
      {"an input named like an option, after --", {{"-odd.txt", kTwo}}, {"--", "-odd.txt"}, "", 0,
       {"# input -odd.txt"}},
      // A UTF-8 byte-order mark at the start is not part of the first field.
      {"byte-order mark, no header", {{"m.txt", "\xEF\xBB\xBF" "100\n101\n99\n200\n201\n199\n"}}, {"m.txt"}, "",
       0, {"# column column 1", "# positions 6"}},
      {"byte-order mark, header", {{"m.csv", "\xEF\xBB\xBFtemperature,x\n1,2\n1.1,2\n5,2\n5.1,2\n"}},
       {"--column", "temperature", "m.csv"}, "", 0, {"# column temperature", "# positions 4"}},
      {"byte-order mark, header, CRLF, standard input", {}, {"-"}, "\xEF\xBB\xBFv\r\n1\r\n2\r\n", 0,
       {"# column v", "# positions 2"}},
      {"byte-order mark before a comment", {}, {"-"}, "\xEF\xBB\xBF# made by a spreadsheet\n1\n2\n3\n", 0,
       {"# column column 1", "# positions 3"}},
      // Separators: a tab, else ';', else ',', else spaces; quotes as in RFC 4180.
      {"semicolon-separated", {{"s.csv", "t;v\n1;1.0\n2;1.2\n3;5.0\n4;5.2\n"}}, {"--column", "v", "s.csv"}, "", 0,
       {"# column v", "# positions 4"}},
      {"semicolon before comma", {{"s.csv", "id;note, short;v\n1;a, b;1.0\n2;c;1.2\n3;d;5.0\n4;e;5.2\n"}},
       {"--column", "3", "s.csv"}, "", 0, {"# column v", "# positions 4"}},
      {"tab before semicolon and comma", {{"t.tsv", "a;b\tv,w\nx;y\t1.0\nx\t1.2\n;\t5.0\n"}},
       {"--column", "v,w", "t.tsv"}, "", 0, {"# column v,w", "# positions 3"}},
      {"quoted fields hold separators and doubled quotes",
       {{"q.csv", "city,\"flow, m3/s\"\n\"Paris, FR\",1.0\n\"Paris, FR\", 1.2\n\"say \"\"hi\"\"\",5.0\n"
                  "  \"say \"\"hi\"\"\"  ,\"5.2\"\n"}},
       {"--column", "flow, m3/s", "--sequence-column", "city", "q.csv"}, "", 0,
       {"# column flow, m3/s", "# positions 4", "# sequences 2", "Paris, FR\t1\t2\t2\t0\t1.1",
        "say \"hi\"\t1\t2\t2\t1\t5.1"}},
      {"separators in quotes do not choose the separator", {{"q.txt", "\"a,b;c\" v\n1 1.0\n2 1.2\n\"x y\" 5.0\n"}},
       {"--column", "v", "q.txt"}, "", 0, {"# column v", "# positions 3"}},
      {"a quote inside an unquoted field is a character", {{"q.csv", "size,v\n5\",1.0\n6\",1.2\n"}},
       {"--column", "v", "--sequence-column", "size", "q.csv"}, "", 0, {"# positions 2", "# sequences 2"}},
      // A time column labels the segments, as written in the file.
      {"time column by name, dates", {{"t.csv", "date,v\n2024-01-01,1.0\n2024-01-02,1.2\n2024-01-03,5.0\n2024-01-04,5.2\n"}},
       {"--column", "v", "--time-column", "date", "t.csv"}, "", 0,
       {"# time-column date", "start\tend\tstart_time\tend_time\tlength\tstate\tmean",
        "1\t2\t2024-01-01\t2024-01-02\t2\t0\t1.1", "3\t4\t2024-01-03\t2024-01-04\t2\t1\t5.1"}},
      {"time column by number, no header", {{"t.txt", "1.0 0.5\n1.2 1.5\n5.0 2.5\n5.2 3.5\n"}},
       {"--time-column", "2", "t.txt"}, "", 0, {"# time-column column 2", "1\t2\t0.5\t1.5\t2\t0\t1.1"}},
      {"time column per sequence, quoted and numbers as written",
       {{"s.tsv", "seq\tt\tv\nb\t10\t1.0\na\t\"x \"\"1\"\"\"\t5.0\nb\t11\t1.2\na\t2.5e3\t5.2\n"}},
       {"--sequence-column", "seq", "--time-column", "t", "--column", "v", "s.tsv"}, "", 0,
       {"sequence\tstart\tend\tstart_time\tend_time\tlength\tstate\tmean", "b\t1\t2\t10\t11\t2\t0\t1.1",
        "a\t1\t2\tx \"1\"\t2.5e3\t2\t1\t5.1"}},
      // Missing values: an empty field, NA or nan in any case, after the
      // spaces and quotes are dropped.
      {"gaps: empty fields at the line's end", {{"g.tsv", "t\tv\n1\t1.0\n2\t\n3\t1.1\n4\t5.0\n5\t  \n6\t5.2\n"}},
       {"--column", "v", "g.tsv"}, "", 0, {"# positions 6", "# missing 2", "start\tend\tlength\tstate\tmean"}},
      {"gaps: NA and nan in any case, quoted or not",
       {{"g.csv", "v,x\n1.0,a\nNA,b\nna,c\n\"\",d\nNaN,e\n  \"NA\" ,f\nnAn,g\n5.0,h\n5.2,i\n"}},
       {"--column", "v", "g.csv"}, "", 0, {"# positions 9", "# missing 6"}},
      {"gaps: quoted empty and NA, whitespace-separated", {{"g.txt", "1 1.0\n2 \"\"\n3 NA\n4 5.0\n5 5.1\n"}},
       {"--column", "2", "g.txt"}, "", 0, {"# positions 5", "# missing 2"}},
      {"gaps: a gap on the first line is data, not a header", {}, {"-"}, "NA\n1.0\n1.2\n5.0\n5.1\n", 0,
       {"# column column 1", "# positions 5", "# missing 1"}},
      {"gaps: an empty first field of the first line is data", {{"g.csv", ",1\n1.0,2\n5.0,3\n"}}, {"g.csv"}, "", 0,
       {"# column column 1", "# positions 3", "# missing 1"}},
      {"gaps: a header found by name over a gap", {}, {"--column", "v", "-"}, "v\nNA\n1\n2\n", 0,
       {"# column v", "# positions 3", "# missing 1"}},
      {"gaps: counts", {{"p.txt", "0\n3\nNA\n9\n12\n\"\"\n"}}, {"--family", "poisson", "p.txt"}, "", 0,
       {"# family poisson", "# positions 6", "# missing 2"}},
      {"gaps: symbols, the largest observed one counts", {{"k.txt", "0\n1\nnan\n2\nNA\n1\n"}},
       {"--family", "categorical", "k.txt"}, "", 0, {"# symbols 3", "# positions 6", "# missing 2"}},
      {"gaps: in sequences, one with a single value left",
       {{"s.tsv", "chr\tv\nb\t1.0\na\tNA\nb\t\na\t5.2\nb\t0.9\na\tnan\n"}},
       {"--sequence-column", "chr", "--column", "v", "s.tsv"}, "", 0,
       {"# positions 6", "# missing 3", "# sequences 2"}},
      {"--plot in capitals", {{"b.txt", kTwo}}, {"--plot", "PLOT.SVG", "--plot", "plot.svg", "b.txt"}, "", 0,
       {"# positions 8"}},
      {"a name twice in the header, column chosen by number", {{"v.csv", "v,v\n1,1.0\n2,1.2\n3,5.0\n"}},
       {"--column", "2", "v.csv"}, "", 0, {"# column v", "# positions 3"}},

      // Bad input: status 2, the file, the line and what is wrong.
      {"not a number", {{"b.txt", "1\n2\nabc\n"}}, {"b.txt"}, "", 2,
       {"orvanet: b.txt, line 3: 'abc' in column 1 is not a number"}},
      {"not a number, named column", {{"a.tsv", "pos\tvalue\n1\t1.0\n2\t1.0x\n"}},
       {"--column", "value", "a.tsv"}, "", 2,
       {"orvanet: a.tsv, line 3: '1.0x' in column 'value' is not a number"}},
      {"control byte, shown escaped", {}, {"-"}, std::string("1\n2\n\0\x01\n", 7), 2,
       {"orvanet: standard input, line 3: '\\x00\\x01' in column 1 is not a number"}},
      {"a signed nan is not a gap", {}, {"-"}, "1\n2\n-nan\n", 2,
       {"orvanet: standard input, line 3: '-nan' in column 1 is not a finite number (a missing value is written "
        "as an empty field, NA or nan)"}},
      {"N/A is not a gap", {}, {"-"}, "1\n2\nN/A\n", 2,
       {"orvanet: standard input, line 3: 'N/A' in column 1 is not a number"}},
      {"infinite, positive", {{"p.txt", "1\ninf\n"}}, {"--family", "poisson", "p.txt"}, "", 2,
       {"orvanet: p.txt, line 2: 'inf' in column 1 is not a finite number"}},
      {"infinite", {}, {"-"}, "1\n-inf\n", 2,
       {"orvanet: standard input, line 2: '-inf' in column 1 is not a finite number"}},
      {"out of range", {}, {"-"}, "1\n1e999\n", 2,
       {"orvanet: standard input, line 2: '1e999' in column 1 is out of the range of a double"}},
      {"negative count", {{"p.txt", "count\n1\n-3\n"}}, {"--family", "poisson", "p.txt"}, "", 2,
       {"orvanet: p.txt, line 3: '-3' in column 'count' is not a count (a non-negative integer)"}},
      {"non-integer count", {{"p.txt", "1\n2.5\n"}}, {"--family", "poisson", "p.txt"}, "", 2,
       {"orvanet: p.txt, line 2: '2.5' in column 1 is not a count (a non-negative integer)"}},
      {"symbol not an integer", {{"k.txt", "0\n1\n1.5\n"}}, {"--family", "categorical", "k.txt"}, "", 2,
       {"orvanet: k.txt, line 3: '1.5' in column 1 is not a symbol (an integer from 0 to 99999)"}},
      {"symbol too large", {{"k.txt", "0\n100000\n"}}, {"--family", "categorical", "k.txt"}, "", 2,
       {"orvanet: k.txt, line 2: '100000' in column 1 is beyond the largest symbol, 99999 (at most 100000 "
        "symbols)"}},
      {"empty input", {{"e.txt", ""}}, {"e.txt"}, "", 2,
       {"orvanet: e.txt, line 1: no data: the input is empty"}},
      {"empty standard input", {}, {"-"}, "", 2,
       {"orvanet: standard input, line 1: no data: the input is empty"}},
      {"header only", {{"h.txt", "# made by hand\nvalue\n\n"}}, {"h.txt"}, "", 2,
       {"orvanet: h.txt, line 3: no data after the header on line 2"}},
      {"comments and blank lines only", {{"c.txt", "# nothing\n\n  \n"}}, {"c.txt"}, "", 2,
       {"orvanet: c.txt, line 3: no data: only comments and blank lines"}},
      {"unknown column", {{"a.tsv", kNamed}}, {"--column", "flow", "a.tsv"}, "", 2,
       {"orvanet: a.tsv, line 1: no column named 'flow' in the header ('pos', 'value')"}},
      {"column number beyond the first line", {{"a.tsv", kNamed}}, {"--column", "3", "a.tsv"}, "", 2,
       {"orvanet: a.tsv, line 1: no column 3: the line has 2 fields"}},
      {"unknown sequence column", {{"a.tsv", kNamed}}, {"--sequence-column", "chr", "a.tsv"}, "", 2,
       {"orvanet: a.tsv, line 1: no sequence column named 'chr' in the header ('pos', 'value')"}},
      {"sequence column number beyond the first line", {{"b.txt", kTwo}}, {"--sequence-column", "2", "b.txt"},
       "", 2, {"orvanet: b.txt, line 1: no sequence column 2: the line has 1 field"}},
      {"unknown time column", {{"a.tsv", kNamed}}, {"--time-column", "when", "a.tsv"}, "", 2,
       {"orvanet: a.tsv, line 1: no time column named 'when' in the header ('pos', 'value')"}},
      {"time column number beyond the first line", {{"b.txt", kTwo}}, {"--time-column", "2", "b.txt"}, "", 2,
       {"orvanet: b.txt, line 1: no time column 2: the line has 1 field"}},
      {"empty time", {{"t.csv", "t,v\n1,1.0\n,1.2\n"}}, {"--time-column", "t", "--column", "v", "t.csv"}, "", 2,
       {"orvanet: t.csv, line 3: column 't' is empty"}},
      {"a tab in a quoted time", {{"t.csv", "t,v\n\"a\tb\",1.0\n"}}, {"--time-column", "t", "--column", "v", "t.csv"},
       "", 2,
       {"orvanet: t.csv, line 2: 'a\\x09b' in column 't' holds a tab, which the tables written cannot hold in a "
        "field"}},
      {"a carriage return in a quoted time", {{"t.csv", "t,v\n\"a\rb\",1.0\n"}},
       {"--time-column", "t", "--column", "v", "t.csv"}, "", 2,
       {"orvanet: t.csv, line 2: 'a\\x0db' in column 't' holds a control character ('\\x0d'), which the tables "
        "written cannot hold in a field"}},
      {"--plot not .svg", {{"b.txt", kTwo}}, {"--plot", "plot.png", "b.txt"}, "", 2,
       {"orvanet: --plot writes SVG: give a file name ending in .svg, not 'plot.png' (see orvanet segment --help)"}},
      {"--plot named svg", {{"b.txt", kTwo}}, {"--plot", "svg", "b.txt"}, "", 2,
       {"orvanet: --plot writes SVG: give a file name ending in .svg, not 'svg' (see orvanet segment --help)"}},
      // Every line has as many fields as the header, or as the first line.
      {"field missing on a later line", {{"d.csv", "a,b\n1,2\n3\n"}}, {"--column", "b", "d.csv"}, "", 2,
       {"orvanet: d.csv, line 3: the line has 1 field (separated by ','), but the header (line 1) has 2"}},
      {"sequence field missing on a later line", {{"s.tsv", "v\tchr\n1\tx\n2\n"}},
       {"--sequence-column", "chr", "s.tsv"}, "", 2,
       {"orvanet: s.tsv, line 3: the line has 1 field (separated by a tab), but the header (line 1) has 2"}},
      {"a decimal comma makes a field more", {{"d.csv", "t,v\n1,1\n2,1,5\n3,2\n"}}, {"--column", "v", "d.csv"},
       "", 2, {"orvanet: d.csv, line 3: the line has 3 fields (separated by ','), but the header (line 1) has 2"}},
      {"a field more than the first line, no header", {{"w.txt", "1 2\n3 4\n5 6 7\n"}}, {"--column", "2", "w.txt"},
       "", 2,
       {"orvanet: w.txt, line 3: the line has 3 fields (separated by a space), but the first line (line 1) has 2"}},
      {"a field less than the first line, after comments", {}, {"-"}, "# note\n\n1\t2\n3\n", 2,
       {"orvanet: standard input, line 4: the line has 1 field (separated by a tab), but the first line (line 3) "
        "has 2"}},
      {"a trailing separator is one field more", {{"d.csv", "a,b\n1,2\n3,4,\n"}}, {"--column", "b", "d.csv"}, "", 2,
       {"orvanet: d.csv, line 3: the line has 3 fields (separated by ','), but the header (line 1) has 2"}},
      {"every value missing", {}, {"-"}, "v\nNA\n\n\"\"\n", 2,
       {"orvanet: standard input: every value of column 'v' is missing (2 positions, lines 2 to 4): there is "
        "nothing to fit"}},
      {"the one value missing", {{"g.csv", "a,b\n1,\n"}}, {"--states", "1", "--column", "b", "g.csv"}, "", 2,
       {"orvanet: g.csv: every value of column 'b' is missing (1 position, on line 2): there is nothing to fit"}},
      {"every value of every sequence missing", {{"s.tsv", "chr\tv\na\tNA\nb\tnan\n"}},
       {"--states", "1", "--sequence-column", "chr", "--column", "v", "s.tsv"}, "", 2,
       {"orvanet: s.tsv: every value of column 'v' is missing (2 positions, lines 2 to 3): there is nothing to "
        "fit"}},
      {"a sequence entirely missing", {{"s.tsv", "chr\tv\na\t1\nb\tNA\na\t2\nb\t\na\t5\nb\tnan\n"}},
       {"--sequence-column", "chr", "--column", "v", "s.tsv"}, "", 2,
       {"orvanet: s.tsv: sequence 'b' has no value: its 3 positions in column 'v' are all missing (lines 3 to 7)"}},
      {"a sequence of one missing position", {{"s.csv", "chr,v\nx,1\nx,2\n\"y, 2\",NA\nx,5\n"}},
       {"--sequence-column", "chr", "--column", "v", "s.csv"}, "", 2,
       {"orvanet: s.csv: sequence 'y, 2' has no value: its 1 position in column 'v' is missing (line 4)"}},
      {"empty sequence name", {{"s.tsv", "chr\tv\nx\t1\n\t2\n"}}, {"--sequence-column", "chr", "--column", "v", "s.tsv"},
       "", 2, {"orvanet: s.tsv, line 3: column 'chr' is empty"}},
      {"decimal comma", {{"s.csv", "t;v\n1;1,5\n"}}, {"--column", "v", "s.csv"}, "", 2,
       {"orvanet: s.csv, line 2: '1,5' in column 'v' is not a number (decimals are written with a point)"}},
      {"quote not closed on its line", {{"q.csv", "a,b\n1,\"x\n2\"\n"}}, {"q.csv"}, "", 2,
       {"orvanet: q.csv, line 2: the quoted field opened at column 3 of the line is not closed on this line (a "
        "field cannot continue on the next)"}},
      {"text after a closing quote", {{"q.csv", "a,b\n\"x\"y,1\n"}}, {"--column", "b", "q.csv"}, "", 2,
       {"orvanet: q.csv, line 2: text after the closing quote of a field, at column 4 of the line"}},
      {"text after a closing quote, spaces", {}, {"-"}, "\"a\" \"b\"c\n", 2,
       {"orvanet: standard input, line 1: text after the closing quote of a field, at column 8 of the line"}},
      {"a name twice in the header, column chosen by it", {{"v.csv", "v,t,v\n1,0,1.0\n2,0,1.2\n"}},
       {"--column", "v", "v.csv"}, "", 2,
       {"orvanet: v.csv, line 1: the header names two columns 'v' (columns 1 and 3), so column 'v' is ambiguous: "
        "choose it by number"}},
      {"a name twice in the header, sequence column chosen by it", {{"v.tsv", "chr\tv\tchr\na\t1\ta\n"}},
       {"--column", "2", "--sequence-column", "chr", "v.tsv"}, "", 2,
       {"orvanet: v.tsv, line 1: the header names two columns 'chr' (columns 1 and 3), so sequence column 'chr' is "
        "ambiguous: choose it by number"}},
      {"a sequence name with a tab", {{"q.csv", "chr,v\n\"a\tb\",1\n"}}, {"--sequence-column", "chr", "--column", "v", "q.csv"},
       "", 2,
       {"orvanet: q.csv, line 2: 'a\\x09b' in column 'chr' holds a tab, which the tables written cannot hold in a "
        "field"}},
      {"too few positions for K states", {{"b.txt", "1\n2\n# end\n"}}, {"--states", "3", "b.txt"}, "", 2,
       {"orvanet: b.txt, line 3: 2 positions are too few for 3 states"}},
      {"one position, two states", {}, {"-"}, "5\n", 2,
       {"orvanet: standard input, line 1: 1 position is too few for 2 states"}},

      // Bad options: status 2, the option and what it wants.
      {"states 0", {}, {"--states", "0", "-"}, "", 2,
       {"orvanet: --states wants a whole number from 1 to 256, not '0' (see orvanet segment --help)"}},
      {"states too many", {}, {"--states", "257", "-"}, "", 2,
       {"orvanet: --states wants a whole number from 1 to 256, not '257' (see orvanet segment --help)"}},
      {"states not a number", {}, {"--states=two", "-"}, "", 2,
       {"orvanet: --states wants a whole number from 1 to 256, not 'two' (see orvanet segment --help)"}},
      {"option without its value", {}, {"-", "--states"}, "", 2,
       {"orvanet: option --states needs a value (see orvanet segment --help)"}},
      {"unknown family", {}, {"--family", "normal", "-"}, "", 2,
       {"orvanet: --family wants gaussian, poisson, categorical, negbin, gamma, bernoulli, gmm or ar, not 'normal' (see orvanet segment --help)"}},
      {"unknown decoding", {}, {"--decode", "map", "-"}, "", 2,
       {"orvanet: --decode wants viterbi or posterior, not 'map' (see orvanet segment --help)"}},
      {"column 0", {}, {"--column", "0", "-"}, "", 2,
       {"orvanet: --column wants a column number from 1, not '0' (see orvanet segment --help)"}},
      {"empty column", {}, {"--column=", "-"}, "", 2,
       {"orvanet: --column wants a column number or name, not '' (see orvanet segment --help)"}},
      {"negative seed", {}, {"--seed", "-1", "-"}, "", 2,
       {"orvanet: --seed wants a whole number from 0 to 18446744073709551615, not '-1' (see orvanet segment "
        "--help)"}},
      {"seed too large", {}, {"--seed", "18446744073709551616", "-"}, "", 2,
       {"orvanet: --seed wants a whole number from 0 to 18446744073709551615, not '18446744073709551616' (see "
        "orvanet segment --help)"}},
      {"negative tolerance", {}, {"--tol", "-1e-3", "-"}, "", 2,
       {"orvanet: --tol wants a number from 0 up, not '-1e-3' (see orvanet segment --help)"}},
      {"tolerance not a number", {}, {"--tol", "nan", "-"}, "", 2,
       {"orvanet: --tol wants a number from 0 up, not 'nan' (see orvanet segment --help)"}},
      {"unknown start", {}, {"--start", "steady", "-"}, "", 2,
       {"orvanet: --start wants estimate or stationary, not 'steady' (see orvanet segment --help)"}},
      {"negative stickiness", {}, {"--stickiness", "-1", "-"}, "", 2,
       {"orvanet: --stickiness wants a number from 0 up, not '-1' (see orvanet segment --help)"}},
      {"stickiness not a number", {}, {"--stickiness=inf", "-"}, "", 2,
       {"orvanet: --stickiness wants a number from 0 up, not 'inf' (see orvanet segment --help)"}},
      {"negative means weight", {}, {"--means-weight", "-1", "-"}, "", 2,
       {"orvanet: --means-weight wants a number from 0 up, not '-1' (see orvanet segment --help)"}},
      {"means prior not finite", {}, {"--means-prior=inf", "-"}, "", 2,
       {"orvanet: --means-prior wants a finite number, not 'inf' (see orvanet segment --help)"}},
      {"a rates prior for the Gaussian", {}, {"--rates-prior", "1", "-"}, "", 2,
       {"orvanet: --rates-prior and --rates-weight are priors of --family poisson, without --exog (see "
        "orvanet segment --help)"}},
      {"a variances prior for the Poisson", {}, {"--family", "poisson", "--variances-prior", "1", "-"}, "", 2,
       {"orvanet: --means-prior, --means-weight, --variances-prior and --variances-weight are priors of "
        "--family gaussian with --covariance diag or spherical, without --exog (see orvanet segment --help)"}},
      {"negative threads", {}, {"--threads", "-1", "-"}, "", 2,
       {"orvanet: --threads wants 0 (one per core) or a whole number from 1 to 1024, not '-1' (see orvanet "
        "segment --help)"}},
      {"threads beyond the bound", {}, {"--threads=1025", "-"}, "", 2,
       {"orvanet: --threads wants 0 (one per core) or a whole number from 1 to 1024, not '1025' (see orvanet "
        "segment --help)"}},
      {"threads not a number", {}, {"--threads", "all", "-"}, "", 2,
       {"orvanet: --threads wants 0 (one per core) or a whole number from 1 to 1024, not 'all' (see orvanet "
        "segment --help)"}},
      {"no restarts", {}, {"--restarts", "0", "-"}, "", 2,
       {"orvanet: --restarts wants a whole number from 1 to 10000, not '0' (see orvanet segment --help)"}},
      {"negative iterations", {}, {"--max-iter", "-1", "-"}, "", 2,
       {"orvanet: --max-iter wants a whole number from 0 to 1000000, not '-1' (see orvanet segment --help)"}},
      {"unknown option", {}, {"--states", "2", "--verbose", "-"}, "", 2,
       {"orvanet: unknown option '--verbose' (see orvanet segment --help)"}},
      {"no input", {}, {"--states", "2"}, "", 2,
       {"orvanet: no input file (give - to read standard input) (see orvanet segment --help)"}},
      {"two inputs", {}, {"a.tsv", "-"}, "", 2,
       {"orvanet: one input file only, but both 'a.tsv' and '-' are given (see orvanet segment --help)"}},
      {"one file for two outputs", {{"b.txt", kTwo}}, {"--posteriors", "plot.svg", "b.txt"}, "", 2,
       {"orvanet: --posteriors 'plot.svg' and --plot 'plot.svg' name the same file (see orvanet segment --help)"}},

      // Input/output failures: status 1, the path.
      {"input missing", {}, {"missing.tsv"}, "", 1,
       {"orvanet: cannot open 'missing.tsv': No such file or directory"}},
      {"input is a folder", {{"sub/", ""}}, {"sub"}, "", 1, {"orvanet: cannot read 'sub': Is a directory"}},
      {"posteriors in a missing folder", {{"b.txt", kTwo}}, {"--posteriors", "nowhere/p.tsv", "b.txt"}, "", 1,
       {"orvanet: cannot write 'nowhere/p.tsv': No such file or directory"}},
      {"plot onto a named pipe", {{"b.txt", kTwo}, {"fifo.svg|", ""}}, {"--plot", "fifo.svg", "b.txt"}, "", 1,
       {"orvanet: cannot write 'fifo.svg': not a regular file (the command replaces the file it writes)"}},
      {"plot onto a folder", {{"b.txt", kTwo}, {"sub.svg/", ""}}, {"--plot", "sub.svg", "b.txt"}, "", 1,
       {"orvanet: cannot write 'sub.svg': Is a directory"}},
  };
  return cases;
}

// Returns the lines without their newlines. A final newline adds no empty line, while blank lines
// in between are kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines at all, so a
// check on the number of rows sees 0.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    // Text after the last newline counts as a line too. Treating the end of the text as a newline
    // puts at one past the size below, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Has no members: what a case needs comes from its parameter, and its folder is made in the test
// body.
class SegmentCase : public ::testing::TestWithParam<Case> {};

// Creates the row's files, runs the command on them, then checks the status, both output streams
// and the folder's listing. The listing is what reveals a file written before a late failure, or a
// temporary file that was not removed after a success.
TEST_P(SegmentCase, StatusMessageAndFiles) {
  const Case &c = GetParam();
  ScratchDir dir;
  // The names of everything put in the folder before the run, which both listings at the end start
  // from. A set is used because the order of a listing does not matter.
  std::set<std::string> inputs;
  for (const auto &f : c.files) {
    // The trailing marker is notation of the table only: it is cut off before the folder or pipe
    // is made, and the text of such an entry is not used, so "sub.svg/" makes a folder named
    // sub.svg. The test for an empty name comes first because back() on an empty string is
    // undefined.
    if (!f.first.empty() && (f.first.back() == '/' || f.first.back() == '|')) {
      const std::string name = f.first.substr(0, f.first.size() - 1);
      // ASSERT rather than EXPECT, since without the folder or pipe the run would test something
      // other than the row describes. The pipe has no reader here, so a command that opened it for
      // writing in the usual blocking way would hang instead of refusing it.
      if (f.first.back() == '/') ASSERT_EQ(mkdir(dir.file(name).c_str(), 0755), 0);
      else ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0644), 0);
      inputs.insert(name);
    } else {
      dir.write(f.first, f.second);
      inputs.insert(f.first);
    }
  }
  // The names are relative, so the listing can be compared with plain names and the expected
  // messages need not contain the scratch folder's path.
  std::vector<std::string> args = {"segment", "--posteriors", "post.tsv", "--plot", "plot.svg"};
  // The row's arguments go last, so its own --plot or --posteriors comes after these. The "--plot
  // in capitals" row relies on the last one winning: PLOT.SVG is given first, and only plot.svg
  // may exist afterwards.
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome r = run_orvanet(args, dir.path(), c.stdin_text);

  // Non-fatal, so that the streams and the folder are still checked, and with standard error
  // attached, as that usually tells why the status differs.
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.status == 0) {
    // A successful run must write nothing at all to standard error, warnings included.
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> out = lines_of(r.out);
    // Whole lines are looked for, so "# positions 8" is not satisfied by "# positions 80". Other
    // lines and their order are not checked, which leaves fitted numbers out of a row unless it
    // names them.
    for (const std::string &line : c.expect)
      EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << "no line '" << line << "' in\n"
                                                                    << r.out;
    // The inputs must still be there and exactly the two outputs added, so a row that expects
    // success has to end up with the names post.tsv and plot.svg.
    std::set<std::string> expected = inputs;
    expected.insert("post.tsv");
    expected.insert("plot.svg");
    EXPECT_EQ(list_folder(dir.path()), expected);
  } else {
    // The whole of standard error must be this one line, so a second message or an absent newline
    // fails the case as well.
    EXPECT_EQ(r.err, c.expect.at(0) + "\n");
    // Nothing may reach standard output in a failed run. This covers the rows with status 1 too,
    // where an output file cannot be written, so the segments may not be printed ahead of that
    // failure.
    EXPECT_EQ(r.out, "");
    // Neither output, nor any temporary file, is left behind.
    EXPECT_EQ(list_folder(dir.path()), inputs);
  }
}

// GoogleTest accepts only letters, digits and underscores here, so each other character becomes an
// underscore: "one position, two states" gives "one_position__two_states".
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  std::string name;
  // The cast in the loop is needed because std::isalnum is undefined for negative values other
  // than EOF, and a plain char may be signed.
  for (const char *p = info.param.name; *p; ++p)
    name += std::isalnum((unsigned char)*p) ? *p : '_';
  return name;
}

// The tests get names such as Table/SegmentCase.StatusMessageAndFiles/states_0, by which
// --gtest_filter can run a single row.
INSTANTIATE_TEST_SUITE_P(Table, SegmentCase, ::testing::ValuesIn(segment_cases()), case_name);

// The command line above the subcommands.
TEST(TopLevel, CommandsHelpAndVersion) {
  // out_start is only the beginning of standard output, so the help text can grow without a change
  // here, while err is the whole of standard error. An empty out_start matches any output.
  struct Top {
    std::vector<std::string> args;
    int status;
    std::string out_start, err;
  };
  // The row with "-h" ahead of "--states 0" expects the help and status 0 although that value is
  // out of range. The version rows need ORVANET_VERSION to be a string literal, since it is joined
  // to its neighbours at compile time.
  const std::vector<Top> table = {
      {{}, 2, "", "orvanet: no command given (see orvanet --help)\n"},
      {{"frob"}, 2, "", "orvanet: unknown command 'frob' (the commands are segment and demo)\n"},
      {{"--version"}, 0, "orvanet " ORVANET_VERSION "\n", ""},
      {{"segment", "--version"}, 0, "orvanet " ORVANET_VERSION "\n", ""},
      {{"--help"}, 0, "usage: orvanet COMMAND", ""},
      {{"segment", "--help"}, 0, "usage: orvanet segment [OPTIONS] FILE", ""},
      {{"segment", "-h", "--states", "0"}, 0, "usage: orvanet segment", ""},
      {{"demo", "--help"}, 0, "usage: orvanet demo [", ""},
  };
  // One folder serves all the runs of this test, since nothing here looks at what it holds.
  ScratchDir dir;
  for (const Top &t : table) {
    const Outcome r = run_orvanet(t.args, dir.path());
    // The arguments are added to each message because nothing else would tell which row of the
    // loop failed.
    EXPECT_EQ(r.status, t.status) << ::testing::PrintToString(t.args);
    // substr stops at the end of the output, so an output shorter than out_start gives a mismatch
    // and not an exception.
    EXPECT_EQ(r.out.substr(0, t.out_start.size()), t.out_start) << ::testing::PrintToString(t.args);
    EXPECT_EQ(r.err, t.err) << ::testing::PrintToString(t.args);
  }
  // The demo refuses a bad option as the demo does: status 2, the reason first.
  const Outcome bad = run_orvanet({"demo", "--positions", "0"}, dir.path());
  EXPECT_EQ(bad.status, 2);
  // 26 is the length of "orvanet demo: --positions " with its final space, so the wording after
  // the option's name is left free.
  EXPECT_EQ(bad.err.substr(0, 26), "orvanet demo: --positions ") << bad.err;
}

// With a time column, the posteriors give each position's time after its
// number, per sequence.
TEST(TimeColumn, PosteriorsGiveEachPositionsTime) {
  ScratchDir dir;
  // The rows of sequences b and a alternate in the file, while the expected table has both rows of
  // b and then both of a, b being the first to appear. Positions start again at 1 in each
  // sequence.
  dir.write("s.csv", "seq,when,v\nb,2024-03-01,1.0\na,t1,5.0\nb,2024-03-02,1.2\na,t2,5.2\n");
  const Outcome r = run_orvanet({"segment", "--sequence-column", "seq", "--time-column", "when", "--column", "v",
                                 "--posteriors", "post.tsv", "s.csv"},
                                dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = lines_of(read_file(dir.file("post.tsv")));
  // Asserted and not just expected, as the comparisons below index rows 0 to 4.
  ASSERT_EQ(rows.size(), 5u);  // the header and 4 rows
  EXPECT_EQ(rows[0], "sequence\tposition\ttime\tstate\tp_0\tp_1");
  // Each string stops at the tab after the state, so the probabilities that follow are not
  // compared. The values of b, near 1, are expected in state 0 and those of a, near 5, in state 1.
  const std::vector<std::string> start = {"b\t1\t2024-03-01\t0\t", "b\t2\t2024-03-02\t0\t", "a\t1\tt1\t1\t",
                                          "a\t2\tt2\t1\t"};
  for (std::size_t i = 0; i < start.size(); ++i)
    EXPECT_EQ(rows[i + 1].substr(0, start[i].size()), start[i]) << rows[i + 1];
}

// A run that fails after the fit (standard output cannot be written) leaves
// an existing --posteriors file as it was and no temporary file.
TEST(Outputs, FailedRunLeavesExistingFilesAlone) {
  ScratchDir dir;
  dir.write("b.txt", kTwo);
  // The old text is there so that a file left alone can be told from one that was emptied or
  // rewritten.
  dir.write("post.tsv", "old\n");
  // Writes to /dev/full fail with ENOSPC on Linux, which gives a failure at the point of printing
  // without filling a disk. The last argument is where standard output goes.
  const Outcome r = run_orvanet({"segment", "--posteriors", "post.tsv", "--plot", "plot.svg", "b.txt"},
                            dir.path(), "", "", "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvanet: cannot write standard output: No space left on device\n");
  EXPECT_EQ(read_file(dir.file("post.tsv")), "old\n");
  // plot.svg must be absent: a failed run may not leave the other output behind, even though no
  // file of that name was there before.
  EXPECT_EQ(list_folder(dir.path()), (std::set<std::string>{"b.txt", "post.tsv"}));
}

// Whether the models library calls a fit's progress callback.
bool library_reports_progress() {
  // Fits two states to six values through the library itself and counts the callbacks.
  // ProgressLine uses the answer to skip its test instead of failing on a library that does not
  // report.
  std::vector<double> x = {1.0, 1.2, 0.9, 5.0, 5.2, 4.9};
  const std::int32_t lengths[] = {6};
  double init[2], pi[4], params[4];
  orvanet_model m{ORVANET_GAUSSIAN, 2, 1, init, pi, params};
  int calls = 0;
  // The empty braces set every option that is not assigned below to zero or null.
  orvanet_fit_options fo{};
  fo.n_init = 1;
  fo.n_iter = 3;
  fo.seed = 1;
  fo.var_floor = -1.0;
  // A lambda without captures converts to the plain function pointer a C interface takes. The
  // counter therefore arrives through the data pointer, which progress_data sets.
  fo.progress = [](void *data, const orvanet_progress *) {
    ++*static_cast<int *>(data);
    return 0;
  };
  fo.progress_data = &calls;
  // The && runs the fit before calls is read, so the count includes its callbacks. A fit that
  // fails gives false whatever the count.
  return orvanet_fit(&m, 1, lengths, x.data(), &fo, nullptr, nullptr, nullptr, nullptr) == ORVANET_OK &&
         calls > 0;
}

// On a terminal, a fit that lasts shows its iteration and log-likelihood.
TEST(ProgressLine, FitShowsTheIterationOnATerminal) {
  // Without this check, a library that does not report would keep the loop below waiting for its
  // full 20 seconds and then fail.
  if (!library_reports_progress())
    GTEST_SKIP() << "the models library does not call the progress callback";
  // A pseudo-terminal plays the terminal: the command gets its slave side as standard error and
  // the test reads what arrives at the master. O_NOCTTY keeps it from becoming the controlling
  // terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Both grantpt and unlockpt have to succeed before the slave side can be opened.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  ScratchDir dir;
  // The 20000 positions come back in the message expected at the end, so the two must change
  // together.
  dir.write("long.txt", cli_test::noisy_regimes(20000));
  cli_test::Streams streams;
  // ptsname returns storage that a later call may overwrite, so the name is kept in streams and
  // read from there afterwards.
  streams.stderr_path = ptsname(master);
  // Held open, so that the terminal stays up before the command opens it.
  const int slave = open(streams.stderr_path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Ten thousand starts: the fit lasts for seconds at least.
  cli_test::Started run(ORVANET_COMMAND,
                        {"segment", "--restarts", "10000", "--max-iter", "1000000", "--tol", "0", "long.txt"},
                        dir.path(), streams);
  // Output is gathered here because one read may return only a part of the progress line.
  std::string seen;
  // steady_clock does not jump when the system time is set. The bound ends the test if the line
  // never appears, and the checks after the loop then print what was seen; normally the loop
  // leaves as soon as a log-likelihood shows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find(", loglik ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The limit of 100 ms brings the loop back to its deadline when no output comes. A timeout (0)
    // and a failed or interrupted call (-1) are both simply tried again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    // A read that fails or returns nothing adds no text, and the loop tries again until the
    // deadline.
    if (got > 0) seen.append(buffer, (std::size_t)got);
  }
  // The fit is not needed once the line has been looked for, and with this many starts it could go
  // on for long. Its exit status is not checked, as the signal may end it at any point. Waiting
  // comes before the two closes, so the command has its terminal to the end.
  kill(run.pid(), SIGTERM);
  run.wait();
  close(slave);
  close(master);
  // The line is checked in pieces because the restart and iteration numbers shown depend on when
  // it is written. The "2 states" is the command's default, since the arguments give no --states.
  EXPECT_NE(seen.find("orvanet: fitting 2 states to 20000 positions: restart "), std::string::npos) << seen;
  EXPECT_NE(seen.find("/10000, iteration "), std::string::npos) << seen;
  EXPECT_NE(seen.find(", loglik -"), std::string::npos) << seen;
}

}  // namespace
