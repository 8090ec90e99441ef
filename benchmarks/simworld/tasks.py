"""The task families, and the tasks drawn from them."""

from __future__ import annotations

import random
import threading
from typing import Any, Callable

import dspy

from .catalogue import Catalogue
from .customs import Customs
from .formats import Formats
from .pipeline import Pipeline
from .shipping import Shipping
from .shop import Shop
from .single import Single
from .triage import Triage
from .concepts import draw, pick
from .world import Family, Judgement, norm

TASKS = ("single", "pipeline", "list", "react", "format", "deep", "modules", "large")
REGIMES = ("rich", "kind", "poor", "noisy", "misleading")
NOISE = 0.2  # the noisy judge is wrong on this share of its calls
MISLEADING = 0.25  # the misleading judge states a wrong rule on this share of the examples

FAMILIES: dict[str, Callable[[], Family]] = {"single": Single, "pipeline": Pipeline, "list": Triage, "react": Shop,
                                             "format": Formats, "deep": Shipping, "modules": Catalogue, "large": Customs}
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
        self._lock = threading.Lock()
        self._judged: dict[tuple[str, str], int] = {}  # how often the noisy judge saw an output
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

    def metrics(self, regime: str) -> tuple[Callable[..., Any], Callable[..., float]]:
        """The metric of a regime (what an optimiser that reads feedback is given) and its
        score as a bare float (for optimisers that take one). The held-out score is always
        `poor_metric`'s: the honest judge.

        rich: feedback that states the rule of the mistake. kind: feedback that names only
        the kind of mistake ("Wrong label."). poor: a bare float. noisy: the rich judge,
        wrong on about a fifth of its calls (a right output judged wrong, a wrong one right;
        each call draws afresh, so judging an output again may give another verdict).
        misleading: the rich judge, whose feedback on a seeded quarter of the examples
        states a wrong rule instead."""
        if regime not in REGIMES:
            raise ValueError(f"unknown regime {regime!r}; expected one of {REGIMES}")
        judge = {"rich": self._judge, "poor": self._judge, "kind": self._kind_judge, "noisy": self._noisy_judge,
                 "misleading": self._misleading_judge}[regime]

        def metric(example: Any, pred: Any, trace: Any = None, pred_name: Any = None, pred_trace: Any = None) -> Any:
            j = judge(example, pred)
            if regime == "poor":
                return j.score
            return dspy.Prediction(score=j.score, feedback=j.feedback, error_type=j.error_type)

        def float_metric(example: Any, pred: Any, trace: Any = None, pred_name: Any = None, pred_trace: Any = None) -> float:
            return judge(example, pred).score

        metric.__name__ = f"{self.name}_{regime}_metric"
        return metric, float_metric

    def _key(self, example: Any) -> str:
        return next(str(example[k]) for k in self.family.input_keys)

    def _kind_judge(self, example: Any, pred: Any) -> Judgement:
        j = self._judge(example, pred)
        if j.score >= 1.0:
            return j
        kind = self.family.kind_of(j.error_type) if j.error_type != "no_prediction" else "No answer."
        return Judgement(j.score, kind, "_".join(kind.strip(".").casefold().split()))

    def _noisy_judge(self, example: Any, pred: Any) -> Judgement:
        j = self._judge(example, pred)
        key = self._key(example)
        shown = norm(repr(sorted((k, str(v)) for k, v in dict(pred.items()).items() if k != "history"))) if pred is not None else ""
        with self._lock:
            n = self._judged.get((key, shown), 0)
            self._judged[(key, shown)] = n + 1
        if draw(self.seed, "noisy judge", self.name, key, shown, n) >= NOISE:
            return j
        if j.score >= 1.0:
            return Judgement(0.0, "The answer is wrong.", "wrong_answer")
        return Judgement(1.0, "Correct.", "")

    def _misleading_judge(self, example: Any, pred: Any) -> Judgement:
        j = self._judge(example, pred)
        key = self._key(example)
        traps = list(self.family.traps.values())
        if j.score >= 1.0 or not traps or draw(self.seed, "misleading", self.name, key) >= MISLEADING:
            return j
        same = [t for t in traps if t.habit == j.error_type]
        trap = same[0] if same else traps[int(draw(self.seed, "which trap", key) * len(traps))]
        return Judgement(j.score, pick(trap.concept.wordings, self.seed, "misleading wording", key), j.error_type)

    def __repr__(self) -> str:
        return f"Task({self.name!r}, seed={self.seed}, sizes={(len(self.train), len(self.val), len(self.test))})"


def make_task(name: str, seed: int = 0, sizes: tuple[int, int, int] | None = None) -> Task:
    """A task of family `name`; `sizes` (train, validation, held-out) defaults to the family's."""
    if name not in TASKS:
        raise ValueError(f"unknown task {name!r}; expected one of {TASKS}")
    if sizes is None:
        sizes = family(name).sizes
    if len(sizes) != 3 or any(not isinstance(n, int) or n < 0 for n in sizes):
        raise ValueError(f"sizes must be three non-negative integers (train, val, test), got {sizes!r}")
    return Task(family(name), seed, sizes)
