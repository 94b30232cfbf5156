/* consumer.c - a host built against an installed Orvanet. It runs Forward
 * and Backward on a two-position, two-state chain and compares the results
 * with the probabilities obtained by enumerating the four state paths:
 *
 *   path (0,0): 0.5*0.9 * 0.9*0.2 = 0.081    path (0,1): 0.5*0.9 * 0.1*0.8 = 0.036
 *   path (1,0): 0.5*0.1 * 0.1*0.2 = 0.001    path (1,1): 0.5*0.1 * 0.9*0.8 = 0.036
 *
 * so P(y) = 0.154, P(state 0 at 0 | y) = 0.117 / 0.154 and
 * P(state 0 at 1 | y) = 0.082 / 0.154. Exits 0 when everything agrees.
 */
#include <math.h>
#include <stdio.h>

#include "orvanet.h"

static int check(const char *what, double got, double want) {
  if (fabs(got - want) <= 1e-12) return 0;
  fprintf(stderr, "%s: got %.17g, want %.17g\n", what, got, want);
  return 1;
}

int main(void) {
  /* Column-major, element (t, j) at t + j*n: Emis[0] = (0.9, 0.1), Emis[1] = (0.2, 0.8). */
  double emis[4] = {0.9, 0.2, 0.1, 0.8};
  const double init[2] = {0.5, 0.5};
  double pi[4] = {0.9, 0.1, 0.1, 0.9};
  double f[4], tau[4], g[4];
  const int32_t n = 2, k = 2;

  Forward(emis, init, pi, &n, &k, f);
  Backward(f, pi, &n, &k, tau, g);

  int bad = 0;
  bad |= check("F[0][0]", f[0], 0.9);
  bad |= check("Tau[0][0]", tau[0], 0.117 / 0.154);
  bad |= check("Tau[1][0]", tau[1], 0.082 / 0.154);
  bad |= check("G[1][0]", g[1], 0.82);
  bad |= check("Tau[0][0] + Tau[0][1]", tau[0] + tau[2], 1.0);
  if (bad) return 1;
  printf("Tau[0][0] = %.6f, Tau[1][0] = %.6f\n", tau[0], tau[1]);
  return 0;
}
