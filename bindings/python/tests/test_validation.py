"""Every refusal, as a table: the argument named, what was found, what is
expected; then the errors found after the pass, the warnings and the
library lookup."""
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import orvanet

E = [[0.5, 0.5], [0.2, 0.8], [0.9, 0.1]]
I = [0.5, 0.5]
P = [[0.9, 0.1], [0.2, 0.8]]


def _with(array, index, value):
    a = np.array(array, dtype=float)
    a[index] = value
    return a


SMOOTH_ERRORS = [
    # (id, emis, init, pi, exception, message pattern)
    ("emis 1-D", [0.5, 0.5], I, P, ValueError, r"emis: found a 1-D array of shape \(2,\); expected a 2-D"),
    ("emis 3-D", np.ones((2, 2, 2)), I, P, ValueError, r"emis: found a 3-D array of shape \(2, 2, 2\)"),
    ("emis scalar", 0.5, I, P, ValueError, r"emis: found a 0-D array"),
    ("init 2-D", E, [I], P, ValueError, r"init: found a 2-D array of shape \(1, 2\); expected a 1-D array of K = 2"),
    ("pi 1-D", E, I, [0.9, 0.1], ValueError, r"pi: found a 1-D array of shape \(2,\); expected a 2-D array of shape \(2, 2\)"),
    ("init length", E, [0.2, 0.3, 0.5], P, ValueError, r"init: found shape \(3,\), which disagrees with emis, whose shape \(3, 2\) has K = 2 states; expected shape \(2,\)"),
    ("pi not square", E, I, [[0.9, 0.1]], ValueError, r"pi: found shape \(1, 2\), which disagrees with emis.*expected shape \(2, 2\)"),
    ("pi wrong K", E, I, np.eye(3), ValueError, r"pi: found shape \(3, 3\).*expected shape \(2, 2\)"),
    ("n = 0", np.ones((0, 2)), I, P, ValueError, r"emis: found shape \(0, 2\), n = 0 positions; expected n >= 1"),
    ("K = 0", np.ones((3, 0)), [], np.ones((0, 0)), ValueError, r"emis: found shape \(3, 0\), K = 0 states; expected K >= 1"),
    ("emis strings", [["a", "b"]], I, P, TypeError, r"emis: found dtype <U1, which is not numeric"),
    ("emis complex", np.array(E, dtype=complex), I, P, TypeError, r"emis: found dtype complex128"),
    ("emis bool", np.ones((3, 2), dtype=bool), I, P, TypeError, r"emis: found dtype bool"),
    ("init object", E, np.array([0.5, None], dtype=object), P, TypeError, r"init: found dtype object"),
    ("pi ragged", E, I, [[0.9, 0.1], [1.0]], TypeError, r"pi: cannot be read as a numeric array"),
    ("emis NaN", _with(E, (1, 0), np.nan), I, P, ValueError, r"emis\[1, 0\]: found NaN \(nan\); expected finite, non-negative"),
    ("emis inf", _with(E, (2, 1), np.inf), I, P, ValueError, r"emis\[2, 1\]: found an infinite value \(inf\)"),
    ("emis negative", _with(E, (0, 1), -0.25), I, P, ValueError, r"emis\[0, 1\]: found a negative value \(-0.25\)"),
    ("init NaN", E, _with(I, 1, np.nan), P, ValueError, r"init\[1\]: found NaN"),
    ("init -inf", E, _with(I, 0, -np.inf), P, ValueError, r"init\[0\]: found an infinite value \(-inf\)"),
    ("init negative", E, [1.5, -0.5], P, ValueError, r"init\[1\]: found a negative value \(-0.5\)"),
    ("pi NaN", E, I, _with(P, (1, 1), np.nan), ValueError, r"pi\[1, 1\]: found NaN"),
    ("pi inf", E, I, _with(P, (0, 0), np.inf), ValueError, r"pi\[0, 0\]: found an infinite value"),
    ("pi negative", E, I, [[1.1, -0.1], [0.2, 0.8]], ValueError, r"pi\[0, 1\]: found a negative value"),
    ("float128 overflow", np.array(E, dtype=np.longdouble) * np.longdouble(1e308) * 10, I, P, ValueError, r"emis\[0, 0\]: found an infinite value"),
]


@pytest.mark.parametrize("fn", ["forward", "smooth"])
@pytest.mark.parametrize("case", SMOOTH_ERRORS, ids=[c[0] for c in SMOOTH_ERRORS])
def test_forward_and_smooth_refuse(fn, case):
    _, emis, init, pi, exc, pattern = case
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the long double overflow
        with pytest.raises(exc, match=pattern):
            getattr(orvanet, fn)(emis, init, pi)


OTHER_ERRORS = [
    ("backward filtered 1-D", lambda: orvanet.backward([0.5, 0.5], P), ValueError,
     r"filtered: found a 1-D array"),
    ("backward filtered NaN", lambda: orvanet.backward(_with(E, (2, 0), np.nan), P), ValueError,
     r"filtered\[2, 0\]: found NaN"),
    ("backward pi shape", lambda: orvanet.backward(E, np.eye(3)), ValueError,
     r"pi: found shape \(3, 3\), which disagrees with filtered, whose shape \(3, 2\) has K = 2 states"),
    ("method", lambda: orvanet.smooth(E, I, P, method="quick"), ValueError,
     r"method: found 'quick'; expected one of \('fast', 'plain'\)"),
    ("many: not a sequence", lambda: orvanet.smooth_many(3, I, P), TypeError,
     r"emis_list: found int; expected a sequence"),
    ("many: threads 0", lambda: orvanet.smooth_many([E], I, P, threads=0), ValueError,
     r"threads: found 0; expected None or an integer >= 1"),
    ("many: threads float", lambda: orvanet.smooth_many([E], I, P, threads=2.0), TypeError,
     r"threads: found 2.0"),
    ("many: init empty", lambda: orvanet.smooth_many([E], [], P), ValueError,
     r"init: found 0 entries; expected K >= 1"),
    ("many: pi against init", lambda: orvanet.smooth_many([E], I, np.eye(3)), ValueError,
     r"pi: found shape \(3, 3\), which disagrees with init, which has K = 2 entries"),
    ("many: a sequence's K", lambda: orvanet.smooth_many([E, np.ones((4, 3))], I, P), ValueError,
     r"emis_list\[1\]: found shape \(4, 3\), K = 3 states, which disagrees with init and pi; expected K = 2"),
    ("many: a sequence's entry", lambda: orvanet.smooth_many([E, _with(E, (0, 0), -1.0)], I, P),
     ValueError, r"emis_list\[1\]\[0, 0\]: found a negative value"),
]


@pytest.mark.parametrize("case", OTHER_ERRORS, ids=[c[0] for c in OTHER_ERRORS])
def test_other_refusals(case):
    _, call, exc, pattern = case
    with pytest.raises(exc, match=pattern):
        call()


ZERO_NORMALISERS = [
    # (id, emis, init, pi, position)
    ("at 0: init excludes every emitting state", [[0.0, 1.0], [0.5, 0.5]], [1.0, 0.0], P, 0),
    ("at 2: an all-zero row", [[0.5, 0.5], [0.2, 0.8], [0.0, 0.0], [0.3, 0.3]], I, P, 2),
    ("at 1: left-to-right chain cannot go back", [[0.0, 1.0], [1.0, 0.0]], [0.0, 1.0],
     [[0.5, 0.5], [0.0, 1.0]], 1),
]


@pytest.mark.parametrize("method", orvanet.METHODS)
@pytest.mark.parametrize("case", ZERO_NORMALISERS, ids=[c[0] for c in ZERO_NORMALISERS])
def test_zero_normaliser_names_its_position(case, method):
    _, emis, init, pi, position = case
    for fn in (orvanet.forward, orvanet.smooth):
        with pytest.raises(orvanet.ZeroNormaliserError,
                           match=rf"emis: the normaliser at position {position} is zero") as info:
            fn(emis, init, pi, method=method)
        assert info.value.position == position
    with pytest.raises(orvanet.ZeroNormaliserError, match=r"emis_list\[1\]: the normaliser"):
        orvanet.smooth_many([[[0.5, 0.5]], emis], init, pi, method=method)


@pytest.mark.parametrize("method", orvanet.METHODS)
def test_results_that_overflow_or_cannot_come_from_pi_are_refused(method):
    big = [[0.5, 0.5], [1e308, 1e308], [0.5, 0.5]]
    with pytest.warns(orvanet.ProbabilityWarning):  # pi's rows sum to 4
        with pytest.raises(orvanet.NonFiniteResultError,
                           match=r"emis: the normaliser at position 1 is inf; expected a finite") as info:
            orvanet.forward(big, I, [[2.0, 2.0], [2.0, 2.0]], method=method)
    assert info.value.position == 1
    # State 1 cannot be reached from state 0, yet it holds probability at 1.
    with pytest.raises(orvanet.NonFiniteResultError,
                       match=r"filtered: the smoothed probabilities at position 0 are not finite") as info:
        orvanet.backward([[1.0, 0.0], [0.5, 0.5]], np.eye(2), method=method)
    assert info.value.position == 0


SUM_WARNINGS = [
    ("init", [0.5, 0.6], P, r"init: sums to 1.1; expected 1 within 1e-08"),
    ("pi row", I, [[0.9, 0.1], [0.2, 0.5]], r"pi: row 1 sums to 0.7 \(1 of 2 rows are off\)"),
]


@pytest.mark.parametrize("case", SUM_WARNINGS, ids=[c[0] for c in SUM_WARNINGS])
def test_distributions_not_summing_to_one_warn(case):
    _, init, pi, pattern = case
    for call in (lambda: orvanet.smooth(E, init, pi), lambda: orvanet.forward(E, init, pi),
                 lambda: orvanet.smooth_many([E, E], init, pi)):
        with pytest.warns(orvanet.ProbabilityWarning, match=pattern) as record:
            call()
        assert len(record) == 1
        assert record[0].filename == __file__  # points at the caller


def test_sums_within_tolerance_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        orvanet.smooth(E, [0.5, 0.5 + 5e-9], [[0.9, 0.1 - 5e-9], [0.2, 0.8]])


# --- finding the library ---------------------------------------------------

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROBE = "import orvanet; orvanet.forward([[1.0]], [1.0], [[1.0]]); print(orvanet.library_path())"


def _probe(package_parent, env_library):
    env = dict(os.environ)
    env.pop("ORVANET_LIBRARY", None)
    if env_library is not None:
        env["ORVANET_LIBRARY"] = env_library
    env["PYTHONPATH"] = package_parent
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=package_parent,
                          capture_output=True, text=True)


def test_library_lookup_order(tmp_path):
    built = os.path.abspath(orvanet.library_path())
    copy = tmp_path / "orvanet"
    shutil.copytree(os.path.join(PACKAGE_DIR, "orvanet"), copy,
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    beside = copy / "liborvanet.so"
    shutil.copy(built, beside)

    found = _probe(str(tmp_path), None)
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == str(beside)

    found = _probe(str(tmp_path), built)  # the variable comes first
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == built

    missing = str(tmp_path / "absent.so")
    found = _probe(str(tmp_path), missing)  # and is not silently passed over
    assert found.returncode != 0
    assert f"ORVANET_LIBRARY is {missing!r}, which could not be loaded" in found.stderr
