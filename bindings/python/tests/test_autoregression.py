"""AutoregressiveHMM (Hamilton's Markov-switching autoregression) against
statsmodels' MarkovAutoregression on Hamilton's GNP series (the rgnp data of
statsmodels' own tests, in its installed package), the published E-views
fit, and its own methods' rules and errors.

Contents: the golden fit of tests/golden (bit for bit, as C, the command and
R give it); the maximum reached from many starts against statsmodels' and
the standard errors at the same maximum; the regime probabilities against
statsmodels' at the same parameters; a switching variance of order 2 and 3
against a plain numpy filter (statsmodels' is not the model there); expected durations and their delta
method; predict, score, sample and summary; the errors.
"""
import ast
import itertools
import os
import struct

import numpy as np
import pytest

import orvanet

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
GOLDEN = os.path.join(ROOT, "tests", "golden", "rgnp_ar4_seed0.txt")
RGNP = os.path.join(ROOT, "examples", "data", "rgnp.tsv")

CASES = [  # (order, switching_ar, switching_variance)
    (4, False, False),  # Hamilton (1989)
    (2, True, False),
    (1, True, False),
    (1, True, True),
]


@pytest.fixture(scope="module")
def statsmodels():
    sm = pytest.importorskip("statsmodels.api")
    return sm


@pytest.fixture(scope="module")
def rgnp(statsmodels):
    # The series is a literal list in statsmodels' test module, read here
    # without importing that module (and its pytest marks).
    import statsmodels.tsa.regime_switching.tests as tests
    path = os.path.join(os.path.dirname(tests.__file__), "test_markov_autoregression.py")
    with open(path) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and getattr(node.targets[0], "id", "") == "rgnp":
            return np.asarray(ast.literal_eval(node.value), dtype=float)
    pytest.skip(f"no rgnp series in {path}")


@pytest.fixture(scope="module")
def fits(rgnp):
    return {case: orvanet.AutoregressiveHMM(2, order=case[0], switching_ar=case[1],
                                            switching_variance=case[2], n_init=20,
                                            random_state=0).fit(rgnp)
            for case in CASES}


def test_golden_fit_bit_for_bit():
    if not (os.path.isfile(GOLDEN) and os.path.isfile(RGNP)):
        pytest.skip("tests/golden and examples/data are not beside the tests")
    golden = {}
    with open(GOLDEN, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("#"):
                name, _, hexbits, _ = line.split()
                golden.setdefault(name, []).append(struct.unpack(">d", bytes.fromhex(hexbits))[0])
    y = np.genfromtxt(RGNP, names=True, delimiter="\t", dtype=None, encoding="utf-8")["growth"]
    # The golden file's options: n_iter = 200, tol = 1e-8 (newton_iter and
    # grad_tol at their defaults).
    model = orvanet.AutoregressiveHMM(2, order=4, switching_ar=False, n_init=20, n_iter=200,
                                      tol=1e-8, random_state=0).fit(y)

    def bits(v):
        return np.asarray(v, dtype=np.float64).ravel().view(np.uint64).tolist()

    assert bits(model.startprob_) == bits(golden["init"])
    assert bits(model.transmat_) == bits(golden["pi"])
    assert bits(model.means_) == bits(golden["means"])
    assert bits(model.ar_coef_) == bits(golden["ar"])
    assert bits(model.covars_) == bits(golden["variances"])
    assert bits(model.loglik_) == bits(golden["loglik"])
    assert bits(np.sqrt(np.diag(model.cov_))) == bits(golden["se"])
    assert bits(model.bse_["expected_durations_"]) == bits(golden["duration_se"])


@pytest.mark.parametrize("order,switching_ar,switching_variance", CASES)
def test_maximum_and_standard_errors_against_statsmodels(statsmodels, rgnp, fits, order,
                                                         switching_ar, switching_variance):
    ours = fits[(order, switching_ar, switching_variance)]
    model = statsmodels.tsa.MarkovAutoregression(rgnp, k_regimes=2, order=order,
                                                 switching_ar=switching_ar,
                                                 switching_variance=switching_variance)
    np.random.seed(0)  # statsmodels' random search draws from numpy's global generator
    theirs = model.fit(search_reps=20)
    # The same parameters in the same order, the same likelihood.
    assert list(theirs.params.index if hasattr(theirs.params, "index") else model.param_names) \
        == ours.param_names_
    assert ours.loglik_ >= theirs.llf - 1e-7
    assert model.loglike(ours.params_) == pytest.approx(ours.loglik_, abs=1e-9)
    if switching_variance:
        # Its best maximum lies on the boundary (a transition probability of
        # 1), where the gradient is not zero and there is no covariance.
        assert np.max(ours.transmat_) > 1 - 1e-6 and not ours.converged_
        assert np.all(np.isnan(ours.cov_))
        return
    assert ours.converged_ and np.max(np.abs(ours.gradient_)) <= 1e-6
    # statsmodels' observed-information standard errors at our maximum.
    at_ours = model.smooth(ours.params_, cov_type="approx")
    np.testing.assert_allclose(np.sqrt(np.diag(ours.cov_)), at_ours.bse, rtol=0.02)
    # The regime probabilities, rows from the order on.
    np.testing.assert_allclose(ours.predict_proba(rgnp)[order:],
                               at_ours.smoothed_marginal_probabilities, atol=1e-8)
    np.testing.assert_allclose(ours.predict_proba(rgnp, filtered=True)[order:],
                               at_ours.filtered_marginal_probabilities, atol=1e-8)


def test_hamilton_ar4_matches_the_published_fit(rgnp, fits):
    # E-views' fit, as statsmodels' tests quote it (the variance's line is
    # that of log sigma there, so it is left out).
    ours = fits[(4, False, False)]
    assert ours.loglik_ == pytest.approx(-181.26339, abs=1e-5)
    published = np.r_[0.754673, 0.095915, -0.358811, 1.163516, np.exp(-0.262658) ** 2, 0.013486,
                      -0.057521, -0.246983, -0.212923]
    np.testing.assert_allclose(ours.params_, published, atol=2e-4)
    bse = np.r_[.0965189, .0377362, .2645396, .0745187, .1199942, .137663, .1069103, .1105311]
    se = np.sqrt(np.diag(ours.cov_))
    np.testing.assert_allclose(np.r_[se[:4], se[5:]], bse, rtol=0.02)
    # Regimes ordered by mean: the recession first.
    assert ours.means_[0] < 0 < ours.means_[1]
    np.testing.assert_allclose(ours.ar_coef_, np.tile(published[5:], (2, 1)), atol=2e-4)


def hamilton_filter(y, model):
    """The log-likelihood and the filtered regime probabilities of a fitted
    model, by a plain Hamilton filter over the tuples (s_t, ..., s_{t-p})."""
    K, p = model.n_components, model.order
    tuples = list(itertools.product(range(K), repeat=p + 1))  # (s_t, s_{t-1}, ..., s_{t-p})
    P, mu, s2, phi = model.transmat_, model.means_, model.covars_, model.ar_coef_
    pred = np.array([model.startprob_[tu[p]] * np.prod([P[tu[i + 1], tu[i]] for i in range(p)])
                     for tu in tuples])
    T = np.array([[P[a[0], b[0]] if b[1:] == a[:-1] else 0.0 for b in tuples] for a in tuples])
    loglik, filtered = 0.0, np.full((len(y), K), np.nan)
    for t in range(p, len(y)):
        if t > p:
            pred = f @ T
        e = np.array([y[t] - mu[tu[0]] - sum(phi[tu[0], i] * (y[t - 1 - i] - mu[tu[i + 1]])
                                              for i in range(p)) for tu in tuples])
        var = np.array([s2[tu[0]] for tu in tuples])
        joint = pred * np.exp(-0.5 * e * e / var) / np.sqrt(2 * np.pi * var)
        loglik += np.log(joint.sum())
        f = joint / joint.sum()
        filtered[t] = [f[[tu[0] == k for tu in tuples]].sum() for k in range(K)]
    return loglik, filtered


def test_switching_variance_of_higher_order_against_a_plain_filter(rgnp):
    # statsmodels' MarkovAutoregression gives the variance of s_{t-1}, not of
    # s_t, from order 2 on (its switching variance is shaped K x 1 x 1
    # against residuals of K^(p+1) x n), so it is no reference here: a plain
    # filter written from the model's definition is.
    for order, switching_ar in ((2, False), (3, True)):
        model = orvanet.AutoregressiveHMM(2, order=order, switching_ar=switching_ar,
                                          switching_variance=True, n_init=5,
                                          random_state=1).fit(rgnp)
        assert model.covars_[0] != model.covars_[1]
        loglik, filtered = hamilton_filter(rgnp, model)
        assert model.loglik_ == pytest.approx(loglik, rel=1e-12)
        np.testing.assert_allclose(model.predict_proba(rgnp, filtered=True), filtered,
                                   atol=1e-12)


def test_attributes_durations_and_their_standard_errors(fits, rgnp):
    ours = fits[(2, True, False)]
    K, p = 2, 2
    assert ours.means_.shape == (K,) and ours.ar_coef_.shape == (K, p)
    assert ours.covars_.shape == (K,) and ours.covars_[0] == ours.covars_[1]
    np.testing.assert_allclose(ours.transmat_.sum(axis=1), 1.0, atol=1e-15)
    # The stationary start: startprob_ is the chain's stationary distribution.
    np.testing.assert_allclose(ours.startprob_ @ ours.transmat_, ours.startprob_, atol=1e-12)
    np.testing.assert_allclose(ours.expected_durations_, 1 / (1 - np.diag(ours.transmat_)))
    # Delta method: d/dp 1/(1-p) = 1/(1-p)^2 on p[0->0], and p[1->1] = 1 - p[1->0].
    se = np.sqrt(np.diag(ours.cov_))
    stay = np.diag(ours.transmat_)
    np.testing.assert_allclose(ours.bse_["expected_durations_"], se[:2] / (1 - stay) ** 2)
    np.testing.assert_allclose(ours.bse_["means_"], se[2:4])
    np.testing.assert_allclose(ours.bse_["ar_coef_"], se[5:].reshape(p, K).T)
    np.testing.assert_allclose(ours.bse_["transmat_"], np.tile(se[:2], (2, 1)).T)
    assert ours.history_[-1] == ours.loglik_ == ours.score(rgnp)
    assert np.all(np.diff(ours.history_) >= -1e-9 * abs(ours.loglik_))
    text = ours.summary()
    for name in ours.param_names_:
        assert name in text
    assert "expected durations" in text


def test_predict_sample_and_the_estimated_start(rgnp):
    model = orvanet.AutoregressiveHMM(2, order=1, start="estimate", random_state=3).fit(rgnp)
    proba = model.predict_proba(rgnp)
    assert np.all(np.isnan(proba[0])) and np.allclose(proba[1:].sum(axis=1), 1.0)
    path = model.predict(rgnp)
    assert path.shape == rgnp.shape and set(np.unique(path)) <= {0, 1}
    # Viterbi's path agrees with the smoothed regimes where these are clear.
    clear = np.max(proba[1:], axis=1) > 0.99
    assert np.all(path[1:][clear] == np.argmax(proba[1:], axis=1)[clear])
    y1, s1 = model.sample(300, random_state=5)
    y2, s2 = model.sample(300, random_state=5)
    assert np.array_equal(y1, y2) and np.array_equal(s1, s2)
    assert not np.array_equal(model.sample(300, random_state=6)[0], y1)
    # Same seed, same fit, bit for bit.
    again = orvanet.AutoregressiveHMM(2, order=1, start="estimate", random_state=3).fit(rgnp)
    assert np.array_equal(again.params_, model.params_) and again.loglik_ == model.loglik_
    assert model.get_params()["start"] == "estimate"


@pytest.mark.parametrize("kwargs,y,message", [
    ({"order": 10}, None, "exceeds"),
    ({"order": -1}, None, "order must be"),
    ({"start": "steady"}, None, "start must be"),
    ({"order": 4}, np.arange(4.0), "no more than the order"),
    ({}, np.array([0.1, np.nan, 0.3, 0.2]), "position 1"),
    ({}, np.ones((5, 2)), "1-d series"),
])
def test_errors(kwargs, y, message):
    if y is None:
        y = np.random.default_rng(0).normal(size=50)
    with pytest.raises(ValueError, match=message):
        orvanet.AutoregressiveHMM(2, **kwargs).fit(y)


def test_methods_need_a_fit():
    with pytest.raises(ValueError, match="not fitted"):
        orvanet.AutoregressiveHMM(2).predict_proba(np.zeros(10))
