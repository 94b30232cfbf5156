"""Baum-Welch in pieces: thin wrappers over the models library's E-step, the
adding of statistics, the M-step, the starts, the stopping rule and the
ordering of states, and over orvanet_fit whole.

Contents: the family codes, Model, params_size, stats_size, estep,
estep_many (both optionally centred), stats_add, recentre, mstep,
mstep_by_rule, init_model, fit_done, order_states, same_model,
default_var_floor, count_missing, fit, fit_in_pieces, LibraryError.

Everything numeric happens in the library; these functions only hand it
arrays. ``fit_in_pieces`` is orvanet_fit's loop written with the pieces and
gives its bits: a caller that runs ``estep`` or ``estep_many`` elsewhere
(other threads, processes or machines) and adds the statistics in sequence
order obtains the same fit. A statistics array is a flat float64 array laid out as
orvanet_stats_size describes (include/orvanet_models.h); element 0 is the
sequence's log-likelihood.
"""
import ctypes

import numpy as np

from ._library import CFitOptions, CModel, c_double_p, c_int32_p, models_library

GAUSSIAN, POISSON, CATEGORICAL = 0, 1, 2
NEGBIN, GAMMA, BERNOULLI = 3, 4, 5
STATUS_RANGE = 8  # ORVANET_ERR_RANGE: for the Gaussian, `where` is a dimension
STATUS_ALL_MISSING = 10  # ORVANET_ERR_ALL_MISSING: `where` is a sequence
STATUS_DIM_MISSING = 11  # ORVANET_ERR_DIM_MISSING: `where` is a dimension
RECENTRE_PASSES = 32  # ORVANET_RECENTRE_PASSES
FAMILY_NAMES = {GAUSSIAN: "Gaussian", POISSON: "Poisson", CATEGORICAL: "categorical",
                NEGBIN: "negative binomial", GAMMA: "gamma", BERNOULLI: "Bernoulli"}


class LibraryError(Exception):
    """A call of the models library returned a status other than success.
    ``status`` is the code, ``position`` the 0-based index the library
    reported (an observation or a position), or None; ``sequence`` the index
    of the sequence concerned, when the call had several, or None."""

    def __init__(self, function, status, position, sequence=None):
        text = models_library().orvanet_status_text(status).decode()
        where = "" if position is None else f" at position {position}"
        of = "" if sequence is None else f" of sequence {sequence}"
        super().__init__(f"{function}: {text}{where}{of} (status {status})")
        self.function, self.status, self.position = function, status, position
        self.sequence = sequence

    def __reduce__(self):  # pickles whole, e.g. from a Dask worker to the client
        return type(self), (self.function, self.status, self.position, self.sequence)


def _doubles(a):
    return a.ctypes.data_as(c_double_p)


def _float64(a):
    return np.ascontiguousarray(a, dtype=np.float64)


def params_size(family, K, dim):
    return int(models_library().orvanet_params_size(family, K, dim))


def stats_size(family, K, dim):
    return int(models_library().orvanet_stats_size(family, K, dim))


def obs_width(family, dim):
    return int(models_library().orvanet_obs_width(family, dim))


class Model:
    """A model as the library sees it: ``family``, ``K``, ``dim`` and three
    float64 arrays, ``init`` (K), ``pi`` (K x K) and ``params`` (the family's
    parameters, flat, as orvanet_params_size lays them out). Arrays given
    are copied; a Model pickles, for sending to workers."""

    __slots__ = ("family", "K", "dim", "init", "pi", "params")

    def __init__(self, family, K, dim, init=None, pi=None, params=None):
        self.family, self.K, self.dim = int(family), int(K), int(dim)
        size = params_size(self.family, self.K, self.dim)
        if size == 0:
            raise ValueError(f"no model of family {family} with K = {K} and dim = {dim}")
        self.init = np.zeros(self.K) if init is None else np.array(init, dtype=np.float64)
        self.pi = np.zeros((self.K, self.K)) if pi is None else \
            np.array(pi, dtype=np.float64).reshape(self.K, self.K)
        self.params = np.zeros(size) if params is None else \
            np.array(params, dtype=np.float64).reshape(size)
        if self.init.shape != (self.K,):
            raise ValueError(f"init: found shape {self.init.shape}; expected ({self.K},)")

    def copy(self):
        return Model(self.family, self.K, self.dim, self.init, self.pi, self.params)

    def c(self):
        """The struct orvanet_model over this model's arrays (valid while the
        Model lives and its arrays are not replaced)."""
        return CModel(self.family, self.K, self.dim, _doubles(self.init), _doubles(self.pi),
                      _doubles(self.params))

    def __getstate__(self):
        return (self.family, self.K, self.dim, self.init, self.pi, self.params)

    def __setstate__(self, state):
        self.family, self.K, self.dim, self.init, self.pi, self.params = state

    def __repr__(self):
        return (f"Model(family={FAMILY_NAMES.get(self.family, self.family)}, K={self.K}, "
                f"dim={self.dim})")


def _observations(model, x):
    """x as a C-ordered float64 array of n rows of the family's width."""
    w = obs_width(model.family, model.dim)
    a = _float64(x).reshape(-1, w)
    return a, a.shape[0]


def _centre(model, centre):
    """None, or the Gaussian's K x d centre as a flat C-ordered float64 array."""
    if centre is None:
        return None
    return _float64(centre).reshape(model.K * model.dim)


def _pointer(a):
    return None if a is None else _doubles(a)


def estep(model, x, centre=None):
    """The statistics of one sequence ``x`` (n observations) under ``model``;
    the Gaussian's sums centred on ``centre`` (K x d) when it is given, on
    the model's means otherwise (orvanet_estep_centred)."""
    a, n = _observations(model, x)
    stats = np.empty(stats_size(model.family, model.K, model.dim))
    where = ctypes.c_int64(-1)
    c = model.c()
    about = _centre(model, centre)
    name = "orvanet_estep" if about is None else "orvanet_estep_centred"
    status = models_library().orvanet_estep_centred(ctypes.byref(c), n, _doubles(a), _pointer(about),
                                                    _doubles(stats), ctypes.byref(where))
    if status != 0:
        position = where.value if where.value >= 0 and status != STATUS_ALL_MISSING else None
        raise LibraryError(name, status, position)
    return stats


def estep_many(model, lengths, x, centre=None):
    """orvanet_estep_many: the statistics of each of the sequences laid end to
    end in ``x`` (``lengths[s]`` observations each), one row per sequence, with
    the working storage obtained once for them all; centred on ``centre``
    when it is given, as ``estep``. On failure the LibraryError gives the
    observation's index in ``x`` and the sequence's index in ``lengths``."""
    a, n = _observations(model, x)
    lens = np.ascontiguousarray(lengths, dtype=np.int32)
    if lens.ndim != 1 or lens.size < 1 or int(lens.astype(np.int64).sum()) != n:
        raise ValueError(f"estep_many: lengths must be a 1-D array of at least one length, "
                         f"summing to the {n} observations of x")
    stats = np.empty((lens.size, stats_size(model.family, model.K, model.dim)))
    where, failed = ctypes.c_int64(-1), ctypes.c_int32(-1)
    c = model.c()
    about = _centre(model, centre)
    name = "orvanet_estep_many" if about is None else "orvanet_estep_many_centred"
    status = models_library().orvanet_estep_many_centred(
        ctypes.byref(c), lens.size, lens.ctypes.data_as(c_int32_p), _doubles(a), _pointer(about),
        _doubles(stats), ctypes.byref(where), ctypes.byref(failed))
    if status == STATUS_ALL_MISSING:  # concerns a sequence, not an observation
        raise LibraryError(name, status, None, failed.value if failed.value >= 0 else None)
    if status != 0:
        raise LibraryError(name, status, where.value if where.value >= 0 else None,
                           failed.value if failed.value >= 0 else None)
    return stats


def stats_add(acc, stats):
    """acc[i] = acc[i] + stats[i], in place (``acc`` a C-ordered float64 array)."""
    if acc.shape != stats.shape or acc.dtype != np.float64 or not acc.flags.c_contiguous:
        raise ValueError("stats_add: acc must be a C-ordered float64 array shaped like stats")
    s = _float64(stats)
    models_library().orvanet_stats_add(acc.size, _doubles(acc), _doubles(s))
    return acc


# The Gaussians of every covariance type (diag, full, tied, spherical): their
# sums are centred and their M-steps take variance floors.
CENTRED = (GAUSSIAN, 20, 21, 22)


def _floors(model, var_floor):
    """The Gaussian's d floors (one number is every dimension's); None for
    the other families."""
    if model.family not in CENTRED:
        return None
    f = np.array(var_floor, dtype=np.float64, ndmin=1).reshape(-1)
    if f.size == 1 and model.dim > 1:
        f = np.full(model.dim, f[0])
    if f.size != model.dim:
        raise ValueError(f"var_floor: found {f.size} floors; expected 1 or {model.dim}")
    return np.ascontiguousarray(f)


def recentre(model, stats, centre, var_floor):
    """orvanet_recentre: the centre (K x d, flat) on which the E-steps must
    be taken again before the M-step, or None when the statistics ``stats``
    (summed, centred on ``centre``, None for the model's means) will do."""
    s = _float64(stats)
    about, floors = _centre(model, centre), _floors(model, var_floor)
    next_centre = np.empty(model.K * model.dim)
    needed = ctypes.c_int32(0)
    c = model.c()
    status = models_library().orvanet_recentre(ctypes.byref(c), _doubles(s), _pointer(about),
                                               _pointer(floors), _doubles(next_centre),
                                               ctypes.byref(needed))
    if status != 0:
        raise LibraryError("orvanet_recentre", status, None)
    return next_centre if needed.value else None


def mstep(model, stats, var_floor, centre=None):
    """The model that the summed statistics ``stats`` make most likely (a new
    Model). ``var_floor``: the Gaussian's floors, one number or one per
    dimension (ignored by the other families); ``centre``: the centre of the
    Gaussian's sums (None for the model's means)."""
    out = model.copy()
    s = _float64(stats)
    about, floors = _centre(model, centre), _floors(model, var_floor)
    c_in, c_out = model.c(), out.c()
    status = models_library().orvanet_mstep(ctypes.byref(c_in), _doubles(s), _pointer(about),
                                            _pointer(floors), ctypes.byref(c_out))
    if status != 0:
        raise LibraryError("orvanet_mstep", status, None)
    return out


def mstep_by_rule(model, stats, var_floor, summed):
    """The M-step of a fit as orvanet_fit takes it: from ``stats``, the
    summed statistics of the E-steps under ``model``, the recentring passes
    that orvanet_recentre asks for (``summed(model, centre)`` returns the
    statistics of every sequence, centred on ``centre``, added in sequence
    order), then orvanet_mstep."""
    centre = None
    for _ in range(RECENTRE_PASSES):
        next_centre = recentre(model, stats, centre, var_floor)
        if next_centre is None:
            break
        centre = next_centre
        stats = summed(model, centre)
    return mstep(model, stats, var_floor, centre)


def init_model(family, K, dim, x, seed, restart):
    """The starting model of restart ``restart`` for all the observations ``x``
    (every sequence end to end)."""
    out = Model(family, K, dim)
    a, n = _observations(out, x)
    where = ctypes.c_int64(-1)
    c = out.c()
    status = models_library().orvanet_init_model(ctypes.byref(c), n, _doubles(a), int(seed),
                                                 int(restart), ctypes.byref(where))
    if status != 0:
        raise _dimension_error("orvanet_init_model", status, where.value)
    return out


def fit_done(history, iteration, n_iter, tol):
    """0 (go on), 1 (converged) or 2 (the iteration limit) after the E-step of
    ``iteration``, ``history[0..iteration]`` the log-likelihoods so far."""
    h = _float64(history)
    return int(models_library().orvanet_fit_done(_doubles(h), int(iteration), int(n_iter),
                                                 float(tol)))


def order_states(model):
    """The model with its states relabelled in ascending order of the first
    mean (Gaussian) or rate (Poisson); a new Model."""
    out = model.copy()
    c = out.c()
    models_library().orvanet_order_states(ctypes.byref(c))
    return out


def same_model(a, b):
    """Whether two models hold the same bits."""
    return all(np.array_equal(np.asarray(u).view(np.uint64), np.asarray(v).view(np.uint64))
               for u, v in ((a.init, b.init), (a.pi, b.pi), (a.params, b.params)))


def _dimension_error(function, status, where):
    """A LibraryError; for ORVANET_ERR_RANGE and ORVANET_ERR_DIM_MISSING
    ``where`` is the Gaussian's dimension (set as ``dimension``), for
    ORVANET_ERR_ALL_MISSING the sequence, not a position."""
    if status in (STATUS_RANGE, STATUS_DIM_MISSING):
        exc = LibraryError(function, status, None)
        exc.dimension = where if where >= 0 else None
        return exc
    if status == STATUS_ALL_MISSING:
        return LibraryError(function, status, None, where if where >= 0 else None)
    return LibraryError(function, status, where if where >= 0 else None)


def count_missing(family, dim, x):
    """orvanet_count_missing: (the missing values of the observations ``x``,
    the observations missing whole). A Gaussian row counts each missing
    dimension; the other families' observations are one value each."""
    w = obs_width(family, dim)
    a = _float64(x).reshape(-1, w)
    rows = ctypes.c_int64(0)
    count = models_library().orvanet_count_missing(family, dim, a.shape[0], _doubles(a),
                                                   ctypes.byref(rows))
    if count < 0:
        raise ValueError(f"orvanet_count_missing refused family {family} with dim {dim}")
    return int(count), int(rows.value)


def default_var_floor(x, dim):
    """The Gaussian's default floors, one per dimension (an array of ``dim``)."""
    a = _float64(x).reshape(-1, dim)
    floors = np.empty(dim)
    where = ctypes.c_int64(-1)
    status = models_library().orvanet_default_var_floor(a.shape[0], dim, _doubles(a),
                                                        _doubles(floors), ctypes.byref(where))
    if status != 0:
        raise _dimension_error("orvanet_default_var_floor", status, where.value)
    return floors


def _lengths_array(lengths, n_total):
    if lengths is None:
        return np.array([n_total], dtype=np.int32)
    return np.ascontiguousarray(lengths, dtype=np.int32)


def fit(family, K, dim, x, lengths=None, n_init=1, n_iter=200, tol=1e-8, seed=0, var_floor=-1.0,
        n_threads=1):
    """orvanet_fit, its E-steps on ``n_threads`` threads (0: one per core):
    returns (model, history, converged)."""
    out = Model(family, K, dim)
    a, n = _observations(out, x)
    lens = _lengths_array(lengths, n)
    options = CFitOptions(int(n_init), int(n_iter), float(tol), int(seed), float(var_floor),
                          None, None, int(n_threads))
    history = np.empty(int(n_iter) + 1)
    n_history, converged = ctypes.c_int32(0), ctypes.c_int32(0)
    where = ctypes.c_int64(-1)
    c = out.c()
    status = models_library().orvanet_fit(
        ctypes.byref(c), lens.size, lens.ctypes.data_as(c_int32_p), _doubles(a),
        ctypes.byref(options), _doubles(history), ctypes.byref(n_history),
        ctypes.byref(converged), ctypes.byref(where))
    if status != 0:
        raise _dimension_error("orvanet_fit", status, where.value)
    return out, history[:n_history.value].copy(), bool(converged.value)


def fit_in_pieces(family, K, dim, x, lengths=None, n_init=1, n_iter=200, tol=1e-8, seed=0,
                  var_floor=-1.0, estep_map=map, esteps=None):
    """orvanet_fit's loop, written with the pieces: the same (model, history,
    converged), bit for bit.

    ``estep_map(function, sequences)`` runs the E-steps; it may run them
    anywhere, as long as it returns their statistics in sequence order (the
    built-in ``map`` runs them here, one after another). ``sequences`` is a
    list of (Model, observations) pairs, or of (Model, observations,
    centre) triples for the recentring passes (see orvanet_recentre).

    ``esteps(model)``, when given, is used instead: it returns the
    statistics of every sequence under ``model``, in sequence order (an
    iterable of arrays, e.g. the rows of estep_many's result); for a
    recentring pass it is called as ``esteps(model, centre)``. It is first
    called after the first start has been made, so that the data are
    checked before they go anywhere.

    As orvanet_fit, states that orvanet_order_states relabels are scored
    once more, so that the last log-likelihood is that of the returned
    parameters.
    """
    probe = Model(family, K, dim)
    a, n = _observations(probe, x)
    lens = [int(v) for v in _lengths_array(lengths, n)]
    if family in CENTRED:
        var_floor = default_var_floor(a, dim) if var_floor < 0.0 else np.full(dim, float(var_floor))
    starts = np.cumsum([0] + lens)
    pieces = [a[starts[s]:starts[s + 1]] for s in range(len(lens))]

    def summed(model, centre=None):
        acc = np.zeros(stats_size(family, K, dim))
        if esteps is not None:
            each = esteps(model) if centre is None else esteps(model, centre)
        elif centre is None:
            each = estep_map(_estep_pair, [(model, p) for p in pieces])
        else:
            each = estep_map(_estep_pair, [(model, p, centre) for p in pieces])
        for stats in each:
            stats_add(acc, stats)
        return acc

    best = None  # (model, history, converged)
    for restart in range(int(n_init)):
        model = init_model(family, K, dim, a, seed, restart)
        history = []
        iteration = 0
        while True:
            acc = summed(model)
            history.append(acc[0])
            done = fit_done(history, iteration, n_iter, tol)
            if done != 0:
                break
            model = mstep_by_rule(model, acc, var_floor, summed)
            iteration += 1
        if best is None or history[-1] > best[1][-1]:
            best = (model, np.array(history), done == 1)
    model, history, converged = best
    ordered = order_states(model)
    if not same_model(ordered, model):
        history[-1] = summed(ordered)[0]
    return ordered, history, converged


def _estep_pair(pair):
    model, x, *centre = pair
    return estep(model, x, centre[0] if centre else None)
