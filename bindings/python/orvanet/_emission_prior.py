"""Conjugate priors on the emission parameters, under hmmlearn's names and
meanings, so that a fit is maximum a posteriori: GaussianHMM's
``means_prior``, ``means_weight``, ``covars_prior`` and ``covars_weight``
(covariance_type "diag" and "spherical"), PoissonHMM's ``lambdas_prior`` and
``lambdas_weight``. For state k and feature q, with W the state's weight
of the observed values (the posteriors summed), S = sum of r x:

    means_   = (means_weight * means_prior + S) / (means_weight + W)
    covars_  = (covars_prior + means_weight * (means_ - means_prior)**2
                + sum of r (x - means_)**2) / (max(covars_weight - 1, 0) + W)
    lambdas_ = (lambdas_prior + S) / (lambdas_weight + W)

Each is a number or an array that broadcasts to (n_components,
n_features) (a 1-D array of n_components values is one per state); every
value finite, >= 0 (means_prior any finite number). All zero (the
defaults) is no prior: the maximum-likelihood fit, bit for bit. hmmlearn's
GaussianHMM defaults to covars_prior=1e-2, covars_weight=1; pass those for
its fit. Its PoissonHMM divides by lambdas_weight plus the total weight of
every state; here W is state k's own (the posterior's mode).

Contents: NAMES, FAMILY_NAMES, defaults, check_param, arrays (the
C arrays of a fit of a model, None for none), fill, refuse.
"""
import numpy as np

from . import _checks, _em
from ._library import c_double_p

GAUSSIAN_NAMES = ("means_prior", "means_weight", "covars_prior", "covars_weight")
POISSON_NAMES = ("lambdas_prior", "lambdas_weight")
NAMES = GAUSSIAN_NAMES + POISSON_NAMES
FAMILY_NAMES = {_em.GAUSSIAN: GAUSSIAN_NAMES, _em.POISSON: POISSON_NAMES}
ERR_EMISSION_PRIOR = 13


def defaults(names):
    """The hyper-parameters as a fresh class has them: 0, no prior."""
    return {name: 0.0 for name in names}


def check_param(name, value):
    """A number or a numeric array, finite, >= 0 (means_prior: any sign)."""
    if isinstance(value, bool) or isinstance(value, str):
        raise TypeError(f"{name}: found {value!r}; expected a number or an array of numbers")
    a = np.asarray(value)
    if a.dtype.kind not in "iuf" or a.ndim > 2:
        raise ValueError(f"{name}: found {value!r}; expected a number or an array of shape "
                         "(n_components,) or (n_components, n_features)")
    c = a.astype(np.float64)
    ok = np.isfinite(c) if name == "means_prior" else np.isfinite(c) & (c >= 0.0)
    bad = np.argwhere(~ok.reshape(c.shape or (1,)))
    if bad.size:
        index = tuple(int(i) for i in bad[0]) if c.ndim else ()
        shown = f"[{', '.join(map(str, index))}]" if index else ""
        need = "finite numbers" if name == "means_prior" else "finite numbers >= 0"
        raise ValueError(f"{name}{shown}: found {float(c[index])!r}; expected {need}")
    return value


def _array(value, name, k, d):
    a = np.asarray(value, dtype=np.float64)
    if a.ndim == 1 and a.shape[0] == k:
        a = a.reshape(k, 1)  # one per state
    try:
        b = np.broadcast_to(a, (k, d))
    except ValueError:
        raise ValueError(f"{name}: found shape {_checks.shape_text(a.shape)}; expected a number "
                         f"or shape ({k},) or ({k}, {d}) for n_components = {k} and "
                         f"{d} feature(s)") from None
    return np.ascontiguousarray(b, dtype=np.float64)


def arrays(model, k):
    """{field: K x d array} of the model's priors, or {} for none (every
    value 0): the fields of orvanet_fit_options that a fit sets, d the
    features of the data being fitted (or of the fitted model)."""
    names = [n for n in NAMES if n in model._params]
    given = [n for n in names if np.any(np.asarray(getattr(model, n)) != 0.0)]
    if not given:
        return {}
    if getattr(model, "covariance_type", "diag") not in ("diag", "spherical"):
        raise ValueError(f"{', '.join(given)}: covariance_type {model.covariance_type!r} takes "
                         "no emission prior; the priors are those of covariance_type 'diag' "
                         "and 'spherical'")
    d = model._fit_dim if getattr(model, "_fit_dim", None) is not None else model._dim()
    return {n: _array(getattr(model, n), n, k, d) for n in names}


def fill(options, priors):
    """Sets the emission priors' fields of a CFitOptions (None for the others)."""
    for name in NAMES:
        a = priors.get(name)
        setattr(options, name, None if a is None else a.ctypes.data_as(c_double_p))
    return options


def refuse(model, what):
    """ValueError when ``model`` has an emission prior and ``what`` (a fit
    with exog, say) takes none."""
    given = [n for n in NAMES if n in model._params and np.any(np.asarray(getattr(model, n)) != 0.0)]
    if given:
        raise ValueError(f"{', '.join(given)}: {what} takes no emission prior (leave them 0)")
