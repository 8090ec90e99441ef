"""Running a program on examples: rollout copies of its LMs, what each predictor saw and said, scores.

Each run happens on a copy of the program whose predictors hold copies of their language
models (``lm.copy(rollout_id=r, temperature=T)`` for a rollout, a plain copy for an
evaluation), so a run never touches the caller's program or LM, and DSPy's cache, which
would hand identical attempts back for identical prompts, keeps rollouts apart. A callback
installed for the run counts its LM calls and snapshots each predictor call as it ends:
ReAct appends to its history in place after a call, so reading the trace later would show a
first turn holding the whole trajectory.
"""

from __future__ import annotations

import copy
import inspect
import math
import numbers
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import dspy
from dspy.utils.callback import BaseCallback
from dspy.utils.parallelizer import ParallelExecutor

from tarvik.optimizers.core.modwright import clone_module
from tarvik.optimizers.core.types import Score

from .budget import CallCounter

__all__ = ["Call", "CallTally", "Run", "Runner", "as_score", "metric_caller"]

MetricFn = Callable[..., Any]


@dataclass(slots=True)
class Call:
    """One call of one predictor during a run, as it stood when the call ended."""

    predictor: str
    inputs: dict[str, Any]
    inputs_text: str
    outputs: dict[str, Any]
    outputs_text: str  # the output fields without the reasoning
    reasoning: str


@dataclass(slots=True)
class Run:
    """One run of the program at one example: its score, its predictor calls, its LM calls."""

    example: int
    rollout: int | None
    score: Score
    calls: list[Call] = field(default_factory=list)
    lm_calls: int = 0
    failed: bool = False
    metric_failed: bool = False  # the metric raised: the run says nothing about the program

    @property
    def evidence(self) -> bool:
        return not self.metric_failed

    def at(self, predictor: str) -> list[Call]:
        return [c for c in self.calls if c.predictor == predictor]


def _text(value: Any) -> str:
    return value if isinstance(value, str) else str(value)


def _is_reasoning(name: str, info: Any) -> bool:
    extra = getattr(info, "json_schema_extra", None) or {}
    return name == "reasoning" or "__dspy_reasoning_fallback" in extra


class CallTally(BaseCallback):
    """Counts the LM calls made while it is installed as a DSPy callback."""

    def __init__(self) -> None:
        self.lm_calls = 0

    def on_lm_start(self, call_id: str, instance: Any, inputs: dict[str, Any]) -> None:
        self.lm_calls += 1


class _RunWatcher(CallTally):
    """Counts one run's LM calls and snapshots its predictor calls as they end."""

    def __init__(self, names: Mapping[int, str], trace: list[Any]) -> None:
        super().__init__()
        self.names = names
        self.trace = trace
        self.seen = 0
        self.calls: list[Call] = []

    def on_module_end(self, call_id: str, outputs: Any | None, exception: BaseException | None = None) -> None:
        self.snapshot()

    def snapshot(self) -> None:
        while self.seen < len(self.trace):
            predictor, inputs, prediction = self.trace[self.seen]
            self.seen += 1
            name = self.names.get(id(predictor))
            if name is None:
                continue
            sig = predictor.signature
            # A History is appended to in place after the call: keep it as it stood.
            ins = {
                k: copy.deepcopy(inputs[k]) if isinstance(inputs[k], dspy.History) else inputs[k]
                for k in sig.input_fields
                if k in inputs
            }
            outs: dict[str, Any] = {}
            reasoning = ""
            shown: list[str] = []
            for key, info in sig.output_fields.items():
                value = prediction.get(key) if hasattr(prediction, "get") else getattr(prediction, key, None)
                outs[key] = value
                if _is_reasoning(key, info):
                    reasoning = "" if value is None else _text(value)
                else:
                    shown.append(f"{key}: {_text(value)}")
            self.calls.append(
                Call(
                    predictor=name,
                    inputs=ins,
                    inputs_text="\n".join(f"{k}: {_text(v)}" for k, v in ins.items()),
                    outputs=outs,
                    outputs_text="\n".join(shown),
                    reasoning=reasoning,
                )
            )


def as_score(value: Any) -> Score:
    """A metric's return value as a Score: a number or bool, or anything with ``score``
    (a ``dspy.Prediction``, a dict) and optionally ``feedback`` and ``error_type``."""
    if isinstance(value, Score):
        return value
    if isinstance(value, (bool, numbers.Real)):
        score, feedback, error_type = float(value), "", ""
    else:
        get = value.get if isinstance(value, Mapping) or hasattr(value, "get") else None
        if get is None:
            raise TypeError(
                f"the metric returned {type(value).__name__}; expected a number, a bool, or a "
                f"dspy.Prediction/dict with 'score' (and optionally 'feedback', 'error_type')"
            )
        raw = get("score")
        if raw is None:
            raise TypeError("the metric's result has no 'score'")
        score = float(raw)
        feedback = get("feedback") or ""
        error_type = get("error_type") or ""
    if math.isnan(score):
        raise ValueError("the metric returned NaN")
    return Score(score, str(error_type), str(feedback))


def metric_caller(metric: MetricFn) -> Callable[[Any, Any], Score]:
    """Call a three-argument metric ``(example, prediction, trace=None)`` or a five-argument
    one ``(..., pred_name, pred_trace)`` with the example and the prediction, None for the rest."""
    extra = 0
    try:
        params = list(inspect.signature(metric).parameters.values())
    except (TypeError, ValueError):
        params = []
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required = [p for p in positional if p.default is p.empty]
    extra = max(0, len(required) - 2)

    def call(example: Any, prediction: Any) -> Score:
        return as_score(metric(example, prediction, *([None] * extra)))

    return call


def _usage_tokens(history: Sequence[Mapping[str, Any]]) -> tuple[int, int]:
    prompt = completion = 0
    for entry in history:
        usage = entry.get("usage") or {}
        prompt += int(usage.get("prompt_tokens") or 0)
        completion += int(usage.get("completion_tokens") or 0)
    return prompt, completion


class Runner:
    """Runs a program on (example, rollout) jobs in DSPy's parallel executor."""

    def __init__(
        self,
        metric: MetricFn,
        *,
        default_lm: Any,
        temperature: float,
        num_threads: int,
        counter: CallCounter,
    ) -> None:
        self.score = metric_caller(metric)
        self.default_lm = default_lm
        self.temperature = temperature
        self.num_threads = num_threads
        self.counter = counter
        self.last_calls = 0  # LM calls of the last run() phase

    def _copy(self, program: dspy.Module, rollout: int | None) -> tuple[dspy.Module, list[Any]]:
        copy = clone_module(program)
        lms: list[Any] = []
        for _, pred in copy.named_predictors():
            base = pred.lm if pred.lm is not None else self.default_lm
            if rollout is None:
                lm = base.copy()
            else:
                lm = base.copy(rollout_id=rollout, temperature=self.temperature)
            pred.lm = lm
            lms.append(lm)
        return copy, lms

    def run(
        self, program: dspy.Module, examples: Sequence[dspy.Example], jobs: Sequence[tuple[int, int | None]]
    ) -> list[Run]:
        """One Run per job, in the order of ``jobs``; every call is added to the counter."""
        copies: dict[int | None, tuple[dspy.Module, dict[int, str], list[Any]]] = {}
        for _, rollout in jobs:
            if rollout not in copies:
                copy, lms = self._copy(program, rollout)
                names = {id(p): n for n, p in copy.named_predictors()}
                copies[rollout] = (copy, names, lms)

        def work(job: tuple[int, int | None]) -> Run:
            index, rollout = job
            copy, names, _ = copies[rollout]
            example = examples[index]
            trace: list[Any] = []
            watcher = _RunWatcher(names, trace)
            callbacks = [*dspy.settings.get("callbacks", []), watcher]
            failed = metric_failed = False
            with dspy.context(trace=trace, callbacks=callbacks):
                try:
                    prediction = copy(**example.inputs())
                except Exception as exc:  # the program failed at this example: a failed run
                    watcher.snapshot()
                    score, failed = Score(0.0, type(exc).__name__, str(exc)[:500]), True
                else:
                    watcher.snapshot()
                    try:
                        score = self.score(example, prediction)
                    except Exception as exc:
                        score, failed = Score(0.0, type(exc).__name__, str(exc)[:500]), True
                        metric_failed = True
            return Run(index, rollout, score, watcher.calls, watcher.lm_calls, failed, metric_failed)

        executor = ParallelExecutor(
            num_threads=self.num_threads,
            max_errors=len(jobs) + 1,
            disable_progress_bar=True,
            provide_traceback=False,
            timeout=0,  # no straggler resubmission: it would repeat calls and break determinism
        )
        results = executor.execute(work, list(jobs))
        runs: list[Run] = []
        for job, result in zip(jobs, results):
            if isinstance(result, Run):
                runs.append(result)
            else:  # work() catches everything a run can raise; this is the executor's own failure
                err = executor.exceptions_map.get(len(runs))
                runs.append(Run(job[0], job[1], Score(0.0, type(err).__name__ if err else "Error", str(err)), failed=True))
        # The calls: the callback's count, or the copies' histories where an LM answers without
        # DSPy's callbacks (a custom __call__); the copies are fresh, so their history is this phase.
        prompt = completion = recorded = 0
        for _, _, lms in copies.values():
            for lm in lms:
                history = getattr(lm, "history", None) or []
                p, c = _usage_tokens(history)
                prompt += p
                completion += c
                recorded += len(history)
        self.last_calls = max(recorded, sum(r.lm_calls for r in runs))
        self.counter.add(task=self.last_calls, prompt_tokens=prompt, completion_tokens=completion)
        return runs
