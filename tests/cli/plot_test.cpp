// plot_test.cpp - the SVG plot of `orvanet segment`, read back with xmllint.
//
// Contents: the SVG reader (xmllint's XPath, then the attributes of each
// element found: Element, elements, viewbox_width); a long series drawn as
// bands whose range, 10%-90% quantiles and mean are those of each column's
// values (checked against the signal axis' grid); a short one drawn as
// points; gaps left blank, in points and in bands; the demo's plot numbered
// from 1; a table of inputs whose every tick label must lie inside the
// picture without overlapping its neighbours, labelled by positions or by a
// time column.
//
// Label widths are taken at 0.556 em a character, the width of a digit in
// Helvetica (the plot's font), the widest character of these labels.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "command.h"

using cli_test::Outcome;
using cli_test::run_orvanet;
using cli_test::ScratchDir;

namespace {

bool have_xmllint() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

// What xmllint prints for an XPath expression on a file ("" when nothing matches).
std::string xpath(const std::string &file, const std::string &expression) {
  const std::string command = "xmllint --xpath \"" + expression + "\" '" + file + "' 2>/dev/null";
  FILE *p = popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
  pclose(p);
  return out;
}

struct Element {
  std::map<std::string, std::string> attributes;
  std::string text;
  double number(const std::string &name) const { return std::atof(attributes.at(name).c_str()); }
};

// The elements of one class, in document order, as xmllint prints them:
// <name attr="value" ...> text </name>, or <name .../>. (These elements hold
// no child elements.)
std::vector<Element> elements(const std::string &file, const std::string &cls) {
  const std::string found = xpath(file, "//*[@class='" + cls + "']");
  std::vector<Element> all;
  std::size_t at = 0;
  while ((at = found.find('<', at)) != std::string::npos) {
    if (found.compare(at, 2, "</") == 0) {
      at = found.find('>', at);
      continue;
    }
    Element el;
    std::size_t p = found.find_first_of(" />", at);
    for (;;) {
      p = found.find_first_not_of(' ', p);
      if (p == std::string::npos || found[p] == '/' || found[p] == '>') break;
      const std::size_t eq = found.find('=', p);
      const std::size_t close = found.find('"', eq + 2);
      el.attributes[found.substr(p, eq - p)] = found.substr(eq + 2, close - eq - 2);
      p = close + 1;
    }
    if (p == std::string::npos) break;
    if (found[p] == '>') {
      const std::size_t end = found.find('<', p);
      el.text = found.substr(p + 1, end - p - 1);
      at = end;
    } else {
      at = p;
    }
    all.push_back(el);
  }
  return all;
}

double viewbox_width(const std::string &file) {
  const std::string box = xpath(file, "string(/*[local-name()='svg']/@viewBox)");
  double x0, y0, w, h;
  EXPECT_EQ(std::sscanf(box.c_str(), "%lf %lf %lf %lf", &x0, &y0, &w, &h), 4) << box;
  EXPECT_EQ(x0, 0.0);
  return w;
}

// Helvetica's digit width at font size 12 times the characters of s.
double label_width(const std::string &s) { return 0.556 * 12.0 * (double)s.size(); }

// The pairs of numbers of a path's d ("M x y L x y ... Z") or a polyline's
// points ("x,y x,y ...").
std::vector<std::pair<double, double>> points_of(const std::string &s) {
  std::vector<double> numbers;
  for (std::size_t i = 0; i < s.size();) {
    if (std::isdigit((unsigned char)s[i]) || s[i] == '-' || s[i] == '.') {
      char *end;
      numbers.push_back(std::strtod(s.c_str() + i, &end));
      i = (std::size_t)(end - s.c_str());
    } else {
      ++i;
    }
  }
  std::vector<std::pair<double, double>> points;
  for (std::size_t i = 0; i + 1 < numbers.size(); i += 2) points.push_back({numbers[i], numbers[i + 1]});
  return points;
}

// 200000 values, 100 to a column of the plot, each column holding 0 to 99
// once: its range is 0-99, its 10% and 90% quantiles 9.9 and 89.1 (R's
// type 7: 9 + 0.9 and 89 + 0.1), its mean 49.5. A plot of each column's
// lowest and highest values would draw two lines, at 0 and 99.
TEST(Plot, LongSeriesIsABandBetweenQuantilesWithItsMean) {
  if (!have_xmllint()) GTEST_SKIP() << "xmllint is not installed";
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 200000; ++i) text += std::to_string(i * 37 % 100) + "\n";
  dir.write("long.txt", text);
  const Outcome r =
      run_orvanet({"segment", "--states", "1", "--max-iter", "0", "--plot", "long.svg", "long.txt"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = dir.file("long.svg");

  // The value of each grid line, from the label beside it: the map from
  // values to heights.
  const std::vector<Element> grid = elements(svg, "grid-y"), labels = elements(svg, "tick-y");
  ASSERT_EQ(grid.size(), labels.size());
  ASSERT_GE(grid.size(), 2u);
  const double v0 = std::atof(labels.front().text.c_str()), v1 = std::atof(labels.back().text.c_str());
  const double y0 = grid.front().number("y1"), y1 = grid.back().number("y1");
  auto height = [&](double v) { return y0 + (v - v0) * (y1 - y0) / (v1 - v0); };

  EXPECT_TRUE(elements(svg, "point").empty());
  struct Band {
    const char *cls;
    double top, bottom;
  };
  for (const Band &b : {Band{"band-range", 99, 0}, Band{"band-quantiles", 89.1, 9.9}}) {
    const std::vector<Element> paths = elements(svg, b.cls);
    ASSERT_EQ(paths.size(), 1u) << b.cls;  // one state: one band
    const auto points = points_of(paths[0].attributes.at("d"));
    ASSERT_EQ(points.size(), 4000u) << b.cls;  // 2000 columns, along the top and back along the bottom
    for (std::size_t i = 0; i < points.size(); ++i)
      EXPECT_NEAR(points[i].second, height(i < 2000 ? b.top : b.bottom), 0.06) << b.cls << " point " << i;
  }
  const std::vector<Element> mean = elements(svg, "band-mean");
  ASSERT_EQ(mean.size(), 1u);
  const auto points = points_of(mean[0].attributes.at("points"));
  ASSERT_EQ(points.size(), 2000u);
  for (const auto &p : points) EXPECT_NEAR(p.second, height(49.5), 0.06);
}

// Up to 2000 positions, each is a point of its own; there are no bands.
TEST(Plot, ShortSeriesIsPoints) {
  if (!have_xmllint()) GTEST_SKIP() << "xmllint is not installed";
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::to_string(i % 10 + (i / 500) % 2 * 20) + "\n";
  dir.write("short.txt", text);
  const Outcome r = run_orvanet({"segment", "--plot", "short.svg", "short.txt"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(elements(dir.file("short.svg"), "point").size(), 2000u);
  for (const char *cls : {"band-range", "band-quantiles", "band-mean"})
    EXPECT_TRUE(elements(dir.file("short.svg"), cls).empty()) << cls;
}

// Missing values are left blank on the signal panel. Few positions: one
// point per value given, none for a gap. Many: the columns whose positions
// are all missing (500 to 699 of 2000 here) break the band and its mean
// line in two, which skip those columns; the other columns are drawn as
// without gaps.
TEST(Plot, GapsAreLeftBlank) {
  if (!have_xmllint()) GTEST_SKIP() << "xmllint is not installed";
  ScratchDir dir;
  std::string text;
  int observed = 0;
  for (int i = 0; i < 1000; ++i) {
    const bool gap = i % 10 == 3 || (i >= 300 && i < 400);
    text += gap ? (i % 2 ? "NA\n" : "nan\n") : std::to_string(i % 10 + (i / 500) % 2 * 20) + "\n";
    observed += !gap;
  }
  dir.write("short.txt", text);
  Outcome r = run_orvanet({"segment", "--plot", "short.svg", "short.txt"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(elements(dir.file("short.svg"), "point").size(), (std::size_t)observed);

  text.clear();
  for (int i = 0; i < 200000; ++i) text += i >= 50000 && i < 70000 ? "NA\n" : std::to_string(i * 37 % 100) + "\n";
  dir.write("long.txt", text);
  r = run_orvanet({"segment", "--states", "1", "--max-iter", "0", "--plot", "long.svg", "long.txt"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = dir.file("long.svg");
  for (const char *cls : {"band-range", "band-quantiles"}) {
    const std::vector<Element> paths = elements(svg, cls);
    ASSERT_EQ(paths.size(), 2u) << cls;
    EXPECT_EQ(points_of(paths[0].attributes.at("d")).size(), 1000u) << cls;  // columns 0 to 499, there and back
    EXPECT_EQ(points_of(paths[1].attributes.at("d")).size(), 2600u) << cls;  // columns 700 to 1999
  }
  const std::vector<Element> mean = elements(svg, "band-mean");
  ASSERT_EQ(mean.size(), 2u);
  const auto before = points_of(mean[0].attributes.at("points")), after = points_of(mean[1].attributes.at("points"));
  ASSERT_EQ(before.size(), 500u);
  ASSERT_EQ(after.size(), 1300u);
  // The gap's 200 columns lie between the two lines, each column 900 / 2000 wide.
  EXPECT_NEAR(after.front().first - before.back().first, 201 * 0.45, 0.11);
  for (const auto &p : before) EXPECT_NEAR(p.second, after.front().second, 0.06);  // one mean, 49.5
}

// `orvanet demo` numbers the positions of its plot from 1, as segment does:
// the first 2000 of them, ticked at 1 and at every 250th.
TEST(Plot, DemoNumbersPositionsFromOne) {
  if (!have_xmllint()) GTEST_SKIP() << "xmllint is not installed";
  ScratchDir dir;
  const Outcome r = run_orvanet({"demo", "--positions", "3000", "--plot", "demo.svg"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> labels;
  for (const Element &t : elements(dir.file("demo.svg"), "tick-x")) labels.push_back(t.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"1", "250", "500", "750", "1000", "1250", "1500", "1750", "2000"}));
}

struct TickCase {
  const char *name;
  int n;
  // The line of position i (from 0): its fields, the value first.
  std::string (*line)(int i);
  std::vector<std::string> args;  // besides --plot and the input
  bool timed;                     // the labels are the second field of the lines
};

std::string two_levels(int i) { return std::to_string(i / 250000 % 2 * 5 + i % 3); }
std::string with_date(int i) {
  char date[16];
  std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + i / 28 % 12, 1 + i % 28);
  return std::to_string(i / 25 % 2 * 5 + i % 3) + "," + date;
}
std::string with_seconds(int i) { return std::to_string(i / 400 % 2 * 5 + i % 3) + "," + std::to_string(1700000000 + 60 * i); }
std::string in_two_sequences(int i) { return (i < 30 ? "a," : "b,") + with_date(i); }
std::string wide_values(int i) { return std::to_string(123456789012345LL + (i / 20 % 2) * 1000000 + i); }

void PrintTo(const TickCase &c, std::ostream *os) { *os << c.name; }

class Ticks : public ::testing::TestWithParam<TickCase> {};

// Every tick label inside the picture, none overlapping the next, and the
// labels those of their positions (or their times).
TEST_P(Ticks, InsideThePictureAndApart) {
  if (!have_xmllint()) GTEST_SKIP() << "xmllint is not installed";
  const TickCase &c = GetParam();
  ScratchDir dir;
  std::string text;
  std::set<std::string> times;
  for (int i = 0; i < c.n; ++i) {
    const std::string line = c.line(i);
    text += line + "\n";
    if (c.timed) times.insert(line.substr(line.rfind(',') + 1));
  }
  dir.write("in.csv", text);
  std::vector<std::string> args = {"segment", "--max-iter", "0", "--plot", "plot.svg"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("in.csv");
  const Outcome r = run_orvanet(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = dir.file("plot.svg");
  const double width = viewbox_width(svg);

  const std::vector<Element> x_ticks = elements(svg, "tick-x");
  ASSERT_GE(x_ticks.size(), 3u);
  double previous_right = -1;
  for (const Element &t : x_ticks) {
    ASSERT_EQ(t.attributes.count("text-anchor"), 0u);  // centred, as their group says
    const double x = t.number("x"), half = label_width(t.text) / 2;
    EXPECT_GE(x - half, 0.0) << t.text;
    EXPECT_LE(x + half, width) << t.text;
    EXPECT_GT(x - half, previous_right) << t.text << " overlaps the label before it";
    previous_right = x + half;
    if (c.timed) EXPECT_EQ(times.count(t.text), 1u) << t.text << " is not a time of the input";
  }
  if (!c.timed) EXPECT_EQ(x_ticks.back().text, std::to_string(c.n)) << "the last position is not labelled";
  for (const Element &t : elements(svg, "tick-y"))  // right-aligned at x
    EXPECT_GE(t.number("x") - label_width(t.text), 0.0) << t.text;
}

const std::vector<TickCase> tick_cases = {
    {"a million positions", 1000000, two_levels, {}, false},
    {"dates", 50, with_date, {"--column", "1", "--time-column", "2"}, true},
    {"dates up to the last position", 100, with_date, {"--column", "1", "--time-column", "2"}, true},
    {"seconds as numbers", 3000, with_seconds, {"--column", "1", "--time-column", "2"}, true},
    {"dates in two sequences", 60, in_two_sequences,
     {"--sequence-column", "1", "--column", "2", "--time-column", "3"}, true},
    {"values wider than the margin", 100, wide_values, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, Ticks, ::testing::ValuesIn(tick_cases),
                         [](const ::testing::TestParamInfo<TickCase> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p; ++p)
                             name += std::isalnum((unsigned char)*p) ? *p : '_';
                           return name;
                         });

}  // namespace
