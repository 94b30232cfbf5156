// detmath.h - logarithm and exponential built from IEEE operations only.
//
// Contents: det_log, det_exp, det_log_factorial.
//
// The platform's log and exp may differ in the last bit between C
// libraries, versions and CPUs (glibc picks an FMA variant at load time on
// some). These are the models library's own: plain additions,
// multiplications and divisions in a fixed order, no fused multiply-add,
// so every machine gives the same bits. Each is within 1 ulp of the exact
// value.
#ifndef ORVANET_MODELS_DETMATH_H
#define ORVANET_MODELS_DETMATH_H

#include <cstdint>

namespace orvanet_models {

// Natural logarithm. det_log(+0 or -0) = -inf, det_log(x < 0) = NaN,
// det_log(+inf) = +inf, det_log(NaN) = NaN; subnormals are handled.
double det_log(double x);

// e^x. Underflows to +0 below about -745.13, overflows to +inf above about
// 709.78; det_exp(-inf) = 0, det_exp(+inf) = +inf, det_exp(NaN) = NaN.
double det_exp(double x);

// log(k!) for an integer k >= 0 (a table of correctly rounded values for
// k < 256, a Stirling series above, within 2.5 ulp); NaN for a negative,
// non-integer or NaN k, +inf for k = +inf.
double det_log_factorial(double k);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_DETMATH_H
