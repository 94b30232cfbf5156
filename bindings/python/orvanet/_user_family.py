"""A family of one's own: ``HMM(n_components, family=...)`` fits a hidden
Markov chain whose emission family is a Python object, with the chain
machinery of the models library (orvanet_fit_user).

Contents: HMM, and the ctypes side of orvanet_fit_user (the callback types,
the struct orvanet_user_family, _Callbacks which runs the family's methods
inside the callbacks and keeps what they raise).

The family is any object with these methods (``params`` is whatever object
the family likes: a dict, a tuple, an array; the library never looks in it):

``init(x, n_states, rng) -> params``
    The start of one restart. ``rng`` is a ``numpy.random.Generator`` seeded
    from the fit's seed and the restart's index, so that a fit with an
    integer ``random_state`` is repeatable.
``log_likelihood(x, params) -> array (n, n_states)``
    The log density of each row of ``x`` under each state; -inf where a row
    is impossible. NaN and +inf are refused.
``m_step(x, weights, params) -> params``
    The parameters that maximise the expected log-likelihood for the
    posterior state probabilities ``weights`` (n x n_states, each row summing
    to 1) of the rows ``x``, all sequences end to end.
``sample(params, states, rng) -> array`` (optional)
    One observation for each entry of ``states`` (an integer array, 0-based),
    drawn with ``rng``: an array whose first axis has ``len(states)``
    entries (shape (n,) or (n, n_features)). Needed by ``HMM.sample`` only.
``order_key(params) -> array (n_states,)`` and ``relabel(params, order) -> params`` (optional)
    The ordering hook: after a fit the states are put in ascending order of
    their keys (ties kept in order), and ``relabel`` gets ``order``, new
    state a being old state ``order[a]``; the model is then scored again, as
    the built-in classes do with their means and rates.

Only these methods run in Python, each called from the library's loop on
the calling thread (one call of ``log_likelihood`` per E-step for all the
sequences, one of ``m_step`` per M-step). What a method raises stops the fit
and is raised again, with its own traceback, once the library has returned.

``x``: the rows of ``X`` that are observed. A row whose every value is NaN is
missing: it has log-likelihood 0 under every state (the library's rule),
no weight in the M-step, and it is never passed to the family: ``x`` holds
the other rows, in order, in ``X``'s shape (1-D when ``X`` is). A row with
some of its values NaN is passed as it is, for the family to decide what
they mean. ``n_missing_`` counts the NaN values of ``X``.
"""
import copy
import ctypes
import numbers

import numpy as np

from . import _checks, _estimator, _monitor
from ._checks import ZeroNormaliserError
from ._library import CFitOptions, c_double_p, c_int32_p, c_int64_p, models_library

__all__ = ["HMM"]

ERR_ALL_MISSING, ERR_CALLBACK, ERR_ZERO_NORMALISER = 10, 14, 3
CALLBACK_NAMES = ("log_likelihood", "m_step", "init", "keep", "order_key", "relabel")

_LOGLIK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int64, c_double_p,
                           ctypes.c_int32, c_double_p)
_MSTEP = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int64, c_double_p,
                          ctypes.c_int32, c_double_p)
_START = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int64, c_double_p,
                          ctypes.c_int32, ctypes.c_int32, ctypes.c_uint64)
_KEEP = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int32)
_KEYS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int32, c_double_p)
_RELABEL = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int32, c_int32_p)


class _CUserFamily(ctypes.Structure):
    """struct orvanet_user_family."""
    _fields_ = [("width", ctypes.c_int32), ("data", ctypes.c_void_p),
                ("log_likelihood", _LOGLIK), ("m_step", _MSTEP), ("start", _START),
                ("keep", _KEEP), ("order_keys", _KEYS), ("relabel", _RELABEL)]


def _lib():
    return models_library()


def _doubles(a):
    return a.ctypes.data_as(c_double_p)


def _log_likelihoods_of(family, x, params, k):
    """The family's log-likelihoods of the rows x, checked: (len(x), k) floats."""
    ll = family.log_likelihood(x, params)
    try:
        a = np.asarray(ll, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"log_likelihood: returned {type(ll).__name__}, which is not an array "
                        f"of numbers ({exc}); expected an array of shape ({len(x)}, {k})") from None
    if a.shape != (len(x), k):
        raise ValueError(f"log_likelihood: returned an array of shape {_checks.shape_text(a.shape)}"
                         f"; expected ({len(x)}, {k}), one row per observation and one column "
                         "per state")
    return a


class _Callbacks:
    """The family's methods behind the C callbacks. Each callback returns 0,
    or 1 after keeping what it raised (the first thing raised) in ``error``."""

    def __init__(self, family, x, k, seed):
        self.family, self.x, self.k, self.seed = family, x, k, seed
        self.params = self.best = None
        self.error = None
        self.c = _CUserFamily(1, None, _LOGLIK(self._loglik), _MSTEP(self._mstep),
                              _START(self._start), _KEEP(self._keep),
                              _KEYS(self._keys) if hasattr(family, "order_key") else _KEYS(),
                              _RELABEL(self._relabel) if hasattr(family, "order_key")
                              else _RELABEL())

    def _guard(self, fn, *args):
        try:
            fn(*args)
            return 0
        except BaseException as exc:  # raised again once the library has returned
            if self.error is None:
                self.error = exc
            return 1

    def _check_rows(self, n):
        if n != len(self.x):
            raise RuntimeError(f"orvanet_fit_user passed {n} rows; expected {len(self.x)}")

    def _loglik(self, data, n, x, k, logp):
        def run():
            self._check_rows(n)
            a = _log_likelihoods_of(self.family, self.x, self.params, k)
            np.ctypeslib.as_array(logp, shape=(n, k))[:] = a
        return self._guard(run)

    def _mstep(self, data, n, x, k, weights):
        def run():
            self._check_rows(n)
            w = np.ctypeslib.as_array(weights, shape=(n, k)).copy()
            self.params = self.family.m_step(self.x, w, self.params)
        return self._guard(run)

    def _start(self, data, n, x, k, restart, seed):
        def run():
            self._check_rows(n)
            rng = np.random.default_rng(np.random.SeedSequence([int(seed), int(restart)]))
            self.params = self.family.init(self.x, int(k), rng)
        return self._guard(run)

    def _keep(self, data, action):
        def run():
            if action == 0:
                self.best = copy.deepcopy(self.params)
            else:
                self.params = self.best
        return self._guard(run)

    def _keys(self, data, k, keys):
        def run():
            key = np.asarray(self.family.order_key(self.params), dtype=np.float64)
            if key.shape != (k,):
                raise ValueError(f"order_key: returned an array of shape "
                                 f"{_checks.shape_text(key.shape)}; expected ({k},), one key "
                                 "per state")
            if not np.all(np.isfinite(key)):
                raise ValueError(f"order_key: returned {key.tolist()}; expected finite keys")
            np.ctypeslib.as_array(keys, shape=(k,))[:] = key
        return self._guard(run)

    def _relabel(self, data, k, order):
        def run():
            o = np.ctypeslib.as_array(order, shape=(k,)).astype(np.intp)
            self.params = self.family.relabel(self.params, o)
        return self._guard(run)


class HMM(_estimator.Estimator):
    """A hidden Markov chain with a family of one's own (see the module's
    documentation for what ``family`` provides).

    ``HMM(n_components=None, family=None, *, n_init=1, n_iter=200, tol=1e-8,
    random_state=None)``. ``fit`` runs the models library's Baum-Welch: init
    and transmat start as the built-in classes start them, the E-steps
    smooth the family's log-likelihoods (each row scaled by its largest
    entry), the M-step of the chain is the library's, the family's is
    ``family.m_step``; ``n_init`` restarts (``family.init`` with a generator
    seeded from ``random_state`` and the restart), the best kept (ties to
    the first), each until the relative change of the log-likelihood is at
    most ``tol`` or ``n_iter`` M-steps were made. Ctrl-C stops a fit with
    KeyboardInterrupt. The built-in classes' chain options (``start``,
    ``startprob_prior``, ``transmat_prior``, ``stickiness``, ``params``,
    ``init_params``) are refused with TypeError.

    After ``fit``: ``startprob_``, ``transmat_``, ``params_`` (the family's
    parameters), ``loglik_`` (the score of what is returned),
    ``loglik_history_``, ``converged_``, ``n_iter_``, ``n_missing_``.
    """

    _params = ("n_components", "family", "n_init", "n_iter", "tol", "random_state")
    _defaults = dict(n_components=None, family=None, n_init=1, n_iter=200, tol=1e-8,
                     random_state=None)

    # The built-in classes' chain options, which a family of one's own does
    # not take (the library's fit refuses them too).
    _chain_options = ("start", "startprob_prior", "transmat_prior", "stickiness", "params",
                      "init_params")

    def __init__(self, n_components=None, family=None, *, n_init=1, n_iter=200, tol=1e-8,
                 random_state=None, **chain_options):
        for name in chain_options:
            if name in self._chain_options:
                raise TypeError(f"HMM: {name} is an option of the built-in classes' chain; a "
                                "family of one's own takes none of "
                                f"{', '.join(self._chain_options)}")
            raise TypeError(f"HMM.__init__() got an unexpected keyword argument {name!r}")
        for name, value in (("n_components", n_components), ("family", family),
                            ("n_init", n_init), ("n_iter", n_iter), ("tol", tol),
                            ("random_state", random_state)):
            setattr(self, name, self._check_param(name, value))
        self.startprob_ = self.transmat_ = self.params_ = None
        self.loglik_ = self.loglik_history_ = self.converged_ = self.n_iter_ = None
        self.n_missing_ = None

    def _check_param(self, name, value):
        if name == "n_components":
            _checks.integer_option(value, name, 1, none_ok=True)
        elif name == "family":
            if value is not None:
                missing = [m for m in ("log_likelihood", "m_step", "init")
                           if not callable(getattr(value, m, None))]
                if missing:
                    raise TypeError(f"family: {type(value).__name__} has no method "
                                    f"{', '.join(missing)}; a family needs log_likelihood, "
                                    "m_step and init")
                if callable(getattr(value, "order_key", None)) and \
                        not callable(getattr(value, "relabel", None)):
                    raise TypeError(f"family: {type(value).__name__} has order_key but no "
                                    "relabel; the ordering hook needs both")
        elif name == "n_init":
            _checks.integer_option(value, name, 1)
        elif name == "n_iter":
            _checks.integer_option(value, name, 0)
        elif name == "tol":
            if isinstance(value, bool) or not isinstance(value, numbers.Real) or \
                    not 0.0 <= float(value) < np.inf:
                raise ValueError(f"tol: found {value!r}; expected a finite number >= 0")
        elif name == "random_state":
            _estimator.check_random_state(value)
        return value

    # --- data -------------------------------------------------------------

    @staticmethod
    def _data(X):
        if isinstance(X, (list, tuple)) and X and all(isinstance(s, np.ndarray) for s in X):
            raise TypeError("X: found a list of arrays; give the sequences end to end with "
                            "lengths")
        a = _checks.numeric(X, "X", (1, 2), "a 1-D array, or a 2-D array of shape "
                            "(n_samples, n_features)")
        a = np.ascontiguousarray(a, dtype=np.float64)
        if a.shape[0] < 1 or (a.ndim == 2 and a.shape[1] < 1):
            raise ValueError(f"X: found shape {_checks.shape_text(a.shape)}; expected at least "
                             "one observation of at least one feature")
        return a

    @staticmethod
    def _lengths(lengths, n):
        if lengths is None:
            return np.array([n], dtype=np.int32)
        a = np.asarray(lengths)
        if a.ndim != 1 or a.size == 0 or a.dtype.kind not in "iu" and not (
                a.dtype.kind == "f" and np.all(a == np.floor(a))):
            raise ValueError("lengths: expected a 1-D array of positive integers")
        if a.min() < 1 or a.max() > _checks.INT32_MAX:
            bad = int(np.flatnonzero((a < 1) | (a > _checks.INT32_MAX))[0])
            raise ValueError(f"lengths[{bad}]: found {a[bad]!r}; expected an integer from 1 "
                             f"to {_checks.INT32_MAX}")
        if int(a.astype(np.int64).sum()) != n:
            raise ValueError(f"lengths: found lengths summing to {int(a.sum())}; expected the "
                             f"number of observations in X, {n}")
        return np.ascontiguousarray(a, dtype=np.int32)

    @staticmethod
    def _missing_rows(a):
        return np.isnan(a.reshape(a.shape[0], -1)).all(axis=1)

    def _check_sequences(self, a, lens, named):
        """Refuses a sequence whose every row is missing, by name."""
        missing = self._missing_rows(a)
        if not missing.any():
            return missing
        starts = np.concatenate(([0], np.cumsum(lens, dtype=np.int64)))
        empty = np.logical_and.reduceat(missing, starts[:-1])
        if empty.any():
            s = int(np.flatnonzero(empty)[0])
            where = f"sequence {s} (X[{starts[s]}:{starts[s + 1]}])" if named else "X"
            raise ValueError(f"{where}: every observation is missing (NaN); expected at least "
                             "one observed value in each sequence")
        return missing

    # --- fitting ----------------------------------------------------------

    def fit(self, X, lengths=None):
        """Fits the model to ``X`` (several sequences end to end when
        ``lengths`` gives their lengths); returns the model. A fit that
        raises leaves the model as it was."""
        if self.family is None:
            raise TypeError("family: not set; expected an object with log_likelihood, m_step "
                            "and init")
        k = self.n_components
        if k is None:
            raise TypeError("n_components: not set; expected an integer >= 1")
        a = self._data(X)
        lens = self._lengths(lengths, a.shape[0])
        missing = self._check_sequences(a, lens, lengths is not None)
        if a.shape[0] < k:
            raise ValueError(f"X: found {a.shape[0]} observations; expected at least "
                             f"n_components = {k}")
        seed = _estimator.seed_from(self.random_state)
        observed = a[~missing] if missing.any() else a
        calls = _Callbacks(self.family, observed, k, seed)
        width = 1 if a.ndim == 1 else a.shape[1]
        calls.c.width = width
        options = CFitOptions(int(self.n_init), int(self.n_iter), float(self.tol), seed, -1.0,
                              None, None, 1)
        init, pi = np.empty(k), np.empty((k, k))
        history = np.empty(int(self.n_iter) + 1)
        n_history, converged = ctypes.c_int32(0), ctypes.c_int32(0)
        where, failed = ctypes.c_int64(-1), ctypes.c_int32(-1)
        with _monitor.Monitor() as monitor:
            options.progress = monitor.function()
            status = _lib().orvanet_fit_user(
                ctypes.addressof(calls.c), k, lens.size, lens.ctypes.data_as(c_int32_p), _doubles(a),
                ctypes.byref(options), _doubles(init), _doubles(pi), _doubles(history),
                ctypes.byref(n_history), ctypes.byref(converged), ctypes.byref(where),
                ctypes.byref(failed))
            if calls.error is not None:
                error, calls.error = calls.error, None
                raise error
            monitor.check(status)
        if status != 0:
            self._raise(status, where.value, failed.value, lens, lengths is not None, a,
                        fitting=True)
        n = int(n_history.value)
        self.startprob_, self.transmat_, self.params_ = init, pi, calls.params
        self.loglik_history_ = history[:n].copy()
        self.loglik_ = float(history[n - 1])
        self.converged_ = bool(converged.value)
        self.n_iter_ = n - 1
        self.n_missing_ = int(np.isnan(a).sum())
        return self

    def _raise(self, status, where, failed, lens, named, a, fitting=False):
        """The exception for a status of the library; ``where`` a row of X."""
        text = models_library().orvanet_status_text(status).decode()
        if status == ERR_CALLBACK and 0 <= failed < len(CALLBACK_NAMES):
            raise ValueError(f"{CALLBACK_NAMES[failed]}: returned NaN or +inf for X[{where}] "
                             f"(found {self._row_text(a, where)}); expected finite "
                             "log-likelihoods, or -inf for an impossible row")
        starts = np.concatenate(([0], np.cumsum(lens, dtype=np.int64)))
        place = f"X[{where}]"
        if named and where >= 0:
            s = int(np.searchsorted(starts, where, side="right")) - 1
            place += f" (observation {where - starts[s]} of sequence {s}, " \
                     f"X[{starts[s]}:{starts[s + 1]}])"
        model = "the model that the fit had reached" if fitting else "this model"
        if status == ERR_ZERO_NORMALISER:
            raise ZeroNormaliserError(
                f"{place}: found {self._row_text(a, where)}, whose likelihood is zero under "
                f"every state that the chain can be in there, under {model}", where)
        raise ValueError(f"{place}: {text} (status {status})")

    @staticmethod
    def _row_text(a, t):
        if not 0 <= t < a.shape[0]:
            return "?"
        row = np.atleast_1d(a[t])
        return repr(float(row[0])) if row.size == 1 else repr(row.tolist())

    # --- using the model --------------------------------------------------

    def _fitted(self):
        if self.startprob_ is None or self.params_ is None:
            raise ValueError("HMM: the model has no parameters yet; call fit(X) first")
        init = np.asarray(self.startprob_, dtype=np.float64)
        pi = np.ascontiguousarray(self.transmat_, dtype=np.float64)
        k = init.shape[0]
        if pi.shape != (k, k):
            raise ValueError(f"transmat_: found shape {_checks.shape_text(pi.shape)}; expected "
                             f"({k}, {k})")
        return np.ascontiguousarray(init), pi, k

    def _logp(self, a, k):
        """The n x K log-likelihoods of X: the family's for the observed rows,
        0 for the missing ones."""
        missing = self._missing_rows(a)
        logp = np.zeros((a.shape[0], k))
        if not missing.all():
            rows = a[~missing] if missing.any() else a
            ll = _log_likelihoods_of(self.family, rows, self.params_, k)
            bad = ~(np.isfinite(ll) | (ll == -np.inf))
            if bad.any():
                t = int(np.flatnonzero(~missing)[np.flatnonzero(bad.any(axis=1))[0]])
                raise ValueError(f"log_likelihood: returned NaN or +inf for X[{t}] (found "
                                 f"{self._row_text(a, t)}); expected finite log-likelihoods, "
                                 "or -inf for an impossible row")
            logp[~missing] = ll
        return logp

    def _prepare(self, X, lengths):
        init, pi, k = self._fitted()
        a = self._data(X)
        lens = self._lengths(lengths, a.shape[0])
        self._check_sequences(a, lens, lengths is not None)
        return a, lens, init, pi, k, self._logp(a, k)

    def score_samples(self, X, lengths=None):
        """``(log_prob, posteriors)``: the log-likelihood of X (summed over the
        sequences) and the n_samples x n_components smoothed probabilities."""
        a, lens, init, pi, k, logp = self._prepare(X, lengths)
        lib = _lib()
        n_all = a.shape[0]
        tau = np.empty((n_all, k))
        total, start = 0.0, 0
        where = ctypes.c_int64(-1)
        for n in lens.tolist():
            part = np.ascontiguousarray(logp[start:start + n])
            emis, offsets = np.empty((n, k)), np.empty(n)
            f, g, t, z = np.empty((n, k)), np.empty((n, k)), np.empty((n, k)), np.empty(n)
            status = lib.orvanet_scale_log_likelihoods(n, k, _doubles(part), _doubles(emis),
                                                       _doubles(offsets), ctypes.byref(where))
            if status == 0:
                status = lib.orvanet_smooth(n, k, _doubles(emis), _doubles(init), _doubles(pi),
                                            _doubles(f), _doubles(g), _doubles(t), _doubles(z),
                                            None, ctypes.byref(where))
            if status != 0:
                self._raise(status, start + where.value, -1, lens, lengths is not None, a)
            total = total + lib.orvanet_loglik_scaled(n, _doubles(z), _doubles(offsets))
            tau[start:start + n] = t
            start += n
        return total, tau

    def score(self, X, lengths=None):
        """The log-likelihood of X under the model (summed over the sequences)."""
        return self.score_samples(X, lengths)[0]

    def predict_proba(self, X, lengths=None):
        """The n_samples x n_components smoothed state probabilities."""
        return self.score_samples(X, lengths)[1]

    def decode(self, X, lengths=None):
        """``(log_prob, states)``: the Viterbi path of each sequence (ties to
        the lowest state) and log P(X, path), summed over the sequences."""
        a, lens, init, pi, k, logp = self._prepare(X, lengths)
        lib = models_library()
        log = lib.orvanet_log
        log_init = np.array([log(v) for v in init.tolist()])
        log_pi = np.array([log(v) for v in pi.ravel().tolist()])
        path = np.empty(a.shape[0], dtype=np.int32)
        total, start = 0.0, 0
        prob, where = ctypes.c_double(0.0), ctypes.c_int64(-1)
        for n in lens.tolist():
            part = np.ascontiguousarray(logp[start:start + n])
            piece = np.empty(n, dtype=np.int32)
            status = lib.orvanet_viterbi_log(n, k, _doubles(part), _doubles(log_init),
                                             _doubles(log_pi), piece.ctypes.data_as(c_int32_p),
                                             ctypes.byref(prob), ctypes.byref(where))
            if status != 0:
                self._raise(status, start + where.value, -1, lens, lengths is not None, a)
            path[start:start + n] = piece
            total = total + prob.value
            start += n
        return total, path.astype(np.intp)

    def predict(self, X, lengths=None):
        """The Viterbi path of each sequence, one integer array."""
        return self.decode(X, lengths)[1]

    def sample(self, n_samples=1, random_state=None):
        """``(X, states)``: n_samples states drawn from the chain and one
        observation of each from ``family.sample(params_, states, rng)``,
        all with one ``numpy.random.Generator`` (from ``random_state``, by
        default the model's)."""
        init, pi, k = self._fitted()
        if not callable(getattr(self.family, "sample", None)):
            raise TypeError(f"sample: the family {type(self.family).__name__} has no sample "
                            "method; define sample(params, states, rng)")
        _checks.integer_option(n_samples, "n_samples", 1)
        state = self.random_state if random_state is None else random_state
        rng = state if isinstance(state, np.random.Generator) else \
            np.random.default_rng(_estimator.seed_from(state))
        states = np.empty(n_samples, dtype=np.intp)
        states[0] = rng.choice(k, p=init / init.sum())
        rows = pi / pi.sum(axis=1, keepdims=True)
        for t in range(1, n_samples):
            states[t] = rng.choice(k, p=rows[states[t - 1]])
        x = np.asarray(self.family.sample(self.params_, states, rng))
        if x.ndim < 1 or x.shape[0] != n_samples:
            raise ValueError(f"sample: returned an array of shape {_checks.shape_text(x.shape)};"
                             f" expected one observation per state, ({n_samples}, ...)")
        return x, states
