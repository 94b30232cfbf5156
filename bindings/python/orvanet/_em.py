"""Baum-Welch in pieces: thin wrappers over the models library's E-step, the
adding of statistics, the M-step, the starts, the stopping rule and the
ordering of states, and over orvanet_fit whole.

Contents: the family codes, Model, params_size, stats_size, estep,
estep_many, stats_add, mstep, init_model, fit_done, order_states,
default_var_floor, fit, fit_in_pieces, LibraryError.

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
FAMILY_NAMES = {GAUSSIAN: "Gaussian", POISSON: "Poisson", CATEGORICAL: "categorical"}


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


def estep(model, x):
    """The statistics of one sequence ``x`` (n observations) under ``model``."""
    a, n = _observations(model, x)
    stats = np.empty(stats_size(model.family, model.K, model.dim))
    where = ctypes.c_int64(-1)
    c = model.c()
    status = models_library().orvanet_estep(ctypes.byref(c), n, _doubles(a), _doubles(stats),
                                            ctypes.byref(where))
    if status != 0:
        raise LibraryError("orvanet_estep", status, where.value if where.value >= 0 else None)
    return stats


def estep_many(model, lengths, x):
    """orvanet_estep_many: the statistics of each of the sequences laid end to
    end in ``x`` (``lengths[s]`` observations each), one row per sequence, with
    the working storage obtained once for them all. On failure the
    LibraryError gives the observation's index in ``x`` and the sequence's
    index in ``lengths``."""
    a, n = _observations(model, x)
    lens = np.ascontiguousarray(lengths, dtype=np.int32)
    if lens.ndim != 1 or lens.size < 1 or int(lens.astype(np.int64).sum()) != n:
        raise ValueError(f"estep_many: lengths must be a 1-D array of at least one length, "
                         f"summing to the {n} observations of x")
    stats = np.empty((lens.size, stats_size(model.family, model.K, model.dim)))
    where, failed = ctypes.c_int64(-1), ctypes.c_int32(-1)
    c = model.c()
    status = models_library().orvanet_estep_many(
        ctypes.byref(c), lens.size, lens.ctypes.data_as(c_int32_p), _doubles(a), _doubles(stats),
        ctypes.byref(where), ctypes.byref(failed))
    if status != 0:
        raise LibraryError("orvanet_estep_many", status, where.value if where.value >= 0 else None,
                           failed.value if failed.value >= 0 else None)
    return stats


def stats_add(acc, stats):
    """acc[i] = acc[i] + stats[i], in place (``acc`` a C-ordered float64 array)."""
    if acc.shape != stats.shape or acc.dtype != np.float64 or not acc.flags.c_contiguous:
        raise ValueError("stats_add: acc must be a C-ordered float64 array shaped like stats")
    s = _float64(stats)
    models_library().orvanet_stats_add(acc.size, _doubles(acc), _doubles(s))
    return acc


def mstep(model, stats, var_floor):
    """The model that the summed statistics ``stats`` make most likely (a new Model)."""
    out = model.copy()
    s = _float64(stats)
    c_in, c_out = model.c(), out.c()
    status = models_library().orvanet_mstep(ctypes.byref(c_in), _doubles(s), float(var_floor),
                                            ctypes.byref(c_out))
    if status != 0:
        raise LibraryError("orvanet_mstep", status, None)
    return out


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
        raise LibraryError("orvanet_init_model", status,
                           where.value if where.value >= 0 else None)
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


def default_var_floor(x, dim):
    a = _float64(x).reshape(-1, dim)
    return float(models_library().orvanet_default_var_floor(a.shape[0], dim, _doubles(a)))


def _lengths_array(lengths, n_total):
    if lengths is None:
        return np.array([n_total], dtype=np.int32)
    return np.ascontiguousarray(lengths, dtype=np.int32)


def fit(family, K, dim, x, lengths=None, n_init=1, n_iter=200, tol=1e-8, seed=0, var_floor=-1.0):
    """orvanet_fit: returns (model, history, converged)."""
    out = Model(family, K, dim)
    a, n = _observations(out, x)
    lens = _lengths_array(lengths, n)
    options = CFitOptions(int(n_init), int(n_iter), float(tol), int(seed), float(var_floor))
    history = np.empty(int(n_iter) + 1)
    n_history, converged = ctypes.c_int32(0), ctypes.c_int32(0)
    where = ctypes.c_int64(-1)
    c = out.c()
    status = models_library().orvanet_fit(
        ctypes.byref(c), lens.size, lens.ctypes.data_as(c_int32_p), _doubles(a),
        ctypes.byref(options), _doubles(history), ctypes.byref(n_history),
        ctypes.byref(converged), ctypes.byref(where))
    if status != 0:
        raise LibraryError("orvanet_fit", status, where.value if where.value >= 0 else None)
    return out, history[:n_history.value].copy(), bool(converged.value)


def fit_in_pieces(family, K, dim, x, lengths=None, n_init=1, n_iter=200, tol=1e-8, seed=0,
                  var_floor=-1.0, estep_map=map, esteps=None):
    """orvanet_fit's loop, written with the pieces: the same (model, history,
    converged), bit for bit.

    ``estep_map(function, sequences)`` runs the E-steps; it may run them
    anywhere, as long as it returns their statistics in sequence order (the
    built-in ``map`` runs them here, one after another). ``sequences`` is a
    list of (Model, observations) pairs.

    ``esteps(model)``, when given, is used instead: it returns the
    statistics of every sequence under ``model``, in sequence order (an
    iterable of arrays, e.g. the rows of estep_many's result). It is first
    called after the first start has been made, so that the data are
    checked before they go anywhere.
    """
    probe = Model(family, K, dim)
    a, n = _observations(probe, x)
    lens = [int(v) for v in _lengths_array(lengths, n)]
    if family == GAUSSIAN and not var_floor >= 0.0:
        var_floor = default_var_floor(a, dim)
    starts = np.cumsum([0] + lens)
    pieces = [a[starts[s]:starts[s + 1]] for s in range(len(lens))]
    best = None  # (model, history, converged)
    for restart in range(int(n_init)):
        model = init_model(family, K, dim, a, seed, restart)
        history = []
        iteration = 0
        while True:
            acc = np.zeros(stats_size(family, K, dim))
            if esteps is not None:
                each = esteps(model)
            else:
                each = estep_map(_estep_pair, [(model, p) for p in pieces])
            for stats in each:
                stats_add(acc, stats)
            history.append(acc[0])
            done = fit_done(history, iteration, n_iter, tol)
            if done != 0:
                break
            model = mstep(model, acc, var_floor)
            iteration += 1
        if best is None or history[-1] > best[1][-1]:
            best = (model, np.array(history), done == 1)
    return order_states(best[0]), best[1], best[2]


def _estep_pair(pair):
    model, x = pair
    return estep(model, x)
