"""Malformed input, drawn at random (Hypothesis), at every public function.

Each call gets a valid chain with at most one argument spoiled: a random
shape, another dtype, a special value (NaN, an infinity, a negative number,
-0.0, a subnormal), a ragged list, an object array, a value of the wrong
type, another memory layout, or values scaled to the edge of the double
range. Whatever it gets, a call must either

- return valid results: float64 arrays of the expected shapes, finite, not
  negative, not sharing memory with any argument, filtered rows summing to
  1; or
- raise ValueError or TypeError (ZeroNormaliserError and
  NonFiniteResultError are ValueErrors) whose message starts with the name
  of one of the function's arguments, as "name: found ...; expected ...",
  and names the argument that was spoiled;

and it must leave every argument exactly as it was. Anything else (another
exception, a crash, a changed argument) fails. The unspoiled chain of each
example goes through, so that an error comes from the spoiled argument.
Cases that once went wrong are held by tests at the end; a known fault
would be listed under KNOWN.
"""
import math
import pickle
import re
import warnings

import numpy as np
import pytest

pytest.importorskip("hypothesis", reason="Debian package python3-hypothesis")
from hypothesis import HealthCheck, assume, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import orvanet  # noqa: E402

ARGUMENTS = {
    "forward": ("emis", "init", "pi", "method"),
    "backward": ("filtered", "pi", "method"),
    "smooth": ("emis", "init", "pi", "method"),
    "smooth_many": ("emis_list", "init", "pi", "threads", "method"),
}

PROPERTY = settings(max_examples=300, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

R_NA = np.frombuffer(np.array([0x7FF00000000007A2], dtype=np.uint64).tobytes(), dtype=np.float64)[0]
SPECIALS = [math.nan, -math.nan, R_NA, math.inf, -math.inf, -1.0, -0.25, -5e-324, -0.0]
EDGES = [0.0, 5e-324, 2.2250738585072014e-308, 1e-300, 1.0, 1e300, 1.7976931348623157e308]


# --- what a call may be given ----------------------------------------------

@st.composite
def likelihoods(draw, n, k):
    """An n x k array of finite, non-negative likelihoods, subnormals and
    the edges of the double range included now and then."""
    values = st.one_of(st.floats(0.0, 1.0), st.floats(1e-320, 1e-290), st.sampled_from(EDGES))
    rows = draw(st.lists(st.lists(values, min_size=k, max_size=k), min_size=n, max_size=n))
    return np.array(rows, dtype=np.float64).reshape(n, k)


@st.composite
def distribution(draw, k):
    w = np.array(draw(st.lists(st.floats(0.01, 1.0), min_size=k, max_size=k)))
    return w / w.sum()


@st.composite
def transitions(draw, k):
    return np.array([draw(distribution(k)) for _ in range(k)]).reshape(k, k)


def _as_lists(a):
    return a.tolist()


class _Opaque:
    def __repr__(self):
        return "<opaque object>"


WRONG_TYPES = [None, "0.5", b"\x00\x01", 3, 2.5, True, {}, {"a": 1}, set(), _Opaque(), (lambda: 0), range(3),
               slice(1), 1j]


@st.composite
def spoiled(draw, a):
    """The array `a` (valid for its argument) spoiled in one of many ways, or
    given in another valid form; returns (value, how)."""
    how = draw(st.sampled_from([
        "as is", "special value", "dtype", "shape", "ragged", "object", "wrong type", "nested lists",
        "layout", "scaled up", "scaled down", "zeros", "empty"]))
    if how == "as is":
        return a, how
    if how == "special value":
        b = a.copy()
        if b.size:
            b.flat[draw(st.integers(0, b.size - 1))] = draw(st.sampled_from(SPECIALS))
        return b, how
    if how == "dtype":
        dtype = draw(st.sampled_from([np.bool_, np.int8, np.int32, np.uint64, np.float16, np.float32,
                                      np.longdouble, np.complex128, object, "U8", "S8",
                                      "datetime64[s]", "timedelta64[s]"]))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                return (np.rint(a * 3).astype(dtype) if np.dtype(dtype).kind in "iubmMUS"
                        else a.astype(dtype)), how + " " + str(np.dtype(dtype))
            except (TypeError, ValueError):
                return a.astype(object), how + " object"
    if how == "shape":
        shape = tuple(draw(st.lists(st.integers(0, 4), min_size=0, max_size=3)))
        return np.full(shape, 0.5), how + " " + str(shape)
    if how == "ragged":
        rows = a.tolist() if a.ndim == 2 else [a.tolist()]
        rows = rows + [rows[0][:-1] or [0.5, 0.5]]
        return rows, how
    if how == "object":
        b = a.astype(object)
        if b.size:
            b.flat[0] = draw(st.sampled_from([None, "0.5", np.array([0.5, 0.5]), [0.5], 10 ** 400]))
        return b, how
    if how == "wrong type":
        return draw(st.sampled_from(WRONG_TYPES)), how
    if how == "nested lists":
        return _as_lists(a), how
    if how == "layout":
        kind = draw(st.sampled_from(["fortran", "strided", "read-only", "big-endian"]))
        if kind == "fortran":
            return np.asfortranarray(a), how + " " + kind
        if kind == "strided":
            wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],)) if a.ndim else np.zeros(2)
            wide[..., ::2] = a
            return wide[..., ::2], how + " " + kind
        if kind == "read-only":
            b = a.copy()
            b.flags.writeable = False
            return b, how + " " + kind
        return a.astype(">f8"), how + " " + kind
    if how in ("scaled up", "scaled down"):
        with np.errstate(over="ignore", under="ignore"):
            return a * (1e300 if how == "scaled up" else 1e-300), how
    if how == "zeros":
        return np.zeros_like(a), how
    return np.zeros((0,) * max(a.ndim, 1)), how  # empty


# (A numpy array as method has a test of its own below.)
METHOD_VALUES = st.sampled_from(["fast", "plain", "quick", "", None, 0, b"fast", ["fast"], "FAST",
                                 np.str_("plain"), ("fast",)])


def valid_method(m):
    return isinstance(m, str) and m in orvanet.METHODS


# --- messages the properties let through ----------------------------------
#
# None today; a known fault would be listed here (and shown by a test at the
# end of this file) so that the properties keep checking everything else.

KNOWN = []


def known(message):
    return any(k.match(message) for k in KNOWN)


# --- checking one call -----------------------------------------------------

def _snapshot(x):
    """Everything about an argument that a call could change."""
    if isinstance(x, np.ndarray):
        return (x.dtype.str, x.shape, x.strides, x.flags.writeable,
                pickle.dumps(x) if x.dtype.kind == "O" else x.tobytes())
    try:
        return pickle.dumps(x)
    except (pickle.PicklingError, TypeError, AttributeError):
        return id(x)


def _arrays_in(result):
    if isinstance(result, np.ndarray):
        return [result]
    if isinstance(result, orvanet.SmoothResult):
        return [result.filtered, result.predicted, result.smoothed, result.normalisers]
    if isinstance(result, (tuple, list)):
        return [a for r in result for a in _arrays_in(r)]
    return []


def _valid_sequence_result(a, n, k, what):
    assert isinstance(a, np.ndarray) and a.dtype == np.float64, f"{what}: {type(a)} {getattr(a, 'dtype', '')}"
    assert a.shape == (n, k), f"{what}: shape {a.shape}, expected {(n, k)}"
    assert np.isfinite(a).all(), f"{what}: not finite"
    assert (a >= 0).all(), f"{what}: negative entries"


def _shape_of(x):
    return np.asarray(x).shape


def check_result(fn, args, result):
    if fn in ("forward", "smooth"):
        n, k = _shape_of(args["emis"])
        f = result if fn == "forward" else result.filtered
        _valid_sequence_result(f, n, k, "filtered")
        assert np.allclose(f.sum(axis=1), 1.0, rtol=0, atol=1e-12 * k), "filtered rows do not sum to 1"
        if fn == "smooth":
            _valid_sequence_result(result.predicted, n, k, "predicted")
            _valid_sequence_result(result.smoothed, n, k, "smoothed")
            assert result.normalisers.shape == (n,) and (result.normalisers > 0).all()
            assert math.isfinite(result.loglik)
    elif fn == "backward":
        n, k = _shape_of(args["filtered"])
        assert isinstance(result, tuple) and len(result) == 2
        _valid_sequence_result(result[0], n, k, "smoothed")
        _valid_sequence_result(result[1], n, k, "predicted")
        assert (result[1][0] == 0).all(), "predicted[0] is not 0"
    else:
        sequences = args["emis_list"]
        assert isinstance(result, list) and len(result) == len(sequences)
        for e, r in zip(sequences, result):
            check_result("smooth", {"emis": e}, r)
    for out in _arrays_in(result):
        for name, x in args.items():
            if isinstance(x, np.ndarray):
                assert not np.shares_memory(out, x), f"a result shares memory with {name}"


def call(fn, args, spoilt, sequences=None):
    """Calls orvanet.<fn>(**args) and holds the outcome to the module's
    rules. `spoilt` names the argument that was spoiled, if any; `sequences`
    is what smooth_many's emis_list holds (it may be a generator)."""
    before = {name: _snapshot(x) for name, x in args.items()}
    positional = [args[a] for a in ARGUMENTS[fn] if a in args and a not in ("method", "threads")]
    keywords = {a: args[a] for a in ("method", "threads") if a in args}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = getattr(orvanet, fn)(*positional, **keywords)
        except (ValueError, TypeError) as exc:
            message = str(exc)
            names = "|".join(re.escape(a) for a in ARGUMENTS[fn])
            if known(message):
                spoilt = None
            assert known(message) or re.match(rf"({names})(\[\d+\])*(: |\[)", message), (
                f"{fn}: {type(exc).__name__} does not start with an argument's name: {message!r}")
            if spoilt is not None:
                assert re.search(rf"\b{re.escape(spoilt)}\b", message), (
                    f"{fn}: {spoilt} was spoiled, but the message does not name it: {message!r}")
            result = None
    after = {name: _snapshot(x) for name, x in args.items()}
    for name in args:
        assert before[name] == after[name], f"{fn} changed its argument {name}"
    if result is not None:
        check_result(fn, dict(args, emis_list=sequences) if fn == "smooth_many" else args, result)


def succeeds(fn, *args, **kwargs):
    """Whether the unspoiled call returns: only then must an error name the
    argument that was spoiled."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            getattr(orvanet, fn)(*args, **kwargs)
            return True
        except ValueError:
            return False


# --- the properties --------------------------------------------------------

@st.composite
def chains(draw):
    n = draw(st.integers(1, 6))
    k = draw(st.integers(1, 5))
    return draw(likelihoods(n, k)), draw(distribution(k)), draw(transitions(k))


@PROPERTY
@given(data=st.data(), fn=st.sampled_from(["forward", "smooth"]))
def test_forward_and_smooth(data, fn):
    emis, init, pi = data.draw(chains())
    assume(succeeds(fn, emis, init, pi))
    args = {"emis": emis, "init": init, "pi": pi}
    spoilt = data.draw(st.sampled_from(["emis", "init", "pi", "method", None]))
    how = "as is"
    if spoilt == "method":
        args["method"] = data.draw(METHOD_VALUES)
        how = "as is" if valid_method(args["method"]) else "method"
    elif spoilt is not None:
        args[spoilt], how = data.draw(spoiled(args[spoilt]))
    else:
        args["method"] = data.draw(st.sampled_from(orvanet.METHODS))
    call(fn, args, spoilt if how not in ("as is", "nested lists") and not how.startswith("layout") else None)


@PROPERTY
@given(data=st.data())
def test_backward(data):
    emis, init, pi = data.draw(chains())
    if data.draw(st.booleans()):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                filtered = orvanet.forward(emis, init, pi)
            except ValueError:
                filtered = emis
    else:
        filtered = emis  # any non-negative array
    assume(succeeds("backward", filtered, pi))
    args = {"filtered": filtered, "pi": pi}
    spoilt = data.draw(st.sampled_from(["filtered", "pi", "method", None]))
    how = "as is"
    if spoilt == "method":
        args["method"] = data.draw(METHOD_VALUES)
        how = "as is" if valid_method(args["method"]) else "method"
    elif spoilt is not None:
        args[spoilt], how = data.draw(spoiled(args[spoilt]))
    call("backward", args, spoilt if how not in ("as is", "nested lists") and not how.startswith("layout") else None)


@st.composite
def sequence_lists(draw, k):
    """A list of sequences with K states, in a valid form or spoiled: returns
    (value, the list it holds if it is one, whether the form is valid)."""
    seqs = [draw(likelihoods(draw(st.integers(1, 5)), k)) for _ in range(draw(st.integers(0, 3)))]
    how = draw(st.sampled_from(["list", "tuple", "generator", "3-D array", "one spoiled", "wrong type",
                                "string", "other K"]))
    if how == "list":
        return seqs, seqs, True
    if how == "tuple":
        return tuple(seqs), seqs, True
    if how == "generator":
        return (s for s in seqs), seqs, True
    if how == "3-D array":
        stack = np.stack([seqs[0]] * 2) if seqs else np.zeros((0, 1, k))
        return stack, list(stack), True
    if how == "one spoiled" and seqs:
        i = draw(st.integers(0, len(seqs) - 1))
        seqs[i], what = draw(spoiled(seqs[i]))
        return seqs, seqs, what in ("as is", "nested lists") or what.startswith("layout")
    if how == "wrong type":
        x = draw(st.sampled_from(WRONG_TYPES))
        return x, list(x) if isinstance(x, (dict, set, range)) else None, False
    if how == "string":
        return "emis", None, False
    return seqs + [np.full((2, k + 1), 0.5)], None, False


@PROPERTY
@given(data=st.data())
def test_smooth_many(data):
    k = data.draw(st.integers(1, 4))
    init, pi = data.draw(distribution(k)), data.draw(transitions(k))
    seqs = [data.draw(likelihoods(data.draw(st.integers(1, 5)), k)) for _ in range(data.draw(st.integers(0, 3)))]
    assume(succeeds("smooth_many", seqs, init, pi))
    args = {"emis_list": seqs, "init": init, "pi": pi}
    spoilt = data.draw(st.sampled_from(["emis_list", "init", "pi", "threads", "method"]))
    valid = True
    if spoilt == "emis_list":
        args["emis_list"], seqs, valid = data.draw(sequence_lists(k))
    elif spoilt in ("init", "pi"):
        args[spoilt], how = data.draw(spoiled(args[spoilt]))
        valid = how in ("as is", "nested lists") or how.startswith("layout")
    elif spoilt == "threads":
        args["threads"] = data.draw(st.sampled_from([None, 1, 2, 3, 64, 0, -1, 2.0, True, "2", np.int64(2)]))
        valid = args["threads"] is None or type(args["threads"]) is int and args["threads"] >= 1
    else:
        args["method"] = data.draw(METHOD_VALUES)
        valid = valid_method(args["method"])
    call("smooth_many", args, None if valid else spoilt, sequences=seqs)


# --- cases that once went wrong, one each ---------------------------------

@pytest.mark.parametrize("method", [np.array(["fast"]), np.array(["fast", "plain"])], ids=["one", "two"])
def test_method_as_a_numpy_array_is_refused_naming_it(method):
    with pytest.raises((TypeError, ValueError), match=r"^method: "):
        orvanet.forward([[0.5, 0.5]], [0.5, 0.5], [[0.9, 0.1], [0.2, 0.8]], method=method)


def test_an_overflowing_prediction_is_reported_against_an_argument():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", orvanet.ProbabilityWarning)
        with pytest.raises(ValueError, match=r"^(pi|filtered): "):
            orvanet.backward([[0.0, 1e300], [0.0, 1.0]], [[5e299, 5e299], [5e299, 5e299]])


def test_overflowing_smoothing_is_reported_against_an_argument_of_smooth():
    emis = np.array([[1.7976931348623157e308, 0.78871944546699524],
                     [6.7834689281880854e-291, 0.29116684757173061],
                     [0.79132512188516557, 0.32258746493607759],
                     [0.46579359564930201, 0.094024312915280461],
                     [8.8199082529172308e-291, 0.71263746242038906]])
    try:
        orvanet.smooth(emis, [0.95971269104647416, 0.040287308953525898], [[1.0, 0.0], [2 / 3, 1 / 3]])
    except ValueError as exc:
        assert re.match(r"(emis|init|pi)(\[\d+\])*: ", str(exc)), str(exc)
