"""tarvik.optimizers.core.modwright on real DSPy programs and on hostile stand-ins."""

import collections
import copy
import inspect
import logging
import typing
from types import SimpleNamespace

import dspy
import pytest
import reference  # benchmarks/reference.py, the pure-Python versions
from dspy.utils import DummyLM

from tarvik.optimizers.core import modwright as mw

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
    # The root is the first sub-module with a signature: it takes the new one.
    "react": (react, (), (), None),
}

# What a DummyLM must answer for the programs run below. ReAct is not run: the new text goes to
# its root signature, which its prompts do not use.
ANSWERS = {
    "predict-root": {"answer": "four"},
    "generate-after-none": {"reasoning": "add", "answer": "four"},
    "walk-nested": {"reasoning": "add", "answer": "four"},
    "cot-root": {"reasoning": "add", "answer": "four"},
    "detect": {"reasoning": "add", "answer": "four"},
    "predict-child": {"reasoning": "add", "answer": "four"},
    "walk-flat": {"answer": "four"},
    "walk-cot": {"reasoning": "add", "answer": "four"},
    "walk-list": {"reasoning": "add", "answer": "four"},
    "walk-dict": {"answer": "four"},
}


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


def test_inject_instructions_on_programs(case):
    program, found, placed, rebuilt = case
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
    # Exactly one signature changed; every other keeps its text.
    texts = collections.Counter(t for _, t in signed(result))
    original = collections.Counter(t for _, t in signed(program))
    assert texts[NEW] == 1
    assert texts - collections.Counter([NEW]) == original - collections.Counter([replaced])
    assert state(program) == before


def reply(predictor, fields):
    """`fields` keyed as the LM must write them for `predictor`: DSPy 3.5 asks for the
    chain-of-thought rationale under another name (`plan`) than the field's own (`reasoning`)."""
    outputs = predictor.signature.output_fields
    return {(outputs[k].json_schema_extra or {}).get("__dspy_reasoning_fallback", k): v for k, v in fields.items()}


@pytest.mark.parametrize("name", list(ANSWERS))
def test_inject_instructions_reaches_the_prompt(name):
    program, _, placed, _ = with_demos(name)
    result = mw.inject_instructions(program, NEW)
    lm = DummyLM([reply(at(result, *placed), ANSWERS[name])] * 2)
    with dspy.context(lm=lm):
        prediction = result(question="What is 2+2?")
    assert prediction.answer == "four"
    prompt = "\n".join(m["content"] for m in lm.history[-1]["messages"])
    assert NEW in prompt
    assert "What is 2+1?" in prompt  # the carried-over demos are shown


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
    ("self.pair[1]", lambda c: getattr(c, "pair[1]")),  # a tuple cannot take the member
    ("self.rows[0][1]", lambda c: getattr(c, "rows[0][1]")),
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
