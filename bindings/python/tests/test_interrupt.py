"""Ctrl-C and progress: a long fit, smoothing or decoding stops on SIGINT with
KeyboardInterrupt and leaves the model as it was, on one thread and with
the sequences on the library's threads (n_jobs); fit(progress=True) shows
the restarts, iterations and log-likelihoods; the callback changes no bit.

Contents: the child script and its modes (a subprocess that gets SIGINT),
the progress lines (a pipe, a terminal), an exception of the display, the
fit with and without the callback.

The signals go to child processes only, so that a fault here cannot stop
the test run; every wait on a child is bounded and a child that outlives it
is killed and reported.
"""
import io
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import orvanet
from orvanet import _em
from conftest import assert_same_bits

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")

BOUND = 60.0  # seconds a child may take in all; far above what any mode needs

CHILD = textwrap.dedent(r'''
    import os, signal, sys, threading, time, traceback
    import numpy as np
    import orvanet

    mode = sys.argv[1]
    # With n_jobs, the data are cut into sequences that the library's threads share.
    n_jobs = int(sys.argv[2]) if len(sys.argv) > 2 else None
    rng = np.random.default_rng(0)
    if mode in ("fit", "fit, a handler of the caller's own"):
        if mode != "fit":
            def handler(signum, frame):
                raise RuntimeError("the caller's handler ran")
            signal.signal(signal.SIGINT, handler)
        x = rng.normal(size=(400_000, 3))
        lengths = None if n_jobs is None else [4000] * 100
        model = orvanet.GaussianHMM(8, n_iter=100_000, tol=0.0, random_state=1)
        try:
            # stderr is a pipe: a line per iteration
            model.fit(x, lengths, progress=True, n_jobs=n_jobs)
        except BaseException as exc:
            inner = traceback.extract_tb(exc.__traceback__)[-1].name
            print(type(exc).__name__, "unchanged" if model.startprob_ is None else "changed", inner,
                  signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
            sys.exit(3)
        print("finished", flush=True)
        sys.exit(0)

    # smooth, predict: the call runs again and again; a thread sends SIGINT
    # once the first call is well under way.
    K, n = 32, 400_000
    pi = np.full((K, K), 0.5 / (K - 1))
    np.fill_diagonal(pi, 0.5)
    if mode == "predict":  # a longer call: Viterbi is cheaper per position
        K, n = 128, 300_000
        pi = np.full((K, K), 0.5 / (K - 1))
        np.fill_diagonal(pi, 0.5)
    model = orvanet.GaussianHMM(K)
    model.startprob_, model.transmat_ = np.full(K, 1.0 / K), pi
    model.means_, model.covars_ = np.arange(K, dtype=float), np.ones(K)
    x = rng.normal(size=n) * 5
    lengths = None if n_jobs is None else [n // 10] * 10
    call = {"smooth": model.smooth, "predict": model.predict}[mode]
    sent = []
    threading.Timer(0.3, lambda: (sent.append(time.monotonic()),
                                  os.kill(os.getpid(), signal.SIGINT))).start()
    try:
        while True:
            call(x, lengths, n_jobs=n_jobs)
    except KeyboardInterrupt as exc:
        inner = traceback.extract_tb(exc.__traceback__)[-1].name
        print("KeyboardInterrupt unchanged", inner,
              signal.getsignal(signal.SIGINT) is signal.default_int_handler,
              f"{time.monotonic() - sent[0]:.3f}", flush=True)
        sys.exit(3)
''')


def _child(mode, n_jobs=None, **kw):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(orvanet.__file__))] + sys.path))
    extra = [] if n_jobs is None else [str(n_jobs)]
    return subprocess.Popen([sys.executable, "-c", CHILD, mode] + extra, env=env,
                            stdout=subprocess.PIPE, text=True, **kw)


def _wait(child, deadline):
    try:
        out, _ = child.communicate(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"the child was still running after {BOUND} s: SIGINT did not stop it")
    return out


def _first_progress_line(child, deadline):
    """Reads the child's stderr until its first progress line (the fit is
    then inside orvanet_fit)."""
    seen = b""
    while b"iteration 0" not in seen:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([child.stderr], [], [], max(0.0, left))
        if not ready:
            child.kill()
            pytest.fail(f"no progress line from the fit within {BOUND} s; stderr: {seen[-500:]!r}")
        chunk = os.read(child.stderr.fileno(), 4096)
        if not chunk:
            pytest.fail(f"the child ended before its first progress line: {seen[-500:]!r}")
        seen += chunk
    return seen


FIT_MODES = [
    # (mode, exception, the innermost frame of its traceback, whether the
    # default SIGINT handler is in place afterwards)
    ("fit", "KeyboardInterrupt", "check", "True"),
    # The caller's handler ran, and what it raised came out of fit.
    ("fit, a handler of the caller's own", "RuntimeError", "handler", "False"),
]


@pytest.mark.parametrize("n_jobs", [None, 3], ids=["one thread", "n_jobs=3"])
@pytest.mark.parametrize("case", FIT_MODES, ids=[c[0] for c in FIT_MODES])
def test_sigint_stops_a_long_fit(case, n_jobs):
    mode, exception, frame, default_handler = case
    deadline = time.monotonic() + BOUND
    child = _child(mode, n_jobs, stderr=subprocess.PIPE)
    _first_progress_line(child, deadline)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out = _wait(child, deadline)
    latency = time.monotonic() - sent
    print(f"{mode}: exited {latency:.3f} s after SIGINT")
    assert child.returncode == 3, out
    # The exception, the model as before the fit, raised where the call
    # returned (not after the fit ran to its end), the handler put back.
    assert out.split() == [exception, "unchanged", frame, default_handler], out


@pytest.mark.parametrize("n_jobs", [None, 3], ids=["one thread", "n_jobs=3"])
@pytest.mark.parametrize("mode", ["smooth", "predict"])
def test_sigint_stops_a_long_smoothing_or_decoding_inside_the_call(mode, n_jobs):
    child = _child(mode, n_jobs, stderr=subprocess.PIPE)
    out = _wait(child, time.monotonic() + BOUND)
    assert child.returncode == 3, (out, child.stderr.read())
    words = out.split()
    print(f"{mode}: KeyboardInterrupt {words[-1]} s after SIGINT")
    # Raised where the monitored call returned: the call stopped.
    assert words[:4] == ["KeyboardInterrupt", "unchanged", "check", "True"], out


# --- the progress display --------------------------------------------------

LINE = re.compile(r"^orvanet fit: restart (\d+) of (\d+), iteration (\d+), log-likelihood (\S+)$")


@pytest.mark.parametrize("n_jobs", [None, 2])
def test_progress_lines_follow_the_fit(capfd, n_jobs):
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.normal(0.0, 1.0, 300), rng.normal(3.0, 1.0, 300)])
    model = orvanet.GaussianHMM(2, n_init=3, n_iter=20, random_state=4).fit(
        x, [200, 400], progress=True, n_jobs=n_jobs)
    out, err = capfd.readouterr()
    assert out == ""
    lines = [LINE.match(line) for line in err.splitlines()]
    assert lines and all(lines), err
    runs = {}
    for m in lines:
        assert m.group(2) == "3"
        runs.setdefault(int(m.group(1)), []).append((int(m.group(3)), float(m.group(4))))
    assert sorted(runs) == [1, 2, 3]
    for run in runs.values():  # every iteration once, in order
        assert [i for i, _ in run] == list(range(len(run)))
    # The kept restart's lines are its history (the last may be rescored
    # after the states are put in order).
    kept = [r for r in runs.values() if len(r) == model.loglik_history_.size and
            [v for _, v in r][:-1] == model.loglik_history_[:-1].tolist()]
    assert kept, (runs, model.loglik_history_)


def test_progress_on_a_terminal_is_one_line_rewritten():
    import pty
    master, slave = pty.openpty()
    script = ("import numpy as np, orvanet; x = np.random.default_rng(2).normal(size=2000); "
              "orvanet.PoissonHMM(2, n_iter=8, tol=0.0, random_state=1).fit(np.round(np.abs(x) * 3), "
              "progress=True)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(orvanet.__file__))] + sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stderr=slave,
                             stdout=subprocess.DEVNULL)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1.0)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            seen += chunk
        elif child.poll() is not None:
            break
    os.close(master)
    child.wait(timeout=BOUND)
    assert child.returncode == 0, seen
    text = seen.decode()
    updates = [u for u in text.replace("\r\n", "\n").split("\r") if u.strip()]
    assert text.count("\n") == 1 and text.endswith("\n"), text  # one line, ended once
    assert len(updates) >= 9 and all(u.startswith("orvanet fit: restart 1 of 1") for u in updates)
    assert "iteration 8, log-likelihood" in updates[-1]


class _FullDisk(io.TextIOBase):
    def write(self, text):
        raise OSError(28, "No space left on device")


def test_an_exception_of_the_display_stops_the_fit_and_is_raised(monkeypatch):
    x = np.random.default_rng(3).normal(size=500)
    model = orvanet.GaussianHMM(2, random_state=1).fit(x)
    before = (model.means_.copy(), model.loglik_)
    monkeypatch.setattr(sys, "stderr", _FullDisk())
    with pytest.raises(OSError, match="No space left on device"):
        model.fit(x * 2.0, progress=True)
    assert_same_bits(model.means_, before[0]) and model.loglik_ == before[1]


# --- the callback changes no bit ----------------------------------------------

CASES = [
    ("gaussian, 2 sequences, 3 restarts", orvanet.GaussianHMM, _em.GAUSSIAN,
     lambda rng: np.concatenate([rng.normal(0.0, 1.0, 3000), rng.normal(2.5, 0.7, 3000)]),
     [2500, 3500], 3),
    ("poisson, 70000 positions (several blocks)", orvanet.PoissonHMM, _em.POISSON,
     lambda rng: np.concatenate([rng.poisson(2.0, 35000), rng.poisson(6.0, 35000)]).astype(float),
     None, 2),
    ("categorical", orvanet.CategoricalHMM, _em.CATEGORICAL,
     lambda rng: rng.integers(0, 4, 5000).astype(float), None, 2),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_the_callback_changes_no_bit_of_the_fit(case, capfd):
    _, cls, family, data, lengths, n_init = case
    x = data(np.random.default_rng(6))
    lens = np.array([x.size] if lengths is None else lengths, dtype=np.int32)
    dim = 1 if family != _em.CATEGORICAL else int(x.max()) + 1
    # _em.fit passes no callback.
    plain, history, converged = _em.fit(family, 2, dim, x, lens, n_init=n_init, n_iter=25,
                                        tol=1e-10, seed=9)
    for progress, n_jobs in ((False, None), (True, None), (True, 3)):
        model = cls(2, n_init=n_init, n_iter=25, tol=1e-10, random_state=9).fit(
            x, lengths, progress=progress, n_jobs=n_jobs)
        assert_same_bits(model.startprob_, plain.init, "init")
        assert_same_bits(model.transmat_, plain.pi, "pi")
        assert_same_bits(np.ravel(model._flat_params()), plain.params, "params")
        assert_same_bits(model.loglik_history_, history, "history")
        assert model.converged_ == converged
    capfd.readouterr()
