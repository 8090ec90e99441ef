"""Seeded hostile inputs for the mining functions, built twice alike: once for the native module
and once for the pure-Python reference, so that side effects on one side cannot leak into the other.

A case is made from a seed by `make_case(seed)`. Its objects come from classes made for the case
(so changing a class changes only this case's copy): __slots__ classes, classes whose instance dict
sits at a fixed offset (Exception subclasses), plain classes, classes that borrow a slot descriptor
from an unrelated class, and subclasses of slot classes. Some values and keys are hooks: a dict key
whose __eq__/__hash__ acts, a property that acts when read, a value whose __del__ acts, a number
that is not a float (scores, best scores) whose arithmetic or comparison acts. Each action does one
of: replace an object's __dict__, swap an object's __class__, add a property or a __getattr__ to a
class, empty a slot, clear or extend the input list, or reach the function's storage the way user
code can, through gc.get_referrers: every list and dict that holds the aimed object (or holds a
tuple or list that holds it) is cleared, copied, reversed or grown, or has its entries replaced by
new lists or by non-lists, deleted, or joined by a key that is not a str.

Besides, a case may walk everything the collector tracks: an action that reads every slot of every
list and tuple gc.get_objects() returns (from whichever user-code site it is armed on), or
collections forced at every allocation of a tracked object whose gc.callbacks walk alike. Two more
classes are off by default (see CHANGE_FROM_COLLECTIONS and FAIL_ALLOCATIONS): collections that
change what they reach the way a referrers action does, and one failed allocation of the native
call (_testcapi.set_nomemory), which must give MemoryError or the reference's answer. These draws
come from a second generator, so the first one's draws, and the cases of seeds found before, stay
as they were; `compare(..., new_classes=False)` leaves them out.

`outcome(case, fn)` runs one side and pictures the result by the labels of the case's objects, so
the pictures of the two sides compare equal exactly when they behaved alike.
"""

import gc
import random
import sys

try:
    import _testcapi
except ImportError:  # an interpreter built without the test modules
    _testcapi = None

FUNCTIONS = ("group_by_error_type", "select_failure_focused_examples", "mine_tiered_pairs", "_make_pair")
FIELDS = ("error_type", "score", "value", "prediction", "reasoning", "feedback")


class Formatter:
    def format_context(self, example):
        return "ctx"


class Case:
    def __init__(self, seed, new_classes=True):
        self.rng = random.Random(seed)
        # The draws of the classes added later, from a generator of their own.
        self.more = random.Random(f"more {seed}") if new_classes else None
        self.objects = []  # every object made, in order; its label is its index
        self.classes = []
        self.actions = []
        self.fired = []  # the once-flags of the acting properties
        self.top = []  # the list passed in

    def label(self, obj):
        for i, o in enumerate(self.objects):
            if o is obj:
                return i
        return None

    def keep(self, obj):
        self.objects.append(obj)
        return obj


def _classes(case):
    """The classes of one case, each with all the fields as slots or as dict entries."""
    rng = case.rng
    ns = {}
    pad = tuple(f"p{i}" for i in range(rng.randrange(0, 8)))
    ns["Slots"] = type("Slots", (), {"__slots__": pad + FIELDS})
    ns["SlotsTwin"] = type("SlotsTwin", (), {"__slots__": pad + FIELDS})  # layout-compatible
    ns["SlotsChild"] = type("SlotsChild", (ns["Slots"],), {"__slots__": ()})
    ns["ExcDict"] = type("ExcDict", (Exception,), {})
    ns["ExcDictTwin"] = type("ExcDictTwin", (Exception,), {})
    ns["Plain"] = type("Plain", (), {})
    # An unrelated class with a bigger layout lends its slot descriptors.
    lender = type("Lender", (), {"__slots__": tuple(f"q{i}" for i in range(rng.randrange(0, 10))) + FIELDS})
    small = type("Borrower", (), {"__slots__": ("own",)})
    for field in FIELDS:
        if rng.random() < 0.6:
            setattr(small, field, lender.__dict__[field])
    ns["Borrower"] = small
    ns["Lender"] = lender
    case.classes = list(ns.values())
    return ns


class Hook:
    """A key or value that runs an action from __eq__, __hash__ or __del__."""

    def __init__(self, case, action, where, hash_as):
        self.case, self.action, self.where, self.hash_as = case, action, where, hash_as

    def __hash__(self):
        if self.where == "hash":
            self._fire()
        return hash(self.hash_as)

    def __eq__(self, other):
        if self.where == "eq":
            self._fire()
        return False

    def __del__(self):
        if self.where == "del":
            self._fire()

    def _fire(self):
        action, self.action = self.action, None
        if action is not None:
            action()

    def __repr__(self):
        return "Hook"


def _action(case, ns, aim=None, kind=None, field=None):
    """A callable that changes the case's objects or classes, chosen now, aimed when it runs (at
    `aim` when given, most of the time). A test may fix the kind and field (the random draws are
    the same either way), and `aim` is then always taken."""
    rng = case.rng
    forced = kind, field
    kind = rng.choice(["dict", "class", "property", "getattr", "empty", "clear", "extend", "dict", "class",
                       "referrers", "referrers"])
    target_index = rng.randrange(0, 12)
    field = rng.choice(FIELDS)
    value = rng.choice(["replaced", 0.25, float("nan")])
    change = rng.choice(REFERRER_CHANGES)
    if aim is not None and rng.random() < 0.7:
        kind = rng.choice(["dict", "dict", "class", "property", "referrers"])
    elif forced[0] is None:
        aim = None
    kind = forced[0] or kind
    field = forced[1] or field
    if forced[0] is None and case.more is not None and case.more.random() < 0.15:
        kind = "walk"

    def target():
        if aim is not None:
            return aim
        # Not a number for a referrers action: the reference's list of scores under
        # construction holds score values, where the native keeps them in C++ storage.
        skip = (Hook, float, str, dict, list, Num) if kind == "referrers" else (Hook, float, str, dict, list)
        objs = [o for o in case.objects if not isinstance(o, skip)]
        return objs[target_index % len(objs)] if objs else None

    def run(at=None):
        obj = at if at is not None and kind == "referrers" else target()
        if obj is None:
            return
        tp = type(obj)
        if kind == "walk":
            walk()
            return
        if kind == "referrers":
            _reach(case, obj, change)
            return
        # Only objects whose dict sits at a fixed offset get a new __dict__: doing so to an
        # object with a managed dict from inside a lookup in it crashes CPython 3.11 itself.
        if kind == "dict" and isinstance(obj, Exception):
            try:
                obj.__dict__ = {f: value for f in FIELDS}
            except (TypeError, AttributeError):
                pass
        elif kind == "class":
            twins = {ns["Slots"]: ns["SlotsTwin"], ns["SlotsTwin"]: ns["Slots"], ns["ExcDict"]: ns["ExcDictTwin"],
                     ns["ExcDictTwin"]: ns["ExcDict"], ns["SlotsChild"]: ns["Slots"]}
            if tp in twins:
                obj.__class__ = twins[tp]
        elif kind == "property" and tp in case.classes:
            setattr(tp, field, property(lambda self: value))
        elif kind == "getattr" and tp in case.classes:
            tp.__getattr__ = lambda self, name: "from __getattr__"
        elif kind == "empty":
            # CPython (3.11 to 3.13) does not hold an instance dict at a fixed offset across
            # the deletion of an attribute from it: a key whose __eq__ replaces obj.__dict__
            # frees the dict mid-deletion and leaves a value one reference short (a crash
            # many cases later). Holding the dict here keeps the same deletion sound.
            held = obj.__dict__ if isinstance(obj, Exception) else None
            try:
                delattr(obj, field)
            except (AttributeError, TypeError):
                pass
            del held
        elif kind == "clear":
            case.top.clear()
        elif kind == "extend" and len(case.top) < 20:
            case.top.extend(case.top[:2])

    return run


def walk():
    """Reads every slot of every list and tuple the collector tracks, as user code can: one left
    empty by a function that is still filling it crashes here."""
    for o in gc.get_objects():
        if type(o) is list or type(o) is tuple:
            for _ in o:
                pass


class _Marker:
    pass


class Collections:
    """While active, every allocation of a tracked object that no free list serves starts a
    collection (3.11; later versions run it at the next check of the eval loop), and its
    gc.callbacks run `action` at the start of up to `limit` of them. The free lists of lists and
    pairs are emptied first, and what the callback makes is kept until the end, so that they
    stay empty."""

    def __init__(self, action, limit):
        self.action, self.limit, self.keep = action, limit, []

    def _callback(self, phase, info):
        if phase == "start" and self.limit > 0:
            self.limit -= 1
            self.keep.append(self.action())
        self.keep.append(_Marker())  # keeps the count of new objects above the threshold

    def __enter__(self):
        self.keep.append(([[] for _ in range(100)], [(i, -i) for i in range(2100)]))
        self.threshold = gc.get_threshold()
        gc.collect()
        gc.callbacks.append(self._callback)
        gc.set_threshold(1)
        return self

    def __exit__(self, *exc):
        gc.set_threshold(*self.threshold)
        gc.callbacks.remove(self._callback)
        self.keep.clear()


# Whether cases may fail an allocation (scripts/fuzz-hostile --fail-allocations). Off by default:
# CPython does not always survive a failed allocation in its own code (on 3.12 a run of the
# pure-Python reference alone, every action disarmed, crashes a few thousand cases in), so a crash
# in such a run may be the interpreter's; tests/test_exhaustion.py fails each allocation of
# plain calls in turn instead.
FAIL_ALLOCATIONS = False

# Whether cases may change what a collection reaches (scripts/fuzz-hostile
# --change-from-collections). Off by default while a crash it finds on 3.11 is open: from seed
# 415051449, a few thousand cases in, a later collection meets a dict holding a garbage value.
CHANGE_FROM_COLLECTIONS = False


def mode(case):
    """What the case does besides its actions: None, "walking collections", "changing
    collections" or "failing allocation" (the last only with FAIL_ALLOCATIONS, where _testcapi
    can fail one)."""
    if case.more is None:
        return None
    r = case.more.random()
    if r < 0.15:
        return "walking collections"
    if r < 0.25:
        return "changing collections" if CHANGE_FROM_COLLECTIONS else None
    if r < 0.4 and FAIL_ALLOCATIONS and _testcapi is not None:
        return "failing allocation"
    return None


REFERRER_CHANGES = ("clear", "copy", "reverse", "grow", "new lists", "non-lists", "delete", "non-str key")


def _reach(case, obj, change):
    """Does `change` to every list and dict that holds `obj`, or holds a tuple or list holding it,
    as user code that walks gc.get_referrers can; the case's own bookkeeping is left alone."""
    own = {id(case.objects), id(case.classes), id(case.actions), id(case.fired), id(case.__dict__)}
    own.update(id(o.__dict__) for o in case.objects if isinstance(o, (Hook, Num)))
    found, level = [], [obj]
    own.update((id(found), id(level)))
    for depth in range(2):
        upward = []
        own.add(id(upward))
        for held in level:
            for holder in gc.get_referrers(held):
                if id(holder) in own or type(holder) not in (list, dict, tuple):
                    continue
                own.add(id(holder))
                if type(holder) is not dict:
                    upward.append(holder)
                if type(holder) is not tuple:
                    found.append(holder)
        level = upward
    del level, upward
    copies = []
    for holder in found:
        if change == "copy":
            copies.append(holder.copy())
        elif change == "clear":
            holder.clear()
        elif type(holder) is list:
            if change == "reverse":
                holder.reverse()
            elif change == "grow" and len(holder) < 20:
                holder.extend(holder[:2])
        elif change in ("new lists", "non-lists"):
            for key in list(holder):
                holder[key] = [] if change == "new lists" else 0
        elif change == "delete" and holder:
            del holder[next(iter(holder))]
        elif change == "non-str key":
            holder[len(holder)] = []


class Num:
    """A number that is not a float: arithmetic gives Num results, comparisons give bools, and the
    first use of operator `fire_on` by this Num or any Num computed from it runs the action (with
    the Num as the aim of a referrers action)."""

    def __init__(self, v, fire_on, action):
        self.v, self.fire_on, self.action = v, fire_on, action  # action: a one-item list, shared

    def _use(self, op, other):
        if op == self.fire_on and self.action and self.action[0] is not None:
            action, self.action[0] = self.action[0], None
            action(self)
        return other.v if isinstance(other, Num) else other

    def _new(self, v):
        return Num(v, self.fire_on, self.action)

    def __lt__(self, other):
        return self.v < self._use("lt", other)

    def __gt__(self, other):
        return self.v > self._use("gt", other)

    def __ge__(self, other):
        return self.v >= self._use("ge", other)

    def __le__(self, other):
        return self.v <= self._use("le", other)

    def __sub__(self, other):
        return self._new(self.v - self._use("sub", other))

    def __rsub__(self, other):
        return self._new(self._use("sub", other) - self.v)

    def __add__(self, other):
        return self._new(self.v + self._use("add", other))

    __radd__ = __add__

    def __neg__(self):
        self._use("neg", None)
        return self._new(-self.v)

    def __repr__(self):
        return f"Num({self.v!r})"


def _num(case, ns, v):
    rng = case.rng
    return case.keep(Num(v, rng.choice(["lt", "gt", "ge", "le", "sub", "add", "neg"]), [_action(case, ns)]))


def _value(case, ns, numeric):
    rng = case.rng
    r = rng.random()
    if numeric:
        if r < 0.1:
            return float("nan")
        if r < 0.2:
            return rng.choice([-0.0, 0.0, 1, 2**70])
        if r < 0.3:
            return _num(case, ns, rng.choice([0.0, 0.1, 0.5, 0.9, 1.0]))
        return rng.choice([0.0, 0.1, 0.5, 0.9, 0.95, 1.0, 0.3])
    if r < 0.15:
        return case.keep(Hook(case, _action(case, ns), rng.choice(["eq", "hash", "del"]), rng.choice(FIELDS)))
    return rng.choice(["", "format", "logic", "timeout", "x" * 40])


def _record(case, ns, values):
    """An object of one of the case's classes carrying `values`, with hooks in its dict or class."""
    rng = case.rng
    names = ["Slots", "SlotsTwin", "SlotsChild", "ExcDict", "ExcDict", "ExcDictTwin", "Plain", "Borrower"]
    cls = ns[rng.choice(names)]
    obj = case.keep(cls())
    for field, value in values.items():
        try:
            setattr(obj, field, value)
        except (AttributeError, TypeError):
            pass
    if isinstance(obj, Exception) and rng.random() < 0.4:
        # A key that collides with a field name and acts when the dict compares it.
        field = rng.choice(list(values) if rng.random() < 0.8 else FIELDS)
        key = case.keep(Hook(case, None, rng.choice(["eq", "eq", "hash"]), field))
        d = dict(obj.__dict__)
        obj.__dict__.clear()
        obj.__dict__[key] = 0  # first, so that a lookup of `field` compares with it
        obj.__dict__.update(d)
        key.action = _action(case, ns, aim=obj)  # armed once the dict is built
    if cls is ns["Plain"] and rng.random() < 0.3:
        # A property that acts once, then reads like the field would.
        field = rng.choice(FIELDS)
        action = _action(case, ns)
        stored = values.get(field)
        fired = []
        case.fired.append(fired)

        def getter(self, stored=stored, action=action, fired=fired):
            if not fired:
                fired.append(1)
                action()
            return stored

        setattr(cls, field, property(getter))
    return obj


def _attempt(case, ns):
    score = _record(case, ns, {"value": _value(case, ns, True), "error_type": _value(case, ns, False),
                               "feedback": _value(case, ns, False)})
    return _record(case, ns, {"score": score, "prediction": _value(case, ns, False),
                              "reasoning": _value(case, ns, False)})


def make_case(seed, new_classes=True):
    """The function name and arguments of the case for `seed`, with the Case that holds its objects."""
    case = Case(seed, new_classes)
    rng = case.rng
    ns = _classes(case)
    fn = FUNCTIONS[rng.randrange(len(FUNCTIONS))]
    n = rng.randrange(0, 6)
    if fn == "group_by_error_type":
        case.top[:] = [_record(case, ns, {"error_type": _value(case, ns, False)}) for _ in range(n)]
        return case, fn, (case.top,)
    if fn == "select_failure_focused_examples":
        for i in range(n):
            attempts = [_attempt(case, ns) for _ in range(rng.randrange(0, 4))]
            best = rng.choice([0.1, 0.5, 0.95])
            if rng.random() < 0.3:
                best = _num(case, ns, best)
            case.top.append((case.keep({"id": i}), attempts, best))
        return case, fn, (case.top,)
    if fn == "mine_tiered_pairs":
        case.top[:] = [_attempt(case, ns) for _ in range(n)]
        return case, fn, (case.keep({"q": 1}), case.top, Formatter())
    return case, fn, (case.keep({"q": 1}), _attempt(case, ns), _attempt(case, ns), Formatter())


def picture(case, value, depth=0):
    """`value` in terms of the case's labels, so that both sides' results compare."""
    if depth > 4:
        return "..."
    label = case.label(value)
    if label is not None:
        return ("obj", label)
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, Num):
        return ("num", repr(value.v))
    if isinstance(value, (str, int, type(None))):
        return (type(value).__name__, value)
    if isinstance(value, dict):
        return ("dict", [(picture(case, k, depth + 1), picture(case, v, depth + 1)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [picture(case, v, depth + 1) for v in value])
    fields = getattr(type(value), "__dataclass_fields__", None)
    if fields:
        return (type(value).__name__, [(f, picture(case, getattr(value, f), depth + 1)) for f in fields])
    return ("other", type(value).__name__)


def outcome(module, seed, new_classes=True, native=False):
    """What `module`'s function does on the case for `seed`: ("returned", picture) or ("raised",
    type, text). The collections and the failing allocation of the case's mode apply to the
    native side only, except walking collections (they change nothing)."""
    case, fn, args = make_case(seed, new_classes)
    how = mode(case)
    more = case.more
    if how == "failing allocation":
        # Without the actions, on both sides: fewer of CPython's own paths run under the failed
        # allocation.
        disarm(case)
    try:
        try:
            if how == "walking collections":
                with Collections(walk, 8):
                    result = getattr(module, fn)(*args)
            elif how == "changing collections" and native:
                objs = [o for o in case.objects if not isinstance(o, (Hook, float, str, dict, list, Num))]
                aim = objs[more.randrange(len(objs))] if objs else None
                change = more.choice(REFERRER_CHANGES)
                countdown = [more.randrange(0, 6)]

                def act():
                    countdown[0] -= 1
                    if countdown[0] == -1 and aim is not None:
                        _reach(case, aim, change)

                with Collections(act, 6):
                    result = getattr(module, fn)(*args)
            elif how == "failing allocation" and native:
                at = more.randrange(1, 300)
                _testcapi.set_nomemory(at, at + 1)
                try:
                    result = getattr(module, fn)(*args)
                finally:
                    _testcapi.remove_mem_hooks()
            else:
                result = getattr(module, fn)(*args)
        except Exception as exc:  # the outcome under comparison
            return fn, ("raised", type(exc).__name__, str(exc))
        return fn, ("returned", picture(case, result))
    finally:
        disarm(case)


def disarm(case):
    """The case's objects form cycles (hooks know the case); the collector must not run an action
    from __del__ while it tears them down, which CPython does not survive."""
    for obj in case.objects:
        if isinstance(obj, Hook):
            obj.action = None
        elif isinstance(obj, Num):
            obj.action[0] = None
    for fired in case.fired:
        fired.append(1)


def compare(native, reference, seed, new_classes=True):
    """None when both sides agree on the case for `seed`, else a description of the difference.
    A change made from a collection lands where the side allocates, which differs between the
    two: such a case only has to end normally. A failing allocation may end in MemoryError."""
    case = make_case(seed, new_classes)[0]
    how = mode(case)
    disarm(case)
    del case
    got = outcome(native, seed, new_classes, native=True)
    if how == "changing collections":
        return None
    want = outcome(reference, seed, new_classes)
    if how == "failing allocation" and got[1][:2] == ("raised", "MemoryError"):
        return None
    if how == "failing allocation" and got[1][:2] == ("raised", "SystemError") and got[0] not in got[1][2]:
        # CPython's own code does not always keep the MemoryError of a failed allocation (3.12:
        # "<function Num.__gt__ ...> returned NULL without setting an exception"). One that names
        # the function under test would be ours, and stays a difference.
        return None
    if got != want:
        return f"seed {seed} ({got[0]}, {how or 'plain'}):\n  native:    {got[1]}\n  reference: {want[1]}"
    return None


if __name__ == "__main__":  # python tests/hostile.py SEED: show one case
    import reference  # noqa: F401  (benchmarks/ on the path)

    from tarvik.optimizers.fendrel import mining

    print(compare(mining, sys.modules["reference"], int(sys.argv[1])) or "agree")
