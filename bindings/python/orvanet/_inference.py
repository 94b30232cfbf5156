"""Standard errors of a fitted model: the covariance of its estimates from
the observed information, and a table of them in the manner of statsmodels.

Contents: Inference (the mixin of the model classes: ``standard_errors``,
``cov_``, ``bse_``, ``param_names_``, ``at_boundary_``, ``held_fixed_``,
``summary``), Summary (the printed table), remember_fit (what ``fit`` keeps
for them), param_names, covariance (the library's
orvanet_covariance_options, with the model's chain options).

The covariance is computed by the models library (orvanet_covariance): the
observed information, the negated Hessian of the exact log-likelihood at
the fitted parameters, from central differences of its exact gradient
(which the E-step gives by Fisher's identity), inverted, and carried to the
natural parameters by the delta method. It is computed lazily: ``fit``
keeps a reference to the data it was given (already converted), and the
first read of ``cov_``, ``bse_``, ``at_boundary_`` or ``summary()`` computes
the covariance (2 E-steps over the data per free parameter, in this
process on the model's ``n_jobs`` threads, also after a fit on a Dask
client) and lets the data go. ``standard_errors(X, lengths)`` computes it for the current
parameters on any data (a model built from known parameters, say). Setting
a parameter afterwards makes the stored covariance stale: reading it then
raises AttributeError until ``standard_errors`` is called again.

The parameters, in the order of ``param_names_`` and of ``cov_``'s rows:
``startprob_`` ("init[k]"), ``transmat_`` ("pi[i,j]", row-major), then
the family's: ``means_`` ("mean[k,c]") and ``covars_`` ("var[k,c]")
(GaussianHMM, diagonal covariances), ``lambdas_`` ("rate[k]"),
``emissionprob_`` ("prob[k,s]", CategoricalHMM and BernoulliHMM),
``means_`` ("mean[k]") and ``dispersions_`` ("dispersion[k]")
(NegativeBinomialHMM), ``shapes_`` ("shape[k]") and ``rates_``
("rate[k]") (GammaHMM), each row-major: the attributes flattened one after
the other; with covariance_type="spherical" each state's ``means_`` row
("mean[k,c]") then its ``covars_`` ("var[k]"), state after state. The
full and tied covariances and GMMHMM have no standard errors yet
(NotImplementedError).

A probability vector (``startprob_``, a row of ``transmat_`` or of
``emissionprob_``) with an entry below 1e-8, or with a single entry, lies on
the boundary of its space, where the information says nothing about its
spread: it is held fixed, and its entries have NaN variance and
``at_boundary_`` True (``summary()`` marks them). A fit to one sequence
usually puts ``startprob_`` there (its estimate is the first state's
smoothed probability, close to 0 or 1). A rate or a negative binomial
mean of 0, a dispersion or gamma shape at its bound (1e-8 or 1e8: the
counts show no overdispersion, say), and a Bernoulli probability within
1e-8 of 0 or 1 are held fixed alike.

The chain's options of the fit are taken into account. Under
``start="stationary"`` ``startprob_`` is the stationary distribution of
``transmat_``, not a parameter: the information is that of the
stationary-start likelihood in ``transmat_``'s rows and the emission
parameters, and ``startprob_``'s standard errors come from
``transmat_``'s by the delta method (``summary()`` marks them). The groups
that ``params`` leaves out were held fixed by the fit: they are held fixed
here too, with NaN variance and ``held_fixed_`` True. Priors
(``startprob_prior``, ``transmat_prior``, ``stickiness``) are not used: the
information is that of the likelihood, as statsmodels reports it.
"""
import ctypes
import math
import types
import warnings

import numpy as np

from . import _chain
from ._library import CFitOptions, c_double_p, c_int32_p, models_library

__all__ = ["Inference", "Summary", "remember_fit", "param_names", "covariance"]

ERR_INFORMATION = 19  # ORVANET_ERR_INFORMATION
SE_BOUNDARY = 1  # ORVANET_SE_BOUNDARY
SE_FIXED = 2  # ORVANET_SE_FIXED
SE_STATIONARY = 4  # ORVANET_SE_STATIONARY
# The 0.975 quantile of the standard normal distribution.
Z_975 = 1.959963984540054

def param_names(family, K, dim):
    """The natural parameters' names, in the library's order."""
    lib = models_library()
    q = int(lib.orvanet_natural_size(family, K, dim))
    buf = ctypes.create_string_buffer(64)
    return [buf.value.decode() for i in range(q)
            if lib.orvanet_param_name(family, K, dim, i, buf, 64) >= 0]


def covariance(model, a, lens, n_threads, with_information=False, chain=None):
    """orvanet_covariance_options for ``model`` (an _em.Model) on the data
    ``a`` (C-ordered float64) and ``lens`` (int32), with the chain's options
    of ``chain`` (a _chain.FitOptions, or None for none): ``(status, cov (q
    x q), flags (q int32: SE_BOUNDARY, SE_FIXED, SE_STATIONARY bits),
    information (p x p or None), where, failed)``."""
    lib = models_library()
    q = int(lib.orvanet_natural_size(model.family, model.K, model.dim))
    p = int(lib.orvanet_free_size(model.family, model.K, model.dim))
    if q == 0:
        raise NotImplementedError(
            f"standard errors are not computed yet for the {_family_text(model.family)} family; they "
            "are for the diagonal and spherical Gaussian, Poisson, categorical, negative binomial, "
            "gamma and Bernoulli families (and for regressions and autoregressions)")
    cov = np.empty((q, q))
    flags = np.zeros(q, dtype=np.int32)
    info = np.empty((p, p)) if with_information else None
    where, failed = ctypes.c_int64(-1), ctypes.c_int32(-1)
    c = model.c()
    options = CFitOptions() if chain is None else chain.fill(CFitOptions())
    status = lib.orvanet_covariance_options(
        ctypes.byref(c), ctypes.byref(options), lens.size, lens.ctypes.data_as(c_int32_p), a.ctypes.data_as(c_double_p),
        n_threads, cov.ctypes.data_as(c_double_p), flags.ctypes.data_as(c_int32_p),
        None if info is None else info.ctypes.data_as(c_double_p), ctypes.byref(where),
        ctypes.byref(failed))
    return status, cov, flags, info, where.value, failed.value


def _family_text(family):
    """A family's name for messages."""
    return {20: "full-covariance Gaussian", 21: "tied-covariance Gaussian",
            22: "spherical Gaussian", 23: "Gaussian mixture (diagonal)",
            24: "Gaussian mixture (full)"}.get(int(family), f"number {int(family)}")


def remember_fit(model, a, lens):
    """What ``fit`` leaves for the lazy covariance: its data (a reference to
    the converted array, dropped once the covariance is computed)."""
    model._inference = {"data": (a, lens), "values": model._values}


class Summary(str):
    """The table of :meth:`Inference.summary`: a string that shows itself
    as the table at the prompt, and prints as it."""

    def __repr__(self):
        return str(self)


def _number(v, width=10, digits=4):
    """v right-aligned in `width` characters: fixed-point with `digits`
    decimals where that fits, else in exponent form."""
    if v != v:
        return f"{'nan':>{width}}"
    text = f"{v:.{digits}f}"
    if (v != 0.0 and abs(v) < 10.0 ** -digits) or len(text) > width:
        text = f"{v:.{max(digits - 1, 1)}e}"
    return f"{text:>{width}}"


class Inference:
    """Standard errors of the model classes (mixed into them)."""

    def standard_errors(self, X, lengths=None, *, n_jobs=None):
        """Computes the covariance of the current parameters' estimates on
        ``X`` (and ``lengths``, as :meth:`fit` takes them), which ``cov_``,
        ``bse_``, ``at_boundary_`` and :meth:`summary` then report; returns
        the model. ``fit`` does this lazily on its own data, so after a fit
        there is no need to call it. The parameters should be a converged
        fit to X (a small ``tol``): the covariance is that of the maximum
        likelihood estimates, computed at the parameters as they are. When
        the observed information is not positive definite (a state that no
        observation occupies, parameters that are not at a maximum) every
        entry is NaN, with a RuntimeWarning. Errors in X are raised as
        :meth:`score` raises them."""
        n_threads = self._threads(n_jobs)
        model = self._model()
        a, lens, parts = self._sequences(X, lengths)
        # Set only once computed: a call that raises leaves the model as it was.
        self._inference = dict(self._compute(model, a, lens, n_threads, parts),
                               values=self._values)
        return self

    def _compute(self, model, a, lens, n_threads, parts=None):
        """The covariance and what goes with it, as a dict."""
        chain = _chain.FitOptions(self, model.K)
        status, cov, flags, _, where, failed = covariance(model, np.ascontiguousarray(a),
                                                          lens, n_threads, chain=chain)
        if status == ERR_INFORMATION:
            warnings.warn(f"{type(self).__name__}: the observed information is not positive "
                          f"definite (at free parameter {where}): no covariance, every entry "
                          "is NaN; a state may be empty, or the parameters not at a maximum "
                          "of the likelihood", RuntimeWarning, stacklevel=4)
        elif status == _chain.ERR_STATIONARY:
            raise ValueError("transmat_: has no unique stationary distribution (its chain has "
                             "more than one closed class of states), which start='stationary' "
                             "needs")
        elif status != 0:
            if parts is None:
                starts = np.concatenate(([0], np.cumsum(lens, dtype=np.int64)))
                parts = [(int(starts[s]), a[starts[s]:starts[s + 1]], None)
                         for s in range(lens.size)]
            self._raise_many(status, where, failed, parts)
        return dict(cov=cov, boundary=(flags & SE_BOUNDARY) != 0, fixed=(flags & SE_FIXED) != 0,
                    stationary=(flags & SE_STATIONARY) != 0, names=param_names(model.family, model.K, model.dim),
                    n_obs=int(a.shape[0]), n_seq=int(lens.size))

    def _inferred(self, what):
        state = getattr(self, "_inference", None)
        if state is None:
            raise AttributeError(f"{type(self).__name__} has no {what} before fit(X) or "
                                 "standard_errors(X)")
        if state["values"] is not self._values:
            raise AttributeError(f"{type(self).__name__}: {what}: the parameters were set after "
                                 "the covariance was computed; call standard_errors(X)")
        if "cov" not in state:
            a, lens = state["data"]
            state = dict(self._compute(self._model(), a, lens, self._threads(None)),
                         values=state["values"])  # the data let go
            self._inference = state
        return state

    @property
    def param_names_(self):
        """The names of the parameters, in the order of ``cov_``: "init[k]"
        (startprob_), "pi[i,j]" (transmat_), then the family's: "mean[k,c]"
        and "var[k,c]" (means_, covars_), "rate[k]" (lambdas_), "prob[k,s]"
        (emissionprob_), "mean[k]" and "dispersion[k]" (means_,
        dispersions_), or "shape[k]" and "rate[k]" (shapes_, rates_)."""
        try:
            model = self._model()
        except ValueError as exc:  # no parameters yet: hasattr() says False
            raise AttributeError(str(exc)) from None
        return param_names(model.family, model.K, model.dim)

    @property
    def cov_(self):
        """The covariance matrix of the estimates, in the order of
        ``param_names_`` (NaN in the rows and columns of the parameters at
        the boundary)."""
        return self._inferred("cov_")["cov"].copy()

    @property
    def at_boundary_(self):
        """Per parameter (order of ``param_names_``): whether it lies on the
        boundary (its probability vector has an entry below 1e-8), and so
        has no standard error."""
        return self._inferred("at_boundary_")["boundary"].copy()

    @property
    def held_fixed_(self):
        """Per parameter (order of ``param_names_``): whether the fit held
        it fixed (its group is left out of ``params``, or, under
        ``start="stationary"``, ``startprob_`` follows a fixed
        ``transmat_``), and so has no standard error."""
        return self._inferred("held_fixed_")["fixed"].copy()

    @property
    def bse_(self):
        """The standard errors, a dict from each fitted attribute's name
        ("startprob_", "transmat_", and the family's: "means_" and
        "covars_", "lambdas_", "emissionprob_", "means_" and
        "dispersions_", or "shapes_" and "rates_") to an array of that
        attribute's shape (NaN at the boundary)."""
        se = np.sqrt(np.diag(self._inferred("bse_")["cov"]))
        k = self._values["startprob_"].shape[0]
        out = {"startprob_": se[:k], "transmat_": se[k:k + k * k].reshape(k, k)}
        # The family's parameters are in the library's layout (a spherical
        # Gaussian's rows interleave means and variances): the model's own
        # reading of that layout gives each attribute's.
        model = self._model()
        layout = types.SimpleNamespace(K=model.K, dim=model.dim, params=se[k + k * k:])
        out.update((name, v) for name, v in self._params_of(layout).items()
                   if not name.startswith("_"))
        return out

    def _estimates(self):
        return np.concatenate([self._values["startprob_"].reshape(-1),
                               self._values["transmat_"].reshape(-1),
                               np.asarray(self._flat_params()).reshape(-1)])

    def summary(self):
        """A table of each parameter's estimate, standard error, z (the
        estimate over its standard error), two-sided p-value of z under the
        standard normal, and 95 % interval (estimate +- 1.96 standard
        errors), as statsmodels prints them; parameters at the boundary are
        marked and have NaN. Returns a :class:`Summary` (a str): print it."""
        state = self._inferred("summary()")
        est = self._estimates()
        se = np.sqrt(np.diag(state["cov"]))
        names, boundary, fixed = state["names"], state["boundary"], state["fixed"]
        stationary = state["stationary"]
        width = max(12, max(len(n) for n in names) + 2)
        head = (f"{'':<{width}}{'coef':>10} {'std err':>10} {'z':>8} {'P>|z|':>7} "
                f"{'[0.025':>10} {'0.975]':>10}")
        rule = "=" * len(head)
        title = f"{type(self).__name__} standard errors"
        lines = [title.center(len(head)).rstrip(), rule]
        k = self._values["startprob_"].shape[0]
        loglik = getattr(self, "loglik_", None)
        facts = [f"States: {k}", f"Observations: {state['n_obs']}",
                 f"Sequences: {state['n_seq']}"]
        if loglik is not None:
            facts.append(f"Log-likelihood: {loglik:.4f}")
        lines.append("   ".join(facts))
        lines += [rule, head, "-" * len(head)]
        for name, e, s, b, f, st in zip(names, est, se, boundary, fixed, stationary):
            z = e / s if s > 0 else float("nan")
            p = math.erfc(abs(z) / math.sqrt(2.0)) if z == z else float("nan")
            mark = ("*" if b else "") + ("#" if f else "") + ("~" if st and not f else "")
            lines.append(f"{name + mark:<{width}}{_number(e)} {_number(s)} "
                         f"{_number(z, 8, 3)} {(f'{p:.3f}' if p == p else 'nan'):>7} "
                         f"{_number(e - Z_975 * s)} {_number(e + Z_975 * s)}")
        lines.append(rule)
        if boundary.any():
            lines.append("* on the boundary (a probability of 0 or 1 in its vector): held "
                         "fixed, no standard error")
        if fixed.any():
            lines.append("# held fixed by the fit (left out of params): no standard error")
        if (stationary & ~fixed).any():
            lines.append("~ start='stationary': the stationary distribution of transmat_, its "
                         "standard errors by the delta method")
        if np.isnan(se[~(boundary | fixed)]).any():
            lines.append("The observed information is not positive definite: no covariance.")
        return Summary("\n".join(lines))
