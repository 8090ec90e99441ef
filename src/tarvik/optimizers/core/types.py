"""Records shared by the optimizers: scores, attempts, contrastive pairs and the context formatter."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

__all__ = ["Score", "Attempt", "ContrastiveExample", "ExampleFormatter"]


@dataclass(slots=True)
class Score:
    """A metric's verdict on one prediction; an empty ``error_type`` means no error."""

    value: float
    error_type: str = ""
    feedback: str = ""


@dataclass(slots=True)
class Attempt:
    """One scored attempt of a program at a training example."""

    score: Score
    prediction: Any = None
    reasoning: str = ""


@dataclass(slots=True)
class ContrastiveExample:
    """A worse attempt set beside a better one at the same example."""

    context: str
    bad_output: str
    bad_score: float
    good_output: str
    good_score: float
    error_type: str = ""
    feedback: str = ""
    bad_reasoning: Any = ""
    good_reasoning: Any = ""


@dataclass(slots=True)
class ExampleFormatter:
    """Renders an example dict as one ``key: value`` line per item.

    ``input_keys`` picks the keys to show, in that order (missing ones are skipped);
    by default every key is shown in the dict's order. ``exclude_keys`` are never shown.
    """

    input_keys: tuple[str, ...] | None = None
    exclude_keys: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        # Accept any iterable of keys, or a single key.
        if self.input_keys is not None:
            keys = self.input_keys
            self.input_keys = (keys,) if isinstance(keys, str) else tuple(keys)
        excluded = self.exclude_keys
        self.exclude_keys = (excluded,) if isinstance(excluded, str) else tuple(excluded)

    def format_context(self, example: dict[Any, Any]) -> str:
        """Return the selected items of ``example`` as ``key: value`` lines."""
        # Plain loops: this runs once per contrastive pair, and a comprehension
        # costs a frame of its own.
        exclude = self.exclude_keys
        lines: list[str] = []
        if self.input_keys is None:
            for key, value in example.items():
                if key not in exclude:
                    lines.append(f"{key}: {value}")
        else:
            for key in self.input_keys:
                if key in example and key not in exclude:
                    lines.append(f"{key}: {example[key]}")
        return "\n".join(lines)
