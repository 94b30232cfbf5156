"""AutoregressiveHMM with covariate-driven transitions (fit(y, exog_tvtp=z))
against statsmodels' MarkovAutoregression(..., exog_tvtp=z) and its own rules.

Contents: the mapping between the two parametrisations (ours: logits
against the from-state, gamma[i][i] = 0; statsmodels': logits against the
last regime); on Hamilton's GNP series the maximum from many starts against
statsmodels' and each log-likelihood at the other's parameters (the same
start: the stationary distribution of P_0); on a simulated series, whose
maximum both reach, the standard errors, the regime probabilities and the
mean expected durations; the transition matrices against a numpy softmax,
a constant covariate giving the plain fit, predict, sample and the errors.
"""
import ast
import os

import numpy as np
import pytest

import orvanet


@pytest.fixture(scope="module")
def statsmodels():
    return pytest.importorskip("statsmodels.api")


@pytest.fixture(scope="module")
def rgnp(statsmodels):
    import statsmodels.tsa.regime_switching.tests as tests
    path = os.path.join(os.path.dirname(tests.__file__), "test_markov_autoregression.py")
    with open(path) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and getattr(node.targets[0], "id", "") == "rgnp":
            return np.asarray(ast.literal_eval(node.value), dtype=float)
    pytest.skip(f"no rgnp series in {path}")


def covariates(n):
    return np.column_stack([np.ones(n), np.sin(np.arange(n) / 8.0)])


def to_statsmodels(model):
    """Our parameters in statsmodels' (K = 2): its p[i->0].tvtp{c} is the
    logit of 0 against 1 from i, c outer and i inner: -gamma[0][1] from 0,
    gamma[1][0] from 1."""
    g = model.tvtp_coef_
    q = g.shape[2]
    head = np.column_stack([-g[0, 1, :], g[1, 0, :]]).ravel()
    return np.concatenate([head, model.params_[2 * q:]])


def from_statsmodels(params, model, q):
    """A copy of the fitted `model` set to statsmodels' params (K = 2)."""
    other = orvanet.AutoregressiveHMM(**model.get_params())
    for name in ("means_", "covars_", "ar_coef_", "startprob_", "transmat_"):
        setattr(other, name, getattr(model, name).copy())
    g = np.zeros((2, 2, q))
    g[0, 1, :] = -params[0:2 * q:2]
    g[1, 0, :] = params[1:2 * q:2]
    other.tvtp_coef_ = g
    rest = params[2 * q:]
    other.means_ = rest[:2].copy()
    other.covars_ = np.full(2, rest[2])
    other.ar_coef_ = np.resize(rest[3:], (2, model.order)) if not model.switching_ar else \
        rest[3:].reshape(model.order, 2).T.copy()
    return other


def softmax_matrices(gamma, z):
    e = np.exp(np.einsum("ijc,tc->tij", gamma, z))
    return e / e.sum(axis=2, keepdims=True)


def test_maximum_against_statsmodels_from_many_starts(statsmodels, rgnp):
    z = covariates(len(rgnp))
    ours = orvanet.AutoregressiveHMM(2, order=1, n_init=20, random_state=0).fit(rgnp, exog_tvtp=z)
    model = statsmodels.tsa.MarkovAutoregression(rgnp, k_regimes=2, order=1, exog_tvtp=z)
    np.random.seed(0)  # statsmodels' random search draws from numpy's global generator
    theirs = model.fit(search_reps=20)
    assert ours.loglik_ >= theirs.llf - 1e-7
    assert ours.converged_ and np.max(np.abs(ours.gradient_)) <= 1e-6
    # One model and one start: each log-likelihood at the other's parameters.
    assert model.loglike(to_statsmodels(ours)) == pytest.approx(ours.loglik_, abs=1e-9)
    at_theirs = from_statsmodels(np.asarray(theirs.params), ours, 2)
    assert at_theirs.score(rgnp, exog_tvtp=z) == pytest.approx(theirs.llf, abs=1e-9)


@pytest.fixture(scope="module")
def simulated():
    # A series whose maximum is inside the parameter space.
    n = 500
    z = np.column_stack([np.ones(n), np.random.default_rng(3).normal(size=n)])
    truth = orvanet.AutoregressiveHMM(2, order=1, switching_ar=False, n_iter=1,
                                      newton_iter=0).fit(np.sin(np.arange(n)), exog_tvtp=z)
    truth.tvtp_coef_ = np.array([[[0, 0], [-2.5, 1.0]], [[-1.5, -1.0], [0, 0]]], dtype=float)
    truth.means_, truth.covars_ = np.array([-0.5, 1.2]), np.array([0.5, 0.5])
    truth.ar_coef_ = np.array([[0.3], [0.3]])
    y, _ = truth.sample(n, random_state=4, exog_tvtp=z)
    return y, z


def test_standard_errors_at_the_same_maximum(statsmodels, simulated):
    y, z = simulated
    ours = orvanet.AutoregressiveHMM(2, order=1, switching_ar=False, n_init=10,
                                     random_state=0).fit(y, exog_tvtp=z)
    model = statsmodels.tsa.MarkovAutoregression(y, k_regimes=2, order=1, exog_tvtp=z,
                                                 switching_ar=False)
    np.random.seed(0)
    theirs = model.fit(search_reps=20)
    assert ours.loglik_ == pytest.approx(theirs.llf, abs=1e-6)  # the same maximum
    at_ours = model.smooth(to_statsmodels(ours), cov_type="approx")
    # The sign of a logit flips between the parametrisations, not its error.
    np.testing.assert_allclose(np.abs(to_statsmodels(ours)), np.abs(at_ours.params))
    se = np.sqrt(np.diag(ours.cov_))
    np.testing.assert_allclose(se[[0, 2, 1, 3]], at_ours.bse[:4], rtol=0.02)
    np.testing.assert_allclose(se[4:], at_ours.bse[4:], rtol=0.02)
    np.testing.assert_allclose(ours.bse_["tvtp_coef_"][0, 1], se[:2])
    assert np.all(ours.bse_["tvtp_coef_"][[0, 1], [0, 1]] == 0)
    np.testing.assert_allclose(ours.predict_proba(y, exog_tvtp=z)[1:],
                               at_ours.smoothed_marginal_probabilities, atol=1e-8)
    np.testing.assert_allclose(ours.predict_proba(y, exog_tvtp=z, filtered=True)[1:],
                               at_ours.filtered_marginal_probabilities, atol=1e-8)
    # Expected durations: the mean over t of statsmodels' 1 / (1 - P_t[k][k]).
    np.testing.assert_allclose(ours.expected_durations_, at_ours.expected_durations.mean(axis=0),
                               rtol=1e-10)
    assert np.all(np.isfinite(ours.bse_["expected_durations_"]))


def test_matrices_a_constant_covariate_and_the_methods(simulated):
    y, z = simulated
    model = orvanet.AutoregressiveHMM(2, order=1, switching_ar=False, n_init=3,
                                      random_state=0).fit(y, exog_tvtp=z)
    P = model.transition_matrices(z)
    np.testing.assert_allclose(P, softmax_matrices(model.tvtp_coef_, z), rtol=1e-13)
    np.testing.assert_allclose(model.transmat_, P[1:].mean(axis=0), rtol=1e-12)
    assert model.score(y, exog_tvtp=z) == model.loglik_
    path = model.predict(y, exog_tvtp=z)
    proba = model.predict_proba(y, exog_tvtp=z)
    clear = np.max(proba[1:], axis=1) > 0.99
    assert path.shape == y.shape and np.all(path[1:][clear] == np.argmax(proba[1:], axis=1)[clear])
    assert "transitions on 2 covariates" in model.summary()
    # One constant column: the plain fit's maximum.
    plain = orvanet.AutoregressiveHMM(2, order=1, switching_ar=False, n_init=3,
                                      random_state=0).fit(y)
    const = orvanet.AutoregressiveHMM(2, order=1, switching_ar=False, n_init=3,
                                      random_state=0).fit(y, exog_tvtp=np.ones(len(y)))
    assert const.loglik_ == pytest.approx(plain.loglik_, rel=1e-9)
    np.testing.assert_allclose(const.transmat_, plain.transmat_, atol=1e-5)
    np.testing.assert_allclose(const.expected_durations_, plain.expected_durations_, rtol=1e-4)
    ys, s = model.sample(50, random_state=1, exog_tvtp=z[:50])
    assert ys.shape == (50,) and np.array_equal(ys, model.sample(50, random_state=1,
                                                                 exog_tvtp=z[:50])[0])


def test_errors(simulated):
    y, z = simulated
    bad = z.copy()
    bad[7, 1] = np.nan
    with pytest.raises(ValueError, match="row 7, column 1"):
        orvanet.AutoregressiveHMM(2).fit(y, exog_tvtp=bad)
    with pytest.raises(ValueError, match="rows of y"):
        orvanet.AutoregressiveHMM(2).fit(y, exog_tvtp=z[:-1])
    model = orvanet.AutoregressiveHMM(2, n_iter=5, newton_iter=0).fit(y, exog_tvtp=z)
    with pytest.raises(ValueError, match="give exog_tvtp"):
        model.predict_proba(y)
    with pytest.raises(ValueError, match="fitted with 2"):
        model.score(y, exog_tvtp=z[:, :1])
    with pytest.raises(ValueError, match="without exog_tvtp"):
        orvanet.AutoregressiveHMM(2, n_iter=5, newton_iter=0).fit(y).score(y, exog_tvtp=z)
