"""Fits of published series (examples/data) against statsmodels' Markov-switching
regression with a switching mean and variance: the same model, except that
statsmodels starts the chain from its stationary distribution where ours
estimates it, so our maximum can only be higher."""
import os
import warnings

import numpy as np
import pytest

import orvanet

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples",
                    "data")


def column(file_name, name):
    path = os.path.join(DATA, file_name)
    if not os.path.isfile(path):
        pytest.skip(f"{file_name} is not beside the tests (examples/data)")
    return np.genfromtxt(path, names=True, delimiter="\t")[name]


def test_fits_reach_statsmodels_likelihood_on_faithful_and_nile():
    sm = pytest.importorskip("statsmodels.api")  # slow to import: one test for every series
    for file_name, name in (("faithful.tsv", "waiting"), ("faithful.tsv", "eruption"),
                            ("nile.tsv", "flow")):
        y = column(file_name, name)
        ours = orvanet.GaussianHMM(2, n_init=5, random_state=0).fit(y)
        # statsmodels fits the series standardised (from the raw series its
        # default start fails on two of them); the log-likelihood of y is
        # that of z = (y - m) / s minus n log s.
        m, s = y.mean(), y.std()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            peer = sm.tsa.MarkovRegression((y - m) / s, k_regimes=2,
                                           switching_variance=True).fit()
        peer_loglik = peer.llf - y.size * np.log(s)
        assert ours.loglik_ >= peer_loglik - 1e-6, (name, ours.loglik_, peer_loglik)
        peer_means = np.sort(m + s * np.asarray(peer.params[2:4]))
        np.testing.assert_allclose(ours.means_[:, 0], peer_means, rtol=1e-2, err_msg=name)
