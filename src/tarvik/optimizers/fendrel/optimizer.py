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
import threading
import time
import warnings
from collections.abc import Callable, Sequence
from typing import Any

import dspy
import tqdm  # type: ignore[import-untyped]
from dspy.teleprompt.teleprompt import Teleprompter

from tarvik.optimizers.core.predictors import copy_program, predictor_names, read_predictors
from tarvik.optimizers.core.types import Score

from . import checkpoint
from .budget import AUTO_STEPS, MIN_VAL, CallCounter, Plan, make_plan
from .checkpoint import State as _State
from .evidence import PERFECT
from .loop import Loop, build_candidate
from .records import FendrelResults, StepRecord
from .reflection import Reflector
from .rollouts import LiveCount, Runner

__all__ = ["Fendrel"]

logger = logging.getLogger("tarvik.optimizers")

# The frames a warning skips: this package's and DSPy's (its callback wrapper around compile).
_INNER = tuple(
    os.path.dirname(os.path.abspath(f)) + os.sep for f in (os.path.dirname(__file__), dspy.__file__)
)


# Verdicts taken per run from a metric seen to judge one output two ways (their median counts).
NOISY_JUDGEMENTS = 3
# Verdicts asked again of each of the baseline's first runs, to see whether the metric is such.
NOISE_CHECKS = 4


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
        auto: "light", "medium" or "heavy": 6, 12 or 24 steps. It applies only when neither
            max_steps nor max_lm_calls is given: with max_lm_calls the run makes as many steps
            as the budget pays for (capped by max_steps), whatever ``auto`` says, and
            ``estimate()`` and the progress bar plan for that. None needs max_steps,
            max_lm_calls or max_seconds.
        max_steps: the most steps (proposals) to make.
        max_lm_calls: every task and reflection call counts (the LM calls a metric makes, a
            judge's, are counted apart: ``metric_lm_calls``); the run stops before a phase
            that would go over it by its expected calls. A program whose runs take a varying
            number of calls (an agent) can still go over by what one batch in flight took more
            than expected (measured: 61 of 60 and 305 of 300 on the simulated agent task).
        max_seconds: checked between batches of runs (a step's attempts, its paired gate, its
            validation) and between steps: a run ends within one batch of runs of the limit.
        perfect_score: the run stops once the validation score reaches it (1.0: every
            validation run perfect), as GEPA's does; at most 1.
        attempts: runs per training example in a step; None chooses from the budget and the
            metric (see ``budget.make_plan``).
        batch_size: training examples per step; None sizes it to the budget.
        temperature: of the rollout copies of the task LMs. A broad first step of one
            attempt an example (small budgets) does not sample: it, and its search for right
            runs, run at the task LM's own settings.
        max_demos: demos per predictor from perfect runs, per step (0: no demos at all). A
            predictor's own demos (hand-written, or an earlier optimiser's) are kept after the
            new ones: only a candidate that scores better without them drops them. After the
            run's last accepted step, that candidate's perfect runs at its paired gate join its
            demos while a predictor holds fewer than max_demos in all; with budget left when
            the steps end, it buys more for the predictors whose demos a gate accepted: perfect
            runs of the final program, at the task LM's own settings, at fresh training
            examples (never validation's). Nothing is left to judge them with, so the program
            returned holds more demos than the one its best score stands for; a predictor that
            shows the training labels gets none this way.
        max_labelled_demos: the most training examples shown as a predictor's demos with
            their gold outputs, chosen to cover distinct kinds of input and output, when the
            examples carry the predictor's fields (0: none). Without feedback from the metric
            the first step tries them alone; with it, beside the first step's rules (which are
            then judged without them too).
        max_rules: the longest rule list a predictor may get; a longer proposal is retried
            once, then skipped.
        min_improvement: the least score difference that makes a pair.
        floor_fraction: the least share of a batch kept for the next step's selection.
        targets: the predictors that may be edited. "auto" and "all": every one. Each step,
            those the evidence blames get a reflection call (with "all", the others are
            recorded as skipped for want of evidence), and every one may get demos from
            perfect runs (a perfect run shows each step's right call). A list of predictor
            names: only those.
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
        perfect_score: float = 1.0,
        attempts: int | None = None,
        batch_size: int | None = None,
        temperature: float = 1.0,
        max_demos: int = 4,
        max_labelled_demos: int = 16,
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
        _check_float("perfect_score", perfect_score, 0.0, 1.0)
        if perfect_score <= 0:
            raise ValueError(f"perfect_score must be more than 0, got {perfect_score}")
        if auto is None and max_steps is None and max_lm_calls is None and max_seconds is None:
            raise ValueError("with auto=None, give a budget: max_steps, max_lm_calls or max_seconds")
        _check_int("attempts", attempts, 1, none=True)
        _check_int("batch_size", batch_size, 1, none=True)
        _check_float("temperature", temperature, 0.0, 2.0)
        _check_int("max_demos", max_demos, 0)
        _check_int("max_labelled_demos", max_labelled_demos, 0)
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
        self.perfect_score = float(perfect_score)
        self.attempts = attempts
        self.batch_size = batch_size
        self.temperature = float(temperature)
        self.max_demos = max_demos
        self.max_labelled_demos = max_labelled_demos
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
        """Refuse a budget that cannot pay even for the baseline (before any call). A budget that
        pays for the baseline always gives a result: what it cannot pay for is cut (see
        ``make_plan``) and a warning says what, once the baseline has measured a run's calls."""
        if plan.max_lm_calls is not None and plan.baseline_calls > plan.max_lm_calls:
            raise ValueError(
                f"max_lm_calls={plan.max_lm_calls} cannot pay for the baseline: it runs the student on "
                f"{plan.val_size} validation examples, about {plan.baseline_calls} calls at "
                f"{plan.calls_per_run:g} calls a run; raise it to at least {plan.baseline_calls}"
            )
        return plan

    def _warn_small(self, plan: Plan) -> None:
        """Once the baseline has measured the calls a run takes, warn about what a small budget
        cut, or about a budget too small to correct itself (not when max_steps asked for fewer
        steps than that)."""
        if plan.cuts:
            warn_caller(
                f"max_lm_calls={plan.max_lm_calls} cannot pay for a full step at {plan.calls_per_run:g} "
                f"calls a run; left out: {'; '.join(plan.cuts)}"
            )
            return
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

    def _fingerprint(self, program: dspy.Module, train: list[dspy.Example], val: list[dspy.Example]) -> str:
        # Everything that changes the result except the budgets: a run may be resumed with more.
        skip = ("display_progress", "num_threads", "log_dir", "metric", "reflection_lm", "max_steps", "max_lm_calls",
                "max_seconds", "max_errors", "track_stats", "perfect_score")
        settings = {k: v for k, v in sorted(self.__dict__.items()) if k not in skip}
        preds = {n: (s.instructions, len(s.demos)) for n, s in read_predictors(program).items()}
        data = ([sorted(e.toDict().items()) for e in train], [sorted(e.toDict().items()) for e in val])
        return checkpoint.fingerprint((settings, preds, data))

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
        counter = live.counter
        runner = Runner(
            self.metric,
            default_lm=dspy.settings.lm,
            temperature=self.temperature,
            num_threads=self.num_threads or int(dspy.settings.get("num_threads") or 8),
            counter=counter,
            max_errors=self.max_errors,
        )
        reflector = Reflector((self.reflection_lm or dspy.settings.lm).copy(), self.max_rules)
        live.reflection_lm = reflector.lm
        val_order = list(range(len(val)))
        self._rng("val").shuffle(val_order)
        order = list(range(len(train)))
        self._rng("order").shuffle(order)
        print_ = self._fingerprint(student, train, val) if self.log_dir is not None else ""

        state: _State | None = None
        calls_file: checkpoint.CallsFile | None = None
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
            calls_file = checkpoint.CallsFile(self.log_dir, print_)
            calls_file.save(counter)
            counter.listeners.append(calls_file.save)

        loop: Loop | None = None
        bar = _Progress(plan.total_calls, counter, self.display_progress)
        counter.listeners.append(bar.follow)  # the bar moves as calls are made
        stop_reason = "max_steps"
        try:
            if state is None:
                state = self._baseline(student, runner, val, val_order, len(train), len(target_names))
                state.counter = counter.state()
                bar.tick(state)
            runner.judgements = NOISY_JUDGEMENTS if state.noisy else 1
            # The baseline measured the calls per run: re-size the steps to it.
            plan = self._plan(len(train), len(val), len(target_names), state.calls_per_run, state.feedback)
            if not state.records:
                self._warn_small(plan)
            loop = Loop(
                student=student, train=train, val=val, val_idx=sorted({*val_order[: state.val_size], *state.val_grown}), val_order=val_order,
                names=names, permitted=target_names,
                base={n: s.instructions for n, s in read_predictors(student).items()},
                order=order, plan=plan, runner=runner,
                reflector=reflector,
                counter=counter, max_lm_calls=self.max_lm_calls, targets=self.targets,
                max_demos=self.max_demos, max_labelled_demos=self.max_labelled_demos, min_improvement=self.min_improvement,
                floor_fraction=self.floor_fraction, seed=self.seed,
                deadline=None if self.max_seconds is None else started + self.max_seconds,
            )
            bar.resize(plan.total_calls)
            stop_reason = self._run_steps(loop, state, bar, started, print_)
        except KeyboardInterrupt:
            counter.settle()  # the calls of the phase that was cut short were made
            stop_reason = "interrupted"
            logger.warning("interrupted: returning the best program so far")
        finally:
            bar.close(state)
            counter.listeners.clear()
            if calls_file is not None:
                calls_file.close()

        if state is None:
            state = _State(baseline=float("nan"), best_val=float("nan"))
        return self._result(student, names, state, loop, plan, counter, stop_reason, started)

    def _baseline(
        self, student: dspy.Module, runner: Runner, val: list[dspy.Example], val_order: list[int],
        n_train: int, n_targets: int,
    ) -> _State:
        """The student on the validation subset. The first few runs measure the calls a run takes
        (a ReAct agent makes several); the subset is then sized to the budget with that figure."""
        first = val_order[: min(MIN_VAL, len(val_order))]
        # Each of the first runs' outputs is judged four times more: a metric that judges the same
        # output two ways (a sampled judge) makes validation scores noisy (see Loop._validate).
        # (Judged twice more, a judge wrong on a fifth of its calls went unseen on one seed in
        # six of the simulated pipeline's: its validation then rejected a paired win.)
        runs = runner.run(student, val, [(i, None) for i in first], must_succeed=True, rescore=NOISE_CHECKS)
        made = runner.last_calls
        noisy = any(v != r.score.value for r in runs for v in r.rescored)
        if noisy:
            # A judge that judges one output two ways is asked three times from here on and the
            # median verdict taken (see Runner.run); these runs' first three are known already.
            runner.judgements = NOISY_JUDGEMENTS
            for r in runs:
                if r.rescored:
                    values = sorted((r.score.value, *r.rescored[: NOISY_JUDGEMENTS - 1]))
                    mid = values[len(values) // 2]
                    if mid != r.score.value:
                        r.score = Score(mid)
        cpr = max(1.0, made / len(runs))
        size = max(len(first), self._plan(n_train, len(val), n_targets, cpr).val_size)
        rest = val_order[len(first) : size]
        if rest:
            runs += runner.run(student, val, [(i, None) for i in rest])
            made += runner.last_calls
        score = sum(r.score.value for r in runs) / len(runs)
        state = _State(baseline=score, best_val=score, calls_per_run=max(1.0, made / len(runs)))
        state.val_size = size
        # Whether the metric's feedback explains its failures. Where the baseline failed nowhere,
        # the feedback of its right runs tells (a metric that says "Correct." explains its
        # failures too; a bare float says nothing either way): planned as if it gave none, the
        # large trainset at 60 calls took four examples a step, and rare kinds went unseen.
        failures = [r for r in runs if r.score.value < PERFECT and not r.failed]
        state.feedback = any(r.score.feedback for r in failures or [r for r in runs if not r.failed])
        state.noisy = noisy
        state.baseline_calls = made
        state.failed_runs += sum(r.failed for r in runs)
        logger.info("baseline %.3f on %d validation examples, %d calls", score, len(runs), made)
        return state

    def _run_steps(self, loop: Loop, state: _State, bar: _Progress, started: float, print_: str) -> str:
        """Steps until a limit or the evidence runs out, then the demos the budget left pays for
        (see ``Loop.last_demos``); the reason the run stopped."""
        reason = self._steps(loop, state, bar, started, print_)
        if reason != "time" and loop.last_demos(state):
            state.counter = loop.counter.state()
            bar.tick(state)
            if self.log_dir is not None:
                checkpoint.save_state(self.log_dir, state, print_)
        return reason

    def _steps(self, loop: Loop, state: _State, bar: _Progress, started: float, print_: str) -> str:
        """Steps until a limit or the evidence runs out; the reason the run stopped."""
        if state.finished:
            return state.finished
        max_steps = self._step_limit(loop.plan)
        while state.step < max_steps:
            # A perfect score on a few validation examples says little: more of them are
            # added (the incumbent scored on them) before the run stops for it, unless the
            # budget could not then judge a step on them (the steps go on as they are).
            while state.best_val >= self.perfect_score:
                grown = loop.grow_validation(state)
                if grown is None:
                    break
                if not grown:
                    return "perfect"
                bar.tick(state)
            if loop.out_of_time():
                return "time"
            record = loop.step(state)
            if record is None:
                return "budget"
            state.records.append(record)
            state.counter = loop.counter.state()
            if record.calls == 0:
                # Every example of the batch was solved before and nothing new was proposed:
                # further steps would see the same evidence and make the same choice.
                state.finished = "no new evidence"
            bar.tick(state)
            self._log(record, state, loop.counter)
            if self.log_dir is not None:
                checkpoint.save_state(self.log_dir, state, print_)
            if record.verdict == "out of budget":
                return "budget"
            if record.verdict == "out of time":
                return "time"
            if state.finished:
                return state.finished
        return "max_steps"

    def _result(
        self, student: dspy.Module, names: list[str], state: _State, loop: Loop | None, plan: Plan,
        counter: CallCounter, stop_reason: str, started: float,
    ) -> dspy.Module:
        """The best program, carrying its ``detailed_results``."""
        base = {n: s.instructions for n, s in read_predictors(student).items()}
        best = build_candidate(student, base, state.rules, state.demos)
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
            val_size=0 if loop is None else len(loop.val_idx),
            baseline_val_size=state.val_size,
            metric_lm_calls=counter.metric,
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
            "done (%s): %.3f on %d validation examples -> %.3f on %d, %d task + %d reflection calls%s",
            stop_reason, state.baseline, state.val_size, state.best_val, best.detailed_results.val_size,
            counter.task, counter.reflection, f" ({counter.metric} more by the metric)" if counter.metric else "",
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


class _Progress:
    """The one progress bar, over the estimated calls (raised when the run takes more)."""

    def __init__(self, total: int, counter: CallCounter, display: bool) -> None:
        self.counter = counter
        self.bar = tqdm.tqdm(total=total, unit="call", desc="Fendrel", disable=not display, dynamic_ncols=True)
        self.lock = threading.Lock()
        self.shown = 0
        self.follow()

    def resize(self, total: int) -> None:
        with self.lock:
            self.bar.total = max(self.bar.n, total)
            self.bar.refresh()

    def follow(self, counter: CallCounter | None = None) -> None:
        """Show the calls spent so far (called as each call starts, from the runs' threads)."""
        spent = self.counter.spent()
        n = spent["task"] + spent["reflection"]
        with self.lock:
            if n > self.shown:
                if self.bar.total is not None and n > self.bar.total:
                    self.bar.total = n
                self.bar.update(n - self.shown)
                self.shown = n

    def tick(self, state: _State | None) -> None:
        self.follow()
        if state is not None:
            accepted = sum(1 for r in state.records if r.verdict == "accepted")
            self.bar.set_postfix(step=state.step, best=f"{state.best_val:.3f}", accepted=accepted)

    def close(self, state: _State | None) -> None:
        self.tick(state)
        self.bar.close()
