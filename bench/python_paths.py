"""Nanoseconds per position of forward + backward through the fast path (the
models library's row-major functions: Mats over the binding's own arrays,
building blocks) and the plain path (the entry points Forward and Backward),
and of smooth() with and without its log-likelihood, at K = 2 and K = 10.

    python3 bench/python_paths.py [--n N] [--repeat R]

The package is the installed one when Python finds it (pip install
bindings/python); otherwise the source folder, with the libraries named by
ORVANET_LIBRARY and ORVANET_MODELS_LIBRARY (e.g. build/liborvanet.so and
build/models/liborvanet_models.so).

Each figure is the best of R runs of the public functions, so it includes the
binding's checks, its result arrays and the page faults of obtaining them. The two paths'
results are compared bit for bit once per K.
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


def chain(n, k, seed=1):
    rng = np.random.default_rng(seed)
    emis = rng.uniform(0.05, 1.0, (n, k))
    pi = rng.uniform(0.05, 1.0, (k, k))
    pi /= pi.sum(axis=1, keepdims=True)
    init = np.full(k, 1.0 / k)
    return emis, init, pi


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def forward_backward(emis, init, pi, method):
    f = orvanet.forward(emis, init, pi, method=method)
    return orvanet.backward(f, pi, method=method)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=10**6, help="positions (default 10^6)")
    parser.add_argument("--k", type=int, nargs="+", default=[2, 10], help="states (default 2 10)")
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure, best kept")
    args = parser.parse_args()
    print(f"libraries: {orvanet.library_path()}, {orvanet.models_library_path()}; "
          f"n = {args.n}; best of {args.repeat}")
    print(f"{'K':>3} {'path':<28} {'ns/position':>12}")
    import warnings
    warnings.simplefilter("ignore", orvanet.ProbabilityWarning)  # rounding of the rows
    for k in args.k:
        emis, init, pi = chain(args.n, k)
        fast = forward_backward(emis, init, pi, "fast")
        plain = forward_backward(emis, init, pi, "plain")
        for a, b in zip(fast, plain):
            assert np.array_equal(a.view(np.int64), b.view(np.int64)), "paths differ"
        # Hold no result between runs: each run then obtains fresh pages, as a
        # caller that keeps nothing else alive sees it.
        del fast, plain
        figures = {}
        for method in orvanet.METHODS:
            figures[method] = best_of(args.repeat, lambda: forward_backward(emis, init, pi, method))
            print(f"{k:>3} {method + ' forward+backward':<28} {figures[method] / args.n * 1e9:12.1f}")
        smooth = best_of(args.repeat, lambda: orvanet.smooth(emis, init, pi))
        print(f"{k:>3} {'fast smooth()':<28} {smooth / args.n * 1e9:12.1f}")
        loglik = best_of(args.repeat, lambda: orvanet.smooth(emis, init, pi).loglik)
        print(f"{k:>3} {'fast smooth().loglik':<28} {loglik / args.n * 1e9:12.1f}")
        print(f"{k:>3} {'smooth().loglik / smooth()':<28} {loglik / smooth:12.2f}")
        print(f"{k:>3} {'plain / fast':<28} {figures['plain'] / figures['fast']:12.2f}")


if __name__ == "__main__":
    main()
