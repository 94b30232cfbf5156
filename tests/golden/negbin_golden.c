/*
 * negbin_golden.c - writes the golden negative binomial fit that the
 * command's, Python's and R's tests compare with: a Baum-Welch fit of K = 2
 * states to the 300 counts of tests/golden/counts.tsv (simulated once from
 * a two-state negative binomial chain and kept), straight from orvanet_fit,
 * every double as its 64 bits.
 *
 * Contents: read_counts (the one column after the header), hex_line, main.
 *
 * Build and run from the repository root, against a CMake build in BUILD:
 *   cc -std=c99 -ffp-contract=off -Iinclude tests/golden/negbin_golden.c \
 *      -LBUILD -LBUILD/models -lorvanet_models -lorvanet -o BUILD/negbin_golden
 *   LD_LIBRARY_PATH=BUILD:BUILD/models BUILD/negbin_golden tests/golden/counts.tsv \
 *      > tests/golden/counts_negbin_k2_seed1.txt
 * The output changes only when the models library's arithmetic does.
 */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvanet_models.h"

enum { K = 2, MAX_N = 1000, N_INIT = 4, N_ITER = 200 };
static const double TOL = 1e-8;
static const uint64_t SEED = 1;

/* The value of each line after the header. */
static int read_counts(const char *path, double *x, int max_n) {
  FILE *f = fopen(path, "r");
  char line[256];
  int n = 0;
  if (f == NULL) return -1;
  if (fgets(line, sizeof line, f) == NULL) { fclose(f); return -1; }
  while (n < max_n && fgets(line, sizeof line, f) != NULL) x[n++] = strtod(line, NULL);
  fclose(f);
  return n;
}

static void hex_line(const char *name, int index, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  printf("%s %d %016" PRIx64 " %.17g\n", name, index, bits, v);
}

int main(int argc, char **argv) {
  static double x[MAX_N];
  double init[K], pi[K * K], params[2 * K], history[N_ITER + 1];
  orvanet_model model = {ORVANET_NEGBIN, K, 1, init, pi, params};
  orvanet_fit_options options = {N_INIT, N_ITER, TOL, SEED, -1.0, NULL, NULL, 1};
  int32_t length, n_history = 0, converged = 0;
  int64_t where = -1;
  int n, status, i;

  if (argc != 2) {
    fprintf(stderr, "usage: %s counts.tsv\n", argv[0]);
    return 2;
  }
  n = read_counts(argv[1], x, MAX_N);
  if (n < 1) {
    fprintf(stderr, "%s: no counts read\n", argv[1]);
    return 1;
  }
  length = n;
  status = orvanet_fit(&model, 1, &length, x, &options, history, &n_history, &converged, &where);
  if (status != ORVANET_OK) {
    fprintf(stderr, "orvanet_fit: %s (at %" PRId64 ")\n", orvanet_status_text(status), where);
    return 1;
  }

  printf("# Negative binomial fit of K = 2 states to the %d counts of tests/golden/counts.tsv\n", n);
  printf("# by orvanet_fit: n_init = %d, n_iter = %d, tol = %g, seed = %" PRIu64 ".\n", N_INIT,
         N_ITER, TOL, SEED);
  printf("# Made by tests/golden/negbin_golden.c.\n");
  printf("# Lines: name, 0-based index (pi row-major: from-state * K + to-state), the\n");
  printf("# double's 64 bits in hex, its value; then the integers n_history and converged.\n");
  for (i = 0; i < K; ++i) hex_line("init", i, init[i]);
  for (i = 0; i < K * K; ++i) hex_line("pi", i, pi[i]);
  for (i = 0; i < K; ++i) hex_line("means", i, params[i]);
  for (i = 0; i < K; ++i) hex_line("dispersions", i, params[K + i]);
  hex_line("loglik", 0, history[n_history - 1]);
  for (i = 0; i < n_history; ++i) hex_line("history", i, history[i]);
  printf("n_history %d\n", (int)n_history);
  printf("converged %d\n", (int)converged);
  return 0;
}
