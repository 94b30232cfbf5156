"""Viterbi decoding against every path (small n and K) and against a
separate log-space implementation in plain Python (random problems), from
likelihoods and from a model's own log-likelihoods."""
import itertools
import math

import numpy as np
import pytest

import orvanet
from conftest import assert_same_bits, random_chain
from orvanet._library import models_library


def lib_log(v):
    return models_library().orvanet_log(v)


def log_space_viterbi(log_emis, log_init, log_pi):
    """The recursion in Python floats: delta[t][j] = max over ascending i
    (strictly greater wins) of delta[t-1][i] + log_pi[i][j], plus
    log_emis[t][j]; the last row's maximum likewise; then the back-pointers."""
    n, k = len(log_emis), len(log_init)
    delta = [log_init[j] + log_emis[0][j] for j in range(k)]
    back = []
    for t in range(1, n):
        row, pointers = [], []
        for j in range(k):
            best, arg = delta[0] + log_pi[0][j], 0
            for i in range(1, k):
                v = delta[i] + log_pi[i][j]
                if v > best:
                    best, arg = v, i
            row.append(best + log_emis[t][j])
            pointers.append(arg)
        delta = row
        back.append(pointers)
    state = 0
    for j in range(1, k):
        if delta[j] > delta[state]:
            state = j
    log_prob = delta[state]
    path = [state]
    for pointers in reversed(back):
        state = pointers[state]
        path.append(state)
    return path[::-1], log_prob


def logs(a):
    return [[lib_log(v) for v in row] for row in np.atleast_2d(a).tolist()]


def enumerate_paths(emis, init, pi):
    """The largest joint probability over every path, in log space (math.log,
    -inf for 0), and the paths that reach it."""
    n, k = emis.shape
    log = lambda v: math.log(v) if v > 0 else -math.inf  # noqa: E731
    scores = {}
    for path in itertools.product(range(k), repeat=n):
        s = log(init[path[0]]) + log(emis[0, path[0]])
        for t in range(1, n):
            s += log(pi[path[t - 1], path[t]]) + log(emis[t, path[t]])
        scores[path] = s
    best = max(scores.values())
    return best, [p for p, s in scores.items() if s == best]


@pytest.mark.parametrize("n,k,zeros", [(1, 1, False), (1, 4, False), (2, 3, False), (4, 2, False),
                                       (6, 3, False), (5, 4, False), (7, 2, True), (5, 3, True),
                                       (4, 4, True)])
def test_viterbi_finds_the_most_probable_of_every_path(n, k, zeros):
    for seed in range(4):
        emis, init, pi = random_chain(n, k, seed=1000 * n + 10 * k + seed, zeros=zeros)
        best, argmax = enumerate_paths(emis, init, pi)
        path, log_prob = orvanet.viterbi(emis, init, pi)
        assert path.shape == (n,)
        assert tuple(path.tolist()) == argmax[0] and len(argmax) == 1
        assert log_prob == pytest.approx(best, rel=1e-13, abs=1e-13)


TIES_AND_ZEROS = [
    # (id, emis, init, pi, path, log_prob)
    ("every path ties: the lowest states", np.full((4, 3), 0.5), [1 / 3] * 3, np.full((3, 3), 1 / 3),
     [0, 0, 0, 0], None),
    ("two equal ends: the lower", [[0.5, 0.5], [0.25, 0.25]], [0.5, 0.5], [[0.5, 0.5], [0.5, 0.5]],
     [0, 0], None),
    ("a state only init can reach", [[1.0, 0.0], [0.0, 1.0], [0.0, 1.0]], [1.0, 0.0],
     [[0.0, 1.0], [0.0, 1.0]], [0, 1, 1], 0.0),
]


@pytest.mark.parametrize("case", TIES_AND_ZEROS, ids=[c[0] for c in TIES_AND_ZEROS])
def test_ties_go_to_the_lowest_state(case):
    _, emis, init, pi, expected_path, expected_log_prob = case
    path, log_prob = orvanet.viterbi(emis, init, pi)
    assert path.tolist() == expected_path
    if expected_log_prob is not None:
        assert log_prob == expected_log_prob
    reference_path, reference_log_prob = log_space_viterbi(logs(emis), logs(init)[0], logs(pi))
    assert path.tolist() == reference_path
    assert_same_bits(log_prob, reference_log_prob, "log_prob")


IMPOSSIBLE = [
    # (id, emis, init, pi, position)
    ("a row of zeros", [[0.5, 0.5], [0.0, 0.0], [0.5, 0.5]], [0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]],
     1),
    ("the first row outside init", [[0.0, 1.0], [0.5, 0.5]], [1.0, 0.0], [[0.5, 0.5], [0.5, 0.5]],
     0),
    ("a move that pi forbids", [[1.0, 0.0], [1.0, 0.0], [0.0, 1.0], [0.5, 0.5]], [1.0, 0.0],
     [[1.0, 0.0], [0.0, 1.0]], 2),
]


@pytest.mark.parametrize("case", IMPOSSIBLE, ids=[c[0] for c in IMPOSSIBLE])
def test_when_every_path_is_impossible_viterbi_raises_as_smoothing_does(case):
    _, emis, init, pi, position = case
    with pytest.raises(orvanet.ZeroNormaliserError) as smoothing:
        orvanet.smooth(emis, init, pi)
    with pytest.raises(orvanet.ZeroNormaliserError) as decoding:
        orvanet.viterbi(emis, init, pi)
    assert decoding.value.position == smoothing.value.position == position
    assert str(decoding.value) == str(smoothing.value)


@pytest.mark.parametrize("n,k,zeros", [(300, 2, False), (200, 5, False), (120, 9, False),
                                       (150, 6, True), (60, 33, False)])
def test_viterbi_matches_a_log_space_implementation_bit_for_bit(n, k, zeros):
    for seed in range(3):
        emis, init, pi = random_chain(n, k, seed=77 + seed, zeros=zeros)
        path, log_prob = orvanet.viterbi(emis, init, pi)
        reference_path, reference_log_prob = log_space_viterbi(logs(emis), logs(init)[0], logs(pi))
        assert path.tolist() == reference_path
        assert_same_bits(log_prob, reference_log_prob, f"seed {seed} log_prob")


def test_a_models_viterbi_decodes_its_log_likelihoods():
    model = orvanet.GaussianHMM(3)
    model.startprob_ = [0.6, 0.3, 0.1]
    model.transmat_ = [[0.8, 0.1, 0.1], [0.2, 0.7, 0.1], [0.1, 0.2, 0.7]]
    model.means_, model.covars_ = [-1.0, 0.5, 3.0], [0.5, 1.0, 0.25]
    x, _ = model.sample(400, random_state=5)
    lengths = [150, 1, 249]
    path = model.predict(x, lengths)
    logp = model.emission_likelihoods(x, log=True)
    start = 0
    for n in lengths:
        reference, _ = log_space_viterbi(logp[start:start + n].tolist(), logs(model.startprob_)[0],
                                         logs(model.transmat_))
        assert path[start:start + n].tolist() == reference
        start += n
