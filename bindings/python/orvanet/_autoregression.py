"""Hamilton's Markov-switching autoregression: :class:`AutoregressiveHMM`.

Contents: AutoregressiveHMM (fit, predict_proba, predict, score, sample,
summary; the standard errors from the observed information), and the ctypes
glue to the models library's section 13 (CArModel, CArFitOptions, _lib,
_call).

The model, with K regimes s_t and order p,

    y_t - mu(s_t) = sum_{i=1..p} phi_i(s_t) (y_{t-i} - mu(s_{t-i})) + e_t,
    e_t ~ N(0, sigma2(s_t)),

is fitted by the library's EM (conditional maximisations of mu given phi
and of phi given mu, each a weighted least squares) on the chain of the last
p + 1 regimes; the first p observations are conditioned on. The standard
errors are those of the observed information: the inverse of minus the
Hessian of the log-likelihood, which the library takes by central
differences of its analytic gradient and inverts through its Cholesky
factor (orvanet_ar_covariance); the expected durations 1 / (1 - p_kk) get
theirs by the delta method there too.

With ``fit(y, exog_tvtp=z)`` the transitions follow the covariates (n x q,
the rows of y): P_t[i][j] = softmax_j(z_t . gamma[i][j]) with gamma[i][i] =
0 (``tvtp_coef_``, K x K x q), the move into t using row t of z; the
stationary start is the stationary distribution of P_0 (statsmodels'
convention). ``transmat_`` is then the mean of P_t over the observations,
and the expected durations the mean over t of 1 / (1 - P_t[k][k]).
"""
import ctypes

import numpy as np

from . import _estimator
from ._library import c_double_p, c_int32_p, c_int64_p, models_library

__all__ = ["AutoregressiveHMM"]

_i32, _d = ctypes.c_int32, ctypes.c_double
_START = {"stationary": 0, "estimate": 1}
_ERR_DATA, _ERR_AR_TUPLE, _ERR_AR_SHORT, _ERR_COVARIATE = 7, 21, 22, 15


class CArModel(ctypes.Structure):
    """struct orvanet_ar_model."""
    _fields_ = [("K", _i32), ("order", _i32), ("switching_ar", _i32),
                ("switching_variance", _i32), ("start", _i32), ("init", c_double_p),
                ("pi", c_double_p), ("mu", c_double_p), ("phi", c_double_p),
                ("sigma2", c_double_p), ("q", _i32), ("gamma", c_double_p),
                ("exog_tvtp", c_double_p)]


class CArFitOptions(ctypes.Structure):
    """struct orvanet_ar_fit_options."""
    _fields_ = [("n_init", _i32), ("n_iter", _i32), ("tol", _d), ("seed", ctypes.c_uint64),
                ("var_floor", _d), ("newton_iter", _i32), ("grad_tol", _d)]


_p_model = ctypes.POINTER(CArModel)
_PROTOTYPES = {
    "orvanet_ar_tuple_states": (ctypes.c_int64, [_i32, _i32]),
    "orvanet_ar_tuple_chain": (ctypes.c_int, [_p_model, c_double_p, c_double_p]),
    "orvanet_ar_n_params": (_i32, [_i32, _i32, _i32, _i32]),
    "orvanet_ar_unpack": (ctypes.c_int, [c_double_p, _p_model]),
    "orvanet_ar_em_step": (ctypes.c_int, [_p_model, _i32, c_double_p, _d, _p_model, c_double_p,
                                          c_int64_p]),
    "orvanet_ar_order_regimes": (None, [_p_model]),
    "orvanet_ar_pack": (ctypes.c_int, [_p_model, c_double_p]),
    "orvanet_ar_loglik": (ctypes.c_int, [_p_model, _i32, c_double_p, c_double_p, c_int64_p]),
    "orvanet_ar_smooth": (ctypes.c_int, [_p_model, _i32, c_double_p, c_double_p, c_double_p,
                                         c_double_p, c_int64_p]),
    "orvanet_ar_viterbi": (ctypes.c_int, [_p_model, _i32, c_double_p, c_int32_p, c_double_p,
                                          c_int64_p]),
    "orvanet_ar_gradient": (ctypes.c_int, [_p_model, _i32, c_double_p, c_double_p, c_double_p,
                                           c_int64_p]),
    "orvanet_ar_information": (ctypes.c_int, [_p_model, _i32, c_double_p, c_double_p, c_int64_p]),
    "orvanet_ar_covariance": (ctypes.c_int, [_p_model, _i32, c_double_p, c_double_p, c_double_p,
                                             c_int64_p]),
    "orvanet_ar_fit": (ctypes.c_int, [_p_model, _i32, c_double_p, ctypes.POINTER(CArFitOptions),
                                      c_double_p, c_int32_p, c_int32_p, c_int64_p]),
    "orvanet_ar_sample": (ctypes.c_int, [_p_model, _i32, ctypes.c_uint64, c_double_p, c_int32_p]),
    "orvanet_ar_model_n_params": (_i32, [_p_model]),
    "orvanet_ar_transitions": (ctypes.c_int, [_p_model, _i32, c_double_p, c_int64_p]),
    "orvanet_ar_durations": (ctypes.c_int, [_p_model, _i32, c_double_p, c_int64_p]),
}
_declared = []


def _lib():
    lib = models_library()
    if not _declared:
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        _declared.append(True)
    return lib


def _ptr(a, kind=c_double_p):
    return a.ctypes.data_as(kind)


def _call(name, status, where, what="y"):
    """Raises the error of a non-zero status of the call `name`."""
    if status == 0:
        return
    text = _lib().orvanet_status_text(status).decode()
    if status == _ERR_COVARIATE:  # the covariates are checked before every call
        raise ValueError(f"exog_tvtp: {text}")
    if status == _ERR_DATA:
        raise ValueError(f"{what}: the value at position {where.value} is not finite ({text}); "
                         "this model takes no gaps")
    if status in (_ERR_AR_TUPLE, _ERR_AR_SHORT):
        raise ValueError(f"{name}: {text}")
    if status in (3, 4, 5, 6):
        raise ValueError(f"{name}: {text} (position {where.value} of {what})")
    raise ValueError(f"{name}: {text}")


def _covariates(z, n, q=None):
    """exog_tvtp as an n x q C array (1-d: one column), checked."""
    a = np.asarray(z, dtype=np.float64)
    if a.ndim == 1:
        a = a[:, None]
    if a.ndim != 2 or a.shape[0] != n or a.shape[1] < 1:
        raise ValueError(f"exog_tvtp must be n x q with n = {n} (the rows of y), not of shape "
                         f"{a.shape}")
    if q is not None and a.shape[1] != q:
        raise ValueError(f"exog_tvtp has {a.shape[1]} columns; the model was fitted with {q}")
    if a.shape[1] > 64:
        raise ValueError(f"exog_tvtp has {a.shape[1]} columns, more than 64")
    bad = np.argwhere(~np.isfinite(a))
    if bad.size:
        raise ValueError(f"exog_tvtp: the value at row {bad[0][0]}, column {bad[0][1]} is not finite")
    return np.ascontiguousarray(a)


def _series(y, name="y"):
    a = np.asarray(y, dtype=np.float64)
    if a.ndim == 2 and a.shape[1] == 1:
        a = a[:, 0]
    if a.ndim != 1:
        raise ValueError(f"{name} must be a 1-d series (or n x 1), not of shape {a.shape}")
    if not np.all(np.isfinite(a)):
        bad = int(np.flatnonzero(~np.isfinite(a))[0])
        raise ValueError(f"{name}: the value at position {bad} is not finite; this model takes "
                         "no gaps")
    return np.ascontiguousarray(a)


class _Arrays:
    """The arrays behind one CArModel (kept alive with it)."""

    def __init__(self, K, p, switching_ar, switching_variance, start, z=None):
        self.init = np.zeros(K)
        self.pi = np.zeros((K, K))
        self.mu = np.zeros(K)
        self.phi = np.zeros((K, max(p, 1)))
        self.sigma2 = np.ones(K)
        q = 0 if z is None else z.shape[1]
        self.z = z
        self.gamma = np.zeros((K, K, max(q, 1)))
        self.c = CArModel(K, p, int(switching_ar), int(switching_variance), start,
                          _ptr(self.init), _ptr(self.pi), _ptr(self.mu), _ptr(self.phi),
                          _ptr(self.sigma2), q, _ptr(self.gamma),
                          None if z is None else _ptr(z))


class AutoregressiveHMM(_estimator.Estimator):
    """Hamilton's Markov-switching autoregression.

    Parameters
    ----------
    n_components : int
        The number of regimes K.
    order : int
        The autoregression's order p >= 0 (0: the Gaussian HMM); K^(p+1) is
        at most the library's ORVANET_AR_MAX_TUPLE (1024).
    switching_ar : bool
        AR coefficients per regime (True) or shared (False).
    switching_variance : bool
        Innovation variance per regime (True) or common (False).
    start : "stationary" or "estimate"
        The distribution of the first regime: the chain's stationary
        distribution, or a parameter estimated by EM.
    n_init, n_iter, tol, random_state
        Restarts, the most EM steps of each, the relative change of the
        log-likelihood that stops, and the seed of the restarts' starts.
    var_floor : float or None
        The smallest variance (None: 1e-6 times the variance of y).
    newton_iter, grad_tol
        After EM, at most newton_iter Newton steps on the exact
        log-likelihood (0: EM alone), stopping when every |score| is at most
        grad_tol; ``converged_`` then says whether it was reached.

    Attributes after fit: ``means_`` (K), ``ar_coef_`` (K x p; equal rows
    when shared), ``covars_`` (K), ``transmat_`` (with exog_tvtp the mean
    of P_t over the observations), ``tvtp_coef_`` (K x K x q, with
    exog_tvtp; None without), ``startprob_``,
    ``loglik_``, ``history_``, ``converged_``, ``expected_durations_``,
    ``param_names_`` (statsmodels' names and order), ``params_``, ``cov_``,
    ``bse_`` (standard errors by attribute name, each of that attribute's
    shape), ``durations_cov_``, ``gradient_`` (the score at the estimates).
    ``cov_`` is NaN where the observed information is not positive definite
    or an estimate is on the boundary.
    """

    _params = ("n_components", "order", "switching_ar", "switching_variance", "start", "n_init",
               "n_iter", "tol", "random_state", "var_floor", "newton_iter", "grad_tol")
    _defaults = {"n_components": 2, "order": 1, "switching_ar": True, "switching_variance": False,
                 "start": "stationary", "n_init": 1, "n_iter": 1000, "tol": 1e-10,
                 "random_state": None, "var_floor": None, "newton_iter": 50,
                 "grad_tol": 1e-6}

    def __init__(self, n_components=2, order=1, switching_ar=True, switching_variance=False,
                 start="stationary", n_init=1, n_iter=1000, tol=1e-10, random_state=None,
                 var_floor=None, newton_iter=50, grad_tol=1e-6):
        self.n_components = n_components
        self.order = order
        self.switching_ar = switching_ar
        self.switching_variance = switching_variance
        self.start = start
        self.n_init = n_init
        self.n_iter = n_iter
        self.tol = tol
        self.random_state = random_state
        self.var_floor = var_floor
        self.newton_iter = newton_iter
        self.grad_tol = grad_tol

    # -- checks and the C model ------------------------------------------------
    def _shape(self):
        K, p = self.n_components, self.order
        for name, v, low in (("n_components", K, 1), ("order", p, 0), ("n_init", self.n_init, 1),
                             ("n_iter", self.n_iter, 0), ("newton_iter", self.newton_iter, 0)):
            if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or v < low:
                raise ValueError(f"{name} must be an integer >= {low}, not {v!r}")
        if self.start not in _START:
            raise ValueError(f"start must be 'stationary' or 'estimate', not {self.start!r}")
        if not (np.isfinite(self.tol) and self.tol >= 0):
            raise ValueError(f"tol must be a finite number >= 0, not {self.tol!r}")
        if _lib().orvanet_ar_tuple_states(int(K), int(p)) < 0:
            raise ValueError(f"n_components ** (order + 1) = {K} ** {p + 1} exceeds the "
                             "library's 1024 states of the chain of the last order + 1 regimes")
        return int(K), int(p)

    def _arrays(self, z=None):
        K, p = self._shape()
        return _Arrays(K, p, self.switching_ar, self.switching_variance, _START[self.start], z)

    def _fitted(self, n=None, exog_tvtp=None):
        if not hasattr(self, "means_"):
            raise ValueError("this AutoregressiveHMM is not fitted yet: call fit(y) first")
        z = None
        if self.tvtp_coef_ is not None:
            if exog_tvtp is None:
                raise ValueError("this model was fitted with exog_tvtp: give exog_tvtp for the "
                                 "series too")
            z = _covariates(exog_tvtp, n, self.tvtp_coef_.shape[2])
        elif exog_tvtp is not None:
            raise ValueError("this model was fitted without exog_tvtp")
        arr = self._arrays(z)
        arr.init[:] = self.startprob_
        arr.pi[:] = self.transmat_
        arr.mu[:] = self.means_
        arr.sigma2[:] = self.covars_
        if self.order > 0:
            arr.phi[:] = self.ar_coef_
        if z is not None:
            arr.gamma[:] = self.tvtp_coef_
        return arr

    # -- fitting -----------------------------------------------------------------
    def fit(self, y, exog_tvtp=None):
        """Fits the model to the series y (1-d, or n x 1), with transitions
        driven by exog_tvtp (n x q, or None: constant); returns self."""
        y = _series(y)
        K, p = self._shape()
        if y.shape[0] <= p:
            raise ValueError(f"y has {y.shape[0]} observations, no more than the order {p}")
        z = None if exog_tvtp is None else _covariates(exog_tvtp, y.shape[0])
        arr = self._arrays(z)
        floor = -1.0 if self.var_floor is None else float(self.var_floor)
        seed = _estimator.seed_from(self.random_state)
        opts = CArFitOptions(int(self.n_init), int(self.n_iter), float(self.tol), seed, floor,
                             int(self.newton_iter), float(self.grad_tol))
        history = np.zeros(int(self.n_iter) + int(self.newton_iter) + 1)
        n_hist, conv, where = ctypes.c_int32(0), ctypes.c_int32(0), ctypes.c_int64(0)
        st = _lib().orvanet_ar_fit(ctypes.byref(arr.c), y.shape[0], _ptr(y), ctypes.byref(opts),
                                   _ptr(history), ctypes.byref(n_hist), ctypes.byref(conv),
                                   ctypes.byref(where))
        _call("fit", st, where)
        self.startprob_ = arr.init.copy()
        self.transmat_ = arr.pi.copy()
        self.means_ = arr.mu.copy()
        self.covars_ = arr.sigma2.copy()
        self.ar_coef_ = arr.phi[:, :p].copy()
        self.tvtp_coef_ = None if z is None else arr.gamma.copy()
        self.history_ = history[:n_hist.value].copy()
        self.loglik_ = float(self.history_[-1])
        self.converged_ = bool(conv.value)
        self.n_obs_ = int(y.shape[0])
        self.expected_durations_ = self._durations(self.transmat_)
        if z is not None:
            where = ctypes.c_int64(0)
            _call("durations", _lib().orvanet_ar_durations(ctypes.byref(arr.c), y.shape[0],
                                                           _ptr(self.expected_durations_),
                                                           ctypes.byref(where)), where)
        self._inference(arr, y)
        return self

    def transition_matrices(self, exog_tvtp):
        """P_t for every row of exog_tvtp (n x K x K; the move into t uses row t)."""
        if not hasattr(self, "means_") or self.tvtp_coef_ is None:
            raise ValueError("transition_matrices needs a model fitted with exog_tvtp")
        z = _covariates(exog_tvtp, np.asarray(exog_tvtp).shape[0], self.tvtp_coef_.shape[2])
        arr = self._fitted(z.shape[0], z)
        K = self.n_components
        P, where = np.zeros((z.shape[0], K, K)), ctypes.c_int64(0)
        _call("transition_matrices", _lib().orvanet_ar_transitions(ctypes.byref(arr.c), z.shape[0],
                                                                   _ptr(P), ctypes.byref(where)),
              where)
        return P

    @staticmethod
    def _durations(pi):
        stay = np.diag(pi)
        with np.errstate(divide="ignore"):
            return 1.0 / (1.0 - stay)

    def _names(self):
        K, p = self.n_components, self.order
        if self.tvtp_coef_ is not None:
            q = self.tvtp_coef_.shape[2]
            names = [f"gamma[{i}->{j}][{c}]" for i in range(K) for j in range(K) if j != i
                     for c in range(q)]
        else:
            names = [f"p[{i}->{j}]" for j in range(K - 1) for i in range(K)]
        names += [f"const[{k}]" for k in range(K)]
        names += [f"sigma2[{k}]" for k in range(K)] if self.switching_variance else ["sigma2"]
        for i in range(1, p + 1):
            names += ([f"ar.L{i}[{k}]" for k in range(K)] if self.switching_ar else [f"ar.L{i}"])
        return names

    def _inference(self, arr, y):
        """params_, gradient_, cov_ and bse_ at the fitted model."""
        lib = _lib()
        K, p = self.n_components, self.order
        P = lib.orvanet_ar_model_n_params(ctypes.byref(arr.c))
        theta, grad = np.zeros(P), np.zeros(P)
        where = ctypes.c_int64(0)
        _call("pack", lib.orvanet_ar_pack(ctypes.byref(arr.c), _ptr(theta)), where)
        _call("gradient", lib.orvanet_ar_gradient(ctypes.byref(arr.c), y.shape[0], _ptr(y),
                                                  _ptr(grad), None, ctypes.byref(where)), where)
        self.param_names_ = self._names()
        self.params_ = theta
        self.gradient_ = grad
        cov, dcov = np.full((P, P), np.nan), np.full((K, K), np.nan)
        lib.orvanet_ar_covariance(ctypes.byref(arr.c), y.shape[0], _ptr(y), _ptr(cov), _ptr(dcov),
                                  ctypes.byref(where))
        self.cov_ = cov
        self.durations_cov_ = dcov
        se = np.sqrt(np.where(np.diag(cov) >= 0, np.diag(cov), np.nan))
        self.bse_ = self._bse_by_attribute(se, cov)

    def _bse_by_attribute(self, se, cov):
        K, p = self.n_components, self.order
        at = 0
        tm = np.full((K, K), np.nan)
        chain = {}
        if self.tvtp_coef_ is not None:
            q = self.tvtp_coef_.shape[2]
            g = np.zeros((K, K, q))  # gamma[i][i] is fixed at 0
            for i in range(K):
                for j in range(K):
                    if j != i:
                        g[i, j, :] = se[at:at + q]
                        at += q
            chain = {"tvtp_coef_": g}
        for j in range(K - 1 if self.tvtp_coef_ is None else 0):
            for i in range(K):
                tm[i, j] = se[at]
                at += 1
        # The last column's standard error: that of minus the sum of its row's free entries.
        for i in range(K if self.tvtp_coef_ is None else 0):
            idx = [j * K + i for j in range(K - 1)]
            if idx:
                v = cov[np.ix_(idx, idx)].sum()
                tm[i, K - 1] = np.sqrt(v) if v >= 0 else np.nan
            else:
                tm[i, K - 1] = 0.0
        means = se[at:at + K]
        at += K
        nv = K if self.switching_variance else 1
        covars = np.resize(se[at:at + nv], K)
        at += nv
        na = K if self.switching_ar else 1
        ar = np.zeros((K, p))
        for i in range(p):
            ar[:, i] = np.resize(se[at:at + na], K)
            at += na
        dur = np.sqrt(np.where(np.diag(self.durations_cov_) >= 0, np.diag(self.durations_cov_),
                               np.nan))
        if not chain:
            chain = {"transmat_": tm}
        return {**chain, "means_": means, "covars_": covars, "ar_coef_": ar,
                "expected_durations_": dur}

    # -- the fitted model on a series -----------------------------------------
    def _smooth(self, y, exog_tvtp=None):
        y = _series(y)
        arr = self._fitted(y.shape[0], exog_tvtp)
        n, K = y.shape[0], self.n_components
        if n <= self.order:
            raise ValueError(f"y has {n} observations, no more than the order {self.order}")
        filt, smo = np.zeros((n, K)), np.zeros((n, K))
        ll, where = ctypes.c_double(0.0), ctypes.c_int64(0)
        st = _lib().orvanet_ar_smooth(ctypes.byref(arr.c), n, _ptr(y), _ptr(filt), _ptr(smo),
                                      ctypes.byref(ll), ctypes.byref(where))
        _call("smooth", st, where)
        return filt, smo, ll.value

    def predict_proba(self, y, filtered=False, exog_tvtp=None):
        """The smoothed (or filtered) regime probabilities, n x K; the first
        `order` rows are NaN (those observations are conditioned on)."""
        filt, smo, _ = self._smooth(y, exog_tvtp)
        return filt if filtered else smo

    def score(self, y, exog_tvtp=None):
        """The log-likelihood of y[order:] given y[:order]."""
        return self._smooth(y, exog_tvtp)[2]

    def predict(self, y, exog_tvtp=None):
        """The most probable regime path (Viterbi on the chain of the last
        order + 1 regimes), n entries."""
        y = _series(y)
        arr = self._fitted(y.shape[0], exog_tvtp)
        n = y.shape[0]
        if n <= self.order:
            raise ValueError(f"y has {n} observations, no more than the order {self.order}")
        path, where = np.zeros(n, dtype=np.int32), ctypes.c_int64(0)
        st = _lib().orvanet_ar_viterbi(ctypes.byref(arr.c), n, _ptr(y), _ptr(path, c_int32_p),
                                       None, ctypes.byref(where))
        _call("predict", st, where)
        return path.astype(np.int64)

    def sample(self, n_samples=1, random_state=None, exog_tvtp=None):
        """(y, regimes) of n_samples positions drawn from the fitted model
        (with exog_tvtp, n_samples x q, when it was fitted with it)."""
        if isinstance(n_samples, bool) or not isinstance(n_samples, (int, np.integer)) or n_samples < 0:
            raise ValueError(f"n_samples must be an integer >= 0, not {n_samples!r}")
        arr = self._fitted(int(n_samples), exog_tvtp)
        y, s = np.zeros(int(n_samples)), np.zeros(int(n_samples), dtype=np.int32)
        seed = _estimator.seed_from(random_state)
        st = _lib().orvanet_ar_sample(ctypes.byref(arr.c), int(n_samples), seed, _ptr(y),
                                      _ptr(s, c_int32_p))
        _call("sample", st, ctypes.c_int64(0))
        return y, s.astype(np.int64)

    def summary(self):
        """A table of the estimates with their standard errors, z and 95 % intervals."""
        if not hasattr(self, "means_"):
            raise ValueError("this AutoregressiveHMM is not fitted yet: call fit(y) first")
        w = max([12] + [len(name) + 1 for name in self.param_names_])
        tv = "" if self.tvtp_coef_ is None else \
            f", transitions on {self.tvtp_coef_.shape[2]} covariates"
        lines = [f"Markov-switching autoregression: K = {self.n_components}, order = {self.order}, "
                 f"{'switching' if self.switching_ar else 'shared'} AR, "
                 f"{'switching' if self.switching_variance else 'common'} variance{tv}",
                 f"log-likelihood {self.loglik_:.6f} on {self.n_obs_ - self.order} observations "
                 f"(the first {self.order} conditioned on); {len(self.history_) - 1} steps (EM, then Newton), "
                 f"converged {self.converged_}, largest |score| {np.max(np.abs(self.gradient_)):.2e}",
                 f"{'parameter':<{w}}{'estimate':>12}{'std err':>12}{'z':>10}{'[0.025':>12}{'0.975]':>12}"]
        se = np.sqrt(np.diag(self.cov_))
        for name, v, s in zip(self.param_names_, self.params_, se):
            lines.append(f"{name:<{w}}{v:>12.6f}{s:>12.6f}{v / s:>10.3f}{v - 1.96 * s:>12.6f}"
                         f"{v + 1.96 * s:>12.6f}")
        durs = ", ".join(f"{d:.3f} ({s:.3f})" for d, s in
                         zip(self.expected_durations_, self.bse_["expected_durations_"]))
        lines.append(f"expected durations (std err): {durs}")
        return "\n".join(lines)
