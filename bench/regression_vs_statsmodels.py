"""An EM iteration of a Markov-switching regression (K = 2, p = 4
regressors; then with q = 2 transition covariates) in orvanet against
statsmodels' MarkovRegression on the same data: seconds per iteration.

Contents: simulate, per_iteration_orvanet, per_iteration_statsmodels, main.

orvanet: a fit of one start with n_iter M-steps (tol 0), its time over its
E-steps. statsmodels: with one matrix its EM step (``_em_iteration``, what
``fit(em_iter=...)`` runs); with exog_tvtp it has no EM step, so the time
of one iteration of its optimiser (``fit(em_iter=0)``'s time over its
gradient evaluations, each a step of BFGS with its numerical gradient) and
of one log-likelihood evaluation are shown.

Usage: python3 bench/regression_vs_statsmodels.py [n] (default 2000).
"""
import sys
import time
import warnings

import numpy as np

import orvanet


def simulate(n, q, seed=0):
    rng = np.random.default_rng(seed)
    X = np.c_[np.ones(n), rng.normal(size=(n, 3))]
    Z = np.c_[np.ones(n), rng.normal(size=(n, q - 1))] if q else None
    s = (np.arange(n) // 50) % 2
    coef = np.array([[0.0, 1.0, 0.5, -0.5], [3.0, -1.0, 0.5, 0.2]])
    y = np.einsum("tp,tp->t", X, coef[s]) + rng.normal(size=n)
    return y, X, Z


def best_of(reps, f):
    times = []
    for _ in range(reps):
        a = time.perf_counter()
        f()
        times.append(time.perf_counter() - a)
    return min(times)


def per_iteration_orvanet(y, X, Z, iters=20):
    def run():
        orvanet.GaussianHMM(2, n_init=1, n_iter=iters, tol=0.0, random_state=0).fit(
            y, exog=X, exog_tvtp=Z)
    # The fit also computes the standard errors once; subtract one fit of no
    # M-step (a start, an E-step and the standard errors).
    def base():
        orvanet.GaussianHMM(2, n_init=1, n_iter=0, tol=0.0, random_state=0).fit(
            y, exog=X, exog_tvtp=Z)
    return (best_of(3, run) - best_of(3, base)) / iters


def per_iteration_statsmodels(y, X, Z):
    import statsmodels.api as sm
    mod = sm.tsa.MarkovRegression(y, 2, trend="n", exog=X, exog_tvtp=Z, switching_variance=True)
    params = mod.start_params
    if Z is None:
        iters = 20

        def run():
            p = params
            for _ in range(iters):
                p = mod._em_iteration(p)[1]
        return best_of(3, run) / iters, "EM step"
    res = None

    def fit():
        nonlocal res
        res = mod.fit(em_iter=0, disp=False, cov_type="none")
    t = best_of(3, fit)
    it = res.mle_retvals.get("gcalls") or 1
    ll = best_of(3, lambda: [mod.loglike(res.params) for _ in range(20)]) / 20
    return t / it, f"optimiser step ({it} gradients; one loglike {1e3 * ll:.2f} ms)"


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    warnings.simplefilter("ignore")
    print(f"n = {n}, K = 2, p = 4 regressors")
    for q in (0, 2):
        y, X, Z = simulate(n, q)
        ours = per_iteration_orvanet(y, X, Z)
        try:
            theirs, what = per_iteration_statsmodels(y, X, Z)
        except ImportError:
            theirs, what = float("nan"), "statsmodels not importable"
        print(f"q = {q}: orvanet {1e3 * ours:8.3f} ms per EM iteration; statsmodels "
              f"{1e3 * theirs:8.3f} ms per {what}; ratio {theirs / ours:6.1f}")


if __name__ == "__main__":
    main()
