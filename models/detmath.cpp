// detmath.cpp - placeholder on the platform's maths, replaced by the
// library's own implementation.
#include "detmath.h"

#include <cmath>

namespace orvanet_models {
double det_log(double x) { return std::log(x); }
double det_exp(double x) { return std::exp(x); }
double det_log_factorial(double k) { return std::lgamma(k + 1.0); }
}  // namespace orvanet_models
