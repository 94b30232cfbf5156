// information_test.cpp - the observed information, its inverse and the
// delta method (the models library's internal machinery, on its objects),
// and the standard errors of fitted models (the public calls).
//
// Contents: the machinery on functions whose Hessian and inverse are known
// in closed form (a correlated Gaussian log-density, a Poisson
// log-likelihood on the log scale), its failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "information.h"
#include "orvanet_models.h"

namespace {

using orvanet_models::covariance_from_information;
using orvanet_models::delta_method;
using orvanet_models::observed_information;

// The log-density of N(mu, A^-1) in theta, a quadratic: -Hessian = A.
struct Quadratic {
  std::vector<double> A, mu;
  int calls = 0;
};

int quadratic_gradient(void *data, const double *theta, double *g) {
  auto *q = static_cast<Quadratic *>(data);
  const std::size_t p = q->mu.size();
  ++q->calls;
  for (std::size_t i = 0; i < p; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < p; ++j) s -= q->A[i * p + j] * (theta[j] - q->mu[j]);
    g[i] = s;
  }
  return ORVANET_OK;
}

// A Poisson sample's log-likelihood in eta = log(rate): the gradient is
// S - n exp(eta), the information n exp(eta) (no longer a quadratic, so
// the differences' truncation shows).
struct PoissonSample {
  double total, n;
};

int poisson_gradient(void *data, const double *theta, double *g) {
  const auto *s = static_cast<const PoissonSample *>(data);
  g[0] = s->total - s->n * std::exp(theta[0]);
  return ORVANET_OK;
}

int failing_gradient(void *, const double *, double *) { return ORVANET_ERR_ZERO_NORMALISER; }

int nan_gradient(void *, const double *, double *g) {
  g[0] = std::nan("");
  return ORVANET_OK;
}

TEST(Information, QuadraticHessianAndInverse) {
  Quadratic q;
  q.A = {4.0, 1.0, 0.5, 1.0, 3.0, -0.25, 0.5, -0.25, 2.0};
  q.mu = {1.0, -2.0, 300.0};
  std::vector<double> info(9), cov(9);
  const double scale[3] = {1.0, 1.0, 10.0};
  ASSERT_EQ(observed_information(3, q.mu.data(), quadratic_gradient, &q, scale, info.data()), ORVANET_OK);
  EXPECT_EQ(q.calls, 6);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(info[i], q.A[i], 1e-9) << i;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(info[i * 3 + j], info[j * 3 + i]);
  ASSERT_EQ(covariance_from_information(3, info.data(), nullptr, cov.data(), nullptr), ORVANET_OK);
  // cov A = I.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += cov[i * 3 + k] * q.A[k * 3 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-9) << i << "," << j;
    }
}

TEST(Information, CurvedLogLikelihood) {
  // 40 counts adding up to 120: rate 3, information 120 at the maximum.
  PoissonSample s{120.0, 40.0};
  const double eta = std::log(3.0);
  double info = 0.0, cov = 0.0;
  ASSERT_EQ(observed_information(1, &eta, poisson_gradient, &s, nullptr, &info), ORVANET_OK);
  EXPECT_NEAR(info, 120.0, 120.0 * 1e-9);
  ASSERT_EQ(covariance_from_information(1, &info, nullptr, &cov, nullptr), ORVANET_OK);
  // The rate's variance by the delta method: (d rate / d eta)^2 / info = 9 / 120 = rate / n.
  const double J = 3.0;
  double var = 0.0;
  ASSERT_EQ(delta_method(1, 1, &J, &cov, &var), ORVANET_OK);
  EXPECT_NEAR(var, 3.0 / 40.0, 1e-10);
}

TEST(Information, FixedParametersAndTheirNaN) {
  // Parameter 1 held fixed: the others' covariance is the inverse of the
  // block without it, and only what depends on it through J is NaN.
  const double A[9] = {4.0, 1.0, 0.5, 1.0, 3.0, -0.25, 0.5, -0.25, 2.0};
  const unsigned char fixed[3] = {0, 1, 0};
  double cov[9];
  ASSERT_EQ(covariance_from_information(3, A, fixed, cov, nullptr), ORVANET_OK);
  const double det = 4.0 * 2.0 - 0.5 * 0.5;
  EXPECT_NEAR(cov[0], 2.0 / det, 1e-15);
  EXPECT_NEAR(cov[2], -0.5 / det, 1e-15);
  EXPECT_NEAR(cov[8], 4.0 / det, 1e-15);
  for (int i : {1, 3, 4, 5, 7}) EXPECT_TRUE(std::isnan(cov[i])) << i;
  // eta0 = theta0 + theta2, eta1 = theta1, eta2 = 2 theta2.
  const double J[9] = {1, 0, 1, 0, 1, 0, 0, 0, 2};
  double out[9];
  ASSERT_EQ(delta_method(3, 3, J, cov, out), ORVANET_OK);
  EXPECT_NEAR(out[0], (2.0 - 1.0 + 4.0) / det, 1e-15);
  EXPECT_NEAR(out[2], 2.0 * (-0.5 + 4.0) / det, 1e-15);
  EXPECT_NEAR(out[8], 16.0 / det, 1e-15);
  for (int i : {1, 3, 4, 5, 7}) EXPECT_TRUE(std::isnan(out[i])) << i;
  // Every parameter fixed: all NaN, no error.
  const unsigned char all[3] = {1, 1, 1};
  ASSERT_EQ(covariance_from_information(3, A, all, cov, nullptr), ORVANET_OK);
  for (double v : cov) EXPECT_TRUE(std::isnan(v));
}

TEST(Information, Failures) {
  // Not positive definite: a saddle, and a flat direction.
  struct Case {
    double A[4];
    std::int64_t column;
  } cases[] = {{{1.0, 0.0, 0.0, -1.0}, 1}, {{1.0, 1.0, 1.0, 1.0}, 1}, {{0.0, 0.0, 0.0, 1.0}, 0},
               {{std::nan(""), 0.0, 0.0, 1.0}, 0}};
  for (const Case &c : cases) {
    double cov[4];
    std::int64_t where = -1;
    EXPECT_EQ(covariance_from_information(2, c.A, nullptr, cov, &where), ORVANET_ERR_INFORMATION);
    EXPECT_EQ(where, c.column);
    for (double v : cov) EXPECT_TRUE(std::isnan(v));
  }
  double theta = 0.0, info = 0.0, bad_scale = 0.0;
  EXPECT_EQ(observed_information(1, &theta, failing_gradient, nullptr, nullptr, &info),
            ORVANET_ERR_ZERO_NORMALISER);
  EXPECT_EQ(observed_information(1, &theta, nan_gradient, nullptr, nullptr, &info), ORVANET_ERR_RANGE);
  EXPECT_EQ(observed_information(1, &theta, poisson_gradient, nullptr, &bad_scale, &info), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(observed_information(0, &theta, poisson_gradient, nullptr, nullptr, &info), ORVANET_ERR_ARGUMENT);
  const double inf = INFINITY;
  EXPECT_EQ(observed_information(1, &inf, poisson_gradient, nullptr, nullptr, &info), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(covariance_from_information(0, &info, nullptr, &info, nullptr), ORVANET_ERR_ARGUMENT);
  EXPECT_EQ(delta_method(1, 0, &info, &info, &info), ORVANET_ERR_ARGUMENT);
  EXPECT_STRNE(orvanet_status_text(ORVANET_ERR_INFORMATION), orvanet_status_text(-1));
}

}  // namespace
