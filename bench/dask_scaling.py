"""Throughput of smoothing and fitting on a Dask cluster of 1, 2, 4 and 8
single-threaded worker processes on this machine (sequences per second and
positions per second), against the same work in this process.

    python3 bench/dask_scaling.py [--sequences S] [--length N] [--k K]
                                  [--workers W ...] [--repeat R]
                                  [--mmap-threshold BYTES]

Default batch: 2,000 sequences of 10^4 positions at K = 8. For each number
of workers, a LocalCluster on 127.0.0.1 is started and these are timed:

  smooth, list   smooth_many(emis_list, init, pi, client=client): the
                 likelihoods sent from here, the SmoothResults (filtered,
                 predicted, smoothed, normalisers) brought back here, in
                 calls of --chunk sequences each (the results of one call
                 dropped before the next, so that 3 x 8 bytes x positions x K
                 of results never have to fit here at once);
  smooth, bag    smooth_many(bag, init, pi) over a bag whose sequences were
                 made and persisted on the workers, reduced there to the sum
                 of the log-likelihoods: the data never come to this process;
  fit, ship      sending a Gaussian fit's sequences to the workers (once per fit);
  fit, E-step    one iteration of a fit on the client: the model sent once
                 to each worker, the E-steps of all sequences there, their
                 statistics added here in sequence order (what each
                 iteration of fit(..., client=client) does before its M-step).

The row "here" is the same work in this process, on one thread: smooth_many
without a client, and the iteration through orvanet_estep_many; each row of
workers is followed by its speed-up against the first row of workers and
against "here" (the bag's figure also includes the log-likelihoods, which
"here" does not compute). Each figure is the best of R runs. The machine's
load average is printed with each row, as other jobs may share its cores.

The workers run in the environment that Dask's nanny gives them, which sets
MALLOC_TRIM_THRESHOLD_: that turns glibc's adaptive mmap threshold off, so
every array above 128 KiB (a sequence's filtered probabilities, say) is
fresh pages from the kernel, zeroed and faulted in. --mmap-threshold BYTES
also sets MALLOC_MMAP_THRESHOLD_ there, so that such arrays reuse the memory
freed before them.

The package is the installed one when Python finds it, else the source
folder with ORVANET_LIBRARY and ORVANET_MODELS_LIBRARY; the workers are
given the same package through PYTHONPATH.
"""
import argparse
import logging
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
from orvanet import _distributed, _em


def chain(k):
    pi = np.full((k, k), 0.05 / max(1, k - 1))
    np.fill_diagonal(pi, 0.95 if k > 1 else 1.0)
    return np.full(k, 1.0 / k), pi


def make_emis(seed, n, k):
    """The likelihoods of one sequence, made from its seed (here or on a worker)."""
    return np.random.default_rng(seed).uniform(0.05, 1.0, (n, k))


def best_of(repeat, fn):
    best, value = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - start)
    return best, value


def estep_iteration(esteps, model, size):
    """One iteration's statistics, added in sequence order as the fit adds them."""
    acc = np.zeros(size)
    for stats in esteps(model):
        _em.stats_add(acc, stats)
    return acc


def gaussian_data(sequences, length, k):
    means = np.arange(k, dtype=float) * 2.0
    init, pi = chain(k)
    truth = orvanet.GaussianHMM(init=init, pi=pi, means=means, variances=np.ones(k))
    x = np.concatenate([truth.sample(length, seed=s)[0] for s in range(sequences)])
    return x.reshape(-1, 1), truth._model()


def load():
    return "%.1f" % os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sequences", type=int, default=2000)
    parser.add_argument("--length", type=int, default=10_000, help="positions per sequence")
    parser.add_argument("--k", type=int, default=8, help="states")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--repeat", type=int, default=2, help="runs per figure, best kept")
    parser.add_argument("--partitions", type=int, default=64, help="partitions of the bag")
    parser.add_argument("--mmap-threshold", type=int, default=0,
                        help="MALLOC_MMAP_THRESHOLD_ of the workers (default: not set)")
    parser.add_argument("--chunk", type=int, default=250,
                        help="sequences per call of smooth_many on a list")
    args = parser.parse_args()
    import dask
    import dask.bag as db
    import distributed

    s, n, k = args.sequences, args.length, args.k
    positions = s * n
    init, pi = chain(k)
    emis = [make_emis(seed, n, k) for seed in range(s)]
    x, model = gaussian_data(s, n, k)
    lengths = np.full(s, n, dtype=np.int32)
    size = _em.stats_size(model.family, model.K, model.dim)
    print(f"{s} sequences of {n} positions, K = {k}: {positions:.3g} positions; "
          f"{os.cpu_count()} CPUs; orvanet {orvanet.__version__}")
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    if args.mmap_threshold:
        environ["MALLOC_MMAP_THRESHOLD_"] = str(args.mmap_threshold)
    dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    print("workers' environment: " + ", ".join(f"{k}={v}" for k, v in sorted(environ.items())))

    reference = {}
    def smooth_list(**where):
        for c in range(0, s, args.chunk):
            len(orvanet.smooth_many(emis[c:c + args.chunk], init, pi, **where))

    t, _ = best_of(args.repeat, lambda: smooth_list(threads=1))
    reference["smooth"] = t
    whole = lambda m: _em.estep_many(m, lengths, x)  # noqa: E731
    t, expected_stats = best_of(args.repeat, lambda: estep_iteration(whole, model, size))
    reference["estep"] = t

    header = (f"{'workers':>8} {'load':>9} | {'smooth, list':>22} | {'smooth, bag':>22} | "
              f"{'fit, ship':>9} | {'fit, E-step':>22}")
    print(header)
    print(f"{'':>8} {'':>9} | {'s   seq/s  Mpos/s':>22} | {'s   seq/s  Mpos/s':>22} | "
          f"{'s':>9} | {'s   seq/s  Mpos/s':>22}")

    def cells(t):
        return f"{t:7.3f} {s / t:7.0f} {positions / t / 1e6:6.2f}"

    print(f"{'here':>8} {load():>9} | {cells(reference['smooth'])} | {'':>22} | {'':>9} | "
          f"{cells(reference['estep'])}")
    parent = os.path.dirname(os.path.dirname(os.path.abspath(orvanet.__file__)))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [parent] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    first = {}
    for w in args.workers:
        with distributed.LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address=None,
                                      silence_logs=logging.ERROR) as cluster, \
                distributed.Client(cluster) as client:
            client.wait_for_workers(w)
            before = load()
            t_list, _ = best_of(args.repeat, lambda: smooth_list(client=client))

            bag = db.from_sequence(range(s), npartitions=min(args.partitions, s)).map(
                make_emis, n, k)
            bag = client.persist(bag)
            distributed.wait(bag)
            t_bag, _ = best_of(args.repeat, lambda: orvanet.smooth_many(bag, init, pi).map(
                lambda r: r.loglik).sum().compute())

            shipped = _distributed.ShippedSequences(client, x, lengths)
            start = time.perf_counter()
            shipped._ship()
            t_ship = time.perf_counter() - start
            t_fit, stats = best_of(args.repeat,
                                   lambda: estep_iteration(shipped.esteps, model, size))
            shipped.release()
            assert np.array_equal(stats.view(np.int64), expected_stats.view(np.int64)), \
                "the statistics differ from those of this process"
            del bag
            times = {"list": t_list, "bag": t_bag, "fit": t_fit}
            first = first or times
            print(f"{w:>8} {before + '/' + load():>9} | {cells(t_list)} | {cells(t_bag)} | "
                  f"{t_ship:9.3f} | {cells(t_fit)}")
            here = {"list": reference["smooth"], "bag": reference["smooth"],
                    "fit": reference["estep"]}
            gains = {key: "%.2fx %d, %.2fx here" % (first[key] / times[key], args.workers[0],
                                                      here[key] / times[key]) for key in times}
            print(f"{'speed-up':>8} {'':>9} | {gains['list']:>22} | {gains['bag']:>22} | "
                  f"{'':>9} | {gains['fit']:>22}")
    print(f"load: the 1-minute load average before/after each row; speed-up: against "
          f"{args.workers[0]} worker(s) and against this process")


if __name__ == "__main__":
    main()
