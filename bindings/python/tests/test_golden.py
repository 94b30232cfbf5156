"""The golden Nile fits: the package gives the bits that orvanet_fit writes
into tests/golden (the R package and the command compare with the same
files), so Python, R, C and the command agree bit for bit; once on all the
flows, once with some of them missing (NaN)."""
import os
import struct

import numpy as np
import pytest

import orvanet

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
GOLDEN = os.path.join(ROOT, "tests", "golden", "nile_gaussian_k2_seed1.txt")
GOLDEN_GAPS = os.path.join(ROOT, "tests", "golden", "nile_gaussian_k2_seed1_gaps.txt")
NILE = os.path.join(ROOT, "examples", "data", "nile.tsv")


def read_golden(path):
    doubles, ints = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) == 4:
                value = struct.unpack(">d", bytes.fromhex(fields[2]))[0]
                doubles.setdefault(fields[0], []).append(value)
            elif len(fields) == 2:
                ints[fields[0]] = int(fields[1])
    return doubles, ints


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def assert_golden(model, path):
    doubles, ints = read_golden(path)
    assert bits(model.startprob_) == bits(doubles["init"])
    assert bits(np.ravel(model.transmat_)) == bits(doubles["pi"])
    assert bits(np.ravel(model.means_)) == bits(doubles["means"])
    assert bits(np.ravel(model.covars_)) == bits(doubles["variances"])
    assert bits([model.loglik_]) == bits(doubles["loglik"])
    assert bits(model.loglik_history_) == bits(doubles["history"])
    assert len(model.loglik_history_) == ints["n_history"]
    assert bool(model.converged_) == bool(ints["converged"])
    return ints


def test_the_nile_fit_is_the_golden_one():
    if not (os.path.isfile(GOLDEN) and os.path.isfile(NILE)):
        pytest.skip("the golden file and the Nile data are not beside the tests")
    flows = np.loadtxt(NILE, skiprows=1, usecols=1)
    model = orvanet.GaussianHMM(2, n_init=4, n_iter=200, tol=1e-8, random_state=1).fit(flows)
    assert_golden(model, GOLDEN)
    assert model.n_missing_ == 0


def test_the_nile_fit_with_gaps_is_the_golden_one():
    if not (os.path.isfile(GOLDEN_GAPS) and os.path.isfile(NILE)):
        pytest.skip("the golden file with gaps and the Nile data are not beside the tests")
    flows = np.loadtxt(NILE, skiprows=1, usecols=1)
    t = np.arange(flows.size)
    flows[(t % 10 == 4) | ((t >= 60) & (t <= 64))] = np.nan  # the gaps that file was made with
    for n_jobs in (None, -1):
        model = orvanet.GaussianHMM(2, n_init=4, n_iter=200, tol=1e-8, random_state=1).fit(
            flows, n_jobs=n_jobs)
        ints = assert_golden(model, GOLDEN_GAPS)
        assert model.n_missing_ == ints["missing"] == 14
