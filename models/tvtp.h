// tvtp.h - the parts of covariate-driven transitions (tvtp.cpp) that take
// the shape and the logit coefficients alone, so that every model whose
// chain moves with P_t[i][j] = softmax_j(z_t . gamma[i][j]) (gamma[i][i] =
// 0) shares one softmax, one M-step and one per-step smoothing: the
// regression (regression_fit.cpp) and the autoregression
// (autoregression.cpp).
//
// Contents: tvtp_softmax_row, tvtp_expected_core, tvtp_mstep_core (and
// smooth_per_step, declared in regression_internal.h).
#ifndef ORVANET_MODELS_TVTP_H
#define ORVANET_MODELS_TVTP_H

#include <cstdint>

#include "regression_internal.h"

namespace orvanet_models {

// Row i of P_t: out[j] = exp(z . gamma_i[j] - top) / sum over l (K x q
// coefficients gamma_i, row i of gamma); lp (may be NULL) receives the
// log-probabilities.
void tvtp_softmax_row(std::int32_t K, std::int32_t q, const double *z, const double *gamma_i, double *out,
                      double *lp);

// The expected log-likelihood of the moves from state i: the sum over rows
// t >= 1 of each sequence of sum_j xi[t][i][j] log P_t[i][j] (xi: one K x K
// matrix of expected moves into each row, z: one q-vector a row).
double tvtp_expected_core(std::int32_t K, std::int32_t q, std::int32_t i, const double *gamma, std::int32_t n_seq,
                          const std::int32_t *lengths, const double *z, const double *xi);

// The M-step of gamma from gamma into gamma_out (may be the same array):
// for each from-state i, the weighted multinomial logit of the expected
// moves xi on z by Newton's method with a ridge where the information is
// singular and halved steps, each step raising tvtp_expected_core.
int tvtp_mstep_core(std::int32_t K, std::int32_t q, const double *gamma, std::int32_t n_seq,
                    const std::int32_t *lengths, const double *z, const double *xi, double *gamma_out);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_TVTP_H
