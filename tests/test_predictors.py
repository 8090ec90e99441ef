"""tarvik.optimizers.core.predictors on real DSPy programs, run offline under DummyLM."""

import contextlib
import json
import logging

import dspy
import pytest
from dspy.utils import DummyLM

from tarvik.optimizers.core import predictors as pr
from tarvik.optimizers.core.predictors import Edit, PredictorState, edit_predictors, predictor_names, read_predictors

NEW = "Edited: answer in one word."
MARK = "DEMO-MARK-7f3"  # in every field of the demos an edit gives
OLD = "OLD-DEMO-2c9"  # in every field of the demos the program starts with


@pytest.fixture(autouse=True)
def quiet_forward_reads(monkeypatch):
    monkeypatch.setattr(logging.getLogger("dspy.primitives.module"), "disabled", True)


# ---------------------------------------------------------------------------
# Programs; each class builds itself without arguments, as a fresh program for load() does


def lookup(query: str) -> str:
    """Looks a word up."""
    return query


class WithCoT(dspy.Module):
    def __init__(self):
        super().__init__()
        self.qa = dspy.ChainOfThought("question -> answer")

    def forward(self, question):
        return self.qa(question=question)


class WithGenerate(dspy.Module):
    def __init__(self):
        super().__init__()
        self.generate = dspy.Predict("question -> answer")

    def forward(self, question):
        return self.generate(question=question)


class Pipeline(dspy.Module):
    """A query writer, then an answerer that reads the query."""

    def __init__(self):
        super().__init__()
        self.write = dspy.Predict("question -> query")
        self.answer = dspy.ChainOfThought("question, query -> answer")

    def forward(self, question):
        query = self.write(question=question).query
        return self.answer(question=question, query=query)


def chained(steps, question):
    for step in steps:
        prediction = step(question=question)
    return prediction


class InList(dspy.Module):
    def __init__(self):
        super().__init__()
        self.steps = [dspy.Predict("question -> answer"), dspy.ChainOfThought("question -> answer")]

    def forward(self, question):
        return chained(self.steps, question)


class InDict(dspy.Module):
    def __init__(self):
        super().__init__()
        self.table = {"draft": dspy.Predict("question -> answer"), "final": dspy.Predict("question -> answer")}

    def forward(self, question):
        return chained(self.table.values(), question)


class InTuple(dspy.Module):
    def __init__(self):
        super().__init__()
        self.pair = (dspy.Predict("question -> answer"), dspy.Predict("question -> answer"))

    def forward(self, question):
        return chained(self.pair, question)


class WithAgent(dspy.Module):
    def __init__(self):
        super().__init__()
        self.agent = dspy.ReAct("question -> answer", tools=[lookup])

    def forward(self, question):
        return self.agent(question=question)


class Shouting(dspy.Predict):
    """A predictor subclass with a forward of its own: it upper-cases the question."""

    def forward(self, **kwargs):
        kwargs["question"] = kwargs["question"].upper()
        return super().forward(**kwargs)


class WithSubclass(dspy.Module):
    def __init__(self):
        super().__init__()
        self.ask = Shouting("question -> answer")

    def forward(self, question):
        return self.ask(question=question)


VALUES = {
    "answer": "four",
    "query": "sum",
    "tool_calls": json.dumps([{"name": "submit", "args": {"answer": "four"}}]),  # DSPy 3.5
    "next_tool_name": "finish",  # DSPy 3.0
    "next_tool_args": "{}",
}


def wire_name(name, field):
    """The name under which the LM is asked for a field (DSPy 3.5 asks for a chain-of-thought's
    rationale as `plan`, recorded on the `reasoning` field; 3.0 as `reasoning`)."""
    return (field.json_schema_extra or {}).get("__dspy_reasoning_fallback") or name


def own_lm(pred, calls=3):
    return DummyLM([{wire_name(n, f): VALUES.get(n, "add") for n, f in pred.signature.output_fields.items()}] * calls)


class WithSettings(dspy.Module):
    """Two predictors with their own lm and config."""

    def __init__(self):
        super().__init__()
        self.first = dspy.Predict("question -> answer", temperature=0.7)
        self.second = dspy.ChainOfThought("question -> answer", temperature=0.3)
        for _, pred in self.named_predictors():
            pred.lm = own_lm(pred)

    def forward(self, question):
        self.first(question=question)
        return self.second(question=question)


def demos_for(pred, marker):
    """Two demos filling every field of the predictor's signature with `marker`."""
    fields = list(pred.signature.fields)
    return [dspy.Example(**{f: f"{marker} {f} {i}" for f in fields}) for i in range(2)]


def edit_of(program, name, instructions=False, demos=False, form=Edit):
    pred = dict(program.named_predictors())[name]
    values = {"instructions": NEW if instructions else None, "demos": demos_for(pred, MARK) if demos else None}
    if form is dict:
        return {k: v for k, v in values.items() if v is not None}
    return Edit(**values)


# id: (builder of a fresh program, its edits: name -> what is edited, the Edit type or dict form)
CASES = {
    "predict": (lambda: dspy.Predict("question -> answer"), {"self": (True, True)}, Edit),
    "cot-root": (lambda: dspy.ChainOfThought("question -> answer"), {"predict": (True, True)}, dict),
    "cot-child": (WithCoT, {"qa.predict": (True, True)}, Edit),
    "generate": (WithGenerate, {"generate": (True, True)}, dict),
    "pipeline-answerer": (Pipeline, {"answer.predict": (True, True)}, Edit),
    "pipeline-both": (Pipeline, {"write": (True, False), "answer.predict": (False, True)}, dict),
    "list": (InList, {"steps[1].predict": (True, True)}, Edit),
    "dict": (InDict, {"table['final']": (True, False), "table['draft']": (False, True)}, Edit),
    "tuple": (InTuple, {"pair[0]": (True, True)}, dict),
    "react": (lambda: dspy.ReAct("question -> answer", tools=[lookup]), {"react": (True, True)}, Edit),
    "react-child": (WithAgent, {"agent.react": (True, True)}, dict),
    "subclass": (WithSubclass, {"ask": (True, True)}, Edit),
    "own-lm-config": (WithSettings, {"second.predict": (True, True)}, Edit),
}


def given_demos(edit):
    return edit.get("demos") if isinstance(edit, dict) else edit.demos


def make(build):
    """A program whose every predictor holds demos of its own."""
    program = build()
    for _, pred in program.named_predictors():
        pred.demos = demos_for(pred, OLD)
    return program


def snapshot(program):
    """What the caller's program holds, predictor by predictor, by identity and by value."""
    return [
        (n, type(p), p.signature, p.signature.instructions, id(p.demos), [dict(d) for d in p.demos], p.lm,
         dict(p.config))
        for n, p in program.named_predictors()
    ]


def structure(program):
    """Names and types of every sub-module, the saved state's keys, each predictor's settings."""
    subs = [(n, type(s)) for n, s in program.named_sub_modules()]
    settings = [(n, type(p.lm), dict(p.config)) for n, p in program.named_predictors()]
    tools = {n: sorted(s.tools) for n, s in program.named_sub_modules() if isinstance(s, dspy.ReAct)}
    with lms_aside(program):
        keys = sorted(program.dump_state())
    return subs, keys, settings, tools


def prompts_by_predictor(program):
    """Runs `program` on one question, each predictor on its own DummyLM (its own lm where it
    has one): the text each predictor sent, by name. The lm in context must stay unused."""
    lms = {}
    for name, pred in program.named_predictors():
        if pred.lm is None:
            pred.lm = own_lm(pred)
        lms[name] = pred.lm
    fallback = DummyLM([])
    with dspy.context(lm=fallback):
        prediction = program(question="What is 2+2?")
    assert prediction.answer == "four" and not fallback.history
    sent = {}
    for name, lm in lms.items():
        assert lm.history, f"{name} sent nothing"
        sent[name] = "\n".join(m["content"] for h in lm.history for m in h["messages"])
    return sent, lms


@contextlib.contextmanager
def lms_aside(program):
    """The predictors' own DummyLMs set aside for a while: DSPy saves no LM it cannot rebuild,
    and says to set such an LM again after loading."""
    held = [(p, p.lm) for _, p in program.named_predictors()]
    for pred, _ in held:
        pred.lm = None
    try:
        yield
    finally:
        for pred, lm in held:
            pred.lm = lm


def temperature(call):
    """The temperature an LM call was made with: DSPy 3.5 records it on the request, 3.0 in kwargs."""
    request = call.get("request")
    return request.config.temperature if request is not None else call["kwargs"].get("temperature")


def rows(state):
    """A predictor state as plain values, for comparing a program with one loaded from a file."""
    return {n: (s.instructions, [dict(d) for d in s.demos]) for n, s in state.items()}


@pytest.mark.parametrize("case", list(CASES))
def test_edit_predictors(tmp_path, case):
    build, wanted, form = CASES[case]
    program = make(build)
    before, shape = snapshot(program), structure(program)
    edits = {name: edit_of(program, name, *what, form=form) for name, what in wanted.items()}

    copy = edit_predictors(program, edits)

    # Exactly the named predictors changed, in place: the structure, types, settings, tools
    # and so the keys of the saved state are those of the program.
    assert copy is not program and type(copy) is type(program)
    assert structure(copy) == shape
    state, old = read_predictors(copy), read_predictors(program)
    for name in predictor_names(program):
        text, demos = wanted.get(name, (False, False))
        assert state[name].instructions == (NEW if text else old[name].instructions)
        assert rows(state)[name][1] == [dict(d) for d in (given_demos(edits[name]) if demos else old[name].demos)]

    # No demos list is shared with the caller: not the program's, not the one in the edit.
    theirs = {id(p.demos) for _, p in program.named_predictors()}
    theirs |= {id(given_demos(e)) for e in edits.values()}
    assert not theirs & {id(p.demos) for _, p in copy.named_predictors()}

    # The saved state loads into a fresh program and gives back the edits.
    path = tmp_path / "program.json"
    with lms_aside(copy):
        copy.save(str(path))
    fresh = build()
    fresh.load(str(path))
    assert rows(read_predictors(fresh)) == rows(state)

    # The new text and demos show in the prompts of exactly the predictors that got them.
    sent, lms = prompts_by_predictor(copy)
    for name, text in sent.items():
        edited_text, edited_demos = wanted.get(name, (False, False))
        assert (NEW in text) == edited_text, name
        assert (MARK in text) == edited_demos, name
        assert (OLD in text) == (not edited_demos), name
    if case == "subclass":
        assert "WHAT IS 2+2?" in sent["ask"]  # the subclass's own forward ran
    if case == "own-lm-config":
        # Each predictor kept its own lm (a copy) and its config, which reaches the lm.
        assert all(lms[n] is not p.lm for n, p in program.named_predictors())
        assert [temperature(lm.history[-1]) for lm in lms.values()] == [0.7, 0.3]

    assert snapshot(program) == before


def test_empty_edits_give_a_plain_copy():
    program = make(Pipeline)
    copy = edit_predictors(program, {})
    assert copy is not program and structure(copy) == structure(program)
    assert rows(read_predictors(copy)) == rows(read_predictors(program))
    assert copy.write is not program.write and copy.write.demos is not program.write.demos


def test_names_and_read_state():
    program = make(Pipeline)
    assert predictor_names(program) == ["write", "answer.predict"]
    assert predictor_names(dspy.Predict("question -> answer")) == ["self"]
    state = read_predictors(program)
    assert list(state) == ["write", "answer.predict"]
    assert type(state["write"]) is PredictorState
    assert state["write"].instructions == program.write.signature.instructions
    assert state["write"].demos == program.write.demos and state["write"].demos is not program.write.demos


# ---------------------------------------------------------------------------
# Errors: clear, and raised before the program is copied


@pytest.fixture
def no_copy(monkeypatch):
    def clone_module(program):
        raise AssertionError("the program was copied")

    monkeypatch.setattr(pr, "clone_module", clone_module)


P = dspy.Predict("question -> answer")
ERRORS = {
    "no named_predictors": (lambda: edit_predictors(object(), {}), TypeError, "got object"),
    "names of a non-program": (lambda: predictor_names(5), TypeError, "got int"),
    "a program class": (lambda: edit_predictors(Pipeline, {}), TypeError, "got the class Pipeline"),
    "read a non-program": (lambda: read_predictors(None), TypeError, "got NoneType"),
    "edits not a mapping": (lambda: edit_predictors(P, [("self", Edit())]), TypeError, "got list"),
    "unknown name": (lambda: edit_predictors(P, {"generate": Edit(NEW)}), KeyError, "predictors are ['self']"),
    "instructions not a str": (lambda: edit_predictors(P, {"self": Edit(b"x")}), TypeError, "got bytes"),
    "instructions not a str (dict)": (
        lambda: edit_predictors(P, {"self": {"instructions": 5}}),
        TypeError,
        "must be a str, got int",
    ),
    "demos not a list": (lambda: edit_predictors(P, {"self": Edit(demos="ab")}), TypeError, "got str"),
    "demos a generator": (
        lambda: edit_predictors(P, {"self": {"demos": (d for d in [])}}),
        TypeError,
        "list or tuple, got generator",
    ),
    "edit of another type": (lambda: edit_predictors(P, {"self": NEW}), TypeError, "got str"),
    "misspelt key": (lambda: edit_predictors(P, {"self": {"instruction": NEW}}), TypeError, "['instruction']"),
}


@pytest.mark.parametrize("call, error, words", ERRORS.values(), ids=ERRORS)
def test_errors(no_copy, call, error, words):
    with pytest.raises(error) as info:
        call()
    assert words in str(info.value)


def test_tuple_demos_are_taken_as_a_list():
    demos = tuple(demos_for(P, MARK))
    copy = edit_predictors(P, {"self": Edit(demos=demos)})
    assert type(copy.demos) is list and copy.demos == list(demos) and P.demos == []


# ---------------------------------------------------------------------------
# Copies of programs that refuse a deep copy


class Holding(dspy.Module):
    """Predictors beside, and among, what cannot be deep-copied."""

    class Tagged(list):
        pass

    def __init__(self, where):
        super().__init__()
        import threading

        self.lock = threading.Lock()
        self.qa = dspy.Predict("question -> answer")
        if where == "dict":
            self.parts = {"lock": self.lock, "step": dspy.Predict("question -> answer")}
        elif where == "list-subclass":
            self.parts = self.Tagged([threading.Lock(), dspy.Predict("question -> answer")])

    def forward(self, question):
        return self.qa(question=question)


@pytest.mark.parametrize("where", ["beside", "dict"])
def test_copies_share_only_what_cannot_be_copied(where):
    program = Holding(where)
    copy = pr.copy_program(program)
    assert copy.lock is program.lock
    ours = {id(p) for _, p in program.named_predictors()}
    assert predictor_names(copy) == predictor_names(program)
    assert not ours & {id(p) for _, p in copy.named_predictors()}
    edited = edit_predictors(program, {n: Edit(NEW) for n in predictor_names(program)})
    assert all(s.instructions != NEW for s in read_predictors(program).values())
    assert all(s.instructions == NEW for s in read_predictors(edited).values())


def test_a_copy_that_would_share_a_predictor_is_refused():
    with pytest.raises(TypeError, match=r"its predictor 'parts\[1\]' sits in an attribute that cannot be copied"):
        pr.copy_program(Holding("list-subclass"))
