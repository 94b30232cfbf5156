// status.cpp - the models library's status texts, version and exported maths.
//
// Contents: orvanet_status_text, orvanet_models_version, orvanet_log,
// orvanet_exp.
#include "detmath.h"
#include "orvanet_models.h"

#ifndef ORVANET_MODELS_VERSION
// Used when the build defines no version of its own; a definition from outside must be a string
// literal too, since orvanet_models_version returns it as a const char pointer.
#define ORVANET_MODELS_VERSION "0.0.0"
#endif

extern "C" {

// Each text is a string literal, so the pointer stays valid for the whole run and the caller must
// not free or modify it.
ORVANET_MODELS_API const char *orvanet_status_text(int status) {
  switch (status) {
    case ORVANET_OK:
      return "success";
    case ORVANET_ERR_ARGUMENT:
      return "an argument is out of range";
    case ORVANET_ERR_NO_MEMORY:
      return "working storage could not be obtained";
    // The numeric order of the codes matters: estep_all in orvanet_fit_user treats ZERO_NORMALISER
    // through DATA as one range whose position is local to a sequence, and adds the sequence's
    // offset.
    case ORVANET_ERR_ZERO_NORMALISER:
      return "every state that can be reached at this position has zero likelihood";
    // smooth_per_step gives this for any failed filtered row whose recomputed normaliser is not
    // exactly zero, NaN included.
    case ORVANET_ERR_OVERFLOW:
      return "the normaliser at this position overflows";
    case ORVANET_ERR_PREDICTION:
      return "the prediction at this position is not finite";
    case ORVANET_ERR_SMOOTHED:
      return "the smoothed probabilities at this position are not finite";
    case ORVANET_ERR_DATA:
      return "the observation lies outside the family's support";
    case ORVANET_ERR_RANGE:
      return "the data's spread is outside the double range: its variance (or mean) overflows, or underflows although the values differ";
    case ORVANET_ERR_INTERRUPTED:
      return "interrupted: the progress callback asked to stop";
    // Here orvanet_fit_user reports a sequence index through where, not a row.
    case ORVANET_ERR_ALL_MISSING:
      return "every observation of this sequence is missing";
    case ORVANET_ERR_DIM_MISSING:
      return "every value of this dimension is missing";
    case ORVANET_ERR_STATIONARY:
      return "pi has no unique stationary distribution: its chain has more than one closed class";
    case ORVANET_ERR_EMISSION_PRIOR:
      return "an emission prior is not one the model's family takes, or a value of it is not finite and >= 0";
    // A log-likelihood of -inf is accepted as an impossible state. Non-finite ordering keys also
    // end here.
    case ORVANET_ERR_CALLBACK:
      return "a callback of the user's family failed (it returned non-zero, or log_likelihood gave NaN or +inf)";
    // tvtp_matrices reports a flat cell index: with p = 2, q = 1, row 3 and c = 0 it is 3 * 3 + 2
    // = 11.
    case ORVANET_ERR_COVARIATE:
      return "a regressor or transition covariate that is needed is not finite";
    case ORVANET_ERR_COLLINEAR:
      return "the regressors are collinear: a column is determined by the ones before it";
    case ORVANET_ERR_INFORMATION:
      return "the observed information matrix is not positive definite: no covariance";
    case ORVANET_ERR_AR_TUPLE:
      return "the autoregression's chain of the last order + 1 regimes has more than ORVANET_AR_MAX_TUPLE states";
    case ORVANET_ERR_AR_SHORT:
      return "the series has no more observations than the autoregression's order";
    case ORVANET_ERR_NOT_POSITIVE_DEFINITE:
      return "a covariance could not be made positive definite by flooring its diagonal";
    default:
      return "unknown status";
  }
}

ORVANET_MODELS_API const char *orvanet_models_version(void) { return ORVANET_MODELS_VERSION; }

ORVANET_MODELS_API double orvanet_log(double x) { return orvanet_models::det_log(x); }

// The same exponential scale_log_rows applies, so a host can match its results bit for bit.
ORVANET_MODELS_API double orvanet_exp(double x) { return orvanet_models::det_exp(x); }

}  // extern "C"
