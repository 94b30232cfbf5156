"""Conjugate priors on the emission parameters (hmmlearn's means_prior,
means_weight, covars_prior, covars_weight; lambdas_prior, lambdas_weight):
one MAP M-step against numpy's closed form, a prior that keeps a state
from collapsing onto a constant run, zero priors giving the
maximum-likelihood bits, a history (the log-posterior) that never
decreases, and the refused values, each by name."""
import numpy as np
import pytest

import orvanet
from conftest import assert_same_bits


def gaussian_data(n=300, seed=7):
    rng = np.random.default_rng(seed)
    states = np.repeat([0, 1, 0, 1], n // 4)
    means = np.array([[0.0, 1.0], [3.0, -1.0]])
    X = means[states] + rng.normal(size=(n, 2)) * np.array([1.0, 0.7])
    X[5, 1] = X[77, 0] = np.nan  # gaps: W is per feature
    return X


def warm(model, startprob, transmat, **params):
    model.startprob_, model.transmat_ = startprob, transmat
    for name, value in params.items():
        setattr(model, name, value)
    return model


def test_gaussian_map_mstep_matches_numpy():
    """One M-step from given parameters (n_iter=1, init_params="") against
    hmmlearn's formulas computed with numpy from the smoothed posteriors."""
    X = gaussian_data()
    prior = dict(means_prior=[[1.0, 0.0], [2.0, -2.0]], means_weight=[3.0, 10.0],
                 covars_prior=[[0.5, 2.0], [0.01, 1.0]], covars_weight=4.0)
    start = dict(means_=[[0.5, 0.5], [2.5, -0.5]], covars_=[[1.0, 1.0], [1.5, 0.8]])
    ref = warm(orvanet.GaussianHMM(2, init_params=""), [0.5, 0.5], [[0.9, 0.1], [0.1, 0.9]],
               **start)
    r = ref.predict_proba(X)  # the E-step's posteriors at the start
    model = warm(orvanet.GaussianHMM(2, init_params="", n_iter=1, **prior), [0.5, 0.5],
                 [[0.9, 0.1], [0.1, 0.9]], **start).fit(X)
    m0 = np.array(prior["means_prior"])
    w = np.array(prior["means_weight"])[:, None]
    b = np.array(prior["covars_prior"])
    cw = prior["covars_weight"]
    seen = ~np.isnan(X)
    x0 = np.where(seen, X, 0.0)
    W = r.T @ seen                       # K x d: the weight of the observed values
    S = r.T @ x0
    means = (w * m0 + S) / (w + W)
    dev = np.stack([(r[:, [k]] * seen * (x0 - means[k]) ** 2).sum(0) for k in range(2)])
    covars = (b + w * (means - m0) ** 2 + dev) / (max(cw - 1.0, 0.0) + W)
    np.testing.assert_allclose(model.means_, means, rtol=1e-12)
    np.testing.assert_allclose(model.covars_, covars, rtol=1e-12)


def test_spherical_map_mstep_matches_numpy():
    """covariance_type "spherical": hmmlearn's rule, the mean over the
    features of the diagonal rule's variances."""
    X = np.nan_to_num(gaussian_data(), nan=0.5)
    prior = dict(means_prior=[[1.0, 0.0], [2.0, -2.0]], means_weight=[3.0, 10.0],
                 covars_prior=[0.5, 0.01], covars_weight=[4.0, 1.0])
    start = dict(means_=[[0.5, 0.5], [2.5, -0.5]], covars_=[1.0, 1.2])
    ref = warm(orvanet.GaussianHMM(2, covariance_type="spherical", init_params=""), [0.5, 0.5],
               [[0.9, 0.1], [0.1, 0.9]], **start)
    r = ref.predict_proba(X)
    model = warm(orvanet.GaussianHMM(2, covariance_type="spherical", init_params="", n_iter=1,
                                     **prior), [0.5, 0.5], [[0.9, 0.1], [0.1, 0.9]], **start).fit(X)
    m0, w = np.array(prior["means_prior"]), np.array(prior["means_weight"])[:, None]
    b, cw = np.array(prior["covars_prior"])[:, None], np.array(prior["covars_weight"])[:, None]
    W = r.sum(0)[:, None]
    means = (w * m0 + r.T @ X) / (w + W)
    dev = np.stack([(r[:, [k]] * (X - means[k]) ** 2).sum(0) for k in range(2)])
    covars = ((b + w * (means - m0) ** 2 + dev) / (np.maximum(cw - 1.0, 0.0) + W)).mean(1)
    np.testing.assert_allclose(model.means_, means, rtol=1e-12)
    np.testing.assert_allclose(model.covars_, covars, rtol=1e-12)


def test_poisson_map_mstep_matches_numpy():
    rng = np.random.default_rng(3)
    X = np.concatenate([rng.poisson(2.0, 80), rng.poisson(9.0, 60)]).reshape(-1, 1)
    start = dict(lambdas_=[[1.0], [6.0]])
    ref = warm(orvanet.PoissonHMM(2, init_params=""), [0.5, 0.5], [[0.9, 0.1], [0.1, 0.9]],
               **start)
    r = ref.predict_proba(X)
    alpha, beta = np.array([4.0, 1.0]), np.array([2.0, 0.5])
    model = warm(orvanet.PoissonHMM(2, init_params="", n_iter=1, lambdas_prior=alpha,
                                    lambdas_weight=beta), [0.5, 0.5], [[0.9, 0.1], [0.1, 0.9]],
                 **start).fit(X)
    want = (alpha + r.T @ X[:, 0]) / (beta + r.sum(0))
    np.testing.assert_allclose(model.lambdas_[:, 0], want, rtol=1e-12)


def test_a_prior_keeps_a_state_from_collapsing():
    """A run of equal values takes a state whose maximum-likelihood
    variance sits at its floor; covars_prior keeps it away from there."""
    rng = np.random.default_rng(11)
    X = np.concatenate([rng.normal(0.0, 1.0, 200), np.full(30, 5.0),
                        rng.normal(0.0, 1.0, 100)]).reshape(-1, 1)
    floor = 1e-6 * X.var()
    ml = orvanet.GaussianHMM(2, random_state=0).fit(X)
    assert ml.covars_.min() == pytest.approx(floor, rel=1e-9)
    b, c = 0.5, 3.0
    map_ = orvanet.GaussianHMM(2, random_state=0, covars_prior=b, covars_weight=c).fit(X)
    # The collapsed state's variance: at least b / (its weight + c - 1).
    assert map_.covars_.min() >= b / (30 + c - 1) * 0.99
    assert np.all(np.diff(map_.loglik_history_) >= -1e-12 * np.abs(map_.loglik_history_[:-1]))


@pytest.mark.parametrize("cls, X, prior", [
    (orvanet.GaussianHMM, gaussian_data(), dict(means_prior=0.5, means_weight=2.0,
                                                covars_prior=1.0, covars_weight=5.0)),
    (orvanet.PoissonHMM, (np.arange(200) % 9).reshape(-1, 1),
     dict(lambdas_prior=3.0, lambdas_weight=1.0, stickiness=10.0)),
])
def test_the_history_is_the_log_posterior_and_never_decreases(cls, X, prior):
    model = cls(2, random_state=1, n_init=2, **prior).fit(X)
    h = model.loglik_history_
    assert h.size > 3
    assert np.all(np.diff(h) >= -1e-12 * np.abs(h[:-1]))
    assert model.loglik_ == model.score(X)
    assert h[-1] != model.loglik_  # the prior's log-density is in the history


@pytest.mark.parametrize("cls, X, zero", [
    (orvanet.GaussianHMM, gaussian_data(), dict(means_prior=[[1.0, 2.0], [3.0, 4.0]],
                                                means_weight=0, covars_prior=0.0,
                                                covars_weight=[1.0, 0.5])),
    (orvanet.PoissonHMM, (np.arange(200) % 9).reshape(-1, 1),
     dict(lambdas_prior=0, lambdas_weight=np.zeros(2))),
])
def test_zero_priors_give_the_maximum_likelihood_bits(cls, X, zero):
    """Weights of 0 (and covars_weight <= 1, which adds nothing) are no
    prior: the arrays reach the library only where a value is not 0."""
    ml = cls(2, random_state=2).fit(X)
    z = cls(2, random_state=2, **zero).fit(X)
    assert_same_bits(z.loglik_history_, ml.loglik_history_)
    for name in ("startprob_", "transmat_") + tuple(z._emission):
        assert_same_bits(getattr(z, name), getattr(ml, name))


def test_hmmlearn_names_are_hyper_parameters():
    model = orvanet.GaussianHMM(2, means_prior=1.0, covars_weight=2.0)
    params = model.get_params()
    for name in ("means_prior", "means_weight", "covars_prior", "covars_weight"):
        assert name in params
    assert params["means_prior"] == 1.0 and params["means_weight"] == 0.0
    model.set_params(means_weight=4.0)
    assert model.means_weight == 4.0
    assert {"lambdas_prior", "lambdas_weight"} <= set(orvanet.PoissonHMM(2).get_params())
    assert "means_prior" not in orvanet.PoissonHMM(2).get_params()


@pytest.mark.parametrize("cls, kwargs, error, match", [
    (orvanet.GaussianHMM, dict(means_weight=-1.0), ValueError, r"means_weight: found -1\.0"),
    (orvanet.GaussianHMM, dict(covars_prior=[1.0, np.nan]), ValueError, r"covars_prior\[1\]"),
    (orvanet.GaussianHMM, dict(means_prior=np.inf), ValueError, "means_prior: found inf"),
    (orvanet.GaussianHMM, dict(covars_weight="2"), TypeError, "covars_weight"),
    (orvanet.PoissonHMM, dict(lambdas_weight=-0.5), ValueError, "lambdas_weight: found -0.5"),
    (orvanet.PoissonHMM, dict(lambdas_prior=True), TypeError, "lambdas_prior"),
])
def test_refused_values_are_named(cls, kwargs, error, match):
    with pytest.raises(error, match=match):
        cls(2, **kwargs)


def test_refused_fits_are_named():
    X = gaussian_data()
    with pytest.raises(ValueError, match=r"means_prior: found shape \(3,\)"):
        orvanet.GaussianHMM(2, means_prior=[1.0, 2.0, 3.0]).fit(X)
    with pytest.raises(ValueError, match="covariance_type 'full' takes no emission prior"):
        orvanet.GaussianHMM(2, covariance_type="full", covars_prior=1.0).fit(X)
    with pytest.raises(ValueError, match="lambdas_prior: a fit with exog"):
        orvanet.PoissonHMM(2, lambdas_prior=1.0).fit(
            np.arange(40).reshape(-1, 1) % 5, exog=np.ones((40, 1)))
