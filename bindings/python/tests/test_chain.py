"""The chain's options of the model classes: start="stationary" against
statsmodels' MarkovRegression (which starts at the stationary distribution
of a constant transition matrix) and against a numpy eigenvector; Dirichlet
priors and stickiness (the history is the log-posterior); params and
init_params (fixed groups keep their bits; hmmlearn's warm start); the
refused values, each by name."""
import warnings

import numpy as np
import pytest

import orvanet
from conftest import assert_same_bits

NILE = None


def nile():
    global NILE
    if NILE is None:
        import os
        path = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples", "data",
                            "nile.tsv")
        NILE = np.genfromtxt(path, names=True, delimiter="\t")["flow"]
    return NILE


def eigen_stationary(pi):
    """The left eigenvector of pi for eigenvalue 1, scaled to sum 1."""
    w, v = np.linalg.eig(np.asarray(pi).T)
    vec = np.real(v[:, np.argmin(np.abs(w - 1.0))])
    return vec / vec.sum()


def two_state_data(n=400, seed=3):
    rng = np.random.default_rng(seed)
    pi = np.array([[0.95, 0.05], [0.1, 0.9]])
    s, states = 0, []
    for _ in range(n):
        states.append(s)
        s = rng.choice(2, p=pi[s])
    states = np.array(states)
    return (np.where(states == 0, 0.0, 3.0) + rng.normal(size=n)).reshape(-1, 1)


def test_stationary_start_reaches_statsmodels_maximum():
    sm = pytest.importorskip("statsmodels.api")
    y = nile()
    mod = sm.tsa.MarkovRegression(y, k_regimes=2, switching_variance=True)
    best = None
    for p00 in (0.5, 0.9, 0.97):
        for lo, hi in ((800, 1100), (850, 1000), (700, 1200)):
            for v in (5e3, 2e4):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        r = mod.fit(start_params=[p00, 1 - p00, lo, hi, v, v], disp=False,
                                    maxiter=500)
                    except np.linalg.LinAlgError:
                        continue
                if best is None or r.llf > best.llf:
                    best = r
    model = orvanet.GaussianHMM(2, start="stationary", n_init=20, random_state=1, tol=1e-12,
                                n_iter=2000).fit(y.reshape(-1, 1))
    assert model.loglik_ >= best.llf - 1e-7
    if abs(model.loglik_ - best.llf) < 1e-5:  # the same maximum: the same parameters
        p = best.params
        order = np.argsort(p[2:4])
        np.testing.assert_allclose(model.means_.ravel(), p[2:4][order], rtol=1e-4)
        np.testing.assert_allclose(model.covars_.ravel(), p[4:6][order], rtol=1e-3)
        # statsmodels' regime_transition[i, j] = P(i | j): transmat_ transposed.
        pi = best.regime_transition[:, :, 0].T[np.ix_(order, order)]
        np.testing.assert_allclose(model.transmat_, pi, atol=1e-5)
    # The fitted start is transmat_'s stationary distribution, and the
    # estimate start's maximum is higher (it has one more free parameter).
    np.testing.assert_allclose(model.startprob_, eigen_stationary(model.transmat_), atol=1e-13)
    free = orvanet.GaussianHMM(2, n_init=20, random_state=1, tol=1e-12, n_iter=2000).fit(
        y.reshape(-1, 1))
    assert free.loglik_ > model.loglik_


def test_stationary_start_scores_and_samples_with_transmats_distribution():
    X = two_state_data()
    model = orvanet.GaussianHMM(2, start="stationary", random_state=0).fit(X)
    assert np.all(np.diff(model.loglik_history_) >= -1e-10 * abs(model.loglik_))
    # A transmat_ set by hand: scoring, smoothing, decoding and sampling all
    # start at its stationary distribution.
    pi = np.array([[0.7, 0.3], [0.2, 0.8]])
    model.transmat_ = pi
    plain = orvanet.GaussianHMM(2)
    plain.startprob_ = eigen_stationary(pi)
    plain.transmat_, plain.means_, plain.covars_ = pi, model.means_, model.covars_
    assert model.score(X) == pytest.approx(plain.score(X), rel=1e-14)
    np.testing.assert_allclose(model.predict_proba(X), plain.predict_proba(X), atol=1e-13)
    assert np.array_equal(model.predict(X), plain.predict(X))
    # A transmat_ with two closed classes has no stationary start.
    model.transmat_ = np.eye(2)
    with pytest.raises(ValueError, match="transmat_: has no unique stationary distribution"):
        model.score(X)


@pytest.mark.parametrize("kwargs, free", [
    (dict(), 1 + 2 + 4),
    (dict(start="stationary"), 2 + 4),
    (dict(params="tmc"), 2 + 4),
    (dict(params="mc", start="stationary"), 4),
    (dict(params="st"), 1 + 2),
])
def test_aic_counts_the_free_parameters_only(kwargs, free):
    X = two_state_data(200)
    model = orvanet.GaussianHMM(2, random_state=0, **kwargs).fit(X)
    assert model.aic(X) == -2.0 * model.score(X) + 2.0 * free


def test_hmmlearn_warm_start_returns_the_given_parameters():
    X = two_state_data()
    for start in ("estimate", "stationary"):
        model = orvanet.GaussianHMM(2, init_params="", n_iter=0, start=start)
        model.startprob_ = [0.5, 0.5]
        model.transmat_ = [[0.9, 0.1], [0.2, 0.8]]
        model.means_ = [[100.0], [200.0]]
        model.covars_ = [[25.0], [25.0]]
        model.fit(X)
        assert_same_bits(model.means_, np.array([[100.0], [200.0]]))
        assert_same_bits(model.covars_, np.array([[25.0], [25.0]]))
        assert_same_bits(model.transmat_, np.array([[0.9, 0.1], [0.2, 0.8]]))
        want = [0.5, 0.5] if start == "estimate" else eigen_stationary([[0.9, 0.1], [0.2, 0.8]])
        np.testing.assert_allclose(model.startprob_, want, atol=1e-15)
        assert model.loglik_ == model.score(X)
        assert model.n_iter_ == 0


@pytest.mark.parametrize("cls, X, params, kept", [
    (orvanet.GaussianHMM, two_state_data(), "st", ("means_", "covars_")),
    (orvanet.GaussianHMM, two_state_data(), "mc", ("startprob_", "transmat_")),
    (orvanet.GaussianHMM, two_state_data(), "smc", ("transmat_",)),
    (orvanet.PoissonHMM, np.arange(60).reshape(-1, 1) % 7, "st", ("lambdas_",)),
    (orvanet.CategoricalHMM, (np.arange(60) % 3).reshape(-1, 1), "se", ("transmat_",)),
])
def test_params_keep_the_groups_left_out(cls, X, params, kept):
    first = cls(2, random_state=0, n_iter=3).fit(X)
    given = {name: getattr(first, name).copy() for name in kept}
    model = cls(2, random_state=0, params=params, init_params="", n_iter=20)
    for name in ("startprob_", "transmat_") + cls._emission:
        setattr(model, name, getattr(first, name))
    model.fit(X)
    for name in kept:
        assert_same_bits(getattr(model, name), given[name], name)
    moved = [name for name in ("startprob_", "transmat_") + cls._emission if name not in kept]
    assert any(not np.array_equal(getattr(model, n), getattr(first, n)) for n in moved)


def test_priors_make_the_fit_map_and_its_history_the_log_posterior():
    X = two_state_data(300, 8)
    alpha0, alpha = np.array([2.0, 3.0]), np.array([[4.0, 2.0], [1.5, 6.0]])
    kappa = 20.0
    model = orvanet.GaussianHMM(2, random_state=0, startprob_prior=alpha0, transmat_prior=alpha,
                                stickiness=kappa, tol=1e-12, n_iter=300).fit(X)
    h = model.loglik_history_
    assert np.all(np.diff(h) >= -1e-10 * abs(h[-1]))
    a = alpha + kappa * np.eye(2)
    log_prior = np.sum((alpha0 - 1) * np.log(model.startprob_)) + \
        np.sum((a - 1) * np.log(model.transmat_))
    assert model.loglik_ == model.score(X)  # loglik_ stays the log-likelihood
    assert h[-1] == pytest.approx(model.loglik_ + log_prior, rel=1e-13)
    # The sticky prior keeps the chain in its states longer.
    plain = orvanet.GaussianHMM(2, random_state=0, tol=1e-12, n_iter=300).fit(X)
    assert np.all(np.diag(model.transmat_) > np.diag(plain.transmat_))
    # A scalar is the array of that number; all ones is no prior, bit for bit.
    ones = orvanet.GaussianHMM(2, random_state=0, startprob_prior=np.ones(2),
                               transmat_prior=1.0, tol=1e-12, n_iter=300).fit(X)
    assert_same_bits(ones.loglik_history_, plain.loglik_history_)
    scalar = orvanet.GaussianHMM(2, random_state=0, transmat_prior=3.0).fit(X)
    array = orvanet.GaussianHMM(2, random_state=0, transmat_prior=np.full((2, 2), 3.0)).fit(X)
    assert_same_bits(scalar.transmat_, array.transmat_)


def test_the_chain_options_are_hyper_parameters():
    model = orvanet.PoissonHMM(3, start="stationary", stickiness=2.0, params="tl")
    got = model.get_params()
    assert got["start"] == "stationary" and got["stickiness"] == 2.0 and got["params"] == "tl"
    assert got["init_params"] == "stl"
    sklearn_base = pytest.importorskip("sklearn.base")
    assert sklearn_base.clone(model).get_params() == got


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(start="steady"), ValueError, "start: found 'steady'"),
    (dict(startprob_prior=0.0), ValueError, "startprob_prior: found 0.0"),
    (dict(transmat_prior=[[1.0, np.nan], [1.0, 1.0]]), ValueError, r"transmat_prior\[0, 1\]"),
    (dict(transmat_prior="big"), ValueError, "transmat_prior: found 'big'"),
    (dict(stickiness=-1.0), ValueError, "stickiness: found -1.0"),
    (dict(params="stx"), ValueError, "the letter 'x' is none of 'stmc'"),
    (dict(init_params="stm"), ValueError, "emission letters 'mc' go together"),
    (dict(params=3), TypeError, "params: found 3"),
])
def test_refused_values_are_named(kwargs, error, match):
    with pytest.raises(error, match=match):
        orvanet.GaussianHMM(2, **kwargs)


def test_refused_fits_are_named():
    X = two_state_data(100)
    with pytest.raises(ValueError, match="startprob_prior: found shape"):
        orvanet.GaussianHMM(2, startprob_prior=[1.0, 2.0, 3.0]).fit(X)
    with pytest.raises(ValueError, match="means_, covars_: not set; init_params='st'"):
        orvanet.GaussianHMM(2, init_params="st").fit(X)
    model = orvanet.GaussianHMM(2, init_params="mc", start="stationary")
    model.transmat_ = np.eye(2)
    with pytest.raises(ValueError, match="transmat_: has no unique stationary distribution"):
        model.fit(X)
    assert model.means_ is None  # a refused fit leaves the model as it was


@pytest.mark.parametrize("kwargs", [
    dict(start="stationary"),
    dict(start="stationary", transmat_prior=2.0, startprob_prior=[3.0, 1.5], stickiness=4.0),
    dict(params="mc", init_params="smc"),
    dict(init_params="", n_iter=0),
    dict(means_prior=1.0, means_weight=3.0, covars_prior=0.5, covars_weight=2.0),
])
def test_the_loop_in_pieces_gives_orvanet_fits_bits(kwargs):
    """_chain.fit_in_pieces (the loop of a fit on a cluster) against
    orvanet_fit, with the E-steps run here."""
    from orvanet import _chain, _em
    X = two_state_data(500, 4)
    lengths = [120, 80, 300]
    options = dict(dict(n_init=2, n_iter=15, tol=1e-10, random_state=5), **kwargs)
    model = orvanet.GaussianHMM(2, **options)
    model.startprob_, model.transmat_ = [0.4, 0.6], [[0.8, 0.2], [0.3, 0.7]]
    model.means_, model.covars_ = [[0.5], [2.5]], [[1.0], [1.5]]
    template = orvanet.GaussianHMM(2, **options)
    for name in ("startprob_", "transmat_", "means_", "covars_"):
        setattr(template, name, getattr(model, name))
    model.fit(X, lengths)
    chain = _chain.FitOptions(template, 2)
    given = _chain.start_model(template, 2, 1, chain.given)

    def esteps(m, centre=None):
        return _em.estep_many(m, lengths, X, centre)

    got, history, converged = _chain.fit_in_pieces(
        _em.GAUSSIAN, 2, 1, X, lengths, n_init=2, n_iter=options["n_iter"], tol=1e-10, seed=5,
        var_floor=-1.0, esteps=esteps, chain=chain, given=given)
    assert_same_bits(history, model.loglik_history_)
    assert_same_bits(got.pi, model.transmat_)
    assert_same_bits(got.init, model.startprob_)
    assert_same_bits(got.params, np.concatenate((model.means_.ravel(), model.covars_.ravel())))
    assert converged == model.converged_
