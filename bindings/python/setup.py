"""Building the orvanet package: compiles liborvanet and liborvanet_models from
the repository's own sources and puts both inside the package, so that an
installed copy needs no environment variable and no library installed apart.

Contents
  native_sources()   where the C++ sources are (the repository, or the copy an sdist carries)
  isa_flags()        the extra flags of one source file for the compiler's target
  build_libraries()  compile and link both libraries into a folder
  build_py, sdist, bdist_wheel   the setuptools commands that call it

The flags are the libraries' own (as in the CMake build): C++17, -O3,
-ffp-contract=off -fno-fast-math (every product and sum rounded by itself),
hidden visibility with only the API exported, ORVANET_BUILDING or
ORVANET_MODELS_BUILDING. Files named *_avx2.cpp are compiled with
-mavx2 -mno-fma on x86-64 only. liborvanet_models finds liborvanet beside
itself (rpath $ORIGIN). CXX, CXXFLAGS and LDFLAGS are honoured, the
floating-point flags placed after CXXFLAGS so that they win.

ELF platforms only (the library reads the CPU's features through glibc).
"""
import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py as _build_py
from setuptools.command.sdist import sdist as _sdist
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
# In an sdist the sources are copied under the package's own folder.
SDIST_COPY = os.path.join(HERE, "native")

LIBORVANET = "liborvanet.so.1"
LIBMODELS = "liborvanet_models.so.1"

COMMON_FLAGS = ["-std=c++17", "-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden",
                "-fvisibility-inlines-hidden", "-fno-exceptions", "-fno-rtti", "-Wall", "-Wextra"]
FP_FLAGS = ["-ffp-contract=off", "-fno-fast-math"]
LINK_FLAGS = ["-shared", "-Wl,--as-needed", "-Wl,-z,defs"]


def native_sources():
    """The folder holding include/, src/ and models/ (and LICENSE): the
    repository two levels up, else the copy inside an sdist."""
    for root in (os.path.normpath(os.path.join(HERE, "..", "..")), SDIST_COPY):
        if (os.path.isfile(os.path.join(root, "include", "orvanet.h"))
                and os.path.isdir(os.path.join(root, "src"))):
            return root
    raise RuntimeError("the orvanet sources (include/, src/, models/) were not found beside "
                       "this package: build it from bindings/python inside the repository, "
                       "or from an sdist made there")


def project_version(root):
    """The version, from the one place it is written (the top CMakeLists.txt)."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*Orvanet\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise RuntimeError("no 'project(Orvanet VERSION ...)' in CMakeLists.txt")
    return found.group(1)


def _cpp_files(folder):
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".cpp"))


def compiler_macros(cxx, cxxflags):
    """The compiler's predefined macros for its target (with the caller's flags,
    so that -m32 and cross compilers are seen as they are)."""
    out = subprocess.run(cxx + cxxflags + ["-dM", "-E", "-x", "c++", os.devnull],
                         check=True, capture_output=True, text=True).stdout
    macros = {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[0] == "#define":
            macros[parts[1]] = parts[2] if len(parts) == 3 else ""
    return macros


def isa_flags(source, macros):
    """The extra flags of one source file, from the target's macros.

    x86-64 (64-bit pointers): files named *_avx2.cpp get -mavx2 -mno-fma (each
    call picks those kernels only on a CPU that has AVX2); x86-32: SSE2
    arithmetic everywhere, never the x87's excess precision.
    """
    x86_64 = "__x86_64__" in macros and macros.get("__SIZEOF_POINTER__") == "8"
    x86_32 = "__i386__" in macros
    flags = []
    if x86_64 and os.path.basename(source).endswith("_avx2.cpp"):
        flags += ["-mavx2", "-mno-fma"]
    if x86_32:
        flags += ["-msse2", "-mfpmath=sse"]
    return flags


def avx2_path(cc, cflags, cxx, cxxflags, root, temp_dir, macros):
    """Whether to build the AVX2 path, asked as the CMake build asks it: the
    library's own CPU query (src/isa_x86.c) compiles and links on its own,
    and the C++ compiler builds AVX2 code with -mavx2 -mno-fma."""
    query = os.path.join(root, "src", "isa_x86.c")
    if "__x86_64__" not in macros or not os.path.isfile(query):
        return False
    probe = os.path.join(temp_dir, "isa-probe")
    os.makedirs(probe, exist_ok=True)
    test = os.path.join(probe, "avx2.cpp")
    with open(test, "w", encoding="utf-8") as f:
        f.write("#include <immintrin.h>\nint main() { volatile double x = 1.0;\n"
                "  __m256d v = _mm256_add_pd(_mm256_set1_pd(x), _mm256_set1_pd(x));\n"
                "  return _mm256_cvtsd_f64(v) == 2.0 ? 0 : 1; }\n")
    for command in (cc + cflags + ["-DORVANET_PROBE", query, "-o", os.path.join(probe, "query")],
                    cxx + cxxflags + ["-mavx2", "-mno-fma", test, "-o", os.path.join(probe, "avx2")]):
        if subprocess.run(command, capture_output=True).returncode != 0:
            return False
    return True


def _run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("command failed (status %d): %s\n%s%s" % (
            result.returncode, " ".join(shlex.quote(c) for c in command),
            result.stdout, result.stderr))


def build_libraries(out_dir, temp_dir, jobs=4, log=print):
    """Compiles both libraries into out_dir (objects in temp_dir); returns
    the paths of the files written."""
    root = native_sources()
    cxx = shlex.split(os.environ.get("CXX", "c++"))
    cxxflags = shlex.split(os.environ.get("CXXFLAGS", ""))
    ldflags = shlex.split(os.environ.get("LDFLAGS", ""))
    macros = compiler_macros(cxx, cxxflags)
    include = os.path.join(root, "include")

    cc = shlex.split(os.environ.get("CC", "cc"))
    cflags = shlex.split(os.environ.get("CFLAGS", ""))
    avx2 = avx2_path(cc, cflags, cxx, cxxflags, root, temp_dir, macros)
    log("AVX2 and portable paths" if avx2 else "portable path only")
    have = [f"-DORVANET_HAVE_AVX2={1 if avx2 else 0}"]
    query = os.path.join(root, "src", "isa_x86.c")

    units = []  # (folder, source, object, command)
    defines = {"src": ["-DORVANET_BUILDING"],
               "models": ["-DORVANET_MODELS_BUILDING",
                          f'-DORVANET_MODELS_VERSION="{project_version(root)}"']}
    for folder in ("src", "models"):
        src_dir = os.path.join(root, folder)
        for source in _cpp_files(src_dir):
            if source.endswith("_avx2.cpp") and not avx2:
                continue
            obj = os.path.join(temp_dir, folder, os.path.basename(source)[:-4] + ".o")
            flags = (COMMON_FLAGS + defines[folder] + have + ["-I" + include, "-I" + src_dir]
                     + cxxflags + FP_FLAGS + isa_flags(source, macros))
            units.append((folder, source, obj, cxx + flags))
        if avx2:
            # Each library carries its own copy of the CPU query (hidden).
            obj = os.path.join(temp_dir, folder, "isa_x86.o")
            units.append((folder, query, obj,
                          cc + ["-fPIC", "-O2", "-fvisibility=hidden"] + cflags + FP_FLAGS))
    lib_objects = [u[2] for u in units if u[0] == "src"]
    model_objects = [u[2] for u in units if u[0] == "models"]
    if not lib_objects:
        raise RuntimeError(f"no library sources in {os.path.join(root, 'src')}")

    def compile_one(unit):
        _, source, obj, command = unit
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        _run(command + ["-c", source, "-o", obj])

    log(f"compiling {len(units)} files with {' '.join(cxx)}")
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        list(pool.map(compile_one, units))

    os.makedirs(out_dir, exist_ok=True)
    written = []
    lib = os.path.join(out_dir, LIBORVANET)
    _run(cxx + cxxflags + LINK_FLAGS + ["-Wl,-soname," + LIBORVANET, "-o", lib]
         + lib_objects + ldflags)
    written.append(lib)
    if model_objects:
        models = os.path.join(out_dir, LIBMODELS)
        # liborvanet by its file: the dependency is recorded as its soname,
        # and found beside liborvanet_models wherever the package is.
        _run(cxx + cxxflags + LINK_FLAGS + ["-Wl,-soname," + LIBMODELS, "-Wl,-rpath,$ORIGIN",
                                            "-o", models] + model_objects + [lib] + ldflags)
        written.append(models)
    licence = os.path.join(root, "LICENSE")
    if os.path.isfile(licence):
        shutil.copy(licence, os.path.join(out_dir, "LICENSE"))
        written.append(os.path.join(out_dir, "LICENSE"))
    return written


class build_py(_build_py):
    """The Python files, then both libraries into the built package."""

    def run(self):
        super().run()
        if sys.platform in ("win32", "darwin"):
            raise RuntimeError("the orvanet package builds its libraries on ELF platforms only")
        build_temp = os.path.join(os.path.dirname(self.build_lib.rstrip(os.sep)), "native-objects")
        jobs = min(4, os.cpu_count() or 1)
        for path in build_libraries(os.path.join(self.build_lib, "orvanet"), build_temp, jobs,
                                    log=lambda m: self.announce(m, level=2)):
            self.announce(f"built {path}", level=2)

    def get_outputs(self, include_bytecode=1):
        outputs = super().get_outputs(include_bytecode)
        folder = os.path.join(self.build_lib, "orvanet")
        return outputs + [os.path.join(folder, name) for name in (LIBORVANET, LIBMODELS)]


class sdist(_sdist):
    """An sdist that carries the libraries' sources (the repository keeps one copy)."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        root, copy = native_sources(), os.path.join(base_dir, "native")
        for part in ("include", "src", "models"):
            if os.path.isdir(os.path.join(root, part)):
                shutil.copytree(os.path.join(root, part), os.path.join(copy, part),
                                ignore=shutil.ignore_patterns("CMakeLists.txt"))
        for name in ("CMakeLists.txt", "LICENSE"):  # the version; the licence
            if os.path.isfile(os.path.join(root, name)):
                shutil.copy(os.path.join(root, name), os.path.join(copy, name))


class BinaryDistribution(Distribution):
    """The package carries compiled libraries: its wheel is platform-specific."""

    def has_ext_modules(self):
        return True


commands = {"build_py": build_py, "sdist": sdist}
try:
    from wheel.bdist_wheel import bdist_wheel as _bdist_wheel

    class bdist_wheel(_bdist_wheel):
        """Tagged py3-none-<platform>: the libraries do not use Python's C API."""

        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = bdist_wheel
except ImportError:  # no wheel package: pip installs without one
    pass

setup(cmdclass=commands, distclass=BinaryDistribution)
