// svg_plot.h - the SVG drawing of a segmented signal.
//
// Contents: SvgPlot (its elements carry classes that the tests look for:
// point, band-range, band-quantiles, band-mean, grid-y, tick-x, tick-y).
//
// In the style of the demo's plot: the signal, each point coloured by its
// decoded state, with a dashed line at each state's level; a strip of the
// decoded states; then one panel per state with its smoothed probability.
// The sequences are drawn end to end, a grey line where each begins.
//
// Positions are gathered into at most kColumns columns. With fewer positions
// than columns, each position is a column of its own and is drawn as a point
// coloured by its state. Beyond, the signal of each column is drawn as a
// band: lightly from the lowest to the highest value of its positions,
// darker from their 10% to their 90% quantile (linear interpolation between
// order statistics, R's type 7), with a line through their mean; the bands
// are coloured by the state decoded most often in the column. Missing
// values (NaN) are not drawn: a position or a column without a value is
// left blank on the signal panel (the bands and their mean line break
// there), while the strip and the panels show its state and probabilities. The strip and
// the probability panels show that state and the mean of each state's
// smoothed probability over the column.
//
// The position axis is labelled with the 1-based position of each tick, or
// with a label of one's own (the time column's values); the labels are
// thinned until they do not overlap, and every one lies inside the picture.
#ifndef ORVANET_CLI_SVG_PLOT_H
#define ORVANET_CLI_SVG_PLOT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvanet_cli {

class TextSink;

class SvgPlot {
 public:
  static constexpr std::int64_t kColumns = 2000;

  // The n values (the sequences end to end; they must outlive the plot), K
  // states.
  SvgPlot(const double *values, std::int64_t n, int K);

  // A new sequence begins with the next position.
  void begin_sequence(const std::string &name);
  // The next position: its decoded state and K smoothed probabilities.
  void add(int state, const double *smoothed);

  // What the plot says about each state: its legend (e.g. "mean 1097.8") and
  // its level on the signal's axis (NaN for none).
  struct StateInfo {
    std::string legend;
    double level;
  };
  // Writes the whole SVG. The position axis is titled axis_label (empty:
  // "position") and its ticks read label(i) for the value of index i (an
  // empty function: the 1-based position).
  void write(TextSink &out, const std::string &title, const std::string &value_label,
             const std::vector<StateInfo> &states, const std::string &axis_label,
             const std::function<std::string(std::int64_t)> &label) const;

 private:
  // What the plot shows of the values of one column: of those not
  // missing, `count` of its `positions`.
  struct Column {
    double lo = 0, hi = 0, q10 = 0, q90 = 0, mean = 0;
    std::int64_t count = 0, positions = 0;
  };
  // The index of the first value of column c (c = columns_: n).
  std::int64_t begin(std::int64_t c) const { return (c * n_ + columns_ - 1) / columns_; }
  std::vector<Column> summarise() const;

  const double *values_;
  std::int64_t n_;
  int K_;
  std::int64_t columns_;
  std::int64_t next_ = 0;                // positions added so far
  std::vector<std::int64_t> votes_;      // columns_ x K: positions decoded to each state
  std::vector<double> probability_;      // columns_ x K: sums of the smoothed probabilities
  std::vector<std::pair<std::int64_t, std::string>> starts_;  // first position, name
};

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_SVG_PLOT_H
