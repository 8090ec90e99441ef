"""The native functions against the pure-Python versions in benchmarks/reference.py, on generated input.

Both sides get the very same objects. They agree when both return results made of the same
objects in the same order (pairs field by field, texts by value), or when both raise the same
exception type with the same message.
"""

import contextlib
import functools
import math
import types
import warnings
from fractions import Fraction
from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import reference
from tarvik.optimizers.core import modwright
from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining
from holders import Failing, Refusing, Sealed

CASES = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

OMIT = object()  # an optional argument that is not passed


# ---------------------------------------------------------------------------
# Running both sides


class Raised:
    """What a call raised: its type and message."""

    def __init__(self, exc):
        self.type, self.message = type(exc), str(exc)

    def __repr__(self):
        return f"<raised {self.type.__name__}: {self.message}>"


def run(fn, *args):
    try:
        return fn(*args)
    except Exception as exc:  # the outcome under test
        return Raised(exc)


def assert_agree(native, expected, view):
    """Both calls raised alike, or `view` pictures their results alike."""
    if isinstance(native, Raised) or isinstance(expected, Raised):
        assert isinstance(native, Raised) and isinstance(expected, Raised), (native, expected)
        event(f"raised {expected.type.__name__}")  # shown by --hypothesis-show-statistics
        assert (native.type, native.message) == (expected.type, expected.message)
        return
    event(f"returned {type(expected).__name__}" + (f" of {len(expected)}" if hasattr(expected, "__len__") else ""))
    assert view(native) == view(expected)


def token(value):
    """A str stands for its text, anything else for its identity."""
    return value if type(value) is str else ("object", type(value).__name__, id(value))


def identities(result):
    return type(result), [id(item) for item in result]


PAIR_FIELDS = (
    "context",
    "bad_output",
    "bad_score",
    "good_output",
    "good_score",
    "error_type",
    "feedback",
    "bad_reasoning",
    "good_reasoning",
)


def pair_view(pair):
    return type(pair), [token(getattr(pair, field)) for field in PAIR_FIELDS]


def pairs_view(pairs):
    return type(pairs), [pair_view(pair) for pair in pairs]


def groups_view(groups):
    return type(groups), [(id(key), identities(members)) for key, members in groups.items()]


class Faults:
    """The inputs that one case makes faulty: none in most cases, now and then one or more."""

    def __init__(self, draw, *names):
        self.draw = draw
        clean = draw(st.sampled_from([True] * 4 + [False]))
        self.names = frozenset() if clean else draw(st.sets(st.sampled_from(names), min_size=1))

    def __contains__(self, name):
        return name in self.names

    def pick(self, name, common, faulty):
        """A value of `faulty` when input `name` is to be faulty, otherwise one of `common`."""
        return self.draw(faulty if name in self.names else common)


# ---------------------------------------------------------------------------
# Attempts and their parts


class ShadowedScore(Score):
    """A score record whose `value` is a property over a slot of its own."""

    __slots__ = ("_shadow",)

    @property
    def value(self):
        return self._shadow

    @value.setter
    def value(self, new):
        self._shadow = new


class PlainScore:
    def __init__(self, value, error_type, feedback):
        self.value, self.error_type, self.feedback = value, error_type, feedback


class PlainAttempt:
    def __init__(self, score, prediction, reasoning):
        self.score, self.prediction, self.reasoning = score, prediction, reasoning


class Shown:
    """A prediction object whose text is `length` characters long."""

    def __init__(self, length):
        self.length = length

    def __str__(self):
        return "s" * self.length


class Text(str):
    pass


class Unreliable:
    """An object whose truth test raises."""

    def __bool__(self):
        raise ValueError("no truth value")


FIXED_VALUES = [0.0, -0.0, 0.02, 0.1, 0.11, 0.12, 0.5, 0.51, 0.52, 0.9, 0.95, 1.0, 1.5, -0.25]
FIXED_VALUES += [math.inf, -math.inf, math.nan]
score_values = st.one_of(
    st.sampled_from(FIXED_VALUES),  # ties, and the boundaries of the thresholds
    st.floats(),
    st.integers(-2, 3),
    st.sampled_from([True, Fraction(1, 3)]),
)
unordered_values = st.sampled_from([None, "0.5", 1j])

predictions = st.one_of(
    st.text(max_size=12),
    st.integers(498, 503).map(lambda n: "x" * n),
    st.integers(499, 501).map(lambda n: "é" * n),
    st.sampled_from([None, "", 0, [], False, 0.0]),
    st.integers(),
    st.lists(st.integers(), max_size=3),
    st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
    st.integers(0, 700).map(Shown),
    st.text(min_size=1, max_size=5).map(Text),
)
reasonings = st.one_of(
    st.text(max_size=8),
    st.sampled_from([None, "", [], 0]),
    st.lists(st.text(max_size=3), min_size=1, max_size=2),
)


def fresh_str(text):
    """An equal str that is a new object."""
    return "".join(list(text))


error_types = st.one_of(
    st.sampled_from(["", "format", "wrong_answer"]),
    st.sampled_from(["format", "wrong_answer"]).map(fresh_str),
    st.none(),
    st.integers(0, 2),
    st.sampled_from([1.0, True]),  # equal to 1 as dict keys
)
feedbacks = st.sampled_from(["", "too long", None])


def make_attempt(kind, value, error_type, feedback, prediction, reasoning):
    if kind == "record":
        return Attempt(Score(value, error_type, feedback), prediction, reasoning)
    if kind == "shadowed":
        return Attempt(ShadowedScore(value, error_type, feedback), prediction, reasoning)
    if kind == "plain":
        return PlainAttempt(PlainScore(value, error_type, feedback), prediction, reasoning)
    if kind == "namespace":
        score = SimpleNamespace(value=value, error_type=error_type, feedback=feedback)
        return SimpleNamespace(score=score, prediction=prediction, reasoning=reasoning)
    return SimpleNamespace(prediction=prediction, reasoning=reasoning)  # no score


KINDS = ["record"] * 4 + ["shadowed", "plain", "namespace"]


def attempts(faulty=False, values=score_values):
    """An attempt; a faulty one has a score value that cannot be ordered, or no score."""
    kinds = st.sampled_from(["record", "unscored"]) if faulty else st.sampled_from(KINDS)
    values = unordered_values if faulty else values
    return st.builds(make_attempt, kinds, values, error_types, feedbacks, predictions, reasonings)


@st.composite
def attempt_lists(draw, faulty=False, max_size=7, values=score_values):
    """A list of attempts, some of them now and then listed twice; a faulty list holds a faulty attempt."""
    size = draw(st.integers(0, max_size))
    items = draw(st.lists(attempts(values=values), min_size=size, max_size=size))
    if items and draw(st.booleans()):
        for again in draw(st.lists(st.sampled_from(items), max_size=2)):
            items.insert(draw(st.integers(0, len(items))), again)
    if faulty:
        items.insert(draw(st.integers(0, len(items))), draw(attempts(faulty=True)))
    return items


class Ledger(list):
    pass


class Record(dict):
    pass


def wrong_containers(items):
    return st.sampled_from([tuple(items), Ledger(items), None])


examples = st.builds(lambda q, i: {"question": q, "id": i}, st.text(max_size=5), st.integers(0, 9))
wrong_examples = st.sampled_from([None, [("question", "q")]]) | examples.map(Record)
formatters = st.sampled_from(
    [
        ExampleFormatter(),
        ExampleFormatter(input_keys=("question", "missing")),
        ExampleFormatter(exclude_keys="id"),
        SimpleNamespace(format_context=lambda example: example),  # passes the dict on
    ]
)
wrong_formatters = st.sampled_from([None, SimpleNamespace()])

thresholds = st.one_of(
    st.sampled_from([OMIT, 0, 0.0, -0.0, -1.0, 0.02, 0.4, 1, True, Fraction(1, 50), math.nan, math.inf, -math.inf]),
    st.floats(-1.5, 1.5),
)
wrong_numbers = st.sampled_from([None, "0.1", 10**400, 1j])


# ---------------------------------------------------------------------------
# Mining


@CASES
@given(st.data())
def test_mine_tiered_pairs(data):
    faults = Faults(data.draw, "example", "attempts", "scores", "formatter", "threshold")
    example = faults.pick("example", examples, wrong_examples)
    items = data.draw(attempt_lists(faulty="scores" in faults))
    attempts_arg = faults.pick("attempts", st.just(items), wrong_containers(items))
    formatter = faults.pick("formatter", formatters, wrong_formatters)
    threshold = faults.pick("threshold", thresholds, wrong_numbers)
    args = (example, attempts_arg, formatter) + (() if threshold is OMIT else (threshold,))
    before = list(items)

    native = run(mining.mine_tiered_pairs, *args)
    assert_agree(native, run(reference.mine_tiered_pairs, *args), pairs_view)
    assert items == before and all(a is b for a, b in zip(items, before))


@CASES
@given(st.data())
def test_make_pair(data):
    faults = Faults(data.draw, "example", "bad", "good", "formatter")
    example = faults.pick("example", examples, wrong_examples)
    bad = faults.pick("bad", attempts(), attempts(faulty=True))
    good = faults.pick("good", st.just(bad) | attempts(), attempts(faulty=True))
    formatter = faults.pick("formatter", formatters, wrong_formatters)
    args = (example, bad, good, formatter)

    assert_agree(run(mining._make_pair, *args), run(reference._make_pair, *args), pair_view)


def demonstration(kind, error_type):
    if kind == "record":
        return ContrastiveExample("ctx", "bad", 0.1, "good", 0.9, error_type=error_type)
    return SimpleNamespace(error_type=error_type)


demonstrations = st.builds(demonstration, st.sampled_from(["record"] * 4 + ["namespace"]), error_types)
# An unhashable error type, or none at all.
faulty_demonstrations = st.sampled_from([SimpleNamespace(error_type=[]), SimpleNamespace()])


@CASES
@given(st.data())
def test_group_by_error_type(data):
    draw = data.draw
    faults = Faults(draw, "container", "demonstration")
    demos = draw(st.lists(demonstrations, max_size=24))
    if demos and draw(st.booleans()):
        demos += draw(st.lists(st.sampled_from(demos), max_size=3))
    if "demonstration" in faults:
        demos.insert(draw(st.integers(0, len(demos))), draw(faulty_demonstrations))
    arg = faults.pick("container", st.just(demos), wrong_containers(demos))

    assert_agree(run(mining.group_by_error_type, arg), run(reference.group_by_error_type, arg), groups_view)


def solve_result(shape, count, example, attempts_arg, best):
    """One solve result in the given form, made afresh: iterators are used up by one call."""
    items = [example, attempts_arg, best]
    if shape == "tuple":
        return tuple(items)
    if shape == "list":
        return items
    if shape == "generator":
        return (item for item in items)
    if shape == "iterator":
        return iter(items)
    extended = items + [None]
    if shape == "long tuple":
        return tuple(extended)
    if shape == "long list":
        return extended
    if shape == "long generator":
        return (item for item in extended)
    if shape == "short tuple":
        return tuple(items[:count])
    if shape == "short list":
        return items[:count]
    if shape == "short generator":
        return (item for item in items[:count])
    return 7  # not iterable


# The values that one example's scores are drawn from: pairs whose spread is just below 0.1,
# exactly 0.1 (0.1 - 0.0 and 0.2 - 0.1 are) or just above, or values from anywhere.
EDGE_PALETTES = [(0.9, 1.0), (0.9, 0.95), (1.0, 1, True), (0.0, 0.1), (0.1, 0.2)]
palettes = st.sampled_from(EDGE_PALETTES + [(0.85, 0.95)]) | st.lists(score_values, min_size=1, max_size=3)
# Best scores at the edge of mastery (>= 0.9), or anywhere.
near_mastery = st.sampled_from([0.85, 0.9, 0.95, 1.0, 1]) | score_values

GOOD_SHAPES = ["tuple"] * 6 + ["list", "generator", "iterator"]
BAD_SHAPES = ["long tuple", "long list", "long generator", "short tuple", "short list", "short generator", "scalar"]


@st.composite
def solve_specs(draw, pool, faults=frozenset()):
    """What one solve result is made of; `faults` names its parts that are faulty.

    Half of them are at the edge of mastery: a best score of at least 0.9 and scores whose
    spread is just below, at or just above 0.1.
    """
    shape = draw(st.sampled_from(BAD_SHAPES if "shape" in faults else GOOD_SHAPES))
    example = draw(st.sampled_from(pool))  # an example can occur in two solve results
    if draw(st.booleans()):
        values = st.sampled_from(draw(palettes))
        items = draw(attempt_lists(faulty="scores" in faults, max_size=4, values=values))
        attempts_arg = draw(st.sampled_from([items] * 4 + [tuple(items), [], None]))
        best = draw(near_mastery)
    else:
        values = st.sampled_from(draw(st.sampled_from(EDGE_PALETTES)))
        items = draw(attempt_lists(faulty="scores" in faults, max_size=4, values=values))
        items.insert(0, draw(attempts(values=values)))
        attempts_arg = items
        best = draw(st.sampled_from([0.9, 0.95, 1.0, 1]))
    if "best" in faults:
        best = draw(unordered_values)
    return shape, draw(st.integers(0, 2)), example, attempts_arg, best


fractions = st.one_of(
    st.sampled_from([OMIT, 0, 0.0, -0.5, 0.3, 0.5, 0.9, 1, 1.0, 2.5, True, 1e300, math.nan, math.inf, -math.inf]),
    st.floats(-0.5, 1.5),
)


@CASES
@given(st.data())
def test_select_failure_focused_examples(data):
    draw = data.draw
    faults = Faults(draw, "container", "fraction", "shape", "scores", "best")
    pool = draw(st.lists(examples, min_size=1, max_size=6))
    size = draw(st.integers(0, 10))
    specs = draw(st.lists(solve_specs(pool), min_size=size, max_size=size))
    if faults.names & {"shape", "scores", "best"}:
        specs.insert(draw(st.integers(0, len(specs))), draw(solve_specs(pool, faults.names)))
    fraction = faults.pick("fraction", fractions, wrong_numbers)
    container = faults.pick("container", st.just("list"), st.sampled_from(["tuple", "subclass", "none"]))

    def call(fn):
        results = [solve_result(*spec) for spec in specs]
        results = {"list": results, "tuple": tuple(results), "subclass": Ledger(results), "none": None}[container]
        return run(fn, *((results,) if fraction is OMIT else (results, fraction)))

    native = call(mining.select_failure_focused_examples)
    assert_agree(native, call(reference.select_failure_focused_examples), identities)


# ---------------------------------------------------------------------------
# Programs: small trees of stand-in objects


class Node:
    # A stand-in for a wrapper, predictor or signature; attributes are set per instance.
    def __init__(self, **attrs):
        vars(self).update(attrs)


class Program(Node):
    # A stand-in for a program: its `subs` are (form, name, sub-module) specs.
    def named_sub_modules(self):
        return [walk_item(*spec) for spec in self.subs]

    def forward(self):  # an ordinary method, as programs have
        return None


def walk_item(form, name, sub):
    if form == "tuple":
        return name, sub
    if form == "list":
        return [name, sub]
    if form == "generator":
        return (value for value in (name, sub))
    if form == "triple":
        return name, sub, None
    if form == "single":
        return (name,)
    if form == "empty":
        return ()
    return 3  # not iterable


class Missing(AttributeError):
    pass


@functools.lru_cache(maxsize=None)
def hostile(base, name, error):
    """A subclass of `base` whose attribute `name` is a property that raises `error`."""

    def fail(self):
        raise error(f"{name} is unavailable")

    return type(f"{base.__name__}Without_{name.strip('_')}_{error.__name__}", (base,), {name: property(fail)})


def hostile_node(base, names):
    return st.tuples(st.sampled_from(names), st.sampled_from([RuntimeError, Missing, AttributeError])).map(
        lambda spec: hostile(base, *spec)()
    )


class Sig(Node):
    pass


class Rewritable(Sig):
    # A signature that makes a new one with the given instructions.
    def with_instructions(self, text):
        return Rewritable(instructions=text)


class Hollow(Node):
    # A stand-in that tests false, as an empty container would.
    def __len__(self):
        return 0


ABSENT = object()
TEXTS = [ABSENT, "Answer briefly.", "\n    Spaced out.\n    ", "", None, ["a list"], Text("a str subclass"), 0]
TEXTS += [Unreliable()]


@st.composite
def signatures(draw):
    instructions = draw(st.sampled_from(TEXTS))
    doc = draw(st.sampled_from(TEXTS))
    attrs = {}
    if instructions is not ABSENT:
        attrs["instructions"] = instructions
    if doc is not ABSENT:
        attrs["__doc__"] = doc
    kind = draw(st.sampled_from(["plain"] * 3 + ["rewritable"] * 3 + ["hostile", "none", "other"]))
    if kind == "rewritable":
        return Rewritable(**attrs)
    if kind == "hostile":
        base = draw(st.sampled_from([Sig, Rewritable]))
        sig = draw(hostile_node(base, ["instructions", "__doc__", "with_instructions"]))
        vars(sig).update(attrs)
        return sig
    if kind == "none":
        return None
    if kind == "other":
        return draw(st.sampled_from(["question -> answer", 5, 0, ""]))  # __doc__ of their types
    return Sig(**attrs)


def demo_list():
    return [Node(question="q", answer="a")]


# A predictor's own language model and settings: None and falsy ones stay behind, a config that
# dict() cannot take fails.
LMS = [None, "an lm", Node(name="lm")]
CONFIGS = [{}, None, {"temperature": 0.7}, {"temperature": 0.7, "n": 3}, [("n", 2)], 5, ["ab", "c"]]
CONFIGS += [Hollow(), Unreliable()]


@st.composite
def predictors(draw):
    attrs = {"signature": draw(signatures())}
    if draw(st.booleans()):
        attrs["demos"] = draw(st.sampled_from([[], "demos"])) if draw(st.integers(1, 4)) == 1 else demo_list()
    if draw(st.booleans()):
        attrs["lm"] = draw(st.sampled_from(LMS))
    if draw(st.booleans()):
        attrs["config"] = draw(st.sampled_from(CONFIGS))
    kind = draw(st.sampled_from(["plain"] * 5 + ["hostile", "agent", "agent"]))
    if kind == "hostile":
        node = draw(hostile_node(Node, ["signature", "demos", "lm", "config", "named_sub_modules"]))
        vars(node).update({k: v for k, v in attrs.items() if k not in type(node).__dict__})
        return node
    if kind == "agent":
        # A module with a walk of its own: predictors of its own when it yields, besides
        # itself, an object with a signature.
        if draw(st.booleans()):
            attrs["signature"] = Rewritable(instructions="Act.")  # an agent that injection finds
        agent = Program(**attrs)
        inner = st.sampled_from(["self", "predictor", "predictor", "bare", "hostile"])
        forms = st.sampled_from(["tuple"] * 6 + ["list", "generator", "triple", "single", "scalar"])
        subs = []
        for form, which in draw(st.lists(st.tuples(forms, inner), min_size=1, max_size=3)):
            if which == "self":
                sub = agent
            elif which == "predictor":
                sub = Node(signature=draw(signatures()))
            elif which == "bare":
                sub = Node()
            else:
                sub = draw(hostile_node(Node, ["signature"]))
            subs.append((form, "self.inner", sub))
        agent.subs = subs
        return agent
    return Node(**attrs)


@st.composite
def children(draw):
    kind = draw(
        st.sampled_from(
            ["absent", "none", "predictor", "predictor", "wrapper", "wrapper", "bare", "method", "hostile", "false"]
        )
    )
    if kind == "absent":
        return ABSENT
    if kind == "none":
        return None
    if kind == "predictor":
        return draw(predictors())
    if kind == "wrapper":
        # `predict` may be a predictor or an object without `signature`; the wrapper may have its own.
        attrs = {"predict": draw(st.one_of(predictors(), st.builds(Node)))}
        if draw(st.booleans()):
            attrs["signature"] = draw(signatures())
        return Node(**attrs)
    if kind == "bare":
        return Node(name="neither predict nor signature")
    if kind == "method":
        return Program(subs=[]).forward  # a bound method
    if kind == "false":
        return draw(st.sampled_from([Hollow(signature=Sig(instructions="Hollow.")), Unreliable()]))
    return draw(hostile_node(Node, ["predict", "signature"]))


CANDIDATES = ("detect", "generate", "predict", "forward")
REPORTS = [ABSENT] * 6 + ["", None, 0, [], "The report prompt.", 42, ["x"], Text("report"), Unreliable()]


STEP_HOLDERS = [
    lambda m: [m],
    lambda m: (m,),
    lambda m: (m, Node()),
    lambda m: {"0": m},
    lambda m: [(m,)],
    lambda m: Refusing([m]),
    lambda m: Sealed({"0": m}),
    lambda m: Failing([m]),
]


@st.composite
def programs(draw):
    kind = draw(st.sampled_from(["program"] * 8 + ["hostile", "no walk"]))
    if kind == "hostile":
        program = draw(hostile_node(Program, list(CANDIDATES) + ["_report_prompt", "named_sub_modules"]))
    else:
        program = Program() if kind == "program" else Node()
    blocked = {name for name, value in vars(type(program)).items() if isinstance(value, property)}
    pool = []
    named = draw(st.integers(0, 3)) > 0  # otherwise only the walk can find a predictor
    for name in CANDIDATES if named else ():
        child = draw(children())
        if child is not ABSENT and name not in blocked:
            setattr(program, name, child)
            if child is not None:
                pool.append(child)
    if draw(st.integers(0, 4)) == 0 and "signature" not in blocked:
        program.signature = draw(signatures())  # the program is a predictor itself
    report = draw(st.sampled_from(REPORTS))
    if report is not ABSENT and "_report_prompt" not in blocked:
        program._report_prompt = report
    pool += draw(st.lists(st.one_of(predictors(), st.builds(Node)), max_size=3))
    if draw(st.booleans()):
        # What the walk name "self.steps[0]" leads to: a list or dict takes a new member there;
        # a tuple, or a container that refuses the item, does not.
        member = draw(predictors())
        program.steps = draw(st.sampled_from(STEP_HOLDERS))(member)
        pool.append(member)
    pool.append(program)  # DSPy yields the program itself first, as "self"
    names = st.sampled_from(["self", "qa", "self.qa", "self.steps[0]", "self.outer.qa.predict"])
    forms = st.sampled_from(["tuple"] * 5 + ["list", "generator", "triple", "single", "empty", "scalar"])
    program.subs = draw(st.lists(st.tuples(forms, names, st.sampled_from(pool)), max_size=5))
    return program


def picture(obj, demos, seen=None):
    """The structure of `obj`, alike for two deep copies of one tree; `demos` is marked by identity."""
    if seen is None:
        seen = {}
    if obj is demos:
        return "<the demos passed in>"
    if isinstance(obj, (str, int, float, complex, type(None), Fraction)) or isinstance(obj, type):
        return type(obj), repr(obj)
    if id(obj) in seen:
        return "<seen>", seen[id(obj)][0]
    seen[id(obj)] = (len(seen), obj)
    if isinstance(obj, (list, tuple)):
        return type(obj), [picture(item, demos, seen) for item in obj]
    if isinstance(obj, dict):
        return type(obj), [(picture(k, demos, seen), picture(v, demos, seen)) for k, v in obj.items()]
    if isinstance(obj, types.MethodType):
        return "method", obj.__func__, picture(obj.__self__, demos, seen)
    return type(obj), [(name, picture(value, demos, seen)) for name, value in vars(obj).items()]


@CASES
@given(programs())
def test_find_predict_module(program):
    native = run(modwright._find_predict_module, program)
    assert_agree(native, run(reference._find_predict_module, program), id)


def text_view(text):
    return type(text), text


@CASES
@given(programs())
def test_extract_instructions(program):
    native = run(modwright.extract_instructions, program)
    assert_agree(native, run(reference.extract_instructions, program), text_view)


@CASES
@given(programs(), st.data())
def test_inject_demos(program, data):
    faults = Faults(data.draw, "demos")
    demos = faults.pick("demos", st.builds(demo_list) | st.builds(list), st.sampled_from([None, (), Ledger()]))
    before = picture(program, None)

    native = run(modwright.inject_demos, program, demos)
    expected = run(reference.inject_demos, program, demos)
    assert_agree(native, expected, lambda copy: picture(copy, demos))
    if not isinstance(native, Raised):
        assert native is not program
    assert picture(program, None) == before


class Built(Node):
    # What the stand-in constructors of dspy make.
    pass


class Fixed(Node):
    # A built predictor whose `lm` cannot be set.
    lm = property(lambda self: None)


def chain(sig):
    return Built(predict=Built(signature=sig, demos=["from constructor"]))


FAKE_DSPYS = [
    SimpleNamespace(ChainOfThought=chain, Predict=lambda sig: Built(signature=sig, demos=["from constructor"])),
    # A chain without an inner predictor fails only where something is set on it.
    SimpleNamespace(ChainOfThought=lambda sig: Built(signature=sig), Predict=lambda sig: Fixed(signature=sig)),
]


@contextlib.contextmanager
def dspy_as(fake):
    """Both sides build their predictors with `fake`."""
    saved = modwright.dspy, reference.dspy
    modwright.dspy = reference.dspy = fake
    try:
        yield
    finally:
        modwright.dspy, reference.dspy = saved


@CASES
@given(programs(), st.sampled_from(FAKE_DSPYS), st.sampled_from(["New text.", "", Text("a str subclass")]))
def test_inject_instructions(program, fake, text):
    before = picture(program, None)
    with dspy_as(fake):
        native = run(modwright.inject_instructions, program, text)
        expected = run(reference.inject_instructions, program, text)
    assert_agree(native, expected, lambda copy: picture(copy, None))
    if not isinstance(native, Raised):
        assert native is not program
    assert picture(program, None) == before


@st.composite
def held_programs(draw):
    """A program whose walk finds a predictor held in a container, at the root or in a child."""
    member = draw(predictors())
    holder = draw(st.sampled_from(STEP_HOLDERS))(member)
    program = Program()
    if draw(st.booleans()):
        program.steps, prefix = holder, "self"
    else:
        program.kid, prefix = Node(steps=holder), "self.kid"
    index = draw(st.sampled_from(["[0]", "[0][0]", "[1]", "[x]"]))
    program.subs = [("tuple", "self", program), ("tuple", f"{prefix}.steps{index}", member)]
    return program


@CASES
@given(held_programs(), st.sampled_from(FAKE_DSPYS))
def test_inject_instructions_into_containers(program, fake):
    before = picture(program, None)
    with dspy_as(fake):
        native = run(modwright.inject_instructions, program, "New text.")
        expected = run(reference.inject_instructions, program, "New text.")
    assert_agree(native, expected, lambda copy: picture(copy, None))
    assert picture(program, None) == before


# ---------------------------------------------------------------------------
# Single steps where the plain Python semantics are easy to miss


def assert_same(native, expected, view):
    """assert_agree for a plain (not generated) case."""
    if isinstance(native, Raised) or isinstance(expected, Raised):
        assert isinstance(native, Raised) and isinstance(expected, Raised), (native, expected)
        assert (native.type, native.message) == (expected.type, expected.message)
    else:
        assert view(native) == view(expected)


class EdgeSig:
    def __init__(self, text="old"):
        self.instructions = text

    def with_instructions(self, text):
        return EdgeSig(text)


class EdgeLeaf:
    def __init__(self):
        self.signature = EdgeSig()


class EdgeProgram:
    """A program whose walk names one predictor `name`; its members are set by the case."""

    def __init__(self, name, **members):
        self.name = name
        self.__dict__.update(members)

    def named_sub_modules(self):
        return [(self.name, EdgeLeaf())]


class Placed:
    def __init__(self, signature):
        self.signature = signature


class ShortList(list):
    def __len__(self):
        return 1


class GrowingKey:
    """A dict key whose str() adds an entry to the dict it is in."""

    def __init__(self, table):
        self.table = table

    def __str__(self):
        self.table[object()] = None
        return "grown"


def growing_table():
    table = {}
    table[GrowingKey(table)] = EdgeLeaf()
    table["zz"] = SimpleNamespace(leaf=EdgeLeaf())
    return table


class EqualToAll(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class ShowsEqual:
    def __str__(self):
        return EqualToAll("anything")


def landing(obj, seen=None):
    """The attribute and item steps from `obj` to the Placed predictor in it."""
    seen = set() if seen is None else seen
    if isinstance(obj, Placed):
        return [()]
    if id(obj) in seen:
        return []
    seen.add(id(obj))
    if isinstance(obj, (list, tuple)):
        steps = list(enumerate(obj))
    elif isinstance(obj, dict):
        steps = [(k if type(k) is str else type(k).__name__, v) for k, v in obj.items()]
    elif hasattr(obj, "__dict__"):
        steps = list(vars(obj).items())
    else:
        steps = []
    return [(step, *rest) for step, value in steps for rest in landing(value, seen)]


WALK_CASES = {
    "long index": ("self.steps[0000000000000000000001]", lambda: {"steps": [EdgeLeaf(), EdgeLeaf()]}),
    "list __len__": ("self.steps[1]", lambda: {"steps": ShortList([EdgeLeaf(), EdgeLeaf()])}),
    "dict grows in str()": ("self.table[zz].leaf", lambda: {"table": growing_table()}),
    "str() with its own __eq__": ("self.table[x].leaf", lambda: {"table": {ShowsEqual(): SimpleNamespace(leaf=1)}}),
}


@pytest.mark.parametrize("name, members", WALK_CASES.values(), ids=WALK_CASES)
def test_walk_step_semantics(monkeypatch, name, members):
    fake = SimpleNamespace(Predict=Placed, ChainOfThought=Placed)
    monkeypatch.setattr(modwright, "dspy", fake)
    monkeypatch.setattr(reference, "dspy", fake)
    native = run(modwright.inject_instructions, EdgeProgram(name, **members()), "new")
    expected = run(reference.inject_instructions, EdgeProgram(name, **members()), "new")
    assert_same(native, expected, landing)


class FloatChild(float):
    pass


class GivesFloatChild:
    def __float__(self):
        return FloatChild(0.05)


class CutsItsOwnWay(str):
    def __getitem__(self, key):
        return "cut"


class ShowsCutter:
    def __str__(self):
        return CutsItsOwnWay("whole text")


@pytest.mark.parametrize("warnings_as_errors", [False, True])
def test_float_subclass_from_dunder_float(warnings_as_errors):
    attempts = [Attempt(Score(0.1), "a"), Attempt(Score(0.9), "b")]
    with warnings.catch_warnings():
        warnings.simplefilter("error" if warnings_as_errors else "ignore")
        native = run(mining.mine_tiered_pairs, {}, attempts, ExampleFormatter(), GivesFloatChild())
        expected = run(reference.mine_tiered_pairs, {}, attempts, ExampleFormatter(), GivesFloatChild())
    assert_same(native, expected, pairs_view)
    assert isinstance(native, Raised) == warnings_as_errors


def test_output_text_sliced_through_str_subclass():
    bad, good = Attempt(Score(0.1), ShowsCutter()), Attempt(Score(0.9), "fine")
    native = mining._make_pair({}, bad, good, ExampleFormatter())
    assert native.bad_output == reference._make_pair({}, bad, good, ExampleFormatter()).bad_output == "cut"
