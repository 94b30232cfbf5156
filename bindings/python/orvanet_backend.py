"""The package's build backend (PEP 517): builds the wheel with setuptools
alone, so that ``pip install --no-build-isolation`` works where the
``wheel`` package is absent (Debian 12's setuptools has no bdist_wheel of
its own, and a venv made with --system-site-packages has no wheel unless
python3-wheel is installed).

Contents
  build_wheel, prepare_metadata_for_build_wheel   this file's own: setup.py's
      build_py (which compiles both libraries into the package) and egg_info
      (the metadata), zipped as a wheel tagged py3-none-<platform>
  build_sdist, get_requires_for_build_sdist, build_editable, ...   setuptools'
"""
import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from setuptools import build_meta as _setuptools

HERE = os.path.dirname(os.path.abspath(__file__))

build_sdist = _setuptools.build_sdist
get_requires_for_build_sdist = _setuptools.get_requires_for_build_sdist
if hasattr(_setuptools, "build_editable"):  # needs the wheel package, as setuptools' does
    build_editable = _setuptools.build_editable
    get_requires_for_build_editable = _setuptools.get_requires_for_build_editable


def get_requires_for_build_wheel(config_settings=None):
    return ["setuptools>=61"]


def _setup(*commands):
    """Runs setup.py with ``commands`` in a child Python (as pip would)."""
    result = subprocess.run([sys.executable, "setup.py", *commands], cwd=HERE,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"setup.py {' '.join(commands)} failed (status {result.returncode}):\n"
                           f"{result.stdout}{result.stderr}")
    sys.stderr.write(result.stderr)


def _metadata(work):
    """(name, version, the METADATA text) from setuptools' egg_info."""
    egg_base = os.path.join(work, "egg")
    os.makedirs(egg_base)
    _setup("-q", "egg_info", "--egg-base", egg_base)
    (info,) = [d for d in os.listdir(egg_base) if d.endswith(".egg-info")]
    with open(os.path.join(egg_base, info, "PKG-INFO"), encoding="utf-8") as f:
        text = f.read()
    name = re.search(r"^Name: (.+)$", text, re.M).group(1).strip()
    version = re.search(r"^Version: (.+)$", text, re.M).group(1).strip()
    return re.sub(r"[-_.]+", "_", name).lower(), version, text


def _tag():
    """py3-none-<platform>: the libraries do not use Python's C API."""
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"py3-none-{platform}"


def _dist_info(folder, name, version, metadata):
    path = os.path.join(folder, f"{name}-{version}.dist-info")
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata)
    with open(os.path.join(path, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(f"Wheel-Version: 1.0\nGenerator: orvanet_backend\nRoot-Is-Purelib: false\n"
                f"Tag: {_tag()}\n")
    return os.path.basename(path)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    with tempfile.TemporaryDirectory() as work:
        name, version, metadata = _metadata(work)
    return _dist_info(metadata_directory, name, version, metadata)


def _record_line(root, path):
    with open(path, "rb") as f:
        data = f.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [os.path.relpath(path, root).replace(os.sep, "/"), f"sha256={digest}", str(len(data))]


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory() as work:
        name, version, metadata = _metadata(work)
        root = os.path.join(work, "wheel")
        _setup("-q", "build", "--build-base", os.path.join(work, "build"),
               "build_py", "--build-lib", root)
        info = _dist_info(root, name, version, metadata)
        licence = os.path.join(root, "orvanet", "LICENSE")
        if os.path.isfile(licence):
            shutil.copy(licence, os.path.join(root, info, "LICENSE"))
        files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
        record = os.path.join(root, info, "RECORD")
        files = [f for f in files if f != record]
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        for path in files:
            writer.writerow(_record_line(root, path))
        writer.writerow([os.path.relpath(record, root).replace(os.sep, "/"), "", ""])
        wheel_name = f"{name}-{version}-{_tag()}.whl"
        os.makedirs(wheel_directory, exist_ok=True)
        target = os.path.join(wheel_directory, wheel_name)
        partial = target + ".part"
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
            # the .dist-info folder last, as wheels usually have it
            for path in sorted(files, key=lambda p: (info in p, p)):
                arcname = os.path.relpath(path, root).replace(os.sep, "/")
                z.write(path, arcname)
            z.writestr(f"{info}/RECORD", out.getvalue())
        os.replace(partial, target)  # nothing half-written is left under the final name
    return wheel_name
