"""The smoothing functions and Viterbi decoding on likelihoods that the caller
gives, and their results.

Contents: SmoothResult; forward, backward, smooth, smooth_many, viterbi;
status_error (shared with the model classes); smooth_checked and
checked_sequence (shared with the tasks that smooth on Dask workers).

Two paths compute the same bits:

- ``method="fast"`` (the default) calls the models library's orvanet_filter,
  orvanet_backward and orvanet_smooth (its monitored form, which Ctrl-C
  stops), which lay Mats (arrays of row
  addresses) over the binding's own C-ordered float64 arrays and run the
  building blocks CalculF0, CalculF, CalculTauN and CalculTau: no heap block
  per row and no conversion between layouts;
- ``method="plain"`` calls the entry points Forward and Backward with
  column-major copies, as an R host would.

The fast path has orvanet_smooth compute the normalisers, the plain path
computes them in numpy in the same order (the same bits); both compute the
log-likelihood with the library's own logarithm (orvanet_loglik).
"""
import concurrent.futures
import ctypes
import os

import numpy as np

from . import _checks, _distributed, _monitor
from ._checks import NonFiniteResultError, ZeroNormaliserError
from ._library import c_double_p, c_int32_p, library, models_library

__all__ = ["forward", "backward", "smooth", "smooth_many", "viterbi", "SmoothResult"]

# Status codes of include/orvanet_models.h.
OK, ERR_ARGUMENT, ERR_NO_MEMORY, ERR_ZERO_NORMALISER, ERR_OVERFLOW, ERR_PREDICTION, \
    ERR_SMOOTHED, ERR_DATA, ERR_RANGE, ERR_INTERRUPTED, ERR_ALL_MISSING, ERR_DIM_MISSING = range(12)


class SmoothResult:
    """The outcome of :func:`smooth` for one sequence of n positions and K states.

    ``filtered[t][j]``  P(state j at t | observations 0..t), n x K.
    ``predicted[t][j]`` P(state j at t | observations 0..t-1), n x K; row 0
                        holds ``init``, the prediction before any observation.
    ``smoothed[t][j]``  P(state j at t | all n observations), n x K.
    ``normalisers[t]``  sum over j, in ascending j, of predicted[t][j] * emis[t][j]:
                        the likelihood of observation t given those before it.
    ``offsets``         None, or (for the smoothing of a model, whose
                        likelihoods are scaled row by row so that no row
                        underflows) the log of each row's scale: the
                        log-likelihood of observation t is then
                        log(normalisers[t]) + offsets[t].
    ``loglik``          the log-likelihood of the sequence: the running total
                        from 0.0, in ascending t, of orvanet_log(normalisers[t])
                        (plus offsets[t]), computed on first access in C with
                        the library's own logarithm, the same bits on every
                        machine.
    """

    __slots__ = ("filtered", "predicted", "smoothed", "normalisers", "offsets", "_loglik",
                 "_loglik_of")

    def __init__(self, filtered, predicted, smoothed, normalisers, offsets=None, loglik_of=None):
        self.filtered = filtered
        self.predicted = predicted
        self.smoothed = smoothed
        self.normalisers = normalisers
        self.offsets = offsets
        self._loglik = None
        self._loglik_of = loglik_of

    @property
    def loglik(self):
        if self._loglik is None:
            if self._loglik_of is not None:
                self._loglik = self._loglik_of()
                self._loglik_of = None
            else:
                z = self.normalisers
                self._loglik = float(models_library().orvanet_loglik(z.shape[0], _doubles(z)))
        return self._loglik

    def __repr__(self):
        n, k = self.filtered.shape
        return f"SmoothResult(n={n}, K={k}, loglik={self.loglik!r})"


def _doubles(a):
    return a.ctypes.data_as(c_double_p)


def _out(where):
    return ctypes.byref(where)


# --- messages of the library's statuses -----------------------------------

def _normaliser_at(t, emis, init, pi, filtered):
    """The normaliser of position t, computed as the library does (for the
    message of an overflow; rows before t of ``filtered`` are valid)."""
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


def zero_normaliser_message(name, t, row_text=None):
    """Every state that can be reached at t has zero likelihood there."""
    row = row_text or f"{name}[{t}]"
    if t == 0:
        reach = "every state that init allows (init[j] > 0)"
        check = f"check {row} and init"
    else:
        reach = (f"every state that can be reached at position {t} (through pi, from the "
                 f"states possible at position {t - 1})")
        check = (f"check {row}, and whether pi should allow a move into a state that "
                 f"{row} allows")
    return (f"{name}: the normaliser at position {t} is zero: {reach} has zero likelihood "
            f"for the observation at position {t}, so the observations up to {t} cannot "
            f"come from this chain; {check} (if those likelihoods are positive but tiny, "
            f"their products fell below the range of doubles: scale row {t} of {name} up)")


def overflow_message(name, t, z):
    return (f"{name}: the normaliser at position {t} is {z!r}; expected a finite value "
            f"(scale row {t} of {name}, init or pi down)")


def prediction_message(t):
    return (f"pi: the prediction at position {t} overflows; expected finite values "
            "(check the scale of pi)")


def smoothed_message(name, t):
    if name == "filtered":
        return (f"{name}: the smoothed probabilities at position {t} are not finite: a state "
                f"with positive probability in {name}[{t + 1}] has a zero prediction from "
                f"{name}[{t}]; expected {name} to be the filtered probabilities of a chain "
                "with this pi")
    return (f"{name}: the smoothed probabilities at position {t} are not finite: the "
            f"prediction at position {t + 1} of a state possible there is too small to divide "
            f"by (zero, or below the range of doubles); expected {name}, init and pi whose "
            f"predictions stay within range (check the scale of {name} and pi)")


def status_error(status, t, name, overflow_value=None, row_text=None):
    """The exception for a status of the models library at position t;
    ``name`` is the argument that holds the observations, ``overflow_value``
    a callable giving the normaliser that overflowed."""
    if status == ERR_ZERO_NORMALISER:
        return ZeroNormaliserError(zero_normaliser_message(name, t, row_text), t)
    if status == ERR_OVERFLOW:
        z = overflow_value() if overflow_value is not None else float("inf")
        return NonFiniteResultError(overflow_message(name, t, z), t)
    if status == ERR_PREDICTION:
        return NonFiniteResultError(prediction_message(t), t)
    if status == ERR_SMOOTHED:
        return NonFiniteResultError(smoothed_message(name, t), t)
    if status == ERR_NO_MEMORY:
        return MemoryError(f"{name}: the library could not obtain its working storage")
    text = models_library().orvanet_status_text(status).decode()
    return RuntimeError(f"{name}: the library refused the call: {text} (status {status})")


# --- the two paths ---------------------------------------------------------

def _forward_fast(emis, init, pi, name):
    n, k = emis.shape
    f = np.empty((n, k))
    where = ctypes.c_int64(-1)
    status = models_library().orvanet_filter(n, k, _doubles(emis), _doubles(init), _doubles(pi),
                                             _doubles(f), _out(where))
    if status != OK:
        t = where.value
        raise status_error(status, t, name, lambda: _normaliser_at(t, emis, init, pi, f))
    return f


def _forward_plain(emis, init, pi, name):
    n, k = emis.shape
    # Forward writes Emis and Pi back: give it copies of its own, so that
    # concurrent calls share nothing.
    e = np.array(emis, order="F")
    p = np.array(pi, order="F")
    f = np.empty((n, k), order="F")
    library().Forward(_doubles(e), _doubles(init), _doubles(p), ctypes.byref(ctypes.c_int32(n)),
                      ctypes.byref(ctypes.c_int32(k)), _doubles(f))
    f = np.ascontiguousarray(f)
    _check_filtered(f, emis, init, pi, name)
    return f


def _backward_fast(filtered, pi):
    n, k = filtered.shape
    tau = np.empty((n, k))
    g = np.empty((n, k))
    where = ctypes.c_int64(-1)
    status = models_library().orvanet_backward(n, k, _doubles(filtered), _doubles(pi),
                                               _doubles(tau), _doubles(g), _out(where))
    if status != OK:
        raise status_error(status, where.value, "filtered")
    return tau, g


def _backward_plain(filtered, pi, name="filtered"):
    n, k = filtered.shape
    f = np.array(filtered, order="F")
    p = np.array(pi, order="F")
    tau = np.empty((n, k), order="F")
    g = np.zeros((n, k), order="F")
    library().Backward(_doubles(f), _doubles(p), ctypes.byref(ctypes.c_int32(n)),
                       ctypes.byref(ctypes.c_int32(k)), _doubles(tau), _doubles(g))
    tau, g = np.ascontiguousarray(tau), np.ascontiguousarray(g)
    _check_smoothed(tau, g, name)
    return tau, g


def smooth_arrays(emis, init, pi, name):
    """orvanet_smooth: filtered, predicted, smoothed and the normalisers (the
    log-likelihood is left to SmoothResult, on first access)."""
    n, k = emis.shape
    f, g, tau, z = np.empty((n, k)), np.empty((n, k)), np.empty((n, k)), np.empty(n)
    where = ctypes.c_int64(-1)
    with _monitor.Monitor() as monitor:  # Ctrl-C stops a long smoothing
        status = models_library().orvanet_smooth_monitored(
            n, k, _doubles(emis), _doubles(init), _doubles(pi), _doubles(f), _doubles(g),
            _doubles(tau), _doubles(z), None, _out(where), monitor.pointer())
        monitor.check(status)
    if status != OK:
        t = where.value
        raise status_error(status, t, name, lambda: _normaliser_at(t, emis, init, pi, f))
    return f, g, tau, z


def _smooth_plain(emis, init, pi, name):
    f = _forward_plain(emis, init, pi, name)
    tau, g = _backward_plain(f, pi, name)
    g[0] = init
    return f, g, tau, normalisers(emis, g)


_FORWARD = {"fast": _forward_fast, "plain": _forward_plain}
_BACKWARD = {"fast": _backward_fast, "plain": _backward_plain}
_SMOOTH = {"fast": smooth_arrays, "plain": _smooth_plain}


# --- checking the results of the plain path --------------------------------

def _first_bad_row(a, last=False):
    bad = np.flatnonzero(~np.isfinite(a).all(axis=1))
    return int(bad[-1] if last else bad[0])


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
    status = ERR_ZERO_NORMALISER if z == 0.0 else ERR_OVERFLOW
    raise status_error(status, t, name, lambda: z)


def _check_smoothed(tau, g, name="filtered"):
    if np.isfinite(tau.max()) and np.isfinite(g.max()):
        return
    if not np.isfinite(g).all():
        raise status_error(ERR_PREDICTION, _first_bad_row(g), name)
    raise status_error(ERR_SMOOTHED, _first_bad_row(tau, last=True), name)


def normalisers(emis, predicted):
    """z[t] = the running total over ascending j of predicted[t][j] * emis[t][j],
    each product and sum rounded by itself: orvanet_smooth's normalisers,
    for the plain path."""
    z = predicted[:, 0] * emis[:, 0]
    for j in range(1, emis.shape[1]):
        z += predicted[:, j] * emis[:, j]
    return z


# --- public functions ------------------------------------------------------

def _model(emis, init, pi, method, stacklevel):
    """The checked arguments of forward, smooth and viterbi, as float64
    arrays; warns (``stacklevel`` frames above the caller) when init or rows
    of pi do not sum to 1."""
    _checks.check_method(method)
    _checks.not_transposed(emis, init, pi)
    e = _checks.sequence(emis, "emis")
    k = e.shape[1]
    source = f"emis, whose shape {_checks.shape_text(e.shape)} has K = {k} states"
    i, i_tol = _checks.check_init(init, k, source)
    p, p_tol = _checks.check_pi(pi, k, source)
    _checks.warn_sums(i, i_tol, p, p_tol, stacklevel=stacklevel + 1)
    return e, i, p


def forward(emis, init, pi, *, method="fast"):
    """Filtered probabilities of the chain: an n x K float64 array whose row t
    is P(state | observations 0..t).

    ``emis`` is n x K (``emis[t][j]`` the likelihood of observation t under
    state j), ``init`` has K entries, ``pi`` is K x K (``pi[i][j]`` the
    probability of moving from state i to state j). The arguments are never
    modified. ``method`` picks the path ("fast" or "plain"); both give
    the same bits. Raises ZeroNormaliserError naming the first position at
    which every state that can be reached has zero likelihood.
    """
    e, i, p = _model(emis, init, pi, method, stacklevel=2)
    return _FORWARD[method](e, i, p, "emis")


def backward(filtered, pi, *, method="fast"):
    """Smoothing from filtered probabilities: returns ``(smoothed, predicted)``,
    both n x K float64 arrays. ``predicted[t]`` for t >= 1 is the prediction
    of position t from ``filtered[t - 1]``; row 0 is 0, as no ``init`` is
    known here (:func:`smooth` puts ``init`` there).
    """
    _checks.check_method(method)
    f = _checks.sequence(filtered, "filtered")
    k = f.shape[1]
    p, p_tol = _checks.check_pi(pi, k, f"filtered, whose shape {_checks.shape_text(f.shape)} "
                                f"has K = {k} states")
    _checks.warn_sums(None, None, p, p_tol, stacklevel=2)
    return _BACKWARD[method](f, p)


def smooth_checked(emis, init, pi, method, name):
    """smooth on arguments already checked; ``name`` names emis in messages."""
    return SmoothResult(*_SMOOTH[method](emis, init, pi, name))


def smooth(emis, init, pi, *, method="fast"):
    """Forward filtering then backward smoothing: a :class:`SmoothResult` with
    ``.filtered``, ``.predicted`` (row 0 holds ``init``), ``.smoothed``,
    ``.normalisers`` and ``.loglik``. Arguments as for :func:`forward`.
    """
    e, i, p = _model(emis, init, pi, method, stacklevel=2)
    return smooth_checked(e, i, p, method, "emis")


def checked_sequence(x, init, pi, name):
    """One sequence of smooth_many, checked against init and pi (float64)."""
    _checks.not_transposed(x, init, pi, name)
    e = _checks.sequence(x, name)
    k = init.shape[0]
    if e.shape[1] != k:
        raise ValueError(f"{name}: found shape {_checks.shape_text(e.shape)}, K = "
                         f"{e.shape[1]} states, which disagrees with init and pi; "
                         f"expected K = {k}")
    return e


def smooth_many(emis_list, init, pi, threads=None, *, client=None, method="fast",
                batch_positions=None, progress=False):
    """:func:`smooth` for every sequence of ``emis_list`` (each n_s x K, the
    same ``init`` and ``pi``). Returns a list of :class:`SmoothResult` in the
    order of ``emis_list``, identical to running the sequences one at a time.
    Every argument is checked before any sequence runs (or is sent anywhere).

    Without a client the sequences run on a pool of ``threads`` threads
    (default: one per sequence, at most the number of CPUs).

    With ``client`` (a ``distributed.Client``) they run on its workers:
    init and pi are sent once to each worker, the sequences in batches of
    consecutive sequences of about ``batch_positions`` positions in all (by
    default a few batches per worker thread), and the results come back in
    input order, the same bits as without a client. ``progress=True`` shows
    Dask's progress bar of the batches on the console while they run. A
    failure of a sequence raises the same error as without a client, naming
    the sequence (``emis_list[i]``).

    ``emis_list`` may also be a ``dask.bag.Bag`` of sequences: the result is
    then a bag of SmoothResults (lazy; in the bag's order), each partition
    smoothed where it lies, so data that never fits on the client can be
    smoothed and reduced on the workers. Its items are checked there and a
    failure names the item (``emis_list.partitions[p][i]``); init and pi
    are checked at once. ``threads``, ``client``, ``batch_positions`` and
    ``progress`` do not apply to a bag: it runs on the scheduler that
    computes it.
    """
    _checks.check_method(method)
    batch_positions = _distributed.check_options(client, batch_positions, progress)
    bag = _distributed.is_bag(emis_list)
    if bag and client is not None:
        raise ValueError("client: given with a dask.bag.Bag; a bag runs on the scheduler "
                         "that computes it: leave client None and compute the bag that "
                         "smooth_many returns (e.g. client.compute(bag))")
    if not bag and (isinstance(emis_list, (str, bytes)) or not hasattr(emis_list, "__iter__")):
        raise TypeError(f"emis_list: found {type(emis_list).__name__}; expected a sequence "
                        "of 2-D arrays of shape (n, K), or a dask.bag.Bag of them")
    if threads is not None:
        if isinstance(threads, bool) or not isinstance(threads, int):
            raise TypeError(f"threads: found {threads!r}; expected None or an integer >= 1")
        if threads < 1:
            raise ValueError(f"threads: found {threads}; expected None or an integer >= 1")
        if client is not None or bag:
            where = "a client's workers" if client is not None else "a bag's workers"
            raise ValueError(f"threads: found {threads}; on {where} the threads are the "
                             "workers' own (threads_per_worker): leave threads None")
    i, i_tol = _checks.check_init(init, None, None)
    k = i.shape[0]
    p, p_tol = _checks.check_pi(pi, k, f"init, which has K = {k} entries")
    if bag:
        _checks.warn_sums(i, i_tol, p, p_tol, stacklevel=2)
        return _distributed.smooth_bag(emis_list, i, p, method)
    sequences = [checked_sequence(x, i, p, f"emis_list[{s}]") for s, x in enumerate(emis_list)]
    _checks.warn_sums(i, i_tol, p, p_tol, stacklevel=2)
    if not sequences:
        return []
    if client is not None:
        return _distributed.smooth_on_client(client, sequences, i, p, method, batch_positions,
                                             progress)
    models_library() if method == "fast" else library()  # loaded once, before the threads
    names = [f"emis_list[{s}]" for s in range(len(sequences))]

    def run(s):
        return smooth_checked(sequences[s], i, p, method, names[s])

    workers = threads or min(len(sequences), os.cpu_count() or 1)
    if workers == 1:
        return [run(s) for s in range(len(sequences))]
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(run, range(len(sequences))))


def viterbi(emis, init, pi):
    """The most probable state path and its log-probability:
    ``path, log_prob = viterbi(emis, init, pi)``.

    Arguments as for :func:`forward`. ``path`` holds n 0-based states (an
    integer array); ``log_prob`` is the log of the joint probability of that
    path and the observations, computed in log space with the library's own
    logarithm. Ties go to the lowest state index. When every path has
    probability zero there is no most probable one: ZeroNormaliserError,
    the error that :func:`smooth` raises for the same arguments, naming the
    same position.
    """
    e, i, p = _model(emis, init, pi, "fast", stacklevel=2)
    n, k = e.shape
    path = np.empty(n, dtype=np.int32)
    log_prob = ctypes.c_double()
    where = ctypes.c_int64(-1)
    status = models_library().orvanet_viterbi(n, k, _doubles(e), _doubles(i), _doubles(p),
                                              path.ctypes.data_as(c_int32_p),
                                              ctypes.byref(log_prob), _out(where))
    if status != OK:
        raise status_error(status, where.value, "emis")
    return path.astype(np.intp), log_prob.value
