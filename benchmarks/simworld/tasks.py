"""The task families, and the tasks drawn from them."""

from __future__ import annotations

import random
import threading
from typing import Any, Callable

import dspy

from .pipeline import Pipeline
from .shop import Shop
from .single import Single
from .triage import Triage
from .world import Family, Judgement

TASKS = ("single", "pipeline", "list", "react")

FAMILIES: dict[str, Callable[[], Family]] = {"single": Single, "pipeline": Pipeline, "list": Triage, "react": Shop}
_FAMILY_CACHE: dict[str, Family] = {}
_FAMILY_LOCK = threading.Lock()


def family(name: str) -> Family:
    with _FAMILY_LOCK:
        if name not in _FAMILY_CACHE:
            _FAMILY_CACHE[name] = FAMILIES[name]()
        return _FAMILY_CACHE[name]


def all_families() -> list[Family]:
    return [family(n) for n in FAMILIES]


# --------------------------------------------------------------------------- tasks


class Task:
    """One task: a program factory, seeded splits and two metrics with the same scores."""

    def __init__(self, family: Family, seed: int, sizes: tuple[int, int, int]) -> None:
        self.name = family.name
        self.family = family
        self.seed = seed
        n = sum(sizes)
        if n > len(family.items):
            raise ValueError(f"task {family.name!r} has {len(family.items)} items; sizes {sizes} ask for {n}")
        order = list(range(len(family.items)))
        random.Random(f"split:{family.name}:{seed}").shuffle(order)
        picked = [family.example(family.items[i]) for i in order[:n]]
        a, b, _ = sizes
        self.train, self.val, self.test = picked[:a], picked[a:a + b], picked[a + b:]
        self.concepts = family.concepts

    def program(self) -> dspy.Module:
        return self.family.program()

    def rules(self) -> list[str]:
        """One wording of every rule of this task (for calibration: instructions stating them all)."""
        return [c.wordings[0] for c in self.concepts.values()]

    def _judge(self, example: Any, pred: Any) -> Judgement:
        key = next(str(example[k]) for k in self.family.input_keys)
        item = self.family.item_of(key)
        if item is None:
            raise ValueError(f"not an example of task {self.name!r}: {key!r}")
        if pred is None:
            return Judgement(0.0, "The program produced no prediction.", "no_prediction")
        return self.family.judge(item, pred)

    def metric(self, example: Any, pred: Any, trace: Any = None, pred_name: Any = None, pred_trace: Any = None) -> dspy.Prediction:
        j = self._judge(example, pred)
        return dspy.Prediction(score=j.score, feedback=j.feedback, error_type=j.error_type)

    def poor_metric(self, example: Any, pred: Any, trace: Any = None, pred_name: Any = None, pred_trace: Any = None) -> float:
        return self._judge(example, pred).score

    def __repr__(self) -> str:
        return f"Task({self.name!r}, seed={self.seed}, sizes={(len(self.train), len(self.val), len(self.test))})"


def make_task(name: str, seed: int = 0, sizes: tuple[int, int, int] = (24, 16, 40)) -> Task:
    if name not in TASKS:
        raise ValueError(f"unknown task {name!r}; expected one of {TASKS}")
    if len(sizes) != 3 or any(not isinstance(n, int) or n < 0 for n in sizes):
        raise ValueError(f"sizes must be three non-negative integers (train, val, test), got {sizes!r}")
    return Task(family(name), seed, sizes)
