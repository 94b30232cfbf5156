"""The chain's options of the model classes, under hmmlearn's names: the
start (``start="estimate"`` or ``"stationary"``), Dirichlet priors on the
start and the transitions (``startprob_prior``, ``transmat_prior``, the
concentration parameters, 1 for none), a sticky prior (``stickiness``,
extra weight on transmat_'s diagonal), and which parameters a fit updates
(``params``) and which it initialises from the data (``init_params``), as
hmmlearn's letter strings: "s" startprob_, "t" transmat_, and the
family's: "m" means_ and "c" covars_ (Gaussian), "l" lambdas_ (Poisson),
"e" emissionprob_ (categorical and Bernoulli), "m" means_ and "d"
dispersions_ (negative binomial), "a" shapes_ and "r" rates_ (gamma), "w"
weights_ with "m" and "c" (Gaussian mixtures). The library fits a family's emission
parameters as one group, so its letters go together.

Contents: NAMES, defaults, check_param, n_free (the free parameters, for
aic and bic), stationary, with_start,
FitOptions (the chain's fields of orvanet_fit_options for a fit of a
model, with the emission priors of _emission_prior.py, and the arrays
they point to), start_model (the model given to
orvanet_fit: the groups missing from init_params taken from the model's
attributes), raise_error (the fit's errors that concern these options),
mstep_options and fit_in_pieces (orvanet_fit's loop with these options,
in pieces, for a fit whose E-steps run on a Dask cluster).

The numbers are all the library's (orvanet_stationary, orvanet_fit with
these options), so a fit is the same bits from Python, R and C.
"""
import ctypes

import numpy as np

from . import _checks, _em, _emission_prior
from ._library import CFitOptions, c_double_p, models_library

START_ESTIMATE, START_STATIONARY = 0, 1
PARAM_INIT, PARAM_PI, PARAM_EMISSION = 1, 2, 4
ERR_STATIONARY = 12
STARTS = {"estimate": START_ESTIMATE, "stationary": START_STATIONARY}
# The emission letters of each family, hmmlearn's.
EMISSION_LETTERS = {_em.GAUSSIAN: "mc", _em.POISSON: "l", _em.CATEGORICAL: "e",
                    _em.NEGBIN: "md", _em.GAMMA: "ar", _em.BERNOULLI: "e",
                    # the full, tied and spherical Gaussians; the mixtures ("w" weights_)
                    20: "mc", 21: "mc", 22: "mc", 23: "mcw", 24: "mcw"}
NAMES = ("start", "startprob_prior", "transmat_prior", "stickiness", "params", "init_params")


def letters(family):
    """Every letter of a family's parameters: "st" and its emission letters."""
    return "st" + EMISSION_LETTERS[family]


def defaults(family):
    """The chain's hyper-parameters as a fresh class has them."""
    every = letters(family)
    return dict(start="estimate", startprob_prior=1.0, transmat_prior=1.0, stickiness=0.0,
                params=every, init_params=every)


def _prior(value, name, ndim):
    """A scalar or an array (K, or K x K) of concentrations, each finite and > 0."""
    if isinstance(value, bool):
        raise TypeError(f"{name}: found {value!r}; expected a number > 0 or an array of them")
    a = np.asarray(value, dtype=object if isinstance(value, str) else None)
    if a.dtype.kind not in "iuf" or a.ndim not in (0, ndim):
        shape = "(n_components,)" if ndim == 1 else "(n_components, n_components)"
        raise ValueError(f"{name}: found {value!r}; expected a number > 0 or an array of shape "
                         f"{shape} of them (Dirichlet concentrations, 1 for no prior)")
    c = a.astype(np.float64)
    bad = np.argwhere(~((c > 0.0) & (c < np.inf)).reshape(c.shape or (1,)))
    if bad.size:
        index = tuple(int(i) for i in bad[0]) if c.ndim else ()
        shown = f"[{', '.join(map(str, index))}]" if index else ""
        raise ValueError(f"{name}{shown}: found {float(c[index])!r}; expected finite "
                         "concentrations > 0 (1 for no prior)")
    return value


def check_param(model, name, value):
    """Checks one of the chain's hyper-parameters of ``model``; returns it."""
    if name == "start":
        if not isinstance(value, str) or value not in STARTS:
            raise ValueError(f"start: found {value!r}; expected 'estimate' (startprob_ a "
                             "parameter of its own) or 'stationary' (startprob_ the stationary "
                             "distribution of transmat_)")
    elif name == "startprob_prior":
        _prior(value, name, 1)
    elif name == "transmat_prior":
        _prior(value, name, 2)
    elif name == "stickiness":
        if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
                or not 0.0 <= float(value) < np.inf:
            raise ValueError(f"stickiness: found {value!r}; expected a finite number >= 0 (the "
                             "extra Dirichlet weight on transmat_'s diagonal)")
    elif name in ("params", "init_params"):
        every = letters(model._family)
        if not isinstance(value, str):
            raise TypeError(f"{name}: found {value!r}; expected a string of the letters "
                            f"{every!r}")
        odd = [c for c in value if c not in every]
        if odd:
            raise ValueError(f"{name}: found {value!r}; the letter {odd[0]!r} is none of "
                             f"{every!r} ({_letter_text(model._family)})")
        emission = EMISSION_LETTERS[model._family]
        have = [c for c in emission if c in value]
        if have and len(have) != len(emission):
            raise ValueError(f"{name}: found {value!r}; the emission letters {emission!r} go "
                             "together (the library fits, keeps or starts a family's emission "
                             "parameters as one group)")
    return value


def _letter_text(family):
    names = {"s": "startprob_", "t": "transmat_", "m": "means_", "c": "covars_",
             "l": "lambdas_", "e": "emissionprob_"}
    return ", ".join(f"{c!r} {names[c]}" for c in letters(family))


def _groups(family, text):
    """The library's ORVANET_PARAM_... bits of the letters in ``text``."""
    bits = 0
    if "s" in text:
        bits |= PARAM_INIT
    if "t" in text:
        bits |= PARAM_PI
    if any(c in text for c in EMISSION_LETTERS[family]):
        bits |= PARAM_EMISSION
    return bits


def n_free(model, init, pi, emission):
    """The free parameters of a fit of ``model``, from the counts of each
    group: startprob_ is not free under start="stationary", and no group
    left out of ``params`` is."""
    n = 0
    if model.start != "stationary" and "s" in model.params:
        n += init
    if "t" in model.params:
        n += pi
    if any(c in model.params for c in EMISSION_LETTERS[model._family]):
        n += emission
    return n


def stationary(pi):
    """The stationary distribution of the transition matrix ``pi``
    (orvanet_stationary); ValueError naming transmat_ when it has none that
    is unique (more than one closed class)."""
    p = np.ascontiguousarray(pi, dtype=np.float64)
    k = p.shape[0]
    out = np.empty(k)
    status = models_library().orvanet_stationary(k, p.ctypes.data_as(c_double_p),
                                                  out.ctypes.data_as(c_double_p))
    if status == ERR_STATIONARY:
        raise ValueError("transmat_: has no unique stationary distribution (its chain has more "
                         "than one closed class of states), which start='stationary' needs")
    if status != 0:
        raise ValueError("transmat_: is not a transition matrix (each row non-negative and "
                         "summing to 1), which start='stationary' needs")
    return out


def with_start(model, m):
    """The library's model ``m`` of the estimator ``model``, its init the
    stationary distribution of its pi under start='stationary'."""
    if model.start == "stationary":
        m.init = stationary(m.pi)
    return m


class FitOptions:
    """The chain's fields of orvanet_fit_options for a fit of ``model``
    with K states, and the arrays that they point to (kept alive here)."""

    def __init__(self, model, k):
        family = model._family
        every = _groups(family, letters(family))
        self.start = STARTS[model.start]
        self.fixed = every & ~_groups(family, model.params)
        self.given = every & ~_groups(family, model.init_params)
        self.init_prior = self._array(model.startprob_prior, (k,), "startprob_prior")
        self.pi_prior = self._array(model.transmat_prior, (k, k), "transmat_prior")
        self.stickiness = float(model.stickiness)
        # The emission priors (_emission_prior.py), {} for none.
        self.emission = _emission_prior.arrays(model, k)

    @staticmethod
    def _array(value, shape, name):
        a = np.asarray(value, dtype=np.float64)
        if a.ndim and a.shape != shape:
            raise ValueError(f"{name}: found shape {_checks.shape_text(a.shape)}; expected a "
                             f"number or shape {_checks.shape_text(shape)}")
        a = np.ascontiguousarray(np.broadcast_to(a, shape), dtype=np.float64)
        return None if np.all(a == 1.0) else a  # all ones: no prior, the plain bits

    @property
    def priors(self):
        """Whether the fit is MAP: its history is then the log-posterior."""
        return self.init_prior is not None or self.pi_prior is not None or \
            bool(self.stickiness) or bool(self.emission)

    @property
    def keeps_labels(self):
        """Whether the fit keeps the states' numbers (no relabelling)."""
        return bool(self.fixed or self.given or self.emission)

    @property
    def active(self):
        return bool(self.start or self.fixed or self.given or self.init_prior is not None or
                    self.pi_prior is not None or self.stickiness or self.emission)

    def fill(self, options):
        """Sets the chain's fields of a CFitOptions."""
        options.start, options.fixed, options.given = self.start, self.fixed, self.given
        for field, a in (("init_prior", self.init_prior), ("pi_prior", self.pi_prior)):
            setattr(options, field, None if a is None else a.ctypes.data_as(c_double_p))
        options.stickiness = self.stickiness
        return _emission_prior.fill(options, self.emission)


def start_model(model, k, dim, given):
    """The _em.Model given to orvanet_fit: zeros, with the groups of
    ``given`` (ORVANET_PARAM_... bits) from the model's attributes, which
    must then be set and fit K states and the data's dimension."""
    out = _em.Model(model._family, k, dim)
    if not given:
        return out
    need = []
    if given & PARAM_INIT and model.start != "stationary":
        need.append("startprob_")
    if given & PARAM_PI:
        need.append("transmat_")
    if given & PARAM_EMISSION:
        need.extend(model._emission)
    missing = [name for name in need if model._values.get(name) is None]
    if missing:
        raise ValueError(f"{', '.join(missing)}: not set; init_params={model.init_params!r} "
                         "leaves them to you (a warm start): set them before fit, or add their "
                         "letters to init_params")
    if "startprob_" in need:
        init = model._values["startprob_"]
        if init.shape != (k,):
            raise ValueError(f"startprob_: found shape {_checks.shape_text(init.shape)}; "
                             f"expected ({k},) for n_components = {k}")
        out.init[:] = init
    if "transmat_" in need:
        pi = model._values["transmat_"]
        if pi.shape != (k, k):
            raise ValueError(f"transmat_: found shape {_checks.shape_text(pi.shape)}; expected "
                             f"({k}, {k}) for n_components = {k}")
        out.pi[:] = pi
    if given & PARAM_EMISSION:
        source = f"n_components = {k}"
        model._check_shapes(k, source)
        flat = np.asarray(model._flat_params(), dtype=np.float64).reshape(-1)
        if flat.size != out.params.size:
            raise ValueError(f"{', '.join(model._emission)}: found {flat.size} values in all; "
                             f"expected {out.params.size} for {source} and the data's "
                             f"{dim} feature(s)")
        out.params[:] = flat
    return out


def raise_error(exc, options):
    """Raises the ValueError for a fit's failure that concerns the chain's
    options (a pi without a unique stationary distribution, given
    parameters that make no usable model); returns for the others."""
    if exc.status == ERR_STATIONARY:
        raise ValueError("transmat_: has no unique stationary distribution (its chain has more "
                         "than one closed class of states), which start='stationary' needs")
    if exc.status == _emission_prior.ERR_EMISSION_PRIOR:
        raise ValueError("the emission priors are not ones this model takes (GaussianHMM's "
                         "means_prior, means_weight, covars_prior, covars_weight with "
                         "covariance_type 'diag' or 'spherical'; PoissonHMM's lambdas_prior, "
                         "lambdas_weight)")
    if exc.status == 1 and options.given:
        raise ValueError("the parameters that init_params leaves to you (taken as given) do "
                         "not make a usable model: startprob_ and transmat_ finite and "
                         "non-negative, the emission parameters in their ranges")



# --- orvanet_fit's loop in pieces, with the chain's options ---------------

def _c_options(chain):
    """A CFitOptions holding the chain's fields of ``chain`` (the others
    zero: orvanet_mstep_options and orvanet_log_prior read only these)."""
    return chain.fill(CFitOptions())


def mstep_options(model, stats, var_floor, centre, chain):
    """orvanet_mstep_options: the M-step with the chain's options (a new Model)."""
    out = model.copy()
    s = np.ascontiguousarray(stats, dtype=np.float64)
    about = None if centre is None or model.family != _em.GAUSSIAN else \
        np.ascontiguousarray(centre, dtype=np.float64).reshape(-1)
    floors = _em._floors(model, var_floor)
    options = _c_options(chain)
    c_in, c_out = model.c(), out.c()
    status = models_library().orvanet_mstep_options(
        ctypes.byref(c_in), s.ctypes.data_as(c_double_p),
        None if about is None else about.ctypes.data_as(c_double_p),
        None if floors is None else floors.ctypes.data_as(c_double_p), ctypes.byref(options),
        ctypes.byref(c_out))
    if status != 0:
        raise _em.LibraryError("orvanet_mstep_options", status, None)
    return out


def _log_prior(model, chain):
    options = _c_options(chain)
    c = model.c()
    return models_library().orvanet_log_prior(ctypes.byref(c), ctypes.byref(options))


def _stationary_init(model):
    p = np.ascontiguousarray(model.pi, dtype=np.float64)
    status = models_library().orvanet_stationary(model.K, p.ctypes.data_as(c_double_p),
                                                  model.init.ctypes.data_as(c_double_p))
    if status != 0:
        raise _em.LibraryError("orvanet_stationary", status, None)


def fit_in_pieces(family, K, dim, x, lengths, n_init, n_iter, tol, seed, var_floor, esteps,
                  chain, given):
    """_em.fit_in_pieces with the chain's options ``chain`` (a FitOptions)
    and the given groups' values in ``given`` (an _em.Model): orvanet_fit's
    loop with them, the same bits. ``esteps(model[, centre])`` returns the
    statistics of every sequence in sequence order."""
    probe = _em.Model(family, K, dim)
    a, _ = _em._observations(probe, x)
    if family == _em.GAUSSIAN:
        var_floor = _em.default_var_floor(a, dim) if var_floor < 0.0 else \
            np.full(dim, float(var_floor))
    stationary_start = chain.start == START_STATIONARY

    def summed(model, centre=None):
        acc = np.zeros(_em.stats_size(family, K, dim))
        for stats in (esteps(model) if centre is None else esteps(model, centre)):
            _em.stats_add(acc, stats)
        return acc

    def scored(model, acc):
        return acc[0] + _log_prior(model, chain) if chain.priors else acc[0]

    best = None
    for restart in range(int(n_init)):
        model = _em.init_model(family, K, dim, a, seed, restart)
        if chain.given & PARAM_INIT and not stationary_start:
            model.init[:] = given.init
        if chain.given & PARAM_PI:
            model.pi[:] = given.pi
        if chain.given & PARAM_EMISSION:
            model.params[:] = given.params
        if stationary_start:
            _stationary_init(model)
        history, iteration = [], 0
        while True:
            acc = summed(model)
            history.append(scored(model, acc))
            done = _em.fit_done(history, iteration, n_iter, tol)
            if done != 0:
                break
            centre = None
            for _ in range(_em.RECENTRE_PASSES):
                next_centre = _em.recentre(model, acc, centre, var_floor)
                if next_centre is None:
                    break
                centre = next_centre
                acc = summed(model, centre)
            model = mstep_options(model, acc, var_floor, centre, chain)
            iteration += 1
        if best is None or history[-1] > best[1][-1]:
            best = (model, np.array(history), done == 1)
    model, history, converged = best
    ordered = model
    if not chain.keeps_labels:
        ordered = _em.order_states(model)
        if stationary_start:
            _stationary_init(ordered)
    if not _em.same_model(ordered, model):
        history[-1] = scored(ordered, summed(ordered))
    return ordered, history, converged
