"""Nanoseconds per position of one Baum-Welch iteration (E-step and M-step)
and one Viterbi decoding of a Gaussian chain, Orvanet against pomegranate
(Debian's python3-pomegranate, 0.14.8), on the same simulated data and from
the same parameters, at K = 2, 3, 10 and 32; with one smooth() of the same
data for scale.

    python3 bench/models_vs_pomegranate.py [--n N] [--k K ...] [--repeat R]

What each figure times (the best of R runs):
- "orvanet EM": one iteration inside orvanet_fit (the E-step: emission
  likelihoods, smoothing, the statistics; then the M-step), as the difference
  between fits of 4 and 0 iterations (tolerance 0), divided by 4;
- "orvanet pieces": orvanet_estep then orvanet_mstep called from Python, as
  a distributed fit runs them (each E-step obtains its own working storage);
- "orvanet smooth()": orvanet.smooth on the emission likelihoods of the same
  model (computed once, outside the timing);
- "orvanet Viterbi": GaussianHMM.predict, method "viterbi" (log-densities and
  the decoding);
- "pomegranate EM": HiddenMarkovModel.summarize then from_summaries (one
  E-step and one M-step, which is also what fit(max_iterations=0) does);
- "pomegranate Viterbi": HiddenMarkovModel.predict(x, algorithm="viterbi").

The two Viterbi paths are compared once per K (the share of positions where
they agree is printed; they differ only where two paths tie to rounding).

Both libraries run on one thread. The C allocator is told to keep the
memory it frees (glibc's mallopt), so that every figure counts the work and
not the page faults of fresh memory, which depend on what ran before (a
caller whose arrays always come fresh pays some 15 ns per position and
state on top, the same for every figure). The package is the installed one when
Python finds it, else the source folder with ORVANET_LIBRARY and
ORVANET_MODELS_LIBRARY naming the libraries. Not part of the tests.
"""
import argparse
import ctypes
import ctypes.util
import os
import sys
import time
import warnings

import numpy as np

try:
    import orvanet
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings",
                                    "python"))
    import orvanet
from orvanet import _em


def chain(k, seed=1):
    """A Gaussian chain with K states whose means are 1.5 standard deviations
    apart, staying in a state with probability 0.9."""
    rng = np.random.default_rng(seed)
    pi = np.full((k, k), 0.1 / (k - 1)) if k > 1 else np.ones((1, 1))
    np.fill_diagonal(pi, 0.9 if k > 1 else 1.0)
    means = 1.5 * np.arange(k, dtype=float)
    variances = rng.uniform(0.5, 1.5, k)
    return orvanet.GaussianHMM(init=np.full(k, 1.0 / k), pi=pi, means=means, variances=variances)


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def pomegranate_model(model):
    from pomegranate import HiddenMarkovModel, NormalDistribution
    dists = [NormalDistribution(float(m), float(np.sqrt(v)))
             for m, v in zip(model.means_, model.variances_)]
    # Names that sort as the states do (pomegranate orders its states by name).
    names = [f"s{k:03d}" for k in range(model.n_states)]
    return HiddenMarkovModel.from_matrix(model.pi_, dists, model.init_, state_names=names,
                                         merge="None")


def pomegranate_path(peer_model, x):
    """pomegranate's Viterbi path without its silent start state (its first entry)."""
    return np.asarray(peer_model.predict(x, algorithm="viterbi"))[1:]


def keep_freed_memory():
    """glibc: blocks up to 32 MB (its largest threshold) from the heap, and
    freed memory kept there for reuse."""
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        mallopt = libc.mallopt
        mallopt.argtypes, mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
        m_trim_threshold, m_mmap_threshold = -1, -3
        return bool(mallopt(m_mmap_threshold, 32 * 2**20) and mallopt(m_trim_threshold, 2**31 - 1))
    except (OSError, AttributeError, TypeError):
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=10**5, help="positions (default 10^5)")
    parser.add_argument("--k", type=int, nargs="+", default=[2, 3, 10, 32], help="states")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure, best kept")
    parser.add_argument("--no-pomegranate", action="store_true", help="Orvanet's figures only")
    args = parser.parse_args()
    try:
        if args.no_pomegranate:
            raise ImportError("not asked for")
        import pomegranate
        peer = f"pomegranate {pomegranate.__version__}"
    except ImportError as exc:
        pomegranate, peer = None, f"no pomegranate ({exc})"
    kept = "freed memory kept" if keep_freed_memory() else "allocator as it is"
    print(f"n = {args.n}; best of {args.repeat}; {kept}; {peer}; libraries "
          f"{orvanet.library_path()}, {orvanet.models_library_path()}")
    print(f"{'K':>3} {'orvanet':>9} {'orvanet':>9} {'EM /':>7} {'orvanet':>9} {'pomegr.':>9}"
          f" {'pomegr. /':>10} {'orvanet':>9} {'pomegr.':>9} {'pomegr. /':>10}")
    print(f"{'':>3} {'smooth()':>9} {'EM':>9} {'smooth':>7} {'pieces':>9} {'EM':>9}"
          f" {'orvanet':>10} {'Viterbi':>9} {'Viterbi':>9} {'orvanet':>10}   (ns per position)")
    ns = 1e9 / args.n
    for k in args.k:
        model = chain(k)
        x, _ = model.sample(args.n, seed=2)
        c_model = model._model()
        floor = _em.default_var_floor(x, 1)
        assert floor > 0
        emis = model.emission_likelihoods(x)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", orvanet.ProbabilityWarning)
            smooth = best_of(args.repeat, lambda: orvanet.smooth(emis, c_model.init, c_model.pi))
        pieces = best_of(args.repeat, lambda: _em.mstep(c_model, _em.estep(c_model, x), floor))
        iterations = 4
        fits = [best_of(args.repeat, lambda: _em.fit(_em.GAUSSIAN, k, 1, x, n_iter=m, tol=0.0))
                for m in (0, iterations)]
        em = (fits[1] - fits[0]) / iterations
        decode = best_of(args.repeat, lambda: model.predict(x))
        row = f"{k:>3} {smooth * ns:9.1f} {em * ns:9.1f} {em / smooth:7.2f} {pieces * ns:9.1f}"
        if pomegranate is not None:
            peer_model = pomegranate_model(model)
            sequence = [x]

            def peer_em():
                peer_model.summarize(sequence)
                peer_model.from_summaries()

            peer_em_time = best_of(args.repeat, peer_em)
            peer_model = pomegranate_model(model)
            peer_decode = best_of(args.repeat, lambda: peer_model.predict(x, algorithm="viterbi"))
            agree = np.mean(pomegranate_path(peer_model, x) == model.predict(x))
            row += (f" {peer_em_time * ns:9.1f} {peer_em_time / em:10.1f} {decode * ns:9.1f}"
                    f" {peer_decode * ns:9.1f} {peer_decode / decode:10.1f}   "
                    f"(paths agree at {agree:.4%} of positions)")
        else:
            row += f" {'-':>9} {'-':>10} {decode * ns:9.1f} {'-':>9} {'-':>10}"
        print(row, flush=True)


if __name__ == "__main__":
    main()
