"""More emission families: overdispersed counts, positive durations and
binary marks, with the conventions of the other model classes.

Contents: NegativeBinomialHMM (``means_``, ``dispersions_``), GammaHMM
(``shapes_``, ``rates_``), BernoulliHMM (``emissionprob_``, K x d), and
their pseudo-residuals (negbin_residuals, gamma_residuals,
bernoulli_residuals).

Every class inherits fit, score, score_samples, predict, predict_proba,
decode, sample, aic, bic, smooth, emission_likelihoods and pseudo_residuals
from the shared model class (``orvanet._models``): the numbers come from
the models library, the same bits as from C, the command and R. NaN marks a
missing value (a Bernoulli row may miss some marks); ``n_missing_`` counts
them after a fit; ``lengths``, lists of sequences and ``n_jobs`` work as in
:class:`orvanet.PoissonHMM`.
"""
import math

import numpy as np

from . import _chain, _checks, _em, _residuals
from ._models import _HMM, _finite_array, _parameter

__all__ = ["NegativeBinomialHMM", "GammaHMM", "BernoulliHMM"]

_COMMON = ("n_components", "n_init", "n_iter", "tol", "random_state", "algorithm",
           "n_jobs") + _chain.NAMES


def _defaults_of(family):
    return dict(n_components=None, n_init=1, n_iter=200, tol=1e-8, random_state=None,
                algorithm="viterbi", n_jobs=None, **_chain.defaults(family))


def _column(value, name, what, positive):
    """A per-state parameter of shape (n_components, 1) (a 1-D array is taken
    as that column)."""
    a = _checks.numeric(value, name, (1, 2), "an array of shape (n_components, 1)")
    if a.ndim == 2 and a.shape[1] != 1:
        raise ValueError(f"{name}: found shape {_checks.shape_text(a.shape)}; expected "
                         f"(n_components, 1): one {what} per state")
    _, c = _finite_array(a.reshape(-1), name, 1, "", positive=positive, nonneg=not positive)
    if c.size < 1:
        raise ValueError(f"{name}: found 0 entries; expected one {what} per state")
    return c.reshape(-1, 1)


class _OneColumn(_HMM):
    """A family of one value per observation and two parameters per state,
    ``_emission = (first, second)``, laid out in the library as K firsts then
    K seconds."""

    _params = _COMMON
    _expected = ""


    def _check_shapes(self, k, source):
        first, second = (self._values[name] for name in self._emission)
        for name, value in ((self._emission[0], first), (self._emission[1], second)):
            if value.shape[0] != k:
                raise ValueError(f"{name}: found {value.shape[0]} entries, which disagrees with "
                                 f"{source}")

    def _features(self):
        return 1

    def _dim(self):
        return 1

    def _flat_params(self):
        return np.concatenate([self._values[name].reshape(-1) for name in self._emission])

    def _params_of(self, model):
        k = model.K
        return {self._emission[0]: model.params[:k].reshape(-1, 1).copy(),
                self._emission[1]: model.params[k:].reshape(-1, 1).copy()}

    def _n_emission_parameters(self, k):
        """Two parameters per state."""
        return 2 * k

    def _data(self, x, fitting=False):
        a = _checks.numeric(x, "X", (1, 2), f"an array of shape (n_samples, 1) or (n_samples,) "
                            f"of {self._expected}")
        if a.ndim == 2 and a.shape[1] != 1:
            raise ValueError(f"X: found shape {_checks.shape_text(a.shape)}; expected "
                             "(n_samples, 1) or (n_samples,): one value per observation")
        if a.shape[0] < 1:
            raise ValueError("X: found no observations; expected at least one")
        if a.shape[0] > _checks.INT32_MAX:
            raise ValueError(f"X: found {a.shape[0]} observations; expected at most "
                             f"{_checks.INT32_MAX}")
        if fitting:
            self._fit_dim = 1
        return np.ascontiguousarray(a, dtype=np.float64).reshape(-1, 1)


class NegativeBinomialHMM(_OneColumn):
    """A chain whose observations are counts, negative binomial given the
    state: overdispersed counts, of mean mu and variance mu + mu^2 / r.
    X of shape (n_samples, 1) or (n_samples,).

    ``NegativeBinomialHMM(n_components=None, *, n_init=1, n_iter=200,
    tol=1e-8, random_state=None, algorithm="viterbi", n_jobs=None, start="estimate",
    startprob_prior=1.0, transmat_prior=1.0, stickiness=0.0, params=...,
    init_params=...)``; the chain's options are the other classes' (see
    ``GaussianHMM``), with this family's letters in ``params``.

    Parameters (set by ``fit``, or by you): ``startprob_``, ``transmat_``,
    ``means_`` (K x 1) and ``dispersions_`` (K x 1, r > 0; a large r is
    nearly Poisson). After ``fit`` also ``loglik_``, ``loglik_history_``,
    ``converged_``, ``n_iter_``, ``n_missing_``. The fit starts each state
    at the mean and the method-of-moments dispersion of a quantile bin of
    the counts; each M-step takes the weighted mean and one safeguarded
    Newton step on the dispersion (the rule is in orvanet_models.h), so the
    log-likelihood never decreases; states come in ascending order of
    their means.
    """

    _family = _em.NEGBIN
    _defaults = _defaults_of(_em.NEGBIN)

    def __init__(self, n_components=None, *, n_init=1, n_iter=200, tol=1e-8, random_state=None,
                 algorithm="viterbi", n_jobs=None, start="estimate", startprob_prior=1.0,
                 transmat_prior=1.0, stickiness=0.0, params="stmd", init_params="stmd"):
        self._fit_dim = None
        self._start(dict(n_components=n_components, n_init=n_init, n_iter=n_iter, tol=tol,
                         random_state=random_state, algorithm=algorithm, n_jobs=n_jobs,
                         start=start, startprob_prior=startprob_prior,
                         transmat_prior=transmat_prior, stickiness=stickiness, params=params,
                         init_params=init_params), {})
    _emission = ("means_", "dispersions_")
    _expected = "counts"

    means_ = _parameter("means_")
    dispersions_ = _parameter("dispersions_")

    def _check_means_(self, value, stacklevel):
        return _column(value, "means_", "mean", positive=False)

    def _check_dispersions_(self, value, stacklevel):
        return _column(value, "dispersions_", "dispersion", positive=True)

    def _data_message(self, a, t, shown):
        v = float(a.reshape(-1)[t])
        return (f"X[{shown}]: found {v!r}; expected a non-negative integer count of at most "
                f"2**53 - 1 = {_checks.MAX_COUNT} (or NaN, a missing one)")

    def _sample_shape(self, x):
        return x.reshape(-1, 1).astype(np.int64)

    def _residuals(self, model, a, predicted):
        return negbin_residuals(a, predicted, self._values["means_"].reshape(-1),
                                self._values["dispersions_"].reshape(-1))


class GammaHMM(_OneColumn):
    """A chain whose observations are positive values (durations, step
    lengths), gamma given the state: X of shape (n_samples, 1) or
    (n_samples,), every value > 0.

    ``GammaHMM(n_components=None, *, n_init=1, n_iter=200, tol=1e-8,
    random_state=None, algorithm="viterbi", n_jobs=None, start="estimate",
    startprob_prior=1.0, transmat_prior=1.0, stickiness=0.0, params=...,
    init_params=...)``; the chain's options are the other classes' (see
    ``GaussianHMM``), with this family's letters in ``params``.

    Parameters (set by ``fit``, or by you): ``startprob_``, ``transmat_``,
    ``shapes_`` (K x 1, a) and ``rates_`` (K x 1, b): density b^a x^(a-1)
    e^(-b x) / Gamma(a), mean a / b. After ``fit`` also ``loglik_``,
    ``loglik_history_``, ``converged_``, ``n_iter_``, ``n_missing_``. Each
    M-step solves for the shape by Newton's method on the weighted
    log-likelihood (kept only where it does not decrease) and sets the rate
    from it in closed form; states come in ascending order of their means.
    """

    _family = _em.GAMMA
    _defaults = _defaults_of(_em.GAMMA)

    def __init__(self, n_components=None, *, n_init=1, n_iter=200, tol=1e-8, random_state=None,
                 algorithm="viterbi", n_jobs=None, start="estimate", startprob_prior=1.0,
                 transmat_prior=1.0, stickiness=0.0, params="star", init_params="star"):
        self._fit_dim = None
        self._start(dict(n_components=n_components, n_init=n_init, n_iter=n_iter, tol=tol,
                         random_state=random_state, algorithm=algorithm, n_jobs=n_jobs,
                         start=start, startprob_prior=startprob_prior,
                         transmat_prior=transmat_prior, stickiness=stickiness, params=params,
                         init_params=init_params), {})
    _emission = ("shapes_", "rates_")
    _expected = "positive values"

    shapes_ = _parameter("shapes_")
    rates_ = _parameter("rates_")

    def _check_shapes_(self, value, stacklevel):
        return _column(value, "shapes_", "shape", positive=True)

    def _check_rates_(self, value, stacklevel):
        return _column(value, "rates_", "rate", positive=True)

    def _data_message(self, a, t, shown):
        v = float(a.reshape(-1)[t])
        return (f"X[{shown}]: found {v!r}; expected a positive finite value (or NaN, a missing "
                "one)")

    def _sample_shape(self, x):
        return x.reshape(-1, 1)

    def _residuals(self, model, a, predicted):
        return gamma_residuals(a, predicted, self._values["shapes_"].reshape(-1),
                               self._values["rates_"].reshape(-1))


class BernoulliHMM(_HMM):
    """A chain whose observations are d binary marks (0 or 1), independent
    Bernoulli given the state: X of shape (n_samples, n_features), a 1-D X
    one mark. NaN is a missing mark; a row with some marks missing uses the
    others.

    ``BernoulliHMM(n_components=None, *, n_init=1, n_iter=200, tol=1e-8,
    random_state=None, algorithm="viterbi", n_jobs=None, start="estimate",
    startprob_prior=1.0, transmat_prior=1.0, stickiness=0.0, params=...,
    init_params=...)``; the chain's options are the other classes' (see
    ``GaussianHMM``), with this family's letters in ``params``.

    Parameters (set by ``fit``, or by you): ``startprob_``, ``transmat_``,
    ``emissionprob_`` (K x n_features, entry [k, q] the probability that
    mark q is 1 in state k). After ``fit`` also ``loglik_``,
    ``loglik_history_``, ``converged_``, ``n_iter_``, ``n_missing_`` (each
    missing mark counts). Starts are drawn from ``random_state`` around
    each mark's frequency, as CategoricalHMM's; the states keep the fit's
    order.
    """

    _family = _em.BERNOULLI
    _emission = ("emissionprob_",)
    _params = _COMMON
    _defaults = _defaults_of(_em.BERNOULLI)

    emissionprob_ = _parameter("emissionprob_")

    def __init__(self, n_components=None, *, n_init=1, n_iter=200, tol=1e-8, random_state=None,
                 algorithm="viterbi", n_jobs=None, start="estimate", startprob_prior=1.0,
                 transmat_prior=1.0, stickiness=0.0, params="ste", init_params="ste"):
        self._fit_dim = None
        self._start(dict(n_components=n_components, n_init=n_init, n_iter=n_iter, tol=tol,
                         random_state=random_state, algorithm=algorithm, n_jobs=n_jobs,
                         start=start, startprob_prior=startprob_prior,
                         transmat_prior=transmat_prior, stickiness=stickiness, params=params,
                         init_params=init_params), {})

    def _check_emissionprob_(self, value, stacklevel):
        _, probs = _finite_array(value, "emissionprob_", 2, "a 2-D array of shape "
                                 "(n_components, n_features)", nonneg=True)
        if probs.shape[1] < 1:
            raise ValueError("emissionprob_: found 0 marks; expected n_features >= 1")
        if probs.size and probs.max() > 1.0:
            index = tuple(int(i) for i in np.argwhere(probs > 1.0)[0])
            raise ValueError(f"emissionprob_[{index[0]}, {index[1]}]: found "
                             f"{float(probs[index])!r}; expected probabilities from 0 to 1")
        return probs

    def _check_shapes(self, k, source):
        probs = self._values["emissionprob_"]
        if probs.shape[0] != k:
            raise ValueError(f"emissionprob_: found shape {_checks.shape_text(probs.shape)}, "
                             f"which disagrees with {source}; expected ({k}, n_features)")

    def _features(self):
        return self._values["emissionprob_"].shape[1]

    def _dim(self):
        return self._features()

    def _flat_params(self):
        return self._values["emissionprob_"]

    def _params_of(self, model):
        return {"emissionprob_": model.params.reshape(model.K, model.dim).copy()}

    def _n_emission_parameters(self, k):
        """A probability per state and mark."""
        return k * self._features()

    def _data(self, x, fitting=False):
        a = _checks.numeric(x, "X", (1, 2), "a 2-D array of shape (n_samples, n_features) of "
                            "marks 0 or 1, or a 1-D array of one mark")
        d = 1 if a.ndim == 1 else a.shape[1]
        if not fitting and self._values.get("emissionprob_") is not None:
            d = self._features()
        if (a.ndim == 2 and a.shape[1] != d) or (a.ndim == 1 and d != 1):
            raise ValueError(f"X: found shape {_checks.shape_text(a.shape)}; the model has "
                             f"n_features_in_ = {d} marks")
        if a.shape[0] < 1 or d < 1:
            raise ValueError(f"X: found shape {_checks.shape_text(a.shape)}; expected at "
                             "least one observation of at least one mark")
        if a.shape[0] > _checks.INT32_MAX:
            raise ValueError(f"X: found {a.shape[0]} observations; expected at most "
                             f"{_checks.INT32_MAX}")
        if fitting:
            self._fit_dim = d
        return np.ascontiguousarray(a, dtype=np.float64).reshape(a.shape[0], d)

    def _data_message(self, a, t, shown):
        row = a[t]
        bad = ~(np.isnan(row) | (row == 0.0) | (row == 1.0))
        q = int(np.flatnonzero(bad)[0]) if bad.any() else 0
        where = f"X[{shown}]" if a.shape[1] == 1 else f"X[{shown}, {q}]"
        return f"{where}: found {float(row[q])!r}; expected a mark 0 or 1 (or NaN, a missing one)"

    def _sample_shape(self, x):
        return x if np.isnan(x).any() else x.astype(np.int64)

    def _residuals(self, model, a, predicted):
        return bernoulli_residuals(a, predicted, self._values["emissionprob_"])


# --- pseudo-residuals ------------------------------------------------------

_lgamma = np.frompyfunc(math.lgamma, 1, 1)


def negbin_residuals(a, predicted, means, dispersions):
    """n x 1 mid-pseudo-residuals of the counts ``a``: each state's
    distribution function by the sum of its probabilities from 0 (the upper
    tail as its complement)."""
    x = np.asarray(a, dtype=np.float64).reshape(-1)
    top = int(x.max()) if x.size else 0
    counts = np.arange(top + 1, dtype=np.float64)[:, None]
    mu, r = np.asarray(means, dtype=np.float64)[None, :], np.asarray(dispersions)[None, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        logp = (np.asarray(_lgamma(counts + r) - _lgamma(r) - _lgamma(counts + 1.0),
                           dtype=np.float64)
                + r * np.log(r / (r + mu)) + counts * np.log(mu / (r + mu)))
        logp = np.where(mu == 0.0, np.where(counts == 0.0, 0.0, -np.inf), logp)
    cdf = np.minimum(np.cumsum(np.exp(logp), axis=0), 1.0)   # (top + 1) x K
    index = x.astype(np.int64)
    below_now = cdf[index]
    below_before = np.where(index[:, None] > 0, cdf[np.maximum(index - 1, 0)], 0.0)
    return _residuals._discrete(below_now, 1.0 - below_now, below_before, 1.0 - below_before,
                                predicted)


def gamma_residuals(a, predicted, shapes, rates):
    """n x 1 residuals of the positive values ``a``: the forecast mixture of
    the states' gamma distribution functions, P(a, b x) and Q(a, b x)."""
    x = np.asarray(a, dtype=np.float64).reshape(-1, 1)
    shape = np.broadcast_to(np.asarray(shapes, dtype=np.float64)[None, :], (x.shape[0],
                                                                              len(shapes)))
    scaled = x * np.asarray(rates, dtype=np.float64)[None, :]
    with np.errstate(divide="ignore", invalid="ignore"):  # a gap's stand-in 0, replaced after
        p, q = _residuals._gamma_pq(shape.reshape(-1), scaled.reshape(-1))
    lower = np.sum(predicted * p.reshape(shape.shape), axis=1)
    upper = np.sum(predicted * q.reshape(shape.shape), axis=1)
    return _residuals._from_tails(lower, upper).reshape(-1, 1)


def bernoulli_residuals(a, predicted, probs):
    """n x d mid-pseudo-residuals of the marks ``a``: each mark's forecast
    probability of a 1 is the mixture of the states' (marks taken in the
    order 0, 1)."""
    x = np.asarray(a, dtype=np.float64)
    one = predicted @ probs                                  # n x d: P(mark = 1)
    lower = np.where(x == 1.0, 1.0 - 0.5 * one, 0.5 * (1.0 - one))
    upper = np.where(x == 1.0, 0.5 * one, 1.0 - 0.5 * (1.0 - one))
    return _residuals._from_tails(lower, upper)
