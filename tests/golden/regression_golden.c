/*
 * regression_golden.c - writes the golden Markov-switching regression that
 * the Python, R and command tests compare with: the Nile flows y_t on a
 * constant and last year's flow (the first year dropped), K = 2 states,
 * the transitions driven by a constant and z_t = (year_t - 1920) / 50,
 * straight from orvanet_regression_fit, every double as its 64 bits.
 *
 * Contents: read_nile (the two columns of a TSV with a header), hex_line,
 * main.
 *
 * Build and run from the repository root, against a CMake build in BUILD:
 *   cc -std=c99 -ffp-contract=off -Iinclude tests/golden/regression_golden.c \
 *      -LBUILD/models -LBUILD -lorvanet_models -lorvanet -o BUILD/regression_golden
 *   LD_LIBRARY_PATH=BUILD:BUILD/models BUILD/regression_golden examples/data/nile.tsv \
 *      > tests/golden/nile_regression_tvtp.txt
 * The output changes only when the models library's arithmetic does.
 */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvanet_models.h"

enum { K = 2, P = 2, Q = 2, MAX_N = 1000, N_INIT = 4, N_ITER = 200 };

static int read_nile(const char *path, double *year, double *flow) {
  FILE *f = fopen(path, "r");
  char line[256];
  int n = 0;
  if (f == NULL) return -1;
  if (fgets(line, sizeof line, f) == NULL) {
    fclose(f);
    return -1;
  }
  while (n < MAX_N && fgets(line, sizeof line, f) != NULL) {
    char *end = NULL;
    year[n] = strtod(line, &end);
    flow[n] = strtod(end, NULL);
    ++n;
  }
  fclose(f);
  return n;
}

static void hex_line(const char *name, int index, double v) {
  uint64_t u;
  memcpy(&u, &v, sizeof u);
  printf("%s %d %016" PRIx64 " %.17g\n", name, index, u, v);
}

int main(int argc, char **argv) {
  static double year[MAX_N], flow[MAX_N], y[MAX_N], exog[MAX_N * P], z[MAX_N * Q], history[N_ITER + 1];
  if (argc < 2) return 2;
  const int count = read_nile(argv[1], year, flow);
  if (count < 3) return 1;
  const int32_t n = count - 1;
  for (int t = 0; t < n; ++t) {
    y[t] = flow[t + 1];
    exog[t * P] = 1.0;
    exog[t * P + 1] = flow[t];
    z[t * Q] = 1.0;
    z[t * Q + 1] = (year[t + 1] - 1920.0) / 50.0;
  }
  double init[K], gamma[K * K * Q], coef[K * P], var[K];
  orvanet_regression m = {ORVANET_GAUSSIAN, K, P, Q, NULL, 1, init, NULL, gamma, coef, var};
  orvanet_fit_options o;
  memset(&o, 0, sizeof o);
  o.n_init = N_INIT;
  o.n_iter = N_ITER;
  o.tol = 1e-8;
  o.seed = 1;
  o.var_floor = -1.0;
  o.n_threads = 1;
  int32_t n_history = 0, converged = 0;
  int64_t where = -1;
  const int status = orvanet_regression_fit(&m, 1, &n, y, exog, z, &o, 0, history, &n_history, &converged, &where);
  if (status != 0) {
    fprintf(stderr, "regression_golden: status %d (%s)\n", status, orvanet_status_text(status));
    return 1;
  }
  printf("# Markov-switching regression of the Nile flows (examples/data/nile.tsv) on a\n"
         "# constant and last year's flow (the first year dropped), K = 2, every\n"
         "# coefficient and the variance switching; transitions driven by a constant and\n"
         "# (year - 1920) / 50; orvanet_regression_fit: n_init = 4, n_iter = 200, tol =\n"
         "# 1e-08, seed = 1, default variance floor. Made by tests/golden/regression_golden.c.\n"
         "# Lines: name, 0-based index (coef k * p + c, gamma (i * K + j) * q + c), the\n"
         "# double's 64 bits in hex, its value; then the integers n_history and converged.\n");
  for (int k = 0; k < K; ++k) hex_line("init", k, init[k]);
  for (int i = 0; i < K * K * Q; ++i) hex_line("gamma", i, gamma[i]);
  for (int i = 0; i < K * P; ++i) hex_line("coef", i, coef[i]);
  for (int k = 0; k < K; ++k) hex_line("variances", k, var[k]);
  hex_line("loglik", 0, history[n_history - 1]);
  for (int i = 0; i < n_history; ++i) hex_line("history", i, history[i]);
  printf("n_history %d\nconverged %d\n", n_history, converged);
  return 0;
}
