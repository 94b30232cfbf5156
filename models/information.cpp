// information.cpp - the observed information by central differences of an
// analytic gradient, its inverse by a Cholesky factor, and the delta method.
//
// Contents: information_step, observed_information,
// covariance_from_information, delta_method (see information.h).
#include "information.h"

#include <cmath>
#include <cstddef>

#include "internal.h"
#include "orvanet_models.h"

namespace orvanet_models {

namespace {

// For an infinity or a NaN, v - v is NaN, so the comparison fails; for other values it is exactly
// 0.
bool finite(double v) { return v - v == 0.0; }

// Both factors are widened first: p = 50000 gives 2.5e9, which a 32-bit product could not hold.
std::size_t sq(std::int32_t p) { return static_cast<std::size_t>(p) * static_cast<std::size_t>(p); }

}  // namespace

double information_step(double value, double scale) {
  const double least = 0x1p-46 * std::fabs(value);
  double h = INFORMATION_STEP * scale;
  // The floor matters when the value is large beside its scale: at value 1e9 and scale 1 it is
  // about 1.42e-5, above the 6.06e-6 asked for.
  if (h < least) h = least;
  // The step actually taken: value + h rounded, minus value, is exact.
  volatile double up = value + h;
  return up - value;
}

// Moves one coordinate at a time in a private copy of theta and fills one column from two gradient
// calls. Arguments are checked before the first call.
int observed_information(std::int32_t p, const double *theta, information_gradient_fn gradient, void *data,
                         const double *scale, double *information) {
  if (p < 1 || theta == nullptr || gradient == nullptr || information == nullptr) return ORVANET_ERR_ARGUMENT;
  // Written as !(x > 0), the test also rejects a NaN scale.
  if (scale != nullptr)
    for (std::int32_t j = 0; j < p; ++j)
      if (!(scale[j] > 0.0) || !finite(scale[j])) return ORVANET_ERR_ARGUMENT;
  for (std::int32_t j = 0; j < p; ++j)
    if (!finite(theta[j])) return ORVANET_ERR_ARGUMENT;
  const std::size_t np = static_cast<std::size_t>(p);
  Buffer<double> work(3 * np);
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  double *at = work.get(), *g_up = at + np, *g_down = g_up + np;
  for (std::size_t i = 0; i < np; ++i) at[i] = theta[i];
  for (std::int32_t j = 0; j < p; ++j) {
    // Without scales, theta = 0 uses 1 and theta = -20 uses 20, so the step never shrinks to zero.
    const double h = information_step(theta[j], scale != nullptr ? scale[j] : std::fmax(std::fabs(theta[j]), 1.0));
    at[j] = theta[j] + h;
    int status = gradient(data, at, g_up);
    if (status != ORVANET_OK) return status;
    at[j] = theta[j] - h;
    status = gradient(data, at, g_down);
    if (status != ORVANET_OK) return status;
    // Restored from theta, so that the next column differs from it in one coordinate only.
    at[j] = theta[j];
    // The distance between the two points actually evaluated. For a gradient of -2 theta the
    // difference is -4h over a width of 2h, giving an entry of +2.
    const double width = (theta[j] + h) - (theta[j] - h);
    for (std::int32_t i = 0; i < p; ++i) {
      const double d = -(g_up[i] - g_down[i]) / width;
      if (!finite(d)) return ORVANET_ERR_RANGE;
      information[static_cast<std::size_t>(i) * np + static_cast<std::size_t>(j)] = d;
    }
  }
  for (std::size_t i = 0; i < np; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      // Entries (i, j) and (j, i) come from different steps and gradient calls, so rounding can
      // make them differ.
      const double mean = 0.5 * (information[i * np + j] + information[j * np + i]);
      information[i * np + j] = mean;
      information[j * np + i] = mean;
    }
  return ORVANET_OK;
}

// Packs the free parameters into an m x m block, factors it, inverts the factor, and scatters the
// product back to full indices.
int covariance_from_information(std::int32_t p, const double *information, const unsigned char *fixed,
                                double *covariance, std::int64_t *where) {
  if (p < 1 || information == nullptr || covariance == nullptr) return ORVANET_ERR_ARGUMENT;
  const std::size_t np = static_cast<std::size_t>(p);
  const double nan = std::nan("");
  // Filled before anything can fail, so later error returns leave only NaN, and fixed rows are
  // simply never written.
  for (std::size_t i = 0; i < sq(p); ++i) covariance[i] = nan;
  // The free parameters, in order.
  Buffer<std::int32_t> index(np);
  if (!index.ok()) return ORVANET_ERR_NO_MEMORY;
  std::size_t m = 0;
  // Maps packed to full positions: flags 0, 1, 0, 0 give index 0, 2, 3 and m = 3.
  for (std::int32_t i = 0; i < p; ++i)
    if (fixed == nullptr || fixed[i] == 0) index[m++] = i;
  if (m == 0) return ORVANET_OK;
  Buffer<double> work(2 * m * m);
  if (!work.ok()) return ORVANET_ERR_NO_MEMORY;
  double *L = work.get(), *inv = L + m * m;
  // Cholesky factor of the free block: L lower triangular, A = L L'.
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t cj = static_cast<std::size_t>(index[j]);
    // What remains of the diagonal after the earlier columns. For the block 4, 2; 2, 3 the pivots
    // are 4, then 3 - 1 = 2.
    double d = information[cj * np + cj];
    for (std::size_t k = 0; k < j; ++k) d -= L[j * m + k] * L[j * m + k];
    if (!(d > 0.0) || !finite(d)) {
      set_where(where, index[j]);
      return ORVANET_ERR_INFORMATION;
    }
    const double ljj = std::sqrt(d);
    L[j * m + j] = ljj;
    for (std::size_t i = j + 1; i < m; ++i) {
      const std::size_t ci = static_cast<std::size_t>(index[i]);
      // index ascends, so ci > cj and the read stays in the lower triangle.
      double s = information[ci * np + cj];
      for (std::size_t k = 0; k < j; ++k) s -= L[i * m + k] * L[j * m + k];
      L[i * m + j] = s / ljj;
    }
    for (std::size_t k = 0; k < j; ++k) L[k * m + j] = 0.0;
  }
  // L^-1, lower triangular, by forward substitution, into inv.
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < m; ++i) inv[i * m + j] = 0.0;
    inv[j * m + j] = 1.0 / L[j * m + j];
    for (std::size_t i = j + 1; i < m; ++i) {
      double s = 0.0;
      // Starts at j because inv is zero above its diagonal. Continuing the example, inv[1][0] =
      // -(1 * 0.5) / sqrt(2), about -0.354.
      for (std::size_t k = j; k < i; ++k) s -= L[i * m + k] * inv[k * m + j];
      inv[i * m + j] = s / L[i * m + i];
    }
  }
  // A^-1 = L^-T L^-1: entry (i, j) = sum over k >= max(i, j) of inv[k][i] inv[k][j].
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      // With j <= i, terms before k = i are zero. The example gives 0.375, -0.25 and 0.5, the
      // inverse of 4, 2; 2, 3.
      for (std::size_t k = i; k < m; ++k) s += inv[k * m + i] * inv[k * m + j];
      const std::size_t ci = static_cast<std::size_t>(index[i]), cj = static_cast<std::size_t>(index[j]);
      covariance[ci * np + cj] = s;
      covariance[cj * np + ci] = s;
    }
  return ORVANET_OK;
}

int delta_method(std::int32_t q, std::int32_t p, const double *jacobian, const double *cov, double *out) {
  if (q < 1 || p < 1 || jacobian == nullptr || cov == nullptr || out == nullptr) return ORVANET_ERR_ARGUMENT;
  const std::size_t nq = static_cast<std::size_t>(q), np = static_cast<std::size_t>(p);
  Buffer<double> jc(nq * np);  // J cov, q x p
  if (!jc.ok()) return ORVANET_ERR_NO_MEMORY;
  for (std::size_t a = 0; a < nq; ++a)
    for (std::size_t j = 0; j < np; ++j) {
      double s = 0.0;
      for (std::size_t i = 0; i < np; ++i) {
        const double jai = jacobian[a * np + i];
        if (jai != 0.0) s += jai * cov[i * np + j];
      }
      jc[a * np + j] = s;
    }
  for (std::size_t a = 0; a < nq; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      double s = 0.0;
      for (std::size_t j = 0; j < np; ++j) {
        const double jbj = jacobian[b * np + j];
        // Skipped here as well, since 0 * NaN is NaN: for J = (1, 0) with the second parameter
        // fixed, jc is (0.5, NaN) when the free variance is 0.5, and the result is still 0.5.
        if (jbj != 0.0) s += jc[a * np + j] * jbj;
      }
      out[a * nq + b] = s;
      out[b * nq + a] = s;
    }
  return ORVANET_OK;
}

}  // namespace orvanet_models
