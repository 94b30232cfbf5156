"""Every core on one fit, side by side in one run: Orvanet's EM iteration over
64 sequences of 10^5 positions at K = 8 on 1, 2, 4 and 8 threads against
pomegranate's (Debian's python3-pomegranate 0.14.8) with n_jobs = 1 and 4 on
the same data; one 10^7-position sequence at K = 3 and K = 10 on 1 and 4
threads; the peak memory and the fixed cost of the 10^7-position fit.

    /usr/bin/python3 bench/threads_side_by_side.py BUILD [--iters I] [--repeat R] [--n-long N]

BUILD is a build folder configured with -DORVANET_BUILD_BENCH=ON and built
(this script builds nothing); its bench/ holds orvanet-threads-bench,
orvanet-long-threads-bench and orvanet-long-fit-bench, which are run in turn
and whose rows are gathered into one table.

Contents: run (one program, its output), rows (the table rows of a
program's output), pomegranate_iteration (pomegranate's time per EM
iteration on the given sequences), main.

The same data: orvanet-threads-bench draws the 64 sequences and writes
them, as it fits them, to a temporary file of native doubles; pomegranate
reads that file, so both fit the very same values. pomegranate starts from
the chain the data were drawn from and Orvanet from its own start (seed 1):
the figures are times per iteration (Orvanet: a fit of I iterations less
one of none, over I; pomegranate: its fit's own duration of each of its I
iterations, the least; the best of R), which do not depend on where a fit
starts. The
machine's load average is printed first: on a shared machine the figures
move with it. A benchmark, not a test: it prints and never fails on a time.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

N_SEQ, LENGTH, K_MANY = 64, 10**5, 8


def run(program, *args):
    """The standard output of one program of BUILD/bench (exits if it fails)."""
    done = subprocess.run([program, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{program} failed ({done.returncode}):\n{done.stderr}")
    return done.stdout


def rows(output, width):
    """The lines of a program's table: those of `width` fields that begin
    with a number."""
    out = []
    for line in output.splitlines():
        fields = line.split()
        if len(fields) == width and fields[0].isdigit():
            out.append(fields)
    return out


def pomegranate_iteration(sequences, k, iters, repeat, n_jobs):
    """Seconds per Baum-Welch iteration of pomegranate's fit, from the chain
    the data come from (means 2 apart, unit variance, staying with 0.95)."""
    from pomegranate import HiddenMarkovModel, NormalDistribution

    pi = np.full((k, k), 0.05 / (k - 1))
    np.fill_diagonal(pi, 0.95)

    from pomegranate.callbacks import Callback

    class Durations(Callback):
        """The duration of each iteration (an E-step and an M-step) that
        pomegranate's own clock gives its epochs."""

        def __init__(self):
            super().__init__()
            self.seconds = []

        def on_epoch_end(self, logs):
            self.seconds.append(logs["duration"])

    best = float("inf")
    for _ in range(repeat):
        model = HiddenMarkovModel.from_matrix(
            pi, [NormalDistribution(2.0 * i, 1.0) for i in range(k)], np.full(k, 1.0 / k),
            state_names=[f"s{i:03d}" for i in range(k)], merge="None")
        durations = Durations()
        # min_iterations keeps every one of the iterations.
        model.fit(sequences, max_iterations=iters, min_iterations=iters, stop_threshold=0.0, verbose=False,
                  n_jobs=n_jobs, callbacks=[durations])
        best = min([best] + durations.seconds)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="a build folder with ORVANET_BUILD_BENCH=ON, built")
    parser.add_argument("--iters", type=int, default=4, help="EM iterations per timed fit (default 4)")
    parser.add_argument("--repeat", type=int, default=2, help="runs per figure, best kept (default 2)")
    parser.add_argument("--n-long", type=int, default=10**7, help="positions of the long sequence")
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench")
    programs = {p: os.path.join(bench, p) for p in
                ("orvanet-threads-bench", "orvanet-long-threads-bench", "orvanet-long-fit-bench")}
    for path in programs.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"{path}: not built (configure with -DORVANET_BUILD_BENCH=ON and build)")
    import pomegranate

    load = os.getloadavg()
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores; "
          f"{args.iters} iterations per timed fit, best of {args.repeat}; pomegranate {pomegranate.__version__}")

    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "sequences.f64")
        many = rows(run(programs["orvanet-threads-bench"], N_SEQ, LENGTH, K_MANY, args.iters, args.repeat, data),
                    5)
        x = np.fromfile(data, dtype=np.float64)
    if x.size != N_SEQ * LENGTH:
        sys.exit(f"the data file holds {x.size} values, not {N_SEQ * LENGTH}")
    sequences = [x[s * LENGTH:(s + 1) * LENGTH] for s in range(N_SEQ)]
    peer = {j: pomegranate_iteration(sequences, K_MANY, args.iters, args.repeat, j) for j in (1, 4)}
    del sequences, x
    long_rows = rows(run(programs["orvanet-long-threads-bench"], "--threads=1,4", args.n_long, args.iters, 3, 10), 8)
    memory = rows(run(programs["orvanet-long-fit-bench"], args.n_long, args.iters, 3, 10), 10)

    print(f"\n{N_SEQ} sequences of {LENGTH} positions, K = {K_MANY} (Gaussian), the same data for both")
    print(f"{'library':<12} {'threads':>7} {'s/iteration':>12} {'speed-up':>9} {'pomegr./orvanet':>16} {'same bits':>10}")
    orvanet = {int(r[0]): float(r[1]) for r in many}
    for r in many:
        t = int(r[0])
        print(f"{'orvanet':<12} {t:>7} {float(r[1]):>12.4f} {r[3]:>9} {'':>16} {r[4]:>10}")
    for j, s in peer.items():
        ratio = f"{s / orvanet[j]:.2f}x" if j in orvanet else "-"
        print(f"{'pomegranate':<12} {j:>7} {s:>12.4f} {peer[1] / s:>8.2f}x {ratio:>16} {'-':>10}")

    print(f"\none sequence of {args.n_long} positions (Gaussian): the steady EM iteration")
    print(f"{'K':>3} {'threads':>7} {'s/iteration':>12} {'speed-up':>9} {'recursions s':>13} {'bound':>7}  hash")
    for r in long_rows:
        print(f"{r[0]:>3} {r[1]:>7} {float(r[2]):>12.3f} {r[3]:>9} {float(r[4]):>13.3f} {r[6]:>7}  {r[7]}")

    print(f"\none sequence of {args.n_long} positions, one thread: the fit's peak memory above the data, and its "
          "fixed cost\n(a fit with no M-step less one steady iteration)")
    print(f"{'K':>3} {'peak MB':>9} {'B/position':>10} {'s/iteration':>12} {'fixed s':>8} {'fixed/iter':>10} "
          f"{'init s':>7}")
    for r in memory:
        print(f"{r[0]:>3} {r[1]:>9} {r[2]:>10} {float(r[4]):>12.3f} {float(r[5]):>8.3f} {r[6]:>10} {r[7]:>7}")


if __name__ == "__main__":
    main()
