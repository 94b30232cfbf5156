"""What the package carries: each library exports exactly its API (read from
the loaded files with nm), and liborvanet_models finds its liborvanet beside
itself."""
import os
import re
import shutil
import subprocess

import pytest

import orvanet
from orvanet import _autoregression, _library

FOURTEEN = {"VectToMat", "MatToVect", "Forward", "NormaliseF0", "CalculF0", "sumFPi", "Normalise",
            "CalculF", "Backward", "CalculTauN", "sumFPi2", "CalculG", "CalculSommeTau",
            "CalculTau"}
MODELS_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                             "include", "orvanet_models.h")


def exported(path):
    if shutil.which("nm") is None:
        pytest.skip("nm not found (binutils)")
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.split()[1:2] != ["A"]}


def header_functions():
    if not os.path.isfile(MODELS_HEADER):
        pytest.skip("include/orvanet_models.h is not beside the tests")
    with open(MODELS_HEADER, encoding="utf-8") as f:
        text = f.read()
    return set(re.findall(r"ORVANET_MODELS_API\s[^;(]*?\b(orvanet_\w+)\s*\(", text))


def test_each_library_exports_exactly_its_api():
    assert exported(_library.library_path()) == FOURTEEN
    functions = header_functions()
    assert len(functions) > 20
    assert exported(_library.models_library_path()) == functions
    # Every function of the header has a prototype in the binding (the
    # autoregression's in its own module).
    assert functions == set(_library._MODELS_PROTOTYPES) | set(_autoregression._PROTOTYPES)


def test_the_bundled_libraries_sit_in_the_package():
    package = os.path.dirname(os.path.abspath(orvanet.__file__))
    if os.path.dirname(os.path.abspath(_library.library_path())) != package:
        pytest.skip("the libraries under test are not the package's own copies")
    assert os.path.dirname(os.path.abspath(_library.models_library_path())) == package
    if shutil.which("readelf") is None:
        pytest.skip("readelf not found (binutils)")
    dynamic = subprocess.run(["readelf", "-d", _library.models_library_path()], check=True,
                             capture_output=True, text=True).stdout
    assert "Shared library: [liborvanet.so.1]" in dynamic
    assert re.search(r"\((RUNPATH|RPATH)\)\s+Library r\w*path: \[\$ORIGIN\]", dynamic)
