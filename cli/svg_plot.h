// svg_plot.h - the SVG drawing of a segmented signal.
//
// Contents: SvgPlot.
//
// In the style of the demo's plot: the signal, each point coloured by its
// decoded state, with a dashed line at each state's level; a strip of the
// decoded states; then one panel per state with its smoothed probability.
// The sequences are drawn end to end, a grey line where each begins.
//
// Positions are gathered into at most kColumns columns as they are added, so
// the memory does not grow with the input: a column shows the lowest and the
// highest value of its positions (each coloured by its own state), the
// state decoded most often in it, and the mean of each state's smoothed
// probability over it. With fewer positions than columns, each position is
// a column of its own and is drawn as it is.
#ifndef ORVANET_CLI_SVG_PLOT_H
#define ORVANET_CLI_SVG_PLOT_H

#include <cstdint>
#include <string>
#include <vector>

namespace orvanet_cli {

class TextSink;

class SvgPlot {
 public:
  static constexpr std::int64_t kColumns = 2000;

  // n positions in all, K states.
  SvgPlot(std::int64_t n, int K);

  // A new sequence begins with the next position.
  void begin_sequence(const std::string &name);
  // The next position: its value, decoded state and K smoothed probabilities.
  void add(double value, int state, const double *smoothed);

  // What the plot says about each state: its legend (e.g. "mean 1097.8") and
  // its level on the signal's axis (NaN for none).
  struct StateInfo {
    std::string legend;
    double level;
  };
  // Writes the whole SVG.
  void write(TextSink &out, const std::string &title, const std::string &value_label,
             const std::vector<StateInfo> &states) const;

 private:
  struct Column {
    double lo, hi;
    int lo_state, hi_state;
    std::int64_t count = 0;
  };

  std::int64_t n_;
  int K_;
  std::int64_t columns_;
  std::int64_t next_ = 0;                // positions added so far
  std::vector<Column> column_;           // columns_
  std::vector<std::int64_t> votes_;      // columns_ x K: positions decoded to each state
  std::vector<double> probability_;      // columns_ x K: sums of the smoothed probabilities
  std::vector<std::pair<std::int64_t, std::string>> starts_;  // first position, name
};

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_SVG_PLOT_H
