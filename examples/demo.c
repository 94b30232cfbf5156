/* demo.c - orvanet-demo: segments a simulated copy-number-like signal.
 *
 * A hidden chain of K states (3 by default) with sticky transitions runs
 * over n positions (10^6 by default); at each position the signal is the
 * level of the current state plus Gaussian noise. The program simulates the
 * chain from a fixed seed, computes the emission likelihoods, runs Forward
 * and Backward, decodes each position to its most probable smoothed state
 * and reports how well the decoding recovers the truth. It also writes an
 * SVG plot of the first 2,000 positions.
 *
 * Every matrix handed to the library is column-major: element (t, j) of an
 * n x K matrix lies at index t + j * n.
 *
 * The simulation uses its own generator (splitmix64, with the polar method
 * for normal deviates), so a given seed gives the same chain everywhere.
 *
 * Exit status: 0 on success, 1 when the plot's file cannot be written or
 * memory runs out, 2 for a bad command line.
 *
 * Contents: the command line, the generator, timing, the plot's file (opened
 * before any computation), the plot, the run.
 */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "orvanet.h"

/* The model. */
#define STAY 0.999        /* probability of keeping the state from one position to the next */
#define NOISE_SD 0.5      /* standard deviation of the signal around its level */
#define LEVEL_LO (-1.0)   /* the K levels are spread evenly over [LEVEL_LO, LEVEL_HI] */
#define LEVEL_HI 1.0

/* Limits on the command line. */
#define MAX_POSITIONS 10000000LL
#define MAX_STATES 64
#define MAX_CELLS 30000000LL /* positions times states: the size of each n x K matrix */
#define PLOT_POSITIONS 2000

struct options {
  long long positions;
  int states;
  uint64_t seed;
  const char *plot;
};

/* The name in the usage and the messages: the orvanet command, which
 * compiles this file too, calls it "orvanet demo". */
#ifndef ORVANET_DEMO_PROGRAM_NAME
#define ORVANET_DEMO_PROGRAM_NAME "orvanet-demo"
#endif
static const char *program = ORVANET_DEMO_PROGRAM_NAME;

static void usage(FILE *out) {
  fprintf(out,
          "usage: %s [--positions N] [--states K] [--seed S] [--plot FILE]\n"
          "\n"
          "Simulates a sticky K-state chain observed through Gaussian noise, smooths it\n"
          "with Forward and Backward and reports how well the smoothed states recover it.\n"
          "\n"
          "  --positions N  number of positions, 1 to %lld (default 1000000)\n"
          "  --states K     number of states, 1 to %d, levels spread evenly over [%g, %g]\n"
          "                 (default 3); N times K may not exceed %lld\n"
          "  --seed S       seed of the simulation, 0 to 18446744073709551615 (default 1)\n"
          "  --plot FILE    SVG plot of the first %d positions (default orvanet-demo.svg)\n"
          "  -h, --help     print this message and exit\n",
          program, MAX_POSITIONS, MAX_STATES, LEVEL_LO, LEVEL_HI, MAX_CELLS, PLOT_POSITIONS);
}

/* Says what is wrong with the command line, prints the usage, exits 2. */
static void bad_usage(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fprintf(stderr, "%s: ", program);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
  usage(stderr);
  exit(2);
}

/* Parses an unsigned decimal number in [lo, hi]; digits only. */
static int parse_number(const char *s, unsigned long long lo, unsigned long long hi,
                        unsigned long long *out) {
  if (*s < '0' || *s > '9') return 0;
  for (const char *p = s; *p; ++p)
    if (*p < '0' || *p > '9') return 0;
  errno = 0;
  char *end;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno == ERANGE || *end != '\0' || v < lo || v > hi) return 0;
  *out = v;
  return 1;
}

static struct options parse_options(int argc, char **argv) {
  struct options o = {1000000, 3, 1, "orvanet-demo.svg"};
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage(stdout);
      exit(0);
    }
    static const char *const names[] = {"--positions", "--states", "--seed", "--plot"};
    int which = -1;
    const char *value = NULL;
    for (int k = 0; k < 4; ++k) {
      size_t len = strlen(names[k]);
      if (strncmp(arg, names[k], len) != 0) continue;
      if (arg[len] == '\0') {
        if (i + 1 >= argc) bad_usage("option %s needs a value", names[k]);
        value = argv[++i];
      } else if (arg[len] == '=') {
        value = arg + len + 1;
      } else {
        continue;
      }
      which = k;
      break;
    }
    if (which < 0) bad_usage("unknown option '%s'", arg);
    unsigned long long v = 0;
    switch (which) {
    case 0:
      if (!parse_number(value, 1, (unsigned long long)MAX_POSITIONS, &v))
        bad_usage("--positions wants a whole number from 1 to %lld, not '%s'", MAX_POSITIONS, value);
      o.positions = (long long)v;
      break;
    case 1:
      if (!parse_number(value, 1, MAX_STATES, &v))
        bad_usage("--states wants a whole number from 1 to %d, not '%s'", MAX_STATES, value);
      o.states = (int)v;
      break;
    case 2:
      if (!parse_number(value, 0, UINT64_MAX, &v))
        bad_usage("--seed wants a whole number from 0 to %llu, not '%s'",
                  (unsigned long long)UINT64_MAX, value);
      o.seed = (uint64_t)v;
      break;
    default:
      if (*value == '\0') bad_usage("--plot wants a file name, not an empty string");
#ifdef ORVANET_DEMO_SVG_ONLY
      /* The orvanet command refuses a plot's name that does not end in .svg
       * (in any case), as its segment command does. */
      {
        const size_t len = strlen(value);
        int svg = len >= 4;
        for (size_t k = 0; svg && k < 4; ++k)
          svg = tolower((unsigned char)value[len - 4 + k]) == ".svg"[k];
        if (!svg) bad_usage("--plot writes SVG: give a file name ending in .svg, not '%s'", value);
      }
#endif
      o.plot = value;
      break;
    }
  }
  if (o.positions * o.states > MAX_CELLS)
    bad_usage("--positions %lld with --states %d makes %lld cells; at most %lld are allowed",
              o.positions, o.states, o.positions * o.states, MAX_CELLS);
  return o;
}

/* The generator ----------------------------------------------------------- */

static uint64_t splitmix64(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/* Uniform on [0, 1), 53 random bits. */
static double uniform(uint64_t *state) {
  return (double)(splitmix64(state) >> 11) * 0x1.0p-53;
}

/* Standard normal deviates by the polar method; the second of each pair is
 * kept for the next call. */
struct normal_source {
  uint64_t state;
  int have_spare;
  double spare;
};

static double normal(struct normal_source *g) {
  if (g->have_spare) {
    g->have_spare = 0;
    return g->spare;
  }
  double u, v, s;
  do {
    u = 2.0 * uniform(&g->state) - 1.0;
    v = 2.0 * uniform(&g->state) - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  double m = sqrt(-2.0 * log(s) / s);
  g->spare = v * m;
  g->have_spare = 1;
  return u * m;
}

/* Timing ----------------------------------------------------------------- */

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec * 1e-6;
}

/* The plot's file ------------------------------------------------------- */

/* The file is opened before anything is computed, so that a path that cannot
 * be written is refused at once rather than after the whole run. It is opened
 * without truncation: a file that already exists keeps its contents until the
 * plot is ready to be written into it. Whatever goes wrong afterwards, no
 * partial plot is left behind: a regular file this run created or began to
 * overwrite is removed. Terminals, pipes and devices are written as they are
 * and never removed. */
struct plot_file {
  const char *path;
  int fd;
  int created;   /* the file did not exist before this run */
  int regular;   /* a regular file, which can be truncated and removed */
  int touched;   /* its old contents have been discarded */
};

static int plot_open(struct plot_file *p, const char *path) {
  p->path = path;
  p->created = p->regular = p->touched = 0;
  p->fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (p->fd >= 0) {
    p->created = 1;
  } else if (errno == EEXIST) {
    p->fd = open(path, O_WRONLY | O_CREAT, 0666);
  }
  if (p->fd < 0) return -1;
  struct stat st;
  p->regular = fstat(p->fd, &st) == 0 && S_ISREG(st.st_mode);
  return 0;
}

/* Gives up the file without a plot in it; keeps errno. */
static void plot_discard(struct plot_file *p) {
  const int saved = errno;
  if (p->fd >= 0) close(p->fd);
  p->fd = -1;
  if (p->regular && (p->created || p->touched)) unlink(p->path);
  p->regular = 0; /* removed at most once */
  errno = saved;
}

/* The plot --------------------------------------------------------------- */

static const char *const palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                                      "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};
#define PALETTE_SIZE ((int)(sizeof palette / sizeof palette[0]))

static const char *colour(int j) { return palette[j % PALETTE_SIZE]; }

/* Writes the SVG: the signal with each point coloured by its decoded state,
 * a strip with the true state, then one panel per state with its smoothed
 * probability. The stream is left open; check it with ferror. */
static void write_svg(FILE *out, long long n, int K, const double *signal, const int *truth,
                      const int *decoded, const double *tau, const double *level) {
  const int m = n < PLOT_POSITIONS ? (int)n : PLOT_POSITIONS;
  const double left = 70, right = 20, plot_w = 900;
  const double width = left + plot_w + right;
  const double sig_top = 60, sig_h = 260;
  const double strip_top = sig_top + sig_h + 14, strip_h = 12;
  const double prob_h = K <= 4 ? 70 : (K <= 16 ? 40 : 24), prob_gap = 8;
  const double prob_top = strip_top + strip_h + 22;
  const double axis_y = prob_top + K * (prob_h + prob_gap) - prob_gap;
  const double height = axis_y + 46;
  const double xscale = m > 1 ? plot_w / (double)(m - 1) : 0.0;

  double lo = signal[0], hi = signal[0];
  for (int t = 1; t < m; ++t) {
    if (signal[t] < lo) lo = signal[t];
    if (signal[t] > hi) hi = signal[t];
  }
  lo = floor(lo * 2.0) / 2.0;
  hi = ceil(hi * 2.0) / 2.0;
  if (hi <= lo) hi = lo + 1.0;
#define X(t) (left + (double)(t) * xscale)
#define Y_SIG(v) (sig_top + sig_h - ((v) - lo) / (hi - lo) * sig_h)

  fprintf(out,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
          "viewBox=\"0 0 %.0f %.0f\" font-family=\"Helvetica, Arial, sans-serif\" "
          "font-size=\"12\">\n"
          "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
          width, height, width, height);
  fprintf(out,
          "<text x=\"%.0f\" y=\"22\" font-size=\"15\" font-weight=\"bold\">Simulated signal, "
          "first %d of %lld positions, coloured by the most probable smoothed state</text>\n",
          left, m, n);

  /* Legend. */
  double lx = left;
  for (int j = 0; j < K; ++j) {
    fprintf(out,
            "<circle cx=\"%.1f\" cy=\"40\" r=\"4\" fill=\"%s\"/>"
            "<text x=\"%.1f\" y=\"44\">state %d (level %+.2f)</text>\n",
            lx + 4, colour(j), lx + 12, j, level[j]);
    lx += 135;
    if (j + 1 < K && lx > left + plot_w - 135) {
      fprintf(out, "<text x=\"%.1f\" y=\"44\">and %d more</text>\n", lx, K - j - 1);
      break;
    }
  }

  /* Signal panel: frame, grid and ticks, level lines, points. */
  fprintf(out, "<g stroke=\"#ddd\" stroke-width=\"1\">\n");
  for (double v = lo; v <= hi + 1e-9; v += 0.5)
    fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", left, Y_SIG(v),
            left + plot_w, Y_SIG(v));
  fprintf(out, "</g>\n<g text-anchor=\"end\" fill=\"#333\">\n");
  for (double v = lo; v <= hi + 1e-9; v += 0.5)
    fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%+.1f</text>\n", left - 6, Y_SIG(v) + 4, v);
  fprintf(out, "</g>\n");
  fprintf(out,
          "<text transform=\"translate(18 %.1f) rotate(-90)\" text-anchor=\"middle\">"
          "signal</text>\n",
          sig_top + sig_h / 2);
  for (int j = 0; j < K; ++j)
    if (level[j] >= lo && level[j] <= hi)
      fprintf(out,
              "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
              "stroke-dasharray=\"6 4\" stroke-opacity=\"0.8\"/>\n",
              left, Y_SIG(level[j]), left + plot_w, Y_SIG(level[j]), colour(j));
  for (int j = 0; j < K; ++j) {
    fprintf(out, "<g fill=\"%s\" fill-opacity=\"0.75\">\n", colour(j));
    for (int t = 0; t < m; ++t)
      if (decoded[t] == j)
        fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"1.7\"/>\n", X(t), Y_SIG(signal[t]));
    fprintf(out, "</g>\n");
  }
  fprintf(out,
          "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
          "stroke=\"#333\"/>\n",
          left, sig_top, plot_w, sig_h);

  /* True state strip: one rectangle per run. */
  fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#333\">true</text>\n",
          left - 6, strip_top + strip_h - 2);
  for (int t = 0; t < m;) {
    int u = t;
    while (u < m && truth[u] == truth[t]) ++u;
    double x0 = X(t) - (t > 0 ? xscale / 2 : 0);
    double x1 = u < m ? X(u) - xscale / 2 : left + plot_w;
    fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n",
            x0, strip_top, x1 - x0, strip_h, colour(truth[t]));
    t = u;
  }

  /* One panel per state: its smoothed probability as a filled area. */
  fprintf(out,
          "<text x=\"%.0f\" y=\"%.1f\" font-weight=\"bold\">Smoothed probability of each state "
          "(Tau)</text>\n",
          left, prob_top - 6);
  for (int j = 0; j < K; ++j) {
    const double top = prob_top + j * (prob_h + prob_gap);
    fprintf(out, "<path fill=\"%s\" fill-opacity=\"0.35\" stroke=\"%s\" stroke-width=\"1\" d=\"M%.1f %.1f",
            colour(j), colour(j), left, top + prob_h);
    for (int t = 0; t < m; ++t)
      fprintf(out, " L%.1f %.1f", X(t), top + prob_h - tau[t + (size_t)j * (size_t)n] * prob_h);
    fprintf(out, " L%.1f %.1f Z\"/>\n", X(m - 1), top + prob_h);
    fprintf(out,
            "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
            "stroke=\"#333\"/>\n",
            left, top, plot_w, prob_h);
    fprintf(out,
            "<g text-anchor=\"end\" fill=\"#333\" font-size=\"10\"><text x=\"%.1f\" y=\"%.1f\">1"
            "</text><text x=\"%.1f\" y=\"%.1f\">0</text></g>\n",
            left - 6, top + 9, left - 6, top + prob_h);
    fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"%s\">state %d</text>\n",
            left - 20, top + prob_h / 2 + 4, colour(j), j);
  }

  /* Position axis under the last panel: positions numbered from 1, ticked
   * at 1 and at each multiple of the step. */
  const int step = m > 1000 ? 250 : (m > 200 ? 50 : (m > 20 ? 10 : 1));
  fprintf(out, "<g stroke=\"#333\">\n");
  for (int p = 1; p <= m; p = p == 1 && step > 1 ? step : p + step)
    fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", X(p - 1), axis_y,
            X(p - 1), axis_y + 5);
  fprintf(out, "</g>\n<g text-anchor=\"middle\" fill=\"#333\">\n");
  for (int p = 1; p <= m; p = p == 1 && step > 1 ? step : p + step)
    fprintf(out, "<text class=\"tick-x\" x=\"%.1f\" y=\"%.1f\">%d</text>\n", X(p - 1), axis_y + 18, p);
  fprintf(out, "</g>\n<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">position</text>\n",
          left + plot_w / 2, axis_y + 38);
  fprintf(out, "</svg>\n");
#undef X
#undef Y_SIG
}

/* Replaces the file's contents with the plot and closes it. Returns 0 on
 * success; on failure the file is discarded and errno says why. */
static int write_plot(struct plot_file *p, long long n, int K, const double *signal,
                      const int *truth, const int *decoded, const double *tau,
                      const double *level) {
  FILE *out = NULL;
  if (p->regular) p->touched = 1;
  if ((p->regular && ftruncate(p->fd, 0) != 0) || !(out = fdopen(p->fd, "w"))) {
    plot_discard(p);
    return -1;
  }
  p->fd = -1; /* closed with the stream from here on */
  write_svg(out, n, K, signal, truth, decoded, tau, level);
  int failed = ferror(out);
  int why = errno;
  if (fclose(out) != 0) {
    failed = 1;
    why = errno;
  }
  if (!failed) return 0;
  errno = why ? why : EIO;
  plot_discard(p);
  return -1;
}

/* The run ---------------------------------------------------------------- */

static long long count_segments(const int *state, long long n) {
  long long runs = n > 0;
  for (long long t = 1; t < n; ++t) runs += state[t] != state[t - 1];
  return runs;
}

/* The orvanet command compiles this file too, with ORVANET_DEMO_MAIN set to
 * the name it calls the demo by. */
#ifndef ORVANET_DEMO_MAIN
#define ORVANET_DEMO_MAIN main
#endif
int ORVANET_DEMO_MAIN(int argc, char **argv) {
  const struct options o = parse_options(argc, argv);
  const long long n = o.positions;
  const int K = o.states;
  const size_t nk = (size_t)n * (size_t)K;

  struct plot_file plot;
  if (plot_open(&plot, o.plot) != 0) {
    fprintf(stderr, "%s: cannot write the plot to %s: %s\n", program, o.plot, strerror(errno));
    return 1;
  }

  double *level = malloc(sizeof *level * (size_t)K);
  double *init = malloc(sizeof *init * (size_t)K);
  double *pi = malloc(sizeof *pi * (size_t)K * (size_t)K);
  double *signal = malloc(sizeof *signal * (size_t)n);
  int *truth = malloc(sizeof *truth * (size_t)n);
  int *decoded = malloc(sizeof *decoded * (size_t)n);
  double *emis = malloc(sizeof *emis * nk);
  double *f = malloc(sizeof *f * nk);
  double *tau = malloc(sizeof *tau * nk);
  double *g = malloc(sizeof *g * nk);
  int status = 1;
  if (!level || !init || !pi || !signal || !truth || !decoded || !emis || !f || !tau || !g) {
    fprintf(stderr, "%s: not enough memory for %lld positions and %d states\n", program, n, K);
    goto done;
  }

  /* The chain: levels spread evenly, a uniform start, stay with STAY and
   * otherwise move to one of the other states with equal probability. */
  for (int j = 0; j < K; ++j) {
    level[j] = K == 1 ? 0.5 * (LEVEL_LO + LEVEL_HI)
                      : LEVEL_LO + (LEVEL_HI - LEVEL_LO) * (double)j / (double)(K - 1);
    init[j] = 1.0 / (double)K;
  }
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) /* Pi[i][j] at i + j*K */
      pi[i + (size_t)j * (size_t)K] = K == 1 ? 1.0 : (i == j ? STAY : (1.0 - STAY) / (double)(K - 1));

  double t0 = now_ms();
  struct normal_source gen = {o.seed, 0, 0.0};
  int x = (int)(uniform(&gen.state) * (double)K);
  for (long long t = 0; t < n; ++t) {
    if (t > 0 && K > 1 && uniform(&gen.state) >= STAY) {
      int other = (int)(uniform(&gen.state) * (double)(K - 1));
      x = other >= x ? other + 1 : other;
    }
    truth[t] = x;
    signal[t] = level[x] + NOISE_SD * normal(&gen);
  }

  /* Emission likelihoods: the normal density of the signal around each level. */
  double t1 = now_ms();
  const double norm = 1.0 / (NOISE_SD * sqrt(2.0 * 3.14159265358979323846));
  for (int j = 0; j < K; ++j)
    for (long long t = 0; t < n; ++t) {
      const double z = (signal[t] - level[j]) / NOISE_SD;
      emis[(size_t)t + (size_t)j * (size_t)n] = norm * exp(-0.5 * z * z);
    }

  /* The library reports nothing, not even a failed allocation (it then
   * leaves its outputs untouched), so the outputs start as NaN and are
   * checked afterwards. */
  for (size_t i = 0; i < nk; ++i) f[i] = tau[i] = g[i] = NAN;
  const int32_t n32 = (int32_t)n, k32 = K;

  double t2 = now_ms();
  Forward(emis, init, pi, &n32, &k32, f);
  double t3 = now_ms();
  Backward(f, pi, &n32, &k32, tau, g);
  double t4 = now_ms();
  if (isnan(f[nk - 1]) || isnan(tau[0])) {
    fprintf(stderr, "%s: the library could not obtain its working storage\n", program);
    goto done;
  }

  /* Log-likelihood: the log of each row's normaliser, row 0 from Init,
   * later rows from the one-step predictions G, each summed in ascending j. */
  double row0 = 0.0;
  for (int j = 0; j < K; ++j) row0 += init[j] * emis[(size_t)j * (size_t)n];
  double loglik = log(row0);
  for (long long t = 1; t < n; ++t) {
    double c = 0.0;
    for (int j = 0; j < K; ++j) {
      const size_t at = (size_t)t + (size_t)j * (size_t)n;
      c += g[at] * emis[at];
    }
    loglik += log(c);
  }

  /* Decoding: the most probable smoothed state (the lowest on a tie). */
  long long hits = 0;
  for (long long t = 0; t < n; ++t) {
    int best = 0;
    for (int j = 1; j < K; ++j)
      if (tau[(size_t)t + (size_t)j * (size_t)n] > tau[(size_t)t + (size_t)best * (size_t)n]) best = j;
    decoded[t] = best;
    hits += best == truth[t];
  }
  double t5 = now_ms();

  if (write_plot(&plot, n, K, signal, truth, decoded, tau, level) != 0) {
    fprintf(stderr, "%s: cannot write the plot to %s: %s\n", program, o.plot, strerror(errno));
    goto done;
  }
  double t6 = now_ms();

  printf("%s: %lld positions, %d states, seed %llu\n", program, n, K, (unsigned long long)o.seed);
  printf("  model: levels");
  for (int j = 0; j < K && j < 8; ++j) printf(" %+.2f", level[j]);
  if (K > 8) printf(" ...");
  printf(", noise sd %.2f, stay %.3f\n", NOISE_SD, K == 1 ? 1.0 : STAY);
  printf("  log-likelihood       %.4f\n", loglik);
  printf("  decoded correctly    %.4f%% of positions (%lld of %lld)\n", 100.0 * (double)hits / (double)n,
         hits, n);
  printf("  segments             %lld found, %lld true\n", count_segments(decoded, n),
         count_segments(truth, n));
  printf("  time                 simulate %.1f ms, emissions %.1f ms, Forward %.1f ms, "
         "Backward %.1f ms, decode %.1f ms, plot %.1f ms\n",
         t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4, t6 - t5);
  printf("  plot                 %s (first %lld positions)\n", o.plot,
         n < PLOT_POSITIONS ? n : (long long)PLOT_POSITIONS);
  status = 0;

done:
  if (status != 0) plot_discard(&plot);
  free(level);
  free(init);
  free(pi);
  free(signal);
  free(truth);
  free(decoded);
  free(emis);
  free(f);
  free(tau);
  free(g);
  return status;
}
