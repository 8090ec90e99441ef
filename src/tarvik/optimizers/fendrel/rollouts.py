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

import contextvars
import copy
import inspect
import logging
import math
import numbers
import threading
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import dspy
from dspy.utils.callback import BaseCallback
from dspy.utils.parallelizer import ParallelExecutor

from tarvik.optimizers.core.predictors import copy_program
from tarvik.optimizers.core.types import Score

from .budget import CallCounter

__all__ = [
    "Call", "CallTally", "LiveCount", "Run", "RunsFailed", "Runner", "ScoreOutOfRange", "as_score", "metric_caller",
]

logger = logging.getLogger("tarvik.optimizers")

MetricFn = Callable[..., Any]


class ScoreOutOfRange(ValueError):
    """The metric returned a score outside [0, 1]: the run stops, since every decision
    (perfect runs, the gates, the scores reported) reads scores on that scale."""


class RunsFailed(RuntimeError):
    """Too many runs of one batch failed (the program or the metric raised): see ``max_errors``."""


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
    rescored: tuple[float, ...] = ()  # the metric's scores of the same prediction asked again (see Runner.run)
    # The program's output, kept for judging it again (``Runner.rejudge``); not saved with the state.
    prediction: Any = field(default=None, repr=False, compare=False)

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


# Set while the metric runs (see ``metric_caller``): the LM calls a judge makes then are the
# metric's, not the program's. They are counted apart and do not spend ``max_lm_calls``: counted
# as the program's, a judge asked five times over each of the baseline's first runs made a
# one-call program look like six calls a run, and a budget of 60 planned no step that could learn.
# (A judge that fans its calls out to threads of its own starts them outside this context: those
# are counted as the program's, as before.)
_JUDGING: contextvars.ContextVar[bool] = contextvars.ContextVar("tarvik_judging", default=False)


class LiveCount(BaseCallback):
    """Counts every LM call of a compile as it starts (installed for the whole compile); a call
    of ``reflection_lm`` counts as a reflection call, a call made inside the metric as the
    metric's (see ``_JUDGING``)."""

    def __init__(self, counter: CallCounter) -> None:
        self.counter = counter
        self.reflection_lm: Any = None

    def on_lm_start(self, call_id: str, instance: Any, inputs: dict[str, Any]) -> None:
        if _JUDGING.get():
            self.counter.judged()
            return
        self.counter.started(reflection=instance is self.reflection_lm and instance is not None)


class CallTally(BaseCallback):
    """Counts the LM calls made while it is installed as a DSPy callback, the metric's left out."""

    def __init__(self) -> None:
        self.lm_calls = 0

    def on_lm_start(self, call_id: str, instance: Any, inputs: dict[str, Any]) -> None:
        if not _JUDGING.get():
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
        score, feedback, error_type = float(value.value), value.feedback, value.error_type
    elif isinstance(value, (bool, numbers.Real)):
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
    if -1e-9 <= score < 0.0 or 1.0 < score <= 1.0 + 1e-9:  # rounding in the metric's own sums
        score = min(1.0, max(0.0, score))
    if not 0.0 <= score <= 1.0:
        raise ScoreOutOfRange(
            f"the metric returned the score {score!r}; Fendrel reads scores between 0 and 1 (1 is a "
            f"perfect run): scale the metric's score into [0, 1]"
        )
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
        token = _JUDGING.set(True)
        try:
            value = metric(example, prediction, *([None] * extra))
        finally:
            _JUDGING.reset(token)
        return as_score(value)

    return call


def _usage_tokens(history: Sequence[Mapping[str, Any]]) -> tuple[int, int]:
    prompt = completion = 0
    for entry in history:
        usage = entry.get("usage") or {}
        prompt += int(usage.get("prompt_tokens") or 0)
        completion += int(usage.get("completion_tokens") or 0)
    return prompt, completion


def _cause(exc: BaseException) -> str:
    text = f"{type(exc).__name__}: {exc}"
    return text if len(text) <= 300 else text[:297] + "..."


def median_verdict(verdicts: Sequence[Score]) -> Score:
    """The verdict whose score is the median of ``verdicts`` (the first such, in their order)."""
    mid = sorted(v.value for v in verdicts)[len(verdicts) // 2]
    return next(v for v in verdicts if v.value == mid)


class Runner:
    """Runs a program on (example, rollout) jobs in DSPy's parallel executor.

    A run whose program or metric raises is a failed run, scored 0. A batch of runs in which
    some failed logs one WARNING with the causes; once ``max_errors`` runs of one batch have
    failed, the batch stops starting runs and :class:`RunsFailed` is raised, from the first
    failure (as ``dspy.Evaluate`` stops after its ``max_errors``). A score outside [0, 1]
    stops the batch the same way and raises :class:`ScoreOutOfRange`.
    """

    def __init__(
        self,
        metric: MetricFn,
        *,
        default_lm: Any,
        temperature: float,
        num_threads: int,
        counter: CallCounter,
        max_errors: int | None = None,
    ) -> None:
        self.score = metric_caller(metric)
        self.default_lm = default_lm
        self.temperature = temperature
        self.num_threads = num_threads
        self.counter = counter
        self.max_errors = max_errors
        self.last_calls = 0  # LM calls of the last run() phase
        # The metric's verdicts taken per run; the run's score is their median (see run()).
        self.judgements = 1

    def _copy(self, program: dspy.Module, rollout: int | None) -> tuple[dspy.Module, list[Any]]:
        copy = copy_program(program)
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
        self,
        program: dspy.Module | Sequence[dspy.Module],
        examples: Sequence[dspy.Example],
        jobs: Sequence[tuple[int, int | None]],
        *,
        must_succeed: bool = False,
        rescore: int = 0,
    ) -> list[Run]:
        """One Run per job, in the order of ``jobs``; every call is added to the counter.

        ``must_succeed``: when every run fails, raise :class:`RunsFailed` from the first
        failure (the baseline: a program or metric that fails on every example is a fault to
        report at once, not a score of 0 to optimise). ``rescore``: the metric scores each
        run's prediction this many times more (``Run.rescored``), which shows whether it
        judges the same output the same way twice. With ``judgements`` above 1 (a metric seen to
        judge one output two ways), each run is judged that many times and scored by the median
        verdict, whose feedback it keeps. ``program`` may be one program per job, all run in
        one batch."""
        programs = [program] * len(jobs) if isinstance(program, dspy.Module) else list(program)
        if len(programs) != len(jobs):
            raise ValueError(f"{len(programs)} programs for {len(jobs)} jobs")
        # One copy per program and rollout; ``programs`` holds every program for the batch, so
        # an id stands for one program throughout.
        copies: dict[tuple[int, int | None], tuple[dspy.Module, dict[int, str], list[Any]]] = {}
        for prog, (_, rollout) in zip(programs, jobs):
            if (id(prog), rollout) not in copies:
                copy, lms = self._copy(prog, rollout)
                names = {id(p): n for n, p in copy.named_predictors()}
                copies[id(prog), rollout] = (copy, names, lms)

        # The failures of this batch, by job position: their exceptions (with tracebacks) are
        # kept only for the report below, never in a Run.
        errors: dict[int, tuple[str, BaseException]] = {}
        lock = threading.Condition()
        stop = threading.Event()
        limit = self.max_errors
        active = [0]  # runs under way

        def failed(k: int, where: str, exc: BaseException) -> None:
            with lock:
                errors[k] = (where, exc)
                if isinstance(exc, ScoreOutOfRange) or (limit is not None and len(errors) >= limit):
                    stop.set()

        def work(item: tuple[int, tuple[int, int | None]]) -> Run:
            with lock:
                if stop.is_set():  # the batch is being given up: start no more runs
                    return Run(item[1][0], item[1][1], Score(0.0, "Skipped", ""), failed=True, metric_failed=True)
                active[0] += 1
            try:
                return one(*item)
            finally:
                with lock:
                    active[0] -= 1
                    lock.notify_all()

        def one(k: int, job: tuple[int, int | None]) -> Run:
            index, rollout = job
            copy, names, _ = copies[id(programs[k]), rollout]
            example = examples[index]
            trace: list[Any] = []
            watcher = _RunWatcher(names, trace)
            callbacks = [*dspy.settings.get("callbacks", []), watcher]
            is_failed = metric_failed = False
            with dspy.context(trace=trace, callbacks=callbacks):
                try:
                    prediction = copy(**example.inputs())
                except Exception as exc:  # the program failed at this example: a failed run
                    watcher.snapshot()
                    score, is_failed = Score(0.0, type(exc).__name__, str(exc)[:500]), True
                    failed(k, "the program", exc)
                else:
                    watcher.snapshot()
                    again: list[float] = []
                    try:
                        score = self.score(example, prediction)
                        extra = [self.score(example, prediction) for _ in range(max(rescore, self.judgements - 1))]
                        again = [v.value for v in extra[:rescore]]
                        if self.judgements > 1:
                            score = median_verdict([score, *extra[: self.judgements - 1]])
                    except Exception as exc:
                        score, is_failed = Score(0.0, type(exc).__name__, str(exc)[:500]), True
                        metric_failed = True
                        failed(k, "the metric", exc)
            run = Run(index, rollout, score, watcher.calls, watcher.lm_calls, is_failed, metric_failed)
            if not is_failed:
                run.rescored = tuple(again)
                run.prediction = prediction
            return run

        executor = self._executor(len(jobs))
        try:
            results = executor.execute(work, list(enumerate(jobs)))
        except BaseException:
            # Ctrl-C (or a run raising it): start no more runs, and let those under way end, so
            # that every call this batch makes is made before the run returns and is counted.
            with lock:
                stop.set()
                while active[0]:
                    lock.wait()
            # An LM that answers without DSPy's callbacks was not counted as its calls started.
            recorded = sum(len(getattr(lm, "history", None) or []) for _, _, lms in copies.values() for lm in lms)
            self.counter.add(task=max(recorded, self.counter.live_task))
            raise
        runs: list[Run] = []
        for k, (job, result) in enumerate(zip(jobs, results)):
            if isinstance(result, Run):
                runs.append(result)
            else:  # work() catches everything a run can raise; this is the executor's own failure
                err = executor.exceptions_map.get(k)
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
        self._report(runs, errors, must_succeed)
        return runs

    def rejudge(self, examples: Sequence[dspy.Example], runs: Sequence[Run], times: int) -> list[Score]:
        """Each run's output judged ``times`` more (no program call), scored by the median of
        those verdicts and the one it has; a run with no output kept, or whose metric raises
        now, keeps its verdict."""

        def work(run: Run) -> Score:
            if run.prediction is None or run.failed:
                return run.score
            try:
                extra = [self.score(examples[run.example], run.prediction) for _ in range(times)]
            except Exception:
                return run.score
            return median_verdict([run.score, *extra])

        verdicts = self._executor(len(runs)).execute(work, list(runs))
        return [run.score if v is None else v for run, v in zip(runs, verdicts)]

    def _executor(self, jobs: int) -> ParallelExecutor:
        return ParallelExecutor(
            num_threads=self.num_threads,
            max_errors=jobs + 1,  # the work functions catch what a job raises; the limit is kept above
            disable_progress_bar=True,
            provide_traceback=False,
            timeout=0,  # no straggler resubmission: it would repeat calls and break determinism
        )

    def _report(self, runs: list[Run], errors: dict[int, tuple[str, BaseException]], must_succeed: bool) -> None:
        if not errors:
            return
        ordered = sorted(errors.items())
        out_of_range = [exc for _, (_, exc) in ordered if isinstance(exc, ScoreOutOfRange)]
        if out_of_range:
            raise out_of_range[0]
        where, first = ordered[0][1]
        if must_succeed and len(errors) == len(runs):
            raise RunsFailed(
                f"every run of the program failed ({len(runs)} of {len(runs)}) before any step: "
                f"{where} raised {_cause(first)}"
            ) from first
        if self.max_errors is not None and len(errors) >= self.max_errors:
            raise RunsFailed(
                f"{len(errors)} runs of one batch failed (max_errors={self.max_errors}); the first: "
                f"{where} raised {_cause(first)}"
            ) from first
        kinds: dict[tuple[str, str], list[BaseException]] = {}
        for _, (w, exc) in ordered:
            kinds.setdefault((w, type(exc).__name__), []).append(exc)
        causes = "; ".join(
            f"{w} raised {_cause(excs[0])}" + (f" ({len(excs)} runs)" if len(excs) > 1 else "")
            for (w, _), excs in sorted(kinds.items(), key=lambda kv: -len(kv[1]))
        )
        logger.warning("%d of %d runs failed and were scored 0: %s", len(errors), len(runs), causes)
