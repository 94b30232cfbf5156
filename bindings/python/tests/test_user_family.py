"""A family of one's own (orvanet.HMM): a Poisson family written with
scipy.stats reaches the built-in PoissonHMM's fit from the same start; the
methods of a fitted model against a plain numpy forward-backward; missing
rows; what each callback raises comes back with its traceback; wrong shapes
and values from log_likelihood are named; interrupts and the estimator
protocol.
"""
import signal
import traceback

import numpy as np
import pytest

import orvanet
from orvanet import _em

scipy_stats = pytest.importorskip("scipy.stats")


class Poisson:
    """A Poisson family: params is the array of rates. ``start`` (rates) is
    used as the start of every restart when given."""

    def __init__(self, start=None):
        self.start = start
        self.calls = {"init": 0, "log_likelihood": 0, "m_step": 0}

    def init(self, x, n_states, rng):
        self.calls["init"] += 1
        if self.start is not None:
            return np.array(self.start, dtype=float)
        return np.sort(rng.uniform(x.min() + 0.5, x.max() + 0.5, n_states))

    def log_likelihood(self, x, rates):
        self.calls["log_likelihood"] += 1
        return scipy_stats.poisson.logpmf(x[:, None], rates[None, :])

    def m_step(self, x, weights, rates):
        self.calls["m_step"] += 1
        w = weights.sum(axis=0)
        return np.where(w > 0, weights.T @ x / np.where(w > 0, w, 1.0), rates)

    def sample(self, rates, states, rng):
        return rng.poisson(rates[states]).astype(float)

    def order_key(self, rates):
        return rates

    def relabel(self, rates, order):
        return rates[order]


def counts(n=600, seed=3):
    rng = np.random.default_rng(seed)
    state, out = 0, []
    for _ in range(n):
        if rng.uniform() < 0.08:
            state = 1 - state
        out.append(rng.poisson((2.0, 11.0)[state]))
    return np.array(out, dtype=float)


def builtin_start(x, k, seed):
    """The built-in Poisson's starting rates (restart 0)."""
    return _em.init_model(_em.POISSON, k, 1, x[~np.isnan(x)], seed, 0).params.copy()


def forward_backward(logp, init, pi):
    """Plain scaled forward-backward: (loglik, posteriors)."""
    n, k = logp.shape
    e = np.exp(logp - logp.max(axis=1, keepdims=True))
    alpha, c = np.empty((n, k)), np.empty(n)
    a = init * e[0]
    for t in range(n):
        if t:
            a = (alpha[t - 1] @ pi) * e[t]
        c[t] = a.sum()
        alpha[t] = a / c[t]
    beta = np.ones((n, k))
    for t in range(n - 2, -1, -1):
        beta[t] = pi @ (e[t + 1] * beta[t + 1]) / c[t + 1]
    return float(np.sum(np.log(c) + logp.max(axis=1))), alpha * beta


@pytest.mark.parametrize("k, lengths, gaps", [(2, None, 0.0), (3, [250, 1, 349], 0.0),
                                              (2, None, 0.1)])
def test_user_poisson_reaches_the_builtin_fit(k, lengths, gaps):
    x = counts()
    if gaps:
        x[np.random.default_rng(1).uniform(size=x.size) < gaps] = np.nan
        x[0] = 4.0
    seed = 5
    built = orvanet.PoissonHMM(k, n_iter=300, tol=1e-10, random_state=seed).fit(x, lengths)
    user = orvanet.HMM(k, family=Poisson(builtin_start(x, k, seed)), n_iter=300, tol=1e-10,
                       random_state=seed).fit(x, lengths)
    assert user.loglik_ == pytest.approx(built.loglik_, rel=1e-8)
    np.testing.assert_allclose(user.params_, built.lambdas_.ravel(), rtol=1e-6)
    np.testing.assert_allclose(user.transmat_, built.transmat_, rtol=1e-6, atol=1e-9)
    assert user.n_iter_ == pytest.approx(built.n_iter_, abs=3)
    assert user.n_missing_ == int(np.isnan(x).sum()) == built.n_missing_
    assert np.all(np.diff(user.loglik_history_) > -1e-9 * abs(user.loglik_))
    # The score of the returned model is the last entry of the history.
    assert user.score(x, lengths) == pytest.approx(user.loglik_, rel=1e-12)


def test_methods_against_a_plain_forward_backward():
    x = counts(300)
    x[[10, 11, 200]] = np.nan
    model = orvanet.HMM(2, family=Poisson(), n_init=3, random_state=0).fit(x)
    assert list(model.params_) == sorted(model.params_)  # the ordering hook ran
    logp = np.zeros((x.size, 2))
    seen = ~np.isnan(x)
    logp[seen] = scipy_stats.poisson.logpmf(x[seen, None], model.params_[None, :])
    loglik, post = forward_backward(logp, model.startprob_, model.transmat_)
    score, tau = model.score_samples(x)
    assert score == pytest.approx(loglik, rel=1e-12)
    np.testing.assert_allclose(tau, post, atol=1e-12)
    np.testing.assert_allclose(model.predict_proba(x), post, atol=1e-12)
    # Viterbi against a plain log-space recursion.
    delta = np.log(model.startprob_) + logp[0]
    back = []
    for t in range(1, x.size):
        s = delta[:, None] + np.log(model.transmat_)
        back.append(s.argmax(axis=0))
        delta = s.max(axis=0) + logp[t]
    path = [int(delta.argmax())]
    for b in reversed(back):
        path.append(int(b[path[-1]]))
    np.testing.assert_array_equal(model.predict(x), path[::-1])
    # Two sequences score as the sum of each.
    two = model.score(x, [100, 200])
    assert two == pytest.approx(model.score(x[:100]) + model.score(x[100:]), rel=1e-12)


def test_sample_and_estimator_protocol():
    model = orvanet.HMM(2, family=Poisson(), random_state=1).fit(counts(200))
    x, states = model.sample(500, random_state=2)
    assert x.shape == (500,) and states.shape == (500,)
    assert set(np.unique(states)) <= {0, 1}
    x2, states2 = model.sample(500, random_state=2)
    np.testing.assert_array_equal(x, x2)
    params = model.get_params()
    assert set(params) == {"n_components", "family", "n_init", "n_iter", "tol", "random_state"}
    assert model.set_params(n_iter=5) is model and model.n_iter == 5
    with pytest.raises(ValueError, match="invalid parameter"):
        model.set_params(covariance_type="full")
    try:
        from sklearn.base import clone
    except ImportError:
        pass
    else:
        twin = clone(model)
        assert type(twin.family) is Poisson and twin.n_iter == 5 and twin.params_ is None

    class NoSample(Poisson):
        sample = None

    bare = orvanet.HMM(2, family=NoSample(), random_state=1).fit(counts(200))
    with pytest.raises(TypeError, match="no sample method"):
        bare.sample(3)


def test_random_state_repeats_a_fit():
    x = counts(300)
    a = orvanet.HMM(2, family=Poisson(), n_init=3, random_state=9).fit(x)
    b = orvanet.HMM(2, family=Poisson(), n_init=3, random_state=9).fit(x)
    assert a.loglik_ == b.loglik_
    np.testing.assert_array_equal(a.params_, b.params_)


class Failing(Poisson):
    """Raises in the named method at its ``at``-th call."""

    def __init__(self, where, at=0):
        super().__init__()
        self.where, self.at = where, at

    def _maybe(self, name):
        if name == self.where:
            if self.at == 0:
                raise ArithmeticError(f"broken {name}")
            self.at -= 1

    def init(self, x, n_states, rng):
        self._maybe("init")
        return super().init(x, n_states, rng)

    def log_likelihood(self, x, rates):
        self._maybe("log_likelihood")
        return super().log_likelihood(x, rates)

    def m_step(self, x, weights, rates):
        self._maybe("m_step")
        return super().m_step(x, weights, rates)

    def order_key(self, rates):
        self._maybe("order_key")
        return rates

    def relabel(self, rates, order):
        self._maybe("relabel")
        return rates[order]


@pytest.mark.parametrize("where, at", [("init", 0), ("init", 1), ("log_likelihood", 0),
                                       ("log_likelihood", 2), ("m_step", 1), ("order_key", 0)])
def test_an_error_in_a_callback_is_raised_with_its_traceback(where, at):
    x = counts(200)
    model = orvanet.HMM(2, family=Failing(where, at), n_init=2, random_state=0)
    with pytest.raises(ArithmeticError, match=f"broken {where}") as info:
        model.fit(x)
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "_maybe" in frames and where in frames
    assert model.params_ is None and model.loglik_ is None  # nothing half set


def test_an_error_in_relabel_is_raised():
    x = counts(300)
    x[:100] += 30  # the high state first: the fit must relabel

    class Backwards(Failing):
        def order_key(self, rates):
            return -np.arange(rates.size)

    with pytest.raises(ArithmeticError, match="broken relabel"):
        orvanet.HMM(2, family=Backwards("relabel"), random_state=0).fit(x)


@pytest.mark.parametrize("returned, message", [
    (lambda x, r: np.zeros((len(x), 3)), r"log_likelihood: returned an array of shape \(\d+, 3\); "
                                         r"expected \(\d+, 2\)"),
    (lambda x, r: np.zeros(len(x)), r"log_likelihood: returned an array of shape \(\d+,\)"),
    (lambda x, r: np.zeros((2, len(x))).T[:-1], r"shape \(\d+, 2\); expected \(200, 2\)"),
])
def test_wrong_shapes_from_log_likelihood_name_it(returned, message):
    class Wrong(Poisson):
        def log_likelihood(self, x, rates):
            return returned(x, rates)

    with pytest.raises(ValueError, match=message):
        orvanet.HMM(2, family=Wrong(), random_state=0).fit(counts(200))


def test_nan_log_likelihood_names_the_row():
    class Nan(Poisson):
        def log_likelihood(self, x, rates):
            out = super().log_likelihood(x, rates)
            out[7, 1] = np.nan
            return out

    x = counts(200)
    x[3] = np.nan  # rows are named in X, the missing ones counted
    with pytest.raises(ValueError, match=r"log_likelihood: returned NaN or \+inf for X\[8\]"):
        orvanet.HMM(2, family=Nan(), random_state=0).fit(x)


def test_bad_families_and_data_are_refused():
    with pytest.raises(TypeError, match="no method log_likelihood, m_step, init"):
        orvanet.HMM(2, family=object())
    with pytest.raises(TypeError, match="family: not set"):
        orvanet.HMM(2).fit(counts(20))
    x = counts(50)
    x[10:20] = np.nan
    with pytest.raises(ValueError, match=r"sequence 1 \(X\[10:20\]\): every observation is missing"):
        orvanet.HMM(2, family=Poisson()).fit(x, [10, 10, 30])
    with pytest.raises(ValueError, match="lengths: found lengths summing to 40"):
        orvanet.HMM(2, family=Poisson()).fit(x, [10, 30])
    with pytest.raises(ValueError, match="no parameters yet"):
        orvanet.HMM(2, family=Poisson()).score(x)


@pytest.mark.parametrize("option", [dict(start="stationary"), dict(startprob_prior=2.0),
                                    dict(transmat_prior=2.0), dict(stickiness=5.0),
                                    dict(params="t"), dict(init_params="s")])
def test_the_chains_options_are_refused_by_name(option):
    """The built-in classes' chain options are not ignored: the constructor
    and set_params refuse each by name, and so does the library's fit
    (orvanet_fit_user, tested in C)."""
    (name, value), = option.items()
    with pytest.raises(TypeError, match=f"HMM: {name} is an option of the built-in classes' chain"):
        orvanet.HMM(2, family=Poisson(), **option)
    with pytest.raises(ValueError, match=f"invalid parameter {name!r} for HMM"):
        orvanet.HMM(2, family=Poisson()).set_params(**option)
    with pytest.raises(TypeError, match="unexpected keyword argument 'n_inits'"):
        orvanet.HMM(2, family=Poisson(), n_inits=2)


def test_the_family_sees_only_observed_rows():
    seen = []

    class Watch(Poisson):
        def log_likelihood(self, x, rates):
            seen.append(x.copy())
            return super().log_likelihood(x, rates)

    x = counts(100)
    x[[0, 50, 99]] = np.nan
    orvanet.HMM(2, family=Watch(), n_iter=3, random_state=0).fit(x)
    assert all(s.shape == (97,) and not np.isnan(s).any() for s in seen)
    np.testing.assert_array_equal(seen[0], x[~np.isnan(x)])


def test_ctrl_c_stops_a_fit():
    class Slow(Poisson):
        def log_likelihood(self, x, rates):
            if self.calls["log_likelihood"] == 2:
                signal.raise_signal(signal.SIGINT)
            return super().log_likelihood(x, rates)

    model = orvanet.HMM(2, family=Slow(), n_iter=50, tol=0.0, random_state=0)
    with pytest.raises(KeyboardInterrupt):
        model.fit(counts(200))
    assert model.params_ is None


class DiagonalGaussian:
    """Rows of d values, independent normal given the state: params = (means,
    variances), K x d each; the start is given."""

    def __init__(self, start):
        self.start = start

    def init(self, x, n_states, rng):
        return tuple(np.array(p) for p in self.start)

    def log_likelihood(self, x, params):
        means, variances = params
        return scipy_stats.norm.logpdf(x[:, None, :], means[None], np.sqrt(variances)[None]).sum(-1)

    def m_step(self, x, weights, params):
        w = weights.sum(axis=0)[:, None]
        means = weights.T @ x / w
        variances = weights.T @ x**2 / w - means**2
        return means, variances

    def order_key(self, params):
        return params[0][:, 0]

    def relabel(self, params, order):
        return params[0][order], params[1][order]


def test_rows_of_several_values_reach_the_builtin_gaussian_fit():
    rng = np.random.default_rng(8)
    states = (np.arange(800) // 100) % 2
    X = rng.normal(np.array([[0.0, 5.0], [3.0, -1.0]])[states], 1.0)
    X[[40, 41, 300]] = np.nan  # rows missing whole
    built = orvanet.GaussianHMM(2, n_iter=300, tol=1e-10, random_state=2).fit(X)
    start = _em.init_model(_em.GAUSSIAN, 2, 2, X[~np.isnan(X).any(axis=1)], 2, 0).params
    user = orvanet.HMM(2, family=DiagonalGaussian((start[:4].reshape(2, 2), start[4:].reshape(2, 2))),
                       n_iter=300, tol=1e-10, random_state=2).fit(X)
    assert user.loglik_ == pytest.approx(built.loglik_, rel=1e-8)
    np.testing.assert_allclose(user.params_[0], built.means_, rtol=1e-6)
    assert user.n_missing_ == 6
    assert user.predict_proba(X).shape == (800, 2)
