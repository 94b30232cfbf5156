"""Nanoseconds per position of one Baum-Welch iteration (E-step and M-step)
of a Gaussian chain with full covariance matrices at d = 8, Orvanet against
pomegranate (Debian's python3-pomegranate, 0.14.8, its
MultivariateGaussianDistribution), on the same simulated data and from the
same parameters, at K = 2, 3 and 5.

    python3 bench/covariance_vs_pomegranate.py [--n N] [--d D] [--k K ...] [--repeat R]

What each figure times (the best of R runs):
- "orvanet EM": one iteration inside orvanet_fit (family "full"), as the
  difference between fits of 4 and 0 iterations (tolerance 0), divided by 4;
- "orvanet pieces": orvanet_estep then orvanet_mstep called from Python;
- "pomegranate EM": HiddenMarkovModel.summarize then from_summaries (one
  E-step and one M-step).
The two libraries' log-likelihoods of the data under the same parameters
are compared once per K (their relative difference is printed).

Both run on one thread (the E-steps of one sequence are one thread's work
in both). The package is the installed one when Python finds it, else the
source folder with ORVANET_LIBRARY and ORVANET_MODELS_LIBRARY naming the
libraries. Not part of the tests.
"""
import argparse
import os
import sys
import time

import numpy as np

try:
    import orvanet
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings",
                                    "python"))
    import orvanet
from orvanet import _em


def chain(k, d, seed=1):
    """K states whose means lie 1.5 apart on every feature, each with its own
    correlated covariance, staying with probability 0.9."""
    rng = np.random.default_rng(seed)
    m = orvanet.GaussianHMM(k, covariance_type="full")
    m.startprob_ = np.full(k, 1.0 / k)
    pi = np.full((k, k), 0.1 / (k - 1)) if k > 1 else np.ones((1, 1))
    np.fill_diagonal(pi, 0.9 if k > 1 else 1.0)
    m.transmat_ = pi
    m.means_ = 1.5 * np.arange(k, dtype=float)[:, None] + rng.normal(0, 0.1, (k, d))
    covs = []
    for _ in range(k):
        a = rng.normal(0, 1, (d, d))
        covs.append(a @ a.T / d + 0.5 * np.eye(d))
    m.covars_ = np.array(covs)
    return m


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def pomegranate_model(model):
    from pomegranate import HiddenMarkovModel, MultivariateGaussianDistribution
    dists = [MultivariateGaussianDistribution(mu, c) for mu, c in zip(model.means_, model.covars_)]
    names = [f"s{k:03d}" for k in range(model.n_components)]
    return HiddenMarkovModel.from_matrix(model.transmat_, dists, model.startprob_,
                                         state_names=names, merge="None")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=10**5, help="positions (default 10^5)")
    parser.add_argument("--d", type=int, default=8, help="features (default 8)")
    parser.add_argument("--k", type=int, nargs="+", default=[2, 3, 5], help="states")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure, best kept")
    args = parser.parse_args()
    try:
        import pomegranate
        peer = f"pomegranate {pomegranate.__version__}"
    except ImportError as exc:
        pomegranate, peer = None, f"no pomegranate ({exc})"
    print(f"n = {args.n}, d = {args.d}, covariance full; best of {args.repeat}; {peer}")
    print(f"{'K':>3} {'orvanet EM':>11} {'orvanet pieces':>15} {'pomegr. EM':>11} "
          f"{'pomegr. / orvanet':>18}   (ns per position)")
    ns = 1e9 / args.n
    for k in args.k:
        model = chain(k, args.d)
        x, _ = model.sample(args.n, random_state=2)
        c_model = model._model()
        floor = _em.default_var_floor(x, args.d)
        pieces = best_of(args.repeat, lambda: _em.mstep(c_model, _em.estep(c_model, x), floor))
        iterations = 4
        fits = [best_of(args.repeat, lambda: _em.fit(20, k, args.d, x, n_iter=m, tol=0.0))
                for m in (0, iterations)]
        em = (fits[1] - fits[0]) / iterations
        row = f"{k:>3} {em * ns:11.1f} {pieces * ns:15.1f}"
        if pomegranate is not None:
            peer_model = pomegranate_model(model)
            agree = abs(peer_model.log_probability(x) - model.score(x)) / abs(model.score(x))

            def peer_em():
                peer_model.summarize([x])
                peer_model.from_summaries()

            peer_em_time = best_of(args.repeat, peer_em)
            row += (f" {peer_em_time * ns:11.1f} {peer_em_time / em:18.1f}   "
                    f"(log-likelihoods differ by {agree:.1e} relative)")
        print(row, flush=True)


if __name__ == "__main__":
    main()
