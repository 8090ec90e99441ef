"""How many calls a run may make, how they are spread over its phases, and the call counter.

A run has a baseline phase (the student on the validation subset) and then steps. A step
solves a batch of training examples ``attempts`` times each, makes one reflection call per
target predictor (two when the first answer must be retried), runs the candidate on the
same batch with the same rollouts (the paired gate) and, after a paired win, on the
validation subset (the validation gate).

The validation subset is a seeded, fixed part of the validation set, so that every
candidate is measured on the same examples. With a call budget it is sized to it: a full
evaluation of a large validation set would otherwise take most of a small budget.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Callable
from dataclasses import asdict, dataclass
from typing import Any

__all__ = ["AUTO_STEPS", "CallCounter", "Plan", "make_plan"]

# Steps (proposals) per preset when no explicit max_steps is given.
AUTO_STEPS = {"light": 6, "medium": 12, "heavy": 24}

# Default batch size without a call budget, and the smallest useful one.
DEFAULT_BATCH = 8
MIN_BATCH = 4
# Share of a call budget the validation subset may take per evaluation, and its size bounds.
VAL_SHARE = 0.06
MIN_VAL = 4
DEFAULT_MAX_VAL = 32


@dataclass(frozen=True, slots=True)
class Plan:
    """The sizes a run uses and the calls each phase is expected to take."""

    steps: int
    batch_size: int
    first_batch: int
    attempts: int
    val_size: int
    calls_per_run: float
    targets: int
    baseline_calls: int
    solve_calls: int
    later_solve_calls: int
    reflection_calls: int
    gate_calls: int
    later_gate_calls: int
    validation_calls: int
    max_lm_calls: int | None
    # What a budget too small for the planned step made the run leave out, in words (see make_plan).
    cuts: tuple[str, ...] = ()

    @property
    def step_calls(self) -> int:
        """Calls of the first step, validation included."""
        return self.solve_calls + self.reflection_calls + self.gate_calls + self.validation_calls

    @property
    def total_calls(self) -> int:
        """Calls of the whole run if every step goes to validation, capped by the budget."""
        later = self.later_solve_calls + self.reflection_calls + self.later_gate_calls + self.validation_calls
        total = self.baseline_calls + (self.step_calls + (self.steps - 1) * later if self.steps else 0)
        return total if self.max_lm_calls is None else min(total, self.max_lm_calls)

    def as_dict(self) -> dict[str, Any]:
        out = asdict(self)
        out["step_calls"] = self.step_calls
        out["total_calls"] = self.total_calls
        return out


def _runs(n: float, calls_per_run: float) -> int:
    return math.ceil(n * calls_per_run)


def make_plan(
    *,
    n_train: int,
    n_val: int,
    targets: int,
    calls_per_run: float,
    auto: str | None,
    max_steps: int | None,
    max_lm_calls: int | None,
    attempts: int | None,
    batch_size: int | None,
    feedback: bool = False,
) -> Plan:
    """Size a run to its data and budget.

    Without a call budget: the preset's (or ``max_steps``) steps, ``batch_size`` (default 8),
    3 attempts (or ``attempts``) and the whole validation set up to 32 examples.

    With ``max_lm_calls``: the validation subset takes about 6% of the budget per evaluation
    (at least 4 examples), and the batch is sized so that four steps fit after the baseline.
    ``attempts=None`` chooses the attempts per example: three, or fewer when a batch of 8
    would not fit otherwise. Without feedback only a contrast between two attempts at the
    same example shows a mistake, so they stay at 2 or more (and the batch at 4 or more);
    when the metric's feedback explains its failures (``feedback``), one attempt per example
    shows the mistake already, and more examples show more kinds of mistake. The steps are
    as many as the budget is expected to pay for, capped by ``max_steps`` (not by ``auto``'s preset).

    A later step solves only the examples new to its batch, its paired gate reruns only the
    examples that failed at least once, and validation runs only after a paired win: the
    counts of the first step are an upper bound, those of the later ones an estimate.

    ``first_batch``: when a budget's planned steps would not solve three quarters of the
    training examples once, the first step is broad instead: as many training examples as the budget lets it
    finish (the step trims its batch to fit, and its paired gate reruns only the failures it
    can pay for), since with feedback each example names its mistake and more examples name
    more kinds of mistake. Without feedback this holds only when the budget pays for one step:
    with more, later steps correct the first one. Otherwise it is ``batch_size``.
    """
    c = max(calls_per_run, 1.0)
    val_size = min(n_val, DEFAULT_MAX_VAL)
    if max_lm_calls is not None:
        val_size = min(val_size, max(MIN_VAL, int(max_lm_calls * VAL_SHARE / c)))
    baseline = _runs(val_size, c)
    reflect = targets
    validation = _runs(val_size, c)

    # A call budget sets the steps itself: the preset counts only without one.
    attempts_given = attempts
    steps_cap = max_steps if max_steps is not None else None if max_lm_calls is not None else AUTO_STEPS.get(auto or "")
    chosen = attempts if attempts is not None else 3
    if batch_size is None:
        batch = min(n_train, DEFAULT_BATCH)
        if max_lm_calls is not None:
            # The paired gate reruns about half a batch.
            share = (max_lm_calls - baseline) / 4 - reflect - validation
            want = min(batch, DEFAULT_BATCH if feedback else MIN_BATCH)
            options = [attempts] if attempts is not None else ([3, 2, 1] if feedback else [3, 2])
            for a in options:
                chosen = a
                fit = int(share / (1.5 * a * c))
                if fit >= want:
                    break
            # The floor: a step that cannot afford it drops fresh examples to finish in budget.
            batch = max(want, MIN_BATCH, min(batch, fit))
        batch = min(batch, n_train)
    else:
        batch = min(batch_size, n_train)
    attempts = chosen

    cuts: list[str] = []
    if max_lm_calls is not None and max_lm_calls - baseline < _first_step(batch, attempts, c, reflect, validation):
        # The budget pays for the baseline but not for the planned step: fewer attempts (unless
        # the caller set them), then fewer examples, down to one; when not even that fits, the
        # run can only try demos that need no solving (see the labelled step) or none at all.
        room = max_lm_calls - baseline
        planned = (batch, attempts)
        if attempts_given is None and attempts > 1 and room >= _first_step(1, 1, c, reflect, validation):
            attempts = 1
        while batch > 1 and room < _first_step(batch, attempts, c, reflect, validation):
            batch -= 1
        if room < _first_step(batch, attempts, c, reflect, validation):
            cuts.append(f"every rule step (one example, one attempt: about {_first_step(1, 1, c, reflect, validation)} calls; "
                        f"{room} are left after the baseline); only demos from the training labels are tried, "
                        f"where the examples carry a predictor's fields")
        else:
            if attempts != planned[1]:
                cuts.append(f"attempts per example ({planned[1]} -> {attempts})")
            if batch != planned[0]:
                cuts.append(f"examples per step ({planned[0]} -> {batch})")
    # A later step solves only the examples new to its batch (at least half of it).
    solve = _runs(batch * attempts, c)
    later = _runs(math.ceil(batch / 2) * attempts, c)
    gate = _runs(batch * attempts, c)
    later_gate = _runs(math.ceil(batch / 2) * attempts, c)
    first = solve + reflect + gate + validation
    if max_lm_calls is None:
        steps = steps_cap if steps_cap is not None else AUTO_STEPS["light"]
    else:
        room = max_lm_calls - baseline
        steps = 0 if room < first else 1 + (room - first) // (later + reflect + later_gate + validation)
        if steps_cap is not None:
            steps = min(steps, steps_cap)
    first_batch = batch
    seen = batch + max(steps - 1, 0) * math.ceil(batch / 2)
    # (Broad whenever the steps would miss any example, the pipeline at 300 calls, whose four steps
    # would see 20 of 24, spent 275 calls on its first; under the misleading judge its halves then
    # left a right rule out with the wrong one and no step was left to bring it back, 2027-01-02.)
    if max_lm_calls is not None and batch_size is None and steps and 4 * seen < 3 * n_train and (feedback or steps == 1):
        first_batch = n_train
    if feedback and first_batch > batch and batch < MIN_BATCH:
        # Such a broad first step runs no paired gate and solves more examples in its room (see
        # the loop's step): what is left out is the gate, not examples.
        cuts = [c for c in cuts if not c.startswith("examples per step")]
        cuts.append("the first step's paired gate (its calls solve more examples; validation alone judges)")
    return Plan(
        steps=steps,
        batch_size=batch,
        first_batch=first_batch,
        attempts=attempts,
        val_size=val_size,
        calls_per_run=c,
        targets=targets,
        baseline_calls=baseline,
        solve_calls=solve,
        later_solve_calls=later,
        reflection_calls=reflect,
        gate_calls=gate,
        later_gate_calls=later_gate,
        validation_calls=validation,
        max_lm_calls=max_lm_calls,
        cuts=tuple(cuts),
    )


def _first_step(batch: int, attempts: int, c: float, reflect: int, validation: int) -> int:
    """The calls of a first step: solve and gate the batch, reflect, validate."""
    return 2 * _runs(batch * attempts, c) + reflect + validation


class CallCounter:
    """Counts the task and reflection calls of a run, from any thread.

    ``task`` and ``reflection`` are a phase's calls once it has ended (the callbacks' count or
    the LM copies' histories, whichever is larger). Calls are also counted as they start
    (:meth:`started`): :meth:`spent` is the larger of the two, and each of ``listeners`` is
    called with the counter after every change (from the thread that made it), so that what
    is spent can be saved and shown as it is spent."""

    def __init__(self, task: int = 0, reflection: int = 0) -> None:
        self._lock = threading.Lock()
        self.task = task
        self.reflection = reflection
        self.prompt_tokens = 0
        self.completion_tokens = 0
        # Calls started since the last add(), task and reflection.
        self.live_task = 0
        self.live_reflection = 0
        # The LM calls the metric made (a judge's): counted apart, outside ``total``.
        self.metric = 0
        self.listeners: list[Callable[[CallCounter], None]] = []

    @property
    def total(self) -> int:
        return self.task + self.reflection

    def add(self, *, task: int = 0, reflection: int = 0, prompt_tokens: int = 0, completion_tokens: int = 0) -> None:
        with self._lock:
            self.task += task
            self.reflection += reflection
            self.prompt_tokens += prompt_tokens
            self.completion_tokens += completion_tokens
            self.live_task = self.live_reflection = 0
        self._changed()

    def started(self, *, reflection: bool = False) -> None:
        """One LM call is about to be made."""
        with self._lock:
            if reflection:
                self.live_reflection += 1
            else:
                self.live_task += 1
        self._changed()

    def judged(self) -> None:
        """One LM call of the metric's is about to be made."""
        with self._lock:
            self.metric += 1

    def settle(self) -> None:
        """Count the calls started and not yet added (a phase cut short) as made."""
        with self._lock:
            self.task += self.live_task
            self.reflection += self.live_reflection
            self.live_task = self.live_reflection = 0
        self._changed()

    def spent(self) -> dict[str, int]:
        """The counts with the calls started and not yet added."""
        with self._lock:
            return {
                "task": self.task + self.live_task,
                "reflection": self.reflection + self.live_reflection,
                "prompt_tokens": self.prompt_tokens,
                "completion_tokens": self.completion_tokens,
            }

    def _changed(self) -> None:
        for listener in list(self.listeners):
            listener(self)

    def state(self) -> dict[str, int]:
        return {
            "task": self.task,
            "reflection": self.reflection,
            "prompt_tokens": self.prompt_tokens,
            "completion_tokens": self.completion_tokens,
            "metric": self.metric,
        }

    def restore(self, state: dict[str, int]) -> None:
        self.task = state["task"]
        self.reflection = state["reflection"]
        self.prompt_tokens = state["prompt_tokens"]
        self.completion_tokens = state["completion_tokens"]
        self.metric = state.get("metric", 0)  # absent from a state saved before it was counted
