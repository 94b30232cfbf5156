"""Finding and loading the shared library, and the prototypes of the
functions that the binding calls.

The library is looked for, in this order:

1. the file named by the environment variable ``ORVANET_LIBRARY``, if it is
   set and not empty (a failure to load it is an error, not a reason to look
   elsewhere);
2. beside the package: in the package's own folder, then in the folder that
   holds the package;
3. through the system loader (``ctypes.util.find_library`` and the library's
   soname).

It is loaded on first use, so ``import orvanet`` works without it.
"""
import ctypes
import ctypes.util
import os
import sys
import threading

__all__ = ["library", "library_path", "c_double_p", "c_mat", "c_int32_p"]

c_double_p = ctypes.POINTER(ctypes.c_double)
# A Mat: an array of row addresses.
c_mat = ctypes.POINTER(c_double_p)
c_int32_p = ctypes.POINTER(ctypes.c_int32)

if sys.platform == "darwin":
    _FILE_NAMES = ("liborvanet.dylib", "liborvanet.1.dylib")
elif sys.platform == "win32":
    _FILE_NAMES = ("orvanet.dll", "liborvanet.dll")
else:
    _FILE_NAMES = ("liborvanet.so", "liborvanet.so.1")

_PROTOTYPES = {
    # name: (restype, argtypes)
    "Forward": (None, [c_double_p, c_double_p, c_double_p, c_int32_p, c_int32_p, c_double_p]),
    "Backward": (None, [c_double_p, c_double_p, c_int32_p, c_int32_p, c_double_p, c_double_p]),
    "CalculF0": (None, [c_double_p, c_mat, c_mat, ctypes.c_int32]),
    "CalculF": (None, [c_mat, c_mat, c_mat, ctypes.c_int32, ctypes.c_int32]),
    "CalculTauN": (None, [c_mat, ctypes.c_int32, ctypes.c_int32, c_mat]),
    "CalculTau": (None, [c_mat, c_mat, ctypes.c_int32, ctypes.c_int32, c_mat, c_mat]),
}

_lock = threading.Lock()
_loaded = None  # (CDLL, path) once loaded


def _candidates():
    """Where the library is looked for, after ``$ORVANET_LIBRARY``."""
    package_dir = os.path.dirname(os.path.abspath(__file__))
    for folder in (package_dir, os.path.dirname(package_dir)):
        for name in _FILE_NAMES:
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                yield path
    found = ctypes.util.find_library("orvanet")
    if found:
        yield found
    yield _FILE_NAMES[-1]


def _declare(lib):
    for name, (restype, argtypes) in _PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def _load():
    explicit = os.environ.get("ORVANET_LIBRARY", "")
    if explicit:
        try:
            return _declare(ctypes.CDLL(explicit)), explicit
        except (OSError, AttributeError) as exc:
            raise OSError(
                f"ORVANET_LIBRARY is {explicit!r}, which could not be loaded as the "
                f"orvanet library: {exc}") from exc
    tried = []
    for path in _candidates():
        try:
            # CDLL (not PyDLL): the interpreter lock is released during each call.
            return _declare(ctypes.CDLL(path)), path
        except (OSError, AttributeError) as exc:
            tried.append(f"{path}: {exc}")
    raise OSError(
        "the orvanet shared library was not found; set ORVANET_LIBRARY to the path of "
        f"{_FILE_NAMES[0]}, put it beside the package, or install it where the system "
        "loader finds it. Tried:\n  " + "\n  ".join(tried))


def library():
    """The loaded library (a ``ctypes.CDLL``), loading it on first use."""
    global _loaded
    if _loaded is None:
        with _lock:
            if _loaded is None:
                _loaded = _load()
    return _loaded[0]


def library_path():
    """The path (or name) from which the library was loaded."""
    library()
    return _loaded[1]
