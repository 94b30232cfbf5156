"""One EM iteration of Hamilton's Markov-switching autoregression (K = 2,
order 4, shared AR: 32 tuple states) with the models library
(orvanet_ar_em_step) and with statsmodels' MarkovAutoregression
(its _em_iteration), on the same data: Hamilton's GNP series and a
simulated series of 10,000 values.

Contents: the two timings (the median of repeated iterations from the
same parameters) and the table printed.

Usage: ORVANET_LIBRARY=build/liborvanet.so.1
       ORVANET_MODELS_LIBRARY=build/models/liborvanet_models.so.1
       PYTHONPATH=bindings/python python3 bench/ar_vs_statsmodels.py
"""
import ctypes
import os
import time

import numpy as np

import orvanet
from orvanet import _autoregression as ar


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times))


def main():
    import statsmodels.api as sm

    here = os.path.dirname(os.path.abspath(__file__))
    rgnp = np.genfromtxt(os.path.join(here, "..", "examples", "data", "rgnp.tsv"), names=True,
                         delimiter="\t", dtype=None, encoding="utf-8")["growth"]
    model = orvanet.AutoregressiveHMM(2, order=4, switching_ar=False, n_init=5,
                                      random_state=0).fit(rgnp)
    long_y, _ = model.sample(10000, random_state=1)
    lib = ar._lib()
    print(f"{'data':<22}{'orvanet (ms)':>14}{'statsmodels (ms)':>18}{'ratio':>8}")
    for name, y in (("rgnp (n = 135)", rgnp), ("simulated (n = 10000)", long_y)):
        y = np.ascontiguousarray(y, dtype=float)
        arr = model._fitted()
        out = model._fitted()

        def ours():
            st = lib.orvanet_ar_em_step(ctypes.byref(arr.c), len(y), ar._ptr(y), 1e-8,
                                        ctypes.byref(out.c), None, None)
            assert st == 0

        mod = sm.tsa.MarkovAutoregression(y, k_regimes=2, order=4, switching_ar=False)
        params = np.asarray(model.params_)

        def theirs():
            mod._em_iteration(params)

        repeats = 50 if len(y) < 1000 else 10
        t1, t2 = median_time(ours, repeats), median_time(theirs, repeats)
        print(f"{name:<22}{1e3 * t1:>14.3f}{1e3 * t2:>18.3f}{t2 / t1:>8.1f}")


if __name__ == "__main__":
    main()
