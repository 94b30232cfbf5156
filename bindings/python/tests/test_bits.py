"""Both paths against the C entry points called directly and against the
scalar model, bit for bit."""
import numpy as np
import pytest

import orvanet
import reference
from conftest import CHAINS, assert_same_bits, random_chain
from orvanet._library import models_library


@pytest.mark.parametrize("n,k,zeros", CHAINS)
def test_paths_match_entry_points_and_scalar_model(entry_points, n, k, zeros):
    emis, init, pi = random_chain(n, k, seed=n * 100 + k, zeros=zeros)
    f_c = entry_points.forward(emis, init, pi)
    tau_c, g_c = entry_points.backward(f_c, pi)
    f_ref = reference.forward(emis.tolist(), init.tolist(), pi.tolist())
    tau_ref, g_ref = reference.backward(f_ref, pi.tolist())
    assert_same_bits(f_c, f_ref, "Forward against the scalar model")
    assert_same_bits(tau_c, tau_ref, "Backward Tau against the scalar model")
    assert_same_bits(g_c, g_ref, "Backward G against the scalar model")

    for method in orvanet.METHODS:
        assert_same_bits(orvanet.forward(emis, init, pi, method=method), f_c, f"forward {method}")
        tau, g = orvanet.backward(f_c, pi, method=method)
        assert_same_bits(tau, tau_c, f"backward {method} smoothed")
        assert_same_bits(g, g_c, f"backward {method} predicted")

        r = orvanet.smooth(emis, init, pi, method=method)
        assert_same_bits(r.filtered, f_c, f"smooth {method} filtered")
        assert_same_bits(r.smoothed, tau_c, f"smooth {method} smoothed")
        assert_same_bits(r.predicted[0], init, f"smooth {method} predicted[0] is init")
        assert_same_bits(r.predicted[1:], g_c[1:], f"smooth {method} predicted[1:]")
        assert_same_bits(r.normalisers, [sum_in_order(e, g) for e, g in
                                         zip(emis.tolist(), r.predicted.tolist())],
                         f"smooth {method} normalisers")
        assert_same_bits(r.loglik, reference.loglik(emis.tolist(), r.predicted.tolist(),
                                                    models_library().orvanet_log),
                         f"smooth {method} loglik")


def sum_in_order(emis_row, predicted_row):
    z = 0.0
    for e, g in zip(emis_row, predicted_row):
        z = z + g * e
    return z


def test_worked_examples():
    # Row 1 of F is the pair of doubles nearest to 18/25 and 7/25.
    f = orvanet.forward([[0.25, 0.75], [0.5, 0.25]], [0.5, 0.5], [[0.75, 0.25], [0.5, 0.5]])
    assert f.tolist() == [[0.25, 0.75], [0.72, 0.28]]
    # Product before quotient: the second entry is one unit above 71/198.
    for method in orvanet.METHODS:
        tau, g = orvanet.backward([[0.5, 0.5], [0.75, 0.25]], [[0.9, 0.1], [0.2, 0.8]],
                                  method=method)
        assert tau[0].tolist() == [0.6414141414141414, 0.3585858585858586]
        assert g.tolist() == [[0.0, 0.0], [0.9 * 0.5 + 0.2 * 0.5, 0.1 * 0.5 + 0.8 * 0.5]]


def test_loglik_of_one_position_is_log_of_first_normaliser():
    r = orvanet.smooth([[0.5, 0.25]], [0.5, 0.5], [[1.0, 0.0], [0.0, 1.0]])
    assert r.normalisers.tolist() == [0.375]
    assert r.loglik == models_library().orvanet_log(0.375)
    assert r.loglik == pytest.approx(np.log(0.375), rel=1e-15)
    assert r.predicted.tolist() == [[0.5, 0.5]]


@pytest.mark.parametrize("method", orvanet.METHODS)
def test_inputs_are_never_modified(method):
    emis, init, pi = random_chain(20, 3, seed=7)
    given = [emis.copy(), init.copy(), pi.copy()]
    r = orvanet.smooth(emis, init, pi, method=method)
    f_before = r.filtered.copy()
    orvanet.backward(r.filtered, pi, method=method)
    for a, b in zip((emis, init, pi), given):
        assert_same_bits(a, b, "caller's array")
    assert_same_bits(r.filtered, f_before, "filtered passed to backward")
    assert not np.shares_memory(r.predicted[0], init)


@pytest.mark.parametrize("convert", [
    pytest.param(lambda a: np.asfortranarray(a), id="fortran-ordered"),
    pytest.param(lambda a: np.repeat(a, 2, axis=0)[::2], id="strided rows"),
    pytest.param(lambda a: a.tolist(), id="nested lists"),
    pytest.param(lambda a: a.astype(np.longdouble), id="long double"),
])
def test_layouts_and_containers_give_the_same_bits(convert):
    emis, init, pi = random_chain(15, 3, seed=11)
    expected = orvanet.smooth(emis, init, pi)
    r = orvanet.smooth(convert(emis), init, convert(pi))
    assert_same_bits(r.filtered, expected.filtered, "filtered")
    assert_same_bits(r.smoothed, expected.smoothed, "smoothed")


def test_integers_and_float32_are_converted_to_float64():
    counts = np.array([[1, 3], [2, 1], [4, 4]], dtype=np.int32)
    f = orvanet.forward(counts, np.array([1, 0], dtype=np.uint8), np.eye(2, dtype=np.int64))
    assert f.dtype == np.float64
    assert_same_bits(f, orvanet.forward(counts.astype(float), [1.0, 0.0], np.eye(2)), "ints")
    e32 = np.array([[0.1, 0.9], [0.3, 0.7]], dtype=np.float32)
    assert_same_bits(orvanet.forward(e32, [0.5, 0.5], np.full((2, 2), 0.5)),
                     orvanet.forward(e32.astype(np.float64), [0.5, 0.5], np.full((2, 2), 0.5)),
                     "float32")
