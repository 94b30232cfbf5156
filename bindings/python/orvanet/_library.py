"""Finding and loading the two shared libraries, and the prototypes of the
functions that the binding calls.

Contents: library(), models_library(), library_path(), models_library_path(),
the ctypes types (c_double_p, c_mat, c_int32_p, c_int64_p, CModel,
CFitOptions, CProgress, PROGRESS_FN, CMonitor, CRegression) and the
prototype tables.

liborvanet (the recursions) and liborvanet_models (the row-major fast path,
Viterbi, the emission families, Baum-Welch and sampling) are each looked for,
in this order:

1. the file named by an environment variable, ``ORVANET_LIBRARY`` or
   ``ORVANET_MODELS_LIBRARY``, if it is set and not empty (a failure to load
   it is an error, not a reason to look elsewhere);
2. beside the package: in the package's own folder (where ``pip install``
   puts the copies it compiles), then in the folder that holds the package;
3. through the system loader (``ctypes.util.find_library`` and the soname).

liborvanet is always loaded first. liborvanet_models depends on it by its
soname, and the dynamic loader hands it the copy already loaded, so
``ORVANET_LIBRARY`` also chooses the recursions that the models library runs.
Both are loaded on first use, so ``import orvanet`` works without them.
"""
import ctypes
import ctypes.util
import os
import sys
import threading

__all__ = ["library", "models_library", "library_path", "models_library_path",
           "c_double_p", "c_mat", "c_int32_p", "c_int64_p", "CModel", "CFitOptions", "CProgress",
           "PROGRESS_FN", "CMonitor", "CRegression"]

c_double_p = ctypes.POINTER(ctypes.c_double)
# A Mat: an array of row addresses.
c_mat = ctypes.POINTER(c_double_p)
c_int32_p = ctypes.POINTER(ctypes.c_int32)
c_int64_p = ctypes.POINTER(ctypes.c_int64)


class CModel(ctypes.Structure):
    """struct orvanet_model: the family, K, dim and three caller-owned arrays."""
    _fields_ = [("family", ctypes.c_int32), ("K", ctypes.c_int32), ("dim", ctypes.c_int32),
                ("init", c_double_p), ("pi", c_double_p), ("params", c_double_p)]


class CFitOptions(ctypes.Structure):
    """struct orvanet_fit_options."""
    _fields_ = [("n_init", ctypes.c_int32), ("n_iter", ctypes.c_int32), ("tol", ctypes.c_double),
                ("seed", ctypes.c_uint64), ("var_floor", ctypes.c_double),
                ("progress", ctypes.c_void_p), ("progress_data", ctypes.c_void_p),
                ("n_threads", ctypes.c_int32),
                # the chain's options (_chain.py): zero keeps the plain fit
                ("start", ctypes.c_int32), ("fixed", ctypes.c_int32), ("given", ctypes.c_int32),
                ("init_prior", c_double_p), ("pi_prior", c_double_p),
                ("stickiness", ctypes.c_double),
                # the emission priors (_emission_prior.py): NULL keeps the plain fit
                ("means_prior", c_double_p), ("means_weight", c_double_p),
                ("covars_prior", c_double_p), ("covars_weight", c_double_p),
                ("lambdas_prior", c_double_p), ("lambdas_weight", c_double_p)]


class CProgress(ctypes.Structure):
    """struct orvanet_progress: what a long call reports to its callback."""
    _fields_ = [("stage", ctypes.c_int32), ("restart", ctypes.c_int32),
                ("iteration", ctypes.c_int32), ("n_restarts", ctypes.c_int32),
                ("loglik", ctypes.c_double), ("done", ctypes.c_int64), ("total", ctypes.c_int64)]


# orvanet_progress_fn: int (*)(void *data, const orvanet_progress *progress).
PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(CProgress))


class CMonitor(ctypes.Structure):
    """struct orvanet_monitor: the callback and its data."""
    _fields_ = [("fn", PROGRESS_FN), ("data", ctypes.c_void_p)]


c_model_p = ctypes.POINTER(CModel)
c_monitor_p = ctypes.POINTER(CMonitor)
_i32, _i64, _d = ctypes.c_int32, ctypes.c_int64, ctypes.c_double

_CORE_PROTOTYPES = {
    # name: (restype, argtypes)
    "Forward": (None, [c_double_p, c_double_p, c_double_p, c_int32_p, c_int32_p, c_double_p]),
    "Backward": (None, [c_double_p, c_double_p, c_int32_p, c_int32_p, c_double_p, c_double_p]),
    "CalculF0": (None, [c_double_p, c_mat, c_mat, _i32]),
    "CalculF": (None, [c_mat, c_mat, c_mat, _i32, _i32]),
    "CalculTauN": (None, [c_mat, _i32, _i32, c_mat]),
    "CalculTau": (None, [c_mat, c_mat, _i32, _i32, c_mat, c_mat]),
}

_MODELS_PROTOTYPES = {
    "orvanet_status_text": (ctypes.c_char_p, [ctypes.c_int]),
    "orvanet_models_version": (ctypes.c_char_p, []),
    "orvanet_log": (_d, [_d]),
    "orvanet_exp": (_d, [_d]),
    "orvanet_loglik": (_d, [_i32, c_double_p]),
    "orvanet_loglik_scaled": (_d, [_i32, c_double_p, c_double_p]),
    "orvanet_filter": (ctypes.c_int, [_i32, _i32, c_double_p, c_double_p, c_double_p, c_double_p,
                                      c_int64_p]),
    "orvanet_backward": (ctypes.c_int, [_i32, _i32, c_double_p, c_double_p, c_double_p,
                                        c_double_p, c_int64_p]),
    "orvanet_smooth": (ctypes.c_int, [_i32, _i32, c_double_p, c_double_p, c_double_p, c_double_p,
                                      c_double_p, c_double_p, c_double_p, c_double_p, c_int64_p]),
    "orvanet_viterbi_log": (ctypes.c_int, [_i32, _i32, c_double_p, c_double_p, c_double_p,
                                           c_int32_p, c_double_p, c_int64_p]),
    "orvanet_viterbi": (ctypes.c_int, [_i32, _i32, c_double_p, c_double_p, c_double_p,
                                       c_int32_p, c_double_p, c_int64_p]),
    "orvanet_smooth_monitored": (ctypes.c_int, [_i32, _i32, c_double_p, c_double_p, c_double_p,
                                                c_double_p, c_double_p, c_double_p, c_double_p,
                                                c_double_p, c_int64_p, c_monitor_p]),
    "orvanet_viterbi_log_monitored": (ctypes.c_int, [_i32, _i32, c_double_p, c_double_p,
                                                     c_double_p, c_int32_p, c_double_p, c_int64_p,
                                                     c_monitor_p]),
    "orvanet_params_size": (_i64, [_i32, _i32, _i32]),
    "orvanet_obs_width": (_i32, [_i32, _i32]),
    "orvanet_log_likelihoods": (ctypes.c_int, [c_model_p, _i32, c_double_p, c_double_p,
                                               c_int64_p]),
    "orvanet_emission_likelihoods": (ctypes.c_int, [c_model_p, _i32, c_double_p, c_double_p,
                                                    c_double_p, c_int64_p]),
    "orvanet_stats_size": (_i64, [_i32, _i32, _i32]),
    "orvanet_estep": (ctypes.c_int, [c_model_p, _i32, c_double_p, c_double_p, c_int64_p]),
    "orvanet_estep_many": (ctypes.c_int, [c_model_p, _i32, c_int32_p, c_double_p, c_double_p, c_int64_p,
                                          c_int32_p]),
    "orvanet_estep_centred": (ctypes.c_int, [c_model_p, _i32, c_double_p, c_double_p, c_double_p,
                                             c_int64_p]),
    "orvanet_estep_many_centred": (ctypes.c_int, [c_model_p, _i32, c_int32_p, c_double_p, c_double_p,
                                                  c_double_p, c_int64_p, c_int32_p]),
    "orvanet_recentre": (ctypes.c_int, [c_model_p, c_double_p, c_double_p, c_double_p, c_double_p,
                                        c_int32_p]),
    "orvanet_stats_add": (None, [_i64, c_double_p, c_double_p]),
    "orvanet_mstep": (ctypes.c_int, [c_model_p, c_double_p, c_double_p, c_double_p, c_model_p]),
    "orvanet_init_model": (ctypes.c_int, [c_model_p, _i64, c_double_p, ctypes.c_uint64, _i32,
                                          c_int64_p]),
    "orvanet_fit_done": (ctypes.c_int, [c_double_p, _i32, _i32, _d]),
    "orvanet_order_states": (None, [c_model_p]),
    "orvanet_default_var_floor": (ctypes.c_int, [_i64, _i32, c_double_p, c_double_p, c_int64_p]),
    "orvanet_fit": (ctypes.c_int, [c_model_p, _i32, c_int32_p, c_double_p,
                                   ctypes.POINTER(CFitOptions), c_double_p, c_int32_p, c_int32_p,
                                   c_int64_p]),
    "orvanet_sample": (ctypes.c_int, [c_model_p, _i32, ctypes.c_uint64, c_double_p, c_int32_p]),
    "orvanet_sample_masked": (ctypes.c_int, [c_model_p, _i32, ctypes.c_uint64, c_int32_p,
                                             c_double_p, c_int32_p]),
    "orvanet_count_missing": (_i64, [_i32, _i32, _i64, c_double_p, c_int64_p]),
    "orvanet_stationary": (ctypes.c_int, [_i32, c_double_p, c_double_p]),
    "orvanet_log_prior": (_d, [c_model_p, ctypes.POINTER(CFitOptions)]),
    "orvanet_mstep_options": (ctypes.c_int, [c_model_p, c_double_p, c_double_p, c_double_p,
                                             ctypes.POINTER(CFitOptions), c_model_p]),
    "orvanet_estep_many_threads": (ctypes.c_int, [c_model_p, _i32, c_int32_p, c_double_p, c_double_p,
                                                  c_int64_p, c_int32_p, _i32]),
    "orvanet_smooth_many": (ctypes.c_int, [c_model_p, _i32, c_int32_p, c_double_p, c_double_p,
                                           c_double_p, c_double_p, c_double_p, c_double_p, c_double_p,
                                           _i32, c_int64_p, c_int32_p, c_monitor_p]),
    "orvanet_viterbi_many": (ctypes.c_int, [c_model_p, _i32, c_int32_p, c_double_p, c_int32_p,
                                            c_double_p, _i32, c_int64_p, c_int32_p, c_monitor_p]),
    # A family of one's own (_user_family): the struct orvanet_user_family by address.
    "orvanet_fit_user": (ctypes.c_int, [ctypes.c_void_p, _i32, _i32, c_int32_p, c_double_p,
                                        ctypes.POINTER(CFitOptions), c_double_p, c_double_p,
                                        c_double_p, c_int32_p, c_int32_p, c_int64_p, c_int32_p]),
    "orvanet_scale_log_likelihoods": (ctypes.c_int, [_i32, _i32, c_double_p, c_double_p,
                                                     c_double_p, c_int64_p]),
    "orvanet_user_callback_name": (ctypes.c_char_p, [_i32]),
    # Standard errors (_inference).
    "orvanet_natural_size": (_i64, [_i32, _i32, _i32]),
    "orvanet_free_size": (_i64, [_i32, _i32, _i32]),
    "orvanet_param_name": (_i32, [_i32, _i32, _i32, _i64, ctypes.c_char_p, _i32]),
    "orvanet_covariance": (ctypes.c_int, [c_model_p, _i32, c_int32_p, c_double_p, _i32, c_double_p,
                                          c_int32_p, c_double_p, c_int64_p, c_int32_p]),
    "orvanet_covariance_options": (ctypes.c_int, [c_model_p, ctypes.POINTER(CFitOptions), _i32,
                                                  c_int32_p, c_double_p, _i32, c_double_p,
                                                  c_int32_p, c_double_p, c_int64_p, c_int32_p]),
}



class CRegression(ctypes.Structure):
    """struct orvanet_regression: a Markov-switching regression's shape and
    caller-owned arrays (section 9 of the models header)."""
    _fields_ = [("family", ctypes.c_int32), ("K", ctypes.c_int32), ("p", ctypes.c_int32),
                ("q", ctypes.c_int32), ("switching", c_int32_p),
                ("switching_variance", ctypes.c_int32), ("init", c_double_p),
                ("pi", c_double_p), ("gamma", c_double_p), ("coef", c_double_p),
                ("var", c_double_p)]


_reg_p = ctypes.POINTER(CRegression)
_MODELS_PROTOTYPES.update({
    "orvanet_regression_transitions": (ctypes.c_int, [_reg_p, _i32, c_double_p, c_double_p,
                                                      c_int64_p]),
    "orvanet_regression_smooth": (ctypes.c_int, [_reg_p, _i32, c_int32_p, c_double_p, c_double_p,
                                                 c_double_p, c_double_p, c_double_p, c_double_p,
                                                 c_int64_p, c_int32_p]),
    "orvanet_regression_estep": (ctypes.c_int, [_reg_p, _i32, c_int32_p, c_double_p, c_double_p,
                                                c_double_p, c_double_p, c_double_p, c_double_p,
                                                _i32, c_int64_p, c_int32_p]),
    "orvanet_regression_mstep": (ctypes.c_int, [_reg_p, _i32, c_int32_p, c_double_p, c_double_p,
                                                c_double_p, c_double_p, c_double_p, _d, _i32,
                                                _reg_p]),
    "orvanet_regression_viterbi": (ctypes.c_int, [_reg_p, _i32, c_int32_p, c_double_p,
                                                  c_double_p, c_double_p, c_int32_p, c_double_p,
                                                  c_int64_p, c_int32_p]),
    "orvanet_regression_fit": (ctypes.c_int, [_reg_p, _i32, c_int32_p, c_double_p, c_double_p,
                                              c_double_p, ctypes.POINTER(CFitOptions), _i32,
                                              c_double_p, c_int32_p, c_int32_p, c_int64_p]),
    "orvanet_regression_natural_size": (_i64, [_reg_p]),
    "orvanet_regression_covariance": (ctypes.c_int, [_reg_p, _i32, c_int32_p, c_double_p,
                                                     c_double_p, c_double_p, _i32, _i32,
                                                     c_double_p, c_int32_p, c_int64_p]),
    "orvanet_regression_covariance_options": (ctypes.c_int, [_reg_p, _i32, c_int32_p, c_double_p,
                                                             c_double_p, c_double_p,
                                                             ctypes.POINTER(CFitOptions), _i32,
                                                             c_double_p, c_int32_p, c_int64_p]),
})


class _Library:
    """One shared library: where to look for it, and its prototypes."""

    def __init__(self, variable, stem, soname, prototypes, what):
        self.variable, self.stem, self.soname = variable, stem, soname
        self.prototypes, self.what = prototypes, what
        self.file_names = (soname, stem + ".so")
        self.loaded = None  # (CDLL, path) once loaded

    def candidates(self):
        package_dir = os.path.dirname(os.path.abspath(__file__))
        for folder in (package_dir, os.path.dirname(package_dir)):
            for name in self.file_names:
                path = os.path.join(folder, name)
                if os.path.isfile(path):
                    yield path
        found = ctypes.util.find_library(self.stem[3:])
        if found:
            yield found
        yield self.soname

    def declare(self, lib):
        for name, (restype, argtypes) in self.prototypes.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        return lib

    def load(self):
        explicit = os.environ.get(self.variable, "")
        if explicit:
            try:
                return self.declare(ctypes.CDLL(explicit)), explicit
            except (OSError, AttributeError) as exc:
                raise OSError(f"{self.variable} is {explicit!r}, which could not be loaded as "
                              f"{self.what}: {exc}") from exc
        tried = []
        for path in self.candidates():
            try:
                # CDLL (not PyDLL): the interpreter lock is released during each call.
                return self.declare(ctypes.CDLL(path)), path
            except (OSError, AttributeError) as exc:
                tried.append(f"{path}: {exc}")
        raise OSError(
            f"{self.what} was not found; reinstall the package (pip install compiles it into "
            f"the package), or set {self.variable} to the path of {self.soname}. Tried:\n  "
            + "\n  ".join(tried))


_CORE = _Library("ORVANET_LIBRARY", "liborvanet", "liborvanet.so.1", _CORE_PROTOTYPES,
                 "the orvanet library")
_MODELS = _Library("ORVANET_MODELS_LIBRARY", "liborvanet_models", "liborvanet_models.so.1",
                   _MODELS_PROTOTYPES, "the orvanet models library")
if sys.platform == "darwin":  # a build placed by hand; pip builds on ELF platforms only
    for _lib in (_CORE, _MODELS):
        _lib.soname = _lib.stem + ".1.dylib"
        _lib.file_names = (_lib.soname, _lib.stem + ".dylib")

_lock = threading.Lock()


def _get(which):
    if which.loaded is None:
        with _lock:
            if which is _MODELS and _CORE.loaded is None:
                _CORE.loaded = _CORE.load()
            if which.loaded is None:
                which.loaded = which.load()
    return which.loaded


def library():
    """liborvanet (a ``ctypes.CDLL``), loaded on first use."""
    return _get(_CORE)[0]


def models_library():
    """liborvanet_models (a ``ctypes.CDLL``), loaded on first use, after liborvanet."""
    return _get(_MODELS)[0]


def library_path():
    """The path (or name) from which liborvanet was loaded."""
    return _get(_CORE)[1]


def models_library_path():
    """The path (or name) from which liborvanet_models was loaded."""
    return _get(_MODELS)[1]
