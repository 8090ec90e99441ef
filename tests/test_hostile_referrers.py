"""User code that reaches a mining function's storage through the collector (gc.get_referrers) and
clears, copies or rewrites it mid-call, and a namespace change seen by a later dict watcher. Each
case runs on the native module and on the pure-Python reference, with inputs made afresh for each,
and both must behave alike."""

import gc
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import reference

import tarvik
from tarvik.optimizers.core.types import Attempt, ExampleFormatter
from tarvik.optimizers.fendrel import mining
from hung import HUNG

FMT = ExampleFormatter()
ROOT = str(Path(tarvik.__file__).resolve().parent.parent)
MODULES = pytest.mark.parametrize("module", [mining, reference], ids=["native", "reference"])


def outcome(call):
    try:
        return "returned", call()
    except Exception as exc:  # the outcome under comparison
        return "raised", type(exc).__name__, str(exc)


def reach(objects, act, keep, depth=1):
    """Does `act` to every list and dict that holds one of `objects` (through `depth` levels of
    tuples and lists), except the test's own containers: `keep` and what it holds."""
    found, frontier = [], list(objects)
    seen = {id(keep), id(found), id(frontier), *map(id, keep)}
    for level in range(depth + 1):
        upward = []
        seen.add(id(upward))
        for obj in frontier:
            for holder in gc.get_referrers(obj):
                if id(holder) in seen or not isinstance(holder, (list, dict, tuple)):
                    continue
                seen.add(id(holder))
                upward.append(holder)
                if not isinstance(holder, tuple):
                    found.append(holder)
        frontier = upward
    del frontier, upward
    for holder in found:
        act(holder)


def copy_of(holder):
    return list(holder) if isinstance(holder, list) else dict(holder)


class Once:
    """Runs an action the first time it is called, then nothing."""

    def __init__(self, action=None):
        self.action = action

    def __call__(self):
        action, self.action = self.action, None
        if action is not None:
            action()


class Score:
    """A score whose `value` runs `hook` when read."""

    def __init__(self, value, hook=None):
        self._value, self.hook = value, hook
        self.error_type, self.feedback = "", ""

    @property
    def value(self):
        if self.hook is not None:
            self.hook()
        return self._value


class Key:
    """A score value that is not a float: its `<` runs `hook`."""

    def __init__(self, v, hook=None):
        self.v, self.hook = v, hook

    def __lt__(self, other):
        if self.hook is not None:
            self.hook()
        return self.v < other.v

    def __sub__(self, other):
        return self.v - other.v

    def __repr__(self):
        return f"Key({self.v})"


# ---------------------------------------------------------------------------
# mine_tiered_pairs: the sort's working copies


@MODULES
@pytest.mark.parametrize("n", [3, 17], ids=["stack", "heap"])
@pytest.mark.parametrize("site", ["score property", "key __lt__"])
@pytest.mark.parametrize("act", ["clear", "copy"])
def test_sort_storage_out_of_reach(module, n, site, act):
    keep = []
    hook = Once()
    values = [(i * 7) % n / n for i in range(n)]
    if site == "key __lt__":
        keys = [Key(v, hook) for v in values]
        attempts = [Attempt(Score(k), f"p{i}") for i, k in enumerate(keys)]
    else:
        keys = values
        attempts = [Attempt(Score(v, hook if i == 1 else None), f"p{i}") for i, v in enumerate(values)]
    keep += [keys, attempts, values]
    copies = []
    keep.append(copies)
    action = (lambda h: h.clear()) if act == "clear" else (lambda h: copies.append(copy_of(h)))
    hook.action = lambda: reach((*attempts, *keys), lambda h: isinstance(h, list) and action(h), keep, 0)
    got = outcome(lambda: [(p.bad_output, p.good_output) for p in module.mine_tiered_pairs({}, attempts, FMT)])
    # sorted() hides its working list: every pair is still built.
    assert got[0] == "returned" and len(got[1]) >= 1
    expected = outcome(
        lambda: [(p.bad_output, p.good_output) for p in reference.mine_tiered_pairs({}, rebuilt(values, site), FMT)]
    )
    assert got == expected


def rebuilt(values, site):
    if site == "key __lt__":
        return [Attempt(Score(Key(v)), f"p{i}") for i, v in enumerate(values)]
    return [Attempt(Score(v), f"p{i}") for i, v in enumerate(values)]


# ---------------------------------------------------------------------------
# select_failure_focused_examples: the sorted entries while priorities compare


class Priority:
    """A best score whose arithmetic gives Priority objects; `>` runs `hook` (once per test)."""

    def __init__(self, v, hook):
        self.v, self.hook = v, hook

    def __ge__(self, other):
        return self.v >= other

    def __rsub__(self, other):
        return Priority(other - self.v, self.hook)

    def __add__(self, other):
        return Priority(self.v + other, self.hook)

    def __neg__(self):
        return Priority(-self.v, self.hook)

    def __lt__(self, other):
        return self.v < other.v

    def __gt__(self, other):
        self.hook(self)
        return self.v > other


@pytest.mark.parametrize("floor", [0.3, 1.0], ids=["enough failing", "floor fallback"])
@pytest.mark.parametrize("act", ["clear", "reverse"])
def test_sorted_entries_read_by_strong_reference(floor, act):
    def run(module):
        fired = []
        keep = [fired]

        def hook(priority):
            if fired:
                return
            fired.append(1)
            actions = {"clear": lambda h: h.clear(), "reverse": lambda h: h.reverse()}
            reach((priority,), lambda h: isinstance(h, list) and actions[act](h), keep)

        results = [({"id": i}, [Attempt(Score(0.2 + i / 10))], Priority(0.3 + i / 10, hook)) for i in range(4)]
        keep.append(results)
        return outcome(lambda: module.select_failure_focused_examples(results, floor))

    got, expected = run(mining), run(reference)
    assert got == expected
    if act == "clear":
        # The comprehension stops at the emptied list's end.
        assert got == ("returned", [{"id": 0}] if floor == 0.3 else [])


# ---------------------------------------------------------------------------
# group_by_error_type: the remembered groups


class Demo:
    __slots__ = ("error_type",)

    def __init__(self, error_type):
        self.error_type = error_type


def group_changes():
    return {
        "clear": lambda d: d.clear(),
        "new list": lambda d: d.__setitem__("x", []),
        "non-list": lambda d: d.__setitem__("x", 0),
        "tuple": lambda d: d.__setitem__("x", ()),
        "deleted": lambda d: d.pop("x", None),
        "copied": lambda d: d.copy(),
        "non-str key": lambda d: d.__setitem__(5, []),
    }


@pytest.mark.parametrize("change", list(group_changes()))
@pytest.mark.parametrize("reader", ["slot", "property"])
def test_groups_changed_through_the_collector(change, reader):
    def run(module):
        keep = []

        class Meddler:
            @property
            def error_type(self):
                reach((first,), lambda h: isinstance(h, dict) and group_changes()[change](h), keep)
                return "x"

        class Read:
            def __init__(self, error_type):
                self._e = error_type

            @property
            def error_type(self):
                return self._e

        make = Demo if reader == "slot" else Read
        first = make("x")
        demos = [first, make("x"), Meddler(), make("x"), make("y"), make("x")]
        keep.append(demos)
        got = outcome(lambda: module.group_by_error_type(demos))
        if got[0] == "returned":
            got = got[0], {k: [demos.index(d) for d in v] for k, v in got[1].items()}
        return got

    assert run(mining) == run(reference)


# ---------------------------------------------------------------------------
# _make_pair and mine_tiered_pairs: the remembered globals against a later dict watcher


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers are new in 3.12")
@pytest.mark.parametrize("name", ["ContrastiveExample", "_make_pair"])
def test_global_memory_refilled_from_a_later_watcher(name):
    script = textwrap.dedent(f"""
        import sys; sys.path.insert(0, {ROOT!r})
        import ctypes, gc, json
        from tarvik.optimizers.fendrel import mining
        from tarvik.optimizers.core.types import Attempt, Score, ExampleFormatter
        ns = vars(mining)
        example, bad, good, fmt = {{}}, Attempt(Score(0.1)), Attempt(Score(0.9)), ExampleFormatter()

        def call():
            if {name!r} == "ContrastiveExample":
                return mining._make_pair(example, bad, good, fmt)
            return mining.mine_tiered_pairs(example, [bad, good], fmt)[0]

        call()  # fills the memory; the module's own watcher comes first
        api = ctypes.pythonapi
        Callback = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)
        api.PyDict_AddWatcher.argtypes = [Callback]
        api.PyDict_Watch.argtypes = api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]
        api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]

        def on_change(event, d, key, value):
            call()  # sees the namespace before the change
            return 0

        callback = Callback(on_change)
        watcher = api.PyDict_AddWatcher(callback)
        api.PyDict_Watch(watcher, ns)

        class Replacement:
            def __init__(self, **fields):
                pass

        def replacement(*args):
            return Replacement()

        ns[{name!r}] = Replacement if {name!r} == "ContrastiveExample" else replacement
        first = type(call()).__name__
        api.PyDict_Unwatch(watcher, ns)
        api.PyDict_ClearWatcher(watcher)
        gc.collect()
        print(json.dumps([first, type(call()).__name__]))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=HUNG)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == ["Replacement", "Replacement"]


# ---------------------------------------------------------------------------
# The by-position __init__ call


FIELDS = ("context", "bad_output", "bad_score", "good_output", "good_score", "error_type", "feedback",
          "bad_reasoning", "good_reasoning")


@MODULES
def test_init_whose_first_name_is_a_field(module, monkeypatch):
    class Record:
        __slots__ = ()

        def __init__(self, context, bad_output, bad_score, good_output, good_score, error_type, feedback,
                     bad_reasoning, good_reasoning):
            pass

    code = Record.__init__.__code__
    Record.__init__.__code__ = code.replace(co_varnames=("context",) + code.co_varnames[1:])
    monkeypatch.setattr(module, "ContrastiveExample", Record)
    got = outcome(lambda: module._make_pair({}, Attempt(Score(0.1)), Attempt(Score(0.9)), FMT))
    assert got[0] == "raised" and got[1] == "TypeError"
    assert "got multiple values for argument 'context'" in got[2]
