"""tarvik.optimizers.core.modwright on real DSPy programs and on hostile stand-ins."""

import collections
import copy
import gc
import inspect
import json
import logging
import typing
from types import SimpleNamespace

import dspy
import pytest
import reference  # benchmarks/reference.py, the pure-Python versions
from dspy.utils import DummyLM

from tarvik.optimizers.core import modwright as mw
from holders import Failing, Refusing, Sealed

NEW = "Answer in one word, then stop."
FIND = mw._find_predict_module  # the module's own, whatever a test binds to the global


@pytest.fixture(autouse=True)
def quiet_forward_reads(monkeypatch):
    """The candidate probes read `forward`, which DSPy reports in a warning log line."""
    monkeypatch.setattr(logging.getLogger("dspy.primitives.module"), "disabled", True)


# ---------------------------------------------------------------------------
# Real DSPy programs


class Holder(dspy.Module):
    """A program with the given children; forward runs the child at `route`."""

    def __init__(self, route=(), **children):
        super().__init__()
        self.route = route
        for name, child in children.items():
            setattr(self, name, child)

    def forward(self, question):
        return at(self, *self.route)(question=question)


def at(obj, *steps):
    """Follows attribute names, list indices and dict keys from `obj`."""
    for step in steps:
        obj = obj[step] if isinstance(obj, (list, tuple, dict)) else getattr(obj, step)
    return obj


def qa(text="question -> answer"):
    return dspy.ChainOfThought(text)


def plain(text="question -> answer"):
    return dspy.Predict(text)


def react():
    def lookup(query: str) -> str:
        """Looks a word up."""
        return query

    return dspy.ReAct("question -> answer", tools=[lookup])


# id: (builder, where _find_predict_module finds the predictor, where the copy holds the
# signature with the new instructions, where the copy holds the newly built object).
PROGRAMS = {
    "predict-root": (lambda: plain(), (), (), None),
    "cot-root": (lambda: qa(), ("predict",), ("predict", "predict"), ("predict",)),
    "detect": (
        lambda: Holder(("detect",), detect=qa(), generate=qa("question -> draft")),
        ("detect", "predict"),
        ("detect", "predict"),
        ("detect",),
    ),
    "generate-after-none": (
        lambda: Holder(("generate",), detect=None, generate=qa()),
        ("generate", "predict"),
        ("generate", "predict"),
        ("generate",),
    ),
    "predict-child": (
        lambda: Holder(("predict",), predict=plain()),
        ("predict",),
        ("predict", "predict"),
        ("predict",),
    ),
    "walk-flat": (lambda: Holder(("answerer",), answerer=plain()), ("answerer",), ("answerer",), ("answerer",)),
    "walk-cot": (lambda: Holder(("qa",), qa=qa()), ("qa", "predict"), ("qa", "predict"), ("qa", "predict")),
    "walk-nested": (
        lambda: Holder(("outer", "qa"), outer=Holder(qa=qa())),
        ("outer", "qa", "predict"),
        ("outer", "qa", "predict"),
        ("outer", "qa", "predict"),
    ),
    "walk-list": (
        lambda: Holder(("steps", 0), steps=[qa(), qa("question -> answer, confidence")]),
        ("steps", 0, "predict"),
        ("steps", 0, "predict"),
        ("steps", 0, "predict"),
    ),
    "walk-dict": (
        lambda: Holder(("table", "first"), table={"first": plain(), "second": plain("question -> label")}),
        ("table", "first"),
        ("table", "first"),
        ("table", "first"),
    ),
    # An agent takes the new signature itself and keeps its tools and inner predictor: at the
    # root, in the walk, and under a candidate name.
    "react": (react, (), (), None),
    "react-walk": (lambda: Holder(("agent",), agent=react()), ("agent",), ("agent",), None),
    "react-predict": (lambda: Holder(("predict",), predict=react()), ("predict",), ("predict",), None),
}
AGENTS = {"react", "react-walk", "react-predict"}

# What the DummyLM answers, by output field. A ReAct agent submits its answer at once.
VALUES = {
    "answer": "four",
    "tool_calls": json.dumps([{"name": "submit", "args": {"answer": "four"}}]),  # DSPy 3.5
    "next_tool_name": "finish",  # DSPy 3.0
    "next_tool_args": "{}",
}


def wire_name(name, field):
    """The name under which the LM is asked for a field: DSPy 3.5 asks for a chain-of-thought's
    rationale under another name than the signature's, which it records on the field."""
    return (field.json_schema_extra or {}).get("__dspy_reasoning_fallback") or name


def answers(program):
    """One DummyLM answer for each predictor of `program`, in walk order, which is the order in
    which the programs here call them."""
    return [
        {wire_name(n, f): VALUES.get(n, "add") for n, f in p.signature.output_fields.items()}
        for _, p in program.named_sub_modules()
        if isinstance(p, dspy.Predict)
    ]


def run_offline(program, lm=None):
    """Runs `program` on one question under a DummyLM; the prediction and the prompts sent."""
    routed = at(program, *getattr(program, "route", ()))
    lm = lm or DummyLM(answers(routed))
    with dspy.context(lm=lm):
        prediction = program(question="What is 2+2?")
    return prediction, ["\n".join(m["content"] for m in h["messages"]) for h in lm.history]


def demo_set():
    return [dspy.Example(question="What is 1+1?", answer="two"), dspy.Example(question="What is 2+1?", answer="three")]


def with_demos(name):
    """The program `name` of PROGRAMS, its predictor holding demos: (program, found, placed, rebuilt)."""
    build, found, placed, rebuilt = PROGRAMS[name]
    program = build()
    at(program, *found).demos = demo_set()
    return program, found, placed, rebuilt


@pytest.fixture(params=list(PROGRAMS))
def case(request):
    return with_demos(request.param)


@pytest.fixture(params=list(PROGRAMS))
def named_case(request):
    return request.param, with_demos(request.param)


def signed(program):
    """(name, instructions) of each sub-module that has a signature, in walk order."""
    return [(n, s.signature.instructions) for n, s in program.named_sub_modules() if hasattr(s, "signature")]


def state(program):
    """What the caller's program holds: each sub-module's type, signature and demos list."""
    return [
        (n, type(s), id(getattr(s, "signature", None)), id(getattr(s, "demos", None)), list(getattr(s, "demos", ())))
        for n, s in program.named_sub_modules()
    ]


def test_find_predict_module_on_programs(case):
    program, found, _, _ = case
    assert mw._find_predict_module(program) is at(program, *found)
    assert mw._find_predict_module(module=program) is at(program, *found)


def test_extract_instructions_on_programs(case):
    program, found, _, _ = case
    text = at(program, *found).signature.instructions
    assert mw.extract_instructions(program) is text
    assert mw.extract_instructions(module=program) is text


def test_inject_instructions_on_programs(named_case):
    name, (program, found, placed, rebuilt) = named_case
    before = state(program)
    replaced = at(program, *found).signature.instructions

    result = mw.inject_instructions(program, NEW)

    assert result is not program and type(result) is type(program)
    assert mw.extract_instructions(result) == NEW
    holder = at(result, *placed)
    assert holder.signature.instructions == NEW
    assert holder.demos == demo_set() and holder.demos is not at(program, *found).demos
    if rebuilt is not None:
        # The first stage builds a chain-of-thought module around the new signature, the walk a
        # plain predictor.
        expected = dspy.ChainOfThought if rebuilt != placed else dspy.Predict
        assert type(at(result, *rebuilt)) is expected
    else:
        # A predictor at the root, or an agent, takes the new signature and keeps its type.
        assert type(holder) is type(at(program, *found))
        if name in AGENTS:
            assert set(holder.tools) == set(at(program, *found).tools)
    # Exactly one signature changed; every other keeps its text.
    texts = collections.Counter(t for _, t in signed(result))
    original = collections.Counter(t for _, t in signed(program))
    assert texts[NEW] == 1
    assert texts - collections.Counter([NEW]) == original - collections.Counter([replaced])
    assert state(program) == before


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_inject_instructions_reaches_the_prompt(name):
    program = with_demos(name)[0]
    before = state(program)
    result = mw.inject_instructions(program, NEW)
    prediction, prompts = run_offline(result)
    assert prediction.answer == "four"
    original, original_prompts = run_offline(program)
    assert original.answer == "four" and not any(NEW in p for p in original_prompts)
    if name in AGENTS:
        # The agent's inner predictor was built from its signature and does not read it again:
        # the copy runs exactly as the program does.
        assert prompts == original_prompts
    else:
        assert NEW in prompts[-1]
        assert "What is 2+1?" in prompts[-1]  # the carried-over demos are shown
    assert state(program) == before


def test_inject_demos_on_programs(case):
    program, found, _, _ = case
    before = state(program)
    demos = [dspy.Example(question="What is 3+3?", answer="six")]

    result = mw.inject_demos(program, demos)

    assert result is not program
    assert at(result, *found).demos is demos
    others = [d for n, s in result.named_sub_modules() if (d := getattr(s, "demos", None)) is not None]
    assert sum(d is demos for d in others) == 1
    assert state(program) == before
    assert at(mw.inject_demos(demos=demos, module=program), *found).demos is demos


def test_inject_demos_empty_list_replaces():
    program = qa()
    program.predict.demos = demo_set()
    empty = []
    assert mw.inject_demos(program, empty).predict.demos is empty
    assert program.predict.demos == demo_set()


def test_program_without_predictor_is_copied():
    program = Holder(note="no predictor here")
    for result in (
        mw.inject_instructions(program, NEW),
        mw.inject_demos(program, []),
        mw.clone_module(program),
    ):
        assert result is not program and type(result) is Holder and result.note == program.note
    assert mw._find_predict_module(program) is None
    assert mw.extract_instructions(program) == ""


def test_clone_module_is_independent():
    program = Holder(("qa",), qa=qa())
    program.qa.predict.demos = demo_set()
    clone = mw.clone_module(program)
    clone.qa.predict.demos.append("extra")
    clone.qa.predict.signature = clone.qa.predict.signature.with_instructions(NEW)
    assert program.qa.predict.demos == demo_set()
    assert mw.extract_instructions(program) != NEW


def test_injected_predictor_without_old_demos_keeps_its_own():
    program = Holder(("qa",), qa=qa())
    result = mw.inject_instructions(program, NEW)
    assert result.qa.predict.demos == [] and result.qa.predict.demos is not program.qa.predict.demos


def shared(name, build):
    """A program whose child `name` is also held under `spare`, so the copy keeps a copy of the
    replaced predictor beside the new one."""

    def program():
        child = build()
        return Holder((name,), **{name: child}, spare=child)

    return program


# (program, where the copy holds the new predictor, where it keeps the old one)
SETTINGS = {
    "candidate": (
        shared("generate", lambda: dspy.ChainOfThought("question -> answer", temperature=0.7)),
        ("generate", "predict"),
        ("spare", "predict"),
    ),
    "walk": (shared("child", lambda: dspy.Predict("question -> answer", temperature=0.7)), ("child",), ("spare",)),
}


@pytest.mark.parametrize("how", ["set_lm", "attribute"])
@pytest.mark.parametrize("name", list(SETTINGS))
def test_injected_predictor_keeps_lm_and_config(name, how):
    build, new_at, old_at = SETTINGS[name]
    program = build()
    own = DummyLM(answers(program.spare))
    if how == "set_lm":
        program.set_lm(own)
    else:
        at(program, *old_at).lm = own
    before = state(program)

    result = mw.inject_instructions(program, NEW)

    new, old = at(result, *new_at), at(result, *old_at)
    assert new is not old and new.signature.instructions == NEW and old.signature.instructions != NEW
    assert type(new.lm) is DummyLM and new.lm is old.lm and new.lm is not own
    # The settings are a dict copy: changing the new predictor's leaves the old one's alone.
    assert new.config == {"temperature": 0.7} and type(new.config) is dict and new.config is not old.config
    new.config["temperature"] = 0.0
    assert old.config == {"temperature": 0.7}

    # The copy runs on its own model, not on the one in context, and the caller's is not used.
    fallback = DummyLM([])
    with dspy.context(lm=fallback):
        assert result(question="What is 2+2?").answer == "four"
    assert not fallback.history and not own.history
    assert NEW in "\n".join(m["content"] for m in new.lm.history[-1]["messages"])
    assert state(program) == before and at(program, *old_at).config == {"temperature": 0.7}


def test_predictor_without_settings_gets_none():
    result = mw.inject_instructions(Holder(("generate",), generate=qa()), NEW)
    assert result.generate.predict.lm is None and result.generate.predict.config == {}


# ---------------------------------------------------------------------------
# Module surface

FIND_DOC = (
    "Walk the module tree to find the first ChainOfThought/Predict sub-module.\n"
    "\n"
    "    Handles common patterns:\n"
    "      module.detect.predict.signature   (compliance)\n"
    "      module.generate.predict.signature (placement)\n"
    "      module.predict.signature          (flat modules)\n"
    "    "
)
INJECT_DOC = (
    "Return a deep copy of module with updated signature instructions.\n"
    "\n"
    "    Preserves demos (few-shot examples) attached to the predict module.\n"
    "    "
)

SURFACE = [
    ("_find_predict_module", FIND_DOC, {"module": "dspy.Module", "return": "Optional[object]"}),
    (
        "extract_instructions",
        "Extract the instruction string from a DSPy module's signature.",
        {"module": "dspy.Module", "return": "str"},
    ),
    ("inject_instructions", INJECT_DOC, {"module": "dspy.Module", "new_instructions": "str", "return": "dspy.Module"}),
    (
        "inject_demos",
        "Return a deep copy of module with updated few-shot demos.",
        {"module": "dspy.Module", "demos": "list", "return": "dspy.Module"},
    ),
    ("clone_module", "Deep copy a DSPy module.", {"module": "dspy.Module", "return": "dspy.Module"}),
]


def test_module_namespace():
    names = [n for n in vars(mw) if not n.startswith("__") or n == "__test__"]
    assert names == ["deepcopy", "Optional", "dspy", *(s[0] for s in SURFACE), "__test__"]
    assert mw.__doc__ == "Utilities for extracting/injecting instructions in DSPy modules."
    assert mw.deepcopy is copy.deepcopy and mw.Optional is typing.Optional and mw.dspy is dspy
    assert type(mw.__test__) is dict and mw.__test__ == {}


@pytest.mark.parametrize("name, doc, annotations", SURFACE, ids=[s[0] for s in SURFACE])
def test_function_attributes(name, doc, annotations):
    f = getattr(mw, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, "tarvik.optimizers.core.modwright")
    assert f.__doc__ == doc
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert list(f.__annotations__.items()) == list(annotations.items())
    params = [n for n in annotations if n != "return"]
    shown = ", ".join(f"{p}: {annotations[p]!r}" for p in params)
    assert str(inspect.signature(f)) == f"({shown}) -> {annotations['return']!r}"
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in inspect.signature(f).parameters.values())


@pytest.fixture
def no_copy(monkeypatch):
    """Fails the test if a function gets as far as copying its argument."""

    def deepcopy(obj):
        raise AssertionError("the program was copied")

    monkeypatch.setattr(mw, "deepcopy", deepcopy)
    monkeypatch.setattr(mw, "_find_predict_module", deepcopy)


class ListSub(list):
    pass


class StrSub(str):
    pass


P = object()
BINDING = [
    (lambda: mw.extract_instructions(P, P), "extract_instructions() takes exactly 1 positional argument (2 given)"),
    (lambda: FIND(), "_find_predict_module() takes exactly 1 positional argument (0 given)"),
    (lambda: mw.inject_demos(P, [], P), "inject_demos() takes exactly 2 positional arguments (3 given)"),
    (lambda: mw.inject_instructions(module=P), "inject_instructions() takes exactly 2 positional arguments (1 given)"),
    (
        lambda: mw.inject_instructions(new_instructions="x"),
        "inject_instructions() takes exactly 2 positional arguments (0 given)",
    ),
    (lambda: mw.clone_module(P, module=P), "clone_module() got multiple values for keyword argument 'module'"),
    (lambda: mw.extract_instructions(module=P, x=1), "extract_instructions() got an unexpected keyword argument 'x'"),
    (lambda: mw.inject_demos(P, demos=()), "Argument 'demos' has incorrect type (expected list, got tuple)"),
    (lambda: mw.inject_demos(P, None), "Argument 'demos' has incorrect type (expected list, got NoneType)"),
    (lambda: mw.inject_demos(P, {}), "Argument 'demos' has incorrect type (expected list, got dict)"),
    (
        lambda: mw.inject_instructions(P, None),
        "Argument 'new_instructions' has incorrect type (expected str, got NoneType)",
    ),
    (
        lambda: mw.inject_instructions(P, b"x"),
        "Argument 'new_instructions' has incorrect type (expected str, got bytes)",
    ),
]


@pytest.mark.parametrize("call, message", BINDING, ids=[m for _, m in BINDING])
def test_binding_errors(no_copy, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda: mw.inject_demos(P, ListSub()), "Argument 'demos' has incorrect type (expected list, got ListSub)"),
        (
            lambda: mw.inject_instructions(P, StrSub("x")),
            "Argument 'new_instructions' has incorrect type (expected str, got StrSub)",
        ),
    ],
)
def test_subclass_rejected_with_note(no_copy, call, prefix):
    with pytest.raises(TypeError) as info:
        call()
    message = str(info.value)
    assert message.startswith(prefix + ". ") and message.endswith(".") and len(message) > len(prefix) + 10


# ---------------------------------------------------------------------------
# Stand-ins


class Bag:
    # An object with exactly the given attributes. No docstring: its __doc__ is None.

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Sig(Bag):
    # A signature whose with_instructions makes a new one.

    def __init__(self, text="old"):
        super().__init__(instructions=text)

    def with_instructions(self, text):
        return Sig(text)


def leaf(text="old", demos=None):
    return Bag(signature=Sig(text), demos=[] if demos is None else demos)


class Tree(Bag):
    """A program whose named_sub_modules() returns walk(self)."""

    def __init__(self, walk=lambda root: [], **children):
        super().__init__(walk=walk, **children)

    def named_sub_modules(self):
        return self.walk(self)


class FakePredict:
    def __init__(self, sig):
        self.signature = sig
        self.demos = ["from constructor"]


class FakeChain:
    def __init__(self, sig):
        self.predict = FakePredict(sig)


@pytest.fixture
def fake_dspy(monkeypatch):
    ns = SimpleNamespace(Predict=FakePredict, ChainOfThought=FakeChain)
    monkeypatch.setattr(mw, "dspy", ns)
    return ns


def walk_of(*pairs):
    return lambda root: list(pairs)


class MyAttributeError(AttributeError):
    pass


def touchy(exc):
    """A Tree class whose `detect` raises `exc`."""

    class Touchy(Tree):
        @property
        def detect(self):
            raise exc("detect")

    return Touchy


@pytest.mark.parametrize(
    "call, check",
    [
        (mw._find_predict_module, lambda program, r: r is program.generate.predict),
        (mw.extract_instructions, lambda program, r: r == "gen"),
        (lambda m: mw.inject_instructions(m, NEW), lambda program, r: r.generate.predict.signature.instructions == NEW),
        (lambda m: mw.inject_demos(m, ["d"]), lambda program, r: r.generate.predict.demos == ["d"]),
    ],
)
def test_probes_swallow_attribute_errors_only(fake_dspy, call, check):
    program = touchy(MyAttributeError)(generate=Bag(predict=leaf("gen")))
    assert check(program, call(program))
    with pytest.raises(RuntimeError, match="detect"):
        call(touchy(RuntimeError)(generate=Bag(predict=leaf("gen"))))


def test_candidate_choice(fake_dspy):
    # A child's own signature wins when its inner predict has none.
    own = Bag(predict=Bag(), signature=Sig("own"))
    assert mw._find_predict_module(Tree(detect=own)) is own
    # A wrapper's inner predictor wins over the child's own signature.
    wrapper = Bag(predict=leaf("inner"), signature=Sig("outer"))
    assert mw._find_predict_module(Tree(generate=wrapper)) is wrapper.predict
    # A signature without with_instructions is passed over by injection only.
    program = Tree(detect=Bag(signature=Bag(instructions="fixed")), generate=Bag(predict=leaf("gen", ["d"])))
    assert mw.extract_instructions(program) == "fixed"
    result = mw.inject_instructions(program, NEW)
    assert result.detect.signature.instructions == "fixed"
    assert type(result.generate) is FakeChain and result.generate.predict.demos == ["d"]
    assert program.generate.predict.signature.instructions == "gen"


@pytest.mark.parametrize(
    "item, error, message",
    [
        (("a", leaf(), "c"), ValueError, "too many values to unpack (expected 2)"),
        (["a", leaf(), "c"], ValueError, "too many values to unpack (expected 2)"),
        (("a",), ValueError, "need more than 1 value to unpack"),
        ((), ValueError, "need more than 0 values to unpack"),
        ("abc", ValueError, "too many values to unpack (expected 2)"),
        ("a", ValueError, "need more than 1 value to unpack"),
        (5, TypeError, "'int' object is not iterable"),
    ],
)
@pytest.mark.parametrize(
    "call", [mw._find_predict_module, lambda m: mw.inject_instructions(m, NEW)], ids=["find", "inject"]
)
def test_walk_items_unpack_into_two(fake_dspy, call, item, error, message):
    with pytest.raises(error) as info:
        call(Tree(walk=walk_of(("x", Bag()), item)))
    assert str(info.value) == message


def half_way(root):
    yield "self", root
    raise RuntimeError("walk broke")


@pytest.mark.parametrize(
    "call", [mw._find_predict_module, mw.extract_instructions, lambda m: mw.inject_instructions(m, NEW)]
)
def test_walk_over_odd_iterables(fake_dspy, call):
    found = leaf("walked")
    assert call(Tree(walk=lambda root: (p for p in [("a", Bag()), ("b", found)])))
    with pytest.raises(RuntimeError, match="walk broke"):
        call(Tree(walk=half_way))
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        call(Tree(walk=lambda root: 5))
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'named_sub_modules'"):
        call(None)


def test_walk_stops_at_first_match(fake_dspy):
    def walk(root):
        yield "self.a", root.a
        raise AssertionError("read past the match")

    program = Tree(walk=walk, a=leaf("a"))
    assert mw._find_predict_module(program) is program.a
    assert mw.inject_instructions(program, NEW).a.signature.instructions == NEW


# Where the walk's name puts the new predictor in the copy of `placement_program()`.
PLACEMENTS = [
    ("solo", lambda c: c.solo),
    ("self.solo", lambda c: c.solo),
    ("kid.leaf", lambda c: c.kid.leaf),
    ("absent.leaf", lambda c: c.leaf),
    ("self.kid.leaf", lambda c: c.kid.leaf),
    ("self.kid.deep.leaf", lambda c: c.kid.deep.leaf),
    ("self.gone.leaf", lambda c: c.leaf),
    ("self.items[1]", lambda c: c.items[1]),
    ("self.grid[0][1]", lambda c: c.grid[0][1]),
    ("self.items[0].leaf", lambda c: c.items[0].leaf),
    ("self.table[k]", lambda c: c.table["k"]),
    ("self.table[3]", lambda c: c.table[3]),
    ("self.table[a.b]", lambda c: c.table["a.b"]),
    ("self.items[9]", lambda c: getattr(c, "items[9]")),
    ("self.items[x]", lambda c: getattr(c, "items[x]")),
    ("self.table[zz]", lambda c: getattr(c, "table[zz]")),
    ("self.kid[0].leaf", lambda c: c.kid.leaf),
    ("self.open[0", lambda c: getattr(c, "open[0")),
    ("self.open[0.leaf", lambda c: getattr(c, "open[0.leaf")),
]


def placement_program(name):
    return Tree(
        walk=walk_of((name, leaf())),
        solo=leaf(),
        kid=Bag(leaf=leaf(), deep=Bag(leaf=leaf())),
        items=[Bag(leaf=leaf()), leaf()],
        grid=[[leaf(), leaf()]],
        table={"k": leaf(), 3: leaf(), "a.b": leaf()},
        pair=(leaf("first"), leaf()),
        rows=[(leaf("first"), leaf())],
    )


@pytest.mark.parametrize("name, where", PLACEMENTS, ids=[p[0] for p in PLACEMENTS])
def test_walk_places_predictor_where_found(fake_dspy, name, where):
    program = placement_program(name)
    result = mw.inject_instructions(program, NEW)
    placed = where(result)
    assert type(placed) is FakePredict and placed.signature.instructions == NEW
    # Lists and dicts take the member in place; nothing else of the copy changes.
    assert len(result.items) == 2 and set(result.table) == {"k", 3, "a.b"}
    assert [type(x) for x in (*result.pair, *result.rows[0])] == [Bag] * 4
    assert not any(type(x) is FakePredict for x in (program.solo, *program.items, *program.pair))


def landings(obj, path=()):
    """The paths (("attr", name) and ("item", key) steps) from `obj` to each FakePredict in it."""
    if isinstance(obj, FakePredict):
        return [path]
    if isinstance(obj, (list, tuple)):
        steps = [(("item", i), x) for i, x in enumerate(obj)]
    elif isinstance(obj, dict):
        steps = [(("item", k), x) for k, x in obj.items()]
    else:
        steps = [(("attr", k), x) for k, x in vars(obj).items()] if isinstance(obj, Bag) else []
    return [found for step, x in steps for found in landings(x, (*path, step))]


EDGE_NAMES = ["", ".", "a..b", "self.", "[0]", "self.x]y", "self.items[1]x", "self.items[01]", "self.table[k][0]"]


@pytest.mark.parametrize("name", [p[0] for p in PLACEMENTS] + EDGE_NAMES)
def test_walk_placement_matches_reference(monkeypatch, fake_dspy, name):
    monkeypatch.setattr(reference, "dspy", fake_dspy)
    native = landings(mw.inject_instructions(placement_program(name), NEW))
    assert len(native) == 1
    assert native == landings(reference.inject_instructions(placement_program(name), NEW))


# id: (path of the found predictor, where the tree holds it, how the copy's holder is read, how
# many predictors are built: none for a tuple; one, then dropped, where the store is refused)
IN_PLACE = {
    "tuple": ("self.pair[1]", {"pair": lambda p: (leaf("first"), p)}, lambda c: c.pair[1], 0),
    "tuple in a list": ("self.rows[0][1]", {"rows": lambda p: [(leaf("first"), p)]}, lambda c: c.rows[0][1], 0),
    "tuple in a child": ("self.kid.pair[0]", {"kid": lambda p: Bag(pair=(p,))}, lambda c: c.kid.pair[0], 0),
    "refusing list": ("self.items[0]", {"items": lambda p: Refusing([p])}, lambda c: c.items[0], 1),
    "sealed dict": ("self.table[k]", {"table": lambda p: Sealed(k=p)}, lambda c: c.table["k"], 1),
}


def in_place_program(name, members):
    found = leaf("old", ["d"])
    found.lm, found.config = "own lm", {"n": 1}
    walk = lambda root: [("self", root), (name, at_path(root, name))]  # noqa: E731
    return Tree(walk=walk, **{k: make(found) for k, make in members.items()})


def at_path(root, name):
    """The object a path of IN_PLACE names, read with the same steps as `at`."""
    steps = name.replace("]", "").replace("[", ".").split(".")[1:]
    return at(root, *(int(s) if s.isdigit() else s for s in steps))


@pytest.mark.parametrize("name, members, holder, builds", IN_PLACE.values(), ids=IN_PLACE)
@pytest.mark.parametrize("impl", [mw, reference], ids=["native", "reference"])
def test_walk_predictor_in_a_holder_that_takes_no_member(monkeypatch, impl, name, members, holder, builds):
    built = []
    fake = SimpleNamespace(Predict=lambda sig: built.append(sig) or FakePredict(sig), ChainOfThought=FakeChain)
    monkeypatch.setattr(impl, "dspy", fake)
    program = in_place_program(name, members)
    found = holder(program)

    result = impl.inject_instructions(program, NEW)

    # The copy's own predictor took the new signature; it keeps its type, demos and settings,
    # no stray attribute was set, and nothing was built for a tuple.
    kept = holder(result)
    assert type(kept) is Bag and kept is not found and kept.signature.instructions == NEW
    assert (kept.demos, kept.lm, kept.config) == (["d"], "own lm", {"n": 1})
    assert not [k for k in vars(result) if "[" in k]
    assert len(built) == builds
    assert found.signature.instructions == "old"


@pytest.mark.parametrize("impl", [mw, reference], ids=["native", "reference"])
def test_walk_store_errors_other_than_type_error_propagate(fake_dspy, impl, monkeypatch):
    monkeypatch.setattr(reference, "dspy", fake_dspy)
    program = in_place_program("self.items[0]", {"items": lambda p: Failing([p])})
    with pytest.raises(RuntimeError, match="store broke"):
        impl.inject_instructions(program, NEW)


class Dropping(list):
    """A list whose refusal first drops its members."""

    def __setitem__(self, key, value):
        self.clear()
        gc.collect()
        raise TypeError("no new member")


@pytest.mark.parametrize("impl", [mw, reference], ids=["native", "reference"])
def test_walk_store_survives_user_code_dropping_what_it_holds(monkeypatch, impl):
    found = []
    program = Tree(walk=lambda root: found.append(root.items[0]) or [("self.items[0]", root.items[0])])
    program.items = Dropping([leaf()])

    def predict(sig):
        # Built between finding the list and storing into it: drops the program's only
        # reference to the list.
        del program.items
        gc.collect()
        return FakePredict(sig)

    monkeypatch.setattr(impl, "dspy", SimpleNamespace(Predict=predict, ChainOfThought=FakeChain))
    monkeypatch.setattr(impl, "deepcopy", lambda m: m)  # the copy is the program, which predict() changes
    result = impl.inject_instructions(program, NEW)
    assert result is program and not hasattr(result, "items")
    assert found[0].signature.instructions == NEW


class TupleChild(dspy.Module):
    def __init__(self):
        super().__init__()
        self.pair = (plain(), plain("question -> answer, note"))

    def forward(self, question):
        return self.pair[0](question=question)


@pytest.mark.parametrize(
    "build, route",
    [
        (lambda: Holder(("pair", 0), pair=(plain(), plain("question -> answer, note"))), ("pair", 0)),
        (lambda: Holder(("inner",), inner=TupleChild()), ("inner", "pair", 0)),
    ],
    ids=["tuple at the root", "tuple in a child"],
)
def test_inject_instructions_into_a_predictor_held_in_a_tuple(tmp_path, build, route):
    program = build()
    at(program, *route).demos = demo_set()
    before = state(program)

    result = mw.inject_instructions(program, NEW)

    called = at(result, *route)
    assert type(called) is dspy.Predict and called.signature.instructions == NEW
    assert called.demos == demo_set() and called.demos is not at(program, *route).demos
    assert [n for n, _ in result.named_predictors()] == [n for n, _ in program.named_predictors()]
    assert not [k for k in vars(result) if "[" in k]
    _, prompts = run_offline(result)
    assert NEW in prompts[-1] and "What is 2+1?" in prompts[-1]
    assert summary(result) == summary(reference.inject_instructions(program, NEW))
    # The structure is unchanged, so the saved state loads into a fresh program.
    result.save(str(tmp_path / "p.json"))
    fresh = build()
    fresh.load(str(tmp_path / "p.json"))
    assert at(fresh, *route).signature.instructions == NEW
    assert state(program) == before


def summary(program):
    return [
        (n, type(s), getattr(getattr(s, "signature", None), "instructions", None), list(getattr(s, "demos", ())))
        for n, s in program.named_sub_modules()
    ]


def test_programs_match_reference(case):
    program = case[0]
    for op, args in [("inject_instructions", (NEW,)), ("inject_demos", (demo_set()[:1],)), ("clone_module", ())]:
        assert summary(getattr(mw, op)(program, *args)) == summary(getattr(reference, op)(program, *args)), op
    assert mw.extract_instructions(program) == reference.extract_instructions(program)


class Recorded:
    """A name with its own rsplit, recording the calls."""

    def __init__(self, result):
        self.result, self.calls = result, []

    def rsplit(self, *args):
        self.calls.append(args)
        return self.result


class PlainName(str):
    def rsplit(self, *args):
        return str.rsplit(self, *args)


def test_walk_name_that_is_not_exactly_str(fake_dspy):
    name = Recorded(["kid", "leaf"])
    assert type(mw.inject_instructions(placement_program(name), NEW).kid.leaf) is FakePredict
    assert name.calls == [(".", 1)]
    # A str subclass takes the plain rule: the prefix is one attribute name on the root.
    assert type(mw.inject_instructions(placement_program(PlainName("self.kid.leaf")), NEW).leaf) is FakePredict
    assert type(mw.inject_instructions(placement_program(PlainName("self.items[1]")), NEW).__dict__["items[1]"]) is (
        FakePredict
    )
    for bad, error, message in [
        (7, AttributeError, "'int' object has no attribute 'rsplit'"),
        (Recorded(5), TypeError, "object of type 'int' has no len()"),
        (Recorded([1, 2]), TypeError, "attribute name must be string"),
        (Recorded(["whole"]), TypeError, "attribute name must be string"),
    ]:
        with pytest.raises(error, match=message):
            mw.inject_instructions(placement_program(bad), NEW)


def test_walk_match_on_root_sets_its_signature(fake_dspy, monkeypatch):
    def no_predictor(sig):
        raise AssertionError("a predictor was built")

    monkeypatch.setattr(fake_dspy, "Predict", no_predictor)
    demos = ["kept"]
    program = Tree(walk=lambda root: [("self", root)], signature=Sig("old"), demos=demos)
    result = mw.inject_instructions(program, NEW)
    assert type(result) is Tree and result.signature.instructions == NEW
    assert result.demos == demos and "self" not in vars(result)
    assert program.signature.instructions == "old"


def test_empty_instructions_are_passed_on(fake_dspy):
    assert mw.inject_instructions(Tree(predict=leaf()), "").predict.predict.signature.instructions == ""


def test_walk_demos_carry_over(fake_dspy):
    result = mw.inject_instructions(Tree(walk=walk_of(("self.solo", leaf()))), NEW)
    assert result.solo.demos == ["from constructor"]
    program = Tree(walk=lambda root: [("self.solo", root.solo)], solo=Bag(signature=Sig(), demos=["d"]))
    result = mw.inject_instructions(program, NEW)
    assert result.solo.demos == ["d"] and result.solo.demos is not program.solo.demos


class Shout(str):
    pass


class Flip(Bag):
    # `instructions` is true for the probe and the truth test, then None.

    reads = 0

    @property
    def instructions(self):
        self.reads += 1
        return "first" if self.reads < 3 else None


@pytest.mark.parametrize(
    "program, expected",
    [
        (Tree(_report_prompt=42, predict=leaf()), "42"),
        (Tree(_report_prompt="", predict=leaf("sig")), "sig"),
        (Tree(_report_prompt=None, predict=leaf("sig")), "sig"),
        (Tree(_report_prompt=[], predict=leaf("sig")), "sig"),
        (Tree(), ""),
        (Tree(predict=Bag(signature=None)), ""),
        (Tree(predict=Bag(signature=Bag(instructions="", __doc__="doc"))), "doc"),
        (Tree(predict=Bag(signature=Bag(__doc__="doc"))), "doc"),
        (Tree(predict=Bag(signature=Bag(instructions=None))), ""),
        (Tree(predict=Bag(signature=Flip())), None),
    ],
)
def test_extract_instructions_sources(program, expected):
    assert mw.extract_instructions(program) == expected


@pytest.mark.parametrize(
    "sig, shown",
    [
        (Bag(instructions=["a"], __doc__="doc"), "list"),
        (Bag(instructions=Shout("loud")), "Shout"),
        (Bag(instructions="", __doc__=5), "int"),
    ],
)
def test_extract_instructions_result_must_be_exact_str(sig, shown):
    with pytest.raises(TypeError) as info:
        mw.extract_instructions(Tree(predict=Bag(signature=sig)))
    assert str(info.value) == f"Expected str, got {shown}"


class Recorder:
    """Logs every attribute lookup made on it."""

    def __init__(self, log, **attrs):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_attrs", attrs)

    def __getattribute__(self, name):
        if name.startswith("_") and name not in ("_report_prompt", "__doc__"):
            return object.__getattribute__(self, name)
        object.__getattribute__(self, "_log").append(name)
        attrs = object.__getattribute__(self, "_attrs")
        if name in attrs:
            return attrs[name]
        raise AttributeError(name)


def test_every_mention_is_a_fresh_lookup():
    log = []
    sig = Recorder(log, instructions="", __doc__="doc")
    program = Recorder(log, _report_prompt="", generate=Recorder(log, predict=Recorder(log, signature=sig)))
    assert mw.extract_instructions(program) == "doc"
    assert log == [
        "_report_prompt", "_report_prompt",  # hasattr, truth test
        "detect", "generate",
        "predict", "predict", "signature", "predict",  # the wrapper's inner predict, read again
        "signature", "signature",  # hasattr, read
        "instructions", "instructions",
        "__doc__", "__doc__", "__doc__",
    ]  # fmt: skip


def test_report_prompt_wins_without_search(no_copy):
    text = "from the report"
    assert mw.extract_instructions(Tree(_report_prompt=text)) is text


# ---------------------------------------------------------------------------
# Globals looked up at each call


@pytest.mark.parametrize(
    "name, call",
    [
        ("_find_predict_module", lambda: mw.extract_instructions(Tree())),
        ("_find_predict_module", lambda: mw.inject_demos(Tree(), [])),
        ("deepcopy", lambda: mw.clone_module(Tree())),
        ("deepcopy", lambda: mw.inject_demos(Tree(), [])),
        ("deepcopy", lambda: mw.inject_instructions(Tree(), NEW)),
        ("dspy", lambda: mw.inject_instructions(Tree(predict=leaf()), NEW)),
        ("dspy", lambda: mw.inject_instructions(Tree(walk=walk_of(("solo", leaf()))), NEW)),
    ],
)
def test_missing_global(monkeypatch, name, call):
    monkeypatch.delattr(mw, name)
    with pytest.raises(NameError) as info:
        call()
    assert str(info.value) == f"name '{name}' is not defined"


def test_rebound_globals_are_used(monkeypatch, fake_dspy):
    copies = []

    def deepcopy(obj):
        copies.append(obj)
        return Tree(predict=leaf("copied"))

    monkeypatch.setattr(mw, "deepcopy", deepcopy)
    program = Tree()
    assert mw.clone_module(program).predict.signature.instructions == "copied"
    assert type(mw.inject_instructions(program, NEW).predict) is FakeChain
    assert mw.inject_demos(program, ["d"]).predict.demos == ["d"]
    assert copies == [program] * 3

    target = leaf("chosen")
    monkeypatch.setattr(mw, "_find_predict_module", lambda module: target)
    assert mw.extract_instructions(program) == "chosen"
    demos = ["x"]
    mw.inject_demos(program, demos)
    assert target.demos is demos


def test_deepcopy_returning_none(monkeypatch):
    monkeypatch.setattr(mw, "deepcopy", lambda obj: None)
    assert mw.clone_module(plain()) is None
    for call in (lambda: mw.inject_demos(plain(), []), lambda: mw.inject_instructions(plain(), NEW)):
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'named_sub_modules'"):
            call()


def test_inject_demos_skips_predictor_without_demos(monkeypatch):
    target = Bag(signature=Sig())
    monkeypatch.setattr(mw, "_find_predict_module", lambda module: target)
    mw.inject_demos(Tree(), ["d"])
    assert not hasattr(target, "demos")


# ---------------------------------------------------------------------------
# inject_instructions: agents and settings, read by read on stand-ins


class Logged:
    """Logs every attribute read ("label.name") and write ("label.name=") made on it."""

    def __init__(self, log, label, **attrs):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_attrs", attrs)

    def __getattribute__(self, name):
        if name.startswith("__"):
            return object.__getattribute__(self, name)
        object.__getattribute__(self, "_log").append(f"{object.__getattribute__(self, '_label')}.{name}")
        attrs = object.__getattribute__(self, "_attrs")
        if name in attrs:
            return attrs[name]
        raise AttributeError(name)

    def __setattr__(self, name, value):
        object.__getattribute__(self, "_log").append(f"{object.__getattribute__(self, '_label')}.{name}=")
        object.__getattribute__(self, "_attrs")[name] = value


def logged_run(impl, monkeypatch, make):
    """The reads and writes of `impl.inject_instructions` on the program `make(log)` builds; the
    copy is the program itself, and the stand-in dspy logs what it builds."""
    log = []

    def sig(label):
        return Logged(log, label, with_instructions=lambda text: f"sig({text})")

    def chain(new_sig):
        log.append("ChainOfThought()")
        return Logged(log, "built", predict=Logged(log, "inner", signature=new_sig))

    def predict(new_sig):
        log.append("Predict()")
        return Logged(log, "built", signature=new_sig)

    monkeypatch.setattr(impl, "dspy", SimpleNamespace(ChainOfThought=chain, Predict=predict))
    monkeypatch.setattr(impl, "deepcopy", lambda m: m)
    impl.inject_instructions(make(log, sig), NEW)
    return log


def node(log, label, **attrs):
    return Logged(log, label, **attrs)


# The program each case builds, and what inject_instructions reads and writes on it after the
# signature with the new text is made. The search before that is the same in every case.
READS = {
    "plain predictor under a name": (
        lambda log, sig: node(log, "root", detect=node(log, "p", signature=sig("s"))),
        ["p.named_sub_modules", "p.demos", "ChainOfThought()", "p.lm", "p.config", "root.detect="],
    ),
    "settings under a name": (
        lambda log, sig: node(log, "root", detect=node(log, "p", signature=sig("s"), demos=["d"], lm="LM",
                                                        config={"n": 2})),
        [
            "p.named_sub_modules", "p.demos", "p.demos", "ChainOfThought()", "built.predict", "inner.demos=",
            "p.lm", "p.lm", "built.predict", "inner.lm=", "p.config", "p.config", "built.predict", "inner.config=",
            "root.detect=",
        ],
    ),
    "unset settings under a name": (
        lambda log, sig: node(log, "root", detect=node(log, "p", signature=sig("s"), lm=None, config={})),
        ["p.named_sub_modules", "p.demos", "ChainOfThought()", "p.lm", "p.lm", "p.config", "p.config",
         "root.detect="],
    ),
    "agent under a name": (
        lambda log, sig: node(log, "root", detect=agent(log, sig, "p")),
        ["p.named_sub_modules", "p.named_sub_modules", "bare.signature", "inner.signature", "p.signature="],
    ),
    "module without predictors of its own": (
        lambda log, sig: node(log, "root", detect=agent(log, sig, "p", inner=False)),
        ["p.named_sub_modules", "p.named_sub_modules", "bare.signature", "p.demos", "ChainOfThought()", "p.lm",
         "p.config", "root.detect="],
    ),
    "settings in the walk": (
        lambda log, sig: walked(log, node(log, "p", signature=sig("s"), demos=["d"], lm="LM", config={"n": 2})),
        # Where the new predictor goes is found before it is built.
        [
            "p.named_sub_modules", "root.self", "p.demos", "Predict()", "built.demos=", "p.lm", "p.lm", "built.lm=",
            "p.config", "p.config", "built.config=", "root.solo=",
        ],
    ),
    "tuple in the walk": (
        lambda log, sig: walked(log, node(log, "p", signature=sig("s"), demos=["d"]), "self.pair[0]"),
        ["p.named_sub_modules", "root.self", "root.pair", "p.signature="],
    ),
    "agent in the walk": (
        lambda log, sig: walked(log, agent(log, sig, "p")),
        ["p.named_sub_modules", "p.named_sub_modules", "bare.signature", "inner.signature", "p.signature="],
    ),
}  # fmt: skip


def agent(log, sig, label, inner=True):
    """A stand-in module whose own walk yields itself, an object without a signature and, when
    `inner`, an inner predictor."""
    subs = [node(log, "bare"), node(log, "inner", signature=sig("inner-sig"))][: 2 if inner else 1]
    module = node(log, label, signature=sig("s"))
    object.__getattribute__(module, "_attrs")["named_sub_modules"] = lambda: [
        ("self", module),
        *((f"self.{i}", s) for i, s in enumerate(subs)),
    ]
    return module


def walked(log, sub, name="self.solo"):
    root = node(log, "root", pair=(sub,))
    object.__getattribute__(root, "_attrs")["named_sub_modules"] = lambda: [("self", root), (name, sub)]
    return root


@pytest.mark.parametrize("name", list(READS))
def test_inject_instructions_reads_in_order(monkeypatch, name):
    make, after = READS[name]
    log = logged_run(mw, monkeypatch, make)
    made = len(log) - log[::-1].index("s.with_instructions")  # past the call that makes the new signature
    assert log[made:] == after
    assert log == logged_run(reference, monkeypatch, make)


def raising(name, error, **attrs):
    def fail(self):
        raise error(name)

    return type(f"Without_{name}", (Bag,), {name: property(fail)})(**attrs)


class Falsy:
    def __bool__(self):
        raise ValueError("no truth value")


class OwnWalk(Bag):
    # A predictor whose own walk yields `items` after itself.

    def named_sub_modules(self):
        return [("self", self), *self.items]


def own_walk(*items):
    return OwnWalk(signature=Sig(), demos=["d"], items=list(items))


def bare_chain(sig):
    return Bag(signature=sig)  # no inner predictor


# (the predictor found under "generate", the error and message, or None when the copy is built)
FAILURES = [
    (raising("named_sub_modules", RuntimeError, signature=Sig()), RuntimeError, "named_sub_modules"),
    (raising("named_sub_modules", MyAttributeError, signature=Sig()), None, None),
    (Bag(signature=Sig(), named_sub_modules=lambda: 5), TypeError, "'int' object is not iterable"),
    (own_walk(("a", leaf(), "c")), ValueError, "too many values to unpack (expected 2)"),
    (own_walk(("a",)), ValueError, "need more than 1 value to unpack"),
    (own_walk(("a", raising("signature", RuntimeError))), RuntimeError, "signature"),
    (own_walk(("a", raising("signature", MyAttributeError))), None, None),
    (raising("lm", RuntimeError, signature=Sig()), RuntimeError, "lm"),
    (raising("lm", MyAttributeError, signature=Sig(), config={"n": 2}), None, None),
    (raising("config", RuntimeError, signature=Sig(), lm="LM"), RuntimeError, "config"),
    (Bag(signature=Sig(), config=5), TypeError, "'int' object is not iterable"),
    (Bag(signature=Sig(), config=["ab", "c"]), ValueError, "dictionary update sequence element #1 has length 1; 2 is required"),
    (Bag(signature=Sig(), config=Falsy()), ValueError, "no truth value"),
]  # fmt: skip


@pytest.mark.parametrize("stage", ["candidate", "walk"])
@pytest.mark.parametrize("predictor, error, message", FAILURES)
def test_agent_and_settings_steps_fail_alike(monkeypatch, fake_dspy, stage, predictor, error, message):
    monkeypatch.setattr(reference, "dspy", fake_dspy)

    def program():
        if stage == "candidate":
            return Tree(generate=copy.deepcopy(predictor))
        return Tree(walk=lambda root: [("self.solo", root.solo)], solo=copy.deepcopy(predictor))

    for impl in (mw, reference):
        if error is None:
            result = impl.inject_instructions(program(), NEW)
            built = result.generate.predict if stage == "candidate" else result.solo
            assert type(built) is FakePredict and built.signature.instructions == NEW
            continue
        with pytest.raises(error) as info:
            impl.inject_instructions(program(), NEW)
        assert str(info.value) == message


@pytest.mark.parametrize(
    "settings, error",
    [({}, None), ({"lm": None, "config": {}}, None), ({"lm": "LM"}, AttributeError), ({"config": {"n": 1}}, AttributeError)],
)
def test_chain_without_inner_predictor_is_read_only_to_set_settings(monkeypatch, fake_dspy, settings, error):
    monkeypatch.setattr(fake_dspy, "ChainOfThought", bare_chain)
    monkeypatch.setattr(reference, "dspy", fake_dspy)
    for impl in (mw, reference):
        program = Tree(generate=Bag(signature=Sig(), **settings))
        if error is None:
            assert impl.inject_instructions(program, NEW).generate.signature.instructions == NEW
        else:
            with pytest.raises(error, match="'Bag' object has no attribute 'predict'"):
                impl.inject_instructions(program, NEW)


def test_settings_carry_over_on_stand_ins(fake_dspy):
    lm, config = object(), {"temperature": 0.7}
    for stage in ("candidate", "walk"):
        old = Bag(signature=Sig(), lm=lm, config=config)
        if stage == "candidate":
            program = Tree(generate=old, spare=old)
            result = mw.inject_instructions(program, NEW)
            new, kept = result.generate.predict, result.spare
        else:
            program = Tree(walk=lambda root: [("self.solo", root.solo)], solo=old, spare=old)
            result = mw.inject_instructions(program, NEW)
            new, kept = result.solo, result.spare
        assert new.lm is kept.lm and new.config == kept.config and new.config is not kept.config
        assert type(new.config) is dict
