"""User code that reaches everything the collector tracks while a mining function runs: a walk of
gc.get_objects() from every point where a mining function runs user code, and collections whose
gc.callbacks walk or change what they reach. No list or tuple that such code can find may have an
empty slot, and a change made from a collection must be seen as the reference sees it. Each case runs
on the native module and on the pure-Python reference, with inputs made afresh for each."""

import contextlib
import gc
import sys

import pytest
import reference

from tarvik.optimizers.core.types import Attempt, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining

MODULES = pytest.mark.parametrize("module", [mining, reference], ids=["native", "reference"])


@pytest.fixture(autouse=True)
def young_heap():
    """What the session made before a case is moved out of the collector's generations
    (gc.freeze), so that gc.get_objects() and the collections see what the case makes, the
    mining functions' own lists among it, and a walk costs the same whatever ran before: after
    the optimiser's tests the heap holds close to a million objects, walked at every collection."""
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


def walk():
    """Reads every slot of every list and tuple the collector knows of (an empty slot crashes)."""
    objects = gc.get_objects()
    for o in objects:
        if type(o) is list or type(o) is tuple:
            for _ in o:
                pass
    return objects


class Sites:
    """Counts the walks per user-code site, at most `limit` each, so that a sort's many comparisons
    do not walk the whole heap every time."""

    def __init__(self, limit=2):
        self.limit, self.walks = limit, {}

    def __call__(self, site):
        if self.walks.get(site, 0) < self.limit:
            self.walks[site] = self.walks.get(site, 0) + 1
            walk()


class Walking:
    """A number that is not a float (score value, best score, priority, threshold): every operation
    walks first, and arithmetic gives Walking numbers."""

    def __init__(self, v, sites):
        self.v, self.sites = v, sites

    def _other(self, op, other):
        self.sites(op)
        return other.v if isinstance(other, Walking) else other

    def __lt__(self, other):
        return self.v < self._other("lt", other)

    def __gt__(self, other):
        return self.v > self._other("gt", other)

    def __ge__(self, other):
        return self.v >= self._other("ge", other)

    def __sub__(self, other):
        return Walking(self.v - self._other("sub", other), self.sites)

    def __rsub__(self, other):
        return Walking(self._other("sub", other) - self.v, self.sites)

    def __add__(self, other):
        return Walking(self.v + self._other("add", other), self.sites)

    __radd__ = __add__

    def __neg__(self):
        self.sites("neg")
        return Walking(-self.v, self.sites)

    def __float__(self):
        self.sites("float")
        return float(self.v)

    def __repr__(self):
        return f"Walking({self.v!r})"


class Text:
    """A prediction, reasoning or error type whose truth test, str(), hash and == walk."""

    def __init__(self, text, sites):
        self.text, self.sites = text, sites

    def __bool__(self):
        self.sites("bool")
        return bool(self.text)

    def __str__(self):
        self.sites("str")
        return self.text

    def __hash__(self):
        self.sites("hash")
        return hash(self.text)

    def __eq__(self, other):
        self.sites("eq")
        return isinstance(other, Text) and other.text == self.text


class WalkingScore:
    """A score whose value, error type and feedback are properties that walk."""

    def __init__(self, value, error_type, sites):
        self._value, self._error_type, self.sites = value, error_type, sites

    @property
    def value(self):
        self.sites("value property")
        return self._value

    @property
    def error_type(self):
        self.sites("error_type property")
        return self._error_type

    @property
    def feedback(self):
        self.sites("feedback property")
        return "fb"


class WalkingFormatter:
    def __init__(self, sites):
        self.sites = sites

    def format_context(self, example):
        self.sites("format_context")
        return "ctx"


def picture(value):
    """A result in plain terms: records by their fields, Walking numbers and Text by their values."""
    if isinstance(value, Walking):
        return ("num", value.v)
    if isinstance(value, Text):
        return ("text", value.text)
    if isinstance(value, WalkingScore):
        return ("score", picture(value._value))
    if isinstance(value, (list, tuple)):
        return [picture(v) for v in value]
    if isinstance(value, dict):
        return [(picture(k), picture(v)) for k, v in value.items()]
    fields = getattr(type(value), "__dataclass_fields__", None)
    if fields:
        return [(f, picture(getattr(value, f))) for f in fields]
    return value


def outcome(call):
    try:
        return "returned", picture(call())
    except Exception as exc:  # the outcome under comparison
        return "raised", type(exc).__name__, str(exc)


VALUES = [0.5, 0.1, 0.9, 0.3, 0.7, 0.2]


def attempts(sites, n, numbers):
    values = [VALUES[i % len(VALUES)] + i / 100 for i in range(n)]
    return [
        Attempt(
            WalkingScore(Walking(v, sites) if numbers else v, Text(f"e{i % 2}", sites), sites),
            Text(f"out{i}", sites),
            Text("why" if i % 2 else "", sites),
        )
        for i, v in enumerate(values)
    ]


def calls(sites):
    """Every mining function with user code at each point where it runs any; `numbers`: the score
    values are Walking numbers (the sorts then compare objects), else plain floats."""
    fmt = WalkingFormatter(sites)
    return {
        "mine_float_keys": lambda n: mining_call("mine_tiered_pairs", {}, attempts(sites, n, False), fmt),
        "mine_object_keys": lambda n: mining_call(
            "mine_tiered_pairs", {}, attempts(sites, n, True), fmt, Walking(0.02, sites)
        ),
        "make_pair": lambda n: mining_call("_make_pair", {}, *attempts(sites, 2, True), fmt),
        "group": lambda n: mining_call(
            "group_by_error_type", [a.score for a in attempts(sites, n, False)]
        ),
        "select_float_scores": lambda n: mining_call(
            "select_failure_focused_examples",
            [({"id": i}, attempts(sites, i % 4, False), 0.5 + i / 10) for i in range(n)],
        ),
        "select_object_scores": lambda n: mining_call(
            "select_failure_focused_examples",
            [({"id": i}, attempts(sites, i % 4, True), Walking(0.5 + i / 10, sites)) for i in range(n)],
            Walking(0.3, sites),
        ),
    }


def mining_call(name, *args):
    return lambda module: getattr(module, name)(*args)


CALLS = list(calls(None))


@pytest.mark.parametrize("n", [5, 17], ids=["stack", "heap"])
@pytest.mark.parametrize("call", CALLS)
def test_walk_of_every_object_from_user_code(call, n):
    def run(module):
        sites = Sites()
        got = outcome(lambda: calls(sites)[call](n)(module))
        return got, sorted(sites.walks)

    got, expected = run(mining), run(reference)
    assert got == expected
    assert got[0][0] == "returned" and got[1]  # user code ran, and walked


class Marker:
    """Kept alive after each collection, so that the count of new tracked objects stays above
    the threshold and the next allocation of one starts a collection again."""


@contextlib.contextmanager
def collections(action):
    """From here on every allocation of a tracked object that no free list serves starts a
    collection (3.11; 3.12 and 3.13 run it at the next check of the eval loop) whose gc.callbacks
    run `action`. The free lists of lists and of pairs are emptied first, and the objects the
    callback makes are kept, so that no free list refills before the block ends."""
    keep = []

    def callback(phase, info):
        if phase == "start":
            keep.append(action())
        else:
            keep.append(Marker())

    spare = [[] for _ in range(100)], [(i, -i) for i in range(2100)]
    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        yield keep
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(callback)
        del spare, keep[:]


@pytest.mark.parametrize("call", CALLS)
def test_walk_of_every_object_from_collections(call):
    def run(module):
        sites = Sites(limit=0)  # no walks from user code: only the collections walk
        case = calls(sites)[call](4)
        with collections(walk):
            got = outcome(lambda: case(module))
        return got

    got, expected = run(mining), run(reference)
    assert got == expected and got[0] == "returned"


class Demo:
    __slots__ = ("error_type",)

    def __init__(self, error_type):
        self.error_type = error_type


GROUP_CHANGES = {
    "replaced": lambda d: d.__setitem__("x", []),
    "deleted": lambda d: d.pop("x"),
    "cleared": lambda d: d.clear(),
    "non-list": lambda d: d.__setitem__("x", ()),
}


@pytest.mark.parametrize("change", list(GROUP_CHANGES))
def test_groups_changed_from_a_collection(change):
    """A collection that starts while a new group is made (3.11) changes the result dict: the
    grouping must see that change as the reference does, not take it for its own."""

    def run(module):
        first = Demo("x")
        demos = [first, Demo("y"), Demo("x"), Demo("x")]
        fired = []

        def action():
            # The dict that holds the list that holds `first`, once it has "x" and not yet "y";
            # every list made here is kept by the caller (a freed one would serve the next
            # allocation without a count, and the collection wanted would not come).
            made = [gc.get_referrers(first)]
            if not fired:
                for holder in made[0]:
                    if type(holder) is list and holder is not demos:
                        made.append(gc.get_referrers(holder))
                        for d in made[-1]:
                            if type(d) is dict and "x" in d and "y" not in d:
                                fired.append(1)
                                GROUP_CHANGES[change](d)
            return made

        with collections(action):
            got = outcome(lambda: module.group_by_error_type(demos))
        if got[0] == "returned":
            got = got[0], {k: [demos.index(d) for d in v] for k, v in got[1]}
        return got, bool(fired)

    got, expected = run(mining), run(reference)
    assert got == expected
    if sys.version_info < (3, 12):
        assert got[1], "no collection started while the second group was made"
