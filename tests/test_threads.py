"""Every native function called from eight threads at once on shared inputs.

The interpreter lock is handed over as often as it can be, and the inputs call back into Python
code (properties, the formatter, deepcopy of a DSPy program), so threads switch in the middle of
native calls. Every result is checked against one computed beforehand by the pure-Python versions.
"""

import dataclasses
import math
import sys
import threading
from fractions import Fraction

import dspy
import pytest

import reference
from tarvik.optimizers.core import modwright
from tarvik.optimizers.core.types import Attempt, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining

THREADS = 8


@pytest.fixture(autouse=True)
def frequent_switches():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def hammer(work, rounds):
    """Runs `work()` `rounds` times in each of THREADS threads started together."""
    start = threading.Barrier(THREADS)
    failures = []

    def worker():
        start.wait()
        try:
            for _ in range(rounds):
                work()
        except BaseException as exc:  # reported below, from the main thread
            failures.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures[:3]


# ---------------------------------------------------------------------------
# Mining


class SlowScore(Score):
    """A score whose `value` is computed by Python code, a point where threads can switch."""

    __slots__ = ("_value",)

    @property
    def value(self):
        return self._value

    @value.setter
    def value(self, new):
        self._value = new


def attempts_of(*values, score=Score):
    """Attempts scoring `values`; the first has no output, the others outputs longer than 500 characters."""
    return [
        Attempt(score(value, f"error {i % 3}" if i % 3 else "", f"feedback {i}"), "answer " * 80 * i, f"why {i}")
        for i, value in enumerate(values)
    ]


FORMATTER = ExampleFormatter(input_keys=("question",))
EXAMPLE = {"question": "What is 6 * 7?", "id": 1}
# Exact floats with a tie and one attempt listed twice (the native fast paths), and mixed
# numbers read through a property.
FLOATS = attempts_of(0.5, 0.1, 0.9, 0.5, 0.52, 0.2, 0.95, 0.0)
FLOATS.append(FLOATS[2])
MIXED = attempts_of(1, 0.25, Fraction(1, 2), 0.75, True, 0.3, score=SlowScore)
EXAMPLES = [{"id": i} for i in range(12)]
RESULTS = [
    (EXAMPLES[0], FLOATS[:3], 0.9),
    (EXAMPLES[1], [], 0.0),
    (EXAMPLES[2], FLOATS[6:7], 0.95),  # mastered
    (EXAMPLES[3], MIXED[:4], 0.75),
    [EXAMPLES[4], MIXED[4:], 1],
    (EXAMPLES[5], attempts_of(0.9, 0.95), 0.95),  # mastered
    (EXAMPLES[6], attempts_of(0.0, 0.1), 0.95),  # a spread of 0.1 is not mastered
    (EXAMPLES[7], FLOATS, 0.95),
    (EXAMPLES[8], attempts_of(0.5, 0.5), 0.5),
    (EXAMPLES[9], attempts_of(0.25, 0.5), 1.5),  # a priority below zero
    (EXAMPLES[0], MIXED, 0.6),  # the same example a second time
    (EXAMPLES[10], attempts_of(0.95), 0.9),  # mastered
]
WITH_NAN = RESULTS + [(EXAMPLES[11], attempts_of(0.4, math.nan), 0.5)]
PAIRS = reference.mine_tiered_pairs(EXAMPLE, FLOATS, FORMATTER, 0.0) + reference.mine_tiered_pairs(
    EXAMPLE, MIXED, FORMATTER, 0.0
)


def mining_calls(m):
    """Calls of every mining function of module `m` on the shared inputs, each with a picture of its result."""
    return [
        (lambda: m.mine_tiered_pairs(EXAMPLE, FLOATS, FORMATTER), pairs_view),
        (lambda: m.mine_tiered_pairs(EXAMPLE, MIXED, FORMATTER, 0.05), pairs_view),
        (lambda: m._make_pair(EXAMPLE, MIXED[1], FLOATS[2], FORMATTER), pair_view),
        (lambda: m.group_by_error_type(PAIRS), groups_view),
        (lambda: m.select_failure_focused_examples(RESULTS), ids),
        (lambda: m.select_failure_focused_examples(RESULTS, 0.9), ids),
        (lambda: m.select_failure_focused_examples(WITH_NAN, 1), ids),
    ]


def ids(items):
    return [id(item) for item in items]


def pair_view(pair):
    """The pair's fields: texts by value, the objects passed through by identity."""
    return [
        value if type(value) is str else id(value)
        for value in (getattr(pair, field.name) for field in dataclasses.fields(pair))
    ]


def pairs_view(pairs):
    return [pair_view(pair) for pair in pairs]


def groups_view(groups):
    return [(key, ids(members)) for key, members in groups.items()]


def test_mining_from_threads():
    expected = [view(call()) for call, view in mining_calls(reference)]
    assert all(expected) and len(expected[0]) > 2 and len(expected[3]) > 1
    calls = mining_calls(mining)
    assert [view(call()) for call, view in calls] == expected  # in one thread first

    def work():
        for (call, view), want in zip(calls, expected):
            assert view(call()) == want

    hammer(work, rounds=1000)


# ---------------------------------------------------------------------------
# Program utilities, on a real DSPy program


class Solver(dspy.Module):
    def __init__(self):
        super().__init__()
        self.generate = dspy.ChainOfThought("question -> answer")

    def forward(self, question):
        return self.generate(question=question)


NEW = "Answer with a single number."


def test_modwright_from_threads():
    program = Solver()
    inner = program.generate.predict
    inner.demos = [dspy.Example(question="What is 1 + 1?", answer="2").with_inputs("question")]
    old_demos, old_signature = inner.demos, inner.signature
    instructions = old_signature.instructions
    new_demos = [dspy.Example(question="What is 2 + 2?", answer="4").with_inputs("question")]

    def work():
        assert modwright._find_predict_module(program) is inner
        assert modwright.extract_instructions(program) == instructions

        changed = modwright.inject_instructions(program, NEW)
        assert type(changed) is Solver and changed is not program
        assert type(changed.generate) is dspy.ChainOfThought and changed.generate is not program.generate
        assert changed.generate.predict.signature.instructions == NEW
        assert changed.generate.predict.demos == old_demos and changed.generate.predict.demos is not old_demos

        taught = modwright.inject_demos(program, new_demos)
        assert taught.generate.predict.demos is new_demos
        assert modwright.extract_instructions(taught) == instructions

        clone = modwright.clone_module(program)
        assert type(clone) is Solver and clone.generate.predict is not inner
        assert clone.generate.predict.demos == old_demos and clone.generate.predict.signature is old_signature

    hammer(work, rounds=40)
    # The shared program was never written to.
    assert program.generate.predict is inner and inner.demos is old_demos and inner.signature is old_signature
