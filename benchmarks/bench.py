#!/usr/bin/env python
"""Time the native mining and program-utility functions against the pure-Python reference and its Cython build.

    python benchmarks/bench.py [--quick] [--only PATTERN] [--list] [--json FILE] [--no-cython | --cython-typed]
                               [--no-mypyc]

Every side runs in this process on the same inputs: the native modules, the
pure-Python reference (benchmarks/reference.py) and, when Cython 3 and a C
compiler are present, the same reference compiled with ``cython -3`` and
``-O3`` (the compiled-Python peer, with its annotations left untyped so that it
keeps the reference's behaviour, see ``cython_options``; its column is left
out, with a note, when either is missing), and, when mypy is installed, the same
reference compiled by mypyc (``--follow-imports=skip``, see ``MYPYC_OPTIONS``;
left out with a note otherwise). Every workload is first run once on each side and the
native and compiled results are compared with the reference's; a difference is
reported as MISMATCH in the table (and makes the exit status 2). Times are the
best of several repeats after a warm-up, per call (or per item in the scaling
section).

The trivial calls are also set against two floors compiled the same way: a
builtin that does nothing and returns None, and one that returns a new empty
list, both METH_FASTCALL|METH_KEYWORDS and called with the row's own arguments
(keywords included). The compiled peers are cached under build/bench/ in the
checkout (or TARVIK_BENCH_BUILD_DIR), keyed by their sources, the Cython
version, the compiler and the interpreter.

The native modules come from the installed ``tarvik`` package. With
TARVIK_BENCH_SELFTEST=1 the reference stands in for the native side too, which
is enough to smoke-test this script before the extensions are built.
"""

from __future__ import annotations

import argparse
import atexit
import datetime
import hashlib
import importlib
import importlib.util
import json
import logging
import math
import os
import platform
import random
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import timeit
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

SELFTEST = os.environ.get("TARVIK_BENCH_SELFTEST", "") not in ("", "0")

ERROR_TYPES = ("", "format", "missing_field", "wrong_answer", "hallucination", "too_long", "off_topic", "refusal")
SCALE_SIZES = (100, 1_000, 10_000, 100_000)

# Module names the compiled peers are imported under; neither shadows anything in the package.
CYTHON_MODULE = "tarvik_bench_reference_cy"
MYPYC_MODULE = "tarvik_bench_reference_mypyc"
FLOORS_MODULE = "tarvik_bench_floors"


def die(message: str) -> None:
    print(f"bench.py: {message}", file=sys.stderr)
    sys.exit(1)


# --------------------------------------------------------------------------- loading

NOT_BUILT = (
    f"Build and install the package first (for example: pip install {ROOT}), "
    f"or build it in place ({ROOT / 'scripts' / 'dev-build'} PYTHON) and run with PYTHONPATH={ROOT / 'src'}, "
    "or set TARVIK_BENCH_SELFTEST=1 to run the reference on both sides."
)


def import_native(dotted: str) -> types.ModuleType:
    """The installed extension module, or the reference in self-test mode; exits 1 if it is missing."""
    if SELFTEST:
        return REFERENCE
    try:
        return importlib.import_module(dotted)
    except Exception as exc:  # a half-built extension can also fail with SystemError
        die(f"the native module {dotted} is not importable ({type(exc).__name__}: {exc}).\n{NOT_BUILT}")
        raise  # unreachable: die() exits


def import_reference() -> types.ModuleType:
    try:
        import tarvik.optimizers.core.types  # noqa: F401
    except ImportError as exc:
        if not SELFTEST:
            die(f"the tarvik package is not importable ({type(exc).__name__}: {exc}), "
                f"so neither are its native modules.\n{NOT_BUILT}")
        sys.path.append(str(ROOT / "src"))  # self-test from a source tree without an installed package
    try:
        import reference
    except ImportError as exc:
        die(f"cannot import the reference implementation: {type(exc).__name__}: {exc}")
    return reference


def module_origin(module: types.ModuleType) -> str:
    if SELFTEST:
        return f"SELFTEST: reference ({module.__file__})"
    return getattr(module, "__file__", None) or "(built in)"


REFERENCE = import_reference()

from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter, Score  # noqa: E402


# --------------------------------------------------------------------------- compiled peers

# The floors: the least a builtin called with these arguments can cost. Both take any
# positional and keyword arguments through the vectorcall protocol and look at none.
FLOORS_C = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *noop(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    (void)self; (void)args; (void)nargs; (void)kwnames;
    Py_RETURN_NONE;
}

static PyObject *empty_list(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    (void)self; (void)args; (void)nargs; (void)kwnames;
    return PyList_New(0);
}

static PyMethodDef methods[] = {
    {"noop", (PyCFunction)(void (*)(void))noop, METH_FASTCALL | METH_KEYWORDS, "Return None."},
    {"empty_list", (PyCFunction)(void (*)(void))empty_list, METH_FASTCALL | METH_KEYWORDS, "Return []."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "@NAME@", NULL, -1, methods};

PyMODINIT_FUNC PyInit_@NAME@(void) { return PyModule_Create(&module); }
""".replace("@NAME@", FLOORS_MODULE)

COMPILE_FLAGS = ["-O3", "-DNDEBUG", "-fwrapv", "-fPIC", "-shared"]


@dataclass
class Peers:
    """The modules built at benchmark time, each None (with the reason in ``notes``) when it could not be built."""

    cython: Optional[types.ModuleType] = None
    floors: Optional[types.ModuleType] = None
    cython_version: Optional[str] = None
    cython_command: Optional[list[str]] = None
    mypyc: Optional[types.ModuleType] = None
    mypyc_version: Optional[str] = None
    mypyc_command: Optional[list[str]] = None
    compiler: Optional[list[str]] = None
    build_dir: Optional[Path] = None
    notes: list[str] = field(default_factory=list)


def find_compiler() -> Optional[list[str]]:
    """The C compiler this interpreter was built with (CC), if it can be run here."""
    cc = shlex.split(os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc")
    if not cc or shutil.which(cc[0]) is None:
        return None
    return cc


def build_root() -> Path:
    configured = os.environ.get("TARVIK_BENCH_BUILD_DIR")
    base = Path(configured) if configured else ROOT / "build" / "bench"
    base = base / sys.implementation.cache_tag
    try:
        base.mkdir(parents=True, exist_ok=True)
        probe = base / ".probe"
        probe.write_text("")
        probe.unlink()
        return base
    except OSError:  # a read-only checkout: build once per run in a temporary folder
        folder = tempfile.mkdtemp(prefix="tarvik-bench-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        return Path(folder)


def run_tool(command: list[str], cwd: Path) -> None:
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        output = (done.stdout + done.stderr).strip().splitlines()
        raise RuntimeError(f"{shlex.join(command)} failed ({done.returncode}): " + " | ".join(output[-8:]))


def compile_extension(cc: list[str], source: Path, target: Path) -> None:
    """Compile one C file into an extension module at ``target`` (written whole or not at all)."""
    include = sysconfig.get_paths()["include"]
    flags = COMPILE_FLAGS + (["-undefined", "dynamic_lookup"] if sys.platform == "darwin" else [])
    partial = target.with_name(target.name + ".part")
    run_tool([*cc, *flags, f"-I{include}", str(source), "-o", str(partial)], source.parent)
    os.replace(partial, target)


def load_extension(name: str, path: Path) -> types.ModuleType:
    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None or spec.loader is None:
        raise ImportError(f"no loader for {path}")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def cache_dir(base: Path, *parts: str) -> Path:
    """A folder under ``base`` named after everything that goes into the build."""
    digest = hashlib.sha256("\0".join((sys.version, *parts)).encode()).hexdigest()[:16]
    folder = base / digest
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def cython_options(typed: bool) -> list[str]:
    """How the reference is compiled.

    By default the annotations stay annotations, so the compiled module binds and converts its
    arguments with the reference's own code, in the same order, and raises the same errors. With
    annotation typing (``typed``), Cython turns the ``float`` parameters into C doubles and adds
    its own exact-type tests for the ``dict`` and ``list`` ones before the body runs; on the
    trivial calls that build is the slower of the two (it boxes the double again for the
    body's ``type(x) is float`` test).
    """
    return ["-3", "-X", f"annotation_typing={typed}"]


# How mypyc compiles the reference. Its imports are not followed, so the project's records and
# DSPy are Any to it: followed, mypyc would check every annotation at run time (an Attempt where
# the source only reads attributes, a float for a score value) and reject inputs the source
# accepts. --ignore-missing-imports: DSPy ships no type information. mypyc compiles with -O3.
MYPYC_OPTIONS = ["--follow-imports=skip", "--ignore-missing-imports"]


def build_mypyc(peers: Peers, base: Path, cc: list[str]) -> None:
    """The reference compiled by mypyc into ``peers.mypyc``, or a note saying why not."""
    try:
        import mypy.version
        import mypyc  # noqa: F401
    except ImportError:
        peers.notes.append("mypy is not installed (pip install mypy setuptools): the mypyc column is skipped")
        return
    if importlib.util.find_spec("setuptools") is None:
        peers.notes.append("mypyc needs setuptools to build (pip install setuptools): the mypyc column is skipped")
        return
    peers.mypyc_version = version = mypy.version.__version__
    peers.mypyc_command = ["mypyc", *MYPYC_OPTIONS]
    try:
        reference_source = (HERE / "reference.py").read_text()
        folder = cache_dir(base, "mypyc", version, *MYPYC_OPTIONS, reference_source, shlex.join(cc))
        target = folder / (MYPYC_MODULE + (sysconfig.get_config_var("EXT_SUFFIX") or ".so"))
        if not target.exists():
            source = folder / (MYPYC_MODULE + ".py")
            source.write_text(reference_source)
            # mypyc builds the extension next to the copy (with setuptools, in the same folder).
            # A configuration of its own: without one, mypy takes the nearest one above the
            # folder, in a checkout the project's strict settings, and rejects the reference.
            (folder / "mypy.ini").write_text("[mypy]\n")
            run_tool([sys.executable, "-m", "mypyc", "--config-file", "mypy.ini", *MYPYC_OPTIONS, source.name], folder)
            if not target.exists():
                raise RuntimeError(f"mypyc left no {target.name} in {folder}")
        peers.mypyc = load_extension(MYPYC_MODULE, target)
    except Exception as exc:
        peers.notes.append(f"the mypyc build of the reference failed, its column is skipped: {exc}")


def build_peers(want_cython: bool, typed: bool = False, want_mypyc: bool = True) -> Peers:
    peers = Peers()
    cc = find_compiler()
    if cc is None:
        peers.notes.append("no C compiler found (CC or the interpreter's own): "
                           "the compiled-Python column and the floors are skipped")
        return peers
    peers.compiler = cc + COMPILE_FLAGS[:1]
    peers.build_dir = base = build_root()
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"

    try:
        folder = cache_dir(base, "floors", FLOORS_C, shlex.join(cc + COMPILE_FLAGS))
        target = folder / (FLOORS_MODULE + suffix)
        if not target.exists():
            source = folder / (FLOORS_MODULE + ".c")
            source.write_text(FLOORS_C)
            compile_extension(cc, source, target)
        peers.floors = load_extension(FLOORS_MODULE, target)
    except Exception as exc:
        peers.notes.append(f"the floors could not be built, their columns are skipped: {exc}")

    if want_mypyc:
        build_mypyc(peers, base, cc)
    else:
        peers.notes.append("mypyc: skipped (--no-mypyc)")
    if not want_cython:
        peers.notes.append("compiled Python: skipped (--no-cython)")
        return peers
    try:
        import Cython
    except ImportError:
        peers.notes.append("Cython is not installed (pip install cython): the compiled-Python column is skipped")
        return peers
    peers.cython_version = version = getattr(Cython, "__version__", "?")
    if not version.split(".")[0].isdigit() or int(version.split(".")[0]) < 3:
        peers.notes.append(f"Cython {version} is older than 3: the compiled-Python column is skipped")
        return peers
    try:
        reference_source = (HERE / "reference.py").read_text()
        options = cython_options(typed)
        peers.cython_command = ["cython", *options]
        folder = cache_dir(base, "cython", version, *options, reference_source, shlex.join(cc + COMPILE_FLAGS))
        target = folder / (CYTHON_MODULE + suffix)
        if not target.exists():
            # The copy's file name gives the compiled module its name (and its PyInit_ symbol).
            source = folder / (CYTHON_MODULE + ".py")
            source.write_text(reference_source)
            c_file = folder / (CYTHON_MODULE + ".c")
            run_tool([sys.executable, "-m", "cython", *options, str(source), "-o", str(c_file)], folder)
            compile_extension(cc, c_file, target)
        peers.cython = load_extension(CYTHON_MODULE, target)
    except Exception as exc:
        peers.notes.append(f"the Cython build of the reference failed, its column is skipped: {exc}")
    return peers


# --------------------------------------------------------------------------- machine


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            if key.strip() in ("model name", "Processor", "cpu model"):
                return value.strip()
    except OSError:
        pass
    if sys.platform == "darwin":
        try:
            return subprocess.run(["sysctl", "-n", "machdep.cpu.brand_string"],
                                  capture_output=True, text=True).stdout.strip()
        except OSError:
            pass
    return platform.processor() or platform.machine() or "unknown"


def physical_cores() -> Optional[int]:
    """Distinct (package, core) pairs in /proc/cpuinfo; None where that is not available."""
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return None
    cores = set()
    for block in text.split("\n\n"):
        fields = dict(
            (k.strip(), v.strip()) for k, _, v in (line.partition(":") for line in block.splitlines())
        )
        if "core id" in fields:
            cores.add((fields.get("physical id", "0"), fields["core id"]))
    return len(cores) or None


def machine_info() -> dict[str, Any]:
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return {
        "cpu": cpu_model(),
        "logical_cpus": os.cpu_count(),
        "cores": physical_cores(),
        "usable_cpus": usable,
        "arch": platform.machine(),
        "system": platform.platform(),
        # How busy the machine was when the run started (1, 5 and 15 minute averages).
        "loadavg": list(os.getloadavg()) if hasattr(os, "getloadavg") else None,
    }


# --------------------------------------------------------------------------- timing


def format_time(seconds: Optional[float]) -> str:
    if seconds is None:
        return "-"
    if seconds < 1e-6:
        return f"{seconds * 1e9:.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e3:.2f} ms"


def format_ratio(numerator: Optional[float], denominator: Optional[float]) -> str:
    if numerator is None or denominator is None:
        return "-"
    return f"{numerator / denominator:.2f}x"


@dataclass
class Sides:
    """The implementations one section compares: native, the reference, and the reference's Cython build."""

    native: Any
    python: Any
    cython: Any = None
    mypyc: Any = None


SIDES = ("native", "python", "cython", "mypyc")
FLOORS = ("noop", "empty_list")


class Bench:
    def __init__(self, quick: bool, only: Optional[str], list_only: bool, floors: Any = None) -> None:
        self.repeats = 3 if quick else 7
        self.target = 0.02 if quick else 0.15  # seconds per repeat
        self.only = re.compile(only) if only else None
        self.list_only = list_only
        self.floors = floors
        self.mismatches: list[str] = []
        self.rows: list[dict[str, Any]] = []
        self.ran = 0
        self._section = ""
        self._header_printed = False

    def wants(self, name: str) -> bool:
        if self.only is not None and not self.only.search(name):
            return False
        if self.list_only:
            print(name)
            return False
        return True

    def wants_any(self, names: list[str]) -> bool:
        if self.list_only:
            for name in names:
                self.wants(name)
            return False
        return any(self.wants(name) for name in names)

    def section(self, title: str) -> None:
        if not self.list_only:
            print(f"\n== {title}")
            self._section = title
            self._header_printed = False

    def _calibrate(self, timer: timeit.Timer) -> int:
        number = 1
        while True:
            elapsed = timer.timeit(number)  # doubles as the warm-up
            if elapsed >= self.target / 4:
                return max(1, round(number * self.target / elapsed))
            number *= 10 if elapsed < self.target / 400 else 2

    def _best(self, timers: list[tuple[timeit.Timer, int]]) -> list[float]:
        best = [math.inf] * len(timers)
        for _ in range(self.repeats):  # interleaved, so drift affects every side alike
            for i, (timer, number) in enumerate(timers):
                best[i] = min(best[i], timer.timeit(number) / number)
        return best

    def run(
        self,
        name: str,
        stmt: str,
        sides: Sides,
        fn: str,
        common: Optional[dict] = None,
        *,
        per: int = 1,
        unit: str = "call",
        floors: bool = False,
        check: Optional[Callable[[Any, Any], bool]] = None,
        result: Optional[str] = None,
    ) -> None:
        """Time ``stmt`` with ``f`` bound to each side's ``fn``; ``per`` is how many calls or items one run covers.

        ``common`` holds the statement's other names. Before timing, the expression ``result``
        (``stmt`` itself by default) is evaluated once per side, and the native and compiled
        values are compared with the reference's by ``check`` (``==`` by default). With
        ``floors``, the statement is also timed with ``f`` bound to each floor builtin.
        """
        if not self.wants(name):
            return
        self.ran += 1
        common = common or {}
        namespaces: dict[str, dict] = {}
        for side in SIDES:
            module = getattr(sides, side)
            if module is not None:
                namespaces[side] = dict(common, f=getattr(module, fn))
        problems = self._check(result or stmt, namespaces, check)
        if floors and self.floors is not None:
            for floor in FLOORS:
                namespaces[floor] = dict(common, f=getattr(self.floors, floor))
        # A side that raised on the checked input is not timed; one that differs still is.
        labels = [label for label in namespaces if not problems.get(label, "").startswith("raised")]
        timers = [timeit.Timer(stmt, globals=namespaces[label]) for label in labels]
        calibrated = [(t, self._calibrate(t)) for t in timers]
        times: dict[str, Optional[float]] = dict.fromkeys((*SIDES, *FLOORS))
        times.update((label, t / per) for label, t in zip(labels, self._best(calibrated)))
        self._print(name, unit, times, floors, problems)
        self.rows.append({
            "name": name,
            "section": self._section,
            "unit": unit,
            "seconds": times,
            "python_over_native": ratio(times["python"], times["native"]),
            "cython_over_native": ratio(times["cython"], times["native"]),
            "mypyc_over_native": ratio(times["mypyc"], times["native"]),
            "native_over_noop": ratio(times["native"], times["noop"]),
            "native_over_empty_list": ratio(times["native"], times["empty_list"]),
            "mismatch": problems,
        })
        if problems:
            self.mismatches.append(f"{name} ({', '.join(problems)})")

    def _print(self, name: str, unit: str, times: dict, floors: bool, problems: dict[str, str]) -> None:
        with_floors = floors and self.floors is not None
        if not self._header_printed:
            header = (f"{'workload':<46} {'per':>4} {'native':>10} {'python':>10} {'cython':>10} "
                      f"{'mypyc':>10} {'py/nat':>7} {'cy/nat':>7} {'my/nat':>7}")
            if with_floors:
                header += f" {'noop':>9} {'[]':>9} {'nat/noop':>8} {'nat/[]':>7}"
            print(header)
            self._header_printed = True
        line = (
            f"{name:<46} {unit:>4} {format_time(times['native']):>10} {format_time(times['python']):>10} "
            f"{format_time(times['cython']):>10} {format_time(times['mypyc']):>10} "
            f"{format_ratio(times['python'], times['native']):>7} "
            f"{format_ratio(times['cython'], times['native']):>7} {format_ratio(times['mypyc'], times['native']):>7}"
        )
        if with_floors:
            line += (
                f" {format_time(times['noop']):>9} {format_time(times['empty_list']):>9} "
                f"{format_ratio(times['native'], times['noop']):>8} "
                f"{format_ratio(times['native'], times['empty_list']):>7}"
            )
        for side, problem in problems.items():
            line += f"  MISMATCH {side}: {problem}"
        print(line, flush=True)

    @staticmethod
    def _check(expr: str, namespaces: dict[str, dict], check: Optional[Callable[[Any, Any], bool]]) -> dict[str, str]:
        """Evaluate ``expr`` on every side; the sides whose value differs from the reference's, with why."""
        expected = eval(expr, dict(namespaces["python"]))  # the oracle: an error here is the benchmark's own
        problems = {}
        for side, namespace in namespaces.items():
            if side == "python":
                continue
            try:
                value = eval(expr, dict(namespace))
            except Exception as exc:
                problems[side] = f"raised {type(exc).__name__}: {exc}"[:120]
                continue
            if not (check(value, expected) if check else value == expected):
                problems[side] = "different result"
        return problems


def ratio(numerator: Optional[float], denominator: Optional[float]) -> Optional[float]:
    return None if numerator is None or denominator is None else numerator / denominator


# --------------------------------------------------------------------------- inputs


def make_attempt(rng: random.Random, value: float) -> Attempt:
    words = rng.randint(1, 160)  # some outputs run past the 500-character cut
    return Attempt(
        score=Score(value, error_type=rng.choice(ERROR_TYPES), feedback="expected a shorter answer"),
        prediction=" ".join(["token"] * words),
        reasoning="because" if rng.random() < 0.7 else "",
    )


def make_examples(rng: random.Random, count: int, attempts: int) -> list[tuple[dict, list[Attempt]]]:
    return [
        (
            {"question": f"What is {i} + {i}?", "context": "arithmetic"},
            [make_attempt(rng, round(rng.random(), 3)) for _ in range(attempts)],
        )
        for i in range(count)
    ]


def make_demos(rng: random.Random, count: int, as_records: bool) -> list:
    demos: list[Any] = []
    for i in range(count):
        error_type = ERROR_TYPES[rng.randrange(len(ERROR_TYPES))]
        if as_records:
            demos.append(
                ContrastiveExample(
                    context=f"question: {i}",
                    bad_output="no",
                    bad_score=0.1,
                    good_output="yes",
                    good_score=0.9,
                    error_type=error_type,
                )
            )
        else:
            demos.append(types.SimpleNamespace(error_type=error_type, context=f"question: {i}"))
    return demos


def make_results(rng: random.Random, count: int) -> list[tuple[dict, list[Attempt], float]]:
    results = []
    for i in range(count):
        n = rng.randint(0, 5)
        if rng.random() < 0.3:
            scores = [rng.uniform(0.9, 1.0) for _ in range(n)]  # mostly mastered
        else:
            scores = [rng.random() for _ in range(n)]
        attempts = [Attempt(Score(s)) for s in scores]
        results.append(({"id": i}, attempts, max(scores) if scores else 0.0))
    return results


# --------------------------------------------------------------------------- sections


def overhead_section(b: Bench, sides: Sides) -> None:
    tiny_bad = Attempt(Score(0.1, "format", "fb"), prediction="a")
    tiny_good = Attempt(Score(0.9), prediction="b")
    common = {
        "ex": {"question": "q"},
        "fmt": ExampleFormatter(),
        "cfmt": types.SimpleNamespace(format_context=len),
        "bad": tiny_bad,
        "good": tiny_good,
    }
    rows = [
        ("mine_tiered_pairs", "pos", "f(ex, [], fmt)"),
        ("mine_tiered_pairs", "kw", "f(example=ex, attempts=[], formatter=fmt)"),
        ("mine_tiered_pairs", "pos4", "f(ex, [], fmt, 0.05)"),
        ("group_by_error_type", "pos", "f([])"),
        ("group_by_error_type", "kw", "f(demonstrations=[])"),
        ("select_failure_focused_examples", "pos", "f([])"),
        ("select_failure_focused_examples", "kw", "f(results=[])"),
        ("select_failure_focused_examples", "pos2", "f([], 0.5)"),
        ("_make_pair", "pos", "f(ex, bad, good, cfmt)"),
        ("_make_pair", "kw", "f(example=ex, bad=bad, good=good, formatter=cfmt)"),
    ]
    names = [f"overhead/{fn}/{how}" for fn, how, _ in rows]
    if not b.wants_any(names):
        return
    floors = ("floors: a builtin returning None (noop) and one returning a new [] ([]), called with the "
              "same arguments" if b.floors is not None else "floors skipped")
    b.section(f"call overhead on trivial input ({floors}; _make_pair builds one record with a C formatter, len)")
    for (fn, _how, stmt), name in zip(rows, names):
        b.run(name, stmt, sides, fn, common, floors=True)


def workload_section(b: Bench, sides: Sides) -> None:
    names = [
        "group/10000x8/SimpleNamespace",
        "group/10000x8/ContrastiveExample",
        "select/10000x0-5/records",
        "mine/100x8/records+ExampleFormatter",
        "mine/100x8/dict+len",
    ]
    if not b.wants_any(names):
        return
    b.section("workloads (mine: time per example of 8 attempts, \"ex\")")
    rng = random.Random(20240601)

    for name, as_records in ((names[0], False), (names[1], True)):
        if b.wants(name):
            demos = make_demos(rng, 10_000, as_records)
            b.run(name, "f(demos)", sides, "group_by_error_type", {"demos": demos})

    if b.wants(names[2]):
        results = make_results(rng, 10_000)
        b.run(names[2], "f(results)", sides, "select_failure_focused_examples", {"results": results})

    data = make_examples(rng, 100, 8) if (b.wants(names[3]) or b.wants(names[4])) else []
    stmt = "for ex, atts in data: f(ex, atts, fmt)"
    result = "[f(ex, atts, fmt) for ex, atts in data]"
    if b.wants(names[3]):
        b.run(names[3], stmt, sides, "mine_tiered_pairs", {"data": data, "fmt": ExampleFormatter()},
              per=len(data), unit="ex", result=result)
    if b.wants(names[4]):
        # Every side looks ContrastiveExample up as a module global at each pair, so rebinding it
        # there makes every side build plain dicts.
        modules = [m for m in {id(m): m for m in (sides.native, sides.python, sides.cython, sides.mypyc) if m}.values()]
        saved = [m.ContrastiveExample for m in modules]
        for m in modules:
            m.ContrastiveExample = dict
        try:
            b.run(names[4], stmt, sides, "mine_tiered_pairs",
                  {"data": data, "fmt": types.SimpleNamespace(format_context=len)}, per=len(data), unit="ex",
                  result=result)
        finally:
            for m, value in zip(modules, saved):
                m.ContrastiveExample = value


def scaling_section(b: Bench, sides: Sides) -> None:
    functions = ("group_by_error_type", "select_failure_focused_examples", "mine_tiered_pairs")
    names = [f"scale/{fn}/{n}" for fn in functions for n in SCALE_SIZES]
    if not b.wants_any(names):
        return
    b.section(
        "scaling, time per item (group: demos; select: solve results of 0-5 attempts; "
        "mine: one example with n attempts, default threshold, so the sort dominates)"
    )
    rng = random.Random(7)
    fmt = ExampleFormatter()
    for n in SCALE_SIZES:
        name = f"scale/group_by_error_type/{n}"
        if b.wants(name):
            b.run(name, "f(demos)", sides, "group_by_error_type", {"demos": make_demos(rng, n, True)},
                  per=n, unit="item")
    for n in SCALE_SIZES:
        name = f"scale/select_failure_focused_examples/{n}"
        if b.wants(name):
            b.run(name, "f(results)", sides, "select_failure_focused_examples", {"results": make_results(rng, n)},
                  per=n, unit="item")
    for n in SCALE_SIZES:
        name = f"scale/mine_tiered_pairs/{n}"
        if b.wants(name):
            (example, attempts), = make_examples(rng, 1, n)
            b.run(name, "f(ex, atts, fmt)", sides, "mine_tiered_pairs",
                  {"ex": example, "atts": attempts, "fmt": fmt}, per=n, unit="item")
def build_programs(dspy: Any) -> dict[str, Any]:
    class Solver(dspy.Module):
        def __init__(self) -> None:
            super().__init__()
            self.qa = dspy.ChainOfThought("question -> answer")

        def forward(self, question: str) -> Any:
            return self.qa(question=question)

    class Pipeline(dspy.Module):
        """A child under another name holding a chain-of-thought module."""

        def __init__(self) -> None:
            super().__init__()
            self.solver = Solver()

        def forward(self, question: str) -> Any:
            return self.solver(question=question)

    demos = [dspy.Example(question=f"{i} + {i}?", answer=str(2 * i)).with_inputs("question") for i in range(3)]
    predict = dspy.Predict("question -> answer")
    predict.demos = list(demos)
    cot = dspy.ChainOfThought("question -> answer")
    cot.predict.demos = list(demos)
    pipeline = Pipeline()
    pipeline.solver.qa.predict.demos = list(demos)
    return {"Predict": predict, "ChainOfThought": cot, "custom": pipeline}


def program_summary(program: Any) -> list:
    return [
        (name, type(p).__name__, p.signature.instructions, len(p.demos))
        for name, p in program.named_predictors()
    ] + [type(program).__name__]


def modwright_section(b: Bench, cython: Any, mypyc: Any = None) -> None:
    shapes = ("Predict", "ChainOfThought", "custom")
    ops = ("_find_predict_module", "extract_instructions", "inject_instructions", "inject_demos", "clone_module")
    names = [f"modwright/{op}/{shape}" for op in ops for shape in shapes]
    if not b.wants_any(names):
        return
    native = import_native("tarvik.optimizers.core.modwright")
    sides = Sides(native, REFERENCE, cython, mypyc)
    import dspy

    # DSPy logs a warning whenever `forward` is read outside a call, which the search does.
    logging.getLogger("dspy").setLevel(logging.CRITICAL)
    b.section(f"program utilities on DSPy {getattr(dspy, '__version__', '?')} programs ({module_origin(native)})")
    programs = build_programs(dspy)
    new_demos = [dspy.Example(question="q", answer="a").with_inputs("question")]
    calls = {
        "_find_predict_module": ("f(prog)", lambda a, b_: a is b_),
        "extract_instructions": ("f(prog)", None),
        "inject_instructions": ("f(prog, 'Answer in one word.')", lambda a, b_: program_summary(a) == program_summary(b_)),
        "inject_demos": ("f(prog, demos)", lambda a, b_: program_summary(a) == program_summary(b_)),
        "clone_module": ("f(prog)", lambda a, b_: program_summary(a) == program_summary(b_)),
    }
    for op in ops:
        stmt, check = calls[op]
        for shape in shapes:
            b.run(f"modwright/{op}/{shape}", stmt, sides, op, {"prog": programs[shape], "demos": new_demos},
                  check=check)


# --------------------------------------------------------------------------- main


def print_header(b: Bench, info: dict[str, Any], peers: Peers, native: Any) -> None:
    machine = info["machine"]
    cores = f", {machine['cores']} cores" if machine["cores"] else ""
    usable = (f", {machine['usable_cpus']} usable" if machine["usable_cpus"] != machine["logical_cpus"] else "")
    print(f"{info['implementation']} {info['python']} on {info['date']}, best of {b.repeats} repeats "
          f"of ~{b.target * 1e3:.0f} ms after a warm-up")
    print(f"machine:         {machine['cpu']}, {machine['logical_cpus']} logical CPUs{cores}{usable} "
          f"({machine['arch']}, {machine['system']})")
    print(f"native mining:   {module_origin(native)}")
    print(f"pure Python:     {REFERENCE.__file__}")
    if peers.cython is not None:
        print(f"compiled Python: Cython {peers.cython_version} ({shlex.join(peers.cython_command or [])}), "
              f"{shlex.join(peers.compiler or [])}: "
              f"{peers.cython.__file__}")
    if peers.mypyc is not None:
        print(f"mypyc:           mypy {peers.mypyc_version} ({shlex.join(peers.mypyc_command or [])}): "
              f"{peers.mypyc.__file__}")
    if peers.floors is not None:
        print(f"floors:          {peers.floors.__file__}")
    for note in peers.notes:
        print(f"note: {note}")
    if SELFTEST:
        print("TARVIK_BENCH_SELFTEST is set: the reference runs on the native side, ratios to it are about 1.")


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter repeats, for smoke runs")
    parser.add_argument("--only", metavar="PATTERN", help="run only workloads whose name matches this regular expression")
    parser.add_argument("--list", action="store_true", help="list the workload names and exit")
    parser.add_argument("--json", metavar="FILE", type=Path, help="also write the header and every row's times to FILE")
    parser.add_argument("--no-cython", action="store_true", help="leave out the compiled-Python column")
    parser.add_argument("--no-mypyc", action="store_true", help="leave out the mypyc column")
    parser.add_argument("--cython-typed", action="store_true",
                        help="compile the reference with Cython's annotation typing (float parameters as C doubles)")
    args = parser.parse_args(argv)

    if args.list:
        b = Bench(args.quick, args.only, True)
        sides = Sides(None, REFERENCE)
        overhead_section(b, sides)
        workload_section(b, sides)
        modwright_section(b, None)
        scaling_section(b, sides)
        return 0

    native_mining = import_native("tarvik.optimizers.fendrel.mining")
    peers = build_peers(not args.no_cython, args.cython_typed, not args.no_mypyc)
    b = Bench(args.quick, args.only, False, peers.floors)
    info: dict[str, Any] = {
        "implementation": platform.python_implementation(),
        "python": platform.python_version(),
        "executable": sys.executable,
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "machine": machine_info(),
        "repeats": b.repeats,
        "seconds_per_repeat": b.target,
        "quick": args.quick,
        "only": args.only,
        "native": module_origin(native_mining),
        "reference": REFERENCE.__file__,
        "cython": peers.cython_version if peers.cython is not None else None,
        "cython_command": peers.cython_command if peers.cython is not None else None,
        "mypyc": peers.mypyc_version if peers.mypyc is not None else None,
        "mypyc_command": peers.mypyc_command if peers.mypyc is not None else None,
        "compiler": peers.compiler,
        "notes": peers.notes,
        "selftest": SELFTEST,
    }
    print_header(b, info, peers, native_mining)

    sides = Sides(native_mining, REFERENCE, peers.cython, peers.mypyc)
    overhead_section(b, sides)
    workload_section(b, sides)
    modwright_section(b, peers.cython, peers.mypyc)
    scaling_section(b, sides)

    # Said again after the tables, where a missing column is noticed.
    for note in peers.notes:
        print(f"note: {note}", file=sys.stderr)
    if b.ran == 0:
        print(f"no workload matches {args.only!r} (see --list)", file=sys.stderr)
        return 1
    if args.json is not None:
        if hasattr(os, "getloadavg"):
            info["loadavg_end"] = list(os.getloadavg())
        args.json.write_text(json.dumps(dict(info, rows=b.rows, mismatches=b.mismatches), indent=1) + "\n")
        print(f"\nwrote {args.json}")
    if b.mismatches:
        print(f"\nMISMATCH with the reference's results in: {'; '.join(b.mismatches)}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
