"""The tests' shared pieces: the package under test, direct calls of the C
entry points, bit comparison, a table of chains and models from known
parameters (known).

The package under test is the one Python imports: an installed copy when
one is on the path (the test stage installs the package into a temporary
folder and runs these tests from outside the source folder), else the
source folder beside the tests, which then needs ORVANET_LIBRARY and
ORVANET_MODELS_LIBRARY.
"""
import ctypes
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import orvanet  # noqa: E402
except ImportError:
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import orvanet  # noqa: E402
from orvanet import _library  # noqa: E402


def pytest_report_header(config):
    return [f"orvanet package: {os.path.dirname(orvanet.__file__)}",
            f"liborvanet: {_library.library_path()}",
            f"liborvanet_models: {_library.models_library_path()}"]


def bits(a):
    """The 64-bit patterns of a float64 array (or scalar), for exact comparison."""
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.int64)


def assert_same_bits(actual, expected, what=""):
    a, e = bits(actual), bits(expected)
    assert a.shape == e.shape, f"{what}: shape {a.shape} != {e.shape}"
    differ = np.argwhere(a != e)
    assert differ.size == 0, (
        f"{what}: {len(differ)} entries differ, first at {tuple(differ[0])}: "
        f"{np.asarray(actual)[tuple(differ[0])]!r} != {np.asarray(expected)[tuple(differ[0])]!r}")


def known(cls, **params):
    """A model of ``cls`` from known parameters: the hyper-parameters among
    ``params`` go to the constructor, the parameters (names ending in _,
    e.g. startprob_, transmat_, means_, covars_) are set as attributes;
    n_components is by default the length of startprob_."""
    options = {k: v for k, v in params.items() if not k.endswith("_")}
    if "startprob_" in params:
        options.setdefault("n_components", len(params["startprob_"]))
    model = cls(**options)
    for name, value in params.items():
        if name.endswith("_"):
            setattr(model, name, value)
    return model


class EntryPoints:
    """Forward and Backward called directly, column-major, as a .C host does."""

    def __init__(self):
        self.lib = _library.library()

    @staticmethod
    def _p(a):
        return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))

    def forward(self, emis, init, pi):
        n, k = emis.shape
        e = np.array(emis, dtype=np.float64, order="F")
        p = np.array(pi, dtype=np.float64, order="F")
        i = np.array(init, dtype=np.float64)
        f = np.zeros((n, k), order="F")
        self.lib.Forward(self._p(e), self._p(i), self._p(p), ctypes.byref(ctypes.c_int32(n)),
                         ctypes.byref(ctypes.c_int32(k)), self._p(f))
        return f

    def backward(self, f, pi):
        n, k = f.shape
        fc = np.array(f, dtype=np.float64, order="F")
        p = np.array(pi, dtype=np.float64, order="F")
        tau = np.zeros((n, k), order="F")
        g = np.zeros((n, k), order="F")
        self.lib.Backward(self._p(fc), self._p(p), ctypes.byref(ctypes.c_int32(n)),
                          ctypes.byref(ctypes.c_int32(k)), self._p(tau), self._p(g))
        return tau, g


@pytest.fixture(scope="session")
def entry_points():
    return EntryPoints()


def random_chain(n, k, seed, zeros=False):
    """A chain with rows of pi and init summing to 1 (to rounding); with
    ``zeros``, pi is left-to-right (structural zeros below the diagonal) and
    some emission likelihoods are zero."""
    rng = np.random.default_rng(seed)
    emis = rng.uniform(0.0, 1.0, (n, k)) ** 3
    pi = rng.uniform(0.05, 1.0, (k, k))
    init = rng.uniform(0.05, 1.0, k)
    if zeros:
        pi = np.triu(pi)
        emis[rng.uniform(size=(n, k)) < 0.2] = 0.0
        emis[:, -1] = np.maximum(emis[:, -1], 1e-3)  # the last state stays possible
        init[1:] = 0.0
        emis[0, 0] = max(emis[0, 0], 1e-3)
    pi /= pi.sum(axis=1, keepdims=True)
    init /= init.sum()
    return emis, init, pi


# (n, K, zeros): one position, two, K = 1, a long run, larger K, structural zeros.
CHAINS = [
    (1, 1, False), (1, 3, False), (2, 2, False), (5, 1, False), (7, 2, False),
    (40, 3, False), (200, 2, False), (60, 10, False), (30, 4, True), (50, 6, True),
]
