"""The utilities keep no reference to what they were given, on success and on failure."""

import gc
import logging
from types import SimpleNamespace

import dspy
import pytest
from leaks import assert_no_leaks

from tarvik.optimizers.core import modwright as mw
from holders import Failing, Refusing

logging.getLogger("dspy").setLevel(logging.ERROR)  # reading `forward` is part of the search


class Steps(dspy.Module):
    def __init__(self):
        super().__init__()
        self.steps = [dspy.ChainOfThought("question -> answer"), dspy.Predict("question -> answer")]

    def forward(self, question):
        return self.steps[0](question=question)


PREDICT = dspy.Predict("question -> answer")
PREDICT.demos = [dspy.Example(question="q", answer="a")]
STEPS = Steps()
TEXT = "Answer briefly."
DEMOS = [dspy.Example(question="q2", answer="a2")]


class Prompted:
    _report_prompt = 42


class BadInstructions:
    class signature:
        instructions = ["not", "a", "str"]

    predict = None


def lookup(query: str) -> str:
    """Looks a word up."""
    return query


class Agents(dspy.Module):
    def __init__(self):
        super().__init__()
        self.agent = dspy.ReAct("question -> answer", tools=[lookup])  # found by the walk
        self.predict = dspy.ReAct("question -> answer", tools=[lookup])  # found by name


class Configured(dspy.Module):
    def __init__(self):
        super().__init__()
        self.generate = dspy.ChainOfThought("question -> answer", temperature=0.7)
        self.set_lm(dspy.utils.DummyLM([]))


class Broken:
    """A predictor under `generate` whose settings step fails, or whose own walk does."""

    def __init__(self, config=None, walk=None):
        self.signature = dspy.Signature("question -> answer")
        self.config, self.walk = config, walk

    def named_sub_modules(self):
        yield "self", self
        yield from self.walk or ()


class WalkBreaks:
    def __iter__(self):
        yield ("self.inner", object())
        raise RuntimeError("walk broke")


class Pair(dspy.Module):
    def __init__(self, holder=tuple):
        super().__init__()
        self.pair = holder([dspy.Predict("question -> answer"), dspy.Predict("question -> answer")])


PAIR, REFUSING, FAILING = Pair(), Pair(Refusing), Pair(Failing)
AGENTS = Agents()
CONFIGURED = Configured()
# A truthy config that dict() refuses. Not a small int: those are shared by the whole
# interpreter, so their reference counts move with whatever else runs.
BAD_CONFIG = SimpleNamespace(generate=Broken(config=10**30))
BAD_WALK = SimpleNamespace(generate=Broken(walk=WalkBreaks()))
BAD_PAIR = SimpleNamespace(generate=Broken(walk=[("a", "b", "c")]))

CALLS = [
    lambda: mw._find_predict_module(PREDICT),
    lambda: mw._find_predict_module(STEPS),
    lambda: mw._find_predict_module(None),
    lambda: mw.extract_instructions(PREDICT),
    lambda: mw.extract_instructions(Prompted()),
    lambda: mw.extract_instructions(BadInstructions()),
    lambda: mw.inject_instructions(PREDICT, TEXT),
    lambda: mw.inject_instructions(STEPS, TEXT),
    lambda: mw.inject_instructions(PREDICT, None),
    lambda: mw.inject_instructions(AGENTS, TEXT),
    lambda: mw.inject_instructions(AGENTS.agent, TEXT),
    lambda: mw.inject_instructions(CONFIGURED, TEXT),
    lambda: mw.inject_instructions(BAD_CONFIG, TEXT),
    lambda: mw.inject_instructions(BAD_WALK, TEXT),
    lambda: mw.inject_instructions(BAD_PAIR, TEXT),
    lambda: mw.inject_instructions(PAIR, TEXT),  # a tuple: in place, nothing built
    lambda: mw.inject_instructions(REFUSING, TEXT),  # built, refused, dropped
    lambda: mw.inject_instructions(FAILING, TEXT),
    lambda: mw.inject_demos(STEPS, DEMOS),
    lambda: mw.inject_demos(PREDICT, tuple(DEMOS)),
    lambda: mw.clone_module(PREDICT),
    lambda: mw.extract_instructions(PREDICT, bogus=1),
]


@pytest.mark.parametrize("call", CALLS)
def test_no_reference_leaks(call):
    watched = [PREDICT, PREDICT.signature, PREDICT.demos, STEPS, STEPS.steps, TEXT, DEMOS, AGENTS, AGENTS.agent]
    watched += [CONFIGURED.generate.predict.lm, CONFIGURED.generate.predict.config, BAD_CONFIG.generate]
    watched += [BAD_CONFIG.generate.config, BAD_WALK.generate, BAD_PAIR.generate, BAD_PAIR.generate.walk[0]]
    watched += [PAIR, PAIR.pair, PAIR.pair[0], REFUSING.pair, REFUSING.pair[0], FAILING.pair, FAILING.pair[0]]
    assert_no_leaks(call, *watched, times=150)


def test_copies_are_collected():
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(30):
        mw.inject_instructions(STEPS, TEXT)
        mw.inject_demos(STEPS, DEMOS)
    gc.collect()
    assert len(gc.get_objects()) - before < 50
