"""GaussianHMM's covariance types: hmmlearn's "diag", "full", "tied" and
"spherical", each a family of the models library.

Contents: FAMILIES and COVARIANCE_TYPES, check_covars (hmmlearn's reading
of a given covars_), check_shapes, check_features, flat_params and params_of (the
library's layouts, see the header's section on covariance types),
n_parameters, marginal_variances, floored_of.

covars_ has hmmlearn's shapes: (n_components, n_features) for "diag" (the
variances), (n_components, n_features, n_features) for "full", one
(n_features, n_features) matrix for "tied" and (n_components,) variances
for "spherical". A fit records, per covariance, how many of its M-steps
floored it (added the variance floor to its diagonal until its Cholesky
factor existed): ``n_floored_``.
"""
import numpy as np

from . import _checks

FAMILIES = {"diag": 0, "full": 20, "tied": 21, "spherical": 22}
COVARIANCE_TYPES = tuple(FAMILIES)
MAX_DIM = 32  # ORVANET_COV_MAX_DIM: the most features of "full" and "tied"

_SHAPES = {"diag": "(n_components, n_features)", "full": "(n_components, n_features, n_features)",
           "tied": "(n_features, n_features)", "spherical": "(n_components,)"}


def _index(a, flat):
    return ", ".join(str(int(i)) for i in np.unravel_index(int(flat), a.shape))


def check_covars(value, covariance_type):
    """covars_ given for ``covariance_type``, checked as hmmlearn does (and
    more): finite; variances of at least the smallest normal double; the
    matrices of "full" and "tied" symmetric and positive definite. Returns
    the float64 array to hold (a "diag" 1-D array is one state per entry, as
    before)."""
    ndim = {"diag": (1, 2), "full": 3, "tied": 2, "spherical": 1}[covariance_type]
    expected = f"an array of shape {_SHAPES[covariance_type]} (covariance_type {covariance_type!r})"
    a = _checks.numeric(value, "covars_", ndim, expected)
    c = np.array(a, dtype=np.float64)
    bad = np.flatnonzero(~np.isfinite(c.reshape(-1)))
    if bad.size:
        raise ValueError(f"covars_[{_index(c, bad[0])}]: found {float(c.reshape(-1)[bad[0]])!r}; "
                         "expected finite values")
    if covariance_type in ("diag", "spherical"):
        small = np.flatnonzero(~(c.reshape(-1) >= _checks.DOUBLE_MIN_NORMAL))
        if small.size:
            raise ValueError(f"covars_[{_index(c, small[0])}]: found "
                             f"{float(c.reshape(-1)[small[0]])!r}; expected positive values of "
                             f"at least {_checks.DOUBLE_MIN_NORMAL!r}, the smallest normal double")
        return c.reshape(c.shape[0], -1) if covariance_type == "diag" else c.reshape(-1)
    mats = c.reshape((-1,) + c.shape[-2:])
    if c.shape[-1] != c.shape[-2]:
        raise ValueError(f"covars_: found shape {_checks.shape_text(c.shape)}; expected square "
                         f"matrices, {expected}")
    for k, m in enumerate(mats):
        name = "covars_" if covariance_type == "tied" else f"covars_[{k}]"
        if not np.allclose(m, m.T):
            raise ValueError(f"{name}: not symmetric; a covariance matrix is")
        m[...] = 0.5 * (m + m.T)
        try:
            np.linalg.cholesky(m)
        except np.linalg.LinAlgError:
            raise ValueError(f"{name}: not positive definite; a covariance matrix must be "
                             "(it has no Cholesky factor)") from None
    return c


def check_shapes(means, covars, covariance_type, k, source):
    d = means.shape[1]
    want = {"diag": (k, d), "full": (k, d, d), "tied": (d, d), "spherical": (k,)}[covariance_type]
    if covars.shape != want:
        raise ValueError(f"covars_: found shape {_checks.shape_text(covars.shape)}; expected "
                         f"{_checks.shape_text(want)} for covariance_type {covariance_type!r} "
                         f"(means_ has shape {_checks.shape_text(means.shape)}, {source})")
    if covariance_type in ("full", "tied") and d > MAX_DIM:
        raise ValueError(f"means_: found {d} features; covariance_type {covariance_type!r} "
                         f"takes at most {MAX_DIM}")


def check_features(d, covariance_type, name="X"):
    """The number of features of data to fit."""
    if covariance_type in ("full", "tied") and d > MAX_DIM:
        raise ValueError(f"{name}: found {d} features; covariance_type {covariance_type!r} "
                         f"takes at most {MAX_DIM}")


def flat_params(means, covars, covariance_type, floored):
    """The library's params: full and spherical a row per state, tied the
    means then the matrix, each matrix followed by its floored count."""
    k, d = means.shape
    if covariance_type == "diag":
        return np.concatenate((means.reshape(-1), covars.reshape(-1)))
    if covariance_type == "spherical":
        return np.column_stack((means, covars.reshape(k, 1))).reshape(-1)
    if covariance_type == "tied":
        f = 0.0 if floored is None else float(np.asarray(floored).reshape(-1)[0])
        return np.concatenate((means.reshape(-1), covars.reshape(-1), [f]))
    f = np.zeros(k) if floored is None or np.size(floored) != k else np.asarray(floored, float)
    return np.column_stack((means, covars.reshape(k, d * d), f.reshape(k, 1))).reshape(-1)


def params_of(model, covariance_type):
    """means_, covars_ and the floored counts ("_floored": None for diag and
    spherical, a (K,) array for full, a number for tied) of a library model."""
    k, d, p = model.K, model.dim, model.params
    if covariance_type == "diag":
        return {"means_": p[:k * d].reshape(k, d).copy(), "covars_": p[k * d:].reshape(k, d).copy()}
    if covariance_type == "spherical":
        rows = p.reshape(k, d + 1)
        return {"means_": rows[:, :d].copy(), "covars_": rows[:, d].copy(), "_floored": None}
    if covariance_type == "tied":
        return {"means_": p[:k * d].reshape(k, d).copy(),
                "covars_": p[k * d:k * d + d * d].reshape(d, d).copy(),
                "_floored": int(p[-1])}
    rows = p.reshape(k, d + d * d + 1)
    return {"means_": rows[:, :d].copy(), "covars_": rows[:, d:d + d * d].reshape(k, d, d).copy(),
            "_floored": rows[:, -1].astype(np.int64)}


def n_parameters(covariance_type, k, d):
    """The free emission parameters: K x d means and the covariances' free
    entries."""
    cov = {"diag": k * d, "full": k * d * (d + 1) // 2, "tied": d * (d + 1) // 2,
           "spherical": k}[covariance_type]
    return k * d + cov


def marginal_variances(covars, covariance_type, k, d):
    """Each state's variance of each feature (K x d)."""
    if covariance_type == "diag":
        return covars
    if covariance_type == "spherical":
        return np.repeat(covars.reshape(k, 1), d, axis=1)
    if covariance_type == "tied":
        return np.tile(np.diag(covars), (k, 1))
    return np.stack([np.diag(c) for c in covars])
