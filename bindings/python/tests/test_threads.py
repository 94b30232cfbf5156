"""The calls over many sequences on the library's threads (n_jobs): the same
bits for every thread count and sequence count, and the same bits as the
one-sequence calls of the library run one sequence at a time; the meaning
of n_jobs and its refusals.

Contents: the models and data (a table of families), the one-sequence
reference (direct library calls), the fit over thread and sequence counts,
smoothing, scores and decoding over them, the failures named on threads,
n_jobs's values and errors.
"""
import ctypes

import numpy as np
import pytest

import orvanet
from orvanet import _checks, _em, _library
from conftest import assert_same_bits, known

PI2 = [[0.9, 0.1], [0.2, 0.8]]
PI3 = [[0.90, 0.05, 0.05], [0.10, 0.85, 0.05], [0.05, 0.15, 0.80]]
FAMILIES = {
    "gaussian 2-D": (known(orvanet.GaussianHMM, startprob_=[0.5, 0.3, 0.2], transmat_=PI3,
                           means_=[[-2.0, 1.0], [0.5, 0.0], [3.0, -1.0]],
                           covars_=[[0.5, 1.0], [1.0, 0.3], [0.25, 2.0]]), {}),
    "poisson": (known(orvanet.PoissonHMM, startprob_=[0.5, 0.5], transmat_=PI2,
                      lambdas_=[2.0, 9.0]), {}),
    "categorical": (known(orvanet.CategoricalHMM, startprob_=[0.5, 0.5], transmat_=PI2,
                          emissionprob_=[[0.7, 0.2, 0.1], [0.1, 0.2, 0.7]]), {"n_features": 3}),
}
JOBS = (1, 2, 3, 8)
# A sample of sequence counts from 1 to 100 (more sequences than threads,
# fewer, as many).
COUNTS = (1, 2, 3, 8, 13, 100)
FITTED = ("startprob_", "transmat_", "means_", "covars_", "lambdas_", "emissionprob_",
          "loglik_history_")


def data(truth, count, seed=0):
    """``count`` sequences of 1 to 60 observations (some of one) drawn from
    ``truth``, end to end, and their lengths."""
    rng = np.random.default_rng(seed + count)
    lengths = rng.integers(1, 61, count)
    if count > 1:
        lengths[rng.integers(0, count)] = 1
    x = np.concatenate([truth.sample(int(n), random_state=seed + s)[0]
                        for s, n in enumerate(lengths)])
    return x, lengths.tolist()


def fitted(name, x, lengths, n_jobs, model_n_jobs=None):
    truth, options = FAMILIES[name]
    model = type(truth)(truth.n_components, n_init=2, n_iter=6, tol=0.0, random_state=3,
                        n_jobs=model_n_jobs, **options)
    return model.fit(x, lengths, n_jobs=n_jobs)


def assert_same_fit(actual, expected):
    for name in FITTED:
        if getattr(expected, name, None) is not None:
            assert_same_bits(getattr(actual, name), getattr(expected, name), name)
    assert_same_bits(actual.loglik_, expected.loglik_, "loglik_")
    assert (actual.converged_, actual.n_iter_) == (expected.converged_, expected.n_iter_)


# --- the reference: the library's one-sequence calls -------------------------

def _p(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def one_sequence(model, x):
    """Smoothing (orvanet_emission_likelihoods with offsets, then
    orvanet_smooth), the loglik of orvanet_estep and Viterbi
    (orvanet_log_likelihoods, then orvanet_viterbi_log) of one sequence."""
    lib = _library.models_library()
    m = model._model()
    c = m.c()
    a = np.ascontiguousarray(x, dtype=np.float64)
    n, k = a.shape[0], m.K
    emis, offsets = np.empty((n, k)), np.empty(n)
    where = ctypes.c_int64(-1)
    assert lib.orvanet_emission_likelihoods(ctypes.byref(c), n, _p(a), _p(emis), _p(offsets),
                                            ctypes.byref(where)) == 0
    f, g, tau, z = np.empty((n, k)), np.empty((n, k)), np.empty((n, k)), np.empty(n)
    assert lib.orvanet_smooth(n, k, _p(emis), _p(m.init), _p(m.pi), _p(f), _p(g), _p(tau), _p(z),
                              None, ctypes.byref(where)) == 0
    logp = np.empty((n, k))
    assert lib.orvanet_log_likelihoods(ctypes.byref(c), n, _p(a), _p(logp),
                                       ctypes.byref(where)) == 0
    log = lib.orvanet_log
    log_init = np.array([log(v) for v in m.init.tolist()])
    log_pi = np.array([log(v) for v in m.pi.ravel().tolist()])
    path, log_prob = np.empty(n, dtype=np.int32), ctypes.c_double()
    assert lib.orvanet_viterbi_log(n, k, _p(logp), _p(log_init), _p(log_pi),
                                   path.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)),
                                   ctypes.byref(log_prob), ctypes.byref(where)) == 0
    return dict(filtered=f, predicted=g, smoothed=tau, normalisers=z, offsets=offsets,
                loglik=float(_em.estep(m, a)[0]), path=path, log_prob=log_prob.value)


def pieces(x, lengths):
    starts = np.concatenate(([0], np.cumsum(lengths)))
    return [x[starts[s]:starts[s + 1]] for s in range(len(lengths))]


# --- fitting ---------------------------------------------------------------------

@pytest.mark.parametrize("name", list(FAMILIES))
def test_a_fit_is_the_same_bits_for_every_thread_and_sequence_count(name):
    truth, _ = FAMILIES[name]
    for count in COUNTS:
        x, lengths = data(truth, count)
        serial = fitted(name, x, lengths, 1)
        model, history, converged = _em.fit(truth._family, truth.n_components, serial._dim(), x,
                                            lengths, n_init=2, n_iter=6, tol=0.0, seed=3)
        assert_same_bits(serial.loglik_history_, history, f"{count} sequences: the C fit")
        assert_same_bits(np.ravel(serial._flat_params()), model.params, f"{count} sequences")
        for n_jobs in JOBS[1:] + (-1,):
            assert_same_fit(fitted(name, x, lengths, n_jobs), serial)
        # The constructor's n_jobs is the default of fit's.
        assert_same_fit(fitted(name, x, lengths, None, model_n_jobs=3), serial)


# --- smoothing, scores, decoding -------------------------------------------------

@pytest.mark.parametrize("name", list(FAMILIES))
def test_the_methods_are_the_bits_of_one_sequence_at_a_time_on_any_threads(name):
    truth, _ = FAMILIES[name]
    for count in COUNTS:
        x, lengths = data(truth, count, seed=50)
        seqs = pieces(x, lengths)
        ref = [one_sequence(truth, s) for s in seqs]
        total = 0.0
        for r in ref:
            total = total + r["loglik"]
        path_total = 0.0
        for r in ref:
            path_total = path_total + r["log_prob"]
        smoothed = np.concatenate([r["smoothed"] for r in ref])
        predicted = np.concatenate([r["predicted"] for r in ref])
        serial_map = truth.decode(x, lengths, algorithm="map", n_jobs=1)
        for n_jobs in JOBS:
            what = f"{count} sequences, n_jobs={n_jobs}"
            results = truth.smooth(x, lengths, n_jobs=n_jobs)
            assert len(results) == count
            for s, (r, e) in enumerate(zip(results, ref)):
                for field in ("filtered", "predicted", "smoothed", "normalisers", "offsets"):
                    assert_same_bits(getattr(r, field), e[field], f"{what}: sequence {s} {field}")
                assert_same_bits(r.loglik, e["loglik"], f"{what}: sequence {s} loglik")
            assert_same_bits(truth.score(x, lengths, n_jobs=n_jobs), total, f"{what}: score")
            log_prob, posteriors = truth.score_samples(x, lengths, n_jobs=n_jobs)
            assert_same_bits(log_prob, total, f"{what}: score_samples")
            assert_same_bits(posteriors, smoothed, f"{what}: posteriors")
            assert_same_bits(truth.predict_proba(x, lengths, n_jobs=n_jobs), smoothed, what)
            log_prob, states = truth.decode(x, lengths, n_jobs=n_jobs)
            assert_same_bits(log_prob, path_total, f"{what}: Viterbi log_prob")
            assert states.tolist() == np.concatenate([r["path"] for r in ref]).tolist(), what
            assert truth.predict(x, lengths, n_jobs=n_jobs).tolist() == states.tolist(), what
            log_prob, states = truth.decode(x, lengths, algorithm="map", n_jobs=n_jobs)
            assert states.tolist() == np.argmax(smoothed, axis=1).tolist(), what
            assert_same_bits(log_prob, serial_map[0], f"{what}: MAP log_prob")
            assert_same_bits(truth.pseudo_residuals(x, lengths, n_jobs=n_jobs),
                             truth._residuals(truth._model(), truth._data(x), predicted), what)
        # One sequence without lengths: a result, not a list of one.
        alone = truth.smooth(seqs[0], n_jobs=8)
        assert_same_bits(alone.smoothed, ref[0]["smoothed"], "one sequence")


def test_the_models_n_jobs_is_the_default_of_every_method():
    truth, _ = FAMILIES["poisson"]
    x, lengths = data(truth, 13)
    model = known(orvanet.PoissonHMM, n_jobs=-1, startprob_=truth.startprob_,
                  transmat_=truth.transmat_, lambdas_=truth.lambdas_)
    assert_same_bits(model.score(x, lengths), truth.score(x, lengths), "score")
    assert_same_bits(model.predict_proba(x, lengths), truth.predict_proba(x, lengths), "proba")
    assert model.predict(x, lengths).tolist() == truth.predict(x, lengths).tolist()
    assert_same_bits(model.aic(x, lengths, n_jobs=2), truth.aic(x, lengths), "aic")
    assert_same_bits(model.bic(x, lengths), truth.bic(x, lengths), "bic")


FAILURES = [
    # (case, the family, the data, the lengths, the error, its message)
    ("a count out of the support", "poisson", [1, 2, 3, 4, -1, 5, 6, 2.5, 8], [2, 2, 3, 2],
     ValueError, r"^X\[4\]: found -1.0; expected a non-negative integer .* "
                 r"\(in sequence 2, X\[4:7\]\)$"),
    ("a symbol out of range", "categorical", [0, 1, 2, 1, 0, 7, 1, 2], [3, 1, 4],
     ValueError, r"^X\[5\]: found 7.0; expected a symbol 0 .. 2 .* \(in sequence 2, X\[4:8\]\)$"),
    ("an impossible symbol", "categorical zero", [0, 0, 1, 0, 2, 2, 0], [2, 3, 2],
     orvanet.ZeroNormaliserError, r"^X\[3\] \(observation 1 of sequence 1, X\[2:5\]\): "
                                  r"found 0.0, which is impossible"),
]


@pytest.mark.parametrize("n_jobs", JOBS)
@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_a_failure_on_threads_names_the_first_sequence_that_fails(case, n_jobs):
    _, name, x, lengths, error, pattern = case
    if name == "categorical zero":  # state 1 cannot emit 0; the chain cannot leave it
        model = known(orvanet.CategoricalHMM, startprob_=[0.5, 0.5], transmat_=[[0.5, 0.5],
                      [0.0, 1.0]], emissionprob_=[[1.0, 0.0, 0.0], [0.0, 0.5, 0.5]])
    else:
        model = FAMILIES[name][0]
    calls = [lambda: model.smooth(x, lengths, n_jobs=n_jobs),
             lambda: model.score(x, lengths, n_jobs=n_jobs),
             lambda: model.decode(x, lengths, n_jobs=n_jobs)]
    for call in calls:
        with pytest.raises(error, match=pattern):
            call()


# --- n_jobs ------------------------------------------------------------------------

def test_n_jobs_counts_as_scikit_learn_does(monkeypatch):
    monkeypatch.setattr(_checks, "usable_cores", lambda: 6)
    # (n_jobs, the library's thread count; 0 is its own count of the cores)
    for n_jobs, threads in ((None, 1), (1, 1), (2, 2), (64, 64), (-1, 0), (-2, 5), (-6, 1),
                            (-100, 1)):
        assert _checks.threads_of(n_jobs) == threads, n_jobs


BAD_N_JOBS = [(0, ValueError), (2**31, ValueError), (-2**31, ValueError), (1.0, TypeError),
              (True, TypeError), ("2", TypeError)]


@pytest.mark.parametrize("value, error", BAD_N_JOBS, ids=[repr(v) for v, _ in BAD_N_JOBS])
def test_n_jobs_is_refused_by_name(value, error):
    truth, _ = FAMILIES["poisson"]
    pattern = r"^n_jobs: found .*; expected None, or a non-zero integer \(1 the calling thread"
    x = [1, 2, 3, 4]
    with pytest.raises(error, match=pattern):
        orvanet.PoissonHMM(2, n_jobs=value)
    with pytest.raises(error, match=pattern):
        orvanet.PoissonHMM(2).set_params(n_jobs=value)
    model = orvanet.PoissonHMM(2, n_iter=3)
    with pytest.raises(error, match=pattern):
        model.fit(x, n_jobs=value)
    assert model.startprob_ is None  # nothing was fitted
    for method in ("smooth", "score", "score_samples", "predict", "predict_proba", "decode",
                   "pseudo_residuals", "aic", "bic"):
        with pytest.raises(error, match=pattern):
            getattr(truth, method)(x, n_jobs=value)


def test_n_jobs_is_a_hyper_parameter():
    model = orvanet.GaussianHMM(2, n_jobs=-1)
    assert model.get_params()["n_jobs"] == -1
    assert repr(model) == "GaussianHMM(n_components=2, n_jobs=-1)"
    assert model.set_params(n_jobs=4).n_jobs == 4
    assert type(model)(**model.get_params()).n_jobs == 4


def test_score_in_shares_of_the_sequences_is_the_same_sum_and_names_the_failure(monkeypatch):
    from orvanet import _models
    truth, _ = FAMILIES["poisson"]
    x, lengths = data(truth, 100)
    whole = truth.score(x, lengths, n_jobs=3)
    size = _em.stats_size(_em.POISSON, 2, 1)
    monkeypatch.setattr(_models, "_SCORE_DOUBLES", 1)  # one sequence at a time
    assert_same_bits(truth.score(x, lengths, n_jobs=3), whole, "one at a time")
    monkeypatch.setattr(_models, "_SCORE_DOUBLES", size * 3)  # three at a time
    assert_same_bits(truth.score(x, lengths, n_jobs=3), whole, "three at a time")
    bad = np.array(x, dtype=float)
    start = int(np.sum(lengths[:50]))
    stop = start + lengths[50]
    bad[stop - 1] = -1.0
    with pytest.raises(ValueError, match=rf"^X\[{stop - 1}\]: found -1.0; .* "
                                         rf"\(in sequence 50, X\[{start}:{stop}\]\)$"):
        truth.score(bad, lengths, n_jobs=3)
