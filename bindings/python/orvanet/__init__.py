"""Orvanet for Python: forward filtering and backward smoothing of a discrete
hidden Markov chain, bit for bit the results of the orvanet C library.

Matrices are numpy arrays, rows first: ``emis`` is n x K (positions x
states), ``init`` has K entries, ``pi`` is K x K with ``pi[i][j]`` the
probability of moving from state i to state j. Integer and float32 inputs are
converted to float64; the caller's arrays are never modified (the fast path
reads a C-ordered float64 array in place; anything else is converted first).

The shared library is looked for in ``$ORVANET_LIBRARY``, then beside the
package, then through the system loader (see ``orvanet._library``).
"""
from ._api import (METHODS, NonFiniteResultError, ProbabilityWarning, SmoothResult,
                   ZeroNormaliserError, backward, forward, smooth, smooth_many)
from ._library import library_path

__version__ = "1.0.0"

__all__ = [
    "forward", "backward", "smooth", "smooth_many", "SmoothResult", "METHODS",
    "ProbabilityWarning", "ZeroNormaliserError", "NonFiniteResultError", "library_path",
]
