/* small_chain.c - runs Forward and Backward on a small built-in chain and
 * prints the filtered (F), predicted (G) and smoothed (Tau) probabilities.
 *
 * The chain has two states, "fair" and "loaded", observed at six positions.
 * Every matrix is column-major: element (t, j) lies at index t + j * n.
 */
#include <stdio.h>

#include "orvanet.h"

enum { N = 6, K = 2 };

static void print_matrix(const char *name, const double *m) {
  printf("%s\n  t      state 0      state 1\n", name);
  for (int t = 0; t < N; ++t) printf("  %d  %11.6f  %11.6f\n", t, m[t], m[t + N]);
}

int main(void) {
  /* Likelihood of each roll under a fair die (1/6) and a die loaded
   * towards six (1/2 for a six, 1/10 otherwise); the rolls are
   * 3, 6, 6, 6, 1, 2. */
  const int rolls[N] = {3, 6, 6, 6, 1, 2};
  double emis[N * K];
  for (int t = 0; t < N; ++t) {
    emis[t] = 1.0 / 6.0;
    emis[t + N] = rolls[t] == 6 ? 0.5 : 0.1;
  }
  const double init[K] = {0.5, 0.5};
  /* Pi[i][j] at index i + j * K: stay with probability 0.9. */
  double pi[K * K] = {0.9, 0.1, 0.1, 0.9};
  double f[N * K], tau[N * K], g[N * K];
  const int32_t n = N, k = K;

  Forward(emis, init, pi, &n, &k, f);
  Backward(f, pi, &n, &k, tau, g);

  print_matrix("F: P(state at t | rolls 0..t)", f);
  print_matrix("G: P(state at t | rolls 0..t-1) (row 0 unused)", g);
  print_matrix("Tau: P(state at t | all rolls)", tau);
  return 0;
}
