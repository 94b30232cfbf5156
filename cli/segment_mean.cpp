// segment_mean.cpp - a segment's mean and its text (see segment_mean.h).
//
// Contents: ulp, MeanAccumulator::add (the error-free sum),
// MeanAccumulator::text (the division and the choice of digits).
#include "segment_mean.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvanet_cli {

namespace {

// The unit in the last place of |x|: the gap to the next double up.
double ulp(double x) {
  const double a = std::fabs(x);
  return std::nextafter(a, INFINITY) - a;
}

std::string shortest(double v) {
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

}  // namespace

void MeanAccumulator::add(double x) {
  if (count_ == 0) first_ = x;
  else if (x != first_) all_equal_ = false;
  ++count_;
  // hi_ + x = s + e exactly (Knuth's two-sum); the errors gather in lo_.
  const double s = hi_ + x;
  const double b = s - hi_;
  const double e = (hi_ - (s - b)) + (x - b);
  hi_ = s;
  lo_ += e;
  half_ulps_ += 0.5 * ulp(x);
}

std::string MeanAccumulator::text() const {
  if (all_equal_) return shortest(first_);
  const double n = (double)count_;
  // M = q1 + q2: q1 the rounded quotient, q2 what is left of the sum (the
  // remainder hi_ - q1 n is exact with a fused multiply-add) over n.
  const double q1 = hi_ / n;
  const double q2 = (std::fma(-q1, n, hi_) + lo_) / n;
  const double m = q1 + q2;
  const double tolerance = half_ulps_ / n + 0.5 * ulp(m);
  char text[40];
  for (int digits = 1; digits < 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*e", digits - 1, m);
    const double c = std::strtod(text, nullptr);
    // c - q1 is exact when c is near q1 (within a factor of 2).
    if (std::fabs((c - q1) - q2) < tolerance) return shortest(c);
  }
  return shortest(m);
}

}  // namespace orvanet_cli
