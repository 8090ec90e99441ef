"""Fendrel: rules mined from contrasting attempts, written into each predictor's instructions.

The loop, per step: solve a batch of training examples several times each with rollout
copies of the program's LMs; at each predictor, mine pairs of a worse and a better attempt at
the same example, keep the pairs this predictor is to blame for, and group them by error
type; ask the reflection LM once per target predictor for its complete revised rule list;
add demos from perfect runs; build the candidate with the rules and demos; accept it only
when it beats the incumbent on the same batch and rollouts, and then on a fixed validation
subset; pick the next batch from the examples still failing.
"""

from __future__ import annotations

import contextlib
import logging
import math
import os
import random
import sys
import time
import warnings
from collections.abc import Callable, Sequence
from typing import Any

import dspy
import tqdm  # type: ignore[import-untyped]
from dspy.teleprompt.teleprompt import Teleprompter

from tarvik.optimizers.core.predictors import Edit, copy_program, edit_predictors, predictor_names, read_predictors
from tarvik.optimizers.core.types import Attempt
from tarvik.optimizers.fendrel.mining import select_failure_focused_examples

from . import checkpoint
from .budget import AUTO_STEPS, MIN_BATCH, MIN_VAL, CallCounter, Plan, make_plan
from .checkpoint import State as _State
from .evidence import PERFECT, collect_evidence, output_fields, pick_demos
from .records import FendrelResults, StepRecord
from .reflection import Evidence, Reflector, render_evidence, rules_block
from .rollouts import LiveCount, Run, Runner, _RunWatcher

__all__ = ["Fendrel"]

logger = logging.getLogger("tarvik.optimizers")

# An example that stays unfixed in this many batches in a row is left out of later batches.
STALE_AFTER = 3


# The frames a warning skips: this package's and DSPy's (its callback wrapper around compile).
_INNER = tuple(
    os.path.dirname(os.path.abspath(f)) + os.sep for f in (os.path.dirname(__file__), dspy.__file__)
)


def warn_caller(message: str) -> None:
    """A UserWarning pointing at the caller's line: the first frame outside tarvik.optimizers and DSPy."""
    frame = sys._getframe(0)
    level = 1
    while frame.f_back is not None and os.path.abspath(frame.f_code.co_filename).startswith(_INNER):
        frame = frame.f_back
        level += 1
    warnings.warn(message, UserWarning, stacklevel=level)


def _check_int(name: str, value: Any, low: int, *, none: bool = False) -> None:
    if value is None and none:
        return
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if value < low:
        raise ValueError(f"{name} must be at least {low}, got {value}")


def _check_float(name: str, value: Any, low: float, high: float | None = None, *, none: bool = False) -> None:
    if value is None and none:
        return
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    if math.isnan(value) or value < low or (high is not None and value > high):
        bound = f"between {low} and {high}" if high is not None else f"at least {low}"
        raise ValueError(f"{name} must be {bound}, got {value}")


class Fendrel(Teleprompter):
    """Optimise a DSPy program's instructions and demos from contrasting attempts.

    Args:
        metric: ``metric(example, prediction, trace=None)`` returning a number, a bool, or
            ``dspy.Prediction(score=..., feedback=..., error_type=...)`` (feedback and error
            type optional; a dict works too). A five-argument GEPA metric works as it is.
            Scores are taken to lie in [0, 1]; a run scoring 1 is perfect.
        reflection_lm: the LM that writes the rules; the configured task LM by default.
        auto: "light", "medium" or "heavy": 6, 12 or 24 steps when no call budget is given.
            None needs max_steps, max_lm_calls or max_seconds.
        max_steps: the most steps (proposals) to make.
        max_lm_calls: every task and reflection call counts; the run stops before a phase
            that would go over it by its expected calls. A program whose runs take a varying
            number of calls (an agent) can still go over by what one batch in flight took more
            than expected (measured: 61 of 60 and 304 of 300 on the simulated agent task).
        max_seconds: checked between steps.
        attempts: runs per training example in a step; None chooses from the budget and the
            metric (see ``budget.make_plan``).
        batch_size: training examples per step; None sizes it to the budget.
        temperature: of the rollout copies of the task LMs.
        max_demos: demos per predictor, from perfect runs (0: none).
        max_rules: the longest rule list a predictor may get; a longer proposal is retried
            once, then skipped.
        min_improvement: the least score difference that makes a pair.
        floor_fraction: the least share of a batch kept for the next step's selection.
        targets: "auto": each step, the predictors the evidence blames get a reflection call
            and demos. "all": every predictor gets demos each step, and a reflection call
            when the evidence blames it. A list of predictor names: as "auto", among them.
        num_threads: for DSPy's parallel executor; DSPy's setting by default.
        seed: every random choice derives from it; the same seed and a deterministic LM
            give the same result at any num_threads.
        max_errors: as ``dspy.Evaluate``'s: once this many runs of one batch (the baseline, a
            step's attempts, a gate, a validation) have failed (the program or the metric
            raised), the batch starts no more runs and compile raises, from the first failure.
            None (the default): no limit; a failed run is scored 0 and the run goes on. Either
            way a batch with failures logs a WARNING naming their causes, and a baseline whose
            runs all fail raises at once.
        display_progress: one progress bar over the estimated calls.
        log_dir: the state is written there after every step, as JSON (``fendrel-state.json``,
            see ``checkpoint``); the same log_dir resumes.
        track_stats: accepted as GEPA takes it; Fendrel always attaches ``detailed_results``.
        max_metric_calls: GEPA's budget is not Fendrel's: passing it raises a TypeError that
            says to use max_lm_calls.
    """

    def __init__(
        self,
        metric: Callable[..., Any],
        *,
        reflection_lm: Any = None,
        auto: str | None = "light",
        max_steps: int | None = None,
        max_lm_calls: int | None = None,
        max_seconds: float | None = None,
        attempts: int | None = None,
        batch_size: int | None = None,
        temperature: float = 1.0,
        max_demos: int = 4,
        max_rules: int = 8,
        min_improvement: float = 0.02,
        floor_fraction: float = 0.3,
        targets: str | Sequence[str] = "auto",
        num_threads: int | None = None,
        seed: int = 0,
        display_progress: bool = True,
        log_dir: str | os.PathLike[str] | None = None,
        max_errors: int | None = None,
        track_stats: bool = True,
        max_metric_calls: None = None,
    ) -> None:
        super().__init__()  # type: ignore[no-untyped-call]
        if max_metric_calls is not None:
            raise TypeError(
                f"Fendrel takes max_lm_calls, not max_metric_calls (GEPA's): max_metric_calls counts "
                f"metric calls, one per program run; max_lm_calls counts LM calls, every call of the "
                f"program's predictors (a run of a program with several predictors, or an agent, makes "
                f"several) and of the reflection LM. For a one-predictor program, "
                f"max_lm_calls={max_metric_calls!r} spends about what max_metric_calls={max_metric_calls!r} "
                f"lets GEPA's task runs spend."
            )
        if not callable(metric):
            raise TypeError(f"metric must be callable, got {type(metric).__name__}")
        if auto is not None and auto not in AUTO_STEPS:
            raise ValueError(f"auto must be one of {sorted(AUTO_STEPS)} or None, got {auto!r}")
        _check_int("max_steps", max_steps, 1, none=True)
        _check_int("max_lm_calls", max_lm_calls, 1, none=True)
        _check_float("max_seconds", max_seconds, 0.0, none=True)
        if max_seconds is not None and max_seconds <= 0:
            raise ValueError(f"max_seconds must be positive, got {max_seconds}")
        if auto is None and max_steps is None and max_lm_calls is None and max_seconds is None:
            raise ValueError("with auto=None, give a budget: max_steps, max_lm_calls or max_seconds")
        _check_int("attempts", attempts, 1, none=True)
        _check_int("batch_size", batch_size, 1, none=True)
        _check_float("temperature", temperature, 0.0, 2.0)
        _check_int("max_demos", max_demos, 0)
        _check_int("max_rules", max_rules, 1)
        _check_float("min_improvement", min_improvement, 0.0)
        _check_float("floor_fraction", floor_fraction, 0.0, 1.0)
        if isinstance(targets, str):
            if targets not in ("auto", "all"):
                raise ValueError(f'targets must be "auto", "all" or a list of predictor names, got {targets!r}')
            target_spec: str | tuple[str, ...] = targets
        else:
            names = tuple(targets)
            if not names or not all(isinstance(n, str) for n in names):
                raise ValueError("targets must be a non-empty list of predictor names")
            target_spec = names
        _check_int("num_threads", num_threads, 1, none=True)
        _check_int("seed", seed, 0)
        if not isinstance(display_progress, bool):
            raise TypeError("display_progress must be a bool")
        if log_dir is not None and not isinstance(log_dir, (str, os.PathLike)):
            raise TypeError(f"log_dir must be a path, got {type(log_dir).__name__}")
        _check_int("max_errors", max_errors, 1, none=True)
        if not isinstance(track_stats, bool):
            raise TypeError("track_stats must be a bool")

        self.metric = metric
        self.reflection_lm = reflection_lm
        self.auto = auto
        self.max_steps = max_steps
        self.max_lm_calls = max_lm_calls
        self.max_seconds = max_seconds
        self.attempts = attempts
        self.batch_size = batch_size
        self.temperature = float(temperature)
        self.max_demos = max_demos
        self.max_rules = max_rules
        self.min_improvement = float(min_improvement)
        self.floor_fraction = float(floor_fraction)
        self.targets = target_spec
        self.num_threads = num_threads
        self.seed = seed
        self.display_progress = display_progress
        self.log_dir = log_dir
        self.max_errors = max_errors
        self.track_stats = track_stats

    # ---------------------------------------------------------------- inputs

    def _check_inputs(
        self, program: Any, trainset: Any, valset: Any
    ) -> tuple[list[dspy.Example], list[dspy.Example], list[str], list[str]]:
        if not isinstance(program, dspy.Module):
            raise TypeError(f"program must be a dspy.Module, got {type(program).__name__}")
        names = predictor_names(program)
        if not names:
            raise ValueError(f"{type(program).__name__} has no predictors to optimise")
        train = self._check_set("trainset", trainset)
        val = train if valset is None else self._check_set("valset", valset)
        if isinstance(self.targets, tuple):
            unknown = [t for t in self.targets if t not in names]
            if unknown:
                raise ValueError(f"unknown target predictors {unknown}; the program's predictors are {names}")
            targets = list(self.targets)
        else:
            targets = names
        for name, pred in program.named_predictors():
            if pred.lm is None and dspy.settings.lm is None:
                raise ValueError(
                    f"predictor {name!r} has no LM: configure one with dspy.configure(lm=...) or set_lm()"
                )
        if self.reflection_lm is None and dspy.settings.lm is None:
            raise ValueError("no reflection LM: pass reflection_lm= or configure dspy.configure(lm=...)")
        return train, val, names, targets

    @staticmethod
    def _check_set(name: str, data: Any) -> list[dspy.Example]:
        if data is None or isinstance(data, (str, bytes)) or not isinstance(data, Sequence):
            raise TypeError(f"{name} must be a list of dspy.Example, got {type(data).__name__}")
        if len(data) == 0:
            raise ValueError(f"{name} is empty")
        out = list(data)
        for i, ex in enumerate(out):
            if not isinstance(ex, dspy.Example):
                raise TypeError(f"{name}[{i}] must be a dspy.Example, got {type(ex).__name__}")
            try:
                keys = ex.inputs().keys()
            except ValueError:
                keys = []
            if not keys:
                raise ValueError(f"{name}[{i}] has no input fields: build it with .with_inputs(...)")
        return out

    def _plan(self, n_train: int, n_val: int, n_targets: int, calls_per_run: float, feedback: bool = False) -> Plan:
        return make_plan(
            feedback=feedback,
            n_train=n_train,
            n_val=n_val,
            targets=n_targets,
            calls_per_run=calls_per_run,
            auto=self.auto,
            max_steps=self.max_steps,
            max_lm_calls=self.max_lm_calls,
            attempts=self.attempts,
            batch_size=self.batch_size,
        )

    def _checked_plan(self, plan: Plan) -> Plan:
        """Refuse a budget that cannot pay for the baseline and one step (before any call)."""
        if plan.steps == 0:
            raise ValueError(
                f"max_lm_calls={self.max_lm_calls} allows no proposal: the baseline takes about "
                f"{plan.baseline_calls} calls and one step about {plan.step_calls}; raise it to at least "
                f"{plan.baseline_calls + plan.step_calls}"
            )
        return plan

    def _warn_small(self, plan: Plan) -> None:
        """Once the baseline has measured the calls a run takes, warn about a budget too small to
        correct itself (not when max_steps asked for fewer steps than that)."""
        if self.max_steps is not None and self.max_steps <= plan.steps:
            return
        if plan.max_lm_calls is not None and plan.steps < 3:
            warn_caller(
                f"max_lm_calls={plan.max_lm_calls} allows only {plan.steps} proposal(s) "
                f"(about {plan.step_calls} calls a step at {plan.calls_per_run:g} calls a run); "
                f"three or more give the loop room to correct itself"
            )

    def estimate(
        self, program: dspy.Module, *, trainset: Sequence[dspy.Example], valset: Sequence[dspy.Example] | None = None
    ) -> dict[str, Any]:
        """The calls each phase is expected to take, before any call (one LM call per predictor
        per run is assumed until the baseline measures it)."""
        train, val, names, targets = self._check_inputs(program, trainset, valset)
        plan = self._plan(len(train), len(val), len(targets), float(len(names)))
        return plan.as_dict()

    # ---------------------------------------------------------------- helpers

    def _rng(self, *purpose: Any) -> random.Random:
        return random.Random(repr((self.seed, *purpose)))

    def _rollout_id(self, step: int, r: int) -> int:
        # Distinct per (seed, step, attempt): a step's attempts at an example are fresh samples.
        return (self.seed * 100_003 + step) * 1000 + r + 1

    def _fingerprint(self, program: dspy.Module, train: list[dspy.Example], val: list[dspy.Example]) -> str:
        # Everything that changes the result except the budgets: a run may be resumed with more.
        skip = ("display_progress", "num_threads", "log_dir", "metric", "reflection_lm", "max_steps", "max_lm_calls",
                "max_seconds", "max_errors", "track_stats")
        settings = {k: v for k, v in sorted(self.__dict__.items()) if k not in skip}
        preds = {n: (s.instructions, len(s.demos)) for n, s in read_predictors(program).items()}
        data = ([sorted(e.toDict().items()) for e in train], [sorted(e.toDict().items()) for e in val])
        return checkpoint.fingerprint((settings, preds, data))

    def _candidate(self, student: dspy.Module, base: dict[str, str], rules: dict[str, list[str]], demos: dict[str, list[Any]]) -> dspy.Module:
        edits: dict[str, Edit] = {}
        for name in set(rules) | set(demos):
            edits[name] = Edit(
                rules_block(base[name], rules.get(name, [])) if name in rules else None,
                demos.get(name),
            )
        return edit_predictors(student, edits) if edits else copy_program(student)

    # ---------------------------------------------------------------- compile

    def compile(
        self,
        student: dspy.Module,
        *,
        trainset: list[dspy.Example],
        teacher: dspy.Module | None = None,
        valset: list[dspy.Example] | None = None,
        **kwargs: Any,
    ) -> dspy.Module:
        """A copy of ``student`` with revised instructions and demos; ``student`` is never modified.

        The copy carries ``detailed_results`` (a :class:`FendrelResults`). With ``log_dir``, the
        folder is made and checked writable, and its lock taken, before any LM call."""
        if kwargs:
            raise TypeError(f"compile() got unexpected keyword arguments {sorted(kwargs)}")
        if teacher is not None:
            raise ValueError("Fendrel takes no teacher: rules and demos come from the student's own runs")
        checked = self._check_inputs(student, trainset, valset)
        with contextlib.ExitStack() as stack:
            if self.log_dir is not None:
                stack.enter_context(checkpoint.lock_log_dir(checkpoint.prepare_log_dir(self.log_dir)))
            # Every LM call of the run is counted as it starts (see CallCounter.spent).
            live = LiveCount(CallCounter())
            stack.enter_context(dspy.context(callbacks=[*dspy.settings.get("callbacks", []), live]))
            return self._compile(student, checked, live)

    def _compile(
        self, student: dspy.Module, checked: tuple[list[dspy.Example], list[dspy.Example], list[str], list[str]],
        live: LiveCount,
    ) -> dspy.Module:
        train, val, names, target_names = checked
        plan = self._checked_plan(self._plan(len(train), len(val), len(target_names), float(len(names))))
        started = time.monotonic()
        threads = self.num_threads or int(dspy.settings.get("num_threads") or 8)
        counter = live.counter
        runner = Runner(
            self.metric,
            default_lm=dspy.settings.lm,
            temperature=self.temperature,
            num_threads=threads,
            counter=counter,
            max_errors=self.max_errors,
        )
        reflector = Reflector((self.reflection_lm or dspy.settings.lm).copy(), self.max_rules)
        live.reflection_lm = reflector.lm
        base = {n: s.instructions for n, s in read_predictors(student).items()}
        val_order = list(range(len(val)))
        self._rng("val").shuffle(val_order)
        val_idx: list[int] = []
        order = list(range(len(train)))
        self._rng("order").shuffle(order)
        print_ = self._fingerprint(student, train, val) if self.log_dir is not None else ""

        state: _State | None = None
        if self.log_dir is not None:
            state = checkpoint.load_state(self.log_dir, print_, n_train=len(train), n_val=len(val))
            if state is not None:
                counter.restore(state.counter)
                logger.info("resuming from %s after step %d", self.log_dir, state.step)
            # The calls of a run that was stopped in the middle of a step (or of the baseline)
            # were made: they count against the budget of the run that resumes it.
            spent = checkpoint.load_calls(self.log_dir, print_)
            if spent is not None and spent["task"] + spent["reflection"] > counter.total:
                counter.restore({k: max(v, counter.state()[k]) for k, v in spent.items()})
            counter.listener = checkpoint.CallsFile(self.log_dir, print_).save

        bar = tqdm.tqdm(total=plan.total_calls, unit="call", desc="Fendrel", disable=not self.display_progress, dynamic_ncols=True)
        shown = counter.total
        bar.update(shown)
        stop_reason = "max_steps"

        def tick(st: _State | None) -> None:
            nonlocal shown
            if bar.total is not None and counter.total > bar.total:
                bar.total = counter.total
            bar.update(counter.total - shown)
            shown = counter.total
            if st is not None:
                accepted = sum(1 for r in st.records if r.verdict == "accepted")
                bar.set_postfix(step=st.step, best=f"{st.best_val:.3f}", accepted=accepted)

        def fits(calls: float) -> bool:
            return self.max_lm_calls is None or counter.total + calls <= self.max_lm_calls

        def out_of_time() -> bool:
            return self.max_seconds is not None and time.monotonic() - started > self.max_seconds

        try:
            if state is None:
                # The first few validation runs measure the calls a run takes (a ReAct agent makes
                # several); the validation subset is then sized to the budget with that figure.
                first = val_order[: min(MIN_VAL, len(val_order))]
                runs = runner.run(student, val, [(i, None) for i in first], must_succeed=True)
                made = runner.last_calls
                cpr = max(1.0, made / len(runs))
                size = max(len(first), self._plan(len(train), len(val), len(target_names), cpr).val_size)
                rest = val_order[len(first) : size]
                if rest:
                    runs += runner.run(student, val, [(i, None) for i in rest])
                    made += runner.last_calls
                score = sum(r.score.value for r in runs) / len(runs)
                state = _State(baseline=score, best_val=score, calls_per_run=max(1.0, made / len(runs)))
                state.val_size = size
                state.feedback = any(r.score.feedback for r in runs if r.score.value < PERFECT and not r.failed)
                state.baseline_calls = made
                state.failed_runs += sum(r.failed for r in runs)
                state.counter = counter.state()
                logger.info("baseline %.3f on %d validation examples, %d calls", score, len(runs), made)
                tick(state)
            # The baseline measured the calls per run: re-size the steps to it.
            plan = self._plan(len(train), len(val), len(target_names), state.calls_per_run, state.feedback)
            if not state.records:
                self._warn_small(plan)
            val_idx = sorted(val_order[: state.val_size])
            bar.total = max(bar.n, plan.total_calls)
            bar.refresh()
            max_steps = self._step_limit(plan)
            if state.finished:
                stop_reason = state.finished
            while state.step < max_steps and not state.finished:
                if out_of_time():
                    stop_reason = "time"
                    break
                record = self._step(state, student, runner, reflector, train, val, val_idx, names, target_names, base, order, plan, counter, fits)
                if record is None:
                    stop_reason = "budget"
                    break
                state.records.append(record)
                state.counter = counter.state()
                if record.calls == 0:
                    # Every example of the batch was solved before and nothing new was proposed:
                    # further steps would see the same evidence and make the same choice.
                    state.finished = "no new evidence"
                tick(state)
                self._log(record, state, counter)
                if self.log_dir is not None:
                    checkpoint.save_state(self.log_dir, state, print_)
                if record.verdict == "out of budget":
                    stop_reason = "budget"
                    break
                if state.finished:
                    stop_reason = state.finished
                    break
        except KeyboardInterrupt:
            counter.settle()  # the calls of the phase that was cut short were made
            stop_reason = "interrupted"
            logger.warning("interrupted: returning the best program so far")
        finally:
            tick(state)
            bar.close()
            counter.listener = None

        if state is None:
            state = _State(baseline=float("nan"), best_val=float("nan"))
        best = self._candidate(student, base, state.rules, state.demos)
        final = read_predictors(best)
        best.detailed_results = FendrelResults(  # type: ignore[attr-defined]
            baseline_score=state.baseline,
            baseline_calls=state.baseline_calls,
            best_score=state.best_val,
            steps=list(state.records),
            rules={n: list(state.rules.get(n, [])) for n in names},
            instructions={n: final[n].instructions for n in names},
            demos={n: len(final[n].demos) for n in names},
            task_calls=counter.task,
            reflection_calls=counter.reflection,
            prompt_tokens=counter.prompt_tokens,
            completion_tokens=counter.completion_tokens,
            failed_runs=state.failed_runs,
            skipped_proposals=state.skipped,
            stop_reason=stop_reason,
            val_size=len(val_idx),
            plan=plan.as_dict(),
            seconds=time.monotonic() - started,
        )
        # GEPA's names: the programs judged on validation that the run kept, the returned one last.
        if any(r.verdict == "accepted" for r in state.records):
            best.detailed_results.candidates = [copy_program(student), best]
            best.detailed_results.val_aggregate_scores = [state.baseline, state.best_val]
        else:
            best.detailed_results.candidates = [best]
            best.detailed_results.val_aggregate_scores = [state.best_val]
        if self.log_dir is not None:
            checkpoint.write_text(self.log_dir, "rules.md", best.detailed_results.rules_markdown())
        logger.info(
            "done (%s): %.3f -> %.3f, %d task + %d reflection calls",
            stop_reason, state.baseline, state.best_val, counter.task, counter.reflection,
        )
        return best

    def _step_limit(self, plan: Plan) -> int:
        """max_steps when given; with a call budget, as many steps as it pays for; with only a
        time limit, as many as fit in it; else the preset's."""
        if self.max_steps is not None:
            return self.max_steps
        if self.max_lm_calls is not None or (self.auto is None and self.max_seconds is not None):
            return 10**9
        return plan.steps

    def _top_up(self, keep: list[int], state: _State, order: list[int], size: int) -> list[int]:
        """``keep``, then examples in the seeded order (cycling) that are neither kept nor stale."""
        batch = list(keep)
        n = len(order)
        tried = 0
        while len(batch) < size and tried < n:
            i = order[state.cursor % n]
            state.cursor += 1
            tried += 1
            if i not in batch and state.unfixed.get(i, 0) < STALE_AFTER:
                batch.append(i)
        return batch

    def _log(self, record: StepRecord, state: _State, counter: CallCounter) -> None:
        batch = (
            f", batch {record.incumbent_batch_score:.3f} -> {record.candidate_batch_score:.3f}"
            if record.candidate_batch_score is not None and record.incumbent_batch_score is not None
            else ""
        )
        val = (
            f", validation {record.incumbent_val_score:.3f} -> {record.candidate_val_score:.3f}"
            if record.candidate_val_score is not None and record.incumbent_val_score is not None
            else ""
        )
        logger.info(
            "step %d [%s]: %s%s%s; %d calls (total %d), best %.3f",
            record.step, ", ".join(record.targets) or "-", record.verdict, batch, val,
            record.calls, counter.total, state.best_val,
        )
        for name, rules in record.rules_proposed.items():
            logger.debug("step %d rules for %s:\n%s", record.step, name, "\n".join(f"- {r}" for r in rules))

    # ---------------------------------------------------------------- one step

    def _step(
        self,
        state: _State,
        student: dspy.Module,
        runner: Runner,
        reflector: Reflector,
        train: list[dspy.Example],
        val: list[dspy.Example],
        val_idx: list[int],
        names: list[str],
        target_names: list[str],
        base: dict[str, str],
        order: list[int],
        plan: Plan,
        counter: CallCounter,
        fits: Callable[[float], bool],
    ) -> StepRecord | None:
        step = state.step + 1
        start_calls = counter.total
        cpr = state.calls_per_run
        if not state.batch:  # the first step (sized after the baseline), or every example gone stale
            state.batch = self._top_up([], state, order, plan.first_batch if state.step == 0 else plan.batch_size)
        batch = list(state.batch)
        if batch and all(i in state.incumbent_runs for i in batch):
            # The incumbent has attempts at every example of this batch already (the seeded order
            # has come round): new attempts, on fresh rollouts, are the only new evidence left.
            for i in batch:
                del state.incumbent_runs[i]
        incumbent = self._candidate(student, base, state.rules, state.demos)

        # Solve: only the batch examples the incumbent has no attempts at yet. The step must be
        # able to finish (solve, reflect, the paired gate and validation): fresh examples are
        # dropped from the batch until it can, and the run stops when even that is too much.
        # A broad first step (see ``make_plan``) keeps room to gate MIN_BATCH failures and gates
        # as many as it can afford: its budget goes to fresh examples first. It spends most of the
        # budget at once, so a run whose length varies (an agent) is counted at its longer length.
        broad = state.step == 0 and len(batch) > plan.batch_size
        per_run = float(math.ceil(cpr)) if broad else cpr

        def need(b: list[int]) -> float:
            fresh = sum(1 for i in b if i not in state.incumbent_runs) * plan.attempts
            gated = min(len(b), MIN_BATCH) if broad else len(b)
            return (fresh + gated * plan.attempts + len(val_idx)) * per_run + len(target_names)

        while batch and not fits(need(batch)) and any(i not in state.incumbent_runs for i in batch):
            batch.pop(max(k for k, i in enumerate(batch) if i not in state.incumbent_runs))
        if not batch or not fits(need(batch)):
            return None
        # When what would be left after this step could not pay for another one, this step takes
        # it: more fresh examples, more evidence.
        if self.max_lm_calls is not None:
            smallest = (2 * MIN_BATCH * plan.attempts + len(val_idx)) * cpr + len(target_names)
            if self.max_lm_calls - counter.total - need(batch) < smallest:
                while True:
                    saved = state.cursor
                    extra = self._top_up(batch, state, order, len(batch) + 1)
                    if len(extra) == len(batch) or extra[-1] in state.incumbent_runs or not fits(need(extra)):
                        state.cursor = saved
                        break
                    batch = extra
            state.batch = batch
        todo = [i for i in batch if i not in state.incumbent_runs]
        jobs = [(i, self._rollout_id(step, r)) for i in todo for r in range(plan.attempts)]
        if jobs:
            runs = runner.run(incumbent, train, jobs)
            state.failed_runs += sum(r.failed for r in runs)
            for run in runs:
                state.incumbent_runs.setdefault(run.example, []).append(run)
        record = StepRecord(step=step, targets=[], batch=batch)

        # Mine, blame and group per predictor.
        evidence: dict[str, dict[str, list[Evidence]]] = {}
        # The evidence: every example the incumbent has attempts at (this batch first), so that a
        # lesson from an earlier batch is shown again until a candidate is accepted.
        pool = batch + sorted(i for i in state.incumbent_runs if i not in batch)
        for name in target_names:
            groups = collect_evidence(
                name, pool, train, state.incumbent_runs, single=len(names) == 1, fields=output_fields(student, name),
                others=tuple(f for n in names if n != name for f in output_fields(student, n)),
                min_improvement=self.min_improvement,
            )
            if groups:
                evidence[name] = groups
                record.pairs[name] = {k: len(v) for k, v in groups.items()}
        if self.targets == "auto" or isinstance(self.targets, tuple):
            targets = [n for n in target_names if n in evidence]
        else:
            targets = list(target_names)
        record.targets = targets

        # Reflect: one call per target (two with the retry).
        new_rules: dict[str, list[str]] = {}
        watcher = _RunWatcher({}, [])
        for name in targets:
            if name not in evidence:
                record.skipped_proposals[name] = "no evidence"
                continue
            shown = render_evidence(evidence[name])
            current = list(state.rules.get(name, []))
            # The same kinds of mistake (error types) and rules as this predictor's last reflection:
            # asking again would most likely spend a call on an answer already judged. Without
            # error types, the same evidence (the incumbent's runs at the same examples).
            kinds = sorted(k for k in evidence[name] if k)
            seen: list[Any] = list(kinds) or sorted((i, len(state.incumbent_runs[i])) for i in state.incumbent_runs)
            key = checkpoint.fingerprint((seen, current))
            if state.reflected.get(name) == key:
                record.skipped_proposals[name] = "same evidence as before"
                continue
            if not fits(2):
                return self._out_of_budget(record, counter, start_calls)
            proposal = reflector.propose(self._role(student, name), base[name], current, shown, watcher)
            if proposal.rules is not None:  # a refused answer may be asked for again
                state.reflected[name] = key
            if proposal.rules is None:
                record.skipped_proposals[name] = proposal.skipped
                state.skipped += 1
            elif proposal.rules != state.rules.get(name, []):
                new_rules[name] = proposal.rules
                record.rules_proposed[name] = proposal.rules
        recorded, prompt, completion = self._reflection_usage(reflector)
        counter.add(reflection=max(watcher.lm_calls, recorded), prompt_tokens=prompt, completion_tokens=completion)

        # Demos from perfect runs at this batch.
        new_demos: dict[str, list[Any]] = {}
        if self.max_demos:
            # When no predictor is to blame (no contrast, no feedback), demos are the only lever
            # left, and every permitted predictor may get them. So too in a broad first step
            # without feedback, which may be the only step: a perfect run shows every predictor's
            # right call, blamed or not.
            for name in (target_names if broad and not state.feedback else targets or target_names):
                picked = pick_demos(
                    name, pool, train, state.incumbent_runs, state.demos.get(name, []),
                    dict(student.named_predictors())[name].signature, self.max_demos,
                )
                if picked is not None:
                    new_demos[name] = picked
                    record.demos_proposed[name] = len(picked)

        if not new_rules and not new_demos:
            record.verdict = "no proposal"
            self._next_batch(state, batch, order, plan)
            record.calls = counter.total - start_calls
            return record

        rules = {**state.rules, **new_rules}
        demos = {**state.demos, **new_demos}
        candidate = self._candidate(student, base, rules, demos)

        # Paired gate: the same examples and rollouts as the incumbent's attempts.
        # It runs where the incumbent failed at least once (in the batch first, then in the rest of
        # the evidence pool), up to a batch's worth: where every attempt was perfect the candidate
        # can only tie or lose, and a loss there is what validation is for.
        gate = [i for i in pool if any(r.score.value < PERFECT for r in state.incumbent_runs.get(i, []))]
        gate = gate[: len(batch)] or batch
        if broad and self.max_lm_calls is not None:
            left = self.max_lm_calls - counter.total - len(val_idx) * per_run
            gate = gate[: max(1, int(left // (plan.attempts * per_run)))]
        pjobs = [(i, run.rollout) for i in gate for run in state.incumbent_runs[i]]
        if not fits(len(pjobs) * cpr):
            return self._out_of_budget(record, counter, start_calls)
        cruns = runner.run(candidate, train, pjobs)
        state.failed_runs += sum(r.failed for r in cruns)
        inc = sum(r.score.value for i in gate for r in state.incumbent_runs[i]) / len(pjobs)
        cand = sum(r.score.value for r in cruns) / len(cruns)
        record.incumbent_batch_score, record.candidate_batch_score = inc, cand
        accepted = False
        # A paired win goes on to validation, where it must not lose; a tie (a fixed habit can
        # uncover another one at the same example) must win there instead.
        if cand >= inc:
            if not fits(len(val_idx) * cpr):
                return self._out_of_budget(record, counter, start_calls)
            vruns = runner.run(candidate, val, [(i, None) for i in val_idx])
            state.failed_runs += sum(r.failed for r in vruns)
            vscore = sum(r.score.value for r in vruns) / len(vruns)
            record.incumbent_val_score, record.candidate_val_score = state.best_val, vscore
            if vscore > state.best_val or (cand > inc and vscore == state.best_val):
                accepted = True
                state.best_val = vscore
            record.verdict = "accepted" if accepted else "rejected on validation"
        else:
            record.verdict = "rejected on batch"

        if accepted:
            state.rules, state.demos = rules, demos
            state.incumbent_runs = {}
            for run in cruns:
                state.incumbent_runs.setdefault(run.example, []).append(run)
        self._next_batch(state, batch, order, plan)
        record.failed_runs = state.failed_runs
        record.calls = counter.total - start_calls
        return record

    @staticmethod
    def _out_of_budget(record: StepRecord, counter: CallCounter, start_calls: int) -> StepRecord:
        """The step cannot finish within max_lm_calls: it is recorded with what it spent, and the run stops."""
        record.verdict = "out of budget"
        record.calls = counter.total - start_calls
        return record

    @staticmethod
    def _reflection_usage(reflector: Reflector) -> tuple[int, int, int]:
        """The calls and tokens the reflection LM's copy recorded since the last look (then cleared)."""
        history = getattr(reflector.lm, "history", None) or []
        prompt = completion = 0
        for entry in history:
            usage = entry.get("usage") or {}
            prompt += int(usage.get("prompt_tokens") or 0)
            completion += int(usage.get("completion_tokens") or 0)
        calls = len(history)
        history.clear()
        return calls, prompt, completion

    @staticmethod
    def _role(program: dspy.Module, name: str) -> str:
        pred = dict(program.named_predictors())[name]
        sig = pred.signature
        ins = ", ".join(sig.input_fields)
        outs = ", ".join(k for k in sig.output_fields)
        return f"step {name!r} of {type(program).__name__}: inputs ({ins}) -> outputs ({outs})"

    def _next_batch(self, state: _State, batch: list[int], order: list[int], plan: Plan) -> None:
        """The examples still failing, highest priority first, at most half the batch and none
        unfixed for STALE_AFTER batches in a row; then fresh examples in the seeded order."""
        results = []
        for i in batch:
            rs = state.incumbent_runs.get(i, [])
            results.append(({"index": i}, [Attempt(r.score) for r in rs], max((r.score.value for r in rs), default=0.0)))
        selected = [d["index"] for d in select_failure_focused_examples(results, self.floor_fraction)]
        mastered = {i for i in batch if all(r.score.value >= PERFECT for r in state.incumbent_runs.get(i, []))}
        for i in batch:
            if i in mastered:
                state.unfixed.pop(i, None)
            else:
                state.unfixed[i] = state.unfixed.get(i, 0) + 1
        keep = [i for i in selected if i not in mastered and state.unfixed.get(i, 0) < STALE_AFTER]
        state.batch = self._top_up(keep[: plan.batch_size // 2], state, order, plan.batch_size)
        state.step += 1
