// information.h - the observed information of a log-likelihood and the
// covariance of its maximum, for any model whose gradient can be computed.
//
// Contents: information_gradient_fn (the gradient a model supplies),
// INFORMATION_STEP, information_step, observed_information (the Hessian
// from central differences of the gradient), covariance_from_information
// (its inverse through a Cholesky factor, some parameters held fixed),
// delta_method (a covariance carried to other parameters through their
// Jacobian).
//
// How a model uses them. Write the log-likelihood l(theta) in p free
// (unconstrained) parameters theta, and a function that computes its
// gradient exactly. For a model with hidden states Fisher's identity gives
// it from one E-step: the gradient of l at theta is the gradient, in its
// second argument, of Q(theta, theta') = E[log p(x, s; theta') | x; theta]
// at theta' = theta, that is, the complete-data score with each state
// indicator replaced by its smoothed probability under theta itself. So
// the gradient function sets the model from theta, runs the E-step, and
// writes the complete-data score of the statistics. Then, at the maximum
// theta_hat (where the gradient is about zero):
//   1. observed_information(p, theta_hat, gradient, data, scale, info)
//      gives info = -Hessian of l, p x p, symmetric (2p gradient calls);
//   2. covariance_from_information(p, info, fixed, cov) gives its inverse,
//      the asymptotic covariance of theta_hat (status 19,
//      ORVANET_ERR_INFORMATION, when info is not positive definite);
//   3. with natural parameters eta = f(theta) (q of them) and J = d eta /
//      d theta (q x p), delta_method(q, p, J, cov, cov_eta) gives J cov J'.
// Parameters that sit on a boundary of their space (a probability of 0)
// are best held fixed: leave them out of theta, or mark them in `fixed`,
// whose rows and columns of the covariance are then NaN.
//
// Every matrix is row-major; nothing is printed; storage comes from malloc
// and is released before return. Each call gives the same bits on every
// machine (the gradient's own bits permitting): only additions,
// multiplications, divisions and square roots are used, in a fixed order.
#ifndef ORVANET_MODELS_INFORMATION_H
#define ORVANET_MODELS_INFORMATION_H

#include <cstdint>

namespace orvanet_models {

// The gradient of the log-likelihood at theta (p entries, the p of the
// call) written to g (p entries). Returns 0 (ORVANET_OK) or a status, which
// the caller of observed_information gets back unchanged.
typedef int (*information_gradient_fn)(void *data, const double *theta, double *g);

// The relative step of the central differences: the cube root of the
// machine epsilon (2^-52), which balances the truncation error of a
// central difference (step^2) against the rounding of the gradient
// (epsilon / step). With a gradient exact to a few ulps of its terms, the
// Hessian comes out with some 10 correct digits.
constexpr double INFORMATION_STEP = 6.0554544523933395e-06;

// The step for a parameter of value `value` whose log-likelihood changes
// on the scale `scale` (> 0): INFORMATION_STEP * scale, but never below 64
// ulps of the value (2^-46 |value|), rounded so that value + step and
// value - step are doubles at exactly that distance from value.
double information_step(double value, double scale);

// observed_information: information[i * p + j] = -d^2 l / d theta_i d
// theta_j at theta, from central differences of `gradient`: column j is
// -(g(theta + h_j e_j) - g(theta - h_j e_j)) / (2 h_j), and the matrix is
// then symmetrised, (A + A') / 2. h_j = information_step(theta[j], scale[j]):
// `scale` gives the distance over which each parameter changes the
// log-likelihood markedly (a mean: its state's standard deviation, not its
// value; a logit or a log-scale parameter: 1). With `scale` NULL each
// scale is max(|theta[j]|, 1). p >= 1; theta is not changed.
// Returns ORVANET_OK, ORVANET_ERR_ARGUMENT (p < 1, a NULL pointer, a scale
// that is not positive and finite), ORVANET_ERR_NO_MEMORY, the gradient's
// first failing status, or ORVANET_ERR_RANGE when a difference is not
// finite. On failure `information` is unspecified.
int observed_information(std::int32_t p, const double *theta, information_gradient_fn gradient, void *data,
                         const double *scale, double *information);

// covariance_from_information: covariance = the inverse of `information`
// (p x p, symmetric; only its lower triangle is read) restricted to the
// parameters not marked in `fixed` (p flags, non-zero = held fixed; may be
// NULL: none), through its Cholesky factor L L'. Rows and columns of the
// fixed parameters are NaN. When the free block is not positive definite
// (a pivot <= 0 or not finite, at the column stored in *where when `where`
// is not NULL, as an index of the full matrix), the return is
// ORVANET_ERR_INFORMATION and every entry of covariance is NaN. With every
// parameter fixed the covariance is all NaN and the status ORVANET_OK.
// Errors: ORVANET_ERR_ARGUMENT, ORVANET_ERR_NO_MEMORY.
int covariance_from_information(std::int32_t p, const double *information, const unsigned char *fixed,
                                double *covariance, std::int64_t *where);

// delta_method: out = J cov J', q x q, for J (q x p, row-major: J[a * p +
// i] = d eta_a / d theta_i) and cov (p x p). A zero entry of J is a
// structural zero: its term is skipped, so that a NaN row of cov (a fixed
// parameter) reaches only the natural parameters that depend on it. Each
// entry is a running total in ascending indices; out is symmetric bit for
// bit. Errors: ORVANET_ERR_ARGUMENT, ORVANET_ERR_NO_MEMORY.
int delta_method(std::int32_t q, std::int32_t p, const double *jacobian, const double *cov, double *out);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_INFORMATION_H
