// chain.h - what orvanet_fit takes from the chain's options (chain.cpp).
//
// Contents: chain_options_check, chain_options_active, chain_take_given,
// chain_start_init.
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

// A restart's start: the groups that o->given names are copied from
// `given` into `cur`, then, with the stationary start, cur->init is set to
// the stationary distribution of cur->pi. ORVANET_ERR_ARGUMENT when the
// given parameters make no usable model; ORVANET_ERR_STATIONARY when pi
// has no unique stationary distribution.
int chain_start(const orvanet_fit_options *o, const orvanet_model *given, orvanet_model *cur);

// With the stationary start, model->init = the stationary distribution of
// model->pi (nothing otherwise).
int chain_start_init(const orvanet_fit_options *o, orvanet_model *model);

}  // namespace orvanet_models

#endif  // ORVANET_MODELS_CHAIN_H
