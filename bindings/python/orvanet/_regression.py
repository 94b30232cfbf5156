"""Markov-switching regression and covariate-driven transitions for the
model classes: ``exog`` (regressors of the observations) and ``exog_tvtp``
(covariates of the transitions) in fit, score, predict and predict_proba of
:class:`GaussianHMM` and :class:`PoissonHMM`.

Contents: uses(), standard_errors and RegressionInference (cov_, bse_,
param_names_, at_boundary_, summary of a regression fit), (whether a call takes this path), fit, score,
posteriors, predict, transition_matrices, and the checks of y, exog and
exog_tvtp with their messages.

In state k, y_t ~ N(exog_t . coef_[k], covars_[k]) (Gaussian) or
Poisson(exp(exog_t . coef_[k])); with ``exog_tvtp`` the chain moves from i
to j at t with probability softmax over j of exog_tvtp_t . tvtp_coef_[i, j]
(tvtp_coef_[i, i] = 0). Without exog but with exog_tvtp, exog is a column of
ones (a mean per state). A column of exog is switching (its own coefficient
per state) or shared, as ``switching`` says; ``switching_variance=False``
gives one variance to every state. With ``start="stationary"`` (exog
alone: one transition matrix) startprob_ is the stationary distribution of
transmat_ throughout the fit, the likelihood statsmodels' MarkovRegression
maximises by default, and the standard errors treat it as a function of
transmat_; with exog_tvtp it is refused.
"""
import ctypes

import numpy as np

from . import _checks, _estimator, _monitor
from ._library import CFitOptions, CRegression, c_double_p, c_int32_p, models_library

__all__ = ["uses", "fit", "score", "posteriors", "predict", "transition_matrices",
           "check_switching", "standard_errors", "RegressionInference"]

ERR_DATA, ERR_COVARIATE, ERR_COLLINEAR, ERR_ALL_MISSING = 7, 15, 16, 10


def _lib():
    return models_library()


def _doubles(a):
    return a.ctypes.data_as(c_double_p) if a is not None else None


def uses(est, exog, exog_tvtp):
    """Whether a call goes through the regression path: covariates given, or
    a model fitted (or built) with coefficients."""
    return exog is not None or exog_tvtp is not None or getattr(est, "coef_", None) is not None


def check_switching(value, name="switching"):
    """None, or a sequence of booleans (one per column of exog)."""
    if value is None:
        return None
    try:
        flags = [bool(v) if isinstance(v, (bool, np.bool_)) else None for v in value]
    except TypeError:
        flags = [None]
    if not flags or any(f is None for f in flags):
        raise ValueError(f"{name}: found {value!r}; expected None (every column of exog "
                         "switches) or a sequence of True/False, one per column of exog")
    return value


def _matrix(value, name, n, what):
    a = _checks.numeric(value, name, (1, 2), f"an array of shape (n_samples, {what})")
    if a.ndim == 1:
        a = a.reshape(-1, 1)
    if a.shape[0] != n:
        raise ValueError(f"{name}: found {a.shape[0]} rows; expected n_samples = {n}, one per "
                         "observation")
    if a.shape[1] < 1 or a.shape[1] > 64:
        raise ValueError(f"{name}: found {a.shape[1]} columns; expected 1 to 64")
    return np.ascontiguousarray(a, dtype=np.float64)


def _y(est, X):
    a = _checks.numeric(X, "X", (1, 2), "an array of shape (n_samples, 1) or (n_samples,)")
    if a.ndim == 2 and a.shape[1] != 1:
        raise ValueError(f"X: found shape {_checks.shape_text(a.shape)}; a regression has one "
                         "observed variable: expected (n_samples, 1) or (n_samples,)")
    y = np.ascontiguousarray(a, dtype=np.float64).reshape(-1)
    if y.size < 1:
        raise ValueError("X: found no observations; expected at least one")
    return y


class _Data:
    """y, exog, exog_tvtp and the lengths of one call, checked."""

    def __init__(self, est, X, lengths, exog, exog_tvtp, fitting):
        if isinstance(X, (list, tuple)) and lengths is None and X and np.ndim(X[0]) >= 1:
            lengths = [len(np.asarray(x)) for x in X]
            X = np.concatenate([np.asarray(x, dtype=np.float64).reshape(-1) for x in X])
        self.y = _y(est, X)
        n = self.y.size
        if lengths is None:
            self.lens = np.array([n], dtype=np.int32)
        else:
            lens = np.asarray(lengths)
            if lens.ndim != 1 or lens.size < 1 or not np.issubdtype(lens.dtype, np.integer) \
                    or np.any(lens < 1) or int(lens.sum()) != n:
                raise ValueError(f"lengths: found {lengths!r}; expected positive integers that "
                                 f"sum to n_samples = {n}")
            self.lens = np.ascontiguousarray(lens, dtype=np.int32)
        p_known = None if fitting else getattr(est, "coef_", None)
        if exog is None:
            if p_known is not None and np.asarray(p_known).shape[1] != 1:
                raise ValueError(f"exog: not given; the model has {np.asarray(p_known).shape[1]} "
                                 "regressors (coef_): pass exog of shape (n_samples, p)")
            self.exog = np.ones((n, 1))
        else:
            self.exog = _matrix(exog, "exog", n, "p")
        self.p = self.exog.shape[1]
        if p_known is not None and np.asarray(p_known).shape[1] != self.p:
            raise ValueError(f"exog: found {self.p} columns; the model has "
                             f"{np.asarray(p_known).shape[1]} regressors (coef_)")
        self.z = None if exog_tvtp is None else _matrix(exog_tvtp, "exog_tvtp", n, "q")
        self.q = 0 if self.z is None else self.z.shape[1]
        if not fitting:
            tv = getattr(est, "tvtp_coef_", None)
            if tv is not None and self.z is None:
                raise ValueError("exog_tvtp: not given; the model's transitions depend on "
                                 f"{tv.shape[2]} covariates (tvtp_coef_): pass exog_tvtp")
            if tv is None and self.z is not None:
                raise ValueError("exog_tvtp: given, but the model has one transition matrix "
                                 "(transmat_), no tvtp_coef_")
            if tv is not None and tv.shape[2] != self.q:
                raise ValueError(f"exog_tvtp: found {self.q} columns; the model has "
                                 f"{tv.shape[2]} (tvtp_coef_)")

    def error(self, status, where, failed=-1):
        """The exception for a library status, naming what it concerns."""
        lib = _lib()
        text = lib.orvanet_status_text(status).decode()
        if status == ERR_COVARIATE:
            width = self.p + self.q
            row, col = divmod(int(where), width)
            if col < self.p:
                return ValueError(f"exog[{row}, {col}]: found {self.exog[row, col]!r} at an "
                                  "observed value of X; expected a finite number")
            return ValueError(f"exog_tvtp[{row}, {col - self.p}]: found "
                              f"{self.z[row, col - self.p]!r}; expected a finite number (every "
                              "row but each sequence's first sets a transition)")
        if status == ERR_COLLINEAR:
            return ValueError(f"exog[:, {int(where)}]: the columns of exog are collinear at the "
                              f"observed rows (column {int(where)} is determined by the ones "
                              "before it); drop it or the columns it repeats")
        if status == ERR_ALL_MISSING:
            return ValueError(f"X: every value of sequence {int(where)} is missing (NaN)")
        if status == ERR_DATA:
            return ValueError(f"X[{int(where)}]: found {self.y[int(where)]!r}; expected "
                              + ("a count (a non-negative integer)" if self.family == 1
                                 else "a finite number") + " (NaN marks a missing value)")
        if 3 <= status <= 6:
            return _checks.ZeroNormaliserError(f"X[{int(where)}]: {text}") if status == 3 else \
                _checks.NonFiniteResultError(f"X[{int(where)}]: {text}")
        return RuntimeError(f"the orvanet library failed: {text} (status {status})")


class _Params:
    """A model's parameters as float64 arrays, and the C struct over them."""

    def __init__(self, family, K, p, q, switching, switching_variance):
        self.family, self.K, self.p, self.q = family, K, p, q
        self.switching = None if switching is None else \
            np.ascontiguousarray([1 if s else 0 for s in switching], dtype=np.int32)
        self.switching_variance = 1 if switching_variance else 0
        self.init = np.full(K, 1.0 / K)
        self.pi = np.zeros((K, K))
        self.gamma = np.zeros((K, K, max(q, 1)))
        self.coef = np.zeros((K, p))
        self.var = np.ones(K)

    def c(self):
        return CRegression(self.family, self.K, self.p, self.q,
                           None if self.switching is None else
                           self.switching.ctypes.data_as(c_int32_p),
                           self.switching_variance, _doubles(self.init), _doubles(self.pi),
                           _doubles(self.gamma), _doubles(self.coef), _doubles(self.var))


def _switching_of(est, p):
    sw = getattr(est, "switching", None)
    if sw is None:
        return None
    sw = list(sw)
    if len(sw) != p:
        raise ValueError(f"switching: found {len(sw)} flags; exog has {p} columns: expected one "
                         "flag per column")
    return sw


def _params_of(est, d):
    """The estimator's current parameters (fitted or set) for the data d."""
    K = est._values.get("startprob_")
    coef = getattr(est, "coef_", None)
    if coef is None or K is None:
        raise ValueError(f"{type(est).__name__}: the model has no coefficients yet; call "
                         "fit(X, exog=...) first, or set startprob_, coef_, "
                         + ("covars_, " if est._family == 0 else "")
                         + ("tvtp_coef_" if d.z is not None else "transmat_"))
    coef = np.asarray(coef, dtype=np.float64)
    k = coef.shape[0]
    m = _Params(est._family, k, d.p, d.q, _switching_of(est, d.p),
                getattr(est, "switching_variance", True))
    m.init[:] = est._values["startprob_"]
    m.coef[:] = coef
    if d.q == 0:
        m.pi[:] = est._values["transmat_"]
    else:
        m.gamma[:] = est.tvtp_coef_
    if est._family == 0:
        m.var[:] = np.asarray(est._values["covars_"]).reshape(-1)
    return m


def fit(est, X, lengths, exog, exog_tvtp, n_threads, progress=False):
    """Fits the regression model; sets startprob_, coef_, covars_ (Gaussian),
    transmat_ or tvtp_coef_, loglik_, loglik_history_, converged_, n_iter_."""
    d = _Data(est, X, lengths, exog, exog_tvtp, fitting=True)
    d.family = est._family
    k = est.n_components
    if k is None:
        raise TypeError("n_components: not set; expected an integer >= 1")
    if d.y.size < k:
        raise ValueError(f"X: found {d.y.size} observations; expected at least n_components = {k}")
    m = _Params(est._family, k, d.p, d.q, _switching_of(est, d.p),
                getattr(est, "switching_variance", True))
    start = _start_of(est, d)
    var_floor = est._var_floor() if est._family == 0 else -1.0
    history = np.empty(est.n_iter + 1)
    n_history, converged, where = ctypes.c_int32(0), ctypes.c_int32(0), ctypes.c_int64(-1)
    c = m.c()
    # The library calls back after each E-step: Ctrl-C stops the fit there
    # (KeyboardInterrupt), and progress=True shows each iteration.
    show = _monitor.FitProgress() if progress else None
    try:
        with _monitor.Monitor(show) as monitor:
            options = CFitOptions(est.n_init, est.n_iter, float(est.tol),
                                  _estimator.seed_from(est.random_state), var_floor,
                                  monitor.function(), None, n_threads, start)
            status = _lib().orvanet_regression_fit(
                ctypes.byref(c), d.lens.size, d.lens.ctypes.data_as(c_int32_p), _doubles(d.y),
                _doubles(d.exog), _doubles(d.z), ctypes.byref(options), 0, _doubles(history),
                ctypes.byref(n_history), ctypes.byref(converged), ctypes.byref(where))
            monitor.check(status)
    finally:
        if show is not None:
            show.close()
    if status != 0:
        raise d.error(status, where.value)
    values = {"startprob_": m.init.copy()}
    if d.q == 0:
        values["transmat_"] = m.pi.copy()
    if est._family == 0:
        values["covars_"] = m.var.reshape(k, 1).copy()
        values["means_"] = None
    else:
        values["lambdas_"] = None
    est._values = values
    est.coef_ = m.coef.copy()
    est.tvtp_coef_ = m.gamma.copy() if d.q > 0 else None
    est.loglik_history_ = history[:n_history.value].copy()
    est.loglik_ = float(est.loglik_history_[-1])
    est.converged_ = bool(converged.value)
    est.n_iter_ = n_history.value - 1
    est.n_missing_ = int(np.count_nonzero(np.isnan(d.y)))
    _set_standard_errors(est, d, m, 0, n_threads)
    return est


def _start_of(est, d):
    """The library's start of the fit: 1 for start="stationary", refused
    with exog_tvtp."""
    start = getattr(est, "start", "estimate")
    if start != "stationary":
        return 0
    if d.q > 0:
        raise ValueError("start: found 'stationary' with exog_tvtp; the stationary start takes "
                         "one transition matrix (startprob_ the stationary distribution of "
                         "transmat_): with covariate-driven transitions use start='estimate'")
    return 1


def _names(m):
    """The natural parameters' names, in the library's order, with the
    attribute each belongs to and its shape."""
    k, p, q = m.K, m.p, m.q
    parts = [("startprob_", (k,))]
    parts.append(("transmat_", (k, k)) if q == 0 else ("tvtp_coef_", (k, k, q)))
    parts.append(("coef_", (k, p)))
    if m.family == 0:
        parts.append(("covars_", (k, 1)))
    names = []
    for attr, shape in parts:
        for index in np.ndindex(*shape):
            if attr == "covars_":
                index = index[:1]
            names.append(f"{attr}[{', '.join(str(i) for i in index)}]")
    return parts, names


def _set_standard_errors(est, d, m, fixed_init, n_threads):
    lib = _lib()
    c = m.c()
    n = int(lib.orvanet_regression_natural_size(ctypes.byref(c)))
    cov = np.empty((n, n))
    flags = np.empty(n, dtype=np.int32)
    where = ctypes.c_int64(-1)
    start = _start_of(est, d)
    if start == 1 and fixed_init:
        raise ValueError("fixed_init: under start='stationary' startprob_ is the stationary "
                         "distribution of transmat_, not held fixed")
    options = CFitOptions(n_threads=n_threads, start=start)
    status = lib.orvanet_regression_covariance_options(
        ctypes.byref(c), d.lens.size, d.lens.ctypes.data_as(c_int32_p), _doubles(d.y),
        _doubles(d.exog), _doubles(d.z), ctypes.byref(options), 1 if fixed_init else 0,
        _doubles(cov), flags.ctypes.data_as(c_int32_p), ctypes.byref(where))
    if status not in (0, 19):
        raise d.error(status, where.value)
    parts, names = _names(m)
    with np.errstate(invalid="ignore"):
        se = np.sqrt(np.diag(cov))
    bse, at = {}, 0
    for attr, shape in parts:
        size = int(np.prod(shape))
        bse[attr] = se[at:at + size].reshape(shape)
        at += size
    est._regression_se = dict(cov=cov, names=names, bse=bse, flags=flags,
                              estimates=np.concatenate([_estimate(est, attr, shape)
                                                        for attr, shape in parts]),
                              n_obs=int(d.y.size), n_seq=int(d.lens.size))


def _estimate(est, attr, shape):
    value = est._values.get(attr) if attr in ("startprob_", "transmat_", "covars_") else \
        getattr(est, attr)
    return np.asarray(value, dtype=np.float64).reshape(-1)[:int(np.prod(shape))]


class RegressionInference:
    """The standard errors of a regression fit (mixed into the model
    classes before the family's own): cov_, bse_, param_names_,
    at_boundary_ and summary() report the regression's parameters when the
    model has coefficients (coef_), and the family's otherwise."""

    def _regression_state(self):
        if getattr(self, "coef_", None) is None:
            return None
        state = self.__dict__.get("_regression_se")
        if state is None:
            raise AttributeError(f"{type(self).__name__} has no standard errors yet: fit with "
                                 "exog, or call orvanet._regression.standard_errors")
        return state

    @property
    def param_names_(self):
        state = self._regression_state()
        return list(state["names"]) if state is not None else super().param_names_

    @property
    def cov_(self):
        state = self._regression_state()
        return state["cov"].copy() if state is not None else super().cov_

    @property
    def bse_(self):
        state = self._regression_state()
        return {k: v.copy() for k, v in state["bse"].items()} if state is not None else \
            super().bse_

    @property
    def at_boundary_(self):
        state = self._regression_state()
        return (state["flags"] & 1) != 0 if state is not None else super().at_boundary_

    def summary(self):
        state = self._regression_state()
        if state is None:
            return super().summary()
        import math
        se = np.sqrt(np.diag(state["cov"]))
        width = max(12, max(len(n) for n in state["names"]) + 2)
        head = f"{'':<{width}}{'coef':>12} {'std err':>12} {'z':>8} {'P>|z|':>7}"
        lines = [f"{type(self).__name__} regression: states {self.coef_.shape[0]}, "
                 f"observations {state['n_obs']}, sequences {state['n_seq']}, "
                 f"log-likelihood {self.loglik_:.4f}", head]
        for name, e, s in zip(state["names"], state["estimates"], se):
            z = e / s if s > 0 else float("nan")
            p = math.erfc(abs(z) / math.sqrt(2.0)) if z == z else float("nan")
            lines.append(f"{name:<{width}}{e:>12.5g} {s:>12.5g} {z:>8.3f} {p:>7.3f}")
        lines.append("nan: a probability vector on its boundary, or a parameter held fixed")
        if np.any((state["flags"] & 4) != 0):
            lines.append("startprob_: the stationary distribution of transmat_ (start='stationary')")
        return "\n".join(lines)


def standard_errors(est, X, lengths=None, exog=None, exog_tvtp=None, fixed_init=False,
                    n_threads=1):
    """Sets cov_, bse_ and param_names_ at the model's current parameters
    (a converged fit) for the data given; with ``fixed_init`` startprob_ is
    not a parameter (its entries NaN); under ``start="stationary"`` it is the
    stationary distribution of transmat_."""
    d = _Data(est, X, lengths, exog, exog_tvtp, fitting=False)
    d.family = est._family
    _set_standard_errors(est, d, _params_of(est, d), fixed_init, n_threads)
    return est


def _smooth(est, X, lengths, exog, exog_tvtp):
    d = _Data(est, X, lengths, exog, exog_tvtp, fitting=False)
    d.family = est._family
    m = _params_of(est, d)
    tau = np.empty((d.y.size, m.K))
    ll = np.empty(d.lens.size)
    where, failed = ctypes.c_int64(-1), ctypes.c_int32(-1)
    c = m.c()
    status = _lib().orvanet_regression_smooth(
        ctypes.byref(c), d.lens.size, d.lens.ctypes.data_as(c_int32_p), _doubles(d.y),
        _doubles(d.exog), _doubles(d.z), _doubles(tau), None, _doubles(ll), ctypes.byref(where),
        ctypes.byref(failed))
    if status != 0:
        raise d.error(status, where.value, failed.value)
    total = 0.0
    for v in ll.tolist():
        total = total + v
    return total, tau


def score(est, X, lengths, exog, exog_tvtp):
    """The log-likelihood of X (the sequences' in order)."""
    return _smooth(est, X, lengths, exog, exog_tvtp)[0]


def posteriors(est, X, lengths, exog, exog_tvtp):
    """n_samples x K smoothed state probabilities."""
    return _smooth(est, X, lengths, exog, exog_tvtp)[1]


def predict(est, X, lengths, exog, exog_tvtp, algorithm="viterbi"):
    """The most probable path (Viterbi with each step's matrix) or, with
    algorithm "map", the most probable state at each position."""
    if algorithm == "map":
        return np.argmax(posteriors(est, X, lengths, exog, exog_tvtp), axis=1).astype(np.intp)
    d = _Data(est, X, lengths, exog, exog_tvtp, fitting=False)
    d.family = est._family
    m = _params_of(est, d)
    path = np.empty(d.y.size, dtype=np.int32)
    where, failed = ctypes.c_int64(-1), ctypes.c_int32(-1)
    c = m.c()
    status = _lib().orvanet_regression_viterbi(
        ctypes.byref(c), d.lens.size, d.lens.ctypes.data_as(c_int32_p), _doubles(d.y),
        _doubles(d.exog), _doubles(d.z), path.ctypes.data_as(c_int32_p), None,
        ctypes.byref(where), ctypes.byref(failed))
    if status != 0:
        raise d.error(status, where.value, failed.value)
    return path.astype(np.intp)


def transition_matrices(est, exog_tvtp):
    """n x K x K: the matrix of the move into each row of exog_tvtp (row i
    of matrix t: the distribution of the state at t after state i at t - 1)."""
    tv = getattr(est, "tvtp_coef_", None)
    if tv is None:
        pi = est._values.get("transmat_")
        if pi is None:
            raise ValueError("the model has no transition parameters yet; call fit first")
        n = 1 if exog_tvtp is None else np.asarray(exog_tvtp).shape[0]
        return np.repeat(np.asarray(pi)[None], n, axis=0)
    if exog_tvtp is None:
        raise ValueError("exog_tvtp: not given; the model's transitions depend on "
                         f"{tv.shape[2]} covariates (tvtp_coef_)")
    z = _matrix(exog_tvtp, "exog_tvtp", np.asarray(exog_tvtp).shape[0], "q")
    if z.shape[1] != tv.shape[2]:
        raise ValueError(f"exog_tvtp: found {z.shape[1]} columns; the model has {tv.shape[2]}")
    k = tv.shape[0]
    m = _Params(est._family, k, 1, z.shape[1], None, True)
    m.gamma[:] = tv
    m.init[:] = 1.0 / k
    out = np.empty((z.shape[0], k, k))
    where = ctypes.c_int64(-1)
    c = m.c()
    status = _lib().orvanet_regression_transitions(ctypes.byref(c), z.shape[0], _doubles(z),
                                                   _doubles(out), ctypes.byref(where))
    if status == ERR_COVARIATE:
        row, col = divmod(int(where.value), 2 + z.shape[1] - 1)
        raise ValueError(f"exog_tvtp[{row}, {col - 1}]: expected a finite number")
    if status != 0:
        raise RuntimeError(_lib().orvanet_status_text(status).decode())
    return out
