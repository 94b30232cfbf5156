/*
 * orvanet.h - normalised forward filtering and backward smoothing of a
 * discrete hidden Markov chain, reproducible bit for bit.
 *
 * Contents
 *   1. Conventions: the two matrix forms, dimensions, arithmetic
 *   2. Marshalling: VectToMat, MatToVect
 *   3. Forward family: Forward, NormaliseF0, CalculF0, sumFPi, Normalise, CalculF
 *   4. Backward family: Backward, CalculTauN, sumFPi2, CalculG, CalculSommeTau, CalculTau
 *
 * 1. Conventions
 *
 * A chain has K hidden states observed at n positions. The quantities are
 *   Emis[t][j]  likelihood of the observation at position t under state j (n x K)
 *   Init[j]     probability of state j at position 0, before any observation (K)
 *   Pi[i][j]    probability of moving from state i to state j (K x K)
 *   F[t][j]     P(state j at t | observations 0..t), the filtered probabilities (n x K)
 *   G[t][j]     P(state j at t | observations 0..t-1), the one-step predictions,
 *               for t >= 1; row 0 is set to +0.0 when n >= 2 (n x K)
 *   Tau[t][j]   P(state j at t | observations 0..n-1), the smoothed probabilities;
 *               its last row equals the last row of F (n x K)
 *
 * Two matrix forms cross this interface:
 *   - a "Vect": a flat column-major array of nrow * ncol doubles owned by the
 *     caller; element (i, j) lies at index i + j * nrow. The entry points
 *     Forward and Backward take every matrix in this form (R's .C convention:
 *     every argument by address, dimensions as addresses of 32-bit integers).
 *   - a "Mat" (double **): an array of nrow row addresses, row i holding ncol
 *     doubles; element [i][j] is entry j of row i. A Mat carries no
 *     dimensions. The twelve building blocks work on Mats and take their
 *     dimensions by value.
 *
 * Dimensions are signed 32-bit integers. K <= 0 makes every function that
 * takes K read and write nothing. A sum over an empty range (start >= end)
 * is +0.0 and reads nothing. Nothing is validated and nothing is reported:
 * the caller guarantees sizes and layouts. Zero normalisers are not guarded;
 * IEEE infinities and NaNs propagate.
 *
 * Arithmetic: every sum is a running total that starts at +0.0 and adds its
 * terms one at a time in ascending index order; every product and quotient
 * is rounded to double by itself (no fused multiply-add, no wider precision)
 * in the caller's rounding mode, which the library never changes. Results
 * are therefore the same bits on every CPU, compiler and instruction-set
 * path, with one exception, the payload of a computed NaN:
 *   - copies (the conversions, the write-back of the entry points' inputs,
 *     the last row of Tau, a G left alone when n = 1) move 64-bit patterns
 *     unchanged, signalling NaNs included;
 *   - whether a computed value is a NaN is the same everywhere;
 *   - a computed NaN whose NaN operands all descend from input NaNs of one
 *     payload, with no invalid operation (0 * inf, inf - inf, 0/0, inf/inf)
 *     on the way, carries that payload and sign, quieted (the quiet bit
 *     set), on every path: R's NA, 0x7FF00000000007A2, comes out as
 *     0x7FF80000000007A2, which R still reads as NA;
 *   - not promised: which payload a result carries when NaNs of two
 *     payloads meet in one operation (two input NaNs, or an input NaN and a
 *     NaN made by an invalid operation). x86 keeps the first operand's, and
 *     the compiler may swap the operands of a product or a sum, so the AVX2
 *     and portable paths, compilers and optimisation levels may differ; nor
 *     the bits of a NaN made by an invalid operation alone (0xFFF8000000000000
 *     on x86, 0x7FF8000000000000 on aarch64).
 *
 * Storage: only Forward and Backward allocate (malloc), and they release
 * everything before returning. No function keeps state between calls; all
 * are re-entrant. Calls running at the same time must not write a matrix
 * that another call reads or writes; note that Forward and Backward write
 * every matrix argument back, their inputs included.
 */
#ifndef ORVANET_H
#define ORVANET_H

#include <stdint.h>

#if defined(ORVANET_BUILDING) && defined(__GNUC__)
#define ORVANET_API __attribute__((visibility("default")))
#else
#define ORVANET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 2. Marshalling ---------------------------------------------------------- */

/*
 * VectToMat: copies the column-major nrow x ncol array `vect` into the rows
 * of `mat`: mat[i][j] = vect[i + j * nrow], as a bit pattern.
 * Note the order: columns before rows.
 * @pre  nrow <= 0 or ncol <= 0, or `vect` holds nrow * ncol doubles and `mat`
 *       holds nrow row addresses of at least ncol doubles each.
 * Reads vect and the row addresses; writes entries 0..ncol-1 of each row.
 * nrow <= 0 or ncol <= 0: reads and writes nothing (not even row addresses).
 */
ORVANET_API void VectToMat(const double *vect, double **mat, int32_t ncol, int32_t nrow);

/*
 * MatToVect: the reverse copy, vect[i + j * nrow] = mat[i][j], as a bit
 * pattern. Columns before rows. Same preconditions and early exits as
 * VectToMat. Reads the rows of `mat`; writes elements 0..nrow*ncol-1 of vect.
 */
ORVANET_API void MatToVect(double *const *mat, double *vect, int32_t ncol, int32_t nrow);

/* 3. Forward family ------------------------------------------------------- */

/*
 * Forward: filtered probabilities F of the chain (Emis, Init, Pi).
 * All matrices are column-major Vects: Emis and F are n x K, Pi is K x K.
 * @pre  *n >= 1 and *K >= 1; Emis and F hold n*K doubles, Pi K*K, Init K;
 *       Emis, Pi and F are writable and distinct.
 * Writes F (its incoming content has no effect). Emis and Pi are copied in
 * and written back with the bits they held. Init, n and K are only read.
 * *K <= 0 or *n <= 0: returns at once, touching nothing.
 * If working storage cannot be obtained, returns without writing any array.
 */
ORVANET_API void Forward(double *Emis, const double *Init, double *Pi,
                         const int32_t *n, const int32_t *K, double *F);

/*
 * NormaliseF0: the normaliser of row 0, the running total over i = 0..K-1 of
 * Init[i] * Emis[0][i]. Reads Init and row 0 of Emis. K <= 0: +0.0.
 */
ORVANET_API double NormaliseF0(const double *Init, double **Emis, int32_t K);

/*
 * CalculF0: row 0 of F, F[0][i] = (Init[i] * Emis[0][i]) / NormaliseF0(...).
 * Reads Init and row 0 of Emis; writes row 0 of F only. K <= 0: nothing.
 */
ORVANET_API void CalculF0(const double *Init, double **Emis, double **F, int32_t K);

/*
 * sumFPi: one prediction, the running total over i = start..end-1 of
 * Pi[i][j] * F[t][i]. Column j of Pi comes before row t of F.
 * @pre  start >= end, or 0 <= start < end <= K, 0 <= j < K, 0 <= t < n.
 * start >= end: +0.0, reads nothing.
 */
ORVANET_API double sumFPi(double **Pi, double **F, int32_t start, int32_t end,
                          int32_t j, int32_t t);

/*
 * Normalise: the normaliser of row t >= 1 of F, the running total over
 * j = 0..K-1 of sumFPi(Pi, F, 0, K, j, t-1) * Emis[t][j].
 * Reads all of Pi, row t of Emis and row t-1 of F. K <= 0: +0.0.
 * @pre  1 <= t <= n-1.
 */
ORVANET_API double Normalise(double **Pi, double **Emis, double **F, int32_t K, int32_t t);

/*
 * CalculF: rows 1..n-1 of F, in ascending order, each from the row before:
 * F[t][j] = (sumFPi(Pi, F, 0, K, j, t-1) * Emis[t][j]) / Normalise(Pi, Emis, F, K, t).
 * Reads row 0 of F (filled by CalculF0) and never writes it.
 * n <= 1 or K <= 0: reads and writes nothing.
 */
ORVANET_API void CalculF(double **Pi, double **Emis, double **F, int32_t K, int32_t n);

/* 4. Backward family ------------------------------------------------------ */

/*
 * Backward: smoothed probabilities Tau and one-step predictions G from the
 * filtered probabilities F and Pi. Column-major Vects: F, Tau and G are
 * n x K, Pi is K x K.
 * @pre  *n >= 1 and *K >= 1; F, Tau and G hold n*K doubles, Pi K*K; all
 *       four are writable.
 * Writes Tau in full (its incoming content has no effect) and G (for n = 1,
 * G keeps the bits it held). F and Pi are copied in and written back with
 * the bits they held. All four are copied in before any computation and
 * written back in the order F, Pi, Tau, G, so an array passed as both F and
 * Tau (or F and G) ends holding Tau (or G), computed from the incoming F.
 * *K <= 0 or *n <= 0: returns at once, touching nothing.
 * If working storage cannot be obtained, returns without writing any array.
 */
ORVANET_API void Backward(double *F, double *Pi, const int32_t *n, const int32_t *K,
                          double *Tau, double *G);

/*
 * CalculTauN: copies row n-1 of F into row n-1 of Tau, bit for bit.
 * n comes before K. K <= 0: nothing. @pre n >= 1 when K >= 1.
 */
ORVANET_API void CalculTauN(double **F, int32_t n, int32_t K, double **Tau);

/*
 * sumFPi2: the same sum as sumFPi, with the same bits, in the backward family.
 */
ORVANET_API double sumFPi2(double **Pi, double **F, int32_t start, int32_t end,
                           int32_t j, int32_t t);

/*
 * CalculG: G[t+1][j] = sumFPi2(Pi, F, 0, K, j, t) for t = 0..n-2, and
 * G[0][j] = +0.0. K comes before n. Reads all of Pi and rows 0..n-2 of F.
 * n <= 1 or K <= 0: reads and writes nothing (G keeps its row 0 too).
 */
ORVANET_API void CalculG(double **Pi, double **F, int32_t K, int32_t n, double **G);

/*
 * CalculSommeTau: the backward sum of from-state j at position t, the
 * running total over i = start..end-1 of (Pi[j][i] * Tau[t][i]) / G[t][i]:
 * the product first, then the quotient. A term whose product and divisor
 * are both zero (of either sign) is a state that cannot be occupied at t;
 * it counts as +0.0 instead of 0/0. Every other term follows IEEE rules.
 * Tau comes before G here.
 * @pre  start >= end, or 0 <= start < end <= K, 0 <= j < K, 0 <= t < n.
 * start >= end: +0.0, reads nothing.
 */
ORVANET_API double CalculSommeTau(double **Pi, double **Tau, double **G, int32_t start,
                                  int32_t end, int32_t j, int32_t t);

/*
 * CalculTau: fills G with CalculG, then rows n-2 down to 0 of Tau:
 * Tau[t][j] = CalculSommeTau(Pi, Tau, G, 0, K, j, t+1) * F[t][j].
 * K before n; G before Tau. Row n-1 of Tau must already hold its value
 * (CalculTauN); it is read, never written. Reads all of Pi and rows 0..n-2
 * of F. n <= 1: only CalculG runs (which then does nothing). K <= 0: nothing.
 */
ORVANET_API void CalculTau(double **Pi, double **F, int32_t K, int32_t n, double **G,
                           double **Tau);

#ifdef __cplusplus
}
#endif

#endif /* ORVANET_H */
