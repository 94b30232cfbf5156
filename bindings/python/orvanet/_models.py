"""The model classes: hidden Markov chains that fit, decode, smooth, score and
simulate, with Gaussian, Poisson or categorical emissions, under the names
and conventions of hmmlearn and scikit-learn.

Contents: GaussianHMM, PoissonHMM, CategoricalHMM, and _HMM (what they
share: fit, score, score_samples, predict, predict_proba, decode, sample,
aic, bic, smooth, emission_likelihoods, pseudo_residuals; the parameters
startprob_ and transmat_; the deprecated names of the first release; and,
from _inference, the standard errors: cov_, bse_, param_names_, summary).
With ``exog`` or ``exog_tvtp`` (Gaussian and Poisson), fit, score, predict
and predict_proba hand over to _regression (Markov-switching regression,
covariate-driven transitions); transition_matrices gives each step's
matrix.

Every number is computed by the models library: ``fit`` is one call of
orvanet_fit (with a progress callback that also stops it on Ctrl-C, see
_monitor; with a Dask client, the same loop with the E-steps on the
workers: orvanet_estep_many there, the sums and M-steps here), ``smooth``,
``score_samples`` and ``predict_proba`` one call of orvanet_smooth_many
(its emission likelihoods scaled row by row, then its smoothing; monitored,
so that Ctrl-C stops it), ``decode`` one of orvanet_viterbi_many (Viterbi in
log space, monitored too), ``score`` one of orvanet_estep_many_threads,
``sample`` its seeded generator. The calls over many sequences run them on
``n_jobs`` threads of the library (scikit-learn's meaning: None or 1 the
calling thread, -1 every core), with the interpreter lock released for the
whole call; every thread count gives the same bits. So a fit, a path or a
sample is the same bits from C, Python and R for the same data, seed (an
integer ``random_state``) and options.

Data: ``X`` of shape (n_samples, n_features), several sequences laid end to
end with ``lengths`` giving theirs, or a list of arrays, one per sequence.
A 1-D ``X`` is one feature. NaN marks a missing value (a gap): it carries no
information, the chain runs through it (a Gaussian row with some features
missing uses the observed ones), every method takes it; a sequence with no
observed value, and for a fit a feature with none, are refused by name;
an infinite value stays an error. Parameters are set by ``fit``, or by the user
(``model.startprob_ = ...``), each checked when set and all checked
together when used.
"""
import ctypes
import math
import numbers

import numpy as np

from . import _chain, _checks, _covariance, _distributed, _em, _estimator, _inference, _monitor, \
    _emission_prior, _regression, _residuals
from ._api import ERR_ALL_MISSING, ERR_ARGUMENT, ERR_DATA, ERR_DIM_MISSING, ERR_RANGE, \
    ERR_ZERO_NORMALISER, SmoothResult, status_error
from ._checks import ZeroNormaliserError
from ._estimator import deprecated, renamed
from ._library import c_double_p, c_int32_p, models_library

__all__ = ["GaussianHMM", "PoissonHMM", "CategoricalHMM"]

ALGORITHMS = ("viterbi", "map")
# The most doubles of per-sequence statistics that score holds at a time.
_SCORE_DOUBLES = 1 << 22
COVARIANCE_TYPES = _covariance.COVARIANCE_TYPES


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
    return value


def _finite_array(value, name, ndim, expected, positive=False, nonneg=False):
    a = _checks.numeric(value, name, ndim, expected)
    c = _checks.owned(a, name, negative_ok=not (positive or nonneg))
    if positive and c.size and not c.min() > 0.0:
        index = tuple(int(i) for i in np.argwhere(~(c > 0.0))[0])
        raise ValueError(f"{name}[{', '.join(map(str, index))}]: found {float(c[index])!r}; "
                         "expected positive values")
    return a, c.copy()


def _parameter(name, old=None):
    """A fitted (or user-set) parameter: read as it is held, set through the
    class's ``_check_<name>`` (which returns the float64 array to hold)."""
    def get(self):
        return self._values.get(name)

    def put(self, value):
        values = dict(self._values)  # a new dict: a failed fit puts the old one back
        values[name] = None if value is None else getattr(self, "_check_" + name)(value, 3)
        self._values = values

    return property(get, put, doc=f"The parameter {name} (None until fit or set).")


def _alias(old, new):
    """A deprecated attribute name, read and set as ``new`` with a warning."""
    def get(self):
        deprecated(old, new, 2)
        return getattr(self, new)

    def put(self, value):
        deprecated(old, new, 2)
        setattr(self, new, value)

    return property(get, put, doc=f"Deprecated: use {new}.")


def _is_default(value, default):
    """Whether a hyper-parameter holds its default (a string, or a number or
    an array equal to the default number everywhere)."""
    if isinstance(default, str) or isinstance(value, str):
        return value == default
    return bool(np.all(np.asarray(value, dtype=np.float64) == default))


class _HMM(_regression.RegressionInference, _inference.Inference, _estimator.Estimator):
    """What the three families share. Subclasses set ``_family``,
    ``_emission`` (the names of their parameters), ``_params``,
    ``_defaults``, ``_old_params`` (the constructor's known parameters of
    the first release, old name to attribute) and implement ``_dim``,
    ``_flat_params``, ``_set_params``, ``_check_shapes``, ``_data``,
    ``_data_message``, ``_sample_shape`` and ``_n_emission_parameters``."""

    _family = None
    _emission = ()
    _old_params = {}
    _renamed_params = {"n_states": "n_components", "seed": "random_state"}

    startprob_ = _parameter("startprob_")
    transmat_ = _parameter("transmat_")
    init_ = _alias("init_", "startprob_")
    pi_ = _alias("pi_", "transmat_")
    n_states = _alias("n_states", "n_components")
    seed = _alias("seed", "random_state")

    def _start(self, values, old):
        """The constructor's work: ``values`` the hyper-parameters by name,
        ``old`` the keywords of the first release (renamed ones, and known
        parameters), each taken with a DeprecationWarning."""
        self._values = {}
        self._inference = None
        self.loglik_ = self.loglik_history_ = self.converged_ = self.n_iter_ = None
        self.n_missing_ = None
        self.coef_ = self.tvtp_coef_ = None
        known = {}
        for name in list(old):
            if name in self._renamed_params:
                new = self._renamed_params[name]
                if values[new] is not self._defaults[new]:
                    raise TypeError(f"{type(self).__name__}(): {name} and {new} both given; "
                                    f"{name} is the deprecated name of {new}")
                deprecated(f"{name}=", f"{new}=", 3)
                values[new] = old.pop(name)
            elif name in self._old_params:
                known[name] = old.pop(name)
        if old:
            raise TypeError(f"{type(self).__name__}() got an unexpected keyword argument "
                            f"{next(iter(old))!r}")
        for name in self._params:
            setattr(self, name, self._check_param(name, values[name]))
        if known:
            self._take_old_params(known)

    def _take_old_params(self, given):
        """Known parameters given to the constructor, as the first release
        took them: all or none; each sets its attribute."""
        names = list(self._old_params)
        missing = [name for name in names if given.get(name) is None]
        if missing and len(missing) != len(names):
            present = [name for name in names if name not in missing]
            raise ValueError(f"{', '.join(missing)}: not given; a model built from known "
                             f"parameters needs all of {', '.join(names)} (found only "
                             f"{', '.join(present)})")
        for name in names:
            if name in given:
                deprecated(f"{type(self).__name__}({name}=...)",
                           f"the attribute {self._old_params[name]} (set after construction)", 4)
        values = {}
        for name in names:
            if given.get(name) is not None:
                values[self._old_params[name]] = getattr(
                    self, "_check_" + self._old_params[name])(given[name], 5)
        self._values = values
        self._model()  # the parameters agree with one another and with the options
        if self.n_components is None:
            self.n_components = int(values["startprob_"].shape[0])

    # --- hyper-parameters -------------------------------------------------

    def _check_param(self, name, value):
        if name == "n_components":
            _checks.integer_option(value, name, 1, none_ok=True)
        elif name == "n_init":
            _checks.integer_option(value, name, 1)
        elif name == "n_iter":
            _checks.integer_option(value, name, 0)
        elif name == "tol":
            _number(value, name, "a finite number >= 0", lambda v: 0.0 <= v < np.inf)
        elif name == "random_state":
            _estimator.check_random_state(value)
        elif name == "algorithm":
            _check_algorithm(value)
        elif name == "n_jobs":
            _checks.check_n_jobs(value)
        elif name in _chain.NAMES:
            _chain.check_param(self, name, value)
        elif name in _emission_prior.NAMES:
            _emission_prior.check_param(name, value)
        elif name == "switching":
            _regression.check_switching(value)
        elif name == "switching_variance":
            if not isinstance(value, (bool, np.bool_)):
                raise ValueError(f"switching_variance: found {value!r}; expected True or False")
        return value

    def _threads(self, n_jobs):
        """The library's thread count for a call's ``n_jobs`` (None: the
        model's own, whose None is 1)."""
        if n_jobs is None:
            return _checks.threads_of(self.n_jobs)
        return _checks.threads_of(n_jobs)

    # --- parameters -------------------------------------------------------

    def _check_startprob_(self, value, stacklevel):
        _, init = _finite_array(value, "startprob_", 1, "a 1-D array of n_components entries",
                                nonneg=True)
        if init.size < 1:
            raise ValueError("startprob_: found 0 entries; expected n_components >= 1")
        if init.size > _checks.INT32_MAX:
            raise ValueError(f"startprob_: found K = {init.size} states; expected at most "
                             f"{_checks.INT32_MAX}")
        _checks.warn_sums(init, _checks.sum_tolerance(np.asarray(value).dtype, init.size),
                          np.ones((0, 1)), 1.0, stacklevel=stacklevel)
        return init

    def _check_transmat_(self, value, stacklevel):
        a, pi = _finite_array(value, "transmat_", 2, "a 2-D array of shape (n_components, "
                              "n_components)", nonneg=True)
        if pi.shape[0] != pi.shape[1]:
            raise ValueError(f"transmat_: found shape {_checks.shape_text(pi.shape)}; expected "
                             "a square matrix (n_components, n_components)")
        _checks.warn_sums(None, None, pi, _checks.sum_tolerance(a.dtype, pi.shape[0]),
                          stacklevel=stacklevel, name="transmat_")
        return pi

    def _model(self):
        """The library's model over the current parameters, checked together."""
        names = ("startprob_", "transmat_") + self._emission
        missing = [name for name in names if self._values.get(name) is None]
        if len(missing) == len(names):
            raise ValueError(f"{type(self).__name__}: the model has no parameters yet; call "
                             f"fit(X) first, or set {', '.join(names)}")
        if missing:
            raise ValueError(f"{', '.join(missing)}: not set; a model from known parameters "
                             f"needs all of {', '.join(names)}")
        init, pi = self._values["startprob_"], self._values["transmat_"]
        k = init.shape[0]
        source = f"startprob_, which has K = {k} states"
        if self.n_components is not None and self.n_components != k:
            raise ValueError(f"n_components: found {self.n_components}, which disagrees with "
                             f"{source}")
        if pi.shape != (k, k):
            raise ValueError(f"transmat_: found shape {_checks.shape_text(pi.shape)}, which "
                             f"disagrees with {source}; expected shape ({k}, {k})")
        self._check_shapes(k, source)
        return _chain.with_start(self, _em.Model(self._family, k, self._dim(), init, pi,
                                                 self._flat_params()))

    def _set_model(self, model):
        values = {"startprob_": model.init.copy(), "transmat_": model.pi.copy()}
        values.update(self._params_of(model))
        self._values = values

    @property
    def n_features_in_(self):
        """The number of features of X (columns): the Gaussian's dimensions,
        1 for counts and symbols."""
        if any(self._values.get(name) is None for name in self._emission):
            raise AttributeError(f"{type(self).__name__} has no n_features_in_ before it is "
                                 "fitted or its parameters are set")
        return self._features()

    # --- data -------------------------------------------------------------

    def _join(self, X, lengths):
        """X and lengths, with a list of sequences (arrays) joined end to end."""
        if not (isinstance(X, (list, tuple)) and X and
                all(isinstance(s, np.ndarray) for s in X)):
            return X, lengths
        if lengths is not None:
            raise ValueError("lengths: given with X a list of sequences; give the sequences "
                             "as a list, or X end to end with lengths, not both")
        parts = []
        for s, seq in enumerate(X):
            a = _checks.numeric(seq, f"X[{s}]", (1, 2), "a sequence: a 1-D array, or a 2-D "
                                "array of shape (n_samples, n_features)")
            if a.shape[0] < 1:
                raise ValueError(f"X[{s}]: found an empty sequence; expected at least one "
                                 "observation")
            parts.append(a)
        if any(a.ndim == 2 for a in parts):
            parts = [a.reshape(a.shape[0], -1) for a in parts]
            for s, a in enumerate(parts):
                if a.shape[1] != parts[0].shape[1]:
                    raise ValueError(f"X[{s}]: found {a.shape[1]} features; X[0] has "
                                     f"{parts[0].shape[1]}")
        return np.concatenate(parts), [a.shape[0] for a in parts]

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
                             f"of observations in X, {n}")
        return np.ascontiguousarray(a, dtype=np.int32)

    def _raise(self, status, t, a, offset=0, sequence=None, fitting=False):
        """Raises the exception for a status of the library at observation t
        of ``a``, a part of the caller's data ``X`` that starts at observation
        ``offset``; ``sequence`` is (s, start, stop) when the caller gave
        lengths, ``fitting`` says that the model is a fit's iterate."""
        if status == ERR_ALL_MISSING:  # t is the sequence
            raise self._all_missing_error(sequence)
        if status == ERR_DIM_MISSING:  # t is the dimension
            raise self._dim_missing_error(a, t)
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
                               "parameters (startprob_, transmat_ and the family's parameters "
                               "must be finite, non-negative, with variances of at least the "
                               "smallest normal double)")
        else:
            error = status_error(status, shown, "X", row_text=f"X[{shown}]")
        if sequence is not None and status != ERR_RANGE and error.args:
            s, start, stop = sequence
            error.args = (f"{error.args[0]} (in sequence {s}, X[{start}:{stop}])",) + \
                error.args[1:]
        raise error

    def _value_text(self, a, t):
        row = np.atleast_1d(a[t])
        return repr(float(row[0])) if row.size == 1 else repr(row.tolist())

    def _impossible_message(self, a, t, shown, sequence, fitting):
        """Observation t of ``a`` (X[shown]) has likelihood zero under every
        state that the chain can be in there."""
        where = f"X[{shown}]"
        if sequence is not None:
            s, start, stop = sequence
            where += f" (observation {t} of sequence {s}, X[{start}:{stop}])"
        if t == 0:
            states = "every state that startprob_ allows"
        else:
            states = ("every state that the chain can be in there (those that transmat_ "
                      "reaches from the states possible at the observation before)")
        model = "the model that the fit had reached" if fitting else "this model"
        return (f"{where}: found {self._value_text(a, t)}, which is impossible or too "
                f"unlikely under {states}: its likelihood is zero in double precision under "
                f"each of them (or negligible beside that of a state the chain cannot be in "
                f"there), so the observations cannot come from {model}; check X[{shown}] and "
                f"the model's parameters")

    def _range_message(self, a, q):
        return ("X: the data's spread is outside what a double holds for a start of the fit "
                "(the mean of the observations is not finite); rescale X")

    def _sequences(self, X, lengths, fitting=False):
        """The data, the lengths and the sequences: (offset, observations,
        (s, start, stop) or None when no lengths were given)."""
        X, lengths = self._join(X, lengths)
        a = self._data(X, fitting)
        lens = self._lengths(lengths, a.shape[0])
        self._check_gaps(a, lens, lengths is not None, fitting)
        starts = np.concatenate(([0], np.cumsum(lens, dtype=np.int64)))
        parts = []
        for s in range(lens.size):
            start, stop = int(starts[s]), int(starts[s + 1])
            parts.append((start, a[start:stop], None if lengths is None else (s, start, stop)))
        return a, lens, parts

    def _all_missing_error(self, sequence):
        """The error for a sequence with no observed value: ``sequence`` is
        (s, start, stop), or None when X is one sequence."""
        if sequence is None:
            return ValueError("X: every observation is missing (NaN); expected at least one "
                              "observed value")
        s, start, stop = sequence
        return ValueError(f"sequence {s} (X[{start}:{stop}]): every observation is missing "
                          "(NaN); expected at least one observed value in each sequence")

    def _dim_missing_error(self, a, q):
        name = "X" if a.ndim == 1 or a.shape[1] == 1 or not 0 <= q < a.shape[1] else f"X[:, {q}]"
        return ValueError(f"{name}: every value is missing (NaN); a fit needs at least one "
                          "observed value of each feature")

    def _check_gaps(self, a, lens, named, fitting=False):
        """Refuses a sequence whose every value is missing (NaN) and, for a
        fit, a feature with no observed value (``named``: the caller gave
        lengths, so the sequence is named)."""
        missing = np.isnan(a.reshape(a.shape[0], -1))
        if not missing.any():
            return
        starts = np.concatenate(([0], np.cumsum(lens, dtype=np.int64)))
        empty = np.logical_and.reduceat(missing.all(axis=1), starts[:-1])
        if empty.any():
            s = int(np.flatnonzero(empty)[0])
            raise self._all_missing_error((s, int(starts[s]), int(starts[s + 1])) if named
                                          else None)
        if fitting and missing.shape[1] > 1 and missing.all(axis=0).any():
            raise self._dim_missing_error(a, int(np.flatnonzero(missing.all(axis=0))[0]))

    # --- fitting ----------------------------------------------------------

    def _var_floor(self):
        return -1.0

    @renamed(x="X")
    def fit(self, X, lengths=None, client=None, *, batch_positions=None, progress=False,
            n_jobs=None, exog=None, exog_tvtp=None):
        """Fits the model to ``X`` (several sequences laid end to end when
        ``lengths`` gives their lengths, or a list of sequences) by
        Baum-Welch; returns the model.

        ``n_init`` starts (Gaussian and Poisson: the first from evenly spaced
        quantiles of the data, the others drawn from ``random_state``;
        categorical: all drawn from it), each run until the relative change
        of the log-likelihood is at most ``tol`` or ``n_iter`` M-steps were
        made; the best start is kept, its states put in ascending order of
        the first mean (Gaussian) or rate (Poisson); ``loglik_`` is the score
        of the returned parameters, bit for bit. An integer ``random_state``
        is the library's seed itself; a Generator gives one draw of a 64-bit
        integer per fit; None a fresh seed.

        The chain's options (``start``, ``startprob_prior``,
        ``transmat_prior``, ``stickiness``, ``params``, ``init_params``; see
        _chain): with start="stationary" startprob_ is transmat_'s stationary
        distribution; with priors the fit is MAP and ``loglik_history_`` the
        log-posterior (``loglik_`` stays the score); the groups left out of
        ``init_params`` start from the attributes you set, those left out of
        ``params`` stay as they start, and then the states keep their
        numbering. With a client too (the same bits).

        Missing values (NaN) are skipped by the sums of the M-step and by the
        starts; ``n_missing_`` then holds their number (a Gaussian row counts
        each missing feature). A sequence with no observed value, or a
        feature with none, is refused by name; an infinite value is an error.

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

        ``n_jobs`` (by default the model's ``n_jobs``): the threads on which
        the E-steps of the sequences run, each sequence whole on one thread,
        their statistics added in sequence order, so the fit is the same
        bits for every count. None or 1: the calling thread alone; n > 1:
        n threads (never more than sequences); -1: one per core that this
        process may run on; -2: all but one, and so on. With a client the
        threads are the workers' own: ``n_jobs`` must then be left None.

        ``exog`` (n_samples x p regressors; include a column of ones for an
        intercept) and ``exog_tvtp`` (n_samples x q transition covariates):
        a Markov-switching regression, see :mod:`orvanet._regression`;
        then ``coef_``, ``covars_`` (Gaussian), ``transmat_`` or
        ``tvtp_coef_`` are fitted instead of the family's means or rates.
        """
        if not isinstance(progress, bool):
            raise TypeError(f"progress: found {progress!r}; expected True or False")
        if exog is not None or exog_tvtp is not None:
            return self._fit_regression(X, lengths, client, exog, exog_tvtp, n_jobs, progress)
        if not isinstance(progress, bool):
            raise TypeError(f"progress: found {progress!r}; expected True or False")
        n_threads = self._threads(n_jobs)
        if client is not None and n_jobs is not None:
            raise ValueError(f"n_jobs: found {n_jobs!r} with a client; the E-steps then run on "
                             "the workers' threads (threads_per_worker): leave n_jobs None")
        batch_positions = _distributed.check_options(client, batch_positions,
                                                     progress and client is not None)
        k = self.n_components
        if k is None and self._values.get("startprob_") is not None:
            k = int(self._values["startprob_"].shape[0])
        if k is None:
            raise TypeError("n_components: not set; expected an integer >= 1")
        # A fit that raises (a refused argument, a failure of the library, an
        # interrupt) leaves the model as it was: everything the fit may touch
        # is put back.
        before = dict(self.__dict__)
        try:
            self._fit(X, lengths, client, batch_positions, progress, k, n_threads)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
        return self

    def _fit_regression(self, X, lengths, client, exog, exog_tvtp, n_jobs, progress=False):
        if self._family not in (_em.GAUSSIAN, _em.POISSON):
            raise ValueError(f"exog, exog_tvtp: {type(self).__name__} takes neither; "
                             "regressors and covariate transitions are for GaussianHMM and "
                             "PoissonHMM")
        if client is not None:
            raise ValueError("client: a fit with exog or exog_tvtp runs on this machine's threads")
        changed = [name for name in _chain.NAMES
                   if name not in ("params", "init_params", "start")
                   and not _is_default(getattr(self, name), self._defaults[name])]
        every = _chain.letters(self._family)
        if self.params != every or self.init_params != every:
            changed += ["params" if self.params != every else "init_params"]
        if changed:
            raise ValueError(f"{', '.join(changed)}: a fit with exog or exog_tvtp takes the "
                             "defaults (no priors, every parameter fitted and initialised from "
                             "the data; start may be 'estimate' or, with exog alone, "
                             "'stationary')")
        _emission_prior.refuse(self, "a fit with exog or exog_tvtp")
        before = dict(self.__dict__)
        try:
            return _regression.fit(self, X, lengths, exog, exog_tvtp, self._threads(n_jobs),
                                   progress)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise

    def transition_matrices(self, exog_tvtp=None):
        """n x K x K: the transition matrix into each row of ``exog_tvtp``
        (``tvtp_coef_`` through the softmax), or n copies of ``transmat_``."""
        return _regression.transition_matrices(self, exog_tvtp)

    def _fit(self, X, lengths, client, batch_positions, progress, k, n_threads=1):
        self.coef_ = self.tvtp_coef_ = None
        X, lengths = self._join(X, lengths)
        a = self._data(X, fitting=True)
        lens = self._lengths(lengths, a.shape[0])
        self._check_gaps(a, lens, lengths is not None, fitting=True)
        if a.shape[0] < k:
            raise ValueError(f"X: found {a.shape[0]} observations; expected at least "
                             f"n_components = {k}")
        options = dict(n_init=self.n_init, n_iter=self.n_iter, tol=float(self.tol),
                       seed=_estimator.seed_from(self.random_state),
                       var_floor=self._var_floor())
        chain = _chain.FitOptions(self, k)
        try:
            if client is None:
                model = _chain.start_model(self, k, self._fit_dim, chain.given)
                show = _monitor.FitProgress() if progress else None
                try:
                    with _monitor.Monitor(show) as monitor:
                        history, converged = _monitor.fit(model, a, lens, monitor=monitor,
                                                          error=_library_error,
                                                          n_threads=n_threads, chain=chain,
                                                          **options)
                finally:
                    if show is not None:
                        show.close()
            else:
                given = _chain.start_model(self, k, self._fit_dim, chain.given)
                shipped = _distributed.ShippedSequences(client, a.reshape(a.shape[0], -1), lens,
                                                        batch_positions, progress)
                try:
                    if chain.active:  # orvanet_fit's loop with the chain's options
                        model, history, converged = _chain.fit_in_pieces(
                            self._family, k, self._fit_dim, a, lens, esteps=shipped.esteps,
                            chain=chain, given=given, **options)
                    else:
                        model, history, converged = _em.fit_in_pieces(
                            self._family, k, self._fit_dim, a, lens, esteps=shipped.esteps,
                            **options)
                finally:
                    shipped.release()
        except _em.LibraryError as exc:
            _chain.raise_error(exc, chain)
            self._raise_fit_error(exc, a, lens if lengths is not None else None)
        self.n_missing_ = _em.count_missing(self._family, self._fit_dim, a)[0]
        self._set_model(model)
        _inference.remember_fit(self, a, lens)
        self._fit_dim = None
        self.loglik_history_ = history
        # With priors the history is the log-posterior; loglik_ stays the score.
        self.loglik_ = self.score(X, lengths) if chain.priors else float(history[-1])
        self.converged_ = converged
        self.n_iter_ = history.size - 1

    def _raise_fit_error(self, exc, a, lens):
        """Raises the exception for a failed fit; with several sequences
        (``lens`` not None) its message also names the sequence concerned."""
        if exc.status in (ERR_RANGE, ERR_DIM_MISSING):  # a dimension, not an observation
            dimension = getattr(exc, "dimension", None)
            self._raise(exc.status, -1 if dimension is None else dimension, a, fitting=True)
        if exc.status == ERR_ALL_MISSING:  # a sequence
            s = exc.sequence or 0
            if lens is None:
                raise self._all_missing_error(None)
            starts = np.concatenate(([0], np.cumsum(lens, dtype=np.int64)))
            raise self._all_missing_error((s, int(starts[s]), int(starts[s + 1])))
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

    @renamed(x="X")
    def emission_likelihoods(self, X, *, log=False):
        """The n x K likelihoods of the observations under each state (their
        logs with ``log=True``; the likelihoods may underflow to 0 where the
        logs do not)."""
        model = self._model()
        a = self._data(X)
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

    def _raise_many(self, status, where, failed, parts):
        """Raises the exception for a status of a call over all the sequences
        (``parts`` as _sequences makes them): ``where`` is a position in the
        whole of X (or -1), ``failed`` the index of the sequence (or -1)."""
        if status == ERR_ALL_MISSING:  # names a sequence, not a position
            s = failed if 0 <= failed < len(parts) else max(0, min(where, len(parts) - 1))
            raise self._all_missing_error(parts[s][2])
        s = failed
        if not 0 <= s < len(parts):
            starts = [offset for offset, _, _ in parts]
            s = max(0, int(np.searchsorted(starts, where, side="right")) - 1) if where >= 0 else 0
        offset, a, sequence = parts[s]
        t = where - offset if where >= offset else 0
        self._raise(status, t, a, offset, sequence)

    def _smoothed(self, X, lengths, n_jobs):
        """The model, the data, the sequences (as _sequences gives them), one
        SmoothResult per sequence and the smoothed and predicted
        probabilities of every position (n_samples x K each), by one call of
        orvanet_smooth_many on the threads of ``n_jobs``."""
        n_threads = self._threads(n_jobs)
        model = self._model()
        a, lens, parts = self._sequences(X, lengths)
        n, k = a.shape[0], model.K
        f, g, tau = np.empty((n, k)), np.empty((n, k)), np.empty((n, k))
        z, offsets, loglik = np.empty(n), np.empty(n), np.empty(lens.size)
        where, failed = ctypes.c_int64(-1), ctypes.c_int32(-1)
        c = model.c()
        with _monitor.Monitor() as monitor:
            status = models_library().orvanet_smooth_many(
                ctypes.byref(c), lens.size, lens.ctypes.data_as(c_int32_p), _doubles(a),
                _doubles(f), _doubles(g), _doubles(tau), _doubles(z), _doubles(offsets),
                _doubles(loglik), n_threads, ctypes.byref(where), ctypes.byref(failed),
                monitor.pointer())
            monitor.check(status)
        if status != 0:
            self._raise_many(status, where.value, failed.value, parts)
        results = []
        for s, (start, seq, _) in enumerate(parts):
            stop = start + seq.shape[0]
            r = SmoothResult(f[start:stop], g[start:stop], tau[start:stop], z[start:stop],
                             offsets[start:stop])
            r._loglik = float(loglik[s])  # orvanet_estep's loglik, bit for bit
            results.append(r)
        return model, a, parts, results, tau, g

    @renamed(x="X")
    def smooth(self, X, lengths=None, *, n_jobs=None):
        """Filtered, predicted and smoothed state probabilities: a
        :class:`SmoothResult` (a list of them, one per sequence, when
        ``lengths`` is given or X is a list of sequences). The likelihoods
        are scaled row by row so that none underflows; ``.offsets`` holds
        the log of each row's scale and ``.loglik`` the sequence's
        log-likelihood (as :meth:`score`). ``n_jobs`` (by default the
        model's): the threads over which the sequences are shared, as in
        :meth:`fit`; the results are the same bits for every count."""
        X, lengths = self._join(X, lengths)
        results = self._smoothed(X, lengths, n_jobs)[3]
        return results if lengths is not None else results[0]

    def score_samples(self, X, lengths=None, *, n_jobs=None):
        """``(log_prob, posteriors)``: the log-likelihood of X (as
        :meth:`score`) and the n_samples x n_components posterior state
        probabilities, P(state at t | its whole sequence), every sequence's
        rows in one array. ``n_jobs`` as in :meth:`smooth`."""
        results, posteriors = self._smoothed(X, lengths, n_jobs)[3:5]
        total = 0.0
        for r in results:
            total = total + r.loglik
        return total, posteriors

    def predict_proba(self, X, lengths=None, *, n_jobs=None, exog=None, exog_tvtp=None):
        """The n_samples x n_components posterior state probabilities (one
        array even with several sequences). ``n_jobs`` as in :meth:`smooth`;
        ``exog``, ``exog_tvtp`` as in :meth:`fit`."""
        if _regression.uses(self, exog, exog_tvtp):
            return _regression.posteriors(self, X, lengths, exog, exog_tvtp)
        return self.score_samples(X, lengths, n_jobs=n_jobs)[1]

    def _path_log_prob(self, model, a, path, log_init, log_pi, offset, sequence):
        """log P(X, states) of one sequence along ``path``, summed in order of t."""
        logp = self._log_likelihoods(model, a, offset, sequence)
        k = model.K
        terms = logp[np.arange(path.size), path]
        terms[0] += log_init[path[0]]
        terms[1:] += log_pi[path[:-1] * k + path[1:]]
        with np.errstate(invalid="ignore"):
            return float(np.cumsum(terms)[-1])

    @staticmethod
    def _log_params(model):
        log = models_library().orvanet_log
        return (np.array([log(v) for v in model.init.tolist()]),
                np.array([log(v) for v in model.pi.ravel().tolist()]))

    def decode(self, X, lengths=None, algorithm=None, *, n_jobs=None):
        """``(log_prob, states)``: the states of the observations, one integer
        array over all the sequences, and log P(X, states), summed over the
        sequences. ``algorithm`` (by default the model's): ``"viterbi"``, the
        most probable path of each sequence (ties to the lowest state; its
        log-probability as the library's Viterbi computes it), or ``"map"``,
        the most probable state at each position (its log_prob may be -inf
        when two such states cannot follow one another). ``n_jobs`` as in
        :meth:`smooth`."""
        algorithm = _check_algorithm(self.algorithm if algorithm is None else algorithm)
        if algorithm == "map":
            model, _, parts, _, tau, _ = self._smoothed(X, lengths, n_jobs)
            path = np.argmax(tau, axis=1)
            log_init, log_pi = self._log_params(model)
            total = 0.0
            for offset, a, sequence in parts:
                piece = path[offset:offset + a.shape[0]]
                total = total + self._path_log_prob(model, a, piece, log_init, log_pi, offset,
                                                    sequence)
            return total, path.astype(np.intp)
        n_threads = self._threads(n_jobs)
        model = self._model()
        a, lens, parts = self._sequences(X, lengths)
        path = np.empty(a.shape[0], dtype=np.int32)
        log_probs = np.empty(lens.size)
        where, failed = ctypes.c_int64(-1), ctypes.c_int32(-1)
        c = model.c()
        with _monitor.Monitor() as monitor:
            status = models_library().orvanet_viterbi_many(
                ctypes.byref(c), lens.size, lens.ctypes.data_as(c_int32_p), _doubles(a),
                path.ctypes.data_as(c_int32_p), _doubles(log_probs), n_threads,
                ctypes.byref(where), ctypes.byref(failed), monitor.pointer())
            monitor.check(status)
        if status != 0:
            self._raise_many(status, where.value, failed.value, parts)
        total = 0.0
        for value in log_probs.tolist():
            total = total + value
        return total, path.astype(np.intp)

    @renamed(x="X", method=("algorithm", {"posterior": "map"}))
    def predict(self, X, lengths=None, algorithm=None, *, n_jobs=None, exog=None,
                exog_tvtp=None):
        """The states of the observations (``decode(X, lengths,
        algorithm, n_jobs=n_jobs)[1]``); ``exog``, ``exog_tvtp`` as in
        :meth:`fit`."""
        if _regression.uses(self, exog, exog_tvtp):
            algorithm = _check_algorithm(self.algorithm if algorithm is None else algorithm)
            return _regression.predict(self, X, lengths, exog, exog_tvtp, algorithm)
        return self.decode(X, lengths, algorithm, n_jobs=n_jobs)[1]

    @renamed(x="X")
    def score(self, X, lengths=None, *, n_jobs=None, exog=None, exog_tvtp=None):
        """The log-likelihood of X under the model: the sum, in sequence
        order, of each sequence's log-likelihood (as the fit computes it,
        by orvanet_estep_many_threads on the threads of ``n_jobs``, as in
        :meth:`smooth`); ``exog``, ``exog_tvtp`` as in :meth:`fit`."""
        if _regression.uses(self, exog, exog_tvtp):
            return _regression.score(self, X, lengths, exog, exog_tvtp)
        n_threads = self._threads(n_jobs)
        model = self._model()
        a, lens, parts = self._sequences(X, lengths)
        size = _em.stats_size(model.family, model.K, model.dim)
        # The statistics of a share of the sequences at a time, so that many
        # short sequences need no more than some 32 MB for them.
        step = max(1, _SCORE_DOUBLES // size)
        stats = np.empty((min(step, lens.size), size))
        where, failed = ctypes.c_int64(-1), ctypes.c_int32(-1)
        c = model.c()
        total = 0.0
        for first in range(0, lens.size, step):
            chunk = lens[first:first + step]
            offset = parts[first][0]
            status = models_library().orvanet_estep_many_threads(
                ctypes.byref(c), chunk.size, chunk.ctypes.data_as(c_int32_p), _doubles(a[offset:]),
                _doubles(stats), ctypes.byref(where), ctypes.byref(failed), n_threads)
            if status != 0:
                self._raise_many(status, offset + where.value if where.value >= 0 else -1,
                                 first + failed.value if failed.value >= 0 else -1, parts)
            for value in stats[:chunk.size, 0].tolist():
                total = total + value
        return total

    def _n_parameters(self):
        """The free parameters: K - 1 for startprob_, K (K - 1) for transmat_,
        and the family's (see the subclasses); those that start="stationary"
        or ``params`` keep from the fit are not free (see _chain.n_free)."""
        k = self._model().K
        return _chain.n_free(self, k - 1, k * (k - 1), self._n_emission_parameters(k))

    def aic(self, X, lengths=None, *, n_jobs=None):
        """Akaike's criterion: -2 score(X) + 2 p, p the free parameters."""
        return -2.0 * self.score(X, lengths, n_jobs=n_jobs) + 2.0 * self._n_parameters()

    def bic(self, X, lengths=None, *, n_jobs=None):
        """The Bayesian information criterion: -2 score(X) + p log(n), p the
        free parameters and n the observations (rows of X, every sequence),
        those missing whole (every value NaN) left out."""
        X, lengths = self._join(X, lengths)
        a = self._data(X)
        n = a.shape[0] - int(np.isnan(a.reshape(a.shape[0], -1)).all(axis=1).sum())
        return -2.0 * self.score(X, lengths, n_jobs=n_jobs) + self._n_parameters() * math.log(n)

    @renamed(n="n_samples", seed="random_state")
    def sample(self, n_samples=1, random_state=None, mask=None):
        """``(X, states)``: n_samples observations (shape (n_samples,
        n_features)) and their states drawn from the model with the
        library's generator. ``random_state`` (by default the model's): an
        integer gives the same sample on every machine, a Generator one draw
        of a seed, None a fresh one.

        ``mask``: None, or a boolean array that leaves gaps: of shape
        (n_samples,), True where the whole observation is missing, or of
        shape (n_samples, n_features), True where a value is missing (a
        Gaussian row may then lose some of its features). Masked values are
        NaN; the states and every other value are the same bits as without
        a mask. Counts and symbols then come as float64 (NaN is no integer)."""
        n = _checks.integer_option(n_samples, "n_samples", 1)
        model = self._model()
        w = _em.obs_width(model.family, model.dim)
        holes = None if mask is None else self._sample_mask(mask, n, w)
        seed = _estimator.seed_from(self.random_state if random_state is None else random_state)
        x = np.empty((n, w))
        states = np.empty(n, dtype=np.int32)
        c = model.c()
        if holes is None:
            status = models_library().orvanet_sample(ctypes.byref(c), n, seed, _doubles(x),
                                                     states.ctypes.data_as(c_int32_p))
        else:
            status = models_library().orvanet_sample_masked(
                ctypes.byref(c), n, seed, holes.ctypes.data_as(c_int32_p), _doubles(x),
                states.ctypes.data_as(c_int32_p))
        if status != 0:
            self._raise(status, 0, x)
        if holes is not None and w == 1:
            return x.reshape(-1, 1), states.astype(np.intp)
        return self._sample_shape(x), states.astype(np.intp)

    def _sample_mask(self, mask, n, w):
        """The library's mask (n x w int32, 1 where a value is left out) for
        sample's ``mask``."""
        try:
            m = np.asarray(mask)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"mask: cannot be read as an array ({exc}); expected a boolean "
                            "array") from None
        if m.dtype != np.bool_:
            raise TypeError(f"mask: found dtype {m.dtype}; expected a boolean array (True where "
                            "a value is missing)")
        shapes = [(n,), (n, w)]
        if m.shape not in shapes:
            raise ValueError(f"mask: found shape {_checks.shape_text(m.shape)}; expected "
                             f"({n},), True where an observation is missing, or ({n}, {w}), "
                             "True where a value is missing (n_samples, n_features)")
        m = m.reshape(n, -1)
        return np.ascontiguousarray(np.broadcast_to(m, (n, w)), dtype=np.int32)

    def pseudo_residuals(self, X, lengths=None, *, n_jobs=None):
        """The ordinary pseudo-residuals of X, shape (n_samples, n_features):
        at each position, the normal quantile of the distribution function of
        its observation under the one-step forecast (the mixture of the
        states' distributions, weighted by P(state at t | the observations
        before t in its sequence)). Gaussian: one per feature, of its marginal.
        Counts and symbols: the mid-pseudo-residual, the normal quantile of
        (F(x - 1) + F(x)) / 2. Under the model they are close to standard
        normal and uncorrelated. An observation that the model cannot
        produce there raises ZeroNormaliserError, as in :meth:`score`; one
        whose forecast tail underflows (a Gaussian beyond some 38 standard
        deviations) gives -inf or inf. A missing value (NaN) has no
        residual: NaN there (the forecasts of the values after it still use
        the chain's prediction through the gap). ``n_jobs`` as in
        :meth:`smooth`."""
        model, a, _, _, _, predicted = self._smoothed(X, lengths, n_jobs)
        missing = np.isnan(a)
        if not missing.any():
            return self._residuals(model, a, predicted)
        out = self._residuals(model, np.where(missing, 0.0, a), predicted)
        out[missing.reshape(out.shape)] = np.nan
        return out


def _check_algorithm(value):
    if not isinstance(value, str) or value not in ALGORITHMS:
        raise ValueError(f"algorithm: found {value!r}; expected 'viterbi' or 'map'")
    return value


# The standard deviations whose squares are normal, finite doubles.
_SD_MIN, _SD_MAX = np.sqrt(_checks.DOUBLE_MIN_NORMAL), np.sqrt(_checks.DOUBLE_MAX)


class GaussianHMM(_HMM):
    """A chain whose observations are Gaussian given the state, with
    diagonal variances: X of shape (n_samples, n_features) (a 1-D X is one
    feature).

    ``GaussianHMM(n_components=None, covariance_type="diag", *, n_init=1,
    n_iter=200, tol=1e-8, random_state=None, var_floor=None,
    algorithm="viterbi", n_jobs=None)``. ``var_floor`` is the smallest
    variance a fit gives, one number for every dimension, at least the
    smallest normal double (by default each dimension's own: 1e-6 times the
    variance of that dimension of the data, or 1e-6 for a constant one).
    ``n_jobs`` is the threads of the calls over many sequences (see
    :meth:`fit`; None: the calling thread alone, -1: every core).
    ``switching`` (None: every column; or one True/False per column of
    ``exog``) and ``switching_variance`` (one variance per state, or one
    common) shape a fit with ``exog`` (a Markov-switching regression, one
    observed variable): it sets ``coef_`` (K x p), ``covars_`` (K x 1),
    ``startprob_`` and ``transmat_``, or ``tvtp_coef_`` (K x K x q) with
    ``exog_tvtp``.

    Parameters (set by ``fit``, or by you): ``startprob_`` (K),
    ``transmat_`` (K x K, row i the distribution of the state after i),
    ``means_`` (K x n_features) and ``covars_`` (hmmlearn's shapes, see
    _covariance: K x n_features variances for "diag", K x n_features x
    n_features for "full", n_features x n_features for "tied", K for
    "spherical"). After ``fit`` also ``loglik_``, ``loglik_history_``,
    ``converged_``, ``n_iter_`` (M-steps made), ``n_missing_`` (the missing
    values of X: each NaN counts, so a row missing whole counts n_features)
    and, for "full" and "tied", ``n_floored_`` (per covariance, the M-steps
    that floored it to make it positive definite).

    ``means_prior``, ``means_weight``, ``covars_prior``, ``covars_weight``
    (default 0: none) are hmmlearn's conjugate priors for covariance_type
    "diag" and "spherical", which make the fit maximum a posteriori (see _emission_prior).
    """

    _family = property(lambda self: _covariance.FAMILIES[self.covariance_type])
    n_floored_ = property(lambda self: self._values.get("_floored"))
    _emission = ("means_", "covars_")
    _params = ("n_components", "covariance_type", "n_init", "n_iter", "tol", "random_state",
               "var_floor", "algorithm", "n_jobs", "switching", "switching_variance") + \
        _chain.NAMES + _emission_prior.GAUSSIAN_NAMES
    _defaults = dict(n_components=None, covariance_type="diag", n_init=1, n_iter=200, tol=1e-8,
                     random_state=None, var_floor=None, algorithm="viterbi", n_jobs=None,
                     switching=None, switching_variance=True, **_chain.defaults(_em.GAUSSIAN),
                     **_emission_prior.defaults(_emission_prior.GAUSSIAN_NAMES))
    _old_params = {"init": "startprob_", "pi": "transmat_", "means": "means_",
                   "variances": "covars_"}

    means_ = _parameter("means_")
    covars_ = _parameter("covars_")
    variances_ = _alias("variances_", "covars_")

    def __init__(self, n_components=None, covariance_type="diag", *, n_init=1, n_iter=200,
                 tol=1e-8, random_state=None, var_floor=None, algorithm="viterbi", n_jobs=None,
                 start="estimate", startprob_prior=1.0, transmat_prior=1.0, stickiness=0.0,
                 params="stmc", init_params="stmc", switching=None, switching_variance=True,
                 means_prior=0.0, means_weight=0.0, covars_prior=0.0, covars_weight=0.0,
                 **old):
        self._fit_dim = None
        self._start(dict(n_components=n_components, covariance_type=covariance_type,
                         n_init=n_init, n_iter=n_iter, tol=tol, random_state=random_state,
                         var_floor=var_floor, algorithm=algorithm, n_jobs=n_jobs,
                         start=start, startprob_prior=startprob_prior,
                         transmat_prior=transmat_prior, stickiness=stickiness, params=params,
                         init_params=init_params, switching=switching,
                         switching_variance=switching_variance, means_prior=means_prior,
                         means_weight=means_weight, covars_prior=covars_prior,
                         covars_weight=covars_weight), old)

    def _check_param(self, name, value):
        if name == "covariance_type":
            if not isinstance(value, str) or value not in COVARIANCE_TYPES:
                raise ValueError(f"covariance_type: found {value!r}; expected one of "
                                 f"{', '.join(map(repr, COVARIANCE_TYPES))}")
            return value
        if name == "var_floor":
            if value is not None:
                _number(value, "var_floor", f"None or a finite number of at least "
                        f"{_checks.DOUBLE_MIN_NORMAL!r} (the smallest normal double)",
                        lambda v: _checks.DOUBLE_MIN_NORMAL <= v < np.inf)
            return value
        return super()._check_param(name, value)

    def _check_means_(self, value, stacklevel):
        _, means = _finite_array(value, "means_", (1, 2), "an array of shape (n_components, "
                                 "n_features)")
        return means.reshape(means.shape[0], -1)

    def _check_covars_(self, value, stacklevel):
        if self.covariance_type != "diag":
            return _covariance.check_covars(value, self.covariance_type)
        _, covars = _finite_array(value, "covars_", (1, 2), "an array of shape (n_components, "
                                  "n_features) (covariance_type 'diag')", positive=True)
        small = np.flatnonzero(~(covars.reshape(-1) >= _checks.DOUBLE_MIN_NORMAL))
        if small.size:
            index = np.unravel_index(int(small[0]), covars.shape)
            raise ValueError(f"covars_[{', '.join(str(int(i)) for i in index)}]: found "
                             f"{float(covars[index])!r}; expected positive values of at least "
                             f"{_checks.DOUBLE_MIN_NORMAL!r}, the smallest normal double (a "
                             "variance below it makes the log-densities lose their precision)")
        return covars.reshape(covars.shape[0], -1)

    def _check_shapes(self, k, source):
        means, covars = self._values["means_"], self._values["covars_"]
        if means.shape[0] != k:
            raise ValueError(f"means_: found shape {_checks.shape_text(means.shape)}, which "
                             f"disagrees with {source}; expected ({k}, n_features)")
        if self.covariance_type != "diag":
            return _covariance.check_shapes(means, covars, self.covariance_type, k, source)
        if covars.shape != means.shape:
            raise ValueError(f"covars_: found shape {_checks.shape_text(covars.shape)}; expected "
                             f"{_checks.shape_text(means.shape)}, the shape of means_")

    def _var_floor(self):
        return -1.0 if self.var_floor is None else float(self.var_floor)

    def _features(self):
        return self._values["means_"].shape[1]

    def _dim(self):
        return self._features()

    def _flat_params(self):
        if self.covariance_type != "diag":
            return _covariance.flat_params(self._values["means_"], self._values["covars_"],
                                           self.covariance_type, self._values.get("_floored"))
        return np.concatenate((self._values["means_"].reshape(-1),
                               self._values["covars_"].reshape(-1)))

    def _params_of(self, model):
        k, d = model.K, model.dim
        if self.covariance_type != "diag":
            return _covariance.params_of(model, self.covariance_type)
        return {"means_": model.params[:k * d].reshape(k, d).copy(),
                "covars_": model.params[k * d:].reshape(k, d).copy()}

    def _n_emission_parameters(self, k):
        """A mean and a variance per state and feature (diag)."""
        return _covariance.n_parameters(self.covariance_type, k, self._features())

    def _data(self, x, fitting=False):
        a = _checks.numeric(x, "X", (1, 2), "a 2-D array of shape (n_samples, n_features), "
                            "or a 1-D array of n_samples observations of one feature")
        d = 1 if a.ndim == 1 else a.shape[1]
        if not fitting and self._values.get("means_") is not None:
            d = self._features()
        if a.ndim == 2 and a.shape[1] != d:
            raise ValueError(f"X: found shape {_checks.shape_text(a.shape)}, {a.shape[1]} "
                             f"features; the model has n_features_in_ = {d}")
        if a.ndim == 1 and d != 1:
            raise ValueError(f"X: found a 1-D array; the model has n_features_in_ = {d}: "
                             f"expected shape (n_samples, {d})")
        if a.shape[0] < 1 or (a.ndim == 2 and a.shape[1] < 1):
            raise ValueError(f"X: found shape {_checks.shape_text(a.shape)}; expected at "
                             "least one observation")
        if a.shape[0] > _checks.INT32_MAX:
            raise ValueError(f"X: found {a.shape[0]} observations; expected at most "
                             f"{_checks.INT32_MAX}")
        if fitting:
            _covariance.check_features(d, self.covariance_type)
            self._fit_dim = d
        return np.ascontiguousarray(a, dtype=np.float64).reshape(a.shape[0], d)

    def _data_message(self, a, t, shown):
        row = a[t]
        q = int(np.flatnonzero(np.isinf(row))[0]) if np.any(np.isinf(row)) else 0
        where = f"X[{shown}]" if a.shape[1] == 1 else f"X[{shown}, {q}]"
        return f"{where}: found {float(row[q])!r}; expected finite values (NaN marks a missing one)"

    @staticmethod
    def _spread(column):
        """What is wrong with the variance of a column of data, or None. The
        standard deviation is computed on the column scaled to at most 1, so
        that it is found even where its square leaves the double range.
        Missing values (NaN) are left out."""
        column = column[~np.isnan(column)]
        if column.size == 0:
            return None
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
        name = "X" if a.shape[1] == 1 else f"X[:, {c}]"
        return (f"{name}: the data's spread is {text}, so a fit cannot start from it; "
                f"rescale X (e.g. divide {name} by its standard deviation)")

    def _sample_shape(self, x):
        return x

    def _residuals(self, model, a, predicted):
        means = self._values["means_"]
        return _residuals.gaussian(a, predicted, means, _covariance.marginal_variances(
            self._values["covars_"], self.covariance_type, *means.shape))


class PoissonHMM(_HMM):
    """A chain whose observations are counts (non-negative integers), Poisson
    given the state: X of shape (n_samples, 1) or (n_samples,).

    ``PoissonHMM(n_components=None, *, n_init=1, n_iter=200, tol=1e-8,
    random_state=None, algorithm="viterbi", n_jobs=None, switching=None)``;
    ``n_jobs`` as in :class:`GaussianHMM`; ``switching`` and a fit with
    ``exog`` (log rate = exog_t . coef_[k]) and ``exog_tvtp`` as there.

    Parameters (set by ``fit``, or by you): ``startprob_``, ``transmat_``,
    ``lambdas_`` (K x 1, the rates). After ``fit`` also ``loglik_``,
    ``loglik_history_``, ``converged_``, ``n_iter_``, ``n_missing_`` (the
    missing counts, NaN). ``lambdas_prior`` and ``lambdas_weight`` (default
    0: none) are hmmlearn's gamma prior on the rates (see _emission_prior).
    """

    _family = _em.POISSON
    _emission = ("lambdas_",)
    _params = ("n_components", "n_init", "n_iter", "tol", "random_state", "algorithm",
               "n_jobs", "switching") + _chain.NAMES + _emission_prior.POISSON_NAMES
    _defaults = dict(n_components=None, n_init=1, n_iter=200, tol=1e-8, random_state=None,
                     algorithm="viterbi", n_jobs=None, switching=None,
                     **_chain.defaults(_em.POISSON),
                     **_emission_prior.defaults(_emission_prior.POISSON_NAMES))
    _old_params = {"init": "startprob_", "pi": "transmat_", "rates": "lambdas_"}

    lambdas_ = _parameter("lambdas_")
    rates_ = _alias("rates_", "lambdas_")

    def __init__(self, n_components=None, *, n_init=1, n_iter=200, tol=1e-8, random_state=None,
                 algorithm="viterbi", n_jobs=None, start="estimate", startprob_prior=1.0,
                 transmat_prior=1.0, stickiness=0.0, params="stl", init_params="stl",
                 switching=None, lambdas_prior=0.0, lambdas_weight=0.0, **old):
        self._fit_dim = None
        self._start(dict(n_components=n_components, n_init=n_init, n_iter=n_iter, tol=tol,
                         random_state=random_state, algorithm=algorithm, n_jobs=n_jobs,
                         start=start, startprob_prior=startprob_prior,
                         transmat_prior=transmat_prior, stickiness=stickiness, params=params,
                         init_params=init_params, switching=switching,
                         lambdas_prior=lambdas_prior, lambdas_weight=lambdas_weight), old)

    def _check_lambdas_(self, value, stacklevel):
        a = _checks.numeric(value, "lambdas_", (1, 2), "an array of shape (n_components, 1)")
        if a.ndim == 2 and a.shape[1] != 1:
            raise ValueError(f"lambdas_: found shape {_checks.shape_text(a.shape)}; expected "
                             "(n_components, 1): one rate per state")
        _, rates = _finite_array(a.reshape(-1), "lambdas_", 1, "", nonneg=True)
        return rates.reshape(-1, 1)

    def _check_shapes(self, k, source):
        rates = self._values["lambdas_"]
        if rates.shape[0] != k:
            raise ValueError(f"lambdas_: found {rates.shape[0]} rates, which disagrees with "
                             f"{source}")

    def _features(self):
        return 1

    def _dim(self):
        return 1

    def _flat_params(self):
        return self._values["lambdas_"].reshape(-1)

    def _params_of(self, model):
        return {"lambdas_": model.params.reshape(-1, 1).copy()}

    def _n_emission_parameters(self, k):
        """A rate per state."""
        return k

    def _data(self, x, fitting=False):
        a = _checks.numeric(x, "X", (1, 2), "an array of shape (n_samples, 1) or (n_samples,) "
                            "of counts")
        if a.ndim == 2 and a.shape[1] != 1:
            raise ValueError(f"X: found shape {_checks.shape_text(a.shape)}; expected "
                             "(n_samples, 1) or (n_samples,): one count per observation")
        if a.shape[0] < 1:
            raise ValueError("X: found no observations; expected at least one")
        if fitting:
            self._fit_dim = 1
        return np.ascontiguousarray(a, dtype=np.float64).reshape(-1, 1)

    def _data_message(self, a, t, shown):
        v = float(a.reshape(-1)[t])
        big = " (larger counts are not exact as doubles)" if v > _checks.MAX_COUNT else ""
        return (f"X[{shown}]: found {v!r}; expected a non-negative integer count of at most "
                f"2**53 - 1 = {_checks.MAX_COUNT}{big}")

    def _sample_shape(self, x):
        return x.reshape(-1, 1).astype(np.int64)

    def _residuals(self, model, a, predicted):
        return _residuals.poisson(a, predicted, self._values["lambdas_"].reshape(-1))


_SYMBOL_LIMIT = " (the library's limit on the symbols of a categorical model)"


class CategoricalHMM(_HMM):
    """A chain whose observations are symbols 0 .. M-1, categorical given the
    state: X of shape (n_samples, 1) or (n_samples,).

    ``CategoricalHMM(n_components=None, n_features=None, *, n_init=1,
    n_iter=200, tol=1e-8, random_state=None, algorithm="viterbi",
    n_jobs=None)``: ``n_features`` is the number of symbols M (as in
    hmmlearn), by default one more than the largest symbol that ``fit``
    sees; ``n_jobs`` as in :class:`GaussianHMM`.

    Parameters (set by ``fit``, or by you): ``startprob_``, ``transmat_``,
    ``emissionprob_`` (K x M, row k the distribution of the symbol under
    state k). After ``fit`` also ``loglik_``, ``loglik_history_``,
    ``converged_``, ``n_iter_``, ``n_missing_`` (the missing symbols, NaN).
    """

    _family = _em.CATEGORICAL
    _emission = ("emissionprob_",)
    _params = ("n_components", "n_features", "n_init", "n_iter", "tol", "random_state",
               "algorithm", "n_jobs") + _chain.NAMES
    _defaults = dict(n_components=None, n_features=None, n_init=1, n_iter=200, tol=1e-8,
                     random_state=None, algorithm="viterbi", n_jobs=None,
                     **_chain.defaults(_em.CATEGORICAL))
    _renamed_params = dict(_HMM._renamed_params, n_symbols="n_features")
    _old_params = {"init": "startprob_", "pi": "transmat_", "probs": "emissionprob_"}

    emissionprob_ = _parameter("emissionprob_")
    probs_ = _alias("probs_", "emissionprob_")
    n_symbols = _alias("n_symbols", "n_features")

    def __init__(self, n_components=None, n_features=None, *, n_init=1, n_iter=200, tol=1e-8,
                 random_state=None, algorithm="viterbi", n_jobs=None, start="estimate",
                 startprob_prior=1.0, transmat_prior=1.0, stickiness=0.0, params="ste",
                 init_params="ste", **old):
        self._fit_dim = None
        self._start(dict(n_components=n_components, n_features=n_features, n_init=n_init,
                         n_iter=n_iter, tol=tol, random_state=random_state,
                         algorithm=algorithm, n_jobs=n_jobs, start=start,
                         startprob_prior=startprob_prior, transmat_prior=transmat_prior,
                         stickiness=stickiness, params=params, init_params=init_params), old)

    def _check_param(self, name, value):
        if name == "n_features":
            _checks.integer_option(value, "n_features", 1, _checks.MAX_SYMBOLS, none_ok=True,
                                   limit=_SYMBOL_LIMIT)
            return value
        return super()._check_param(name, value)

    def _check_emissionprob_(self, value, stacklevel):
        a, probs = _finite_array(value, "emissionprob_", 2, "a 2-D array of shape "
                                 "(n_components, n_features)", nonneg=True)
        if probs.shape[1] < 1:
            raise ValueError("emissionprob_: found 0 symbols; expected M >= 1")
        if probs.shape[1] > _checks.MAX_SYMBOLS:
            raise ValueError(f"emissionprob_: found M = {probs.shape[1]} symbols; expected at "
                             f"most {_checks.MAX_SYMBOLS}{_SYMBOL_LIMIT}")
        _checks.warn_sums(None, None, probs, _checks.sum_tolerance(a.dtype, probs.shape[1]),
                          stacklevel=stacklevel, name="emissionprob_")
        return probs

    def _check_shapes(self, k, source):
        probs = self._values["emissionprob_"]
        if probs.shape[0] != k:
            raise ValueError(f"emissionprob_: found shape {_checks.shape_text(probs.shape)}, "
                             f"which disagrees with {source}; expected ({k}, n_features)")
        if self.n_features is not None and self.n_features != probs.shape[1]:
            raise ValueError(f"n_features: found {self.n_features}, which disagrees with "
                             f"emissionprob_, which has M = {probs.shape[1]} symbols")

    def _features(self):
        return 1

    def _symbols_now(self):
        probs = self._values.get("emissionprob_")
        return probs.shape[1] if probs is not None else self.n_features

    def _dim(self):
        return self._symbols_now()

    def _flat_params(self):
        return self._values["emissionprob_"]

    def _params_of(self, model):
        return {"emissionprob_": model.params.reshape(model.K, model.dim).copy()}

    def _n_emission_parameters(self, k):
        """M - 1 free probabilities per state."""
        return k * (self._symbols_now() - 1)

    def _data(self, x, fitting=False):
        a = _checks.numeric(x, "X", (1, 2), "an array of shape (n_samples, 1) or (n_samples,) "
                            "of symbols 0 .. M-1")
        if a.ndim == 2 and a.shape[1] != 1:
            raise ValueError(f"X: found shape {_checks.shape_text(a.shape)}; expected "
                             "(n_samples, 1) or (n_samples,): one symbol per observation")
        if a.shape[0] < 1:
            raise ValueError("X: found no observations; expected at least one")
        c = np.ascontiguousarray(a, dtype=np.float64).reshape(-1)
        if fitting:
            self._fit_dim = self.n_features if self.n_features is not None else self._symbols(c)
        return c

    @staticmethod
    def _symbols(c):
        """One more than the largest symbol of c (every entry checked; NaN,
        a missing symbol, is left out; 1 when every symbol is missing)."""
        ok = np.isnan(c) | (np.isfinite(c) & (c >= 0) & (c == np.floor(c)))
        if not ok.all():
            t = int(np.flatnonzero(~ok)[0])
            raise ValueError(f"X[{t}]: found {float(c[t])!r}; expected a symbol, an integer >= 0 "
                             "(or NaN, a missing one)")
        if np.isnan(c).all():
            return 1
        top = int(np.nanargmax(c))
        if c[top] >= _checks.MAX_SYMBOLS:
            raise ValueError(f"X[{top}]: found the symbol {float(c[top]):.0f}; expected symbols "
                             f"0 .. {_checks.MAX_SYMBOLS - 1}, at most {_checks.MAX_SYMBOLS} "
                             f"symbols{_SYMBOL_LIMIT}")
        return int(c[top]) + 1

    def _data_message(self, a, t, shown):
        m = self._fit_dim if self._fit_dim is not None else self._symbols_now()
        return (f"X[{shown}]: found {float(a[t])!r}; expected a symbol 0 .. {m - 1} "
                f"(the model has {m} symbols)")

    def _sample_shape(self, x):
        return x.reshape(-1, 1).astype(np.int64)

    def _residuals(self, model, a, predicted):
        return _residuals.categorical(a, predicted, self._values["emissionprob_"])
