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
    # (id, emis, init, pi, position, what the message says)
    ("at 0: init excludes every emitting state", [[0.0, 1.0], [0.5, 0.5]], [1.0, 0.0], P, 0,
     r"every state that init allows \(init\[j\] > 0\) has zero likelihood for the observation "
     r"at position 0.*check emis\[0\] and init \(if those likelihoods are positive but tiny"),
    ("at 2: an all-zero row", [[0.5, 0.5], [0.2, 0.8], [0.0, 0.0], [0.3, 0.3]], I, P, 2,
     r"every state that can be reached at position 2 \(through pi, from the states possible at "
     r"position 1\) has zero likelihood for the observation at position 2"),
    ("at 1: left-to-right chain cannot go back", [[0.0, 1.0], [1.0, 0.0]], [0.0, 1.0],
     [[0.5, 0.5], [0.0, 1.0]], 1, r".*check emis\[1\], and whether pi should allow a move into a "
     r"state that emis\[1\] allows \(if those likelihoods are positive but tiny"),
]


@pytest.mark.parametrize("method", orvanet.METHODS)
@pytest.mark.parametrize("case", ZERO_NORMALISERS, ids=[c[0] for c in ZERO_NORMALISERS])
def test_zero_normaliser_says_where_and_what_to_check(case, method):
    _, emis, init, pi, position, says = case
    for fn in (orvanet.forward, orvanet.smooth):
        with pytest.raises(orvanet.ZeroNormaliserError,
                           match=rf"^emis: the normaliser at position {position} is zero: "
                           + says) as info:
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
    # A prediction that overflows: pi far too large for filtered.
    with pytest.warns(orvanet.ProbabilityWarning):
        with pytest.raises(orvanet.NonFiniteResultError,
                           match=r"pi: the prediction at position 1 overflows") as info:
            orvanet.backward([[1.0, 1.0], [0.5, 0.5]], np.full((2, 2), 1.5e308), method=method)
    assert info.value.position == 1


E_T = np.array(E).T  # 2 x 3: K x n, where n x K fits init and pi


@pytest.mark.parametrize("call", [
    pytest.param(lambda: orvanet.forward(E_T, I, P), id="forward"),
    pytest.param(lambda: orvanet.smooth(E_T, I, P, method="plain"), id="smooth"),
    pytest.param(lambda: orvanet.viterbi(E_T, I, P), id="viterbi"),
    pytest.param(lambda: orvanet.smooth_many([E, E_T], I, P), id="smooth_many"),
])
def test_transposed_emis_is_called_transposed(call):
    with pytest.raises(ValueError, match=r"^emis(_list\[1\])?: found shape \(2, 3\), which looks "
                       r"transposed: init and pi have K = 2 states.*pass emis(_list\[1\])?.T$"):
        call()


SUM_WARNINGS = [
    ("init", [0.5, 0.6], P, r"init: sums to 1.1; expected 1 within 1e-08"),
    ("pi row", I, [[0.9, 0.1], [0.2, 0.5]], r"pi: row 1 sums to 0.7 \(1 of 2 rows are off\)"),
    ("float32 init off by more than its precision", np.array([0.5, 0.5001], np.float32), P,
     r"init: sums to 1.000100\d+; expected 1 within 4.77e-07"),
]


@pytest.mark.parametrize("case", SUM_WARNINGS, ids=[c[0] for c in SUM_WARNINGS])
def test_distributions_not_summing_to_one_warn(case):
    _, init, pi, pattern = case
    for call in (lambda: orvanet.smooth(E, init, pi), lambda: orvanet.forward(E, init, pi),
                 lambda: orvanet.smooth_many([E, E], init, pi),
                 lambda: orvanet.viterbi(E, init, pi)):
        with pytest.warns(orvanet.ProbabilityWarning, match=pattern) as record:
            call()
        assert len(record) == 1
        assert record[0].filename == __file__  # points at the caller


def _float32_distribution(k, seed):
    """A distribution normalised in float32, as a float32 user makes one."""
    v = np.random.default_rng(seed).uniform(0.05, 1.0, k).astype(np.float32)
    return v / v.sum(dtype=np.float32)


def test_sums_within_their_dtype_precision_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        orvanet.smooth(E, [0.5, 0.5 + 5e-9], [[0.9, 0.1 - 5e-9], [0.2, 0.8]])
        # A row that is right in float32 and 1.1e-8 off in float64.
        row = np.array([0.1, 0.9], dtype=np.float32)
        assert abs(float(row.astype(np.float64).sum()) - 1.0) > 1e-8
        orvanet.smooth(E, row, np.array([row, row[::-1]]))
        for k in (2, 7, 50, 300):
            pi32 = np.array([_float32_distribution(k, seed) for seed in range(k)])
            emis = np.ones((4, k), dtype=np.float32)
            orvanet.smooth(emis, _float32_distribution(k, 999), pi32)
            orvanet.backward(emis / k, pi32)


# --- finding the libraries -------------------------------------------------

PROBE = ("import orvanet, sys; orvanet.forward([[1.0]], [1.0], [[1.0]]); "
         "print(orvanet.library_path()); print(orvanet.models_library_path()); "
         "print(sorted({l.split()[-1] for l in open('/proc/self/maps') if 'liborvanet.so' in l}))")


def _probe(package_parent, core=None, models=None):
    env = dict(os.environ)
    for name, value in (("ORVANET_LIBRARY", core), ("ORVANET_MODELS_LIBRARY", models)):
        env.pop(name, None)
        if value is not None:
            env[name] = value
    env["PYTHONPATH"] = package_parent
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=package_parent,
                          capture_output=True, text=True)


def test_library_lookup_order(tmp_path):
    """Beside the package first; each variable overrides its library; the
    models library runs the liborvanet that was chosen; a variable naming
    nothing loadable is an error, not a reason to look elsewhere."""
    core = os.path.realpath(orvanet.library_path())
    models = os.path.realpath(orvanet.models_library_path())
    copy = tmp_path / "pkg" / "orvanet"
    shutil.copytree(os.path.dirname(orvanet.__file__), copy,
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    shutil.copy(core, copy / "liborvanet.so.1")
    shutil.copy(models, copy / "liborvanet_models.so.1")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    shutil.copy(core, elsewhere / "liborvanet.so.1")
    shutil.copy(models, elsewhere / "liborvanet_models.so.1")
    parent = str(tmp_path / "pkg")

    found = _probe(parent)
    assert found.returncode == 0, found.stderr
    assert found.stdout.split("\n")[:3] == [
        str(copy / "liborvanet.so.1"), str(copy / "liborvanet_models.so.1"),
        str([str(copy / "liborvanet.so.1")])]

    # ORVANET_LIBRARY comes first, and the bundled models library runs it.
    found = _probe(parent, core=str(elsewhere / "liborvanet.so.1"))
    assert found.returncode == 0, found.stderr
    assert found.stdout.split("\n")[:3] == [
        str(elsewhere / "liborvanet.so.1"), str(copy / "liborvanet_models.so.1"),
        str([str(elsewhere / "liborvanet.so.1")])]

    found = _probe(parent, models=str(elsewhere / "liborvanet_models.so.1"))
    assert found.returncode == 0, found.stderr
    assert found.stdout.split("\n")[:2] == [
        str(copy / "liborvanet.so.1"), str(elsewhere / "liborvanet_models.so.1")]

    for variable in ("core", "models"):
        missing = str(tmp_path / "absent.so")
        found = _probe(parent, **{variable: missing})
        assert found.returncode != 0
        name = "ORVANET_LIBRARY" if variable == "core" else "ORVANET_MODELS_LIBRARY"
        assert f"{name} is {missing!r}, which could not be loaded" in found.stderr
