"""Missing observations (NaN) in the models: smoothing, scores and decoding
through gaps against a forward-backward and a Viterbi written here in numpy,
the smoothed probabilities at a gap as the chain's two-sided prediction,
fits with gaps (n_missing_, the same bits on any threads and in pieces),
sampling with a mask, pseudo-residuals at gaps, and every refusal by name.

Contents: the reference (numpy densities with gaps, forward-backward,
Viterbi), the table of gap cases and its tests, fits with gaps, sample's
mask, the failures.
"""
import math

import numpy as np
import pytest

import orvanet
from orvanet import _em
from conftest import assert_same_bits, known

NAN = np.nan
PI2 = [[0.9, 0.1], [0.2, 0.8]]
PI3 = [[0.80, 0.15, 0.05], [0.10, 0.80, 0.10], [0.05, 0.25, 0.70]]
GAUSS1 = dict(startprob_=[0.6, 0.4], transmat_=PI2, means_=[[0.0], [3.0]],
              covars_=[[1.0], [0.5]])
GAUSS2 = dict(startprob_=[0.5, 0.3, 0.2], transmat_=PI3,
              means_=[[-2.0, 1.0], [0.5, 0.0], [3.0, -1.0]],
              covars_=[[0.5, 1.0], [1.0, 0.3], [0.25, 2.0]])
POISSON = dict(startprob_=[0.5, 0.5], transmat_=PI2, lambdas_=[[1.5], [7.0]])
CATEGORICAL = dict(startprob_=[0.7, 0.3], transmat_=PI2,
                   emissionprob_=[[0.7, 0.2, 0.1], [0.1, 0.3, 0.6]])


# --- the reference ----------------------------------------------------------------

def log_densities(model, x):
    """n x K log-likelihoods in numpy, 0 for a wholly missing observation; a
    Gaussian row sums over its observed features only."""
    if isinstance(model, orvanet.GaussianHMM):
        a = np.asarray(x, dtype=float).reshape(len(x), -1)
        m, v = model.means_, model.covars_
        terms = -0.5 * (np.log(2 * np.pi * v)[None] + (a[:, None, :] - m[None]) ** 2 / v[None])
        return np.where(np.isnan(a)[:, None, :], 0.0, terms).sum(axis=2)
    a = np.asarray(x, dtype=float).reshape(-1)
    gap = np.isnan(a)
    c = np.where(gap, 0.0, a)
    if isinstance(model, orvanet.PoissonHMM):
        lam = model.lambdas_.reshape(-1)
        lgamma = np.array([math.lgamma(v + 1.0) for v in c])
        out = c[:, None] * np.log(lam)[None] - lam[None] - lgamma[:, None]
    else:
        out = np.log(model.emissionprob_[:, c.astype(int)].T)
    return np.where(gap[:, None], 0.0, out)


def forward_backward(model, x):
    """Filtered, predicted and smoothed probabilities and the loglik of one
    sequence, scaled forward-backward on likelihoods scaled row by row."""
    logp = log_densities(model, x)
    offsets = logp.max(axis=1)
    e = np.exp(logp - offsets[:, None])
    init, pi = model.startprob_, model.transmat_
    n, k = e.shape
    f, g, z = np.empty((n, k)), np.empty((n, k)), np.empty(n)
    for t in range(n):
        g[t] = init if t == 0 else f[t - 1] @ pi
        u = g[t] * e[t]
        z[t] = u.sum()
        f[t] = u / z[t]
    beta = np.ones((n, k))
    for t in range(n - 2, -1, -1):
        b = pi @ (e[t + 1] * beta[t + 1])
        beta[t] = b / b.sum()
    tau = f * beta
    tau /= tau.sum(axis=1, keepdims=True)
    return dict(filtered=f, predicted=g, smoothed=tau, loglik=float(np.sum(np.log(z) + offsets)),
                emis=e, beta=beta)


def two_sided(model, ref, t):
    """The chain's prediction of the state at t from both sides: the filter
    at t - 1 carried forward, the observations after t carried back."""
    left = model.startprob_ if t == 0 else ref["filtered"][t - 1] @ model.transmat_
    n = ref["emis"].shape[0]
    right = np.ones_like(left) if t == n - 1 else \
        model.transmat_ @ (ref["emis"][t + 1] * ref["beta"][t + 1])
    p = left * right
    return p / p.sum()


def viterbi(model, x):
    logp = log_densities(model, x)
    with np.errstate(divide="ignore"):
        log_init, log_pi = np.log(model.startprob_), np.log(model.transmat_)
    n, k = logp.shape
    delta, back = log_init + logp[0], np.zeros((n, k), dtype=int)
    for t in range(1, n):
        scores = delta[:, None] + log_pi
        back[t] = np.argmax(scores, axis=0)
        delta = scores[back[t], np.arange(k)] + logp[t]
    path = [int(np.argmax(delta))]
    for t in range(n - 1, 0, -1):
        path.append(int(back[t][path[-1]]))
    return path[::-1], float(delta.max())


def pieces(x, lengths):
    starts = np.concatenate(([0], np.cumsum(lengths)))
    return [x[starts[s]:starts[s + 1]] for s in range(len(lengths))]


# --- the table of gap cases ------------------------------------------------------------

def _gaussian_1d():
    x = np.random.default_rng(1).normal(1.5, 1.5, 40)
    x[[0, 7, 20, 21, 22, 23, 24, 39]] = NAN  # both ends, one alone, a run of 5
    return x


def _gaussian_2d():
    x = np.random.default_rng(2).normal(0.0, 2.0, (60, 2))
    x[[3, 10, 11, 40], 0] = NAN  # some rows lose one feature
    x[[5, 30], 1] = NAN
    x[[12, 13, 44, 59], :] = NAN  # some lose both
    return x


def _poisson():
    x = np.random.default_rng(3).poisson(4.0, 50).astype(float)
    x[[0, 1, 9, 10, 11, 12, 30, 49]] = NAN
    return x


def _categorical():
    x = np.random.default_rng(4).integers(0, 3, 45).astype(float)
    x[[2, 14, 15, 16, 17, 18, 19, 20, 44]] = NAN
    return x


GAP_CASES = [
    # (case, class, parameters, data, lengths)
    ("gaussian 1-D: gaps at both ends, alone and a run", orvanet.GaussianHMM, GAUSS1,
     _gaussian_1d, None),
    ("gaussian 1-D: a sequence that starts and one that ends with a gap", orvanet.GaussianHMM,
     GAUSS1, _gaussian_1d, [7, 13, 20]),
    ("gaussian 2-D: rows missing a feature, rows missing whole", orvanet.GaussianHMM, GAUSS2,
     _gaussian_2d, [12, 3, 29, 16]),
    ("poisson: gaps across sequences", orvanet.PoissonHMM, POISSON, _poisson, [11, 3, 36]),
    ("categorical: a run of gaps over a sequence's end", orvanet.CategoricalHMM, CATEGORICAL,
     _categorical, [18, 27]),
]
GAP_IDS = [c[0] for c in GAP_CASES]


@pytest.mark.parametrize("case", GAP_CASES, ids=GAP_IDS)
def test_smoothing_scores_and_decoding_through_gaps_agree_with_numpy(case):
    _, cls, params, make, lengths = case
    model, x = known(cls, **params), make()
    lens = [len(x)] if lengths is None else lengths
    refs = [forward_backward(model, s) for s in pieces(x, lens)]
    results = model.smooth(x, lengths)
    results = [results] if lengths is None else results
    gap_rows = np.isnan(x.reshape(len(x), -1)).all(axis=1)
    for s, (r, ref, seq) in enumerate(zip(results, refs, pieces(x, lens))):
        for field in ("filtered", "predicted", "smoothed"):
            np.testing.assert_allclose(getattr(r, field), ref[field], rtol=1e-10, atol=1e-14,
                                       err_msg=f"sequence {s} {field}")
        assert r.loglik == pytest.approx(ref["loglik"], rel=1e-12)
        # At a gap: smoothed = the two-sided prediction; the filter = the
        # prediction from the left (the gap adds nothing).
        for t in np.flatnonzero(np.isnan(seq.reshape(len(seq), -1)).all(axis=1)):
            np.testing.assert_allclose(r.smoothed[t], two_sided(model, ref, t), rtol=1e-10,
                                       atol=1e-14, err_msg=f"sequence {s}, gap at {t}")
            np.testing.assert_allclose(r.filtered[t], r.predicted[t], rtol=1e-12, atol=1e-15)
    total = sum(ref["loglik"] for ref in refs)
    assert model.score(x, lengths) == pytest.approx(total, rel=1e-12)
    log_prob, posteriors = model.score_samples(x, lengths)
    assert log_prob == model.score(x, lengths)
    np.testing.assert_allclose(posteriors, np.concatenate([r["smoothed"] for r in refs]),
                               rtol=1e-10, atol=1e-14)
    paths = [viterbi(model, s) for s in pieces(x, lens)]
    log_prob, states = model.decode(x, lengths)
    assert states.tolist() == [v for p, _ in paths for v in p]
    assert log_prob == pytest.approx(sum(lp for _, lp in paths), rel=1e-12)
    assert model.predict(x, lengths, algorithm="map").tolist() == \
        np.argmax(posteriors, axis=1).tolist()
    # Pseudo-residuals: NaN at exactly the missing values.
    residuals = model.pseudo_residuals(x, lengths)
    assert np.array_equal(np.isnan(residuals), np.isnan(x.reshape(residuals.shape)))
    # The BIC counts the observations that are not missing whole.
    p = model._n_parameters()
    observed = len(x) - int(gap_rows.sum())
    assert model.bic(x, lengths) == -2.0 * model.score(x, lengths) + p * math.log(observed)


@pytest.mark.parametrize("case", GAP_CASES, ids=GAP_IDS)
def test_a_fit_with_gaps_counts_them_and_is_the_same_bits_on_threads_and_in_pieces(case):
    _, cls, params, make, lengths = case
    truth, x = known(cls, **params), make()
    options = {"n_features": 3} if cls is orvanet.CategoricalHMM else {}
    k = len(params["startprob_"])

    def fit(n_jobs):
        return cls(k, n_init=2, n_iter=15, tol=0.0, random_state=5, **options).fit(
            x, lengths, n_jobs=n_jobs)

    model = fit(1)
    assert model.n_missing_ == int(np.isnan(x).sum())
    assert np.all(np.isfinite(model.loglik_history_))
    assert np.all(np.diff(model.loglik_history_) > -1e-9 * abs(model.loglik_))  # EM climbs
    for n_jobs in (2, 8):
        again = fit(n_jobs)
        for name in ("startprob_", "transmat_", "loglik_history_"):
            assert_same_bits(getattr(again, name), getattr(model, name), f"n_jobs={n_jobs} {name}")
        assert_same_bits(again._flat_params(), model._flat_params(), f"n_jobs={n_jobs}")
    dim = model._dim()
    whole, history, _ = _em.fit_in_pieces(truth._family, k, dim, x, lengths, n_init=2, n_iter=15,
                                          tol=0.0, seed=5)
    assert_same_bits(history, model.loglik_history_, "fit in pieces")
    assert_same_bits(whole.params, np.ravel(model._flat_params()), "fit in pieces")
    # smooth and predict of the fitted model take the same gaps.
    assert len(model.predict(x, lengths)) == len(x)


def test_categorical_fit_takes_its_symbols_from_the_observed_values():
    x = np.array([0, 1, NAN, 4, 1, NAN, 0, 2])
    model = orvanet.CategoricalHMM(2, random_state=0, n_iter=5).fit(x)
    assert model.emissionprob_.shape == (2, 5)
    assert model.n_missing_ == 2


def test_a_feature_missing_whole_is_taken_by_a_fitted_model():
    model = known(orvanet.GaussianHMM, **GAUSS2)
    x = np.random.default_rng(8).normal(size=(20, 2))
    x[:, 1] = NAN
    ref = forward_backward(model, x)
    np.testing.assert_allclose(model.predict_proba(x), ref["smoothed"], rtol=1e-10, atol=1e-14)


# --- sample's mask ---------------------------------------------------------------

MASK_CASES = [
    # (case, class, parameters, mask of 12 samples)
    ("gaussian 2-D, whole rows", orvanet.GaussianHMM, GAUSS2,
     np.array([0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1], dtype=bool)),
    ("gaussian 2-D, single values", orvanet.GaussianHMM, GAUSS2,
     np.arange(24).reshape(12, 2) % 5 == 1),
    ("gaussian 1-D, (n, 1)", orvanet.GaussianHMM, GAUSS1, (np.arange(12) % 3 == 0)[:, None]),
    ("poisson", orvanet.PoissonHMM, POISSON, np.arange(12) % 4 == 2),
    ("categorical, (n, 1)", orvanet.CategoricalHMM, CATEGORICAL, (np.arange(12) > 8)[:, None]),
    ("categorical, no gap", orvanet.CategoricalHMM, CATEGORICAL, np.zeros(12, dtype=bool)),
]


@pytest.mark.parametrize("case", MASK_CASES, ids=[c[0] for c in MASK_CASES])
def test_a_masked_sample_has_nan_where_masked_and_the_bits_of_the_plain_one_elsewhere(case):
    _, cls, params, mask = case
    model = known(cls, **params)
    plain_x, plain_states = model.sample(12, random_state=77)
    x, states = model.sample(12, random_state=77, mask=mask)
    assert x.dtype == np.float64 and x.shape == plain_x.shape
    assert states.tolist() == plain_states.tolist()
    where = np.broadcast_to(mask.reshape(12, -1), x.shape)
    assert np.array_equal(np.isnan(x), where)
    assert_same_bits(x[~where], plain_x[~where].astype(np.float64), "the values kept")
    # One call for a simulation study: fit and smooth what came out.
    if where.any() and not where.all(axis=1).all():
        assert np.isfinite(model.score(x))


BAD_MASKS = [
    ("integers", np.zeros(12, dtype=int), TypeError, r"^mask: found dtype int64; expected a "
                                                     r"boolean array"),
    ("too short", np.zeros(11, dtype=bool), ValueError,
     r"^mask: found shape \(11,\); expected \(12,\), True where an observation is missing, or "
     r"\(12, 2\)"),
    ("a column too few", np.zeros((12, 1), dtype=bool), ValueError,
     r"^mask: found shape \(12, 1\)"),
    ("not an array", object(), TypeError, r"^mask: found dtype object"),
]


@pytest.mark.parametrize("case", BAD_MASKS, ids=[c[0] for c in BAD_MASKS])
def test_a_bad_mask_is_refused_by_name(case):
    _, mask, error, pattern = case
    with pytest.raises(error, match=pattern):
        known(orvanet.GaussianHMM, **GAUSS2).sample(12, random_state=1, mask=mask)


# --- refusals ------------------------------------------------------------------------

G1 = known(orvanet.GaussianHMM, **GAUSS1)
G2 = known(orvanet.GaussianHMM, **GAUSS2)
P = known(orvanet.PoissonHMM, **POISSON)
C = known(orvanet.CategoricalHMM, **CATEGORICAL)
_ALL_METHODS = ("fit", "smooth", "score", "score_samples", "predict", "predict_proba", "decode",
                "pseudo_residuals")
_GAP_SEQ = [1.0, 2.0, NAN, NAN, NAN, 0.5]
_GAP_COL = np.arange(12.0).reshape(6, 2)
_GAP_COL[:, 1] = NAN
FAILURES = [
    # (case, model, X, lengths, methods, error, message)
    ("a sequence missing whole, named", G1, _GAP_SEQ, [2, 3, 1], _ALL_METHODS, ValueError,
     r"^sequence 1 \(X\[2:5\]\): every observation is missing \(NaN\); expected at least one "
     r"observed value in each sequence$"),
    ("the first of two missing whole", P, [NAN, 1, NAN, NAN, 2], [1, 1, 2, 1], _ALL_METHODS,
     ValueError, r"^sequence 0 \(X\[0:1\]\): every observation"),
    ("a list of sequences", C, [np.array([0.0, 1.0]), np.array([NAN, NAN])], None, _ALL_METHODS,
     ValueError, r"^sequence 1 \(X\[2:4\]\): every observation is missing"),
    ("X missing whole", G2, np.full((4, 2), NAN), None, _ALL_METHODS, ValueError,
     r"^X: every observation is missing \(NaN\); expected at least one observed value$"),
    ("a feature missing whole, fitting", G2, _GAP_COL, None, ("fit",), ValueError,
     r"^X\[:, 1\]: every value is missing \(NaN\); a fit needs at least one observed value of "
     r"each feature$"),
    ("an infinity beside a gap", G2, [[0.0, NAN], [NAN, -np.inf], [1.0, 1.0]], None,
     _ALL_METHODS, ValueError, r"^X\[1, 1\]: found -inf; expected finite values \(NaN marks a "
                               r"missing one\)$"),
    ("an infinite count", P, [1.0, NAN, np.inf], [1, 2], _ALL_METHODS, ValueError,
     r"^X\[2\]: found inf; expected a non-negative integer count"),
    ("an infinite symbol", C, [1.0, NAN, np.inf], None, _ALL_METHODS, ValueError,
     r"^X\[2\]: found inf; expected a symbol"),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_gaps_that_leave_nothing_and_infinities_are_refused_by_name(case):
    _, model, x, lengths, methods, error, pattern = case
    for method in methods:
        target = type(model)(2, n_iter=3) if method == "fit" else model
        with pytest.raises(error, match=pattern):
            getattr(target, method)(x, lengths)
        if method == "fit":
            assert target.startprob_ is None and target.n_missing_ is None


def test_the_librarys_own_refusal_of_a_sequence_missing_whole_names_the_sequence():
    # What the checks above keep from the library, as the pieces (and the
    # workers of a cluster) see it: a sequence, not a position.
    model = P._model()
    x = [1.0, 2.0, 3.0, NAN, NAN, 4.0]
    with pytest.raises(_em.LibraryError) as many:
        _em.estep_many(model, [3, 2, 1], x)
    with pytest.raises(_em.LibraryError) as fit:
        _em.fit(_em.POISSON, 2, 1, x, [3, 2, 1], n_iter=3)
    for exc in (many.value, fit.value):
        assert (exc.status, exc.sequence, exc.position) == (_em.STATUS_ALL_MISSING, 1, None)
