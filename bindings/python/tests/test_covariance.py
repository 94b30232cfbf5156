"""GaussianHMM's covariance types ("full", "tied", "spherical" beside
"diag"): one E-step and M-step against a numpy reference written here,
parameter recovery from simulated data, hmmlearn's shapes and reading of
covars_, the flooring record, and "diag" unchanged."""
import ctypes

import numpy as np
import pytest

import orvanet
from orvanet import _covariance, _em
from orvanet._library import c_double_p, models_library

TYPES = ("full", "tied", "spherical")


def _spd(rng, d):
    a = rng.uniform(-1, 1, (d, d))
    return a @ a.T / d + 0.3 * np.eye(d)


def _model(covariance_type, k=3, d=3, seed=0):
    rng = np.random.default_rng(seed)
    m = orvanet.GaussianHMM(k, covariance_type=covariance_type)
    m.startprob_ = np.full(k, 1.0 / k)
    pi = rng.uniform(0.05, 1, (k, k)) + 3 * np.eye(k)
    m.transmat_ = pi / pi.sum(axis=1, keepdims=True)
    m.means_ = rng.uniform(-3, 3, (k, d))
    m.covars_ = {"full": np.stack([_spd(rng, d) for _ in range(k)]), "tied": _spd(rng, d),
                 "spherical": rng.uniform(0.5, 2, k)}[covariance_type]
    return m


def _full_covars(m):
    k, d = m.means_.shape
    c = m.covars_
    if m.covariance_type == "tied":
        return np.repeat(c[None], k, axis=0)
    if m.covariance_type == "spherical":
        return c[:, None, None] * np.eye(d)
    return c


def _log_densities(x, means, covs):
    """n x K log N(x; mean_k, C_k), by numpy's solve and slogdet."""
    n, d = x.shape
    out = np.empty((n, len(means)))
    for k, (mu, c) in enumerate(zip(means, covs)):
        r = x - mu
        quad = np.einsum("ij,ij->i", r, np.linalg.solve(c, r.T).T)
        out[:, k] = -0.5 * (d * np.log(2 * np.pi) + np.linalg.slogdet(c)[1] + quad)
    return out


def _reference_em_step(m, x):
    """The posteriors by a scaled forward-backward pass, the log-likelihood,
    and the M-step's means and covariances (hmmlearn's formulas)."""
    logp = _log_densities(x, m.means_, _full_covars(m))
    n, k = logp.shape
    b = np.exp(logp - logp.max(axis=1, keepdims=True))
    alpha, c = np.empty((n, k)), np.empty(n)
    a = m.startprob_ * b[0]
    c[0] = a.sum()
    alpha[0] = a / c[0]
    for t in range(1, n):
        a = (alpha[t - 1] @ m.transmat_) * b[t]
        c[t] = a.sum()
        alpha[t] = a / c[t]
    beta = np.ones((n, k))
    for t in range(n - 2, -1, -1):
        beta[t] = (m.transmat_ @ (b[t + 1] * beta[t + 1])) / c[t + 1]
    gamma = alpha * beta
    loglik = np.log(c).sum() + logp.max(axis=1).sum()
    w = gamma.sum(axis=0)
    means = gamma.T @ x / w[:, None]
    scatter = np.stack([(gamma[:, j, None] * (x - means[j])).T @ (x - means[j]) for j in range(k)])
    if m.covariance_type == "full":
        covs = scatter / w[:, None, None]
    elif m.covariance_type == "tied":
        covs = scatter.sum(axis=0) / w.sum()
    else:
        covs = np.array([np.trace(s) / (x.shape[1] * wj) for s, wj in zip(scatter, w)])
    return loglik, means, covs


@pytest.mark.parametrize("covariance_type", TYPES)
def test_one_estep_and_mstep_match_numpy(covariance_type):
    m = _model(covariance_type)
    x, _ = m.sample(400, random_state=3)
    model = m._model()
    stats = _em.estep(model, x)
    loglik, means, covs = _reference_em_step(m, x)
    assert stats[0] == pytest.approx(loglik, rel=1e-12)
    new = _em.mstep(model, stats, np.full(x.shape[1], 1e-300))
    got = _covariance.params_of(new, covariance_type)
    np.testing.assert_allclose(got["means_"], means, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(got["covars_"], covs, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("covariance_type", TYPES)
def test_densities_match_numpy_with_missing_features(covariance_type):
    m = _model(covariance_type, seed=1)
    x, _ = m.sample(100, random_state=4)
    x[::3, 1] = np.nan
    x[1::5, [0, 2]] = np.nan
    logp = np.empty((len(x), 3))
    covs = _full_covars(m)
    for t, row in enumerate(x):
        seen = ~np.isnan(row)
        logp[t] = _log_densities(row[seen][None], m.means_[:, seen],
                                 [c[np.ix_(seen, seen)] for c in covs])[0]
    lib = np.empty((len(x), 3))
    model = m._model()
    status = models_library().orvanet_log_likelihoods(
        ctypes.byref(model.c()), len(x), np.ascontiguousarray(x).ctypes.data_as(c_double_p),
        lib.ctypes.data_as(c_double_p), None)
    assert status == 0
    np.testing.assert_allclose(lib, logp, rtol=1e-12)


@pytest.mark.parametrize("covariance_type", TYPES)
def test_fit_recovers_the_parameters(covariance_type):
    truth = _model(covariance_type, k=2, d=3, seed=2)
    truth.means_ = np.array([[0.0, 0.0, 0.0], [4.0, -3.0, 5.0]])
    n = 4000
    x, states = truth.sample(n, random_state=5)
    fit = orvanet.GaussianHMM(2, covariance_type=covariance_type, random_state=0).fit(x)
    order = np.argsort(fit.means_[:, 0])
    for k in range(2):
        occupied = np.sum(states == k)
        sd = np.sqrt(np.diagonal(_full_covars(truth)[k]))
        # within 5 standard errors of the mean
        np.testing.assert_array_less(np.abs(fit.means_[order[k]] - truth.means_[k]),
                                     5 * sd / np.sqrt(occupied))
    got, want = _full_covars(fit)[order], _full_covars(truth)
    se = np.sqrt((np.einsum("kii,kjj->kij", want, want) + want ** 2) / (n / 2))
    assert np.all(np.abs(got - want) < 6 * se + 1e-12)
    assert np.all(np.diff(fit.loglik_history_) >= -1e-9 * np.abs(fit.loglik_history_[:-1]))


def test_diag_is_todays_gaussian():
    rng = np.random.default_rng(7)
    x = np.vstack([rng.normal(0, 1, (200, 2)), rng.normal(3, 0.5, (200, 2))])
    a = orvanet.GaussianHMM(2, random_state=1).fit(x)
    b = orvanet.GaussianHMM(2, covariance_type="diag", random_state=1).fit(x)
    model = _em.fit(_em.GAUSSIAN, 2, 2, x, seed=1, n_iter=200, tol=1e-8)[0]
    assert a.means_.tobytes() == b.means_.tobytes() == model.params[:4].tobytes()
    assert a.covars_.tobytes() == b.covars_.tobytes() == model.params[4:].tobytes()
    assert a.covars_.shape == (2, 2) and a.n_floored_ is None


def test_covars_shapes_and_reading():
    x = np.random.default_rng(0).normal(size=(300, 3))
    shapes = {"diag": (2, 3), "full": (2, 3, 3), "tied": (3, 3), "spherical": (2,)}
    for t, shape in shapes.items():
        m = orvanet.GaussianHMM(2, covariance_type=t, random_state=0, n_iter=3).fit(x)
        assert m.covars_.shape == shape
        m.covars_ = m.covars_  # read back as hmmlearn reads a given covars_
        m.score(x)
    m = orvanet.GaussianHMM(2, covariance_type="full", random_state=0, n_iter=3).fit(x)
    with pytest.raises(ValueError, match=r"covars_\[1\]: not positive definite"):
        m.covars_ = np.stack([np.eye(3), np.array([[1, 2, 0], [2, 1, 0], [0, 0, 1.0]])])
    with pytest.raises(ValueError, match=r"covars_\[0\]: not symmetric"):
        m.covars_ = np.stack([np.triu(np.ones((3, 3))), np.eye(3)])
    with pytest.raises(ValueError, match=r"found a 2-D array of shape \(3, 3\); expected an array of "
                       r"shape \(n_components, n_features, n_features\)"):
        m.covars_ = np.eye(3)
    m.covars_ = np.stack([np.eye(3)] * 3)
    with pytest.raises(ValueError, match=r"covars_: found shape \(3, 3, 3\); expected \(2, 3, 3\)"):
        m.score(x)
    with pytest.raises(ValueError, match="covariance_type: found 'ful'"):
        orvanet.GaussianHMM(2, covariance_type="ful")
    with pytest.raises(ValueError, match="at most 32"):
        orvanet.GaussianHMM(1, covariance_type="tied").fit(np.random.default_rng(1).normal(size=(40, 33)))


@pytest.mark.parametrize("covariance_type", ("full", "tied"))
def test_collinear_columns_are_floored_and_recorded(covariance_type):
    rng = np.random.default_rng(3)
    col = np.concatenate([rng.normal(0, 1, 200), rng.normal(6, 1, 200)])
    x = np.column_stack([col, col])
    m = orvanet.GaussianHMM(2, covariance_type=covariance_type, random_state=0, n_iter=5,
                            var_floor=1e-3).fit(x)
    assert np.all(np.isfinite(m.covars_)) and np.isfinite(m.score(x))
    assert np.all(np.asarray(m.n_floored_) == m.n_iter_)
    for c in _full_covars(m):
        np.linalg.cholesky(c)


# --- GMMHMM ------------------------------------------------------------------

def _gmm(covariance_type, k=2, n_mix=3, d=2, seed=0):
    rng = np.random.default_rng(seed)
    m = orvanet.GMMHMM(k, n_mix=n_mix, covariance_type=covariance_type)
    m.startprob_ = np.full(k, 1.0 / k)
    pi = rng.uniform(0.05, 1, (k, k)) + 3 * np.eye(k)
    m.transmat_ = pi / pi.sum(axis=1, keepdims=True)
    w = rng.uniform(0.2, 1, (k, n_mix))
    m.weights_ = w / w.sum(axis=1, keepdims=True)
    m.means_ = rng.uniform(-4, 4, (k, n_mix, d))
    if covariance_type == "full":
        m.covars_ = np.array([[_spd(rng, d) for _ in range(n_mix)] for _ in range(k)])
    else:
        m.covars_ = rng.uniform(0.3, 1.3, (k, n_mix, d))
    return m


def _gmm_full_covars(m):
    if m.covariance_type == "full":
        return m.covars_
    return m.covars_[..., None] * np.eye(m.covars_.shape[-1])


def _posteriors(logp, startprob, transmat):
    n, k = logp.shape
    b = np.exp(logp - logp.max(axis=1, keepdims=True))
    alpha, c = np.empty((n, k)), np.empty(n)
    a = startprob * b[0]
    c[0] = a.sum()
    alpha[0] = a / c[0]
    for t in range(1, n):
        a = (alpha[t - 1] @ transmat) * b[t]
        c[t] = a.sum()
        alpha[t] = a / c[t]
    beta = np.ones((n, k))
    for t in range(n - 2, -1, -1):
        beta[t] = (transmat @ (b[t + 1] * beta[t + 1])) / c[t + 1]
    return alpha * beta, np.log(c).sum() + logp.max(axis=1).sum()


@pytest.mark.parametrize("covariance_type", ("diag", "full"))
def test_gmm_one_estep_and_mstep_match_numpy(covariance_type):
    m = _gmm(covariance_type)
    x, _ = m.sample(500, random_state=2)
    k, n_mix = m.weights_.shape
    covs = _gmm_full_covars(m)
    comp = np.stack([_log_densities(x, m.means_[s], covs[s]) + np.log(m.weights_[s])
                     for s in range(k)], axis=1)  # n x K x M
    top = comp.max(axis=2, keepdims=True)
    logp = (top + np.log(np.exp(comp - top).sum(axis=2, keepdims=True)))[..., 0]
    gamma, loglik = _posteriors(logp, m.startprob_, m.transmat_)
    r = gamma[..., None] * np.exp(comp - logp[..., None])  # n x K x M
    sw = r.sum(axis=0)
    weights = sw / sw.sum(axis=1, keepdims=True)
    means = np.einsum("tkj,tq->kjq", r, x) / sw[..., None]
    dx = x[:, None, None, :] - means[None]
    cov = np.einsum("tkj,tkjq,tkjr->kjqr", r, dx, dx) / sw[..., None, None]
    if covariance_type == "diag":
        cov = np.diagonal(cov, axis1=2, axis2=3)
    model = m._model()
    stats = _em.estep(model, x)
    assert stats[0] == pytest.approx(loglik, rel=1e-12)
    got = m._params_of(_em.mstep(model, stats, None))
    np.testing.assert_allclose(got["weights_"], weights, rtol=1e-12)
    np.testing.assert_allclose(got["means_"], means, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(got["covars_"], cov, rtol=1e-11, atol=1e-13)


@pytest.mark.parametrize("covariance_type", ("diag", "full"))
def test_gmm_fit_recovers_well_separated_components(covariance_type):
    rng = np.random.default_rng(4)
    n = 3000
    states = (np.arange(n) // 300) % 2
    comps = rng.integers(0, 2, n)
    # The states apart in every feature, so that the quantile start (each
    # feature's bins) gives each state its own points.
    centres = np.array([[[-6.0, -5.0], [-2.0, -1.0]], [[4.0, 3.0], [8.0, 7.0]]])
    x = centres[states, comps] + rng.normal(0, 0.5, (n, 2))
    m = orvanet.GMMHMM(2, n_mix=2, covariance_type=covariance_type, random_state=0,
                       n_init=3).fit(x)
    order = np.argsort(m.means_[:, :, 0].mean(axis=1))
    for s, want in zip(order, centres):
        got = m.means_[s][np.argsort(m.means_[s][:, 0])]
        np.testing.assert_array_less(np.abs(got - want), 5 * 0.5 / np.sqrt(n / 4))
        np.testing.assert_allclose(m.weights_[s], 0.5, atol=0.05)
    assert np.all(np.diff(m.loglik_history_) >= -1e-9 * np.abs(m.loglik_history_[:-1]))
    var = np.diagonal(_gmm_full_covars(m), axis1=2, axis2=3)
    np.testing.assert_allclose(var, 0.25, rtol=0.15)


def test_gmm_shapes_and_refusals():
    x = np.random.default_rng(0).normal(size=(200, 3))
    m = orvanet.GMMHMM(2, n_mix=3, covariance_type="full", random_state=0, n_iter=2).fit(x)
    assert m.weights_.shape == (2, 3) and m.means_.shape == (2, 3, 3)
    assert m.covars_.shape == (2, 3, 3, 3)
    assert orvanet.GMMHMM(2, n_mix=3, random_state=0, n_iter=2).fit(x).covars_.shape == (2, 3, 3)
    with pytest.raises(ValueError, match="covariance_type: found 'tied'; expected 'diag' or 'full'"):
        orvanet.GMMHMM(2, covariance_type="tied")
    with pytest.raises(ValueError, match="n_mix: found 65"):
        orvanet.GMMHMM(2, n_mix=65)
    with pytest.raises(ValueError, match="weights_: each row must sum to 1"):
        m.weights_ = np.full((2, 3), 0.5)
    with pytest.raises(ValueError, match=r"covars_\[1, 1\]: not positive definite"):
        c = m.covars_.copy()
        c[1, 1] = np.array([[1, 2, 0], [2, 1, 0], [0, 0, 1.0]])
        m.covars_ = c


@pytest.mark.parametrize("covariance_type", TYPES)
def test_the_first_releases_keywords_build_every_covariance_type(covariance_type):
    """GaussianHMM(init=, pi=, means=, variances=) (deprecated) takes covars_
    in the type's shape: the model scores as the one set by attributes."""
    m = _model(covariance_type)
    x = np.random.default_rng(4).normal(size=(40, 3))
    with pytest.warns(DeprecationWarning):
        old = orvanet.GaussianHMM(covariance_type=covariance_type, init=m.startprob_,
                                  pi=m.transmat_, means=m.means_, variances=m.covars_)
    assert old.n_components == 3
    assert old.score(x) == m.score(x)
    with pytest.raises(ValueError, match="covars_"), pytest.warns(DeprecationWarning):
        orvanet.GaussianHMM(covariance_type=covariance_type, init=m.startprob_, pi=m.transmat_,
                            means=m.means_, variances=np.ones((3, 3, 3, 3)))
