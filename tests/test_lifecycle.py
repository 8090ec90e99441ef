"""Import-time behaviour of the native modules, each case in a fresh interpreter."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarvik
from hung import HUNG

ROOT = str(Path(tarvik.__file__).resolve().parent.parent)
BENCHMARKS = Path(__file__).resolve().parents[1] / "benchmarks"  # the pure-Python reference
MINING = "tarvik.optimizers.fendrel.mining"
MODWRIGHT = "tarvik.optimizers.core.modwright"


def run(code):
    """Runs `code` in a new interpreter that imports this checkout's package; returns its last
    line of output parsed as JSON."""
    script = f"import sys; sys.path.insert(0, {ROOT!r})\n" + textwrap.dedent(code)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=HUNG)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", [MINING, MODWRIGHT])
def test_one_module_object_per_process(name):
    out = run(f"""
        import importlib, json, sys
        first = importlib.import_module({name!r})
        test_dict = first.__test__
        first.extra = "kept"
        first.__test__ = "rebound"
        del sys.modules[{name!r}]
        again = importlib.import_module({name!r})
        reloaded = importlib.reload(again)
        print(json.dumps([again is first, reloaded is first, again.extra, again.__test__,
                          again.__builtins__ is __import__("builtins")]))
    """)
    assert out == [True, True, "kept", "rebound", True]


@pytest.mark.parametrize("name", [MINING, MODWRIGHT])
def test_second_interpreter_is_refused(name):
    out = run(f"""
        import json, sys
        import {name}
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        interp = interpreters.create()
        try:
            failure = interpreters.run_string(interp, "import sys; sys.path[:] = %r; import {name}" % sys.path)
            # 3.13 returns a summary of the exception; 3.11 and 3.12 raise RunFailedError.
            print(json.dumps("imported" if failure is None else failure.formatted))
        except Exception as exc:
            print(json.dumps(str(exc)))
        finally:
            interpreters.destroy(interp)
    """)
    assert "ImportError" in out
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in out


@pytest.mark.parametrize("name", [MINING, MODWRIGHT])
def test_claim_of_an_ended_subinterpreter_is_released(name):
    # A sub-interpreter that imports first holds the module only while it lives.
    out = run(f"""
        import json, sys, types
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        interp = interpreters.create()
        script = ("import sys, types; sys.path[:] = %r; sys.modules['dspy'] = types.ModuleType('dspy'); "
                  "import {name}" % sys.path)
        failure = interpreters.run_string(interp, script)
        interpreters.destroy(interp)
        sys.modules['dspy'] = types.ModuleType('dspy')
        import {name} as module
        from tarvik.optimizers.fendrel import mining
        from tarvik.optimizers.core import modwright
        print(json.dumps([failure is None, mining.group_by_error_type([]), modwright.clone_module([1])]))
    """)
    assert out == [True, {}, [1]]


def test_mining_namespace_and_import_shortcut():
    out = run(f"""
        import builtins, json, sys
        import tarvik.optimizers.core.types, typing
        calls = []
        real_import = builtins.__import__
        def spy(name, *args, **kwargs):
            calls.append(name)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = spy
        import {MINING} as m
        builtins.__import__ = real_import
        names = [n for n in vars(m) if not n.startswith("__") or n == "__test__"]
        print(json.dumps([calls, names, m.__test__, m.Optional is typing.Optional,
                          m.Attempt is tarvik.optimizers.core.types.Attempt]))
    """)
    calls, names, test_dict, same_optional, same_attempt = out
    assert "core.types" not in calls and "typing" not in calls
    assert names == [
        "Optional", "Attempt", "ContrastiveExample", "ExampleFormatter",
        "mine_tiered_pairs", "_make_pair", "group_by_error_type", "select_failure_focused_examples",
        "__test__",
    ]
    assert test_dict == {} and same_optional and same_attempt


def test_mining_calls_the_import_machinery_for_a_missing_sibling():
    out = run(f"""
        import builtins, json
        calls = []
        real_import = builtins.__import__
        def spy(name, globals=None, locals=None, fromlist=(), level=0):
            if name == "core.types":
                calls.append([name, globals["__name__"], locals, list(fromlist), level])
            return real_import(name, globals, locals, fromlist, level)
        builtins.__import__ = spy
        import {MINING}
        print(json.dumps(calls))
    """)
    assert out == [["core.types", MINING, {}, ["Attempt", "ContrastiveExample", "ExampleFormatter"], 2]]


def test_failed_import_leaves_nothing_and_the_next_import_runs_again():
    out = run(f"""
        import json, sys, types
        import tarvik.optimizers.core.types as real
        fake = types.ModuleType("tarvik.optimizers.core.types")
        fake.Attempt, fake.ContrastiveExample = real.Attempt, real.ContrastiveExample
        sys.modules["tarvik.optimizers.core.types"] = fake
        try:
            import {MINING}
        except ImportError as exc:
            first = [type(exc).__name__, str(exc), {MINING!r} in sys.modules]
        fake.ExampleFormatter = real.ExampleFormatter
        import {MINING} as m
        print(json.dumps(first + [m.ExampleFormatter is real.ExampleFormatter, callable(m.mine_tiered_pairs)]))
    """)
    assert out == ["ImportError", "cannot import name ExampleFormatter", False, True, True]


def test_a_loaded_submodule_serves_for_a_missing_name():
    out = run(f"""
        import json, sys, types
        import tarvik.optimizers.core.types as real
        formatter = real.ExampleFormatter
        del real.ExampleFormatter
        sys.modules["tarvik.optimizers.core.types.ExampleFormatter"] = stand_in = types.ModuleType("x")
        import {MINING} as m
        print(json.dumps(m.ExampleFormatter is stand_in))
    """)
    assert out is True


def test_relative_import_outside_the_package():
    out = run(f"""
        import importlib.util, json, sys
        import {MINING.rsplit('.', 1)[0]} as pkg
        path = importlib.util.find_spec({MINING!r}).origin
        spec = importlib.util.spec_from_file_location("mining", path)
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
            print(json.dumps("imported"))
        except ImportError as exc:
            print(json.dumps(str(exc)))
    """)
    assert out == "attempted relative import with no known parent package"


def test_sorted_max_min_are_bound_at_import():
    # The key function handed to sorted() is a fresh function object per call.
    out = run(f"""
        import builtins, inspect, json
        from tarvik.optimizers.core.types import Attempt, Score, ExampleFormatter
        seen = []
        real_sorted = builtins.sorted
        def spy_sorted(iterable, *, key=None, reverse=False):
            seen.append([key.__qualname__, key.__name__, key.__module__, str(inspect.signature(key)), id(key)])
            return real_sorted(iterable, key=key, reverse=reverse)
        builtins.sorted = spy_sorted
        from {MINING} import mine_tiered_pairs
        builtins.sorted = real_sorted
        attempts = [Attempt(Score(0.9), "a"), Attempt(Score(0.1), "b")]
        mine_tiered_pairs({{}}, attempts, ExampleFormatter())
        mine_tiered_pairs({{}}, attempts, ExampleFormatter())
        print(json.dumps(seen))
    """)
    assert [entry[:4] for entry in out] == [
        ["mine_tiered_pairs.<locals>.<lambda>", "<lambda>", MINING, "(a)"]
    ] * 2


def test_length_of_a_non_list_sort_result_is_read_where_the_source_reads_it():
    out = run(f"""
        import builtins, json, sys
        sys.path.insert(0, {str(BENCHMARKS)!r})
        from tarvik.optimizers.core.types import Attempt, Score, ExampleFormatter
        real_sorted = builtins.sorted

        class Sorted:
            def __init__(self, items):
                self.items, self.lengths = items, 0
                made.append(self)

            def __len__(self):
                self.lengths += 1
                return len(self.items)

            def __getitem__(self, i):
                return self.items[i]

        builtins.sorted = lambda iterable, key: Sorted(real_sorted(iterable, key=key))
        from {MINING} import mine_tiered_pairs
        import reference
        builtins.sorted = real_sorted
        out = []
        for fn in (mine_tiered_pairs, reference.mine_tiered_pairs):
            made = []
            attempts = [Attempt(Score(v), str(v)) for v in (0.9, 0.1, 0.5)]
            pairs = fn({{}}, attempts, ExampleFormatter())
            out.append([[p.bad_output for p in pairs], made[0].lengths])
        print(json.dumps(out))
    """)
    assert out[0] == out[1] == [["0.1", "0.1", "0.5"], 2]


def test_missing_builtin_fails_the_import():
    out = run(f"""
        import builtins, json, sys
        saved = builtins.max
        del builtins.max
        try:
            import {MINING}
        except NameError as exc:
            result = [str(exc), {MINING!r} in sys.modules]
        builtins.max = saved
        import {MINING}
        print(json.dumps(result))
    """)
    assert out == ["name 'max' is not defined", False]


def test_general_paths_agree_with_fast_paths():
    """Exact floats take shortcuts (double arithmetic, a C scan for max and min, stable sorts of
    doubles). With sorted, max and min replaced before import and scores of a float subclass,
    every step runs through the object protocol instead; both must choose the same."""
    program = f"""
        import builtins, json, math, random
        MODE = "__MODE__"
        if MODE == "general":
            real_max, real_min, real_sorted = builtins.max, builtins.min, builtins.sorted
            builtins.max = lambda *a, **k: real_max(*a, **k)
            builtins.min = lambda *a, **k: real_min(*a, **k)
            builtins.sorted = lambda *a, **k: real_sorted(*a, **k)
        from {MINING} import select_failure_focused_examples as select, mine_tiered_pairs as mine
        from tarvik.optimizers.core.types import Attempt, Score, ExampleFormatter

        class N(float):
            def __sub__(s, o): return N(float(s) - float(o))
            def __rsub__(s, o): return N(float(o) - float(s))
            def __add__(s, o): return N(float(s) + float(o))
            def __radd__(s, o): return N(float(o) + float(s))
            def __neg__(s): return N(-float(s))

        num = float if MODE == "fast" else N
        rng = random.Random(7)
        grid = [0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 1.0, -0.5, 1.5, math.nan, math.inf]
        out = []
        for trial in range(400):
            results = []
            for i in range(rng.randrange(0, 12)):
                values = [rng.choice(grid) for _ in range(rng.randrange(0, 5))]
                best = rng.choice(grid + [max(values, default=0.0)])
                results.append(({{"i": i}}, [Attempt(Score(num(v))) for v in values], num(best)))
            fraction = rng.choice([0.0, 0.3, 0.5, 0.9, 1.0])
            out.append([e["i"] for e in select(results, fraction)])
            attempts = [Attempt(Score(num(rng.choice(grid))), str(k)) for k in range(rng.randrange(0, 7))]
            threshold = rng.choice([0.0, 0.2, -1.0])
            out.append([(p.bad_output, p.good_output) for p in mine({{}}, attempts, ExampleFormatter(), threshold)])
        print(json.dumps(out))
    """
    fast = run(program.replace("__MODE__", "fast"))
    assert run(program.replace("__MODE__", "general")) == fast
    # Interpreter builtins, but keys that are not exact floats.
    assert run(program.replace("__MODE__", "subclass")) == fast


def test_utilities_import_without_dspy_fails_and_later_succeeds():
    out = run(f"""
        import json, sys
        sys.modules["dspy"] = None  # as if DSPy were not installed
        try:
            import {MODWRIGHT}
        except ModuleNotFoundError as exc:
            first = [type(exc).__name__, exc.name, {MODWRIGHT!r} in sys.modules]
        del sys.modules["dspy"]
        import {MODWRIGHT} as m
        import dspy
        print(json.dumps(first + [m.dspy is dspy, callable(m.inject_instructions)]))
    """)
    assert out == ["ModuleNotFoundError", "dspy", False, True, True]


def test_utilities_import_needs_deepcopy_from_copy():
    out = run(f"""
        import copy, json, sys, types
        import dspy  # DSPy's own imports need the real copy module (pydantic's do on 3.0)
        fake = types.ModuleType("copy")
        sys.modules["copy"] = fake
        try:
            import {MODWRIGHT}
        except ImportError as exc:
            first = [str(exc), {MODWRIGHT!r} in sys.modules]
        stand_in = sys.modules["copy.deepcopy"] = types.ModuleType("copy.deepcopy")
        import {MODWRIGHT} as m
        print(json.dumps(first + [m.deepcopy is stand_in]))
    """)
    assert out == ["cannot import name deepcopy", False, True]
