"""One step of Fendrel's loop, phase by phase.

A ``Loop`` holds what a run keeps fixed (the student, its data, the plan, the runner, the
reflector, the budget); ``Loop.step`` makes one step on the run's ``State`` and returns its
record. A step's working state (its batch, its evidence pool, what it spent) is a ``Step``.
The kinds of candidate a step can propose are functions: ``propose_rules`` (the reflection
LM's revised rule list per blamed predictor) and ``propose_demos`` (demos from perfect runs
and training labels); the step combines what they propose into one candidate and gates it.
"""

from __future__ import annotations

import logging
import math
import time
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import dspy

from tarvik.optimizers.core.predictors import Edit, copy_program, edit_predictors
from tarvik.optimizers.core.types import Attempt
from tarvik.optimizers.fendrel.mining import select_failure_focused_examples

from . import checkpoint
from .budget import DEFAULT_MAX_VAL, MIN_BATCH, CallCounter, Plan
from .checkpoint import State
from .evidence import PERFECT, call_demo, collect_evidence, expected_output, label_fields, labelled_demos, output_fields, pick_demos
from .jsonform import demo_key
from .records import StepRecord
from .reflection import Evidence, Reflector, render_evidence, rule_key, rules_block
from .rollouts import Run, Runner
from .screen import RuleScreen, unwrapped

logger = logging.getLogger("tarvik.optimizers")

__all__ = ["STALE_AFTER", "Loop", "Step", "build_candidate", "candidate_key", "propose_demos", "propose_rules"]

# An example that stays unfixed in this many batches in a row is left out of later batches.
STALE_AFTER = 3


# Verdicts asked again of each validation output where a noisy judge turns a paired win down.
REJUDGE = 4

# Examples a search solves at a time (see ``Loop._search``).
SEARCH_ROUND = 4


@dataclass(slots=True)
class Step:
    """One step's working state."""

    number: int
    batch: list[int]
    broad: bool  # a broad first step (see ``make_plan``): fresh examples first, a gate it can pay for
    per_run: float  # the calls a run is counted at
    start_calls: int
    record: StepRecord
    pool: list[int] = field(default_factory=list)  # the examples whose runs are the evidence
    evidence: dict[str, dict[str, list[Evidence]]] = field(default_factory=dict)
    shown: list[Any] = field(default_factory=list)  # labelled demos the paired gate must not score
    demos_only: bool = False  # the candidate brings demos and no new rule
    with_demos: bool = False  # the candidate brings new demos
    ungated: bool = False  # a broad step with no paired gate: validation alone judges (see ``Loop._begin``)
    searched: bool = False  # the batch was widened to look for a perfect run (see ``Loop._search``)
    shown_runs: dict[int, list[Run]] = field(default_factory=dict)  # the search's runs with demos shown


@dataclass(slots=True)
class Loop:
    """What a run keeps fixed across its steps."""

    student: dspy.Module
    train: list[dspy.Example]
    val: list[dspy.Example]
    val_idx: list[int]
    val_order: list[int]  # the seeded order the validation subset is the start of
    names: list[str]  # every predictor
    permitted: list[str]  # the predictors that may be edited
    base: dict[str, str]  # their instructions as the student has them
    order: list[int]  # the seeded order of the training examples
    plan: Plan
    runner: Runner
    reflector: Reflector
    counter: CallCounter
    max_lm_calls: int | None
    targets: str | tuple[str, ...]  # "auto", "all" or names
    max_demos: int
    max_labelled_demos: int
    min_improvement: float
    floor_fraction: float
    seed: int
    deadline: float | None = None  # time.monotonic() past which no batch of runs starts
    label_map: dict[str, dict[str, str]] = field(default_factory=dict)  # see ``labels``

    # ------------------------------------------------------------ helpers

    def labels(self, name: str) -> dict[str, str]:
        """Where the training examples hold this predictor's gold outputs (``label_fields``;
        worked out once, from the seeded order's first examples)."""
        if name not in self.label_map:
            signature = dict(self.student.named_predictors())[name].signature
            self.label_map[name] = label_fields(signature, self.train, self.order, self.runner.score)
        return self.label_map[name]

    def validates(self, i: int) -> bool:
        """Whether training example ``i`` is one validation runs on (the valset defaults to the
        trainset): it is never shown as a demo, which would score it by its own answer."""
        return self.val is self.train and i in self.val_idx

    def fits(self, calls: float) -> bool:
        return self.max_lm_calls is None or self.counter.total + calls <= self.max_lm_calls

    def out_of_time(self) -> bool:
        return self.deadline is not None and time.monotonic() > self.deadline

    def candidate(self, rules: dict[str, list[str]], demos: dict[str, list[Any]]) -> dspy.Module:
        return build_candidate(self.student, self.base, rules, demos)

    def rollout_id(self, step: int, r: int) -> int:
        # Distinct per (seed, step, attempt): a step's attempts at an example are fresh samples.
        return (self.seed * 100_003 + step) * 1000 + r + 1

    def role(self, name: str) -> str:
        sig = dict(self.student.named_predictors())[name].signature
        ins = ", ".join(sig.input_fields)
        outs = ", ".join(k for k in sig.output_fields)
        return f"step {name!r} of {type(self.student).__name__}: inputs ({ins}) -> outputs ({outs})"

    def run(
        self, program: dspy.Module | Sequence[dspy.Module], state: State, examples: list[dspy.Example],
        jobs: Sequence[tuple[int, int | None]],
    ) -> list[Run]:
        runs = self.runner.run(program, examples, jobs)
        state.failed_runs += sum(r.failed for r in runs)
        return runs

    def gate_runs(
        self, state: State, rules: dict[str, list[str]], demos: dict[str, list[Any]], jobs: Sequence[tuple[int, int | None]]
    ) -> list[Run]:
        """The candidate of ``rules`` and ``demos`` on training ``jobs``, in their order. At an
        example that one of its new demos shows (a perfect run of it, or its label), the
        candidate runs without that demo: shown its own answer, a model copies it, and the gate
        would score the copy. (On a real small model, demos from perfect runs at examples that
        also failed won the gate at those examples 0.00 to 1.00 in every step, tied validation,
        and cut held-out from 0.75 to 0.46, 2027-01-03.) The demos the incumbent holds stay:
        its runs there had them too."""
        predictors = dict(self.student.named_predictors())
        held = {demo_key(d) for n in demos for d in (state.demos[n] if n in state.demos else predictors[n].demos)}
        shows = [(key, d) for ds in demos.values() for d in ds if (key := demo_key(d)) not in held]
        programs: dict[frozenset[str], dspy.Module] = {}
        per_job = []
        for i, _ in jobs:
            drop = frozenset(key for key, d in shows if _shown_in(self.train[i], [d]))
            if drop not in programs:
                kept = {n: [d for d in ds if demo_key(d) not in drop] for n, ds in demos.items()}
                programs[drop] = self.candidate(rules, kept)
            per_job.append(programs[drop])
        return self.run(per_job, state, self.train, jobs)

    def validation_score(self, program: dspy.Module, state: State) -> float:
        """The program's mean score on the validation subset (one run per example)."""
        runs = self.validation_runs(program, state)
        return sum(r.score.value for r in runs) / len(runs)

    def validation_runs(self, program: dspy.Module, state: State) -> list[Run]:
        return self.run(program, state, self.val, [(i, None) for i in self.val_idx])

    def grow_validation(self, state: State) -> bool | None:
        """Double the validation subset (up to the validation set, at most DEFAULT_MAX_VAL
        examples) and score the incumbent on the examples added; False when it is as large as
        it may be, None (nothing spent) when the budget could not pay for it and then for a step
        of one example judged on it: the steps go on on the subset as it is (a run of 60 calls
        that grew 4 perfect examples to 8 had nothing left to try a candidate with). The best
        score then stands on more examples."""
        added = self._more_validation([d for ds in state.demos.values() for d in ds])
        if not added:
            return False
        cpr = state.calls_per_run
        if not self.fits((len(added) + 2 + len(self.val_idx) + len(added)) * cpr + len(self.permitted)):
            return None
        start = self.counter.total
        runs = self.run(self.candidate(state.rules, state.demos), state, self.val, [(i, None) for i in added])
        # Its calls count with the step before it (with the baseline when there is none).
        if state.records:
            state.records[-1].calls += self.counter.total - start
        else:
            state.baseline_calls += self.counter.total - start
        old = len(self.val_idx)
        state.best_val = (state.best_val * old + sum(r.score.value for r in runs)) / (old + len(runs))
        self.val_idx = sorted(self.val_idx + added)
        state.val_grown += added
        state.counter = self.counter.state()
        logger.info("validation grown to %d examples: best %.3f", len(self.val_idx), state.best_val)
        return True

    def _more_validation(self, shown: list[Any]) -> list[int]:
        """The validation examples that would double the subset (up to the validation set, at
        most DEFAULT_MAX_VAL examples), in the seeded order, none of them shown in ``shown``: an
        example shown as a demo (the valset defaults to the trainset) would validate itself."""
        size = min(len(self.val_order), max(DEFAULT_MAX_VAL, len(self.val_idx)), 2 * len(self.val_idx))
        added = [i for i in self.val_order if i not in self.val_idx and not _shown_in(self.val[i], shown)]
        return added[: size - len(self.val_idx)]

    # ------------------------------------------------------------ the step

    def step(self, state: State) -> StepRecord | None:
        """One step: solve, mine, propose, gate, pick the next batch. None when the budget
        cannot pay for a step (nothing was spent)."""
        # The training labels as demos come first. Without feedback they are judged alone, before
        # any rule step; with it, they join the first rule step's candidate (judged apart from
        # its rules when accepted), so that the rules are written from as many examples as the
        # budget pays for. (Labels first and alone, then rules, lost a tenth of the held-out
        # score at 60 calls on the simulated programs with several steps: 0.85 against 0.96 on
        # predictors in a dict and a module, 2027-01-02.) A budget too small for a rule step
        # tries them alone.
        labels_first = not state.records and self.max_demos > 0 and self.max_labelled_demos > 0
        if labels_first and not state.feedback:
            record = self._labelled_step(state)
            if record is not None:
                return record
        st = self._begin(state)
        if st is None:
            return self._labelled_step(state) if labels_first and state.feedback else None
        record = st.record
        self._solve(state, st)
        # max_seconds is looked at between batches of runs (and the reflection calls): a step
        # that runs out of time ends there, and the run stops.
        if self.out_of_time():
            return self._out_of_time(st)
        self._collect(state, st)
        if self._search(state, st):
            if self.out_of_time():
                return self._out_of_time(st)
            self._collect(state, st)

        new_rules, out_of_budget = propose_rules(self, state, st)
        if out_of_budget:
            return self._out_of_budget(st)
        if self.out_of_time():
            return self._out_of_time(st)
        new_demos = propose_demos(self, state, st)
        with_labels = labels_first and state.feedback
        if with_labels:
            # The paired gate leaves out the examples shown with their labels: it would score
            # the answer the candidate is shown.
            for n, ds in self._labelled(state).items():
                st.shown += ds
                keys = {demo_key(d) for d in ds}
                new_demos[n] = ds + [d for d in new_demos.get(n, []) if demo_key(d) not in keys]
                record.demos_proposed[n] = len(new_demos[n])
        if not new_rules and not new_demos:
            record.verdict = "no proposal"
            self._next_batch(state, st.batch)
            record.calls = self.counter.total - st.start_calls
            return record

        rules = {**state.rules, **new_rules}
        demos = {**state.demos, **new_demos}
        # A candidate judged before against this incumbent would be judged the same: its
        # validation runs are the same runs.
        judged = checkpoint.fingerprint((candidate_key(rules, demos), candidate_key(state.rules, state.demos)))
        if judged in state.judged:
            record.verdict = "already judged"
            self._next_batch(state, st.batch)
            record.failed_runs = state.failed_runs
            record.calls = self.counter.total - st.start_calls
            return record
        st.demos_only, st.with_demos = not new_rules, bool(new_demos)
        verdict = self._gate(state, st, rules, demos)
        if isinstance(verdict, str):
            return self._out_of_time(st)
        if verdict is None:
            return self._out_of_budget(st)
        state.judged.append(judged)
        accepted, cruns = verdict
        if not accepted:
            halved = self._halves(state, st, rules, demos)
            if halved is not None:
                rules, (accepted, cruns) = halved
        # In the step the run ends with, a rejected proposal's demos get a last chance without
        # its rules (a wrong rule stated by a minority of the feedback sinks right demos beside
        # it: the agent under the misleading judge at 60 calls, 0.47 to 0.67 on the simulated
        # grid; tried in every step, the demos changed later steps' evidence, and the four-step
        # pipeline with kind-only feedback at 300 calls lost 0.05, 2027-01-02).
        alone = False
        if not accepted and new_rules and new_demos and self._last(state):
            alone = accepted = self._demos_alone(state, st, demos)
            if alone:
                rules, cruns = dict(state.rules), []
        # Under a call budget the extra runs cost later steps more than the check saves (on the
        # simulated grid at 300 calls, 0.03-0.06 lower in five cells): there it is left out,
        # except after a first step that brought the training labels, whose gain rules would
        # otherwise ride in on.
        if accepted and not alone and new_rules and new_demos and (self.max_lm_calls is None or with_labels):
            rules, cruns = self._rules_apart(state, st, rules, demos, cruns)
        if accepted:
            state.rules, state.demos = rules, demos
            state.incumbent_runs = {}
            for run in cruns:
                state.incumbent_runs.setdefault(run.example, []).append(run)
            if self._last(state):
                self._more_demos(state)
        self._next_batch(state, st.batch)
        record.failed_runs = state.failed_runs
        record.calls = self.counter.total - st.start_calls
        return record

    def _more_demos(self, state: State) -> None:
        """After the run's last accepted candidate: its perfect gate runs' calls join its demos,
        after those it has, while a predictor holds fewer than ``max_demos`` in all. Nothing is
        left to judge them with; they are right runs of the program they join, as
        BootstrapFewShot keeps its traces unjudged. A predictor that shows more (the training
        labels) gets none: unjudged demos would lengthen a prompt validation judged shorter (on
        a real small model, three after nineteen labels cut held-out from 0.54 to 0.29, its
        answers copied from the last demos). (A small model on a two-step task, right on one
        message in ten, kept the one perfect run its first step had found; with it shown, its
        gate was right on three messages of four.)"""
        predictors = dict(self.student.named_predictors())
        for name in self.permitted:
            current = state.demos[name] if name in state.demos else list(predictors[name].demos)
            room = self.max_demos - len(current)
            if room <= 0:
                continue
            keys = {demo_key(d) for d in current}
            new = []
            for i, runs in state.incumbent_runs.items():
                perfect = [r for r in runs if r.evidence and r.score.value >= PERFECT and r.at(name)]
                if not perfect or self.validates(i):
                    continue
                demo = call_demo(perfect[0].at(name)[0])
                if demo_key(demo) not in keys and not _shown_in(self.train[i], current):
                    keys.add(demo_key(demo))
                    new.append(demo)
            if new[:room]:
                state.demos[name] = current + new[:room]
                logger.info("%s: %d demos from the last accepted candidate's perfect gate runs join it, unjudged", name, len(new[:room]))

    def last_demos(self, state: State) -> int:
        """When the steps have ended with budget left: the predictors that hold demos a gate
        accepted in this run get more from perfect runs of the program as it stands, up to
        ``max_demos`` demos each in all (see ``_more_demos``), unjudged, as BootstrapFewShot
        fills its demos. Its perfect runs at the examples it was last run on come first (no
        call); then fresh training examples, never validation's or one already shown, at the
        task LM's own settings (the runs the program gives), in rounds while the budget pays for
        a run and some predictor has room. The calls it made. (A small model on a two-step
        task, right on one message in ten, ended with two or three demos a step and 14 of its
        100 calls unspent; BootstrapFewShot spent them finding a fourth. With them spent, its
        held-out on that seed rose from 0.33 to 0.50 in two runs each, 2027-01-03; at
        temperature 1.0, in runs of an earlier version, no gain showed.)"""
        if self.max_lm_calls is None or not self.max_demos:
            return 0
        names = [n for n in self.permitted if state.demos.get(n)]

        def room() -> dict[str, int]:
            left = {n: self.max_demos - len(state.demos[n]) for n in names}
            return {n: k for n, k in left.items() if k > 0}

        def take(runs: list[Run]) -> int:
            added = 0
            for name, k in room().items():
                current = state.demos[name]
                keys = {demo_key(d) for d in current}
                for run in runs:
                    if k <= 0:
                        break
                    if (run.score.value < PERFECT or not run.evidence or not run.at(name) or self.validates(run.example)
                            or _shown_in(self.train[run.example], current)):
                        continue
                    demo = call_demo(run.at(name)[0])
                    if demo_key(demo) not in keys:
                        keys.add(demo_key(demo))
                        current = current + [demo]
                        k -= 1
                        added += 1
                state.demos[name] = current
            return added

        if not names or not room():
            return 0
        start = self.counter.total
        found = take([r for i in sorted(state.incumbent_runs) for r in state.incumbent_runs[i]])
        fresh = [i for i in self.order if i not in state.incumbent_runs and not self.validates(i)]
        per_run = float(math.ceil(state.calls_per_run))
        solved = 0
        # A round solves as many examples as the fullest predictor still lacks demos (not as many
        # as there are threads: the result does not depend on num_threads).
        while fresh and room() and not self.out_of_time():
            current = [d for n in names for d in state.demos[n]]
            fresh = [i for i in fresh if not _shown_in(self.train[i], current)]
            chunk = fresh[: min(max(room().values()), int((self.max_lm_calls - self.counter.total) // per_run))]
            if not chunk:
                break
            fresh = fresh[len(chunk):]
            program = self.candidate(state.rules, state.demos)
            runs = self.run(program, state, self.train, [(i, None) for i in chunk])
            solved += len(chunk)
            found += take(runs)
        spent = self.counter.total - start
        if found or solved:
            logger.info("%d demos from perfect runs of the final program join it, unjudged (%d more examples solved, %d calls)",
                        found, solved, spent)
        if spent and state.records:
            state.records[-1].calls += spent
        return spent

    def _labelled_step(self, state: State) -> StepRecord | None:
        """The first step when the training examples carry a predictor's fields: the gold
        outputs of examples that cover distinct kinds of input, as that predictor's demos,
        judged on validation alone. None (nothing spent) when no predictor's fields are
        carried or the budget cannot pay for the validation."""
        demos = self._labelled(state)
        cost = len(self.val_idx) * state.calls_per_run
        if not demos or not self.fits(cost):
            return None
        return self._judge_labelled(state, demos)

    def _labelled(self, state: State) -> dict[str, list[Any]]:
        """Per permitted predictor whose fields the training examples carry: the labelled demos
        (see ``labelled_demos``), then the predictor's own."""
        # Examples that validation runs on are never shown as demos (valset defaults to trainset).
        pool = [i for i in self.order if not self.validates(i)]
        predictors = dict(self.student.named_predictors())
        demos = {}
        for name in self.permitted:
            picked = labelled_demos(predictors[name].signature, self.train, pool, self.max_labelled_demos, self.labels(name))
            if picked:
                # The predictor's own demos (hand-written, or an earlier optimiser's) stay after them.
                keys = {demo_key(d) for d in picked}
                own = [d for d in predictors[name].demos if demo_key(d) not in keys]
                demos[name] = picked + own
        return demos

    def _judge_labelled(self, state: State, demos: dict[str, list[Any]]) -> StepRecord:
        """The labelled demos judged on validation alone, as a step of their own."""
        start = self.counter.total
        record = StepRecord(step=state.step + 1, targets=sorted(demos), batch=[])
        record.demos_proposed = {n: len(d) for n, d in demos.items()}
        candidate = {**state.demos, **demos}
        state.judged.append(checkpoint.fingerprint((candidate_key(state.rules, candidate), candidate_key(state.rules, state.demos))))
        program = self.candidate(state.rules, candidate)
        vscore = self.validation_score(program, state)
        record.incumbent_val_score, record.candidate_val_score = state.best_val, vscore
        if abs(vscore - state.best_val) <= 1e-9:
            # A tie is decided on twice the validation examples where the budget pays for it: on
            # them all the demos must score higher (see ``_widen``). (The formats with no feedback
            # at 60 calls: labels that tied the student on four examples won on eight, and held-out
            # rose from 0.75 to 0.93; simulated grid at seeds 6 to 11, 2027-01-03.)
            widened = self._widen(state, program, vscore)
            if widened is not None:
                vscore, _ = widened
                record.incumbent_val_score, record.candidate_val_score = state.best_val, vscore
        if vscore > state.best_val + 1e-9:
            state.best_val = vscore
            state.demos = {**state.demos, **demos}
            record.verdict = "accepted"
        else:
            record.verdict = "rejected on validation"
        record.failed_runs = state.failed_runs
        record.calls = self.counter.total - start
        state.step += 1
        return record

    def _begin(self, state: State) -> Step | None:
        """The step's batch, trimmed to what the budget can finish (solve, reflect, the paired
        gate and validation) and grown when what would be left could not pay for another step."""
        plan = self.plan
        # The first step that solves examples (a labelled step solves none and has no batch).
        first = not any(r.batch for r in state.records)
        if not state.batch:  # the first step (sized after the baseline), or every example gone stale
            state.batch = self._top_up([], state, plan.first_batch if first else plan.batch_size)
        batch = list(state.batch)
        if batch and all(i in state.incumbent_runs for i in batch):
            # The incumbent has attempts at every example of this batch already (the seeded order
            # has come round): new attempts, on fresh rollouts, are the only new evidence left.
            for i in batch:
                del state.incumbent_runs[i]
        cpr = state.calls_per_run
        # A broad first step keeps room to gate MIN_BATCH failures and gates as many as it can
        # afford: its budget goes to fresh examples first. It spends most of the budget at once,
        # so a run whose length varies (an agent) is counted at its longer length.
        broad = first and len(batch) > plan.batch_size
        per_run = float(math.ceil(cpr)) if broad else cpr
        n_val, n_targets = len(self.val_idx), len(self.permitted)
        ungated = False
        # The first rule step with feedback brings the training labels as demos (see ``step``),
        # and its paired gate leaves out the examples they show: no room is kept for gating them.
        # (Kept, it went unspent: predictors in a dict and a module at 60 calls ended 9 to 13 calls
        # short, a kind of mistake unseen; spent on one to three examples more, held-out rose from
        # 0.94 to 0.96 under rule-stating feedback and the noisy judge, simulated grid, 2027-01-03.)
        shown: set[int] = set()
        if broad and state.feedback and not state.records and self.max_demos and self.max_labelled_demos:
            labelled = [d for ds in self._labelled(state).values() for d in ds]
            shown = {i for i, ex in enumerate(self.train) if _shown_in(ex, labelled)}

        def need(b: list[int]) -> float:
            fresh = sum(1 for i in b if i not in state.incumbent_runs) * plan.attempts
            gated = 0 if ungated else min(sum(1 for i in b if i not in shown), MIN_BATCH) if broad else len(b)
            return (fresh + gated * plan.attempts + n_val) * per_run + n_targets

        def trimmed(b: list[int]) -> list[int]:
            # Fresh examples are dropped from the batch until the step can finish.
            b = list(b)
            while b and not self.fits(need(b)) and any(i not in state.incumbent_runs for i in b):
                b.pop(max(k for k, i in enumerate(b) if i not in state.incumbent_runs))
            return b

        whole, batch = batch, trimmed(batch)
        if broad and state.feedback and self.max_lm_calls is not None and len(batch) < MIN_BATCH:
            # A broad step that can pay for fewer than MIN_BATCH examples beside its paired gate
            # spends the gate's room on more of them: the gate would rerun the very examples whose
            # feedback wrote the rules, a win it all but always gives (on the simulated grid at
            # 60 calls it rejected one candidate in 240 runs), while each example more can show a
            # kind of mistake the others do not. Validation alone judges, a tie there taken as
            # after a paired win (see ``_gate``; held to a strict win, the same runs fell to 0.75
            # and 0.60). (A four-step pipeline at 60 calls solved three examples beside a gate of
            # three and missed a kind of mistake in five runs of six; with seven, held-out rose
            # from 0.79 to 0.88 under rule-stating feedback and from 0.71 to 0.88 under the noisy
            # judge, simulated grid, 2027-01-03.)
            ungated = True
            batch = trimmed(whole)
        # The run stops when even the smallest step is too much.
        if not batch or not self.fits(need(batch)):
            return None
        if self.max_lm_calls is not None:
            smallest = (2 * MIN_BATCH * plan.attempts + n_val) * cpr + n_targets
            if self.max_lm_calls - self.counter.total - need(batch) < smallest:
                # What would be left could not pay for another step: this one takes it (more
                # fresh examples, more evidence).
                while True:
                    saved = state.cursor
                    extra = self._top_up(batch, state, len(batch) + 1)
                    if len(extra) == len(batch) or extra[-1] in state.incumbent_runs or not self.fits(need(extra)):
                        state.cursor = saved
                        break
                    batch = extra
            state.batch = batch
        number = state.step + 1
        return Step(number, batch, broad, per_run, self.counter.total, StepRecord(step=number, targets=[], batch=batch),
                    ungated=ungated)

    def _solve(self, state: State, st: Step) -> None:
        """The incumbent's attempts at the batch examples it has none at yet."""
        incumbent = self.candidate(state.rules, state.demos)
        todo = [i for i in st.batch if i not in state.incumbent_runs]
        # A broad step of one attempt an example has no second attempt to contrast with, so it
        # does not sample: it runs at the task LM's own settings (``rollout`` None), as the
        # program will be run. Its failures are then the program's own, not a sample's, and the
        # paired gate's candidate runs at the same settings. (On a real small model at
        # temperature 0, right on three two-step messages of twenty-four at either temperature,
        # a step of 100 calls at 1.0 scored 0.48 held-out over eighteen runs of three seeds, two
        # of which found no right run to show; at its own settings, 0.63 over ten, 2027-01-03.)
        if st.broad and self.plan.attempts == 1:
            jobs: list[tuple[int, int | None]] = [(i, None) for i in todo]
        else:
            jobs = [(i, self.rollout_id(st.number, r)) for i in todo for r in range(self.plan.attempts)]
        if jobs:
            for run in self.run(incumbent, state, self.train, jobs):
                state.incumbent_runs.setdefault(run.example, []).append(run)

    def _search(self, state: State, st: Step) -> bool:
        """A broad step whose every run scored 0, or that found nothing to blame (one attempt each
        and no feedback that names a step: no contrast; see ``blame_unsure``), spends what it kept
        for the paired gate on more fresh examples, one attempt each, looking for perfect runs: a
        program that fails outright everywhere it was tried shows no right call to learn from, and
        its mistakes there may be ones no rule mends (answers the adapter cannot parse), while one
        right run's calls as demos may; a step with no evidence can propose only demos, and more
        examples find more of them. The candidate is then judged on validation alone (see
        ``_gate_examples``). Whether it searched.
        (A small model on a two-step task, right on about one input in ten, had no perfect run in
        the twelve examples a step of 100 calls solved; BootstrapFewShot, which validates nothing,
        found its demos in twenty. Searching whenever no run was perfect also took it where runs
        scored in part, and there a wrong rule passed on validation alone, 2027-01-02.)
        Its runs are at the task LM's own settings, as the program will be run: it looks for
        the right runs the program gives."""
        if not st.broad or self.max_lm_calls is None or not self.max_demos:
            return False
        scored = any(r.score.value > 0.0 for i in st.batch for r in state.incumbent_runs.get(i, []))
        # Evidence shown where blame is open (see ``blame_unsure``) blames no step: it is reflected
        # on, and the search still looks for the right runs that no blamed mistake explains.
        blamed = any(not e.unsure for groups in st.evidence.values() for items in groups.values() for e in items)
        if blamed and scored:
            return False
        # What the step still needs after it: validation, and two reflection calls a target (the
        # retry of an answer that must be asked again). (With one a target, a real run's reflection
        # retried, and its validation was one call short: the step ended out of budget.)
        left = self.max_lm_calls - self.counter.total - len(self.val_idx) * st.per_run - 2 * len(self.permitted)
        room = int(left // st.per_run)
        if room < 1:
            return False
        saved = state.cursor
        extra = [i for i in self._top_up(st.batch, state, len(st.batch) + room)[len(st.batch):] if i not in state.incumbent_runs]
        if not extra:
            state.cursor = saved
            return False
        # Where every run failed outright, in rounds of SEARCH_ROUND parallel runs (a fixed
        # size, so that the result does not depend on num_threads): once a round has found
        # demos, the rest of the examples are solved by the incumbent with those demos shown,
        # which is right more often and so finds more of them (its runs are kept apart: they are
        # not the incumbent's, and only its perfect runs' calls are used, as demos). (A small
        # model on a two-step task, right on one message in ten, found one perfect run in its
        # search and showed that one alone; BootstrapFewShot showed up to four.) A search for
        # evidence keeps every run the incumbent's: their failures are what it looks for (with
        # the demos shown, the four-step pipeline under the noisy judge at 60 calls found one
        # kind of mistake of three). It does not where the batch's failures had feedback (at
        # least MIN_BATCH of them) and none of it blames a predictor (it names no output field,
        # and one attempt each has no contrast): more of the incumbent's runs would show more of
        # the same, and the demos are shown from the batch's own perfect runs on. (A small model on a
        # two-step task, right on three messages of twenty-four, found one perfect run in a batch
        # of twelve and none in the four examples the search added; BootstrapFewShot, which
        # scans them all, showed three or four.)
        unblamed = not blamed and sum(
            1 for i in st.batch for r in state.incumbent_runs.get(i, []) if r.score.value < PERFECT and r.score.feedback
        ) >= MIN_BATCH
        incumbent = self.candidate(state.rules, state.demos)

        def showing() -> dspy.Module | None:
            if scored and not unblamed:
                return None
            if not any(r.score.value >= PERFECT for i in st.batch for r in state.incumbent_runs.get(i, [])):
                return None
            demos = demos_from(self, state, st.batch, state.incumbent_runs)
            return self.candidate(state.rules, {**state.demos, **demos}) if demos else None

        shown = showing()
        size = SEARCH_ROUND
        for k in range(0, len(extra), size):
            jobs = [(i, None) for i in extra[k : k + size]]
            if shown is not None:
                for run in self.run(shown, state, self.train, jobs):
                    st.shown_runs.setdefault(run.example, []).append(run)
                continue
            for run in self.run(incumbent, state, self.train, jobs):
                state.incumbent_runs.setdefault(run.example, []).append(run)
            st.batch += extra[k : k + size]
            shown = showing()
        st.searched = True
        found = sum(any(r.score.value >= PERFECT for r in state.incumbent_runs.get(i, []) + st.shown_runs.get(i, [])) for i in extra)
        logger.info("step %d: %s; %d more examples solved (%d with demos shown), %d perfect", st.number,
                    "nothing blamed" if not blamed else "no run scored", len(extra), len(st.shown_runs), found)
        return True

    def _collect(self, state: State, st: Step) -> None:
        """Mine, blame and group per predictor; the step's targets."""
        # The evidence: every example the incumbent has attempts at (this batch first), so that a
        # lesson from an earlier batch is shown again until a candidate is accepted.
        st.pool = st.batch + sorted(i for i in state.incumbent_runs if i not in st.batch)
        steps = {n: output_fields(self.student, n) for n in self.names}
        for name in self.permitted:
            groups = collect_evidence(
                name, st.pool, self.train, state.incumbent_runs, single=len(self.names) == 1,
                fields=steps[name], others=tuple(f for n, fs in steps.items() if n != name for f in fs),
                min_improvement=self.min_improvement, steps=steps,
            )
            if groups:
                st.evidence[name] = groups
                st.record.pairs[name] = {k: len(v) for k, v in groups.items()}
        if self.targets == "all":
            st.record.targets = list(self.permitted)
        else:
            st.record.targets = [n for n in self.permitted if n in st.evidence]

    def _gate(
        self, state: State, st: Step, rules: dict[str, list[str]], demos: dict[str, list[Any]]
    ) -> tuple[bool, list[Run]] | str | None:
        """The paired gate on the incumbent's own rollouts, then validation: the candidate of
        ``rules`` and ``demos``. (accepted, the candidate's gate runs); None when the budget
        cannot pay for it, "out of time" when the time limit passed during the paired gate."""
        candidate = self.candidate(rules, demos)
        gate = self._gate_examples(state, st)
        if not gate:  # every failure is shown with its label, or the step has no paired gate
            return self._validate(state, st, candidate, st.ungated, [])
        batch = self._batch_gate(state, st, rules, demos, gate)
        if batch is None:
            return None
        cand, inc, cruns = batch
        st.record.incumbent_batch_score, st.record.candidate_batch_score = inc, cand
        # Under a noisy judge a loss of one run's verdict is what its noise explains: the candidate
        # goes on to validation, where it must then score higher (it did not win here). (A list's
        # rules beside the training labels as demos were rejected for one such verdict on a gate
        # of a few examples at 60 calls, and its demos kept alone: 0.85 held-out, against 0.93
        # with the rules, simulated grid, 2027-01-03.)
        noise = 1 / len(cruns) + 1e-9 if state.noisy and cruns else 0.0
        if cand < inc - noise:
            st.record.verdict = "rejected on batch"
            return False, cruns
        if (cand <= inc and not state.noisy and not st.demos_only and st.with_demos and not st.shown
                and self._last(state)):
            # Rules that gain nothing where the failures they were written from are rerun are
            # no evidence for themselves, and in the step the run ends with the one validation
            # left goes to the proposal's demos alone (see ``_demos_alone``): right runs of the
            # program, which a wrong rule beside them would sink. (With the training labels the
            # gate leaves out the examples they show, most of those the rules came from.)
            st.record.verdict = "rejected on batch"
            return False, cruns
        # A candidate of demos alone that ties here counts as a win in the step the run ends with:
        # its demos are perfect runs' calls (or the labels), which BootstrapFewShot keeps unjudged,
        # and a tie is no evidence against them. Earlier, a tie leaves the incumbent (kept on a
        # tie, demos changed the later steps' evidence and cost 0.04 at 300 calls on the four-step
        # pipeline; kept in the last step, a three-step pipeline at 60 calls gained 0.09,
        # simulated grid, 2027-01-02).
        won = cand > inc or (st.demos_only and cand >= inc and self._last(state))
        return self._validate(state, st, candidate, won, cruns)

    def _last(self, state: State) -> bool:
        """Whether the budget, after a validation, could not pay for another step of one example."""
        if self.max_lm_calls is None:
            return False
        n_val, cpr = len(self.val_idx), state.calls_per_run
        return not self.fits((n_val + 2 * self.plan.attempts + n_val) * cpr + len(self.permitted))

    def _gate_examples(self, state: State, st: Step) -> list[int]:
        if st.ungated:
            return []
        # It runs where the incumbent failed at least once (in the batch first, then in the rest of
        # the evidence pool), up to a batch's worth: where every attempt was perfect the candidate
        # can only tie or lose, and a loss there is what validation is for.
        gate = [i for i in st.pool if any(r.score.value < PERFECT for r in state.incumbent_runs.get(i, []))]
        gate = gate[: len(st.batch)] or st.batch
        if st.shown:
            gate = [i for i in gate if not _shown_in(self.train[i], st.shown)]
        if st.broad and self.max_lm_calls is not None:
            left = self.max_lm_calls - self.counter.total - len(self.val_idx) * st.per_run
            # After a search (``_search``) it may be none: validation alone judges.
            gate = gate[: max(0 if st.searched else 1, int(left // (self.plan.attempts * st.per_run)))]
        return gate

    def _batch_gate(
        self, state: State, st: Step, rules: dict[str, list[str]], demos: dict[str, list[Any]], gate: list[int]
    ) -> tuple[float, float, list[Run]] | None:
        """The candidate on the incumbent's runs at ``gate`` (see ``_gate_examples``; each
        example without a new demo that shows it, see ``gate_runs``): (its mean score, the
        incumbent's there, its runs); None when the budget cannot pay for them."""
        pjobs = [(i, run.rollout) for i in gate for run in state.incumbent_runs[i]]
        if not self.fits(len(pjobs) * state.calls_per_run):
            return None
        cruns = self.gate_runs(state, rules, demos, pjobs)
        inc = sum(r.score.value for i in gate for r in state.incumbent_runs[i]) / len(pjobs)
        cand = sum(r.score.value for r in cruns) / len(cruns)
        return cand, inc, cruns

    def _validate(
        self, state: State, st: Step, candidate: dspy.Module, won: bool, cruns: list[Run]
    ) -> tuple[bool, list[Run]] | str | None:
        """Validation after a paired win (``won``) or tie. Where the metric judges the same
        output two ways (``State.noisy``, seen at the baseline), a win may trail the incumbent
        there by what one validation pass's noise explains (half the square root of its
        examples, at least one example): the incumbent's score is one noisy draw, more often
        lucky than not once it passed a validation, and a stricter gate rejects good
        candidates. A metric that judges alike twice gets no allowance: a lower validation
        score is a loss (on a real model, a candidate one example lower of four, taken on a
        paired win, scored 0.67 held-out against the student's 0.75), except for a broad step's
        candidate of demos alone, which gets the same allowance when its demos are the program's
        own right runs, which BootstrapFewShot keeps unjudged, and its validation is the run's
        one decision on a handful of examples. (On a real small model a two-step task's demos
        won the gate and trailed the student by one validation example of four, where it scored
        two by luck: 0.04 held-out; with them kept, 0.46.) Training labels among them get none:
        they are not what the program says, and where the student already answers most inputs
        right they can only lengthen its prompt (on a real small model sixteen labels cut a
        date task's held-out from 0.77 to 0.52, measured apart; taken within the allowance, 17
        demos ended at 0.67 against the student's 0.79). A tie must win. A tie or an allowance
        taken on a paired win is decided again on twice the validation examples where the budget
        pays for it (see ``_widen``), unless the judge is noisy."""
        record = st.record
        if self.out_of_time():
            return "out of time"
        if not self.fits(len(self.val_idx) * state.calls_per_run):
            return None
        vruns = self.validation_runs(candidate, state)
        vscore = sum(r.score.value for r in vruns) / len(vruns)
        record.incumbent_val_score, record.candidate_val_score = state.best_val, vscore
        allowed = state.noisy or (st.demos_only and st.broad and not st.shown)

        def passes(score: float, best: float, tie: bool = True) -> bool:
            n = len(self.val_idx)
            slack = max(1, round(math.sqrt(n) / 2)) / n if won and allowed else 0.0
            return score > best or (tie and won and score >= best - slack - 1e-9)

        accepted = passes(vscore, state.best_val)
        if not accepted and won and state.noisy:
            # A paired win that a noisy judge's validation turns down beyond its allowance: the
            # candidate's outputs there are judged again, every one of them (no program call),
            # and their median verdicts decide. (The large trainset at 60 calls had a paired win
            # of 0.12 to 0.75 rejected on four validation examples judged 0.25, three of them right:
            # 0.78 held-out, against 0.95 for the candidate.)
            verdicts = self.runner.rejudge(self.val, vruns, REJUDGE)
            vscore = sum(v.value for v in verdicts) / len(verdicts)
            record.candidate_val_score = vscore
            accepted = passes(vscore, state.best_val)
            logger.info("step %d: validation judged again: %.3f", st.number, vscore)
        if accepted and vscore <= state.best_val + 1e-9 and not state.noisy:
            # Taken on the paired win alone (a tie, or within the allowance): the paired gate runs
            # where the incumbent failed and cannot see what the candidate breaks where it was
            # right. Where the budget pays for it, both are scored on as many validation examples
            # again, and on them all the candidate must score higher. (On a real small model,
            # training labels as demos tied the student on four validation examples after a
            # paired win, and on eight: held-out fell from 0.75 to 0.33 and 0.71 on two seeds;
            # rejected there, the student's 0.75 stood. On the simulated grid this cost one cell
            # of 80 and 0.002 of the mean: its demos do not break right answers.) Under a noisy
            # judge the allowance is for its noise and a tie still wins, so more examples would
            # decide by the same rule: the calls go to the steps. (Widened there, the four-step
            # pipeline at 300 calls spent them on one seed and fell from 0.90 to 0.78; the grid
            # otherwise unchanged, 2027-01-03.) Where it cannot pay for that, the candidate must
            # keep right the training examples the incumbent got right (see ``_holds``).
            widened = self._widen(state, candidate, vscore)
            if widened is not None:
                vscore, best = widened
                record.incumbent_val_score, record.candidate_val_score = best, vscore
                accepted = passes(vscore, best, tie=False)
            else:
                held = self._holds(state, candidate)
                if held is not None:
                    accepted = held
        if accepted:
            state.best_val = vscore
        record.verdict = "accepted" if accepted else "rejected on validation"
        return accepted, cruns

    def _widen(self, state: State, candidate: dspy.Module, vscore: float) -> tuple[float, float] | None:
        """The validation subset doubled (see ``_more_validation``; never an example either
        program shows), the incumbent and the candidate scored on the examples added: their
        scores on the whole subset, (candidate, incumbent), the incumbent's kept as the best
        score. None (nothing spent) when no example is left or the budget cannot pay for both."""
        incumbent = self.candidate(state.rules, state.demos)
        shown = [d for program in (incumbent, candidate) for _, p in program.named_predictors() for d in p.demos]
        added = self._more_validation(shown)
        if not added or not self.fits(2 * len(added) * state.calls_per_run) or self.out_of_time():
            return None
        jobs = [(i, None) for i in added]
        inc = sum(r.score.value for r in self.run(incumbent, state, self.val, jobs))
        cand = sum(r.score.value for r in self.run(candidate, state, self.val, jobs))
        old, new = len(self.val_idx), len(self.val_idx) + len(added)
        state.best_val = (state.best_val * old + inc) / new
        self.val_idx = sorted(self.val_idx + added)
        state.val_grown += added
        logger.info("validation grown to %d examples to decide a tie: incumbent %.3f, candidate %.3f",
                    new, state.best_val, (vscore * old + cand) / new)
        return (vscore * old + cand) / new, state.best_val

    def _holds(self, state: State, candidate: dspy.Module) -> bool | None:
        """Where a tie cannot be decided on more validation (the budget or the validation set is
        spent): the candidate at the training examples where every run of the incumbent was
        perfect (none that its demos show, none that validates), as many as the validation
        subset holds and the budget pays for, one run each at the incumbent's rollout; whether
        it keeps every one of them right. The paired gate runs where the incumbent failed, and
        a tie on a handful of validation examples cannot show what the candidate breaks where
        the incumbent was right; these runs can, at half a validation example's cost (the
        incumbent's runs there are known), and mostly in the step the run ends with, whose
        calls would go unspent. None when there is no such example or no call to spend. (On a
        real small model, ties taken at the end of the budget cut a date task's held-out from
        0.75 to 0.46 and from 0.79 to 0.67, 2027-01-03; on the simulated grid this changes no
        run: its demos and right rules break no right answer.)"""
        shown = [d for _, p in candidate.named_predictors() for d in p.demos]
        right = [i for i, runs in state.incumbent_runs.items()
                 if runs and all(r.score.value >= PERFECT for r in runs) and not self.validates(i)
                 and not _shown_in(self.train[i], shown)]
        right = right[: len(self.val_idx)]
        while right and not self.fits(len(right) * state.calls_per_run):
            right.pop()
        if not right or self.out_of_time():
            return None
        runs = self.run(candidate, state, self.train, [(i, state.incumbent_runs[i][0].rollout) for i in right])
        logger.info("a tie checked at %d examples the incumbent gets right: %d kept", len(runs),
                    sum(r.score.value >= PERFECT for r in runs))
        return all(r.score.value >= PERFECT for r in runs)

    def _halves(
        self, state: State, st: Step, rules: dict[str, list[str]], demos: dict[str, list[Any]]
    ) -> tuple[dict[str, list[str]], tuple[bool, list[Run]]] | None:
        """After a rejected proposal: each half of the rules it adds (with the rest of the
        proposal) on the same gate jobs, the better of them, if it beats the incumbent there, on
        validation. A minority of feedback that states a wrong rule puts it into a proposal
        beside right ones; the half without it can still pass. When the added rules are fewer
        than two or no half of them passed, the same with the halves of every rule of the
        predictors they go to, those in force included: a wrong rule accepted where its harm did
        not show (no example of the kind it spoils failed there) sinks every later proposal
        beside it, and the reflection keeps it. The rules of the half that passed and its
        verdict; None when no half was tried or none passed."""
        added = [(n, r) for n in sorted(rules) for r in rules[n] if r not in state.rules.get(n, [])]
        gate = self._gate_examples(state, st)
        if not gate:  # every failure was shown with its label: validation alone judges
            return self._halves_on_validation(state, st, rules, demos, added) if len(added) >= 2 else None
        # With no rule added (the reflection repeated the rules in force), those of the
        # predictors that still fail.
        names = {n for n, _ in added} or {n for n in st.evidence if n in rules}
        every = [(n, r) for n in sorted(names) for r in rules[n]]
        for pool in (added, every):
            if len(pool) < 2 or (pool is every and len(every) == len(added)):
                continue
            halved = self._halves_of(state, st, rules, demos, pool, gate)
            if halved is not None:
                return halved
        return None

    def _halves_of(
        self, state: State, st: Step, rules: dict[str, list[str]], demos: dict[str, list[Any]],
        pool: list[tuple[str, str]], gate: list[int],
    ) -> tuple[dict[str, list[str]], tuple[bool, list[Run]]] | None:
        """``_halves`` for one split: the two halves of ``pool`` (the rest of ``rules`` kept)."""
        # Both halves run on the same examples (a broad step's gate shrinks with what is spent):
        # the first of the gate's that the budget pays for twice, with validation after, and at
        # least as many as a batch's floor (or the whole gate). (A broad step's gate of 18
        # examples left too little for two more of it, and the halves were never tried.)
        cpr = state.calls_per_run

        def cost(examples: list[int]) -> float:
            return (2 * sum(len(state.incumbent_runs[i]) for i in examples) + len(self.val_idx)) * cpr

        while len(gate) > MIN_BATCH and not self.fits(cost(gate)):
            gate = gate[:-1]
        if not self.fits(cost(gate)) or self.out_of_time():
            return None
        tried = []
        for half in halves_of(rules, pool):
            batch = self._batch_gate(state, st, half, demos, gate)
            if batch is None:
                return None
            tried.append((batch, half))
        (cand, inc, cruns), half = max(tried, key=lambda t: t[0][0])
        if cand <= inc:
            return None
        lost = [h for (c, _, _), h in tried if h is not half and c <= inc]
        record = st.record
        before = (record.incumbent_batch_score, record.candidate_batch_score, record.incumbent_val_score,
                  record.candidate_val_score, record.verdict)
        record.incumbent_batch_score, record.candidate_batch_score = inc, cand
        # A half that drops rules in force must beat the incumbent on validation outright: a tie,
        # or a noisy judge's allowance, is no evidence against rules that passed a gate (under the
        # noisy judge the agent's halves dropped two right rules on a tie, 0.90 to 0.80 held-out).
        prunes = any(r in state.rules.get(n, []) for n, r in pool)
        verdict = self._validate(state, st, self.candidate(half, demos), not prunes, cruns)
        if not isinstance(verdict, tuple) or not verdict[0]:
            (record.incumbent_batch_score, record.candidate_batch_score, record.incumbent_val_score,
             record.candidate_val_score, record.verdict) = before
            return None
        note_left_out(record, rules, half)
        for other in lost:
            refuse(state, other, half)
        return half, verdict

    def _halves_on_validation(
        self, state: State, st: Step, rules: dict[str, list[str]], demos: dict[str, list[Any]], added: list[tuple[str, str]]
    ) -> tuple[dict[str, list[str]], tuple[bool, list[Run]]] | None:
        """``_halves`` for a proposal judged on validation alone: each half of the added rules (with
        the rest of the proposal) on validation, the better kept when it scores higher there than
        the incumbent. (A first step whose failures were all shown with their labels had its four
        right rules sunk by a fifth the misleading feedback stated, and later steps, seeing the same
        kinds of mistake, did not ask again: the capitals at 300 calls, 0.77 held-out.)"""
        if not self.fits(2 * len(self.val_idx) * state.calls_per_run) or self.out_of_time():
            return None
        tried = [(self.validation_score(self.candidate(half, demos), state), half) for half in halves_of(rules, added)]
        vscore, half = max(tried, key=lambda t: t[0])
        if vscore <= state.best_val:
            return None
        for score, other in tried:
            if other is not half and score <= state.best_val:
                refuse(state, other, half)
        record = st.record
        record.incumbent_val_score, record.candidate_val_score = state.best_val, vscore
        record.verdict = "accepted"
        state.best_val = vscore
        note_left_out(record, rules, half)
        return half, (True, [])

    def _demos_alone(self, state: State, st: Step, demos: dict[str, list[Any]]) -> bool:
        """After a rejected proposal of rules and demos, its demos without its rules, on
        validation: kept when they score higher than the incumbent there, or tie it where the
        proposal did not lose on the paired gate (demos that tie are kept in the step the run
        ends with, see ``_gate``; a pipeline under the misleading judge at 60 calls, its demos
        tied where a wrong rule beside them lost, rose from 0.48 to 0.70 held-out on one seed,
        simulated grid, 2027-01-03). When the budget cannot pay for that validation, they are
        kept if the proposal tied the incumbent on validation and did not lose on the paired
        gate: a tie with the rules beside them is no evidence against them; its rules, with no
        evidence for them, are left out. (In the four-step pipeline at 60 calls
        a rule blamed on the wrong step tied beside its demos. On the simulated grid this kept
        demos in 14 runs: held-out rose by 0.075 to 0.10 in five and did not fall in any.)
        Kept on a tie either way, they must keep right what the incumbent got right (see
        ``_holds``), unless the judge is noisy, whose verdicts on right answers are not."""
        record = st.record
        alone = self.candidate(state.rules, demos)
        if self.fits(len(self.val_idx) * state.calls_per_run) and not self.out_of_time():
            vscore = self.validation_score(alone, state)
            tie = (record.candidate_batch_score or 0.0) >= (record.incumbent_batch_score or 0.0)
            if vscore < state.best_val - 1e-9 or (vscore <= state.best_val + 1e-9 and not tie):
                return False
            if vscore <= state.best_val + 1e-9 and not state.noisy and self._holds(state, alone) is False:
                return False
            state.best_val = vscore
            record.candidate_val_score = vscore
            why = "left out: the proposal was rejected with them, its demos passed alone"
        else:
            tied = record.candidate_val_score is not None and record.candidate_val_score >= state.best_val - 1e-9
            if not tied or (record.candidate_batch_score or 0.0) < (record.incumbent_batch_score or 0.0):
                return False
            if not state.noisy and self._holds(state, alone) is False:
                return False
            why = "left out: the proposal tied with them and no budget was left to judge its demos alone, kept as demos that tie are"
        record.verdict = "accepted"
        for name in record.rules_proposed:
            record.skipped_proposals[name] = why
        return True

    def _rules_apart(
        self, state: State, st: Step, rules: dict[str, list[str]], demos: dict[str, list[Any]], cruns: list[Run]
    ) -> tuple[dict[str, list[str]], list[Run]]:
        """The rules of an accepted candidate that also brings demos are judged apart from them:
        the candidate without its new rules runs on the same gate jobs and, when it scores
        higher there, on validation; where it does not lose there, the new rules are left out
        (rules that ride in on the demos' gain and cost score). Level with it on the gate, it is
        judged on validation too, and must score higher there: the gate's examples may hold none
        of the kind a wrong rule spoils. (The formats under the misleading judge at 60 calls kept
        "Give every date day first, then the month and the year, with slashes." beside the right
        date rule and the training labels, whose gate it won whole: 0.78 held-out on three seeds,
        0.96 with it left out, simulated grid, 2027-01-03.) Under a noisy judge, or beside a
        perfect validation score, which nothing can beat, a tie keeps the rules unjudged. The
        rules to adopt, and the gate runs of what is adopted. (Leaving rules out on a tie without
        that validation was tried: on the simulated grid it dropped rules that helped held-out,
        2027-01-02.)"""
        record, cpr = st.record, state.calls_per_run
        jobs = [(r.example, r.rollout) for r in cruns]
        if not self.fits((len(jobs) + len(self.val_idx)) * cpr):
            return rules, cruns
        alone = self.candidate(state.rules, demos)
        druns = self.gate_runs(state, state.rules, demos, jobs) if jobs else []
        gain = sum(r.score.value for r in druns) - sum(r.score.value for r in cruns)
        if jobs and (gain < -1e-9 or (gain <= 1e-9 and (state.noisy or state.best_val >= PERFECT))):
            return rules, cruns
        vscore = self.validation_score(alone, state)
        # With no paired gate (validation alone judged), the demos alone are judged there alone
        # and must do better. (The dict-and-module program under the misleading judge at 300
        # calls had a wrong rule ride in on the training labels' gain, all its failures shown
        # with their labels: 0.51 held-out, 0.82 with the rules left out; simulated grid at seeds
        # 6 to 11, 2027-01-03. Taken on a tie, right rules would go with the wrong.)
        if vscore < state.best_val or ((not jobs or gain <= 1e-9) and vscore <= state.best_val + 1e-9):
            return rules, cruns
        for name in record.rules_proposed:
            record.skipped_proposals[name] = "the rules did no better than the step's demos without them"
        state.best_val = vscore
        return dict(state.rules), druns

    def _out_of_time(self, st: Step) -> StepRecord:
        """max_seconds passed in the middle of the step: it is recorded with what it spent, and the run stops."""
        st.record.verdict = "out of time"
        st.record.calls = self.counter.total - st.start_calls
        return st.record

    def _out_of_budget(self, st: Step) -> StepRecord:
        """The step cannot finish within max_lm_calls: it is recorded with what it spent, and the run stops."""
        st.record.verdict = "out of budget"
        st.record.calls = self.counter.total - st.start_calls
        return st.record

    # ------------------------------------------------------------ batches

    def _top_up(self, keep: list[int], state: State, size: int) -> list[int]:
        """``keep``, then examples in the seeded order (cycling) that are neither kept nor stale."""
        batch = list(keep)
        n = len(self.order)
        tried = 0
        while len(batch) < size and tried < n:
            i = self.order[state.cursor % n]
            state.cursor += 1
            tried += 1
            if i not in batch and state.unfixed.get(i, 0) < STALE_AFTER:
                batch.append(i)
        return batch

    def _next_batch(self, state: State, batch: list[int]) -> None:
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
        state.batch = self._top_up(keep[: self.plan.batch_size // 2], state, self.plan.batch_size)
        state.step += 1


# ---------------------------------------------------------------- candidate kinds


def candidate_key(rules: dict[str, list[str]], demos: dict[str, list[Any]]) -> str:
    """What makes two candidates the same program: their rules and demos (demos by JSON form)."""
    return checkpoint.fingerprint(
        (sorted((n, r) for n, r in rules.items() if r), sorted((n, [demo_key(d) for d in ds]) for n, ds in demos.items()))
    )


def build_candidate(
    student: dspy.Module, base: dict[str, str], rules: dict[str, list[str]], demos: dict[str, list[Any]]
) -> dspy.Module:
    """The student with these rules and demos (a copy; the student is never modified)."""
    edits: dict[str, Edit] = {}
    for name in set(rules) | set(demos):
        edits[name] = Edit(
            rules_block(base[name], rules.get(name, [])) if name in rules else None,
            demos.get(name),
        )
    return edit_predictors(student, edits) if edits else copy_program(student)


def halves_of(rules: dict[str, list[str]], pool: list[tuple[str, str]]) -> list[dict[str, list[str]]]:
    """The two halves of the (predictor, rule) pairs ``pool`` within ``rules``, each with the rules
    outside ``pool`` kept."""
    mid, split = (len(pool) + 1) // 2, set(pool)
    return [{n: [r for r in rs if (n, r) in part or (n, r) not in split] for n, rs in rules.items()}
            for part in (set(pool[:mid]), set(pool[mid:]))]


def note_left_out(record: StepRecord, rules: dict[str, list[str]], half: dict[str, list[str]]) -> None:
    """Record, per predictor, the rules of a rejected proposal that its accepted half leaves out."""
    for n in rules:
        left = [r for r in rules[n] if r not in half.get(n, [])]
        if left:
            record.skipped_proposals[n] = f"left out, the proposal was rejected with them: {left}"


LOST_HALF = "a half that held it lost before"


def refuse(state: State, lost: dict[str, list[str]], kept: dict[str, list[str]]) -> None:
    """The rules of a half that did no better than the incumbent, beside one that passed, are
    not taken again: the reflection, shown the same feedback in a later step, states a wrong rule
    the same way, and each time it sinks the rules beside it. (The two-step pipeline under the
    misleading judge at 300 calls had a wrong rule left out with its half in the first step and
    proposed again word for word in the second, where the gate rejected it with a right one:
    0.65 held-out.) A rule of the half that passed is never refused."""
    for name, rules in lost.items():
        keep = {rule_key(r) for r in kept.get(name, [])}
        have = state.refused.setdefault(name, [])
        have += [k for k in dict.fromkeys(rule_key(r) for r in rules) if k not in keep and k not in have]
        if not have:
            del state.refused[name]


def propose_rules(loop: Loop, state: State, st: Step) -> tuple[dict[str, list[str]], bool]:
    """The reflection LM's revised rule list for each target with evidence (one call each, two
    with the retry), and whether the budget ran out before every target was asked."""
    record = st.record
    new_rules: dict[str, list[str]] = {}
    with_suspects: dict[str, list[str]] = {}  # the proposals with the rules refused for a lost half
    calls = 0
    out_of_budget = False
    for name in record.targets:
        if name not in st.evidence:
            record.skipped_proposals[name] = "no evidence"
            continue
        current = list(state.rules.get(name, []))
        # The same kinds of mistake (error types) and rules as this predictor's last reflection:
        # asking again would most likely spend a call on an answer already judged. Without
        # error types, the same evidence (the incumbent's runs at the same examples).
        kinds = sorted(k for k in st.evidence[name] if k)
        seen: list[Any] = list(kinds) or sorted((i, len(state.incumbent_runs[i])) for i in state.incumbent_runs)
        key = checkpoint.fingerprint((seen, current))
        if state.reflected.get(name) == key:
            record.skipped_proposals[name] = "same evidence as before"
            continue
        if not loop.fits(2):
            out_of_budget = True
            break
        expected = _expected(loop, name, st.evidence[name])
        final = _final_expected(loop, state, name, st.evidence[name], expected)
        evidence = render_evidence(st.evidence[name], expected, final)
        proposal = loop.reflector.propose(loop.role(name), loop.base[name], current, evidence)
        calls += proposal.calls
        if proposal.rules is None:  # a refused answer may be asked for again
            record.skipped_proposals[name] = proposal.skipped
            state.skipped += 1
            continue
        state.reflected[name] = key
        fields = dict(loop.student.named_predictors())[name].signature.fields
        answered: list[str] = []  # a rule stated twice, once in tags, kept once
        for rule in (unwrapped(r, fields) for r in proposal.rules):
            if all(rule_key(rule) != rule_key(a) for a in answered):
                answered.append(rule)
        rules, left_out = _screen(loop, state, st, name, answered)
        suspect = [r for r in answered if r in rules or left_out.get(r) == LOST_HALF]
        if suspect != rules and suspect != state.rules.get(name, []):
            with_suspects[name] = suspect
        if left_out:
            logger.debug("rules for %s refused: %s", name, left_out)
            if not rules:
                reasons = Counter(left_out.values())
                record.skipped_proposals[name] = "every rule was refused: " + "; ".join(
                    f"{n} {why}" for why, n in reasons.items())
                continue
        if rules != state.rules.get(name, []):
            new_rules[name] = rules
            record.rules_proposed[name] = rules
            again = [r for r in answered if left_out.get(r) == LOST_HALF]
            if again:
                record.skipped_proposals[name] = f"left out, a half that held them lost before: {again}"
    if not new_rules:
        # Rules refused for a lost half are taken when nothing else new is proposed: judged
        # without the rules they sank, a right one among them can pass (the capitals under the
        # misleading judge at 300 calls had a right rule refused with a wrong one and every later
        # proposal then empty: 0.88 held-out, against 0.93 with it judged again).
        for name, rules in with_suspects.items():
            new_rules[name] = rules
            record.rules_proposed[name] = rules
            record.skipped_proposals.pop(name, None)
    recorded, prompt, completion = _reflection_usage(loop.reflector)
    loop.counter.add(reflection=max(calls, recorded), prompt_tokens=prompt, completion_tokens=completion)
    return new_rules, out_of_budget


def _screen(loop: Loop, state: State, st: Step, name: str, proposed: list[str]) -> tuple[list[str], dict[str, str]]:
    """The proposed rules that are kept, and why each of the others is left out (see ``RuleScreen``)."""
    # A rule that repeats a training input word for word is an example, not a rule.
    inputs = [str(v) for i in st.pool for v in loop.train[i].inputs().values()]
    screen = RuleScreen.build(
        dict(loop.student.named_predictors())[name].signature, loop.base[name], loop.train, st.pool,
        state.incumbent_runs, name, loop.labels(name),
    )
    # The rules in force passed a gate: they stay whatever the evidence of this step.
    in_force = {rule_key(r) for r in state.rules.get(name, [])}
    refused = set(state.refused.get(name, []))
    kept: list[str] = []
    left_out: dict[str, str] = {}
    for rule in proposed:
        if rule_key(rule) in in_force:
            why = ""
        elif rule_key(rule) in refused:
            why = LOST_HALF
        else:
            why = "copies a training input" if copies_an_input(rule, inputs) else screen.refusal(rule)
        if why:
            left_out[rule] = why
        else:
            kept.append(rule)
    return kept, left_out


def _expected(loop: Loop, name: str, groups: dict[str, list[Evidence]]) -> dict[int, str]:
    """The gold outputs of the evidence's examples for this predictor, where they carry them."""
    signature = dict(loop.student.named_predictors())[name].signature
    found = {}
    for i in dict.fromkeys(e.example for items in groups.values() for e in items):
        text = expected_output(signature, loop.train[i], loop.labels(name))
        if text is not None:
            found[i] = text
    return found


def _final_expected(
    loop: Loop, state: State, name: str, groups: dict[str, list[Evidence]], own: dict[int, str]
) -> dict[int, str]:
    """The gold outputs of the program's last step (the last one its runs call), at the
    evidence's examples that carry no label of this predictor's own (``own``: those that do,
    see ``_expected``) but carry that step's: what a middle step's evidence shows where only the
    end is judged."""
    predictors = dict(loop.student.named_predictors())
    found = {}
    for i in dict.fromkeys(e.example for items in groups.values() for e in items):
        runs = [r for r in state.incumbent_runs.get(i, []) if r.calls]
        if i in own or not runs or runs[0].calls[-1].predictor == name:
            continue
        last = runs[0].calls[-1].predictor
        text = expected_output(predictors[last].signature, loop.train[i], loop.labels(last))
        if text is not None:
            found[i] = text
    return found


def propose_demos(loop: Loop, state: State, st: Step) -> dict[str, list[Any]]:
    """Demos from perfect runs (and training labels) in the evidence pool (and the search's runs
    with demos shown), per predictor."""
    pool = st.pool + [i for i in st.shown_runs if i not in st.pool]
    new_demos = demos_from(loop, state, pool, {**state.incumbent_runs, **st.shown_runs})
    for name, picked in new_demos.items():
        st.record.demos_proposed[name] = len(picked)
    return new_demos


def demos_from(loop: Loop, state: State, pool: list[int], runs: dict[int, list[Run]]) -> dict[str, list[Any]]:
    """Per permitted predictor, the demos the runs at ``pool`` give (see ``pick_demos``)."""
    new_demos: dict[str, list[Any]] = {}
    if not loop.max_demos:
        return new_demos
    # Every permitted predictor may get demos, blamed or not: a perfect run shows each step's
    # right call, and where blame is uncertain (only the final answer is judged, and the
    # feedback names its field) a right call of a middle step is what teaches it. (Demos for
    # the blamed predictors alone left a four-step pipeline with kind-only feedback at 0.45
    # on the simulated grid, against 0.58 with every predictor's, 2027-01-02.)
    predictors = dict(loop.student.named_predictors())
    pool = [i for i in pool if not loop.validates(i)]
    for name in loop.permitted:
        # The incumbent's demos: until a candidate with demos of this predictor is accepted, the
        # student's own (hand-written, or an earlier optimiser's). They fill what max_demos
        # leaves after the new ones, so only a candidate that wins without them drops them.
        current = state.demos[name] if name in state.demos else list(predictors[name].demos)
        picked = pick_demos(
            name, pool, loop.train, runs, current,
            predictors[name].signature, loop.max_demos, loop.max_demos + loop.max_labelled_demos, loop.labels(name),
        )
        if picked is not None:
            new_demos[name] = picked
    return new_demos


def _shown_in(example: dspy.Example, demos: list[Any]) -> bool:
    """Whether a demo shows this example: it holds every input of the example, with its value."""
    inputs = example.inputs().toDict()
    return any(all(k in d and d[k] == v for k, v in inputs.items()) for d in demos)


_SHORTEST_COPY = 24  # characters: shorter shared text is a phrase, not a copied input


def copies_an_input(rule: str, inputs: list[str]) -> bool:
    """Whether the rule holds a training input (or the input the rule), as text of at least
    _SHORTEST_COPY characters, ignoring case, punctuation and spacing."""
    r = rule_key(rule)
    for text in inputs:
        t = rule_key(text)
        if len(t) >= _SHORTEST_COPY and t in r:
            return True
        if len(r) >= _SHORTEST_COPY and r in t:
            return True
    return False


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
