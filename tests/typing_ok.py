"""Correct, fully typed use of both native modules: mypy --strict must accept it as is.

test_typing.py also runs it, so every call here must work at runtime too.
"""

from typing import Any, assert_type

import dspy

from tarvik.optimizers.core import modwright
from tarvik.optimizers.core.modwright import (
    _find_predict_module,
    clone_module,
    extract_instructions,
    inject_demos,
    inject_instructions,
)
from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining
from tarvik.optimizers.fendrel.mining import (
    _make_pair,
    group_by_error_type,
    mine_tiered_pairs,
    select_failure_focused_examples,
)


class QA(dspy.Module):
    def __init__(self) -> None:
        # Named explicitly: mypy does not exempt super() calls from the untyped-call check.
        dspy.Module.__init__(self)
        self.generate = dspy.ChainOfThought("question -> answer")

    def forward(self, question: str) -> dspy.Prediction:
        # Calling a module gives a Prediction on newer DSPy, Any on 3.0, which mypy --strict
        # refuses to return as is.
        prediction: dspy.Prediction = self.generate(question=question)
        return prediction


example: dict[str, str] = {"question": "Capital of France?"}
attempts = [Attempt(Score(0.0, "wrong_answer", "Wrong city."), "Lyon"), Attempt(Score(1.0), "Paris")]
formatter = ExampleFormatter(input_keys=("question",))

pairs = mine_tiered_pairs(example, attempts, formatter)
assert_type(pairs, list[ContrastiveExample])
assert_type(mine_tiered_pairs(example, attempts, formatter, 0), list[ContrastiveExample])
assert_type(
    mine_tiered_pairs(example=example, attempts=attempts, formatter=formatter, min_improvement=0.5),
    list[ContrastiveExample],
)
assert_type(_make_pair(example, attempts[0], attempts[1], formatter), ContrastiveExample)
assert_type(_make_pair(example=example, bad=attempts[0], good=attempts[1], formatter=formatter), ContrastiveExample)

groups = group_by_error_type(pairs)
assert_type(groups, dict[str, list[ContrastiveExample]])
assert_type(group_by_error_type(demonstrations=pairs), dict[str, list[ContrastiveExample]])

results: list[tuple[dict[str, str], list[Attempt], float]] = [(example, attempts, 1.0)]
chosen = select_failure_focused_examples(results)
assert_type(chosen, list[dict[str, str]])
assert_type(select_failure_focused_examples(results=results, floor_fraction=1), list[dict[str, str]])

# The names each module binds at import.
assert_type(mining.Attempt, type[Attempt])
assert_type(mining.ContrastiveExample, type[ContrastiveExample])
assert_type(mining.ExampleFormatter, type[ExampleFormatter])
assert_type(mining.__test__, dict[str, Any])
optional_text: mining.Optional[str] = None
optional_number: modwright.Optional[int] = None
assert_type(modwright.__test__, dict[str, Any])
assert_type(modwright.dspy.Predict, type[dspy.Predict])

program = QA()
assert_type(_find_predict_module(program), object | None)
assert_type(extract_instructions(program), str)
assert_type(extract_instructions(module=program), str)
assert_type(inject_instructions(program, "Answer with the city only."), QA)
assert_type(inject_instructions(module=program, new_instructions=""), QA)
demos = [dspy.Example(question="Capital of Peru?", answer="Lima")]
assert_type(inject_demos(program, demos), QA)
assert_type(inject_demos(module=program, demos=[]), QA)
assert_type(clone_module(program), QA)
assert_type(clone_module(module=dspy.Predict("question -> answer")), dspy.Predict)
assert_type(modwright.deepcopy(program), QA)

# What the stubs promise about the copies holds at runtime: each keeps the program's class.
for result in (inject_instructions(program, "x"), inject_demos(program, demos), clone_module(program)):
    assert type(result) is QA
