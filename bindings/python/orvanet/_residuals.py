"""Ordinary pseudo-residuals of a hidden Markov chain: the normal quantile of
each observation's forecast distribution function, the mixture of the
states' distribution functions weighted by the one-step predicted state
probabilities. Under the model they are close to independent standard
normal draws, which a QQ plot and an autocorrelation show.

Contents
  normal_cdf, normal_quantile   the standard normal's distribution function and its inverse
  poisson_cdf                   P(X <= x) and P(X > x) of a Poisson law
  gaussian, poisson, categorical   the pseudo-residuals of each family

Discrete families (counts, symbols in code order) give the
mid-pseudo-residual, the normal quantile of (F(x - 1) + F(x)) / 2.

Each residual is computed from whichever tail is the smaller, so that both
tails keep their precision (a forecast probability of 1e-300 below an
observation gives about -37, not -inf). numpy and the standard library
only: math.erfc, math.lgamma, statistics.NormalDist.
"""
import math
import statistics

import numpy as np

__all__ = ["normal_cdf", "normal_quantile", "poisson_cdf", "gaussian", "poisson", "categorical"]

_erfc = np.frompyfunc(math.erfc, 1, 1)
_lgamma = np.frompyfunc(math.lgamma, 1, 1)
_inverse = statistics.NormalDist().inv_cdf


def _quantile_one(p):
    if p <= 0.0:
        return -math.inf
    if p >= 1.0:
        return math.inf
    return _inverse(p)


_quantile = np.frompyfunc(_quantile_one, 1, 1)


def normal_cdf(z):
    """Phi(z), element by element (erfc, accurate in the lower tail)."""
    return np.asarray(_erfc(-np.asarray(z, dtype=np.float64) / math.sqrt(2.0)), dtype=np.float64) \
        * 0.5


def normal_quantile(p):
    """Phi^-1(p), element by element: -inf at 0, inf at 1."""
    return np.asarray(_quantile(np.asarray(p, dtype=np.float64)), dtype=np.float64)


def _from_tails(lower, upper):
    """The residual of a forecast probability ``lower`` below the observation
    (and ``upper`` = 1 - lower above it, computed apart)."""
    lower, upper = np.asarray(lower, dtype=np.float64), np.asarray(upper, dtype=np.float64)
    return np.where(lower <= 0.5, normal_quantile(lower), -normal_quantile(upper))


_EPS = 1e-16
_TINY = 1e-300


def _gamma_pq(a, x):
    """The regularised incomplete gamma functions P(a, x) and Q(a, x) =
    1 - P(a, x), for arrays a >= 1 and x > 0 of one shape: the series where
    x < a + 1, the continued fraction (Lentz) elsewhere; each gives the
    smaller of the two and the other as its complement."""
    a, x = np.asarray(a, dtype=np.float64), np.asarray(x, dtype=np.float64)
    p, q = np.empty_like(x), np.empty_like(x)
    if a.size == 0:
        return p, q
    log_front = -x + a * np.log(x) - np.asarray(_lgamma(a), dtype=np.float64)
    steps = int(10 * math.sqrt(float(max(a.max(), x.max())))) + 200
    series = x < a + 1.0
    if series.any():
        aa, xx = a[series], x[series]
        ap, term = aa.copy(), 1.0 / aa
        total = term.copy()
        for _ in range(steps):
            ap += 1.0
            term = term * xx / ap
            total += term
            if np.all(np.abs(term) < np.abs(total) * _EPS):
                break
        p[series] = total * np.exp(log_front[series])
        q[series] = 1.0 - p[series]
    cf = ~series
    if cf.any():
        aa, xx = a[cf], x[cf]
        b = xx + 1.0 - aa
        c = np.full_like(b, 1.0 / _TINY)
        d = 1.0 / b
        h = d.copy()
        for i in range(1, steps):
            an = -i * (i - aa)
            b = b + 2.0
            d = an * d + b
            d = np.where(np.abs(d) < _TINY, _TINY, d)
            c = b + an / c
            c = np.where(np.abs(c) < _TINY, _TINY, c)
            d = 1.0 / d
            delta = d * c
            h = h * delta
            if np.all(np.abs(delta - 1.0) < _EPS):
                break
        q[cf] = np.exp(log_front[cf]) * h
        p[cf] = 1.0 - q[cf]
    return p, q


def poisson_cdf(x, rate):
    """(P(X <= x), P(X > x)) of a Poisson law of ``rate``, for integer
    arrays ``x`` (x = -1 gives (0, 1)) broadcast against ``rate``."""
    x, rate = np.broadcast_arrays(np.asarray(x, dtype=np.float64),
                                  np.asarray(rate, dtype=np.float64))
    below, above = np.zeros(x.shape), np.ones(x.shape)
    some = x >= 0
    zero_rate = some & (rate == 0.0)
    below[zero_rate], above[zero_rate] = 1.0, 0.0
    live = some & (rate > 0.0)
    # P(X <= x) = Q(x + 1, rate) and P(X > x) = P(x + 1, rate).
    p, q = _gamma_pq(x[live] + 1.0, rate[live])
    below[live], above[live] = q, p
    return below, above


def gaussian(a, predicted, means, covars):
    """n x d residuals of the observations ``a`` (n x d), each feature's
    forecast the mixture of its marginal normals."""
    n, d = a.shape
    out = np.empty((n, d))
    for j in range(d):
        z = (a[:, j:j + 1] - means[:, j]) / np.sqrt(covars[:, j])
        lower = np.sum(predicted * normal_cdf(z), axis=1)
        upper = np.sum(predicted * normal_cdf(-z), axis=1)
        out[:, j] = _from_tails(lower, upper)
    return out


def _discrete(below_now, above_now, below_before, above_before, predicted):
    """The mid-pseudo-residuals from each state's F(x), 1 - F(x), F(x - 1)
    and 1 - F(x - 1) (n x K each)."""
    lower = 0.5 * (np.sum(predicted * below_before, axis=1) + np.sum(predicted * below_now, axis=1))
    upper = 0.5 * (np.sum(predicted * above_before, axis=1) + np.sum(predicted * above_now, axis=1))
    return _from_tails(lower, upper).reshape(-1, 1)


def poisson(a, predicted, rates):
    """n x 1 mid-pseudo-residuals of the counts ``a``."""
    x = np.asarray(a, dtype=np.float64).reshape(-1, 1)
    values, inverse = np.unique(x, return_inverse=True)
    inverse = inverse.reshape(-1)
    now = poisson_cdf(values[:, None], rates[None, :])
    before = poisson_cdf(values[:, None] - 1.0, rates[None, :])
    return _discrete(now[0][inverse], now[1][inverse], before[0][inverse], before[1][inverse],
                     predicted)


def categorical(a, predicted, probs):
    """n x 1 mid-pseudo-residuals of the symbols ``a`` (taken in code order)."""
    x = np.asarray(a, dtype=np.int64).reshape(-1)
    k, m = probs.shape
    at_most = np.cumsum(probs, axis=1)                                   # F_k(x)
    at_least = np.cumsum(probs[:, ::-1], axis=1)[:, ::-1]                 # P_k(X >= x)
    above = np.concatenate((at_least[:, 1:], np.zeros((k, 1))), axis=1)   # P_k(X > x)
    below_now, above_now = at_most[:, x].T, above[:, x].T
    previous = x - 1
    below_before = np.where(previous[:, None] >= 0, at_most[:, np.maximum(previous, 0)].T, 0.0)
    above_before = np.where(previous[:, None] >= 0, above[:, np.maximum(previous, 0)].T, 1.0)
    return _discrete(below_now, above_now, below_before, above_before, predicted)
