"""Shortcuts of the native core against the general path they stand in for.

Each shortcut (the remembered keyword names of the binder, the remembered global
lookups, the remembered formatter method, the direct construction of records and of dict
records) must give what the general path gives: the same results, the same errors in
the same order. Each test drives both paths with the same inputs, including ones built
to break the shortcut.
"""

import abc
import ctypes
import gc
import sys
import threading
import types

import pytest
import reference

from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining

FMT = ExampleFormatter()
A = Attempt(Score(0.1, "format", "fb"), "a", "why")
B = Attempt(Score(0.9), "b")


def outcome(call):
    try:
        result = call()
    except Exception as exc:  # the comparison is of the error itself
        return ("raised", type(exc), str(exc))
    return ("returned", result)


# --------------------------------------------------------------------------- keyword names


class StrKey(str):
    def __eq__(self, other):  # never asked: names match by text
        raise AssertionError("__eq__ of a keyword name was called")

    __hash__ = str.__hash__


CALLS = [
    # (function name, positional arguments, keyword names)
    ("mine_tiered_pairs", ({},), ("attempts", "formatter")),
    ("mine_tiered_pairs", (), ("example", "attempts", "formatter")),
    ("mine_tiered_pairs", (), ("min_improvement", "formatter", "attempts", "example")),
    ("mine_tiered_pairs", ({}, [A, B]), ("formatter",)),
    ("mine_tiered_pairs", ({}, [A, B], FMT), ("example",)),  # multiple values
    ("mine_tiered_pairs", (), ("attempts", "formatter")),  # example missing
    ("mine_tiered_pairs", ({},), ("attempts", "floor_fraction")),  # unexpected
    ("mine_tiered_pairs", (), ("example", "example")),  # twice
    ("_make_pair", ({}, A), ("formatter", "good")),
    ("_make_pair", ({}, A), ("formatter",)),
    ("group_by_error_type", (), ("demonstrations",)),
    ("group_by_error_type", ([],), ("demonstrations",)),
    ("select_failure_focused_examples", (), ("floor_fraction", "results")),
    ("select_failure_focused_examples", (), ("floor_fraction",)),
]

VALUES = {
    "example": {},
    "attempts": [A, B],
    "formatter": FMT,
    "min_improvement": 0.5,
    "bad": A,
    "good": B,
    "demonstrations": [],
    "results": [({}, [A], 0.2)],
    "floor_fraction": 0.5,
    "floor_fraction_for_mine": 1,
}


def summary(result):
    if isinstance(result, list):
        return [summary(r) for r in result]
    if isinstance(result, ContrastiveExample):
        return (result.bad_output, result.good_output, result.bad_score)
    return result


def c_vectorcall():
    vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    return vectorcall


def normal(o):
    return (o[0], summary(o[1])) if o[0] == "returned" else o


@pytest.mark.parametrize("name, positional, keywords", CALLS)
def test_remembered_keyword_names_bind_like_fresh_ones(name, positional, keywords):
    """A call site passes the same keyword-names tuple every time (remembered from the
    second call on); f(**kwargs) builds a new tuple each time (the general path). Both
    must bind, and fail, alike. A repeated name only arrives through the C API."""
    fn = getattr(mining, name)
    values = [VALUES[k] for k in keywords]
    names = tuple(keywords)
    array = (ctypes.py_object * (len(positional) + len(values)))(*positional, *values)
    vectorcall = c_vectorcall()
    through_c = [normal(outcome(lambda: vectorcall(fn, array, len(positional), names))) for _ in range(3)]
    assert through_c == through_c[:1] * 3
    if len(set(keywords)) < len(keywords):
        assert through_c[0] == ("raised", TypeError, f"{name}() got multiple values for keyword argument '{keywords[0]}'")
        return
    site = eval(f"lambda f, v: f(*P, {', '.join(f'{k}=v[{i}]' for i, k in enumerate(keywords))})", {"P": positional})
    remembered = [normal(outcome(lambda: site(fn, values))) for _ in range(3)]
    general = [normal(outcome(lambda: fn(*positional, **dict(zip(keywords, values))))) for _ in range(2)]
    assert remembered == general[:1] * 3 and general == general[:1] * 2
    assert through_c[0] == general[0]


def test_remembered_names_still_check_what_depends_on_the_call():
    """One keyword-names tuple, remembered after a good call, used again with a positional
    argument for the same parameter, and a tuple whose names are str subclasses."""
    vectorcall = c_vectorcall()
    group = mining.group_by_error_type
    names = ("demonstrations",)
    args = (ctypes.py_object * 2)([], [])
    assert vectorcall(group, args, 0, names) == {}
    with pytest.raises(TypeError) as info:
        vectorcall(group, args, 1, names)
    assert str(info.value) == "group_by_error_type() got multiple values for keyword argument 'demonstrations'"
    assert vectorcall(group, args, 0, names) == {}
    # A non-str name after a good one, through the same function: never remembered.
    bad_names = ("demonstrations", 1)
    for _ in range(2):
        with pytest.raises(TypeError, match=r"^group_by_error_type\(\) keywords must be strings$"):
            vectorcall(group, args, 0, bad_names)
    select_names = (StrKey("floor_fraction"), StrKey("results"))
    select = mining.select_failure_focused_examples
    pair = (ctypes.py_object * 2)(0.5, [({}, [], 0.0)])
    for _ in range(3):
        assert vectorcall(select, pair, 0, select_names) == [{}]
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'floor_fraction'"):
        vectorcall(select, (ctypes.py_object * 3)([], 0.5, [({}, [], 0.0)]), 2, select_names)
    # Converted and type-tested after binding, on the remembered path too.
    for _ in range(2):
        with pytest.raises(TypeError, match="must be real number, not str"):
            select(results=None, floor_fraction="x")
        with pytest.raises(TypeError, match="Argument 'results' has incorrect type"):
            select(results=(), floor_fraction=0.5)


@pytest.mark.parametrize(
    "call, expected",
    [
        # The inlined heads: trivial inputs, and the inputs just past them.
        (lambda: mining.mine_tiered_pairs({}, [A], None), []),
        (lambda: mining.mine_tiered_pairs({}, [A, B], FMT, 0.9), []),
        (lambda: mining.group_by_error_type([]), {}),
        (lambda: mining.select_failure_focused_examples([], 5.0), []),
        (lambda: mining.select_failure_focused_examples([], float("inf")),
         ("raised", ValueError, "cannot convert float NaN to integer")),
        (lambda: mining.select_failure_focused_examples([], float("nan")),
         ("raised", ValueError, "cannot convert float NaN to integer")),
    ],
)
def test_trivial_inputs(call, expected):
    got = outcome(call)
    assert got == expected if isinstance(expected, tuple) else got == ("returned", expected)


# --------------------------------------------------------------------------- global lookups


@pytest.fixture
def namespace():
    """The module's globals and the built-ins, restored afterwards."""
    import builtins

    saved = dict(vars(mining))
    saved_builtins = dict(vars(builtins))
    yield vars(mining)
    vars(mining).clear()
    vars(mining).update(saved)
    for key in set(vars(builtins)) - set(saved_builtins):
        del vars(builtins)[key]
    vars(builtins).update(saved_builtins)


def pairs_of(result):
    return [summary(p) if isinstance(p, ContrastiveExample) else p for p in result]


def test_global_lookups_follow_every_change(namespace):
    """Calls between rebinding, deleting and shadowing the names through globals and
    built-ins: each call sees the namespaces as they are then."""
    import builtins

    attempts = [A, B, Attempt(Score(0.5), "c")]
    real_make_pair, real_record = namespace["_make_pair"], namespace["ContrastiveExample"]
    mine = mining.mine_tiered_pairs
    log = []
    steps = [
        lambda: None,
        lambda: namespace.__setitem__("_make_pair", lambda *a: "first"),
        lambda: namespace.__setitem__("_make_pair", lambda *a: "second"),
        lambda: namespace.pop("_make_pair"),
        lambda: setattr(builtins, "_make_pair", lambda *a: "builtin"),
        lambda: setattr(builtins, "_make_pair", lambda *a: "builtin again"),
        lambda: namespace.__setitem__("_make_pair", real_make_pair),
        lambda: namespace.__setitem__("ContrastiveExample", lambda **k: k["bad_output"]),
        lambda: namespace.pop("ContrastiveExample"),
        lambda: setattr(builtins, "ContrastiveExample", lambda **k: "builtin record"),
        lambda: delattr(builtins, "ContrastiveExample"),
        lambda: namespace.__setitem__("ContrastiveExample", real_record),
    ]
    for step in steps:
        step()
        for _ in range(2):
            log.append(outcome(lambda: pairs_of(mine({}, attempts, FMT))))
            log.append(outcome(lambda: summary(real_make_pair({}, A, B, FMT))))
    record = ("a", "b", 0.1)
    assert log == [
        *[("returned", [record, ("a", "c", 0.1), ("c", "b", 0.5)]), ("returned", record)] * 2,
        *[("returned", ["first"] * 3), ("returned", record)] * 2,
        *[("returned", ["second"] * 3), ("returned", record)] * 2,
        *[("raised", NameError, "name '_make_pair' is not defined"), ("returned", record)] * 2,
        *[("returned", ["builtin"] * 3), ("returned", record)] * 2,
        *[("returned", ["builtin again"] * 3), ("returned", record)] * 2,
        *[("returned", [record, ("a", "c", 0.1), ("c", "b", 0.5)]), ("returned", record)] * 2,
        *[("returned", ["a", "a", "c"]), ("returned", "a")] * 2,
        *[("raised", NameError, "name 'ContrastiveExample' is not defined")] * 4,
        *[("returned", ["builtin record"] * 3), ("returned", "builtin record")] * 2,
        *[("raised", NameError, "name 'ContrastiveExample' is not defined")] * 4,
        *[("returned", [record, ("a", "c", 0.1), ("c", "b", 0.5)]), ("returned", record)] * 2,
    ]


# Run in a fresh interpreter: the count is of this module's lookups alone. In a test process,
# state left by earlier tests made a dict lookup compare once more on every try (a CI leg saw
# (3, 6) three times in a row, once in a few runs), which no process of its own has shown.
HOSTILE_KEY = r"""
import gc, json, threading
from tarvik.optimizers.core.types import Attempt, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining

namespace = vars(mining)
compared = []
me = threading.get_ident()


class Collider:
    def __hash__(self):
        return hash("_make_pair")

    def __eq__(self, other):
        if threading.get_ident() != me:
            return True
        compared.append(other)
        return len(compared) <= 4


attempts = [Attempt(Score(0.1, "format", "fb"), "a", "why"), Attempt(Score(0.9), "b"), Attempt(Score(0.5), "c")]
fmt = ExampleFormatter()
namespace[Collider()] = namespace.pop("_make_pair")
gc.collect()
gc.disable()
first = len(mining.mine_tiered_pairs({}, attempts, fmt))
after_first = len(compared)
try:
    mining.mine_tiered_pairs({}, attempts, fmt)
    error = None
except NameError as exc:
    error = str(exc)
print(json.dumps([first, after_first, len(compared), sorted(set(compared)), error]))
"""


def test_global_lookup_in_a_namespace_with_a_hostile_key():
    """The pair builder stored under a key that is not a str but hashes and compares equal
    to "_make_pair", and stops doing so after four lookups: every lookup asks it."""
    import json
    import os
    import subprocess

    # A fixed hash seed: a lookup that misses probes the dict until it meets an empty slot, and
    # on some seeds (123 of 0-199) that probe passes the key's slot twice, asking it again.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONHASHSEED="0")
    run = subprocess.run([sys.executable, "-c", HOSTILE_KEY], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    pairs, first, total, names, error = json.loads(run.stdout.strip().splitlines()[-1])
    assert (pairs, first, total, names) == (3, 3, 5, ["_make_pair"])
    assert error == "name '_make_pair' is not defined"


# --------------------------------------------------------------------------- record construction


def record_classes():
    """Classes for the record name: the shortcut's own case and every way out of it."""
    fields = "context bad_output bad_score good_output good_score error_type feedback bad_reasoning good_reasoning"

    class Plain:  # dict-backed
        def __init__(self, **kw):
            self.__dict__.update(kw)

        def __eq__(self, other):
            return type(self) is type(other) and vars(self) == vars(other)

    class Slotted:
        __slots__ = tuple(fields.split())

        def __init__(self, *, context, bad_output, bad_score, good_output, good_score, error_type, feedback,
                     bad_reasoning, good_reasoning):
            for name in self.__slots__:
                setattr(self, name, locals()[name])

        def __eq__(self, other):
            return type(self) is type(other) and all(getattr(self, n) == getattr(other, n) for n in self.__slots__)

    class Strict:  # refuses one of the keywords
        __slots__ = ()

        def __init__(self, context, bad_output, bad_score, good_output, good_score):
            pass

    class ReturnsValue:
        __slots__ = ()

        def __init__(self, **kw):
            return 42

    class Raises:
        __slots__ = ()

        def __init__(self, **kw):
            raise RuntimeError("init failed")

    class OwnNew:
        __slots__ = ()

        def __new__(cls, **kw):
            return ("made by __new__", sorted(kw))

    class Meta(type):
        def __call__(cls, **kw):
            return ("metaclass call", kw["bad_output"])

    class WithMeta(metaclass=Meta):
        __slots__ = ()

        def __init__(self, **kw):
            raise AssertionError("not reached")

    class Abstract(abc.ABC):
        __slots__ = ()

        @abc.abstractmethod
        def m(self): ...

        def __init__(self, **kw):
            pass

    class CallableInit:  # __init__ that is not a function: the slot binds it
        __slots__ = ()

        class Binder:
            def __get__(self, obj, owner):
                return lambda **kw: None

        __init__ = Binder()

    class Rebinds:  # __init__ replaced on the class between calls
        __slots__ = ("seen",)

        def __init__(self, **kw):
            self.seen = "first"

    class Positional:  # the fields by name, right after self: passed by position
        __slots__ = ("got",)

        def __init__(self, context, bad_output, bad_score, good_output, good_score, error_type, feedback,
                     bad_reasoning, good_reasoning, extra="default", *rest, **more):
            self.got = (context, bad_output, bad_score, good_output, good_score, error_type, feedback,
                        bad_reasoning, good_reasoning, extra, rest, more)

        def __eq__(self, other):
            return type(self) is type(other) and self.got == other.got

    class Reordered(Positional):  # the same names in another order: only keywords bind them right
        __slots__ = ()

        def __init__(self, bad_output, context, bad_score, good_output, good_score, error_type, feedback,
                     bad_reasoning, good_reasoning):
            self.got = (context, bad_output, bad_score, good_output, good_score)

    class PositionalOnly(Positional):  # the keyword call refuses these names
        __slots__ = ()

        def __init__(self, context, bad_output, bad_score, good_output, good_score, error_type, feedback,
                     bad_reasoning, good_reasoning, /, **kw):
            self.got = (context, kw)

    class SelfOnlyPositional(Positional):  # a positional-only self binds the same either way
        __slots__ = ()

        def __init__(self, /, context, bad_output, bad_score, good_output, good_score, error_type, feedback,
                     bad_reasoning, good_reasoning):
            self.got = (context, good_reasoning)

    class TooFew(Positional):  # eight named, the ninth field goes to **kw
        __slots__ = ()

        def __init__(self, context, bad_output, bad_score, good_output, good_score, error_type, feedback,
                     bad_reasoning, *rest, **kw):
            self.got = (bad_reasoning, rest, kw)

    class CodeSwapped(Positional):  # __code__ replaced between calls by a positional-only one
        __slots__ = ()

        def __init__(self, context, bad_output, bad_score, good_output, good_score, error_type, feedback,
                     bad_reasoning, good_reasoning):
            self.got = ("first", context)

    def plain_function(**kw):
        return ("function", kw["good_output"])

    class DictSubclass(dict):  # not dict itself: the class call
        def __init__(self, **kw):
            super().__init__(kw, subclass=True)

    return {
        "dataclass": ContrastiveExample,
        "plain": Plain,
        "slotted": Slotted,
        "strict": Strict,
        "returns value": ReturnsValue,
        "raises": Raises,
        "own __new__": OwnNew,
        "metaclass __call__": WithMeta,
        "abstract": Abstract,
        "callable __init__": CallableInit,
        "rebinds": Rebinds,
        "positional": Positional,
        "reordered": Reordered,
        "positional-only": PositionalOnly,
        "positional-only self": SelfOnlyPositional,
        "too few named": TooFew,
        "__code__ swapped": CodeSwapped,
        "function": plain_function,
        "dict": dict,
        "dict subclass": DictSubclass,
    }


def describe(value):
    if isinstance(value, tuple):
        return value
    if type(value).__name__ == "Rebinds":
        return ("Rebinds", value.seen)
    if type(value).__name__ == "CallableInit":
        return ("CallableInit",)
    return value


@pytest.mark.parametrize("kind", list(record_classes()))
def test_records_are_built_as_the_class_call_builds_them(namespace, kind):
    """_make_pair builds the record through its shortcut; calling the class itself with the
    same keywords is the general path. The same value or the same error, every time."""
    cls = record_classes()[kind]
    namespace["ContrastiveExample"] = cls
    keywords = dict(
        context="", bad_output="a", bad_score=0.1, good_output="b", good_score=0.9,
        error_type="format", feedback="fb", bad_reasoning="why", good_reasoning="",
    )
    for round in range(2):
        if kind == "rebinds" and round == 1:
            cls.__init__ = lambda self, **kw: setattr(self, "seen", "second")
        if kind == "__code__ swapped" and round == 1:
            def swapped(self, context, bad_output, bad_score, good_output, good_score, error_type, feedback,
                        bad_reasoning, good_reasoning, /):
                self.got = ("second", context)
            cls.__init__.__code__ = swapped.__code__
        native = outcome(lambda: describe(mining._make_pair({"q": 1}, A, B, ExampleFormatter(exclude_keys="q"))))
        general = outcome(lambda: describe(cls(**keywords)))
        assert native == general
        if kind == "returns value":
            assert native == ("raised", TypeError, "__init__() should return None, not 'int'")
        if kind == "__code__ swapped":  # the new code's refusal is seen at once
            assert native[0] == ("returned", "raised")[round]


def test_record_shortcut_keeps_the_recursion_limit():
    """The class call enters one recursion level, as the general call does: near the
    limit, the shortcut and the general path succeed and fail at the same depths."""
    import json
    import subprocess
    import textwrap

    code = textwrap.dedent("""
        import json, sys, types
        from tarvik.optimizers.fendrel import mining
        from tarvik.optimizers.core.types import Attempt, Score
        a, b = Attempt(Score(0.1), "a"), Attempt(Score(0.9), "b")
        fmt = types.SimpleNamespace(format_context=len)
        class Fast:
            __slots__ = ()
            def __init__(self, **kw):
                pass
        Slow = type("Meta", (type,), {})("Slow", (), dict(Fast.__dict__))  # a metaclass: no shortcut
        def at(depth):
            if depth:
                return at(depth - 1)
            try:
                mining._make_pair({}, a, b, fmt)
                return 1
            except RecursionError:
                return 0
        def probe(depth):
            try:
                return at(depth)
            except RecursionError:  # too deep before _make_pair is reached
                return -1
        sys.setrecursionlimit(120)
        out = {}
        for cls in (Fast, Slow):
            mining.ContrastiveExample = cls
            out[cls.__name__] = [probe(d) for d in range(60, 125)]
        print(json.dumps(out))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    out = json.loads(result.stdout)
    assert out["Fast"] == out["Slow"] and 0 in out["Fast"] and 1 in out["Fast"]


class Formatter:
    def __init__(self, context):
        self.context = context

    def format_context(self, example):
        return self.context


def dict_picture(d):
    """What can be told of a dict from Python: its items in order, its size, whether the
    collector tracks it, and its size as it grows."""
    import gc

    picture = [type(d), list(d.items()), sys.getsizeof(d), gc.is_tracked(d)]
    for k in range(24):
        d[f"extra{k}"] = k
        picture.append(sys.getsizeof(d))
    return picture


@pytest.mark.parametrize("context", [3, "text", [1], {"nested": {}}, None], ids=repr)
def test_dict_records_are_the_dicts_the_keyword_call_builds(namespace, context):
    """With the record name bound to dict, the pair is dict(**fields) whatever builds it:
    same items and order, same table size now and as it grows, tracked by the collector
    exactly when a value can hold a cycle (a list, a dict)."""
    namespace["ContrastiveExample"] = dict
    fmt = Formatter(context)
    attempts = [A, B, Attempt(Score(0.5), "c", [2])]
    native = mining.mine_tiered_pairs({}, attempts, fmt) + [mining._make_pair({}, A, B, fmt)]
    reference.ContrastiveExample = dict
    try:
        want = reference.mine_tiered_pairs({}, attempts, fmt) + [reference._make_pair({}, A, B, fmt)]
    finally:
        reference.ContrastiveExample = ContrastiveExample
    assert [dict_picture(d) for d in native] == [dict_picture(d) for d in want]
    assert len({id(d) for d in native}) == len(native)  # a new dict every time


# --------------------------------------------------------------------------- ordering on the stack


@pytest.mark.parametrize("n", [2, 3, 15, 16, 17, 40])
@pytest.mark.parametrize("keys", ["floats with ties", "with a NaN", "ints and floats", "float subclass"])
def test_attempt_order_on_either_side_of_the_stack_limit(n, keys):
    """Up to 16 attempts are ordered on the stack, more through temporary lists; the
    pure-Python version is the oracle on both sides of the limit, for keys that take
    the double sort and keys that go to sorted()."""
    import math
    import random

    class F(float):
        pass

    rng = random.Random(n)
    grid = [0.0, 0.25, 0.5, 0.75, 1.0]
    values = [rng.choice(grid) for _ in range(n)]
    if keys == "with a NaN":
        values[n // 2] = math.nan
    elif keys == "ints and floats":
        values = [int(v * 4) if i % 2 else v for i, v in enumerate(values)]
    elif keys == "float subclass":
        values = [F(v) for v in values]
    attempts = [Attempt(Score(v), str(i)) for i, v in enumerate(values)]
    for threshold in (0.0, 0.3, -1.0):
        got = mining.mine_tiered_pairs({}, attempts, FMT, threshold)
        want = reference.mine_tiered_pairs({}, attempts, FMT, threshold)
        assert [(p.bad_output, p.good_output) for p in got] == [(p.bad_output, p.good_output) for p in want]


# --------------------------------------------------------------------------- formatter method


def formatter_cases():
    """(make, change): make() builds a fresh formatter; change(formatter) alters it, its class or
    what its class inherits, between calls. The first is the shortcut's own case."""

    def slotted(method=None):
        def format_context(self, example):
            return "ctx:" + ",".join(example)

        return type("Fmt", (), {"__slots__": (), "format_context": method or format_context})()

    def also(name, value):
        return lambda fmt: setattr(type(fmt), name, value)

    def swap_class(fmt):
        fmt.__class__ = type("Other", (), {"__slots__": (), "format_context": lambda self, ex: "other"})

    def base_changed(fmt):
        type(fmt).__bases__[0].format_context = lambda self, ex: "from the base"

    def derived():
        base = type("Base", (), {"__slots__": (), "format_context": lambda self, ex: "base"})
        return type("Derived", (base,), {"__slots__": ()})()

    def with_dict():
        class Open:
            def format_context(self, example):
                return "class"

        return Open()

    class Meta(type):
        def format_context(cls, example):
            return "metaclass"

    def deletes_itself(self, example):
        del type(self).format_context
        return "deleted"

    def getattribute(self, name):
        return (lambda ex: "intercepted") if name == "format_context" else object.__getattribute__(self, name)

    def namespace():  # a C type keeping an instance dict of its own
        return types.SimpleNamespace(format_context=len)

    def namespace_subclass():
        return type("NS", (types.SimpleNamespace,), {})(format_context=len)

    def swap_namespace_class(fmt):
        fmt.__class__ = type("NS2", (types.SimpleNamespace,), {"format_context": lambda self, ex: "ns2"})

    return {
        "unchanged": (slotted, lambda fmt: None),
        "replaced on the class": (slotted, also("format_context", lambda self, ex: "new")),
        "staticmethod": (slotted, also("format_context", staticmethod(lambda ex: "static"))),
        "classmethod": (slotted, also("format_context", classmethod(lambda cls, ex: cls.__name__))),
        "property": (slotted, also("format_context", property(lambda self: len))),
        "builtin": (slotted, also("format_context", len)),
        "removed": (slotted, lambda fmt: delattr(type(fmt), "format_context")),
        "__getattr__ added": (slotted, also("__getattr__", lambda self, name: len)),
        "__getattribute__ added": (slotted, also("__getattribute__", getattribute)),
        "__class__ swapped": (slotted, swap_class),
        "base changed": (derived, base_changed),
        "metaclass method": (lambda: Meta("M", (), {"__slots__": ()})(), lambda fmt: None),
        "deletes itself": (lambda: slotted(deletes_itself), lambda fmt: None),
        "shadowed in the instance dict": (with_dict, lambda fmt: setattr(fmt, "format_context", len)),
        "namespace": (namespace, lambda fmt: None),
        "namespace, value replaced": (namespace, lambda fmt: setattr(fmt, "format_context", str)),
        "namespace, value removed": (namespace, lambda fmt: delattr(fmt, "format_context")),
        "namespace, function on the class": (
            namespace_subclass, also("format_context", lambda self, ex: "class")),
        "namespace, property on the class": (
            namespace_subclass, also("format_context", property(lambda self: str))),
        "namespace, __class__ swapped": (namespace_subclass, swap_namespace_class),
    }


@pytest.mark.parametrize("kind", list(formatter_cases()))
def test_formatter_method_is_called_as_the_method_call_calls_it(kind):
    """_make_pair calls formatter.format_context through its remembered lookup; the method call
    in Python is the general path. Two calls, a change, two more: the same each time."""
    make, change = formatter_cases()[kind]
    native_fmt, general_fmt = make(), make()
    example = {"q": 1, "r": 2}
    for round in range(4):
        if round == 2:
            change(native_fmt)
            change(general_fmt)
        native = outcome(lambda: mining._make_pair(example, A, B, native_fmt).context)
        general = outcome(lambda: general_fmt.format_context(example))
        assert native == general, round
        if native[1] is AttributeError:  # raised where the method call raises it
            with pytest.raises(AttributeError) as info:
                mining._make_pair(example, A, B, native_fmt)
            assert (info.value.name, info.value.obj) == ("format_context", native_fmt)
