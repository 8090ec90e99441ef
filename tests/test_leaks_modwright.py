"""The utilities keep no reference to what they were given, on success and on failure."""

import gc
import logging

import dspy
import pytest
from leaks import assert_no_leaks

from tarvik.optimizers.core import modwright as mw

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
    lambda: mw.inject_demos(STEPS, DEMOS),
    lambda: mw.inject_demos(PREDICT, tuple(DEMOS)),
    lambda: mw.clone_module(PREDICT),
    lambda: mw.extract_instructions(PREDICT, bogus=1),
]


@pytest.mark.parametrize("call", CALLS)
def test_no_reference_leaks(call):
    watched = [PREDICT, PREDICT.signature, PREDICT.demos, STEPS, STEPS.steps, TEXT, DEMOS]
    assert_no_leaks(call, *watched, times=150)


def test_copies_are_collected():
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(30):
        mw.inject_instructions(STEPS, TEXT)
        mw.inject_demos(STEPS, DEMOS)
    gc.collect()
    assert len(gc.get_objects()) - before < 50
