"""smooth_many against the same sequences run one at a time."""
import numpy as np
import pytest

import orvanet
from conftest import assert_same_bits, random_chain


@pytest.mark.parametrize("method", orvanet.METHODS)
@pytest.mark.parametrize("threads", [None, 1, 3, 16])
def test_smooth_many_equals_serial_runs(threads, method):
    _, init, pi = random_chain(1, 4, seed=1)
    lengths = [1, 2, 500, 37, 2000, 5, 900, 64]
    emis_list = [random_chain(n, 4, seed=10 + s)[0] for s, n in enumerate(lengths)]
    given = [e.copy() for e in emis_list]
    results = orvanet.smooth_many(emis_list, init, pi, threads=threads, method=method)
    assert len(results) == len(emis_list)
    for s, (emis, r) in enumerate(zip(emis_list, results)):
        one = orvanet.smooth(emis, init, pi, method=method)
        for field in ("filtered", "predicted", "smoothed", "normalisers"):
            assert_same_bits(getattr(r, field), getattr(one, field), f"sequence {s} {field}")
        assert_same_bits(r.loglik, one.loglik, f"sequence {s} loglik")
        assert_same_bits(emis, given[s], f"sequence {s} input")


def test_smooth_many_takes_any_iterable_and_an_empty_one():
    _, init, pi = random_chain(1, 2, seed=3)
    stack = np.stack([random_chain(6, 2, seed=s)[0] for s in range(3)])
    results = orvanet.smooth_many(stack, init, pi)  # a 3-D array is a sequence of 2-D ones
    assert [r.filtered.shape for r in results] == [(6, 2)] * 3
    assert orvanet.smooth_many(iter([]), init, pi) == []
