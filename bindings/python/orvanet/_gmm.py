"""GMMHMM: a chain whose observations are, given the state, a mixture of
n_mix Gaussians, as hmmlearn's GMMHMM.

Contents: GMMHMM (its parameters weights_, means_, covars_ and their
checks, the library's layout, see the header's section on Gaussian
mixtures), FAMILIES, pack_dim.

Everything else (fit, score, predict, sample, ...) is GaussianHMM's, so
the data, the gaps and the errors are taken as there. The library packs
n_features and n_mix into its ``dim`` (pack_dim).
"""
import re

import numpy as np

from . import _chain, _checks, _covariance
from ._models import GaussianHMM, _parameter

FAMILIES = {"diag": 23, "full": 24}
MAX_MIX = 64  # ORVANET_GMM_MAX_MIX
MAX_FEATURES = {"diag": 1023, "full": _covariance.MAX_DIM}


def pack_dim(d, n_mix):
    """ORVANET_GMM_DIM(d, n_mix)."""
    return (int(n_mix) - 1) * 1024 + int(d)


class GMMHMM(GaussianHMM):
    """A chain whose observations, given the state, come from a mixture of
    ``n_mix`` Gaussian components, each with its own mean and a diagonal
    ("diag") or full ("full") covariance.

    ``GMMHMM(n_components=None, n_mix=1, covariance_type="diag", *,
    n_init=1, n_iter=200, tol=1e-8, random_state=None, algorithm="viterbi",
    n_jobs=None)``. The variances are kept at least 1e-6 times each
    feature's variance in the data.

    Parameters (set by ``fit``, or by you): ``startprob_``, ``transmat_``,
    ``weights_`` (K x n_mix, each row a distribution), ``means_`` (K x n_mix
    x n_features) and ``covars_`` (K x n_mix x n_features for "diag", K x
    n_mix x n_features x n_features for "full"), hmmlearn's shapes. After
    ``fit`` also ``loglik_``, ``loglik_history_``, ``converged_``,
    ``n_iter_``, ``n_missing_`` and, for "full", ``n_floored_`` (the
    component covariances floored over the M-steps, to keep them positive
    definite). The states keep the fit's order.
    """

    _emission = ("weights_", "means_", "covars_")
    _params = ("n_components", "n_mix", "covariance_type", "n_init", "n_iter", "tol",
               "random_state", "algorithm", "n_jobs") + _chain.NAMES
    _defaults = dict(n_components=None, n_mix=1, covariance_type="diag", n_init=1, n_iter=200,
                     tol=1e-8, random_state=None, algorithm="viterbi", n_jobs=None,
                     **_chain.defaults(FAMILIES["diag"]))
    _old_params = {}

    weights_ = _parameter("weights_")
    _family = property(lambda self: FAMILIES[self.covariance_type])
    var_floor = None

    def __init__(self, n_components=None, n_mix=1, covariance_type="diag", *, n_init=1,
                 n_iter=200, tol=1e-8, random_state=None, algorithm="viterbi", n_jobs=None,
                 start="estimate", startprob_prior=1.0, transmat_prior=1.0, stickiness=0.0,
                 params="stmcw", init_params="stmcw"):
        self._fit_dim = None
        self._start(dict(n_components=n_components, n_mix=n_mix,
                         covariance_type=covariance_type, n_init=n_init, n_iter=n_iter, tol=tol,
                         random_state=random_state, algorithm=algorithm, n_jobs=n_jobs,
                         start=start, startprob_prior=startprob_prior,
                         transmat_prior=transmat_prior, stickiness=stickiness, params=params,
                         init_params=init_params), {})

    def _check_param(self, name, value):
        if name == "n_mix":
            _checks.integer_option(value, name, 1)
            if value > MAX_MIX:
                raise ValueError(f"n_mix: found {value}; expected at most {MAX_MIX}")
            return value
        if name == "covariance_type":
            if not isinstance(value, str) or value not in FAMILIES:
                raise ValueError(f"covariance_type: found {value!r}; expected 'diag' or 'full'")
            return value
        return super()._check_param(name, value)

    def _check_weights_(self, value, stacklevel):
        a = _checks.numeric(value, "weights_", 2, "an array of shape (n_components, n_mix)")
        w = np.array(a, dtype=np.float64)
        if not np.all(np.isfinite(w)) or np.any(w < 0):
            raise ValueError("weights_: expected finite non-negative values")
        if np.any(np.abs(w.sum(axis=1) - 1.0) > 1e-8 * w.shape[1]):
            raise ValueError("weights_: each row must sum to 1 (a distribution over the "
                             "components of its state)")
        return w

    def _check_means_(self, value, stacklevel):
        a = _checks.numeric(value, "means_", 3, "an array of shape (n_components, n_mix, "
                            "n_features)")
        m = np.array(a, dtype=np.float64)
        if not np.all(np.isfinite(m)):
            raise ValueError("means_: expected finite values")
        return m

    def _check_covars_(self, value, stacklevel):
        full = self.covariance_type == "full"
        shape = "(n_components, n_mix, n_features, n_features)" if full else \
            "(n_components, n_mix, n_features)"
        a = _checks.numeric(value, "covars_", 4 if full else 3, f"an array of shape {shape} "
                            f"(covariance_type {self.covariance_type!r})")
        c = np.array(a, dtype=np.float64)
        flat = c.reshape((-1,) + c.shape[-2:]) if full else c.reshape(-1, c.shape[-1])
        try:
            checked = _covariance.check_covars(flat, "full" if full else "diag")
        except ValueError as exc:
            # The checks name an entry of the flat array: name it in c.
            raise ValueError(re.sub(r"^covars_\[(\d+)", lambda m: "covars_[" + ", ".join(
                str(int(i)) for i in np.unravel_index(int(m.group(1)), c.shape[:2])),
                str(exc))) from None
        return checked.reshape(c.shape)

    def _check_shapes(self, k, source):
        w, m, c = (self._values[n] for n in self._emission)
        if w.shape[0] != k or m.shape[0] != k:
            raise ValueError(f"weights_ and means_: found shapes {_checks.shape_text(w.shape)} "
                             f"and {_checks.shape_text(m.shape)}, which disagree with {source}")
        M, d = m.shape[1], m.shape[2]
        if w.shape != (k, M):
            raise ValueError(f"weights_: found shape {_checks.shape_text(w.shape)}; expected "
                             f"({k}, {M}), the components of means_")
        want = (k, M, d, d) if self.covariance_type == "full" else (k, M, d)
        if c.shape != want:
            raise ValueError(f"covars_: found shape {_checks.shape_text(c.shape)}; expected "
                             f"{_checks.shape_text(want)} for covariance_type "
                             f"{self.covariance_type!r}")
        if self.n_mix != M:
            raise ValueError(f"n_mix: found {self.n_mix}, which disagrees with means_ "
                             f"({M} components)")

    def _features(self):
        return self._values["means_"].shape[2]

    def _dim(self):
        return pack_dim(self._features(), self._values["means_"].shape[1])

    def _data(self, x, fitting=False):
        a = super()._data(x, fitting)
        if fitting:
            d = a.shape[1]
            if d > MAX_FEATURES[self.covariance_type]:
                raise ValueError(f"X: found {d} features; covariance_type "
                                 f"{self.covariance_type!r} takes at most "
                                 f"{MAX_FEATURES[self.covariance_type]}")
            self._fit_dim = pack_dim(d, self.n_mix)
        return a

    def _flat_params(self):
        w, m, c = (self._values[n] for n in self._emission)
        d = m.shape[2]
        floors = self._values.get("_floors")
        if floors is None or floors.shape != (d,):
            floors = np.full(d, 1e-6)
        floored = self._values.get("_floored")
        return np.concatenate((w.reshape(-1), m.reshape(-1), c.reshape(-1), floors,
                               [0.0 if floored is None else float(floored)]))

    def _params_of(self, model):
        k, M, d = model.K, model.dim // 1024 + 1, model.dim % 1024
        cs = d * d if self.covariance_type == "full" else d
        p = model.params
        at = np.cumsum([0, k * M, k * M * d, k * M * cs, d])
        shape = (k, M, d, d) if self.covariance_type == "full" else (k, M, d)
        return {"weights_": p[at[0]:at[1]].reshape(k, M).copy(),
                "means_": p[at[1]:at[2]].reshape(k, M, d).copy(),
                "covars_": p[at[2]:at[3]].reshape(shape).copy(),
                "_floors": p[at[3]:at[4]].copy(),
                "_floored": int(p[-1]) if self.covariance_type == "full" else None}

    def _n_emission_parameters(self, k):
        """Per state: n_mix - 1 free weights, the components' means and the
        free entries of their covariances."""
        M, d = self._values["means_"].shape[1:]
        cov = d * (d + 1) // 2 if self.covariance_type == "full" else d
        return k * ((M - 1) + M * (d + cov))

    def _residuals(self, model, a, predicted):
        raise NotImplementedError("pseudo_residuals: not available for GMMHMM (a state's "
                                  "marginal distribution is a mixture)")
