// sample.cpp - states and observations drawn from a model.
//
// Contents: orvanet_sample, orvanet_sample_masked.
//
// One generator drives the whole draw, in a fixed order: the first state,
// its observation, then for each later position the state, then its
// observation. The generator and every draw built on it use only integer
// arithmetic, IEEE basic operations, sqrt and the library's own log and
// exp, so a seed gives the same sample on every machine. A mask only
// overwrites drawn values with NaN afterwards, so the draws, and every
// value it leaves, are the same bits as without it.
#include <cmath>
#include <cstdint>

#include "family.h"
#include "internal.h"
#include "orvanet_models.h"
#include "random.h"

using namespace orvanet_models;

extern "C" {

ORVANET_MODELS_API int orvanet_sample(const orvanet_model *model, int32_t n, uint64_t seed, double *x,
                                      int32_t *states) {
  return orvanet_sample_masked(model, n, seed, nullptr, x, states);
}

ORVANET_MODELS_API int orvanet_sample_masked(const orvanet_model *model, int32_t n, uint64_t seed,
                                             const int32_t *mask, double *x, int32_t *states) {
  if (!model_valid(model) || n < 1 || !x || !states) return ORVANET_ERR_ARGUMENT;
  const Family *family = family_of(model->family);
  const int32_t K = model->K, w = family->obs_width(model->dim);
  Rng rng;
  rng_seed(rng, seed);
  int32_t k = rng_categorical(rng, model->init, K);
  for (int32_t t = 0; t < n; ++t) {
    if (t > 0) k = rng_categorical(rng, model->pi + cells(k, K), K);
    states[t] = k;
    family->draw(model, k, rng, x + cells(t, w));
  }
  if (mask != nullptr)
    for (std::size_t i = 0; i < cells(n, w); ++i)
      if (mask[i] != 0) x[i] = __builtin_nan("");
  return ORVANET_OK;
}

}  // extern "C"
