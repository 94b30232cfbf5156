// segment_mean.h - the mean of a segment's values, and its printed text.
//
// Contents: MeanAccumulator (add, empty, text).
//
// The values are summed without rounding error (a sum and its error term,
// each addition split exactly in two), and the sum is divided once, so the
// mean is known to far better than a double; it is then printed with the
// fewest significant digits that the values' own precision supports:
//
//   A value read from text is off from the decimal written by at most half
//   a unit in the last place (ulp) of its double, so the exact mean M of
//   the doubles is within E = (sum of those half ulps) / n of the mean of
//   the decimals written. For p = 1, 2, ... 17 digits, the mean rounded to
//   p significant digits is read back as the double c, and the first c
//   with |c - M| < E + ulp(m) / 2 (m: M rounded to a double; the half ulp
//   allows for c's own rounding) is printed, as the shortest text that
//   reads back to c. A segment whose values are all equal prints that
//   value.
//
// So 15 values 10.19542 print 10.19542 (a plain running sum divided by 15
// gives 10.195420000000002), 0.1 and 0.2 give 0.15, and a mean that the
// data do not make short (1, 1 and 2) keeps its digits: 1.3333333333333333.
// The text always reads back to a double within E + ulp(m) / 2 of M.
#ifndef ORVANET_CLI_SEGMENT_MEAN_H
#define ORVANET_CLI_SEGMENT_MEAN_H

#include <cstdint>
#include <string>

namespace orvanet_cli {

class MeanAccumulator {
 public:
  void add(double x);
  bool empty() const { return count_ == 0; }
  // The mean of the values added (at least one), as printed.
  std::string text() const;

 private:
  double hi_ = 0.0, lo_ = 0.0;  // the sum is hi_ + lo_
  double half_ulps_ = 0.0;      // the sum of the values' half ulps
  double first_ = 0.0;
  bool all_equal_ = true;
  std::int64_t count_ = 0;
};

}  // namespace orvanet_cli

#endif  // ORVANET_CLI_SEGMENT_MEAN_H
