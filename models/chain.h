// chain.h - what orvanet_fit takes from the chain's options (chain.cpp).
//
// Contents: chain_options_check, chain_options_active, chain_take_given,
// emission_prior_active, emission_prior_check, chain_has_prior,
// chain_keeps_labels, chain_start, chain_start_init,
// chain_stationary_derivatives, chain_stationary_mstep.
#ifndef ORVANET_MODELS_CHAIN_H
#define ORVANET_MODELS_CHAIN_H

#include <cstdint>

#include "orvanet_models.h"

namespace orvanet_models {

// Whether the chain's options of `o` (start, priors, stickiness, fixed and
// given groups) are usable for K states: ORVANET_OK or ORVANET_ERR_ARGUMENT.
int chain_options_check(const orvanet_fit_options *o, std::int32_t K);

// Whether any of the chain's options differs from the zeroed default.
bool chain_options_active(const orvanet_fit_options *o);

// Whether `o` gives any emission prior (section 17).
bool emission_prior_active(const orvanet_fit_options *o);

// ORVANET_OK, or ORVANET_ERR_EMISSION_PRIOR when the emission priors of `o`
// are not the model's family's or a value is out of range.
int emission_prior_check(const orvanet_fit_options *o, const orvanet_model *m);

// Whether `o` gives any prior (the chain's or an emission's): the history
// is then the log-posterior.
bool chain_has_prior(const orvanet_fit_options *o);

// Whether the fit keeps the states' numbers (no orvanet_order_states):
// fixed or given groups, or emission priors (their rows belong to states).
bool chain_keeps_labels(const orvanet_fit_options *o);

// A restart's start: the groups that o->given names are copied from
// `given` into `cur`, then, with the stationary start, cur->init is set to
// the stationary distribution of cur->pi. ORVANET_ERR_ARGUMENT when the
// given parameters make no usable model; ORVANET_ERR_STATIONARY when pi
// has no unique stationary distribution.
int chain_start(const orvanet_fit_options *o, const orvanet_model *given, orvanet_model *cur);

// With the stationary start, model->init = the stationary distribution of
// model->pi (nothing otherwise).
int chain_start_init(const orvanet_fit_options *o, orvanet_model *model);

// The derivatives of the chain's part of the complete-data log-likelihood
// under the stationary start, F(pi) = sum_k c_k log delta_k(pi) + sum_ji
// b_ji log pi_ji (delta the stationary distribution; c the init term's
// counts, b the expected transitions), at pi in the log-odds of the rows j
// with refs[j] >= 0 against their cell refs[j] (rows with refs[j] = -1
// are held): one coordinate per other positive cell of such a row, in
// ascending column, row after row (m in all). g (m, may be NULL) receives
// the gradient of F, the same computation the stationary M-step's steps
// use; jac (K x m, may be NULL) the Jacobian d delta_k / d theta_q.
// ORVANET_ERR_STATIONARY when pi has no unique stationary distribution,
// ORVANET_ERR_RANGE when F is not finite there (a count on a probability
// of 0), ORVANET_ERR_ARGUMENT for a reference cell of probability 0,
// ORVANET_ERR_NO_MEMORY.
int chain_stationary_derivatives(std::int32_t K, const double *pi, const double *c, const double *b,
                                 const std::int32_t *refs, double *g, double *jac);

// The stationary start's M-step of pi: maximises F(pi) = sum_k c_k log
// delta_k(pi) + sum_ji b_ji log pi_ji (c the init term's counts, b the
// expected transitions, both clipped at 0 by the caller) from the better of
// old_pi and the closed-form rows in `pi` (K x K, overwritten with the
// result), and writes the stationary distribution of the result to init.
// ORVANET_ERR_STATIONARY when the result has no unique stationary
// distribution, ORVANET_ERR_NO_MEMORY.
int chain_stationary_mstep(std::int32_t K, const double *c, const double *b, const double *old_pi, double *pi,
                           double *init);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_CHAIN_H
