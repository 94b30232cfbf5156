"""Smoothing and fitting on a Dask cluster of two worker processes on
127.0.0.1: the bits of one process for any batching, failures of the data
raised on the client naming the sequence, and a worker killed in the middle
of a fit costing time, not bits.

Every test, and the cluster's start, is bounded in time (SIGALRM); the
cluster is closed at the end of the module whatever happens.
"""
import contextlib
import logging
import os
import signal
import threading

import numpy as np
import pytest

distributed = pytest.importorskip(
    "distributed", reason="Dask's distributed scheduler (python3-distributed) is not "
    "importable: the tests on a cluster are skipped")
db = pytest.importorskip("dask.bag", reason="dask.bag (python3-dask) is not importable")

import orvanet  # noqa: E402
from conftest import known, assert_same_bits, random_chain  # noqa: E402
from orvanet import _distributed, _em  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
SECONDS = 60  # the most that a test, or the cluster's start, may take


@contextlib.contextmanager
def deadline(seconds, what):
    def expire(signum, frame):
        raise TimeoutError(f"{what} took more than {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(autouse=True)
def bounded_in_time():
    with deadline(SECONDS, "the test"):
        yield


def _orvanet_file():
    import orvanet as package
    return package.__file__


@pytest.fixture(scope="module")
def client():
    """A LocalCluster of two single-threaded worker processes. The workers
    inherit the environment: PYTHONPATH is made to lead to the package under
    test, which they must import (checked)."""
    parent = os.path.dirname(os.path.dirname(orvanet.__file__))
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PYTHONPATH", os.pathsep.join(
            [parent] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
        cluster = None
        try:
            with deadline(SECONDS, "starting the cluster"):
                cluster = distributed.LocalCluster(
                    n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address=None, silence_logs=logging.ERROR)
                c = distributed.Client(cluster, timeout="30s")
                c.wait_for_workers(2, timeout=30)
                files = set(c.run(_orvanet_file).values())
            assert files == {orvanet.__file__}, (
                f"the workers import orvanet from {files}, not {orvanet.__file__}")
            with c:
                yield c
        finally:
            if cluster is not None:
                cluster.close(timeout=30)


# --- batching --------------------------------------------------------------

@pytest.mark.parametrize("lengths, threads, batch_positions, expected", [
    ([5, 5, 5, 5], 1, 10, [(0, 2), (2, 4)]),
    ([5, 5, 5, 5, 1], 1, 10, [(0, 2), (2, 4), (4, 5)]),
    ([30, 1, 1, 30], 1, 10, [(0, 1), (1, 4)]),      # a long sequence closes a batch alone
    ([3, 4], 1, 1, [(0, 1), (1, 2)]),               # one sequence per batch
    ([3, 4], 1, 10**9, [(0, 2)]),                   # one batch
    # By default 4 batches per thread, of 2**16 to 2**20 positions.
    ([1000] * 1000, 2, None, [(s, s + 125) for s in range(0, 1000, 125)]),
    ([1000] * 100, 2, None, [(0, 66), (66, 100)]),
    ([10**5] * 100, 1, None, [(s, s + 11) for s in range(0, 99, 11)] + [(99, 100)]),
    ([10**6] * 3, 1, None, [(0, 1), (1, 2), (2, 3)]),
])
def test_batches_are_runs_of_consecutive_sequences(lengths, threads, batch_positions, expected):
    assert _distributed.batch_bounds(lengths, threads, batch_positions) == expected


# --- smoothing -------------------------------------------------------------

def _sequences(k, lengths, seed, zeros=False):
    chains = [random_chain(n, k, seed + s, zeros) for s, n in enumerate(lengths)]
    _, init, pi = random_chain(1, k, seed - 1, zeros)
    return [c[0] for c in chains], init, pi


def assert_same_results(actual, expected):
    assert len(actual) == len(expected)
    for s, (a, e) in enumerate(zip(actual, expected)):
        for field in ("filtered", "predicted", "smoothed", "normalisers"):
            assert_same_bits(getattr(a, field), getattr(e, field), f"[{s}].{field}")
        assert_same_bits(a.loglik, e.loglik, f"[{s}].loglik")


SMOOTH_CASES = [
    # (K, lengths, structural zeros, batch_positions, method)
    (3, [1, 2, 500, 3000, 7, 1200], False, 1, "fast"),
    (3, [1, 2, 500, 3000, 7, 1200], False, 700, "plain"),
    (6, [40] * 30 + [2500], True, None, "fast"),
    (2, [900, 900, 900], False, 10**9, "fast"),
]


@pytest.mark.parametrize("case", SMOOTH_CASES)
def test_smoothing_on_the_cluster_gives_the_bits_of_one_process(client, case):
    k, lengths, zeros, batch_positions, method = case
    emis, init, pi = _sequences(k, lengths, 10 + k, zeros)
    expected = orvanet.smooth_many(emis, init, pi, method=method)
    actual = orvanet.smooth_many(emis, init, pi, client=client, method=method,
                                 batch_positions=batch_positions)
    assert_same_results(actual, expected)


def test_a_bag_is_smoothed_where_it_lies(client):
    emis, init, pi = _sequences(4, [300, 1, 2000, 50, 700, 9, 1500], 40)
    expected = orvanet.smooth_many(emis, init, pi)
    bag = db.from_sequence(emis, npartitions=3)
    smoothed = orvanet.smooth_many(bag, init, pi)
    assert smoothed.npartitions == 3
    assert_same_results(smoothed.compute(), expected)
    # Reduced on the workers: only the log-likelihoods come back.
    logliks = smoothed.map(lambda r: r.loglik).compute()
    assert_same_bits(np.array(logliks), np.array([r.loglik for r in expected]), "logliks")


# --- fitting ---------------------------------------------------------------

PI3 = [[0.90, 0.05, 0.05], [0.10, 0.85, 0.05], [0.05, 0.15, 0.80]]
PI2 = [[0.95, 0.05], [0.10, 0.90]]
FIT_CASES = {
    "gaussian": (known(orvanet.GaussianHMM, startprob_=[0.5, 0.3, 0.2], transmat_=PI3, means_=[-2.0, 0.5, 3.0],
                                     covars_=[0.5, 1.0, 0.25]), {}),
    "gaussian 2-D": (known(orvanet.GaussianHMM, startprob_=[0.5, 0.5], transmat_=PI2, means_=[[0.0, 5.0], [2.0, -1.0]],
                                         covars_=[[1.0, 0.5], [0.3, 2.0]]), {}),
    "poisson": (known(orvanet.PoissonHMM, startprob_=[0.5, 0.5], transmat_=PI2, lambdas_=[2.0, 9.0]), {}),
    "categorical": (known(orvanet.CategoricalHMM, startprob_=[0.5, 0.5], transmat_=[[0.9, 0.1], [0.2, 0.8]],
                                           emissionprob_=[[0.8, 0.15, 0.05], [0.05, 0.15, 0.8]]),
                    {"n_features": 4}),
}
FITTED = ("startprob_", "transmat_", "means_", "covars_", "lambdas_", "emissionprob_",
          "loglik_history_")
LENGTHS = [700, 1, 1200, 30, 2000, 450, 2, 600]


def _sample(truth, lengths, seed):
    return np.concatenate([truth.sample(n, random_state=seed + s)[0] for s, n in enumerate(lengths)])


def assert_same_fit(actual, expected):
    for name in FITTED:
        if getattr(expected, name, None) is not None:
            assert_same_bits(getattr(actual, name), getattr(expected, name), name)
    assert_same_bits(actual.loglik_, expected.loglik_, "loglik_")
    assert (actual.converged_, actual.n_iter_) == (expected.converged_, expected.n_iter_)


@pytest.mark.parametrize("name", list(FIT_CASES))
def test_fits_on_the_cluster_give_the_bits_of_one_process(client, name):
    truth, options = FIT_CASES[name]
    x = _sample(truth, LENGTHS, 7)

    def model():
        return type(truth)(truth.n_components, n_init=2, n_iter=8, tol=1e-9, random_state=11, **options)

    expected = model().fit(x, LENGTHS)
    for batch_positions in (1, 1500, None):  # a task per sequence, a few, one
        actual = model().fit(x, LENGTHS, client=client, batch_positions=batch_positions)
        assert_same_fit(actual, expected)
    for n_jobs in (2, 3, 8):  # the library's threads give the cluster's bits too
        assert_same_fit(model().fit(x, LENGTHS, n_jobs=n_jobs), expected)


def test_a_fit_with_the_chains_options_on_the_cluster_gives_the_bits_of_one_process(client):
    truth, _ = FIT_CASES["gaussian 2-D"]
    x = _sample(truth, LENGTHS, 6)

    def model():
        return orvanet.GaussianHMM(2, n_init=2, n_iter=8, tol=0.0, random_state=4,
                                   start="stationary", stickiness=3.0)

    expected = model().fit(x, LENGTHS)
    assert_same_fit(model().fit(x, LENGTHS, client=client, batch_positions=1500), expected)
    assert_same_bits(model().fit(x, LENGTHS, client=client).loglik_history_,
                     expected.loglik_history_)


def test_a_fit_with_gaps_on_the_cluster_gives_the_bits_of_one_process(client):
    truth, _ = FIT_CASES["gaussian 2-D"]
    x = _sample(truth, LENGTHS, 5)
    x[np.random.default_rng(0).random(x.shape) < 0.1] = np.nan  # some 10 % of the values
    x[700] = [0.5, np.nan]  # the sequence of one observation keeps a value

    def model():
        return orvanet.GaussianHMM(2, n_init=2, n_iter=8, tol=0.0, random_state=4)

    expected = model().fit(x, LENGTHS)
    assert expected.n_missing_ == int(np.isnan(x).sum())
    for batch_positions in (1, None):
        actual = model().fit(x, LENGTHS, client=client, batch_positions=batch_positions)
        assert_same_fit(actual, expected)
        assert actual.n_missing_ == expected.n_missing_


def test_a_worker_killed_during_a_fit_costs_time_not_bits(client, monkeypatch):
    truth, _ = FIT_CASES["gaussian"]
    lengths = [50_000] * 48
    x = _sample(truth, lengths, 3)

    def model():
        return orvanet.GaussianHMM(3, n_iter=5, tol=0.0, random_state=2)

    expected = model().fit(x, lengths)
    victim = next(iter(client.run(os.getpid).values()))
    killed = threading.Event()

    def kill():
        os.kill(victim, signal.SIGKILL)
        killed.set()

    timer = threading.Timer(0.04, kill)
    calls = []
    esteps = _distributed.ShippedSequences.esteps

    def esteps_then_kill(self, model):
        # In the third E-step, once its tasks are under way (each worker has
        # some 0.2 s of work), the worker process is killed. The batches it
        # held go with it; its nanny starts a new one.
        calls.append(None)
        if len(calls) == 3:
            timer.start()
        return esteps(self, model)

    monkeypatch.setattr(_distributed.ShippedSequences, "esteps", esteps_then_kill)
    actual = model().fit(x, lengths, client=client, batch_positions=100_000)
    timer.cancel()
    assert killed.is_set(), "the worker was not killed while the fit ran"
    assert_same_fit(actual, expected)
    client.wait_for_workers(2, timeout=30)
    assert victim not in client.run(os.getpid).values()


# --- failures ----------------------------------------------------------------

def _with_zero_row(emis, s, t):
    out = [e.copy() for e in emis]
    out[s][t] = 0.0
    return out


EMIS, INIT, PI = _sequences(3, [50, 80, 1, 60, 40, 90], 70)


def _fit_from_an_impossible_start(client, monkeypatch):
    """A Poisson fit whose start has every rate 0: the first sequence with a
    count above 0 (sequence 3, at its position 2) cannot be, and its E-step
    fails on a worker."""
    lengths = [500, 500, 500, 500]
    x = np.zeros(2000)
    x[1502] = 4.0

    def start(family, K, dim, data, seed, restart):
        return _em.Model(family, K, dim, [0.5, 0.5], PI2, [0.0, 0.0])

    monkeypatch.setattr(_em, "init_model", start)
    orvanet.PoissonHMM(2).fit(x, lengths, client=client)


FAILURES = [
    # (id, call(client, monkeypatch), exception, message)
    ("malformed sequence, refused before anything is sent",
     lambda c, mp: orvanet.smooth_many(EMIS[:3] + [np.ones((5, 2))], INIT, PI, client=c),
     ValueError, r"^emis_list\[3\]: found shape \(5, 2\), K = 2 states, which disagrees"),
    ("zero normaliser on a worker",
     lambda c, mp: orvanet.smooth_many(_with_zero_row(EMIS, 4, 2), INIT, PI, client=c,
                                       batch_positions=100),
     orvanet.ZeroNormaliserError, r"^emis_list\[4\]: the normaliser at position 2 is zero"),
    ("malformed item of a bag, found where it lies",
     lambda c, mp: orvanet.smooth_many(db.from_sequence(EMIS[:3] + [np.ones((5, 2))],
                                                        npartitions=2), INIT, PI).compute(),
     ValueError, r"^emis_list\.partitions\[1\]\[1\]: found shape \(5, 2\), K = 2 states"),
    ("zero normaliser in a bag",
     lambda c, mp: orvanet.smooth_many(db.from_sequence(_with_zero_row(EMIS, 4, 2),
                                                        npartitions=3), INIT, PI).compute(),
     orvanet.ZeroNormaliserError,
     r"^emis_list\.partitions\[2\]\[0\]: the normaliser at position 2 is zero"),
    ("fit: zero normaliser on a worker", _fit_from_an_impossible_start,
     orvanet.ZeroNormaliserError,
     r"^X\[1502\] \(observation 2 of sequence 3, X\[1500:2000\]\): found 4.0, which is "
     r"impossible .* cannot come from the model that the fit had reached"),
    ("fit: a bad count, refused before anything is sent",
     lambda c, mp: orvanet.PoissonHMM(2).fit([1, 2, 3, -1, 5, 6], [3, 3], client=c),
     ValueError, r"^X\[3\]: found -1.0; .* \(in sequence 1, X\[3:6\]\)$"),
    ("client that is not one", lambda c, mp: orvanet.smooth_many(EMIS, INIT, PI, client="tcp://x"),
     TypeError, r"^client: found str; expected None or a distributed.Client"),
    ("threads with a client", lambda c, mp: orvanet.smooth_many(EMIS, INIT, PI, 4, client=c),
     ValueError, r"^threads: found 4; on a client's workers"),
    ("a bag with a client",
     lambda c, mp: orvanet.smooth_many(db.from_sequence(EMIS), INIT, PI, client=c),
     ValueError, r"^client: given with a dask.bag.Bag"),
    ("a sequence missing whole",
     lambda c, mp: orvanet.PoissonHMM(2).fit([1, 2, np.nan, np.nan, 5, 6], [2, 2, 2], client=c),
     ValueError, r"^sequence 1 \(X\[2:4\]\): every observation is missing \(NaN\)"),
    ("n_jobs with a client",
     lambda c, mp: orvanet.PoissonHMM(2).fit([1, 2, 3, 4], [2, 2], client=c, n_jobs=2),
     ValueError, r"^n_jobs: found 2 with a client; the E-steps then run on the workers"),
    ("batch_positions without a client",
     lambda c, mp: orvanet.PoissonHMM(2).fit([1, 2, 3], batch_positions=10),
     ValueError, r"^batch_positions: found 10 with client=None"),
    ("batch_positions 0",
     lambda c, mp: orvanet.smooth_many(EMIS, INIT, PI, client=c, batch_positions=0),
     ValueError, r"^batch_positions: found 0; expected an integer from 1"),
    ("progress not a bool",
     lambda c, mp: orvanet.smooth_many(EMIS, INIT, PI, client=c, progress=1),
     TypeError, r"^progress: found 1; expected True or False"),
]


@pytest.mark.parametrize("case", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_are_raised_on_the_client_by_name(client, monkeypatch, case):
    _, call, exc, pattern = case
    with pytest.raises(exc, match=pattern):
        call(client, monkeypatch)


def test_a_failure_on_a_worker_is_the_error_of_one_process(client):
    emis = _with_zero_row(EMIS, 4, 2)
    with pytest.raises(orvanet.ZeroNormaliserError) as here:
        orvanet.smooth_many(emis, INIT, PI)
    with pytest.raises(orvanet.ZeroNormaliserError) as there:
        orvanet.smooth_many(emis, INIT, PI, client=client)
    assert str(there.value) == str(here.value) and there.value.position == here.value.position


# --- progress ----------------------------------------------------------------

def test_progress_shows_dasks_bar(client, capsys):
    orvanet.smooth_many(EMIS, INIT, PI, client=client, progress=True)
    assert "100% Completed" in capsys.readouterr().out
    truth, _ = FIT_CASES["poisson"]
    orvanet.PoissonHMM(2, n_iter=2).fit(_sample(truth, [300, 300], 1), [300, 300], client=client,
                                        progress=True)
    assert capsys.readouterr().out.count("100% Completed") >= 3  # a bar per E-step
