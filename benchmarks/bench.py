#!/usr/bin/env python
"""Time the native mining and program-utility functions against the pure-Python reference.

    python benchmarks/bench.py [--quick] [--only PATTERN] [--list]

Both sides run in this process on the same inputs. Every workload is first run
once on each side and the results are compared; a difference is reported as
MISMATCH in the table (and makes the exit status 2). Times are the best of
several repeats after a warm-up, per call (or per item in the scaling section).

The native modules come from the installed ``tarvik`` package. With
TARVIK_BENCH_SELFTEST=1 the reference stands in for the native side too, which
is enough to smoke-test this script before the extensions are built.
"""

from __future__ import annotations

import argparse
import logging
import math
import os
import platform
import random
import re
import sys
import timeit
import types
from pathlib import Path
from typing import Any, Callable, Optional

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

SELFTEST = os.environ.get("TARVIK_BENCH_SELFTEST", "") not in ("", "0")

ERROR_TYPES = ("", "format", "missing_field", "wrong_answer", "hallucination", "too_long", "off_topic", "refusal")
SCALE_SIZES = (100, 1_000, 10_000, 100_000)

# The no-op floor: sys.audit returns at once when no audit hook is installed and
# accepts any number of positional arguments (METH_FASTCALL), so "audit(a, b, c)"
# costs what any C call with three arguments costs. It takes no keywords, so the
# keyword rows are set against the positional call of the same arity.
FLOOR_NAME = "sys.audit"


def die(message: str) -> None:
    print(f"bench.py: {message}", file=sys.stderr)
    sys.exit(1)


# --------------------------------------------------------------------------- loading

NOT_BUILT = (
    "Build and install the package first (for example: pip install /work/main), "
    "or set TARVIK_BENCH_SELFTEST=1 to run the reference on both sides."
)


def import_native(dotted: str) -> types.ModuleType:
    """The installed extension module, or the reference in self-test mode; exits 1 if it is missing."""
    if SELFTEST:
        return REFERENCE
    import importlib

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
        sys.path.append(str(ROOT))  # self-test from a source tree without an installed package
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


# --------------------------------------------------------------------------- timing


def format_time(seconds: float) -> str:
    if seconds < 1e-6:
        return f"{seconds * 1e9:.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e3:.2f} ms"


class Bench:
    def __init__(self, quick: bool, only: Optional[str], list_only: bool) -> None:
        self.repeats = 3 if quick else 7
        self.target = 0.02 if quick else 0.15  # seconds per repeat
        self.only = re.compile(only) if only else None
        self.list_only = list_only
        self.mismatches: list[str] = []
        self.ran = 0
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
        native_ns: dict,
        python_ns: dict,
        *,
        per: int = 1,
        unit: str = "call",
        floor: Optional[str] = None,
        check: Optional[Callable[[Any, Any], bool]] = None,
        result: Optional[str] = None,
    ) -> None:
        """Time ``stmt`` with each namespace; ``per`` is how many calls or items one run covers.

        Before timing, the expression ``result`` (``stmt`` itself by default) is evaluated once
        per side and the two values are compared with ``check`` (``==`` by default).
        """
        if not self.wants(name):
            return
        self.ran += 1
        ok = self._check(result or stmt, native_ns, python_ns, check)
        timers = [timeit.Timer(stmt, globals=native_ns), timeit.Timer(stmt, globals=python_ns)]
        if floor is not None:
            timers.append(timeit.Timer(floor, globals=dict(native_ns, audit=sys.audit)))
        calibrated = [(t, self._calibrate(t)) for t in timers]
        times = [t / per for t in self._best(calibrated)]
        native, python = times[0], times[1]
        if not self._header_printed:
            print(f"{'workload':<46} {'per':>4} {'native':>11} {'python':>11} {'py/nat':>7} {'nat/floor':>9}")
            self._header_printed = True
        floor_ratio = f"{native / times[2]:8.2f}x" if floor is not None else ""
        status = "" if ok else "  MISMATCH"
        print(
            f"{name:<46} {unit:>4} {format_time(native):>11} {format_time(python):>11} "
            f"{python / native:6.2f}x {floor_ratio:>9}{status}",
            flush=True,
        )
        if not ok:
            self.mismatches.append(name)

    @staticmethod
    def _check(expr: str, native_ns: dict, python_ns: dict, check: Optional[Callable[[Any, Any], bool]]) -> bool:
        native, python = (eval(expr, dict(ns)) for ns in (native_ns, python_ns))
        return check(native, python) if check else native == python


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


def overhead_section(b: Bench, native: Any, python: Any) -> None:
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
        ("mine_tiered_pairs", "pos", "f(ex, [], fmt)", "audit(ex, [], fmt)"),
        ("mine_tiered_pairs", "kw", "f(example=ex, attempts=[], formatter=fmt)", "audit(ex, [], fmt)"),
        ("mine_tiered_pairs", "pos4", "f(ex, [], fmt, 0.05)", "audit(ex, [], fmt, 0.05)"),
        ("group_by_error_type", "pos", "f([])", "audit([])"),
        ("group_by_error_type", "kw", "f(demonstrations=[])", "audit([])"),
        ("select_failure_focused_examples", "pos", "f([])", "audit([])"),
        ("select_failure_focused_examples", "kw", "f(results=[])", "audit([])"),
        ("select_failure_focused_examples", "pos2", "f([], 0.5)", "audit([], 0.5)"),
        ("_make_pair", "pos", "f(ex, bad, good, cfmt)", "audit(ex, bad, good, cfmt)"),
        ("_make_pair", "kw", "f(example=ex, bad=bad, good=good, formatter=cfmt)", "audit(ex, bad, good, cfmt)"),
    ]
    names = [f"overhead/{fn}/{how}" for fn, how, _, _ in rows]
    if not b.wants_any(names):
        return
    b.section(
        f"call overhead on trivial input (floor: {FLOOR_NAME} with the same number of positional "
        "arguments, a no-op C call; _make_pair builds one record with a C formatter, len)"
    )
    for (fn, how, stmt, floor), name in zip(rows, names):
        b.run(
            name,
            stmt,
            dict(common, f=getattr(native, fn)),
            dict(common, f=getattr(python, fn)),
            floor=floor,
        )


def workload_section(b: Bench, native: Any, python: Any) -> None:
    names = [
        "group/10000x8/SimpleNamespace",
        "group/10000x8/ContrastiveExample",
        "select/10000x0-5/records",
        "mine/100x8/records+ExampleFormatter",
        "mine/100x8/dict+len",
    ]
    if not b.wants_any(names):
        return
    b.section("workloads")
    rng = random.Random(20240601)

    for name, as_records in ((names[0], False), (names[1], True)):
        if b.wants(name):
            demos = make_demos(rng, 10_000, as_records)
            b.run(name, "f(demos)", {"f": native.group_by_error_type, "demos": demos},
                  {"f": python.group_by_error_type, "demos": demos})

    if b.wants(names[2]):
        results = make_results(rng, 10_000)
        b.run(names[2], "f(results)", {"f": native.select_failure_focused_examples, "results": results},
              {"f": python.select_failure_focused_examples, "results": results})

    data = make_examples(rng, 100, 8) if (b.wants(names[3]) or b.wants(names[4])) else []
    stmt = "for ex, atts in data: f(ex, atts, fmt)"
    result = "[f(ex, atts, fmt) for ex, atts in data]"
    if b.wants(names[3]):
        fmt: Any = ExampleFormatter()
        b.run(names[3], stmt, {"f": native.mine_tiered_pairs, "data": data, "fmt": fmt},
              {"f": python.mine_tiered_pairs, "data": data, "fmt": fmt}, per=len(data), result=result)
    if b.wants(names[4]):
        fmt = types.SimpleNamespace(format_context=len)
        saved = native.ContrastiveExample, python.ContrastiveExample
        native.ContrastiveExample = dict
        python.ContrastiveExample = dict
        try:
            b.run(names[4], stmt, {"f": native.mine_tiered_pairs, "data": data, "fmt": fmt},
                  {"f": python.mine_tiered_pairs, "data": data, "fmt": fmt}, per=len(data), result=result)
        finally:
            native.ContrastiveExample, python.ContrastiveExample = saved


def scaling_section(b: Bench, native: Any, python: Any) -> None:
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
            demos = make_demos(rng, n, True)
            b.run(name, "f(demos)", {"f": native.group_by_error_type, "demos": demos},
                  {"f": python.group_by_error_type, "demos": demos}, per=n, unit="item")
    for n in SCALE_SIZES:
        name = f"scale/select_failure_focused_examples/{n}"
        if b.wants(name):
            results = make_results(rng, n)
            b.run(name, "f(results)", {"f": native.select_failure_focused_examples, "results": results},
                  {"f": python.select_failure_focused_examples, "results": results}, per=n, unit="item")
    for n in SCALE_SIZES:
        name = f"scale/mine_tiered_pairs/{n}"
        if b.wants(name):
            (example, attempts), = make_examples(rng, 1, n)
            b.run(name, "f(ex, atts, fmt)", {"f": native.mine_tiered_pairs, "ex": example, "atts": attempts, "fmt": fmt},
                  {"f": python.mine_tiered_pairs, "ex": example, "atts": attempts, "fmt": fmt}, per=n, unit="item")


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


def modwright_section(b: Bench) -> None:
    shapes = ("Predict", "ChainOfThought", "custom")
    ops = ("_find_predict_module", "extract_instructions", "inject_instructions", "inject_demos", "clone_module")
    names = [f"modwright/{op}/{shape}" for op in ops for shape in shapes]
    if not b.wants_any(names):
        return
    native = import_native("tarvik.optimizers.core.modwright")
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
            common = {"prog": programs[shape], "demos": new_demos}
            b.run(f"modwright/{op}/{shape}", stmt, dict(common, f=getattr(native, op)),
                  dict(common, f=getattr(REFERENCE, op)), check=check)


# --------------------------------------------------------------------------- main


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter repeats, for smoke runs")
    parser.add_argument("--only", metavar="PATTERN", help="run only workloads whose name matches this regular expression")
    parser.add_argument("--list", action="store_true", help="list the workload names and exit")
    args = parser.parse_args(argv)

    b = Bench(args.quick, args.only, args.list)
    native_mining = None
    if not args.list:
        native_mining = import_native("tarvik.optimizers.fendrel.mining")
        print(f"Python {platform.python_version()} ({platform.python_implementation()}), "
              f"best of {b.repeats} repeats of ~{b.target * 1e3:.0f} ms")
        print(f"native mining: {module_origin(native_mining)}")
        print(f"reference:     {REFERENCE.__file__}")
        if SELFTEST:
            print("TARVIK_BENCH_SELFTEST is set: the reference runs on both sides, ratios are about 1.")
    overhead_section(b, native_mining, REFERENCE)
    workload_section(b, native_mining, REFERENCE)
    modwright_section(b)
    scaling_section(b, native_mining, REFERENCE)

    if args.list:
        return 0
    if b.ran == 0:
        print(f"no workload matches {args.only!r} (see --list)", file=sys.stderr)
        return 1
    if b.mismatches:
        print(f"\nMISMATCH between native and reference results in: {', '.join(b.mismatches)}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
