/* consumer_models.c - a host of the installed models library: fits a
 * two-state Gaussian chain to a short series and decodes it, then checks
 * that the decoded path splits the series where its level changes. */
#include <stdio.h>

#include "orvanet_models.h"

int main(void) {
  double x[12] = {0.1, -0.2, 0.0, 0.2, -0.1, 0.1, 5.1, 4.9, 5.2, 5.0, 4.8, 5.1};
  int32_t lengths[1] = {12};
  double init[2], pi[4], params[4];
  orvanet_model model = {ORVANET_GAUSSIAN, 2, 1, init, pi, params};
  orvanet_fit_options options = {1, 100, 1e-10, 1, -1.0};
  int64_t where = -1;
  int status = orvanet_fit(&model, 1, lengths, x, &options, NULL, NULL, NULL, &where);
  if (status != ORVANET_OK) {
    fprintf(stderr, "orvanet_fit: %s\n", orvanet_status_text(status));
    return 1;
  }
  double logp[24], log_init[2], log_pi[4], log_prob;
  int32_t path[12];
  if (orvanet_log_likelihoods(&model, 12, x, logp, &where) != ORVANET_OK) return 1;
  for (int k = 0; k < 2; ++k) log_init[k] = orvanet_log(init[k]);
  for (int k = 0; k < 4; ++k) log_pi[k] = orvanet_log(pi[k]);
  if (orvanet_viterbi_log(12, 2, logp, log_init, log_pi, path, &log_prob, &where) != ORVANET_OK) return 1;
  for (int t = 0; t < 12; ++t) {
    if (path[t] != (t < 6 ? 0 : 1)) {
      fprintf(stderr, "decoded state %d at position %d\n", path[t], t);
      return 1;
    }
  }
  printf("models %s: means %.3f %.3f, path splits at 6\n", orvanet_models_version(), params[0], params[1]);
  return 0;
}
