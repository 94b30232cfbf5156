"""Checking the arguments of the public functions and classes, and the
warnings and errors they raise.

Contents: ProbabilityWarning, ZeroNormaliserError, NonFiniteResultError;
the limits (INT32_MAX, DOUBLE_MAX, DOUBLE_MIN_NORMAL, MAX_SYMBOLS,
MAX_COUNT); shape_text, numeric, owned, sequence, check_init, check_pi, check_method,
not_transposed, sum_tolerance, warn_sums, integer_option, seed_value, check_n_jobs,
usable_cores, threads_of.

Every message names the argument, says what was found and what is expected.
"""
import math
import numbers
import os
import sys
import warnings

import numpy as np

__all__ = ["ProbabilityWarning", "ZeroNormaliserError", "NonFiniteResultError"]

METHODS = ("fast", "plain")
# The tolerance on the sums of init and of the rows of pi for float64 (and
# integer) entries; coarser types get one that follows their precision.
SUM_TOLERANCE = 1e-8
INT32_MAX = 2**31 - 1
DOUBLE_MAX = sys.float_info.max
# The smallest positive normal double: a variance below it has no exact
# reciprocal and its log-densities lose their precision (or become NaN).
DOUBLE_MIN_NORMAL = sys.float_info.min
# ORVANET_MAX_SYMBOLS of include/orvanet_models.h: the most symbols a
# categorical model may have (codes 0 .. MAX_SYMBOLS - 1).
MAX_SYMBOLS = 100000
# The largest count of the Poisson family: every integer up to it is a double.
MAX_COUNT = 2**53 - 1


class ProbabilityWarning(UserWarning):
    """``init`` or a row of ``pi`` does not sum to 1 within the tolerance of
    its dtype (1e-8 for float64)."""


class ZeroNormaliserError(ValueError):
    """Every state that can be reached at ``position`` has zero likelihood for
    the observation there: the normaliser of that position is zero."""

    def __init__(self, message, position):
        super().__init__(message)
        self.position = position

    def __reduce__(self):  # pickles whole, e.g. from a Dask worker to the client
        return type(self), (self.args[0], self.position)


class NonFiniteResultError(ValueError):
    """A result at ``position`` is not finite (an overflow, or a ``filtered``
    that ``pi`` cannot have produced)."""

    def __init__(self, message, position):
        super().__init__(message)
        self.position = position

    def __reduce__(self):
        return type(self), (self.args[0], self.position)


def shape_text(shape):
    return "(" + ", ".join(str(d) for d in shape) + ("," if len(shape) == 1 else "") + ")"


def numeric(x, name, ndim, expected):
    """``x`` as an ndarray of a numeric dtype and ``ndim`` dimensions (or any
    of the dimensions in the tuple ``ndim``)."""
    try:
        a = np.asarray(x)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{name}: cannot be read as a numeric array ({exc}); "
                        f"expected {expected}") from None
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name}: found dtype {a.dtype}, which is not numeric; expected "
                        "integers or floating-point numbers (converted to float64)")
    if a.ndim not in (ndim if isinstance(ndim, tuple) else (ndim,)):
        raise ValueError(f"{name}: found a {a.ndim}-D array of shape {shape_text(a.shape)}; "
                         f"expected {expected}")
    return a


def _index_text(name, index):
    return name + "[" + ", ".join(str(i) for i in index) + "]"


def owned(a, name, negative_ok=False):
    """``a`` as a C-ordered float64 array whose entries are finite (and not
    negative, unless ``negative_ok``). An array that already has that form is
    used as it is: the library only reads it."""
    c = np.ascontiguousarray(a, dtype=np.float64)
    low = -DOUBLE_MAX if negative_ok else 0.0
    if c.size and not (c.min() >= low and c.max() <= DOUBLE_MAX):  # NaN fails both
        bad = ~(np.isfinite(c) & (c >= low))
        index = tuple(int(i) for i in np.argwhere(bad)[0])
        value = float(c[index])
        kind = "NaN" if math.isnan(value) else "an infinite value" if math.isinf(value) \
            else "a negative value"
        expected = "finite entries" if negative_ok else "finite, non-negative entries"
        raise ValueError(f"{_index_text(name, index)}: found {kind} ({value!r}); "
                         f"expected {expected}")
    return c


def sequence(x, name, rows="positions"):
    """An n x K array (n rows of ``rows``, K states), checked; returns the
    float64 copy (or the array itself) and the caller's array."""
    a = numeric(x, name, 2, "a 2-D array of shape (n, K)")
    n, k = a.shape
    if n < 1:
        raise ValueError(f"{name}: found shape {shape_text(a.shape)}, n = {n} {rows}; "
                         "expected n >= 1")
    if k < 1:
        raise ValueError(f"{name}: found shape {shape_text(a.shape)}, K = {k} states; "
                         "expected K >= 1")
    if n > INT32_MAX:
        raise ValueError(f"{name}: found n = {n} {rows}; expected at most {INT32_MAX}")
    return owned(a, name)


def check_init(x, k, source):
    """init as float64 (K entries, or any K >= 1 when ``k`` is None) and the
    tolerance of its sum."""
    a = numeric(x, "init", 1, f"a 1-D array of K = {k} entries" if k else
                "a 1-D array of K entries")
    if k is None:
        if a.shape[0] < 1:
            raise ValueError("init: found 0 entries; expected K >= 1")
        if a.shape[0] > INT32_MAX:
            raise ValueError(f"init: found K = {a.shape[0]} states; expected at most {INT32_MAX}")
    elif a.shape != (k,):
        raise ValueError(f"init: found shape {shape_text(a.shape)}, which disagrees with "
                         f"{source}; expected shape ({k},)")
    return owned(a, "init"), sum_tolerance(a.dtype, a.shape[0])


def check_pi(x, k, source):
    """pi as float64 (K x K) and the tolerance of its rows' sums."""
    a = numeric(x, "pi", 2, f"a 2-D array of shape ({k}, {k})")
    if a.shape != (k, k):
        raise ValueError(f"pi: found shape {shape_text(a.shape)}, which disagrees with "
                         f"{source}; expected shape ({k}, {k})")
    return owned(a, "pi"), sum_tolerance(a.dtype, k)


def check_method(method):
    # Only a str is compared with the names: anything else (a numpy array
    # would compare element by element) is refused as it is.
    if not isinstance(method, str):
        raise TypeError(f"method: found {type(method).__name__} {method!r}; expected one of "
                        f"{METHODS}")
    if method not in METHODS:
        raise ValueError(f"method: found {method!r}; expected one of {METHODS}")
    return method


def not_transposed(emis, init, pi, name="emis"):
    """Raises when ``emis`` looks transposed: K x n where n x K would fit
    ``init`` and ``pi`` (compared on shapes only, before any conversion)."""
    try:
        shape, k_init, k_pi = np.shape(emis), np.shape(init), np.shape(pi)
    except ValueError:  # ragged: the checks that follow say so
        return
    if len(shape) != 2 or shape[0] == shape[1] or len(k_init) != 1:
        return
    k = k_init[0]
    if shape[1] != k and shape[0] == k and k_pi == (k, k):
        raise ValueError(
            f"{name}: found shape {shape_text(shape)}, which looks transposed: init and pi "
            f"have K = {k} states, so {name} should be n x K with one row per position, here "
            f"({shape[1]}, {k}); pass {name}.T")


def sum_tolerance(dtype, terms):
    """How far from 1 a sum of ``terms`` entries of ``dtype`` may be: 1e-8,
    or 2 * terms * eps when the entries are coarser than float64 (each entry
    rounded to the dtype, and the caller's own normalisation in it)."""
    if dtype.kind != "f":
        return SUM_TOLERANCE
    return max(SUM_TOLERANCE, 2.0 * terms * float(np.finfo(dtype).eps))


def _tolerance_text(tol):
    return f"{tol:.3g}" if tol != SUM_TOLERANCE else repr(SUM_TOLERANCE)


def warn_sums(init, init_tol, pi, pi_tol, stacklevel, name="pi"):
    """Warns (``stacklevel`` frames above the caller) about distributions that
    do not sum to 1 within their tolerances: ``init`` (None to skip) and the
    rows of ``pi`` (or of the matrix called ``name``)."""
    if init is not None:
        s = float(init.sum())
        if not abs(s - 1.0) <= init_tol:
            warnings.warn(f"init: sums to {s!r}; expected 1 within {_tolerance_text(init_tol)}",
                          ProbabilityWarning, stacklevel=stacklevel + 1)
    sums = pi.sum(axis=1)
    off = np.flatnonzero(~(np.abs(sums - 1.0) <= pi_tol))
    if off.size:
        i = int(off[0])
        warnings.warn(f"{name}: row {i} sums to {float(sums[i])!r} ({off.size} of {pi.shape[0]} "
                      f"rows are off); expected every row to sum to 1 within "
                      f"{_tolerance_text(pi_tol)}", ProbabilityWarning, stacklevel=stacklevel + 1)


def integer_option(value, name, low, high=INT32_MAX, none_ok=False, limit=""):
    """An integer argument in [low, high] (None passes when ``none_ok``);
    ``limit`` follows the range in messages, saying where ``high`` comes from."""
    if value is None and none_ok:
        return None
    allowed = f"an integer from {low} to {high}{limit}"
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name}: found {value!r}; expected {'None or ' if none_ok else ''}"
                        f"{allowed}")
    if not low <= value <= high:
        raise ValueError(f"{name}: found {value}; expected {allowed}")
    return int(value)


def seed_value(seed, name="seed"):
    """A 64-bit seed: the integer given (0 <= seed < 2**64), or a fresh one
    from the operating system's entropy when ``seed`` is None."""
    if seed is None:
        return int(np.random.SeedSequence().generate_state(1, np.uint64)[0])
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"{name}: found {seed!r}; expected None or an integer from 0 to 2**64 - 1")
    if not 0 <= seed < 2**64:
        raise ValueError(f"{name}: found {seed}; expected an integer from 0 to 2**64 - 1")
    return int(seed)


N_JOBS_TEXT = ("None, or a non-zero integer (1 the calling thread alone, n > 1 that many "
               "threads, -1 every core this process may run on, -2 all but one, ...)")


def check_n_jobs(value, name="n_jobs"):
    """Checks scikit-learn's ``n_jobs``: None or a non-zero integer of at most
    INT32_MAX in size. Returns it as given."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name}: found {value!r}; expected {N_JOBS_TEXT}")
    if value == 0 or not -INT32_MAX <= value <= INT32_MAX:
        raise ValueError(f"{name}: found {value}; expected {N_JOBS_TEXT}")
    return value


def usable_cores():
    """The cores that this process may run on (its affinity mask, where the
    system has one), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def threads_of(n_jobs, name="n_jobs"):
    """The library's thread count for ``n_jobs`` (checked): None and 1 give 1
    (the serial path), n > 1 gives n, -1 gives 0 (the library's own count:
    one thread per core of the calling thread's affinity mask), and -2, -3,
    ... give usable_cores() + 1 + n_jobs, at least 1, as joblib counts."""
    n_jobs = check_n_jobs(n_jobs, name)
    if n_jobs is None:
        return 1
    if n_jobs == -1:
        return 0
    if n_jobs < 0:
        return max(1, usable_cores() + 1 + int(n_jobs))
    return int(n_jobs)
