"""The estimator protocol of scikit-learn, written here so that the package
does not import scikit-learn: the hyper-parameters read and set by name,
the printed form, the random state, and the names that were renamed.

Contents
  Estimator         get_params, set_params and __repr__ over a class's ``_params``
  deprecated        the DeprecationWarning of an old name, naming the new one
  renamed           a method decorator that takes old keyword names with that warning
  check_random_state, seed_from   ``random_state`` checked, and turned into a 64-bit seed

``sklearn.base.clone`` builds ``type(model)(**model.get_params(deep=False))``
and checks that the new model holds each value given as the very same
object: so the constructors store their arguments as given (after checking
them) and keep fitted results in attributes ending with ``_``.
"""
import functools
import numbers
import warnings

import numpy as np

from . import _checks

__all__ = ["Estimator", "deprecated", "renamed", "check_random_state", "seed_from"]


def deprecated(old, new, stacklevel):
    """Warns that ``old`` is a deprecated name of ``new``; ``stacklevel``
    counts as warnings.warn does, from the caller of this function."""
    warnings.warn(f"{old} is deprecated; use {new} instead", DeprecationWarning,
                  stacklevel=stacklevel + 1)


def renamed(**names):
    """A method decorator: each keyword ``old=new`` of ``names`` is accepted
    under its old name with a DeprecationWarning, and passed on as ``new``.
    ``new`` may be ``(name, {old value: new value})`` when values changed too."""
    def wrap(method):
        @functools.wraps(method)
        def call(self, *args, **kwargs):
            for old, new in names.items():
                if old not in kwargs:
                    continue
                new, values = new if isinstance(new, tuple) else (new, {})
                if new in kwargs:
                    raise TypeError(f"{method.__name__}(): {old} and {new} both given; {old} is "
                                    f"the deprecated name of {new}")
                deprecated(f"{method.__name__}({old}=...)", f"{method.__name__}({new}=...)", 2)
                value = kwargs.pop(old)
                kwargs[new] = values.get(value, value) if isinstance(value, str) else value
            return method(self, *args, **kwargs)
        return call
    return wrap


def check_random_state(value, name="random_state"):
    """Checks ``random_state``: None, an integer from 0 to 2**64 - 1, a
    numpy.random.Generator or a numpy.random.RandomState. Returns it as given."""
    if value is None or isinstance(value, (np.random.Generator, np.random.RandomState)):
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name}: found {value!r}; expected None, an integer from 0 to "
                        "2**64 - 1 or a numpy.random.Generator")
    _checks.seed_value(value, name)
    return value


def seed_from(value, name="random_state"):
    """The library's 64-bit seed for ``random_state``: the integer itself
    (so that an integer gives the bits of the same ``seed`` of the command
    and of R); from a Generator or a RandomState, one draw of a 64-bit
    integer (which advances it, as any use of it by scikit-learn does); for
    None, a fresh seed from the operating system's entropy."""
    check_random_state(value, name)
    if isinstance(value, np.random.Generator):
        return int(value.integers(0, 2**64, dtype=np.uint64))
    if isinstance(value, np.random.RandomState):
        return int(value.randint(0, 2**64, dtype=np.uint64))
    return _checks.seed_value(value, name)


def _same(value, default):
    """Whether a parameter holds its default (for the printed form)."""
    if value is default:
        return True
    if type(value) is not type(default):
        return False
    try:
        return bool(value == default)
    except (TypeError, ValueError):
        return False


class Estimator:
    """get_params, set_params and the printed form of scikit-learn's
    BaseEstimator. A subclass lists its hyper-parameters in ``_params`` (the
    order of its constructor) with their defaults in ``_defaults``, checks a
    value in ``_check_param(name, value)`` and may map old names to new ones
    in ``_renamed_params``."""

    _params = ()
    _defaults = {}
    _renamed_params = {}

    def _check_param(self, name, value):
        return value

    def get_params(self, deep=True):
        """The hyper-parameters, by name (with ``deep``, also those of any
        parameter that is itself an estimator, as ``name__param``)."""
        out = {}
        for name in self._params:
            value = getattr(self, name)
            if deep and hasattr(value, "get_params") and not isinstance(value, type):
                out.update((f"{name}__{k}", v) for k, v in value.get_params().items())
            out[name] = value
        return out

    def set_params(self, **params):
        """Sets hyper-parameters by name, each checked as the constructor
        checks it; returns the model. Fitted parameters are kept: fit again
        for the new values to take effect."""
        for key, value in params.items():
            name, _, sub = key.partition("__")
            if name in self._renamed_params:
                new = self._renamed_params[name]
                deprecated(f"set_params({name}=...)", f"set_params({new}=...)", 2)
                name = new
            if name not in self._params:
                raise ValueError(f"set_params: invalid parameter {name!r} for "
                                 f"{type(self).__name__}; valid parameters are "
                                 f"{', '.join(self._params)}")
            if sub:
                getattr(self, name).set_params(**{sub: value})
            else:
                setattr(self, name, self._check_param(name, value))
        return self

    def __repr__(self):
        shown = [f"{name}={getattr(self, name)!r}" for name in self._params
                 if not _same(getattr(self, name), self._defaults.get(name))]
        return f"{type(self).__name__}({', '.join(shown)})"
