/*
 * nile_golden.c - writes the golden fits that the Python and R bindings'
 * tests compare with: a Gaussian Baum-Welch fit of K = 2 states to the
 * Nile flows, straight from orvanet_fit, every double as its 64 bits; and,
 * with the argument `gaps`, the same fit with some flows missing (NaN):
 * those at the 0-based positions t with t % 10 == 4, and 60 to 64 (a run).
 *
 * Contents: read_flows (the `flow` column of a two-column TSV with a
 * header), is_gap, hex_line, main.
 *
 * Build and run from the repository root, against a CMake build in BUILD:
 *   cc -std=c99 -ffp-contract=off -Iinclude tests/golden/nile_golden.c \
 *      -LBUILD -LBUILD/models -lorvanet_models -lorvanet -o BUILD/nile_golden
 *   LD_LIBRARY_PATH=BUILD:BUILD/models BUILD/nile_golden examples/data/nile.tsv \
 *      > tests/golden/nile_gaussian_k2_seed1.txt
 *   LD_LIBRARY_PATH=BUILD:BUILD/models BUILD/nile_golden examples/data/nile.tsv gaps \
 *      > tests/golden/nile_gaussian_k2_seed1_gaps.txt
 * The output changes only when the models library's arithmetic does.
 */
#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvanet_models.h"

enum { K = 2, MAX_N = 1000, N_INIT = 4, N_ITER = 200 };
static const double TOL = 1e-8;
static const uint64_t SEED = 1;

/* The second column of each line after the header. */
static int read_flows(const char *path, double *x, int max_n) {
  FILE *f = fopen(path, "r");
  char line[256];
  int n = 0;
  if (f == NULL) return -1;
  if (fgets(line, sizeof line, f) == NULL) { fclose(f); return -1; }
  while (n < max_n && fgets(line, sizeof line, f) != NULL) {
    char *tab = strchr(line, '\t');
    if (tab == NULL) continue;
    x[n++] = strtod(tab + 1, NULL);
  }
  fclose(f);
  return n;
}

/* The positions left missing by the `gaps` fit. */
static int is_gap(int t) { return t % 10 == 4 || (t >= 60 && t <= 64); }

static void hex_line(const char *name, int index, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  printf("%s %d %016" PRIx64 " %.17g\n", name, index, bits, v);
}

int main(int argc, char **argv) {
  static double x[MAX_N];
  double init[K], pi[K * K], params[2 * K], history[N_ITER + 1];
  orvanet_model model = {ORVANET_GAUSSIAN, K, 1, init, pi, params};
  orvanet_fit_options options = {N_INIT, N_ITER, TOL, SEED, -1.0};
  int32_t length, n_history = 0, converged = 0;
  int64_t where = -1;
  int n, status, i, gaps;

  gaps = argc == 3 && strcmp(argv[2], "gaps") == 0;
  if (argc != 2 && !gaps) {
    fprintf(stderr, "usage: %s nile.tsv [gaps]\n", argv[0]);
    return 2;
  }
  n = read_flows(argv[1], x, MAX_N);
  if (n < 1) {
    fprintf(stderr, "%s: no flows read\n", argv[1]);
    return 1;
  }
  if (gaps)
    for (i = 0; i < n; ++i)
      if (is_gap(i)) x[i] = NAN;
  length = n;
  status = orvanet_fit(&model, 1, &length, x, &options, history, &n_history, &converged, &where);
  if (status != ORVANET_OK) {
    fprintf(stderr, "orvanet_fit: %s (at %" PRId64 ")\n", orvanet_status_text(status), where);
    return 1;
  }

  printf("# Gaussian fit of K = 2 states to the %d flows of examples/data/nile.tsv by\n", n);
  printf("# orvanet_fit: n_init = %d, n_iter = %d, tol = %g, seed = %" PRIu64 ",\n", N_INIT,
         N_ITER, TOL, SEED);
  if (gaps) {
    printf("# default variance floor, the flows at the 0-based positions t with t %% 10 == 4\n");
    printf("# and 60 to 64 missing (NaN). Made by tests/golden/nile_golden.c (argument gaps).\n");
  } else {
    printf("# default variance floor. Made by tests/golden/nile_golden.c.\n");
  }
  printf("# Lines: name, 0-based index (pi row-major: from-state * K + to-state), the\n");
  printf("# double's 64 bits in hex, its value; then the integers n_history and converged%s.\n",
         gaps ? ",\n# and missing (orvanet_count_missing)" : "");
  for (i = 0; i < K; ++i) hex_line("init", i, init[i]);
  for (i = 0; i < K * K; ++i) hex_line("pi", i, pi[i]);
  for (i = 0; i < K; ++i) hex_line("means", i, params[i]);
  for (i = 0; i < K; ++i) hex_line("variances", i, params[K + i]);
  hex_line("loglik", 0, history[n_history - 1]);
  for (i = 0; i < n_history; ++i) hex_line("history", i, history[i]);
  printf("n_history %d\n", (int)n_history);
  printf("converged %d\n", (int)converged);
  if (gaps) printf("missing %" PRId64 "\n", orvanet_count_missing(ORVANET_GAUSSIAN, 1, n, x, NULL));
  return 0;
}
