"""The model classes: hidden Markov chains that fit, decode, smooth, score and
simulate, with Gaussian, Poisson or categorical emissions.

Contents: GaussianHMM, PoissonHMM, CategoricalHMM, and _HMM (what they share).

Every number is computed by the models library: ``fit`` is one call of
orvanet_fit (with a progress callback that also stops it on Ctrl-C, see
_monitor; with a Dask client, the same loop with the E-steps on the
workers: orvanet_estep_many there, the sums and M-steps here), ``smooth``
and ``score`` run its emission likelihoods (scaled row by row) and its
smoothing (monitored, so that Ctrl-C stops it), ``predict`` its Viterbi
decoding in log space (monitored too), ``sample`` its
seeded generator. So a fit, a path or a sample is the same
bits from C, Python and R for the same data, seed and options.
"""
import ctypes
import numbers

import numpy as np

from . import _checks, _distributed, _em, _monitor
from ._api import ERR_ARGUMENT, ERR_DATA, ERR_RANGE, ERR_ZERO_NORMALISER, SmoothResult, \
    status_error
from ._checks import ZeroNormaliserError
from ._library import c_double_p, c_int32_p, models_library

__all__ = ["GaussianHMM", "PoissonHMM", "CategoricalHMM"]


def _doubles(a):
    return a.ctypes.data_as(c_double_p)


def _library_error(status, where):
    raise _em._dimension_error("orvanet_fit", status, -1 if where is None else where)


def _number(value, name, expected, valid):
    """A real-number option, checked by ``valid``."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: found {value!r}; expected {expected}")
    if not valid(float(value)):
        raise ValueError(f"{name}: found {value!r}; expected {expected}")
    return float(value)


class _HMM:
    """What the three families share. Subclasses set ``_family``,
    ``_param_names`` and implement ``_dim``, ``_flat_params``,
    ``_set_params``, ``_data`` and ``_data_message``."""

    _family = None
    _param_names = ()

    def __init__(self, n_states, n_init, n_iter, tol, seed, given):
        self.n_states = _checks.integer_option(n_states, "n_states", 1, none_ok=True)
        self.n_init = _checks.integer_option(n_init, "n_init", 1)
        self.n_iter = _checks.integer_option(n_iter, "n_iter", 0)
        self.tol = _number(tol, "tol", "a finite number >= 0", lambda v: 0.0 <= v < np.inf)
        if seed is not None:
            _checks.seed_value(seed)
        self.seed = seed
        self.init_ = self.pi_ = None
        self.loglik_ = None
        self.loglik_history_ = None
        self.converged_ = None
        self.n_iter_ = None
        names = ("init", "pi") + self._param_names
        present = [name for name in names if given[name] is not None]
        if present and len(present) != len(names):
            missing = [name for name in names if given[name] is None]
            raise ValueError(f"{', '.join(missing)}: not given; a model built from known "
                             f"parameters needs all of {', '.join(names)} (found only "
                             f"{', '.join(present)})")
        if present:
            self._take_params(given)
        elif self.n_states is None:
            raise TypeError(f"n_states: not given; expected an integer >= 1, or the known "
                            f"parameters {', '.join(names)}")

    # --- parameters -------------------------------------------------------

    def _take_params(self, given):
        """Checks known parameters (the subclass checks its own) and sets them."""
        k = self._check_family_params(given)
        if self.n_states is not None and self.n_states != k:
            raise ValueError(f"n_states: found {self.n_states}, which disagrees with the "
                             f"parameters given, which have K = {k} states")
        self.n_states = k
        source = f"the parameters given, which have K = {k} states"
        init, init_tol = _checks.check_init(given["init"], k, source)
        pi, pi_tol = _checks.check_pi(given["pi"], k, source)
        _checks.warn_sums(init, init_tol, pi, pi_tol, stacklevel=4)
        self.init_, self.pi_ = init.copy(), pi.copy()

    def _model(self):
        """The library's model over the current parameters."""
        if self.init_ is None:
            names = ", ".join(("init", "pi") + self._param_names)
            raise ValueError(f"{type(self).__name__}: the model has no parameters yet; call "
                             f"fit(x) first, or build it from known parameters ({names})")
        k = self.n_states
        return _em.Model(self._family, k, self._dim(), np.reshape(self.init_, k),
                         np.reshape(self.pi_, (k, k)), self._flat_params())

    def _set_model(self, model):
        self.init_ = model.init.copy()
        self.pi_ = model.pi.copy()
        self._set_params(model)

    # --- data -------------------------------------------------------------

    def _lengths(self, lengths, n):
        """The sequences' lengths (int32), each >= 1, summing to n."""
        if lengths is None:
            return np.array([n], dtype=np.int32)
        a = _checks.numeric(lengths, "lengths", 1, "a 1-D array of positive integers")
        if a.dtype.kind == "f":
            if not np.all(np.isfinite(a) & (a == np.floor(a))):
                raise TypeError("lengths: found non-integer values; expected positive integers")
        if a.size == 0:
            raise ValueError("lengths: found no lengths; expected at least one sequence")
        if a.min() < 1 or a.max() > _checks.INT32_MAX:
            bad = int(np.flatnonzero((a < 1) | (a > _checks.INT32_MAX))[0])
            raise ValueError(f"lengths[{bad}]: found {a[bad]!r}; expected an integer from 1 "
                             f"to {_checks.INT32_MAX}")
        total = int(a.astype(np.int64).sum())
        if total != n:
            raise ValueError(f"lengths: found lengths summing to {total}; expected the number "
                             f"of observations in x, {n}")
        return np.ascontiguousarray(a, dtype=np.int32)

    def _raise(self, status, t, a, offset=0, sequence=None, fitting=False):
        """Raises the exception for a status of the library at observation t
        of ``a``, a part of the caller's data ``x`` that starts at observation
        ``offset``; ``sequence`` is (s, start, stop) when the caller gave
        lengths, ``fitting`` says that the model is a fit's iterate."""
        shown = offset + t
        if status == ERR_ZERO_NORMALISER:
            raise ZeroNormaliserError(self._impossible_message(a, t, shown, sequence, fitting),
                                      shown)
        if status == ERR_DATA:
            error = ValueError(self._data_message(a, t, shown))
        elif status == ERR_RANGE:
            error = ValueError(self._range_message(a, t))
        elif status == ERR_ARGUMENT:
            error = ValueError(f"{type(self).__name__}: the library refused the model's "
                               "parameters (init, pi and the family's parameters must be "
                               "finite, non-negative, with variances of at least the smallest "
                               "normal double)")
        else:
            error = status_error(status, shown, "x", row_text=f"x[{shown}]")
        if sequence is not None and status != ERR_RANGE and error.args:
            s, start, stop = sequence
            error.args = (f"{error.args[0]} (in sequence {s}, x[{start}:{stop}])",) + \
                error.args[1:]
        raise error

    def _value_text(self, a, t):
        row = np.atleast_1d(a[t])
        return repr(float(row[0])) if row.size == 1 else repr(row.tolist())

    def _impossible_message(self, a, t, shown, sequence, fitting):
        """Observation t of ``a`` (x[shown]) has likelihood zero under every
        state that the chain can be in there."""
        where = f"x[{shown}]"
        if sequence is not None:
            s, start, stop = sequence
            where += f" (observation {t} of sequence {s}, x[{start}:{stop}])"
        if t == 0:
            states = "every state that init allows"
        else:
            states = ("every state that the chain can be in there (those that pi reaches "
                      "from the states possible at the observation before)")
        model = "the model that the fit had reached" if fitting else "this model"
        return (f"{where}: found {self._value_text(a, t)}, which is impossible or too "
                f"unlikely under {states}: its likelihood is zero in double precision under "
                f"each of them (or negligible beside that of a state the chain cannot be in "
                f"there), so the observations cannot come from {model}; check x[{shown}] and "
                f"the model's parameters")

    def _range_message(self, a, q):
        return ("x: the data's spread is outside what a double holds for a start of the fit "
                "(the mean of the observations is not finite); rescale x")

    def _sequences(self, x, lengths):
        """The data, the lengths and the sequences: (offset, observations,
        (s, start, stop) or None when no lengths were given)."""
        a = self._data(x)
        lens = self._lengths(lengths, a.shape[0])
        starts = np.concatenate(([0], np.cumsum(lens, dtype=np.int64)))
        parts = []
        for s in range(lens.size):
            start, stop = int(starts[s]), int(starts[s + 1])
            parts.append((start, a[start:stop], None if lengths is None else (s, start, stop)))
        return a, lens, parts

    # --- fitting ----------------------------------------------------------

    def _var_floor(self):
        return -1.0

    def fit(self, x, lengths=None, client=None, *, batch_positions=None, progress=False):
        """Fits the model to the observations ``x`` (several sequences laid end
        to end when ``lengths`` gives their lengths) by Baum-Welch: ``n_init``
        starts (Gaussian and Poisson: the first from evenly spaced quantiles
        of the data, the others drawn from ``seed``; categorical: all drawn
        from ``seed``), each run until the relative change of the
        log-likelihood is at most ``tol`` or ``n_iter`` M-steps were made; the
        best start is kept, its states put in ascending order of the first
        mean (Gaussian) or rate (Poisson); ``loglik_`` is the score of the
        returned parameters, bit for bit. Returns the model.

        ``progress=True`` shows on standard error the restart, the iteration
        (M-steps made) and its log-likelihood: on a terminal one line,
        rewritten in place, with the share of the current E-step done;
        elsewhere (a file, a pipe) one line per iteration. Ctrl-C stops the
        fit within a fraction of a second with KeyboardInterrupt. A fit that
        raises, whatever the reason, leaves the model as it was.

        With ``client`` (a ``distributed.Client``) the E-steps run on its
        workers: the sequences are sent once, in batches of consecutive
        sequences of about ``batch_positions`` observations (by default a few
        batches per worker thread), and kept there for the whole fit; each
        iteration sends the model once to every worker, gets back the
        statistics of every sequence and adds them here in sequence order
        before the M-step. The fit is then the same bits as without a client,
        for any number of workers and any batching. A worker lost during the
        fit costs only time: its tasks are run again (the batches it held are
        sent again). With a client, ``progress=True`` shows Dask's progress
        bar of each iteration's E-steps on the console instead.
        """
        if not isinstance(progress, bool):
            raise TypeError(f"progress: found {progress!r}; expected True or False")
        batch_positions = _distributed.check_options(client, batch_positions,
                                                     progress and client is not None)
        if self.n_states is None:
            raise TypeError("n_states: not set; expected an integer >= 1")
        # A fit that raises (a refused argument, a failure of the library, an
        # interrupt) leaves the model as it was: the data's checks set the
        # dimensions that the fit will have, so everything the fit may touch
        # is put back.
        before = dict(self.__dict__)
        try:
            self._fit(x, lengths, client, batch_positions, progress)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
        return self

    def _fit(self, x, lengths, client, batch_positions, progress):
        a = self._data(x, fitting=True)
        lens = self._lengths(lengths, a.shape[0])
        k = self.n_states
        if a.shape[0] < k:
            raise ValueError(f"x: found {a.shape[0]} observations; expected at least "
                             f"n_states = {k}")
        options = dict(n_init=self.n_init, n_iter=self.n_iter, tol=self.tol,
                       seed=_checks.seed_value(self.seed), var_floor=self._var_floor())
        try:
            if client is None:
                model = _em.Model(self._family, k, self._dim())
                show = _monitor.FitProgress() if progress else None
                try:
                    with _monitor.Monitor(show) as monitor:
                        history, converged = _monitor.fit(model, a, lens, monitor=monitor,
                                                          error=_library_error, **options)
                finally:
                    if show is not None:
                        show.close()
            else:
                shipped = _distributed.ShippedSequences(client, a.reshape(a.shape[0], -1), lens,
                                                        batch_positions, progress)
                try:
                    model, history, converged = _em.fit_in_pieces(
                        self._family, k, self._dim(), a, lens, esteps=shipped.esteps, **options)
                finally:
                    shipped.release()
        except _em.LibraryError as exc:
            self._raise_fit_error(exc, a, lens if lengths is not None else None)
        self._set_model(model)
        self.loglik_history_ = history
        self.loglik_ = float(history[-1])
        self.converged_ = converged
        self.n_iter_ = history.size - 1

    def _raise_fit_error(self, exc, a, lens):
        """Raises the exception for a failed fit; with several sequences
        (``lens`` not None) its message also names the sequence concerned."""
        if exc.status == ERR_RANGE:  # concerns a dimension, not an observation
            dimension = getattr(exc, "dimension", None)
            self._raise(exc.status, -1 if dimension is None else dimension, a, fitting=True)
        t = exc.position or 0
        if lens is None:
            self._raise(exc.status, t, a, fitting=True)
        starts = np.concatenate(([0], np.cumsum(lens, dtype=np.int64)))
        s = exc.sequence
        if s is None:
            s = int(np.searchsorted(starts, t, side="right")) - 1
        start, stop = int(starts[s]), int(starts[s + 1])
        self._raise(exc.status, t - start, a[start:stop], start, (s, start, stop), fitting=True)

    # --- using the model --------------------------------------------------

    def _log_likelihoods(self, model, a, offset=0, sequence=None):
        logp = np.empty((a.shape[0], model.K))
        where = ctypes.c_int64(-1)
        c = model.c()
        status = models_library().orvanet_log_likelihoods(ctypes.byref(c), a.shape[0],
                                                          _doubles(a), _doubles(logp),
                                                          ctypes.byref(where))
        if status != 0:
            self._raise(status, where.value, a, offset, sequence)
        return logp

    def emission_likelihoods(self, x, *, log=False):
        """The n x K likelihoods of the observations under each state (their
        logs with ``log=True``; the likelihoods may underflow to 0 where the
        logs do not)."""
        model = self._model()
        a = self._data(x)
        if log:
            return self._log_likelihoods(model, a)
        emis = np.empty((a.shape[0], model.K))
        where = ctypes.c_int64(-1)
        c = model.c()
        status = models_library().orvanet_emission_likelihoods(
            ctypes.byref(c), a.shape[0], _doubles(a), _doubles(emis), None, ctypes.byref(where))
        if status != 0:
            self._raise(status, where.value, a)
        return emis

    def _smooth_one(self, model, monitor, offset, a, sequence):
        n, k = a.shape[0], model.K
        emis, offsets = np.empty((n, k)), np.empty(n)
        where = ctypes.c_int64(-1)
        c = model.c()
        lib = models_library()
        status = lib.orvanet_emission_likelihoods(ctypes.byref(c), n, _doubles(a), _doubles(emis),
                                                  _doubles(offsets), ctypes.byref(where))
        if status != 0:
            self._raise(status, where.value, a, offset, sequence)
        f, g, tau, z = np.empty((n, k)), np.empty((n, k)), np.empty((n, k)), np.empty(n)
        status = lib.orvanet_smooth_monitored(n, k, _doubles(emis), _doubles(model.init),
                                              _doubles(model.pi), _doubles(f), _doubles(g),
                                              _doubles(tau), _doubles(z), None, ctypes.byref(where),
                                              monitor.pointer())
        monitor.check(status)
        if status != 0:
            self._raise(status, where.value, a, offset, sequence)
        return SmoothResult(f, g, tau, z, offsets, loglik_of=lambda: float(_em.estep(model, a)[0]))

    def smooth(self, x, lengths=None):
        """Filtered, predicted and smoothed state probabilities: a
        :class:`SmoothResult` (a list of them, one per sequence, when
        ``lengths`` is given). The likelihoods are scaled row by row so that
        none underflows; ``.offsets`` holds the log of each row's scale and
        ``.loglik`` the sequence's log-likelihood (as :meth:`score`)."""
        model = self._model()
        _, _, parts = self._sequences(x, lengths)
        with _monitor.Monitor() as monitor:
            results = [self._smooth_one(model, monitor, *part) for part in parts]
        return results if lengths is not None else results[0]

    def _viterbi_one(self, model, monitor, offset, a, sequence, log_init, log_pi):
        logp = self._log_likelihoods(model, a, offset, sequence)
        n = a.shape[0]
        path = np.empty(n, dtype=np.int32)
        log_prob = ctypes.c_double()
        where = ctypes.c_int64(-1)
        status = models_library().orvanet_viterbi_log_monitored(
            n, model.K, _doubles(logp), _doubles(log_init), _doubles(log_pi),
            path.ctypes.data_as(c_int32_p), ctypes.byref(log_prob), ctypes.byref(where),
            monitor.pointer())
        monitor.check(status)
        if status != 0:
            self._raise(status, where.value, a, offset, sequence)
        return path

    def predict(self, x, lengths=None, method="viterbi"):
        """The states of the observations: the most probable path of each
        sequence (``method="viterbi"``, ties to the lowest state) or the most
        probable state at each position (``method="posterior"``), as one
        integer array over all the observations."""
        if method not in ("viterbi", "posterior"):
            raise ValueError(f"method: found {method!r}; expected 'viterbi' or 'posterior'")
        model = self._model()
        _, _, parts = self._sequences(x, lengths)
        with _monitor.Monitor() as monitor:
            if method == "posterior":
                paths = [np.argmax(self._smooth_one(model, monitor, *part).smoothed, axis=1)
                         for part in parts]
            else:
                log = models_library().orvanet_log
                log_init = np.array([log(v) for v in model.init.tolist()])
                log_pi = np.array([log(v) for v in model.pi.ravel().tolist()])
                paths = [self._viterbi_one(model, monitor, *part, log_init, log_pi)
                         for part in parts]
        return np.concatenate(paths).astype(np.intp)

    def score(self, x, lengths=None):
        """The log-likelihood of the observations under the model: the sum, in
        sequence order, of each sequence's log-likelihood (as the fit computes
        it)."""
        model = self._model()
        _, _, parts = self._sequences(x, lengths)
        total = 0.0
        for offset, a, sequence in parts:
            try:
                total = total + float(_em.estep(model, a)[0])
            except _em.LibraryError as exc:
                self._raise(exc.status, exc.position or 0, a, offset, sequence)
        return total

    def sample(self, n, seed=None):
        """``(x, states)``: n observations and their states drawn from the
        model with the library's generator; a given ``seed`` gives the same
        sample on every machine (None draws a fresh seed)."""
        n = _checks.integer_option(n, "n", 1)
        model = self._model()
        w = _em.obs_width(model.family, model.dim)
        x = np.empty((n, w))
        states = np.empty(n, dtype=np.int32)
        c = model.c()
        status = models_library().orvanet_sample(ctypes.byref(c), n, _checks.seed_value(seed),
                                                 _doubles(x), states.ctypes.data_as(c_int32_p))
        if status != 0:
            self._raise(status, 0, x)
        return self._sample_shape(x), states.astype(np.intp)

    def __repr__(self):
        state = "no parameters" if self.init_ is None else (
            f"loglik_={self.loglik_!r}" if self.loglik_ is not None else "known parameters")
        return f"{type(self).__name__}(n_states={self.n_states}, {state})"


def _finite_array(value, name, shape, positive=False, nonneg=False):
    a = _checks.numeric(value, name, len(shape), f"an array of shape {_checks.shape_text(shape)}")
    if a.shape != shape:
        raise ValueError(f"{name}: found shape {_checks.shape_text(a.shape)}; expected "
                         f"{_checks.shape_text(shape)}")
    c = _checks.owned(a, name, negative_ok=not (positive or nonneg))
    if positive and c.size and not c.min() > 0.0:
        index = tuple(int(i) for i in np.argwhere(~(c > 0.0))[0])
        raise ValueError(f"{name}[{', '.join(map(str, index))}]: found {float(c[index])!r}; "
                         "expected positive values")
    return c.copy()


# The standard deviations whose squares are normal, finite doubles.
_SD_MIN, _SD_MAX = np.sqrt(_checks.DOUBLE_MIN_NORMAL), np.sqrt(_checks.DOUBLE_MAX)


class GaussianHMM(_HMM):
    """A chain whose observations are Gaussian given the state: one number per
    position (``x`` of shape (n,)), or d numbers with diagonal variances
    (``x`` of shape (n, d)).

    ``GaussianHMM(n_states, *, n_init=1, n_iter=200, tol=1e-8, seed=None,
    var_floor=None)``, or from known parameters: ``GaussianHMM(init=...,
    pi=..., means=..., variances=...)`` (``means`` and ``variances`` of shape
    (K,) or (K, d)). ``var_floor`` is the smallest variance a fit gives, one
    number for every dimension, at least the smallest normal double (by
    default each dimension's own: 1e-6 times the variance of that dimension
    of the data, or 1e-6 for a constant one).

    After ``fit``: ``init_``, ``pi_``, ``means_``, ``variances_``,
    ``loglik_``, ``loglik_history_``, ``converged_``, ``n_iter_`` (M-steps made).
    """

    _family = _em.GAUSSIAN
    _param_names = ("means", "variances")

    def __init__(self, n_states=None, *, n_init=1, n_iter=200, tol=1e-8, seed=None,
                 var_floor=None, init=None, pi=None, means=None, variances=None):
        self.var_floor = None if var_floor is None else _number(
            var_floor, "var_floor", f"None or a finite number of at least "
            f"{_checks.DOUBLE_MIN_NORMAL!r} (the smallest normal double)",
            lambda v: _checks.DOUBLE_MIN_NORMAL <= v < np.inf)
        self.means_ = self.variances_ = None
        self._d, self._univariate = None, True
        super().__init__(n_states, n_init, n_iter, tol, seed,
                         dict(init=init, pi=pi, means=means, variances=variances))

    def _check_family_params(self, given):
        m = _checks.numeric(given["means"], "means", (1, 2), "an array of shape (K,) or (K, d)")
        means = _finite_array(m, "means", m.shape)
        variances = _finite_array(given["variances"], "variances", m.shape, positive=True)
        small = np.flatnonzero(~(variances.reshape(-1) >= _checks.DOUBLE_MIN_NORMAL))
        if small.size:
            index = np.unravel_index(int(small[0]), variances.shape)
            raise ValueError(f"variances[{', '.join(str(int(i)) for i in index)}]: found "
                             f"{float(variances[index])!r}; expected positive values of at least "
                             f"{_checks.DOUBLE_MIN_NORMAL!r}, the smallest normal double (a "
                             "variance below it makes the log-densities lose their precision)")
        self._univariate = means.ndim == 1
        self._d = 1 if self._univariate else means.shape[1]
        self.means_, self.variances_ = means, variances
        return means.shape[0]

    def _var_floor(self):
        return -1.0 if self.var_floor is None else self.var_floor

    def _dim(self):
        return self._d

    def _flat_params(self):
        k, d = self.n_states, self._d
        return np.concatenate((np.reshape(self.means_, k * d), np.reshape(self.variances_, k * d)))

    def _set_params(self, model):
        k, d = model.K, model.dim
        shape = (k,) if self._univariate else (k, d)
        self.means_ = model.params[:k * d].reshape(shape).copy()
        self.variances_ = model.params[k * d:].reshape(shape).copy()

    def _data(self, x, fitting=False):
        a = _checks.numeric(x, "x", (1, 2), "a 1-D array of n observations, or a 2-D array "
                            "of shape (n, d)")
        if fitting:
            self._univariate = a.ndim == 1
            self._d = 1 if a.ndim == 1 else a.shape[1]
        d = self._d if self._d is not None else (1 if a.ndim == 1 else a.shape[1])
        if a.ndim == 2 and a.shape[1] != d:
            raise ValueError(f"x: found shape {_checks.shape_text(a.shape)}, {a.shape[1]} "
                             f"dimensions; the model has d = {d}")
        if a.ndim == 1 and d != 1:
            raise ValueError(f"x: found a 1-D array; the model has d = {d} dimensions: "
                             f"expected shape (n, {d})")
        if a.shape[0] < 1 or (a.ndim == 2 and a.shape[1] < 1):
            raise ValueError(f"x: found shape {_checks.shape_text(a.shape)}; expected at "
                             "least one observation")
        if a.shape[0] > _checks.INT32_MAX:
            raise ValueError(f"x: found {a.shape[0]} observations; expected at most "
                             f"{_checks.INT32_MAX}")
        return np.ascontiguousarray(a, dtype=np.float64).reshape(a.shape[0], d)

    def _data_message(self, a, t, shown):
        row = a[t] if a.ndim > 1 else a[t:t + 1]
        q = int(np.flatnonzero(~np.isfinite(row))[0]) if not np.all(np.isfinite(row)) else 0
        where = f"x[{shown}]" if self._univariate else f"x[{shown}, {q}]"
        return f"{where}: found {float(row[q])!r}; expected finite values"

    @staticmethod
    def _spread(column):
        """What is wrong with the variance of a column of data, or None. The
        standard deviation is computed on the column scaled to at most 1, so
        that it is found even where its square leaves the double range."""
        scale = float(np.max(np.abs(column)))
        if not scale > 0.0:
            return None
        with np.errstate(all="ignore"):
            sd = float(np.std(column / scale)) * scale
        if sd == 0.0:
            return None  # constant
        if not sd <= _SD_MAX:
            return (f"too large: the standard deviation of the observations, "
                    f"{'about ' + format(sd, '.3g') if np.isfinite(sd) else 'beyond 1.8e+308'}, "
                    f"makes a variance above the largest double")
        if sd < _SD_MIN:
            return (f"too small: the standard deviation of the observations, about {sd:.3g}, "
                    f"makes a variance below the smallest normal double, "
                    f"{_checks.DOUBLE_MIN_NORMAL!r}")
        return None

    def _range_message(self, a, q):
        """The library found the spread of column q out of range (the first
        such column is named when q is not one)."""
        columns = list(range(a.shape[1]))
        if 0 <= q < a.shape[1]:
            columns.remove(q)
            columns.insert(0, q)
        found = [(c, self._spread(a[:, c])) for c in columns]
        bad = [(c, text) for c, text in found if text is not None]
        c, text = bad[0] if bad else (columns[0], "outside what a double holds")
        name = "x" if self._univariate else f"x[:, {c}]"
        return (f"{name}: the data's spread is {text}, so a fit cannot start from it; "
                f"rescale x (e.g. divide {name} by its standard deviation)")

    def _sample_shape(self, x):
        return x.reshape(-1) if self._univariate else x


class PoissonHMM(_HMM):
    """A chain whose observations are counts (non-negative integers), Poisson
    given the state.

    ``PoissonHMM(n_states, *, n_init=1, n_iter=200, tol=1e-8, seed=None)``,
    or from known parameters: ``PoissonHMM(init=..., pi=..., rates=...)``.

    After ``fit``: ``init_``, ``pi_``, ``rates_``, ``loglik_``,
    ``loglik_history_``, ``converged_``, ``n_iter_``.
    """

    _family = _em.POISSON
    _param_names = ("rates",)

    def __init__(self, n_states=None, *, n_init=1, n_iter=200, tol=1e-8, seed=None,
                 init=None, pi=None, rates=None):
        self.rates_ = None
        super().__init__(n_states, n_init, n_iter, tol, seed,
                         dict(init=init, pi=pi, rates=rates))

    def _check_family_params(self, given):
        r = _checks.numeric(given["rates"], "rates", 1, "a 1-D array of K rates")
        self.rates_ = _finite_array(r, "rates", r.shape, nonneg=True)
        return self.rates_.shape[0]

    def _dim(self):
        return 1

    def _flat_params(self):
        return self.rates_

    def _set_params(self, model):
        self.rates_ = model.params.copy()

    def _data(self, x, fitting=False):
        a = _checks.numeric(x, "x", 1, "a 1-D array of n counts")
        if a.shape[0] < 1:
            raise ValueError("x: found no observations; expected at least one")
        return np.ascontiguousarray(a, dtype=np.float64).reshape(-1, 1)

    def _data_message(self, a, t, shown):
        v = float(a.reshape(-1)[t])
        big = " (larger counts are not exact as doubles)" if v > _checks.MAX_COUNT else ""
        return (f"x[{shown}]: found {v!r}; expected a non-negative integer count of at most "
                f"2**53 - 1 = {_checks.MAX_COUNT}{big}")

    def _sample_shape(self, x):
        return x.reshape(-1).astype(np.int64)


_SYMBOL_LIMIT = " (the library's limit on the symbols of a categorical model)"


class CategoricalHMM(_HMM):
    """A chain whose observations are symbols 0 .. M-1, categorical given the
    state.

    ``CategoricalHMM(n_states, n_symbols=None, *, n_init=1, n_iter=200,
    tol=1e-8, seed=None)`` (``n_symbols`` by default one more than the
    largest symbol that ``fit`` sees), or from known parameters:
    ``CategoricalHMM(init=..., pi=..., probs=...)``, ``probs`` K x M with row
    k the distribution of the symbol under state k.

    After ``fit``: ``init_``, ``pi_``, ``probs_``, ``loglik_``,
    ``loglik_history_``, ``converged_``, ``n_iter_``.
    """

    _family = _em.CATEGORICAL
    _param_names = ("probs",)

    def __init__(self, n_states=None, n_symbols=None, *, n_init=1, n_iter=200, tol=1e-8,
                 seed=None, init=None, pi=None, probs=None):
        self.n_symbols = _checks.integer_option(n_symbols, "n_symbols", 1, _checks.MAX_SYMBOLS,
                                                none_ok=True, limit=_SYMBOL_LIMIT)
        self.probs_ = None
        self._m = self.n_symbols  # the symbols of the model's parameters
        super().__init__(n_states, n_init, n_iter, tol, seed,
                         dict(init=init, pi=pi, probs=probs))

    def _check_family_params(self, given):
        p = _checks.numeric(given["probs"], "probs", 2, "a 2-D array of shape (K, M)")
        probs = _finite_array(p, "probs", p.shape, nonneg=True)
        if probs.shape[1] < 1:
            raise ValueError("probs: found 0 symbols; expected M >= 1")
        if probs.shape[1] > _checks.MAX_SYMBOLS:
            raise ValueError(f"probs: found M = {probs.shape[1]} symbols; expected at most "
                             f"{_checks.MAX_SYMBOLS}{_SYMBOL_LIMIT}")
        if self.n_symbols is not None and self.n_symbols != probs.shape[1]:
            raise ValueError(f"n_symbols: found {self.n_symbols}, which disagrees with probs, "
                             f"which has M = {probs.shape[1]} symbols")
        _checks.warn_sums(None, None, probs, _checks.sum_tolerance(p.dtype, probs.shape[1]),
                          stacklevel=5, name="probs")
        self._m = probs.shape[1]
        self.probs_ = probs
        return probs.shape[0]

    def _dim(self):
        return self._m

    def _flat_params(self):
        return self.probs_

    def _set_params(self, model):
        self.probs_ = model.params.reshape(model.K, model.dim).copy()

    def _data(self, x, fitting=False):
        a = _checks.numeric(x, "x", 1, "a 1-D array of n symbols 0 .. M-1")
        if a.shape[0] < 1:
            raise ValueError("x: found no observations; expected at least one")
        c = np.ascontiguousarray(a, dtype=np.float64)
        if fitting:
            self._m = self.n_symbols if self.n_symbols is not None else self._symbols(c)
        return c

    @staticmethod
    def _symbols(c):
        """One more than the largest symbol of c (every entry checked)."""
        ok = np.isfinite(c) & (c >= 0) & (c == np.floor(c))
        if not ok.all():
            t = int(np.flatnonzero(~ok)[0])
            raise ValueError(f"x[{t}]: found {float(c[t])!r}; expected a symbol, an integer >= 0")
        top = int(np.argmax(c))
        if c[top] >= _checks.MAX_SYMBOLS:
            raise ValueError(f"x[{top}]: found the symbol {float(c[top]):.0f}; expected symbols "
                             f"0 .. {_checks.MAX_SYMBOLS - 1}, at most {_checks.MAX_SYMBOLS} "
                             f"symbols{_SYMBOL_LIMIT}")
        return int(c[top]) + 1

    def _data_message(self, a, t, shown):
        return (f"x[{shown}]: found {float(a[t])!r}; expected a symbol 0 .. {self._m - 1} "
                f"(the model has {self._m} symbols)")

    def _sample_shape(self, x):
        return x.reshape(-1).astype(np.int64)
