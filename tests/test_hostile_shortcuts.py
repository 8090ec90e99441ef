"""The native shortcuts (remembered attribute reads and methods, the group cache, the direct pair builder) against
the inputs that would break them, compared with the pure-Python reference."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import weakref
from pathlib import Path

import hostile
import pytest
import reference
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarvik
from tarvik.optimizers.core.types import Attempt, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining
from hung import HUNG

FMT = ExampleFormatter()
ROOT = str(Path(tarvik.__file__).resolve().parent.parent)


def outcome(fn, *args):
    try:
        return "returned", fn(*args)
    except Exception as exc:  # the outcome under comparison
        return "raised", type(exc), str(exc)


# ---------------------------------------------------------------------------
# A slot descriptor stored on an unrelated class


def borrowed_slot_classes(lender_slots):
    lender = type("A", (), {"__slots__": lender_slots})
    borrower = type("B", (), {"__slots__": ("secret",)})
    return lender, borrower


@pytest.mark.parametrize("lender_slots", [("a0", "a1", "a2", "a3", "a4", "a5", "a6", "error_type"), ("error_type",)])
def test_foreign_slot_in_grouping(lender_slots):
    lender, borrower = borrowed_slot_classes(lender_slots)
    borrower.error_type = lender.__dict__["error_type"]
    demos = []
    for i in range(3):
        b = borrower()
        b.secret = f"x{i}"
        demos.append(b)
    got = outcome(mining.group_by_error_type, demos)
    assert got == outcome(reference.group_by_error_type, demos)
    assert got == ("raised", TypeError, "descriptor 'error_type' for 'A' objects doesn't apply to a 'B' object")


def foreign_score_attempts(n=3):
    lender, borrower = borrowed_slot_classes(("value",))
    borrower.value = lender.__dict__["value"]
    attempts = []
    for i in range(n):
        score = borrower()
        score.secret = 0.1 * i
        attempts.append(Attempt(score, "out"))
    return attempts


@pytest.mark.parametrize(
    "call",
    [
        lambda m, a: m.select_failure_focused_examples([({"id": 1}, a, 0.5), ({"id": 2}, a, 0.2)]),
        lambda m, a: m.mine_tiered_pairs({}, a, FMT),
        lambda m, a: m._make_pair({}, a[0], a[1], FMT),
    ],
    ids=["select", "mine", "make_pair"],
)
def test_foreign_slot_in_scores(call):
    attempts = foreign_score_attempts()
    got = outcome(call, mining, attempts)
    assert got == outcome(call, reference, attempts)
    assert got[:2] == ("raised", TypeError)


def test_slot_of_a_base_class_is_read():
    base = type("Base", (), {"__slots__": ("error_type",)})
    child = type("Child", (base,), {"__slots__": ("own",)})
    demos = [child() for _ in range(4)]
    for i, d in enumerate(demos):
        d.error_type = "ab"[i % 2]
    groups = mining.group_by_error_type(demos)
    assert {k: [id(d) for d in v] for k, v in groups.items()} == {
        k: [id(d) for d in v] for k, v in reference.group_by_error_type(demos).items()
    }


# ---------------------------------------------------------------------------
# The instance dict replaced while a key of it compares


class Replacer:
    """A key colliding with "error_type" whose __eq__ gives `target` a new __dict__, once."""

    def __init__(self, name="error_type"):
        self.name, self.target, self.calls = name, None, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.calls += 1
        t, self.target = self.target, None
        if t is not None:
            t.__dict__ = {"error_type": "replaced"}
        return False


class E(Exception):
    pass


def replaced_dict_demos(present=True):
    d1 = E()
    d1.error_type = "first"
    d2 = E()
    key = Replacer()
    d2.__dict__[key] = 0
    if present:
        d2.__dict__["error_type"] = "x" * 40 + str(id(d2))  # freed with the old dict
    key.target = d2
    return [d1, d2], key


@pytest.mark.parametrize("module", [mining, reference], ids=["native", "reference"])
def test_instance_dict_replaced_during_lookup(module):
    demos, key = replaced_dict_demos()
    groups = module.group_by_error_type(demos)
    assert list(groups) == ["first", "x" * 40 + str(id(demos[1]))]


def test_missing_key_after_replacement_raises_once():
    results = []
    for module in (mining, reference):
        demos, key = replaced_dict_demos(present=False)
        with pytest.raises(AttributeError) as info:
            module.group_by_error_type(demos)
        # The interpreter's own error, raised without a second lookup that could find the key.
        results.append((str(info.value), info.value.name, info.value.obj is demos[1]))
    assert results[0] == results[1] == ("'E' object has no attribute 'error_type'", "error_type", True)


@pytest.mark.parametrize("present", [True, False], ids=["present", "missing"])
def test_formatter_dict_replaced_during_method_lookup(present):
    """format_context read from an instance dict whose colliding key replaces that dict while
    it is searched: the old dict stays alive for the search, a missing name raises the
    interpreter's error after one search, the same as the reference's method call."""
    bad, good = Attempt(Score(0.1)), Attempt(Score(0.9))
    results = []
    for module in (mining, reference):
        warm = E()
        warm.format_context = lambda ex: "warm"
        assert module._make_pair({}, bad, good, warm).context == "warm"  # the memory learns E
        fmt, key = E(), Replacer("format_context")
        fmt.__dict__[key] = 0
        if present:
            fmt.__dict__["format_context"] = lambda ex, tag="x" * 40 + str(id(fmt)): tag  # freed with the dict
        key.target = fmt
        try:
            got = ("returned", module._make_pair({}, bad, good, fmt).context == "x" * 40 + str(id(fmt)))
        except AttributeError as exc:
            got = ("raised", str(exc), exc.name, exc.obj is fmt)
        results.append((got, key.calls))
    assert results[0] == results[1]
    assert results[0][0][0] == ("returned" if present else "raised")


def test_missing_attribute_error_matches_interpreter():
    cls = type("N" * 120, (Exception,), {})
    objs = [cls(), cls()]
    objs[0].error_type = "a"
    with pytest.raises(AttributeError) as native:
        mining.group_by_error_type(objs)
    with pytest.raises(AttributeError) as plain:
        objs[1].error_type
    assert (str(native.value), native.value.name, native.value.obj) == (
        str(plain.value),
        plain.value.name,
        plain.value.obj,
    )


# ---------------------------------------------------------------------------
# The type or the object's class changed in the middle of a call


def mid_call_cases():
    def swap_class(objs, classes):
        objs[2].__class__ = classes[1]

    def add_property(objs, classes):
        classes[0].error_type = property(lambda self: "from property")

    def add_getattr(objs, classes):
        del objs[2].error_type
        classes[0].__getattr__ = lambda self, name: "from __getattr__"

    def empty_slot(objs, classes):
        del objs[2].error_type

    return [swap_class, add_property, add_getattr, empty_slot]


@pytest.mark.parametrize("layout", ["slots", "dict"])
@pytest.mark.parametrize("change", mid_call_cases(), ids=lambda f: f.__name__)
def test_type_changed_mid_grouping(layout, change):
    def build():
        body = {"__slots__": ("error_type", "hook")} if layout == "slots" else {}
        base = Exception if layout == "dict" else object
        first = type("First", (base,), dict(body))
        second = type("Second", (base,), dict(body))
        objs = [first() for _ in range(4)]
        for i, o in enumerate(objs):
            o.error_type = "ab"[i % 2]

        class Trigger(str):
            # An error type whose hash runs the change when the group dict is asked for it.
            def __hash__(self):
                change(objs, (first, second))
                return str.__hash__(self)

        objs[1].error_type = Trigger("t")
        return objs

    native, expected = build(), build()
    got = outcome(mining.group_by_error_type, native)
    want = outcome(reference.group_by_error_type, expected)
    picture = lambda objs, r: r if r[0] == "raised" else [(k, [objs.index(d) for d in v]) for k, v in r[1].items()]
    assert picture(native, got) == picture(expected, want)


def test_del_side_effect_during_decref():
    def build():
        class Demo(Exception):
            pass

        demos = [Demo() for _ in range(4)]

        class Dying:
            def __del__(self):
                Demo.error_type = property(lambda self: "late")
                demos.append(demos[0])

        for i, d in enumerate(demos):
            d.error_type = "ab"[i % 2]
        demos[1].__dict__["junk"] = Dying()

        class Dropper(str):
            def __hash__(self):
                demos[1].__dict__ = {"error_type": "b"}  # the old dict and Dying go now
                return str.__hash__(self)

        demos[0].error_type = Dropper("a")
        return demos

    native, expected = build(), build()
    got = mining.group_by_error_type(native)
    want = reference.group_by_error_type(expected)
    assert [(k, [native.index(d) for d in v]) for k, v in got.items()] == [
        (k, [expected.index(d) for d in v]) for k, v in want.items()
    ]


# ---------------------------------------------------------------------------
# The memory of each function object, carried from call to call


def score_classes(variant):
    """A score and an attempt class; `variant` picks where `value` and `score` live."""
    if variant == "slots":
        score = type("S", (), {"__slots__": ("value", "error_type", "feedback")})
    elif variant == "dict":
        score = type("S", (), {})
    else:  # properties over differently named slots
        score = type("S", (), {"__slots__": ("v", "error_type", "feedback"),
                               "value": property(lambda self: self.v * 2)})
    attempt = type("T", (), {"__slots__": ("score", "prediction", "reasoning")} if variant != "dict" else {})
    return score, attempt


def build_attempts(variant, values):
    score_cls, attempt_cls = score_classes(variant)
    out = []
    for i, v in enumerate(values):
        s = score_cls()
        if variant == "property":
            s.v = v
        else:
            s.value = v
        s.error_type, s.feedback = "e", "fb"
        a = attempt_cls()
        a.score, a.prediction, a.reasoning = s, f"p{i}", ""
        out.append(a)
    return out


def run_all(module, attempts):
    return [
        outcome(lambda: [(p.bad_output, p.good_output, p.bad_score) for p in
                         module.mine_tiered_pairs({}, attempts, FMT)]),
        outcome(lambda: (lambda p: (p.bad_output, p.good_score))(module._make_pair({}, attempts[0], attempts[-1], FMT))),
        outcome(lambda: module.select_failure_focused_examples([(i, attempts, 0.5) for i in range(3)])),
        outcome(lambda: {k: len(v) for k, v in module.group_by_error_type([a.score for a in attempts]).items()}),
    ]


def test_memory_of_freed_types_is_not_trusted():
    """Classes made, used and freed in turn, alternating where the attributes live: a new
    class may take a freed one's address, and what was learnt of the old one must not
    be used for it."""
    import gc

    for round in range(30):
        variant = ("slots", "property", "dict")[round % 3]
        values = [0.1 * (round % 7), 0.5, 0.9]
        got = run_all(mining, build_attempts(variant, values))
        want = run_all(reference, build_attempts(variant, values))
        assert got == want, (round, variant)
        gc.collect()


def test_remembered_formatter_method_outlived_by_the_memory():
    """The remembered format_context is dropped while it runs (its class rebinds the name and
    holds it nowhere else), and formatter classes are made and freed in turn, each with a
    different kind of format_context, so a new class may take a freed one's address: the
    running function must stay alive, and nothing learnt of a freed class may be used."""
    import gc

    example = {"q": 1}
    made = [
        lambda i: (lambda self, ex: f"function {i}"),
        lambda i: staticmethod(lambda ex: f"static {i}"),
        lambda i: property(lambda self: (lambda ex: f"property {i}")),
    ]

    bad, good = Attempt(Score(0.1)), Attempt(Score(0.9))

    def dropping_itself():
        def format_context(self, ex):
            type(self).format_context = lambda self, ex: "replacement"
            gc.collect()
            return f"dropped {alive() is not None}"

        return format_context

    for round in range(30):
        cls = type("Fmt", (), {"__slots__": (), "format_context": dropping_itself()})
        alive = weakref.ref(cls.__dict__["format_context"])
        assert mining._make_pair(example, bad, good, cls()).context == "dropped True"
        assert alive() is None
        assert mining._make_pair(example, bad, good, cls()).context == "replacement"
        del cls
        gc.collect()
        cls = type("Fmt", (), {"__slots__": (), "format_context": made[round % 3](round)})
        want = cls().format_context(example)
        assert [mining._make_pair(example, bad, good, cls()).context for _ in range(2)] == [want] * 2
        del cls
        gc.collect()


@pytest.mark.parametrize("change", ["property on the class", "__class__ assigned", "slot emptied",
                                    "__getattr__ and emptied slot"])
def test_memory_follows_changes_between_calls(change):
    """One call teaches the functions the classes; the classes or objects change; the next
    call must see the change as the generic read does."""

    def build():
        attempts = build_attempts("slots", [0.1, 0.5, 0.9])
        return attempts, type(attempts[0].score)

    def apply(attempts, score_cls):
        if change == "property on the class":
            score_cls.value = property(lambda self: 0.25)
        elif change == "__class__ assigned":
            other = type("Other", (), {"__slots__": ("value", "error_type", "feedback")})
            for a in attempts:
                s = a.score
                n = other()
                n.value, n.error_type = s.value + 1, "other"
                a.score = n
        elif change == "slot emptied":
            del attempts[1].score.value
        else:
            del attempts[1].score.value
            score_cls.__getattr__ = lambda self, name: 0.75

    native, expected = build(), build()
    assert run_all(mining, native[0]) == run_all(reference, expected[0])
    apply(*native)
    apply(*expected)
    assert run_all(mining, native[0]) == run_all(reference, expected[0])


# ---------------------------------------------------------------------------
# Generated hostile cases (the fuzz loop of scripts/fuzz-hostile, a few hundred seeds a run)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.integers(0, 2**32 - 1))
def test_generated_hostile_cases(seed):
    assert hostile.compare(mining, reference, seed) is None


# Generated cases that reach the working storage through gc.get_referrers or use numbers that are
# not floats; each crashed or differed before the storage was taken out of reach.
@pytest.mark.parametrize("seed", [15257, 17358, 19407, 29929, 500916, 900029])
def test_generated_cases_reaching_working_storage(seed):
    assert hostile.compare(mining, reference, seed, new_classes=False) is None


# Generated cases whose collections walk every list of the collector while the sort runs; each
# crashed while the result list was made before the keys were compared.
@pytest.mark.parametrize("seed", [1010, 1814])
def test_generated_cases_walking_the_collector(seed):
    assert hostile.compare(mining, reference, seed) is None


def test_generated_field_removal_under_a_dict_replacing_key():
    # The generator's own "empty" action on an object whose dict (at a fixed offset) holds a key
    # that replaces obj.__dict__ when the deletion compares it. Done by a bare delattr, CPython
    # frees the dict mid-deletion and the value ends one reference short, which crashes the
    # fuzz loop many cases later; the only reference to go is the replaced dict's.
    case = hostile.Case(0)
    ns = hostile._classes(case)
    obj = case.keep(ns["ExcDict"]())
    value = "".join(["kept"] * 8)
    key = case.keep(hostile.Hook(case, None, "eq", "prediction"))
    obj.__dict__[key] = 0
    obj.__dict__["prediction"] = value
    key.action = hostile._action(case, ns, aim=obj, kind="dict")
    before = sys.getrefcount(value)
    hostile._action(case, ns, aim=obj, kind="empty", field="prediction")()
    assert key.action is None  # the key did replace the dict
    assert sys.getrefcount(value) == before - 1


# ---------------------------------------------------------------------------
# Function objects


def test_function_objects_expose_no_offsets():
    f = mining.group_by_error_type
    for name in ("__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"):
        assert not hasattr(f, name) and not hasattr(lambda: None, name)
    # The type still calls by vectorcall and has a dict and weak references.
    assert f([]) == {}
    f.__dict__["note"] = 1
    assert f.note == 1
    del f.__dict__["note"]
    assert weakref.ref(f)() is f
    assert type(f).__dictoffset__ > 0


# ---------------------------------------------------------------------------
# Import-time check of the built-ins


def test_nameless_module_function_as_builtin():
    script = textwrap.dedent(f"""
        import sys, builtins, math, json
        sys.path[:0] = [{ROOT!r}, {str(Path(reference.__file__).parent)!r}]
        import typing
        from tarvik.optimizers.core.types import Attempt, Score
        del math.__name__
        real_min, builtins.min = builtins.min, math.floor
        from tarvik.optimizers.fendrel import mining
        import reference
        builtins.min = real_min
        out = []
        for m in (mining, reference):
            try:
                out.append(m.select_failure_focused_examples([({{}}, [Attempt(Score(0.1)), Attempt(Score(0.2))], 0.1)]))
            except Exception as exc:
                out.append([type(exc).__name__, str(exc)])
        print(json.dumps(out))
    """)
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True, text=True, timeout=HUNG)
    assert proc.returncode == 0, proc.stderr
    native, expected = eval(proc.stdout.strip().splitlines()[-1])
    assert native == expected and native[0] == "TypeError"


# ---------------------------------------------------------------------------
# Py_Finalize and a second Py_Initialize in one process

EMBED = r"""
#include <Python.h>
#include <stdio.h>
static void nothing(void) {}
static int round_trip(const char* root, int round, int fill_exit_table) {
    Py_Initialize();
    /* Another library may have used up the interpreter's 32 exit callbacks. */
    while (fill_exit_table && Py_AtExit(nothing) == 0) {
    }
    PyObject* path = PySys_GetObject("path");
    PyObject* entry = PyUnicode_FromString(root);
    PyList_Insert(path, 0, entry);
    Py_DECREF(entry);
    int failed = PyRun_SimpleString(
        "import sys, types\n"
        /* A stand-in for DSPy, whose own dependencies (extensions of other makers) need
           not survive a second initialisation; the utilities only import it. */
        "sys.modules['dspy'] = types.ModuleType('dspy')\n"
        "from tarvik.optimizers.fendrel import mining\n"
        "from tarvik.optimizers.core import modwright\n"
        "from tarvik.optimizers.core.types import Attempt, Score, ExampleFormatter\n"
        "assert mining.group_by_error_type([]) == {}\n"
        "a = [Attempt(Score(0.1)), Attempt(Score(0.9))]\n"
        "assert len(mining.mine_tiered_pairs({}, a, ExampleFormatter())) == 1\n"
        "assert modwright.clone_module([1]) == [1]\n"
        "print('round ok')\n");
    if (Py_FinalizeEx() < 0) return 1;
    return failed;
}
int main(int argc, char** argv) {
    for (int round = 0; round < 3; ++round) {
        if (round_trip(argv[1], round, argc > 2) != 0) return 1;
    }
    return 0;
}
"""


@pytest.mark.parametrize("exit_table", ["free", "full"])
def test_reimport_after_finalize(tmp_path, exit_table):
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler")
    include = sysconfig.get_paths()["include"]
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_python_version()
    source = tmp_path / "embed.c"
    source.write_text(EMBED)
    program = tmp_path / "embed"
    build = subprocess.run(
        [compiler, str(source), "-o", str(program), f"-I{include}", f"-L{libdir}", f"-lpython{version}",
         f"-Wl,-rpath,{libdir}", "-lm"],
        capture_output=True, text=True,
    )
    if build.returncode != 0:
        pytest.skip(f"cannot link against libpython: {build.stderr[-300:]}")
    env = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONPATH=os.pathsep.join(sys.path))
    args = [str(program), ROOT] + (["fill"] if exit_table == "full" else [])
    run = subprocess.run(args, capture_output=True, text=True, timeout=HUNG, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.count("round ok") == 3
