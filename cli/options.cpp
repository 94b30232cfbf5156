// options.cpp - parses the options of `orvanet segment`.
//
// Contents: the usage text, the value parsers (whole numbers, reals,
// columns, choices, the plot's .svg name), parse_segment_options,
// check_output_paths.
//
// Options take their value as the next argument or after '=' (--states 3,
// --states=3); they may come before or after the input; "--" ends the
// options, so that an input whose name starts with '-' can be given.
#include "options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

#include "covariance_options.h"
#include "errors.h"
#include "output_file.h"
#include "orvanet_models.h"

namespace orvanet_cli {

// The text is one printf format: its %d fields are filled in order from the constants at the end
// (states, symbol, order, restarts, iterations, threads), so a limit added in the middle of the
// text needs its argument at the same place in that list, and a literal percent sign would have to
// be doubled. The defaults and the bound of --n-mix are written out as plain text, so they have to
// be kept in step with SegmentOptions and the parser by hand.
void print_segment_usage(std::FILE *out) {
  std::fprintf(
      out,
      "usage: orvanet segment [OPTIONS] FILE\n"
      "\n"
      "Fits a hidden Markov chain of K states to one column of FILE (- reads standard\n"
      "input) by Baum-Welch, decodes each position to a state and prints the fitted\n"
      "model (lines beginning with '# ') and the segments, runs of one decoded state,\n"
      "as a table: start, end, length, state, mean.\n"
      "\n"
      "FILE is text with tab-, semicolon-, comma- or whitespace-separated fields,\n"
      "quoted as in CSV. Blank lines and lines beginning with '#' are skipped. An\n"
      "empty field, NA or nan (in any case) in the column is a missing value: the\n"
      "chain runs through it, the model lines count them (# missing N), and a\n"
      "segment of missing values only has the mean NA. The first line is a header\n"
      "when its selected field is neither a number nor a missing value (or when a\n"
      "column is chosen by name); every line has as many fields as the first.\n"
      "\n"
      "  --column N|NAME           the column to segment, by number from 1 or by its name\n"
      "                            in the header (default: the first)\n"
      "  --sequence-column N|NAME  one sequence per distinct value of this column, in order\n"
      "                            of first appearance; positions are numbered within each\n"
      "  --time-column N|NAME      labels each position by this column (dates, times or\n"
      "                            numbers, as written): the segments' start_time and\n"
      "                            end_time, the posteriors' time and the plot's axis\n"
      "  --states K                number of states, 1 to %d (default 2)\n"
      "  --columns A,B,...         several value columns (numbers or names) instead of\n"
      "                            --column: the marks of --family bernoulli, or a\n"
      "                            d-dimensional gaussian (any --covariance); each\n"
      "                            segment's mean is then each column's, joined by commas\n"
      "  --family F                gaussian (real values), poisson (counts: non-negative\n"
      "                            integers), categorical (symbols: integers 0 to %d),\n"
      "                            negbin (overdispersed counts: negative binomial),\n"
      "                            gamma (positive values), bernoulli (marks 0 or 1,\n"
      "                            from --columns) or ar (Hamilton's Markov-switching\n"
      "                            autoregression of one series, its mean switching with\n"
      "                            the state; no gaps) (default gaussian)\n"
      "  --order P                 --family ar: the autoregression's order, 0 to %d\n"
      "                            (default 4); the first P values are conditioned on\n"
      "  --switching-ar            --family ar: AR coefficients per state (default shared)\n"
      "  --switching-variance      --family ar: a variance per state (default common)\n"
      "  --restarts R              fits from R starts, the best kept, 1 to %d (default 1)\n"
      "  --covariance C            the Gaussian's covariance type: diag (default), full,\n"
      "                            tied (one variance shared by the states) or spherical;\n"
      "                            --family gmm: real values from a mixture of --n-mix\n"
      "                            Gaussians in each state, with diag or full components\n"
      "  --n-mix M                 components of each state of --family gmm, 1 to 64\n"
      "                            (default 1)\n"
      "  --max-iter N              at most N Baum-Welch iterations per start, 0 to %d\n"
      "                            (default 200)\n"
      "  --tol X                   stops when the log-likelihood changes by at most X times\n"
      "                            its size (default 1e-8)\n"
      "  --seed S                  seed of the random starts (for gaussian and poisson every\n"
      "                            start after the first, which is set from the data's\n"
      "                            quantiles; every start for categorical), 0 to\n"
      "                            18446744073709551615 (default 1)\n"
      "  --start S                 estimate (the initial distribution is fitted) or\n"
      "                            stationary (it is the chain's stationary distribution)\n"
      "                            (default estimate)\n"
      "  --stickiness X            a sticky prior: X >= 0 added to the Dirichlet weight of\n"
      "                            each state staying in itself (default 0, none); the\n"
      "                            fit is then maximum a posteriori\n"
      "  --means-prior M, --means-weight W, --variances-prior B, --variances-weight C\n"
      "                            gaussian (diag or spherical): conjugate priors on every\n"
      "                            state's means and variances (hmmlearn's means_prior,\n"
      "                            means_weight, covars_prior, covars_weight; W, B, C >= 0,\n"
      "                            default 0, none): mean = (W M + S) / (W + N), variance =\n"
      "                            (B + W (mean - M)^2 + the sum of squares) / (max(C - 1, 0) + N)\n"
      "  --rates-prior A, --rates-weight B\n"
      "                            poisson: a gamma prior on every state's rate\n"
      "                            (A, B >= 0, default 0): rate = (A + S) / (B + N)\n"
      "  --threads N               the sequences of --sequence-column are fitted, decoded\n"
      "                            and smoothed on N threads at once: 0 for one per core\n"
      "                            the command may run on, or 1 to %d (default 0); the\n"
      "                            results are the same for every N\n"
      "  --decode D                viterbi (the most probable path) or posterior (the most\n"
      "                            probable state at each position) (default viterbi)\n"
      "  --posteriors FILE         writes each position's state and smoothed probabilities\n"
      "  --plot FILE.svg           draws the signal coloured by state, and each state's\n"
      "                            smoothed probability beneath (an SVG file: the name\n"
      "                            must end in .svg)\n"
      "  --exog A,B,...            a Markov-switching regression: in each state the column\n"
      "                            follows its own regression on a constant and these\n"
      "                            columns (gaussian or poisson, log link); the model\n"
      "                            lines give each state's coefficients and standard errors\n"
      "  --exog-tvtp C,...         transitions driven by these columns (and a constant):\n"
      "                            a multinomial logit from each state\n"
      "  --standard-errors         after each model line, a line '# se ...' with the\n"
      "                            standard errors of its parameters, from the observed\n"
      "                            information of the fit (NA for a probability vector on\n"
      "                            the boundary: one with a probability of 0 or 1); with\n"
      "                            --start stationary, init's come from the transitions';\n"
      "                            not yet for --covariance full or tied, nor --family\n"
      "                            gmm\n"
      "  --timings                 prints the time of each step on standard error\n"
      "  -h, --help                prints this message\n"
      "  --version                 prints the version\n"
      "\n"
      "Exit status: 0 on success, 1 when a file cannot be read or written, 2 for bad\n"
      "input or options.\n",
      kMaxStates, kMaxSymbol, kMaxOrder, kMaxRestarts, kMaxIterations, kMaxThreads);
}

// Several library families share one spelling, because the command chooses the covariance by a
// separate option: the full, tied and spherical Gaussians are all "gaussian", and both mixtures
// are "gmm". This makes the function usable both before and after parse_segment_options has
// replaced the family by the library's own. Categorical has no case of its own and is what the
// default returns, so a new family without a case would be reported as categorical.
const char *family_name(int family) {
  switch (family) {
    case ORVANET_GAUSSIAN_FULL:
    case ORVANET_GAUSSIAN_TIED:
    case ORVANET_GAUSSIAN_SPHERICAL: return "gaussian";
    case ORVANET_GMM_DIAG:
    case ORVANET_GMM_FULL: return "gmm";
    case ORVANET_GAUSSIAN: return "gaussian";
    case ORVANET_POISSON: return "poisson";
    case ORVANET_NEGBIN: return "negbin";
    case ORVANET_GAMMA: return "gamma";
    case ORVANET_BERNOULLI: return "bernoulli";
    case kFamilyAr: return "ar";
    default: return "categorical";
  }
}

namespace {

// Adds the pointer to the help text and throws through bad_input, so it does not return and
// callers need no else branch or return after it. With main's prefix a missing input reads
// "orvanet: no input file (give - to read standard input) (see orvanet segment --help)".
[[noreturn]] void bad_option(const std::string &what) {
  bad_input(what + " (see orvanet segment --help)");
}

// Copies the view into a string so that the result can be joined to messages with +. Quote
// characters inside the value are left as they are, since the result is only for reading.
std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Compares with '0' and '9' directly, so the answer does not depend on the locale and bytes above
// 127 are simply not digits. A sign, a space or a decimal point makes it false, and so does the
// empty string.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether a file name ends in ".svg", in any case.
bool ends_in_svg(std::string_view s) {
  // The length test keeps the substr below from starting before the name. A name that is just
  // ".svg" passes, since exactly four characters are enough.
  if (s.size() < 4) return false;
  const std::string_view end = s.substr(s.size() - 4);
  // The cast to unsigned char is required: std::tolower has undefined behaviour for a negative
  // char, which a byte of a UTF-8 name can be where char is signed. Only the name's side is
  // lowered, so the literal must stay in lower case.
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower((unsigned char)end[i]) != ".svg"[i]) return false;
  return true;
}

// A whole number of digits only, within [lo, hi].
bool parse_whole(std::string_view s, std::uint64_t lo, std::uint64_t hi, std::uint64_t &out) {
  // Signs and spaces are refused here, before conversion, so "+3" and " 3" fail, while leading
  // zeros are accepted and "007" gives 7.
  if (!all_digits(s)) return false;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code catches numbers too large for 64 bits: 18446744073709551616 sets
  // result_out_of_range instead of wrapping to 0. The bounds are inclusive, and out is written
  // only on success, so a caller's value survives a failed parse.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Both bounds must be non-negative, because they are converted to unsigned and a negative one
// would become a huge number. As hi is an int, the accepted value fits the cast back. For example,
// --states 300 with bounds 1 and 256 fails with "--states wants a whole number from 1 to 256, not
// '300'".
int whole_option(const char *name, std::string_view value, int lo, int hi) {
  std::uint64_t v = 0;
  if (!parse_whole(value, (std::uint64_t)lo, (std::uint64_t)hi, v))
    bad_option(std::string(name) + " wants a whole number from " + std::to_string(lo) + " to " +
               std::to_string(hi) + ", not " + quoted(value));
  return (int)v;
}

// Decides between number and name by the characters alone: "3" is the third column, while "x3",
// "-1" and "1.5" are names to be looked up in the header. A header name made only of digits
// therefore cannot be chosen by name. Whether the column exists is not checked here, as the input
// has not been read yet.
ColumnRef column_option(const char *name, std::string_view value) {
  ColumnRef ref;
  ref.given = true;
  if (value.empty()) bad_option(std::string(name) + " wants a column number or name, not ''");
  if (all_digits(value)) {
    // The bound of 1000000000 keeps the number within a 32-bit long, so the cast below loses
    // nothing on platforms where long is that short. Column 0 is refused because numbering starts
    // at 1.
    std::uint64_t v = 0;
    if (!parse_whole(value, 1, 1000000000, v))
      bad_option(std::string(name) + " wants a column number from 1, not " + quoted(value));
    ref.number = (long)v;
  } else {
    ref.by_name = true;
    ref.name = std::string(value);
  }
  return ref;
}

}  // namespace

// Works in two passes. The loop takes the arguments from left to right, checks each value by
// itself and stores it in o; the checks after it compare options with one another, once all are
// known, so the order in which they were typed does not matter. The caller passes o holding its
// defaults, since only the options given are written. When a value option is repeated, the last
// one wins. After a throw, or a return of help or version, o may be partly filled and has not
// passed the cross-checks.
ParseOutcome parse_segment_options(int argc, char **argv, SegmentOptions &o) {
  // Options that take a value, in the order of the usage text.
  static const char *const with_value[] = {
      "--columns", "--column", "--sequence-column", "--time-column", "--states", "--family", "--restarts",
      "--max-iter", "--tol", "--seed", "--start", "--stickiness", "--means-prior", "--means-weight",
      "--variances-prior", "--variances-weight", "--rates-prior", "--rates-weight", "--threads", "--decode", "--posteriors",
      "--plot", "--exog-tvtp", "--exog", "--order"};
  // A separate flag records that an input was given, because o.input can be empty in both cases:
  // an empty argument "" counts as an input name.
  bool have_input = false, options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The order of the tests matters: arg.empty() has to come before arg[0], and options_ended
    // comes first so that after "--" even "--states" is taken as a file name. A lone "-" is the
    // input, not an option.
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      if (have_input)
        bad_option("one input file only, but both " + quoted(o.input) + " and " + quoted(arg) +
                   " are given");
      o.input = std::string(arg);
      have_input = true;
      continue;
    }
    // Only the first "--" is seen here; a second one has already been taken as the input name by
    // the test above.
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Returns at once, so what follows is not looked at and a missing input is no error. Arguments
    // before it have already been checked: "--states x --help" still fails on the x.
    if (arg == "-h" || arg == "--help") return ParseOutcome::help;
    if (arg == "--version") return ParseOutcome::version;
    if (arg == "--timings") {
      o.timings = true;
      continue;
    }
    if (arg == "--standard-errors") {
      o.standard_errors = true;
      continue;
    }
    // The conditional yields the chosen field itself, not a copy, so the assignment sets the flag
    // in o.
    if (arg == "--switching-ar" || arg == "--switching-variance") {
      (arg == "--switching-ar" ? o.switching_ar : o.switching_variance) = true;
      continue;
    }
    const char *name = nullptr;
    std::string_view value;
    // The covariance options (covariance_options.h) after the others.
    static const char *const more[] = {"--covariance", "--n-mix"};
    // One index runs through both arrays: below std::size(with_value) it selects from the first,
    // and from there on from the second, shifted back to 0. An option added to either array also
    // needs a branch in the chain below, or its value would be read and then dropped without a
    // message.
    for (std::size_t c = 0; c < std::size(with_value) + std::size(more); ++c) {
      const char *candidate = c < std::size(with_value) ? with_value[c] : more[c - std::size(with_value)];
      const std::size_t len = std::strlen(candidate);
      // substr shortens itself when arg is shorter than the candidate, so a short argument just
      // compares unequal. A match here only means that arg begins with the candidate; what follows
      // it is tested next.
      if (arg.substr(0, len) != candidate) continue;
      if (arg.size() == len) {
        if (i + 1 >= argc) bad_option(std::string("option ") + candidate + " needs a value");
        // Consumes the next argument whatever it looks like, which is what lets "--means-prior -3"
        // work. It also means that "--states --help" takes "--help" as the value and fails on it
        // instead of printing the help.
        value = argv[++i];
      } else if (arg[len] == '=') {
        // May be empty, as in "--states="; the branches below refuse an empty value with the
        // option's own message.
        value = arg.substr(len + 1);
      } else {
        // The argument merely starts with the candidate's name: "--columns" begins with "--column"
        // but has an 's' where '=' or the end should be. Going on with the search instead of
        // stopping makes the result independent of the order of the names in the arrays.
        continue;
      }
      name = candidate;
      break;
    }
    // Also reached by a flag written with a value, such as "--timings=1", because flags are
    // compared whole above and are in neither array.
    if (!name) bad_option("unknown option " + quoted(arg));
    // As a string_view, the name is compared by its characters in the chain below; == between two
    // char pointers would compare addresses.
    const std::string_view n = name;
    if (n == "--columns" || n == "--exog" || n == "--exog-tvtp") {
      // Comma-separated columns, each a number or a name.
      std::vector<ColumnRef> &list = n == "--columns" ? o.columns : n == "--exog" ? o.exog : o.exog_tvtp;
      // A repeated option replaces the earlier list instead of adding to it, as a repeated
      // single-valued option does.
      list.clear();
      std::size_t from = 0;
      for (;;) {
        // Traced on "a,3": the comma is at 1, so the part is "a" and from becomes 2; no further
        // comma is found, so the part is "3" and the loop ends. On "a," from becomes 2, the length
        // of the value, where substr is still allowed and gives an empty part, which is refused.
        // The same test catches "a,,b" and an empty value. A column whose name contains a comma
        // cannot be given in these lists.
        const std::size_t comma = value.find(',', from);
        const std::string_view part = value.substr(from, comma == std::string_view::npos ? value.npos : comma - from);
        if (part.empty())
          bad_option(std::string(name) + " wants column numbers or names separated by commas, not " + quoted(value));
        list.push_back(column_option(name, part));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
    } else if (n == "--column") {
      o.column = column_option(name, value);
    } else if (n == "--sequence-column") {
      o.sequence_column = column_option(name, value);
    } else if (n == "--time-column") {
      o.time_column = column_option(name, value);
    } else if (n == "--states") {
      o.states = whole_option(name, value, 1, kMaxStates);
    } else if (n == "--family") {
      // The diagonal mixture stands for gmm only until the end of parsing, when library_family
      // settles the family from --covariance and --n-mix, which may come later on the command
      // line.
      if (value == "gmm") o.family = ORVANET_GMM_DIAG;
      else if (value == "gaussian") o.family = ORVANET_GAUSSIAN;
      else if (value == "poisson") o.family = ORVANET_POISSON;
      else if (value == "categorical") o.family = ORVANET_CATEGORICAL;
      else if (value == "negbin") o.family = ORVANET_NEGBIN;
      else if (value == "gamma") o.family = ORVANET_GAMMA;
      else if (value == "bernoulli") o.family = ORVANET_BERNOULLI;
      else if (value == "ar") o.family = kFamilyAr;
      else bad_option("--family wants gaussian, poisson, categorical, negbin, gamma, bernoulli, gmm or ar, not " +
                      quoted(value));
    } else if (n == "--order") {
      // Zero is a valid order and differs from the default of -1, which means that the option was
      // not given; the check on --family ar below relies on this.
      o.order = whole_option(name, value, 0, kMaxOrder);
    } else if (n == "--restarts") {
      o.restarts = whole_option(name, value, 1, kMaxRestarts);
    } else if (n == "--max-iter") {
      o.max_iter = whole_option(name, value, 0, kMaxIterations);
    } else if (n == "--tol") {
      // from_chars reads a decimal point in any locale and takes no leading space or plus sign.
      // Comparing r.ptr with the end refuses trailing text, as in "1e-8x", and isfinite refuses
      // "inf" and "nan", which from_chars itself accepts.
      double v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() ||
          !std::isfinite(v) || v < 0)
        bad_option("--tol wants a number from 0 up, not " + quoted(value));
      o.tol = v;
    } else if (n == "--seed") {
      std::uint64_t v = 0;
      // With the full 64-bit range as bounds, the range test inside parse_whole cannot fail, and a
      // seed that is too large is caught as an overflow of the conversion.
      if (!parse_whole(value, 0, UINT64_MAX, v))
        bad_option("--seed wants a whole number from 0 to 18446744073709551615, not " +
                   quoted(value));
      o.seed = v;
    } else if (n == "--start") {
      if (value == "estimate") o.start = ORVANET_START_ESTIMATE;
      else if (value == "stationary") o.start = ORVANET_START_STATIONARY;
      else bad_option("--start wants estimate or stationary, not " + quoted(value));
    } else if (n == "--stickiness") {
      double v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() ||
          !std::isfinite(v) || v < 0)
        bad_option("--stickiness wants a number from 0 up, not " + quoted(value));
      o.stickiness = v;
    } else if (n == "--means-prior" || n == "--means-weight" || n == "--variances-prior" ||
               n == "--variances-weight" || n == "--rates-prior" || n == "--rates-weight") {
      double v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      // Only a mean can sensibly be negative; the other five are weights, sums or rates and must
      // be at least 0.
      const bool any_sign = n == "--means-prior";
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() ||
          !std::isfinite(v) || (!any_sign && v < 0))
        bad_option(std::string(n) + (any_sign ? " wants a finite number" : " wants a number from 0 up") +
                   ", not " + quoted(value));
      // Binds to the field that the name selects. The last branch needs no test, because the
      // condition of this block admits six names and five are tested; a seventh name added there
      // without a test here would be written to rates_weight.
      double &field = n == "--means-prior"        ? o.means_prior
                      : n == "--means-weight"     ? o.means_weight
                      : n == "--variances-prior"  ? o.variances_prior
                      : n == "--variances-weight" ? o.variances_weight
                      : n == "--rates-prior"      ? o.rates_prior
                                                  : o.rates_weight;
      field = v;
    } else if (n == "--threads") {
      // Calls parse_whole directly, not whole_option, so that the message can say what 0 means.
      std::uint64_t v = 0;
      if (!parse_whole(value, 0, kMaxThreads, v))
        bad_option("--threads wants 0 (one per core) or a whole number from 1 to " +
                   std::to_string(kMaxThreads) + ", not " + quoted(value));
      o.threads = (int)v;
    } else if (n == "--decode") {
      if (value == "viterbi") o.decode = Decode::viterbi;
      else if (value == "posterior") o.decode = Decode::posterior;
      else bad_option("--decode wants viterbi or posterior, not " + quoted(value));
    } else if (n == "--covariance") {
      if (value != "diag" && value != "full" && value != "tied" && value != "spherical")
        bad_option("--covariance wants diag, full, tied or spherical, not " + quoted(value));
      // Kept as text for now, since the family it applies to may not have been read yet;
      // library_family combines the two after the loop.
      o.covariance = std::string(value);
    } else if (n == "--n-mix") {
      o.n_mix = whole_option(name, value, 1, ORVANET_GMM_MAX_MIX);
    } else if (n == "--posteriors" || n == "--plot") {
      // In SegmentOptions an empty name means that no such file is wanted, so "--plot=" would
      // otherwise be ignored in silence.
      if (value.empty()) bad_option(std::string(name) + " wants a file name, not ''");
      (n == "--plot" ? o.plot : o.posteriors) = std::string(value);
      if (n == "--plot" && !ends_in_svg(value))
        bad_option("--plot writes SVG: give a file name ending in .svg, not " + quoted(value));
    }
  }
  if (!have_input) bad_option("no input file (give - to read standard input)");
  if (!o.columns.empty() && o.column.given) bad_option("--column and --columns both given: give one");
  // From here to the call of library_family, o.family holds the family as typed, with
  // ORVANET_GAUSSIAN standing for every covariance type. The checks in between depend on that.
  if (o.family == ORVANET_BERNOULLI && o.columns.empty() && !o.column.given)
    bad_option("--family bernoulli reads its marks from --columns A,B,... (or one --column)");
  // A list of one column passes for every family, so "--columns x" can be used like "--column x";
  // only two or more are restricted.
  if (o.columns.size() > 1 && o.family != ORVANET_BERNOULLI && o.family != ORVANET_GAUSSIAN)
    bad_option("--columns with several columns is for --family gaussian or bernoulli, not " +
               std::string(family_name(o.family)));
  // Tests the value and not whether the option was typed, so an explicit "--stickiness 0" is
  // accepted with any family.
  if ((!o.exog.empty() || !o.exog_tvtp.empty() || o.family == kFamilyAr) && o.stickiness != 0.0)
    bad_option(std::string("--stickiness is a prior of the plain fits, not of ") +
               (o.family == kFamilyAr ? "--family ar" : "--exog and --exog-tvtp"));
  if (o.columns.size() > 1 && o.family == ORVANET_GAUSSIAN && (!o.exog.empty() || !o.exog_tvtp.empty()))
    bad_option(std::string(!o.exog.empty() ? "--exog" : "--exog-tvtp") +
               " regresses one column: give --column, not several --columns");
  // The limit concerns only the covariance types with entries between columns, full and tied; diag
  // and spherical have no such limit here.
  if (o.columns.size() > ORVANET_COV_MAX_DIM && o.family == ORVANET_GAUSSIAN &&
      (o.covariance == "full" || o.covariance == "tied"))
    bad_option("--covariance " + o.covariance + " takes at most " + std::to_string(ORVANET_COV_MAX_DIM) +
               " columns, not " + std::to_string(o.columns.size()));
  // Any --order that was given is at least 0, so even "--order 0" is refused with another family.
  // When several of these options are present, the message names the first in the order --order,
  // --switching-ar, --switching-variance.
  if (o.family != kFamilyAr && (o.order >= 0 || o.switching_ar || o.switching_variance))
    bad_option(std::string(o.order >= 0 ? "--order" : o.switching_ar ? "--switching-ar" : "--switching-variance") +
               " is an option of --family ar");
  // Compares the names as typed, which needs no access to the files; two spellings of one file,
  // such as "a.svg" and "./a.svg", are left to check_output_paths. The first test is needed
  // because both names are empty by default and would compare equal.
  if (!o.posteriors.empty() && o.posteriors == o.plot)
    bad_option("--posteriors " + quoted(o.posteriors) + " and --plot " + quoted(o.plot) +
               " name the same file");
  // The position of this call matters. The checks above would miss a full or tied Gaussian if the
  // family were already replaced, for example refusing several --columns with --covariance full,
  // while the checks below need the library's family to tell the covariance types apart.
  o.family = library_family(o.family, o.covariance, o.n_mix);
  if (o.standard_errors && (o.family == ORVANET_GAUSSIAN_FULL || o.family == ORVANET_GAUSSIAN_TIED ||
                            o.family == ORVANET_GMM_DIAG || o.family == ORVANET_GMM_FULL))
    bad_option(std::string("--standard-errors is not computed yet for ") +
               (o.family == ORVANET_GMM_DIAG || o.family == ORVANET_GMM_FULL ? "--family gmm"
                                                                               : "--covariance " +
                                                                                     std::string(covariance_name(o.family))) +
               "; it is for the Gaussian (--covariance diag or spherical), poisson, categorical, "
               "negbin, gamma, bernoulli and ar families");
  // gaussian_prior() is true when at least one of the four numbers is not 0, so priors written out
  // as 0 count as not given and pass with every family.
  if (o.gaussian_prior() &&
      ((o.family != ORVANET_GAUSSIAN && o.family != ORVANET_GAUSSIAN_SPHERICAL) || !o.exog.empty()))
    bad_option("--means-prior, --means-weight, --variances-prior and --variances-weight are "
               "priors of --family gaussian with --covariance diag or spherical, without --exog");
  if (o.poisson_prior() && (o.family != ORVANET_POISSON || !o.exog.empty()))
    bad_option("--rates-prior and --rates-weight are priors of --family poisson, without --exog");
  return ParseOutcome::run;
}

// Completes the comparison of names made during parsing by comparing the files themselves. It has
// to run before either output is written, since by then an input under the same path would already
// be lost.
void check_output_paths(const SegmentOptions &o) {
  const bool from_stdin = o.input == "-";
  // Standard input has no path, so it is identified by its descriptor. This is how "orvanet
  // segment - --plot a.svg < a.svg" can be recognised as writing over its own input.
  const FileIdentity input = from_stdin ? identify_fd(0) : identify(o.input);
  const std::string input_text =
      from_stdin ? "the input (standard input)" : "the input " + quoted(o.input);
  // An output that was not asked for keeps a default FileIdentity, and its empty name is not
  // passed to identify.
  FileIdentity posteriors, plot;
  if (!o.posteriors.empty()) posteriors = identify(o.posteriors);
  if (!o.plot.empty()) plot = identify(o.plot);
  if (same_file(input, posteriors))
    bad_option("--posteriors " + quoted(o.posteriors) + " and " + input_text +
               " are the same file");
  if (same_file(input, plot))
    bad_option("--plot " + quoted(o.plot) + " and " + input_text + " are the same file");
  if (same_file(posteriors, plot))
    bad_option("--posteriors " + quoted(o.posteriors) + " and --plot " + quoted(o.plot) +
               " name the same file");
}

}  // namespace orvanet_cli
