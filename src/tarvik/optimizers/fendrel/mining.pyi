# Type stubs for the native module tarvik.optimizers.fendrel.mining.
#
# The runtime checks that `example` is exactly a dict and that `attempts`,
# `demonstrations` and `results` are exactly lists (subclasses are refused);
# float parameters also take an int or anything with __float__ or __index__.
# Example dicts are passed through untouched, so selection returns the caller's
# own dict type.

from typing import Any, Optional as Optional, TypeVar

from tarvik.optimizers.core.types import (
    Attempt as Attempt,
    ContrastiveExample as ContrastiveExample,
    ExampleFormatter as ExampleFormatter,
)

_Example = TypeVar("_Example", bound=dict[Any, Any])

__test__: dict[str, Any]

def mine_tiered_pairs(
    example: dict[Any, Any],
    attempts: list[Attempt],
    formatter: ExampleFormatter,
    min_improvement: float = 0.02,
) -> list[ContrastiveExample]: ...
def _make_pair(
    example: dict[Any, Any], bad: Attempt, good: Attempt, formatter: ExampleFormatter
) -> ContrastiveExample: ...
def group_by_error_type(
    demonstrations: list[ContrastiveExample],
) -> dict[str, list[ContrastiveExample]]: ...
def select_failure_focused_examples(
    results: list[tuple[_Example, list[Attempt], float]], floor_fraction: float = 0.3
) -> list[_Example]: ...
