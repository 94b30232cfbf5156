"""The public functions: checking the arguments, the two ways of calling the
library, and the results.

Two paths compute the same bits:

- ``method="fast"`` (the default) lays a Mat (an array of row addresses) over
  the binding's own C-ordered float64 arrays and calls the building blocks
  CalculF0, CalculF, CalculTauN and CalculTau: no heap block per row and no
  conversion between layouts;
- ``method="plain"`` calls the entry points Forward and Backward with
  column-major copies, as an R host would.
"""
import concurrent.futures
import ctypes
import functools
import math
import operator
import os
import sys
import warnings

import numpy as np

from ._library import c_double_p, c_mat, library

__all__ = [
    "forward", "backward", "smooth", "smooth_many", "SmoothResult",
    "ProbabilityWarning", "ZeroNormaliserError", "NonFiniteResultError", "METHODS",
]

METHODS = ("fast", "plain")
SUM_TOLERANCE = 1e-8
_INT32_MAX = 2**31 - 1
_DOUBLE_MAX = sys.float_info.max


class ProbabilityWarning(UserWarning):
    """``init`` or a row of ``pi`` does not sum to 1 within 1e-8."""


class ZeroNormaliserError(ValueError):
    """Every state is impossible at ``position`` given the observations up to
    it: the normaliser of that position is zero."""

    def __init__(self, message, position):
        super().__init__(message)
        self.position = position


class NonFiniteResultError(ValueError):
    """A result at ``position`` is not finite (an overflow, or a ``filtered``
    that ``pi`` cannot have produced)."""

    def __init__(self, message, position):
        super().__init__(message)
        self.position = position


class SmoothResult:
    """The outcome of :func:`smooth` for one sequence of n positions and K states.

    ``filtered[t][j]``  P(state j at t | observations 0..t), n x K.
    ``predicted[t][j]`` P(state j at t | observations 0..t-1), n x K; row 0
                        holds ``init``, the prediction before any observation.
    ``smoothed[t][j]``  P(state j at t | all n observations), n x K.
    ``normalisers[t]``  sum over j, in ascending j, of predicted[t][j] * emis[t][j]:
                        the likelihood of observation t given those before it.
    ``loglik``          sum over t, in ascending t, of log(normalisers[t]) (the
                        platform's libm log, one call per position, computed on
                        first access).
    """

    __slots__ = ("filtered", "predicted", "smoothed", "normalisers", "_loglik")

    def __init__(self, filtered, predicted, smoothed, normalisers):
        self.filtered = filtered
        self.predicted = predicted
        self.smoothed = smoothed
        self.normalisers = normalisers
        self._loglik = None

    @property
    def loglik(self):
        if self._loglik is None:
            # A running total from 0.0 in ascending t; libm's log, not numpy's,
            # whose vectorised versions differ between builds and CPUs.
            self._loglik = functools.reduce(
                operator.add, map(math.log, self.normalisers.tolist()), 0.0)
        return self._loglik

    def __repr__(self):
        n, k = self.filtered.shape
        return f"SmoothResult(n={n}, K={k}, loglik={self.loglik!r})"


# --- checking the arguments ------------------------------------------------

def _shape_text(shape):
    return "(" + ", ".join(str(d) for d in shape) + ("," if len(shape) == 1 else "") + ")"


def _numeric(x, name, ndim, expected):
    """``x`` as an ndarray of a numeric dtype and ``ndim`` dimensions."""
    try:
        a = np.asarray(x)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{name}: cannot be read as a numeric array ({exc}); "
                        f"expected {expected}") from None
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name}: found dtype {a.dtype}, which is not numeric; expected "
                        "integers or floating-point numbers (converted to float64)")
    if a.ndim != ndim:
        raise ValueError(f"{name}: found a {a.ndim}-D array of shape {_shape_text(a.shape)}; "
                         f"expected {expected}")
    return a


def _owned(a, name):
    """``a`` as a C-ordered float64 array whose entries are finite and not
    negative. An array that already has that form is used as it is: the fast
    path only reads it, and the plain path passes copies of its own to the
    entry points, which write their matrices back."""
    c = np.ascontiguousarray(a, dtype=np.float64)
    if c.size and not (c.min() >= 0.0 and c.max() <= _DOUBLE_MAX):  # NaN fails both
        bad = ~(np.isfinite(c) & (c >= 0.0))
        index = tuple(int(i) for i in np.argwhere(bad)[0])
        value = float(c[index])
        kind = "NaN" if math.isnan(value) else "an infinite value" if math.isinf(value) \
            else "a negative value"
        where = name + "[" + ", ".join(str(i) for i in index) + "]"
        raise ValueError(f"{where}: found {kind} ({value!r}); expected finite, "
                         "non-negative entries")
    return c


def _sequence(x, name, rows="positions"):
    """An n x K array (n rows of ``rows``, K states), checked."""
    a = _numeric(x, name, 2, "a 2-D array of shape (n, K)")
    n, k = a.shape
    if n < 1:
        raise ValueError(f"{name}: found shape {_shape_text(a.shape)}, n = {n} {rows}; "
                         "expected n >= 1")
    if k < 1:
        raise ValueError(f"{name}: found shape {_shape_text(a.shape)}, K = {k} states; "
                         "expected K >= 1")
    if n > _INT32_MAX:
        raise ValueError(f"{name}: found n = {n} {rows}; expected at most {_INT32_MAX}")
    return _owned(a, name)


def _init(x, k, source):
    a = _numeric(x, "init", 1, f"a 1-D array of K = {k} entries" if k else
                 "a 1-D array of K entries")
    if k is None:
        if a.shape[0] < 1:
            raise ValueError("init: found 0 entries; expected K >= 1")
        if a.shape[0] > _INT32_MAX:
            raise ValueError(f"init: found K = {a.shape[0]} states; expected at most {_INT32_MAX}")
    elif a.shape != (k,):
        raise ValueError(f"init: found shape {_shape_text(a.shape)}, which disagrees with "
                         f"{source}; expected shape ({k},)")
    return _owned(a, "init")


def _pi(x, k, source):
    a = _numeric(x, "pi", 2, f"a 2-D array of shape ({k}, {k})")
    if a.shape != (k, k):
        raise ValueError(f"pi: found shape {_shape_text(a.shape)}, which disagrees with "
                         f"{source}; expected shape ({k}, {k})")
    return _owned(a, "pi")


def _method(method):
    if method not in METHODS:
        raise ValueError(f"method: found {method!r}; expected one of {METHODS}")
    return method


def _warn_sums(init, pi, stacklevel):
    """Warns (at the caller of the public function) about distributions that
    do not sum to 1."""
    if init is not None:
        s = float(init.sum())
        if not abs(s - 1.0) <= SUM_TOLERANCE:
            warnings.warn(f"init: sums to {s!r}; expected 1 within {SUM_TOLERANCE}",
                          ProbabilityWarning, stacklevel=stacklevel)
    sums = pi.sum(axis=1)
    off = np.flatnonzero(~(np.abs(sums - 1.0) <= SUM_TOLERANCE))
    if off.size:
        i = int(off[0])
        warnings.warn(f"pi: row {i} sums to {float(sums[i])!r} ({off.size} of {pi.shape[0]} "
                      f"rows are off); expected every row to sum to 1 within {SUM_TOLERANCE}",
                      ProbabilityWarning, stacklevel=stacklevel)


# --- the two paths ---------------------------------------------------------

def _rows(a):
    """A Mat over the rows of the C-ordered 2-D float64 array ``a``: the
    address of row i is the array's base plus i * K * 8 bytes."""
    n, k = a.shape
    addresses = np.arange(n, dtype=np.uintp)
    addresses *= k * a.itemsize
    addresses += a.ctypes.data
    return addresses.ctypes.data_as(c_mat)  # keeps `addresses` alive


def _doubles(a):
    return a.ctypes.data_as(c_double_p)


def _forward_fast(lib, emis, init, pi):
    """F, and the Mat over it (for a backward pass that follows)."""
    n, k = emis.shape
    f = np.empty((n, k))
    e_rows, f_rows = _rows(emis), _rows(f)
    lib.CalculF0(_doubles(init), e_rows, f_rows, k)
    lib.CalculF(_rows(pi), e_rows, f_rows, k, n)
    return f, f_rows


def _forward_plain(lib, emis, init, pi):
    n, k = emis.shape
    # Forward writes Emis and Pi back: give it copies of its own, so that
    # concurrent calls share nothing.
    e = np.array(emis, order="F")
    p = np.array(pi, order="F")
    f = np.empty((n, k), order="F")
    lib.Forward(_doubles(e), _doubles(init), _doubles(p), ctypes.byref(ctypes.c_int32(n)),
                ctypes.byref(ctypes.c_int32(k)), _doubles(f))
    return np.ascontiguousarray(f), None


def _backward_fast(lib, filtered, pi, f_rows=None):
    n, k = filtered.shape
    tau = np.empty((n, k))
    g = np.zeros((n, k))
    if f_rows is None:
        f_rows = _rows(filtered)
    tau_rows = _rows(tau)
    lib.CalculTauN(f_rows, n, k, tau_rows)
    lib.CalculTau(_rows(pi), f_rows, k, n, _rows(g), tau_rows)
    return tau, g


def _backward_plain(lib, filtered, pi, f_rows=None):
    n, k = filtered.shape
    f = np.array(filtered, order="F")
    p = np.array(pi, order="F")
    tau = np.empty((n, k), order="F")
    g = np.zeros((n, k), order="F")
    lib.Backward(_doubles(f), _doubles(p), ctypes.byref(ctypes.c_int32(n)),
                 ctypes.byref(ctypes.c_int32(k)), _doubles(tau), _doubles(g))
    return np.ascontiguousarray(tau), np.ascontiguousarray(g)


_FORWARD = {"fast": _forward_fast, "plain": _forward_plain}
_BACKWARD = {"fast": _backward_fast, "plain": _backward_plain}


# --- checking the results --------------------------------------------------

def _first_bad_row(a, last=False):
    bad = np.flatnonzero(~np.isfinite(a).all(axis=1))
    return int(bad[-1] if last else bad[0])


def _normaliser_at(t, emis, init, pi, filtered):
    """The normaliser of position t, computed as the library does."""
    e = emis[t].tolist()
    if t == 0:
        terms = [a * b for a, b in zip(init.tolist(), e)]
    else:
        prev, p, k = filtered[t - 1].tolist(), pi.tolist(), len(e)
        terms = []
        for j in range(k):
            s = 0.0
            for i in range(k):
                s = s + p[i][j] * prev[i]
            terms.append(s * e[j])
    z = 0.0
    for term in terms:
        z = z + term
    return z


def _check_filtered(f, emis, init, pi, name):
    """Raises for the first position whose normaliser is zero or overflows.

    Each row of a valid result sums to 1 within K rounding errors; a zero
    normaliser makes its row NaN and an infinite one makes it 0 (or NaN), so
    one total over the whole array finds either.
    """
    n = f.shape[0]
    if abs(float(f.sum()) - n) < 0.25:  # NaN fails the comparison
        return
    bad = np.flatnonzero(~(f.max(axis=1) > 0.0))
    if bad.size == 0:
        return
    t = int(bad[0])
    z = _normaliser_at(t, emis, init, pi, f)
    if z == 0.0:
        before = "init" if t == 0 else f"the states reachable from position {t - 1}"
        raise ZeroNormaliserError(
            f"{name}: the normaliser at position {t} is zero: every state is impossible given "
            f"the observations at positions 0..{t} ({name}[{t}] is zero for every state that "
            f"{before} allows); expected a positive normaliser at every position", t)
    raise NonFiniteResultError(
        f"{name}: the normaliser at position {t} is {z!r}; expected a finite value "
        f"(scale row {t} of {name}, init or pi down)", t)


def _check_smoothed(tau, g, name):
    if math.isfinite(float(tau.max())) and math.isfinite(float(g.max())):
        return
    if not np.isfinite(g).all():
        t = _first_bad_row(g)
        raise NonFiniteResultError(
            f"predicted: the prediction at position {t} overflows; expected finite values "
            "(check the scale of pi)", t)
    t = _first_bad_row(tau, last=True)
    raise NonFiniteResultError(
        f"{name}: the smoothed probabilities at position {t} are not finite: a state with "
        f"positive probability in {name}[{t + 1}] has a zero prediction from {name}[{t}]; "
        f"expected {name} to be the filtered probabilities of a chain with this pi", t)


def _normalisers(emis, predicted):
    z = np.zeros(emis.shape[0])
    for j in range(emis.shape[1]):  # ascending j, each step rounded by itself
        z += predicted[:, j] * emis[:, j]
    return z


def _model(emis, init, pi, method):
    """The checked arguments of forward and smooth, as float64 arrays; warns
    (at the public caller's line) when init or rows of pi do not sum to 1."""
    _method(method)
    e = _sequence(emis, "emis")
    k = e.shape[1]
    source = f"emis, whose shape {_shape_text(e.shape)} has K = {k} states"
    i = _init(init, k, source)
    p = _pi(pi, k, source)
    _warn_sums(i, p, stacklevel=4)
    return e, i, p


def _smooth_checked(lib, emis, init, pi, method, name):
    f, f_rows = _FORWARD[method](lib, emis, init, pi)
    _check_filtered(f, emis, init, pi, name)
    tau, g = _BACKWARD[method](lib, f, pi, f_rows)
    _check_smoothed(tau, g, "filtered")
    g[0] = init
    return SmoothResult(f, g, tau, _normalisers(emis, g))


# --- public functions ------------------------------------------------------

def forward(emis, init, pi, *, method="fast"):
    """Filtered probabilities of the chain: an n x K float64 array whose row t
    is P(state | observations 0..t).

    ``emis`` is n x K (``emis[t][j]`` the likelihood of observation t under
    state j), ``init`` has K entries, ``pi`` is K x K (``pi[i][j]`` the
    probability of moving from state i to state j). The arguments are never
    modified. ``method`` picks the path ("fast" or "plain"); both give
    the same bits. Raises ZeroNormaliserError naming the first position at
    which every state is impossible.
    """
    e, i, p = _model(emis, init, pi, method)
    lib = library()
    f, _ = _FORWARD[method](lib, e, i, p)
    _check_filtered(f, e, i, p, "emis")
    return f


def backward(filtered, pi, *, method="fast"):
    """Smoothing from filtered probabilities: returns ``(smoothed, predicted)``,
    both n x K float64 arrays. ``predicted[t]`` for t >= 1 is the prediction
    of position t from ``filtered[t - 1]``; row 0 is 0, as no ``init`` is
    known here (:func:`smooth` puts ``init`` there).
    """
    _method(method)
    f = _sequence(filtered, "filtered")
    k = f.shape[1]
    p = _pi(pi, k, f"filtered, whose shape {_shape_text(f.shape)} has K = {k} states")
    _warn_sums(None, p, stacklevel=3)
    tau, g = _BACKWARD[method](library(), f, p)
    _check_smoothed(tau, g, "filtered")
    return tau, g


def smooth(emis, init, pi, *, method="fast"):
    """Forward filtering then backward smoothing: a :class:`SmoothResult` with
    ``.filtered``, ``.predicted`` (row 0 holds ``init``), ``.smoothed``,
    ``.normalisers`` and ``.loglik``. Arguments as for :func:`forward`.
    """
    e, i, p = _model(emis, init, pi, method)
    return _smooth_checked(library(), e, i, p, method, "emis")


def smooth_many(emis_list, init, pi, threads=None, *, method="fast"):
    """:func:`smooth` for every sequence of ``emis_list`` (each n_s x K, the
    same ``init`` and ``pi``), on a pool of ``threads`` threads (default: one
    per sequence, at most the number of CPUs). Every argument is checked
    before any sequence runs. Returns a list of :class:`SmoothResult` in the
    order of ``emis_list``, identical to running the sequences one at a time.
    """
    _method(method)
    if isinstance(emis_list, (str, bytes)) or not hasattr(emis_list, "__iter__"):
        raise TypeError(f"emis_list: found {type(emis_list).__name__}; expected a sequence "
                        "of 2-D arrays of shape (n, K)")
    if threads is not None:
        if isinstance(threads, bool) or not isinstance(threads, int):
            raise TypeError(f"threads: found {threads!r}; expected None or an integer >= 1")
        if threads < 1:
            raise ValueError(f"threads: found {threads}; expected None or an integer >= 1")
    i = _init(init, None, None)
    k = i.shape[0]
    p = _pi(pi, k, f"init, which has K = {k} entries")
    sequences = []
    for s, x in enumerate(emis_list):
        name = f"emis_list[{s}]"
        e = _sequence(x, name)
        if e.shape[1] != k:
            raise ValueError(f"{name}: found shape {_shape_text(e.shape)}, K = {e.shape[1]} "
                             f"states, which disagrees with init and pi; expected K = {k}")
        sequences.append((e, name))
    _warn_sums(i, p, stacklevel=3)
    if not sequences:
        return []
    lib = library()

    def run(item):
        e, name = item
        return _smooth_checked(lib, e, i, p, method, name)

    workers = threads or min(len(sequences), os.cpu_count() or 1)
    if workers == 1:
        return [run(item) for item in sequences]
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(run, sequences))
