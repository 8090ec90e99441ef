"""Wrong calls of both native modules. Each line marked `# E: <code>` must draw that mypy
error code under --strict, and no other line may draw an error."""

import dspy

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

program = dspy.ChainOfThought("question -> answer")
example = {"question": "Capital of France?"}
attempts = [Attempt(Score(1.0), "Paris")]
formatter = ExampleFormatter()

group_by_error_type(5)  # E: arg-type
mine_tiered_pairs({}, [], None, "x")  # E: arg-type
mine_tiered_pairs(example, attempts)  # E: call-arg
mine_tiered_pairs(example, attempts, formatter, floor_fraction=0.1)  # E: call-arg
mine_tiered_pairs([example], attempts, formatter)  # E: arg-type
mine_tiered_pairs(example, [Score(1.0)], formatter)  # E: list-item
_make_pair(example, attempts[0], formatter, formatter)  # E: arg-type
pairs: list[Attempt] = mine_tiered_pairs(example, attempts, formatter)  # E: assignment
groups: dict[str, ContrastiveExample] = group_by_error_type([])  # E: assignment
select_failure_focused_examples([(example, attempts)])  # E: arg-type
select_failure_focused_examples([(example, attempts, 1.0)], floor_fraction="0.3")  # E: arg-type
chosen: list[str] = select_failure_focused_examples([(example, attempts, 1.0)])  # E: assignment
mining.not_a_name  # E: attr-defined

inject_instructions(program, 3)  # E: arg-type
inject_instructions(program)  # E: call-arg
inject_instructions("program", "text")  # E: type-var
inject_demos(program, (1, 2))  # E: arg-type
extract_instructions(5)  # E: arg-type
_find_predict_module(None)  # E: arg-type
text: str = _find_predict_module(program)  # E: assignment
count: int = extract_instructions(program)  # E: assignment
copy: dspy.Predict = clone_module(program)  # E: assignment
clone_module(program, program)  # E: call-arg
