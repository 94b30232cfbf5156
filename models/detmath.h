// detmath.h - logarithm and exponential built from IEEE operations only.
//
// Contents: det_log, det_exp, det_log_factorial, det_log1p, det_lgamma,
// det_digamma, det_trigamma, det_log_rising, det_digamma_difference,
// det_trigamma_difference.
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

// log(1 + u) for u >= -1, accurate where u is small (log(w) u / (w - 1),
// w = 1 + u rounded, within a few ulp); u itself where 1 + u rounds to 1.
// NaN below -1 and for NaN, +inf for +inf.
double det_log1p(double u);

// The special functions below are for x > 0 (NaN for x <= 0 or NaN; their
// limit for +inf): the recurrence moves x up to at least 12 and an
// asymptotic series finishes; below 2^-30 the leading terms of the series
// at 0. Within 2e-14 * max(1, |f(x)|) of the exact value (the absolute
// bound near the roots of lgamma and digamma).

// log Gamma(x).
double det_lgamma(double x);

// The digamma function psi(x) = d/dx log Gamma(x).
double det_digamma(double x);

// The trigamma function psi'(x).
double det_trigamma(double x);

// For x >= 0 and r > 0 (NaN otherwise), the differences f(x + r) - f(r)
// of lgamma, digamma and trigamma, formed without the cancellation of the
// two large values where r is large: log(Gamma(x + r) / Gamma(r)) (the log
// of the rising factorial for a count x), psi(x + r) - psi(r) and psi'(x +
// r) - psi'(r). Within 2e-14 * max(1, |f|) of the exact difference.
double det_log_rising(double x, double r);
double det_digamma_difference(double x, double r);
double det_trigamma_difference(double x, double r);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_DETMATH_H
