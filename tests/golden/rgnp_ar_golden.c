/*
 * rgnp_ar_golden.c - writes the golden fit of the Markov-switching
 * autoregression that the command's, the Python and the R tests compare
 * with: Hamilton's model (K = 2, order 4, shared AR, common variance, the
 * stationary start) fitted to examples/data/rgnp.tsv by orvanet_ar_fit,
 * and the standard errors of orvanet_ar_covariance, every double as its 64
 * bits.
 *
 * Contents: read_growth (the `growth` column of the two-column TSV), line,
 * main.
 *
 * Build and run from the repository root, against a CMake build in BUILD:
 *   cc -std=c99 -ffp-contract=off -Iinclude tests/golden/rgnp_ar_golden.c \
 *      -LBUILD/models -lorvanet_models -o BUILD/rgnp_ar_golden
 *   LD_LIBRARY_PATH=BUILD:BUILD/models BUILD/rgnp_ar_golden examples/data/rgnp.tsv \
 *      > tests/golden/rgnp_ar4_seed0.txt
 * The output changes only when the models library's arithmetic does.
 */
#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvanet_models.h"

enum { K = 2, P = 4, MAX_N = 1000, N_INIT = 20, N_ITER = 200, NEWTON = 50 };
static const double TOL = 1e-8, GRAD_TOL = 1e-6;
static const uint64_t SEED = 0;

/* The second column of each line after the header. */
static int read_growth(const char *path, double *y, int max_n) {
  FILE *f = fopen(path, "r");
  char line[256];
  int n = 0;
  if (f == NULL) return -1;
  if (fgets(line, sizeof line, f) == NULL) {
    fclose(f);
    return -1;
  }
  while (n < max_n && fgets(line, sizeof line, f) != NULL) {
    char *tab = strchr(line, '\t');
    if (tab == NULL) break;
    y[n++] = strtod(tab + 1, NULL);
  }
  fclose(f);
  return n;
}

static void line(const char *name, int index, double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  printf("%s %d %016" PRIx64 " %.17g\n", name, index, b, v);
}

int main(int argc, char **argv) {
  static double y[MAX_N];
  double init[K], pi[K * K], mu[K], phi[K * P], sigma2[K], history[N_ITER + NEWTON + 1];
  double cov[9 * 9], dcov[K * K];
  int32_t n_history = 0, converged = 0;
  orvanet_ar_model m = {K, P, 0, 0, ORVANET_AR_START_STATIONARY, init, pi, mu, phi, sigma2};
  orvanet_ar_fit_options o = {N_INIT, N_ITER, TOL, SEED, -1.0, NEWTON, GRAD_TOL};
  int n, i, np;
  if (argc != 2 || (n = read_growth(argv[1], y, MAX_N)) < 1) {
    fprintf(stderr, "usage: rgnp_ar_golden examples/data/rgnp.tsv\n");
    return 2;
  }
  if (orvanet_ar_fit(&m, n, y, &o, history, &n_history, &converged, NULL) != ORVANET_OK ||
      orvanet_ar_covariance(&m, n, y, cov, dcov, NULL) != ORVANET_OK) {
    fprintf(stderr, "rgnp_ar_golden: the fit failed\n");
    return 1;
  }
  np = orvanet_ar_n_params(K, P, 0, 0);
  printf("# Hamilton's Markov-switching autoregression (K = 2, order 4, shared AR,\n"
         "# common variance, stationary start) of the %d values of\n"
         "# examples/data/rgnp.tsv by orvanet_ar_fit: n_init = %d, n_iter = %d,\n"
         "# tol = %g, seed = %d, default variance floor, newton_iter = %d,\n"
         "# grad_tol = %g; se: the square roots of orvanet_ar_covariance's diagonal\n"
         "# (theta's order), duration_se of its durations' covariance. Made by\n"
         "# tests/golden/rgnp_ar_golden.c. Lines: name, 0-based index (row-major),\n"
         "# the double's 64 bits in hex, its value.\n",
         n, N_INIT, N_ITER, TOL, (int)SEED, NEWTON, GRAD_TOL);
  for (i = 0; i < K; ++i) line("init", i, init[i]);
  for (i = 0; i < K * K; ++i) line("pi", i, pi[i]);
  for (i = 0; i < K; ++i) line("means", i, mu[i]);
  for (i = 0; i < K * P; ++i) line("ar", i, phi[i]);
  for (i = 0; i < K; ++i) line("variances", i, sigma2[i]);
  line("loglik", 0, history[n_history - 1]);
  for (i = 0; i < np; ++i) line("se", i, sqrt(cov[i * np + i]));
  for (i = 0; i < K; ++i) line("duration_se", i, sqrt(dcov[i * K + i]));
  return converged ? 0 : 1;
}
