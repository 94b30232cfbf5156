"""Posteriors of a tiny chain against brute force over every state path."""
import itertools
import math

import numpy as np
import pytest

import orvanet

CHAINS = {
    "three states": (
        [[0.7, 0.2, 0.1], [0.1, 0.6, 0.3], [0.3, 0.3, 0.4], [0.05, 0.15, 0.8], [0.5, 0.4, 0.1]],
        [0.6, 0.3, 0.1],
        [[0.8, 0.15, 0.05], [0.1, 0.7, 0.2], [0.25, 0.25, 0.5]]),
    "left to right": (
        [[0.9, 0.1, 0.3], [0.2, 0.8, 0.1], [0.0, 0.5, 0.5], [0.1, 0.1, 0.9]],
        [1.0, 0.0, 0.0],
        [[0.6, 0.4, 0.0], [0.0, 0.5, 0.5], [0.0, 0.0, 1.0]]),
}


def brute_force(emis, init, pi):
    """Filtered, predicted and smoothed marginals and the log-likelihood, by
    summing the joint probability of every state path."""
    n, k = len(emis), len(init)

    def joint(path):
        p = init[path[0]] * emis[0][path[0]]
        for t in range(1, len(path)):
            p *= pi[path[t - 1]][path[t]] * emis[t][path[t]]
        return p

    def prior(path):  # the path's probability before the observation at its last position
        p = init[path[0]]
        for t in range(1, len(path)):
            p *= pi[path[t - 1]][path[t]] * emis[t - 1][path[t - 1]]
        return p

    filtered, predicted = np.zeros((n, k)), np.zeros((n, k))
    for t in range(n):
        w = np.zeros(k)
        for path in itertools.product(range(k), repeat=t + 1):
            w[path[-1]] += joint(path)
        filtered[t] = w / w.sum()
        q = np.zeros(k)
        for path in itertools.product(range(k), repeat=t + 1):
            q[path[-1]] += prior(path)
        predicted[t] = q / q.sum()
    smoothed, total = np.zeros((n, k)), 0.0
    for path in itertools.product(range(k), repeat=n):
        p = joint(path)
        total += p
        for t, s in enumerate(path):
            smoothed[t, s] += p
    return filtered, predicted, smoothed / total, math.log(total)


@pytest.mark.parametrize("method", orvanet.METHODS)
@pytest.mark.parametrize("name", list(CHAINS))
def test_posteriors_match_brute_force(name, method):
    emis, init, pi = CHAINS[name]
    filtered, predicted, smoothed, loglik = brute_force(emis, init, pi)
    r = orvanet.smooth(emis, init, pi, method=method)
    np.testing.assert_allclose(r.filtered, filtered, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(r.predicted, predicted, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(r.smoothed, smoothed, rtol=1e-12, atol=1e-15)
    assert r.loglik == pytest.approx(loglik, rel=1e-12)
