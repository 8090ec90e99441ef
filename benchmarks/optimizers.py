#!/usr/bin/env python
"""Prompt optimisers side by side on the simulated tasks, under one task-LM call budget.

    python benchmarks/optimizers.py [-f single,pipeline,list,react,format,deep,modules,large]
        [-o fendrel,gepa,simba,miprov2,bootstrap,floor] [-s 0,1,2/3,4,5]
        [-b small,generous | -b small=60,generous=300 | -b 100]
        [-r rich,kind,poor,noisy,misleading] [-j N] [--threads 1] [--sizes 24,16,40]
        [--out OPTIMIZERS-run.md] [--json results.json] [--from-json results.json] [--lm model.gguf]

The grid is family x metric regime x budget x optimiser x seed. Seeds come in sets ('/'
between sets): a cell (family, regime, budget) counts as won by Fendrel only when its mean
held-out score is at least the best peer's minus 0.02 on every seed set. ``--from-json``
renders the tables of an earlier run's records (any subset of them) without running.

Every run (family x optimiser x budget x regime x seed) happens in its own process,
with DSPy's caches off and its cache directory in a temporary folder, so that no run sees
another's answers and nothing is written to the home directory. Each run builds the task
(``simworld.make_task(family, seed)``: train / validation / held-out splits), a task LM and a
separate reflection LM (two ``SimLM`` instances, each with its own shared call counter, so
task and reflection calls are counted apart), compiles the student with the optimiser, then
scores the result on the held-out split with a third, fresh LM whose calls count for nobody.

The budget is a number of task-LM calls B. Each optimiser is held to it through its own knobs,
computed before the run from B, the data sizes and the calls one program run costs: the most
calls one run of the untouched student took over the trainset, with a probe LM of its own (1 for
the single family, 2 for the pipeline, the list and the agent, whose runs take 1 or 2 calls; an
optimised agent takes the longer path, so the mean would let the peers overshoot).
With ``runs = floor(B / calls_per_run)``:

* Fendrel: ``max_lm_calls = B``. Its budget counts task *and* reflection calls, so its task
  calls stay below B by the reflection calls it makes (the strictest of the six).
* GEPA: ``max_metric_calls`` counts program runs and is checked only before an iteration; one
  iteration costs at most ``2 * reflection_minibatch_size`` runs plus a full pass over its
  valset when the candidate is accepted. So the valset is cut to
  ``V = min(len(val), (runs - 2*3) // 8)`` and ``max_metric_calls = runs - 2*3 - V + 1``: the
  worst overshoot then still ends within ``runs``. (Of the valset shares tried, 2/5 to 1/20 of
  the runs, an eighth served GEPA best at 60 calls; at 300 calls the share made no difference.) Merging is off (its cost has no bound here),
  ``add_format_failure_as_feedback=True``.
* SIMBA: per step ``bsize*num_candidates`` sampled runs plus up to
  ``min(bsize, num_candidates+1)*bsize`` candidate runs, then a final pass of up to
  ``min(max_steps+1, num_candidates+1)`` programs over its trainset. The harness takes the
  configuration (bsize 2..32, num_candidates 2..6, max_steps 1..8, trainset size T) whose
  worst case fits ``runs`` with the most steps up to four, then the most distinct examples used
  (min(T, max_steps * bsize)), the most stepped through (max_steps * bsize), more candidates,
  a larger T: of four such orders tried, the one under which SIMBA scored best here. It takes
  no valset. ``prompt_model`` is the reflection LM.
* MIPROv2 (``auto=None``, ``minibatch=False``): ``num_candidates`` N gives N-2 bootstrapped
  demo sets (besides a zero-shot and a labelled one), each at most one pass over its T-example
  trainset, then the search costs ``(num_trials+1) * V`` runs on a V-example valset.
  ``N = clamp(runs // 40, 3, 6)``, ``T = min(len(train), max(4, 0.4*runs // (N-2)))``, the rest
  split as
  ``V = min(len(val), max(2, isqrt(rest)))`` and ``num_trials = rest // V - 1`` (the best of
  four such recipes for MIPROv2 here).
  ``prompt_model`` is the reflection LM. It gets the bare float metric with
  ``metric_threshold=1.0``: its bootstrapping takes every trace when the metric returns a
  ``dspy.Prediction`` (whose truth value is always True).
* BootstrapFewShot: one pass over at most ``min(len(train), runs)`` examples (it stops early once
  it holds ``max_bootstrapped_demos``), the float metric with ``metric_threshold=1.0``.
* floor: one pass over at most ``min(len(train), runs)`` examples (``relay_feedback`` below).

A configuration that cannot fit even one step in the budget is reported as "n/a", not run.
Each cell reports the real numbers from the counters, not the configured ones; a run whose
task calls exceed B is marked "OVER".

Time: ``wall`` is the compile call's wall time; ``LM`` is the time spent inside the task and
reflection LMs' calls (measured around every ``SimLM`` call), ``own`` is wall minus LM: the
optimiser's own time. With --threads > 1 the LM time is summed over threads, so ``own`` is only
meaningful with --threads 1 (the default; the runs themselves run in parallel, --jobs).

``--lm PATH`` runs the same grid with a local GGUF model through llama-cpp-python as both task
and reflection LM (not part of CI; slow: seconds a call).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import json
import math
import multiprocessing
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

FAMILIES = ("single", "pipeline", "list", "react", "format", "deep", "modules", "large")
OPTIMIZERS = ("fendrel", "gepa", "simba", "miprov2", "bootstrap", "floor")
BUDGETS = {"small": 60, "generous": 300}
REGIMES = ("rich", "kind", "poor", "noisy", "misleading")  # simworld.REGIMES
SEED_SETS = "0,1,2/3,4,5"
WIN_MARGIN = 0.02  # Fendrel wins a cell when its mean is within this of the best peer's on every seed set
GEPA_MINIBATCH = 3


@dataclass(frozen=True)
class Run:
    family: str
    optimizer: str  # one of OPTIMIZERS, or "baseline" (the untouched student)
    budget_name: str
    budget: int
    metric: str  # the metric regime, one of REGIMES
    seed: int
    threads: int = 1
    sizes: tuple[int, int, int] | None = None  # None: the family's own
    lm_path: str | None = None
    log_dir: str | None = None  # keep each run's log (INFO level) here
    timeout: int = 600  # seconds; a run still going then is reported as failed


# ----------------------------------------------------------------------------------------------
# Budget arithmetic (pure; no DSPy). Each returns the knobs and their worst-case program runs.


def gepa_knobs(runs: int, n_val: int, minibatch: int = GEPA_MINIBATCH) -> dict[str, int] | None:
    # an eighth of the runs for the valset: the share that served GEPA best here
    val = min(n_val, (runs - 2 * minibatch) // 8)
    if val < 1:
        return None
    max_metric_calls = runs - 2 * minibatch - val + 1
    if max_metric_calls <= val:  # the initial valset pass alone would use it up
        return None
    return {"max_metric_calls": max_metric_calls, "valset": val, "reflection_minibatch_size": minibatch,
            "worst_runs": max_metric_calls - 1 + 2 * minibatch + val}


def simba_cost(bsize: int, num_candidates: int, max_steps: int, train: int) -> int:
    per_step = bsize * num_candidates + min(bsize, num_candidates + 1) * bsize
    return max_steps * per_step + min(max_steps + 1, num_candidates + 1) * train


def simba_knobs(runs: int, n_train: int) -> dict[str, int] | None:
    best: tuple[tuple[int, int, int, int, int], dict[str, int]] | None = None
    for bsize in range(2, min(32, n_train) + 1):
        for nc in range(2, 7):
            for steps in range(1, 9):
                fixed = simba_cost(bsize, nc, steps, 0)
                per_train = min(steps + 1, nc + 1)
                train = min(n_train, (runs - fixed) // per_train) if runs > fixed else 0
                if train < bsize:
                    continue
                # up to four steps first, then the most distinct examples used, the most stepped
                # through, more candidates, a larger T (the best of four such orders for SIMBA here)
                key = (min(steps, 4), min(train, steps * bsize), steps * bsize, nc, train)
                if best is None or key > best[0]:
                    best = (key, {"bsize": bsize, "num_candidates": nc, "max_steps": steps, "trainset": train,
                                  "worst_runs": simba_cost(bsize, nc, steps, train)})
    return None if best is None else best[1]


def mipro_knobs(runs: int, n_train: int, n_val: int) -> dict[str, int] | None:
    # num_candidates=N gives N-2 bootstrapped demo sets (plus a zero-shot and a labelled one)
    nc = max(3, min(6, runs // 40))
    train = min(n_train, max(4, int(0.4 * runs) // (nc - 2)))
    rest = runs - (nc - 2) * train
    if rest < 4:
        return None
    val = min(n_val, max(2, math.isqrt(rest)))
    trials = rest // val - 1
    if trials < 1:
        return None
    return {"num_candidates": nc, "num_trials": trials, "trainset": train, "valset": val,
            "worst_runs": (nc - 2) * train + (trials + 1) * val}


def one_pass_knobs(runs: int, n_train: int) -> dict[str, int] | None:
    train = min(n_train, runs)
    return None if train < 1 else {"trainset": train, "worst_runs": train}


def knobs_for(optimizer: str, budget: int, calls_per_run: float, sizes: tuple[int, int, int]) -> dict[str, Any] | None:
    runs = int(budget // max(calls_per_run, 1e-9))
    n_train, n_val, _ = sizes
    if optimizer == "fendrel":
        return {"max_lm_calls": budget}
    if optimizer == "gepa":
        return gepa_knobs(runs, n_val)
    if optimizer == "simba":
        return simba_knobs(runs, n_train)
    if optimizer == "miprov2":
        return mipro_knobs(runs, n_train, n_val)
    if optimizer in ("bootstrap", "floor"):
        return one_pass_knobs(runs, n_train)
    if optimizer == "baseline":
        return {}
    raise ValueError(f"unknown optimiser {optimizer!r}")


def knob_text(optimizer: str, knobs: dict[str, Any] | None, calls_per_run: float) -> str:
    if knobs is None:
        return f"n/a: budget below one step at {calls_per_run:.0f} calls a run"
    shown = {k: v for k, v in knobs.items() if k != "worst_runs"}
    text = ", ".join(f"{k}={v}" for k, v in shown.items())
    if "worst_runs" in knobs:
        text += f" (<= {knobs['worst_runs']} runs x {calls_per_run:.0f} calls)"
    return text


# ----------------------------------------------------------------------------------------------
# The floor: what any user could write in a few minutes.


def relay_feedback(program: Any, trainset: list[Any], metric: Callable[..., Any]) -> Any:
    """Run the program once on the trainset; append the distinct feedback sentences of its
    failures to the instructions of every predictor. A bare float metric gives nothing to relay."""
    sentences: list[str] = []
    for example in trainset:
        try:
            result = metric(example, program(**example.inputs()))
        except Exception:
            continue
        feedback = getattr(result, "feedback", None)  # a float has none
        if float(getattr(result, "score", result)) < 1.0 and feedback:
            for sentence in re.split(r"(?<=[.!?])\s+", str(feedback).strip()):
                if sentence not in sentences:
                    sentences.append(sentence)
    relayed = program.deepcopy()
    if sentences:
        notes = "\n".join(f"- {s}" for s in sentences)
        for _, predictor in relayed.named_predictors():
            text = f"{predictor.signature.instructions}\n\nNotes from past mistakes:\n{notes}"
            predictor.signature = predictor.signature.with_instructions(text)
    return relayed


# ----------------------------------------------------------------------------------------------
# Inside one worker process.

_LM_SECONDS: dict[int, float] = {}
_LM_LOCK = threading.Lock()


def _setup_worker(tmp: str, verbose: bool) -> None:
    os.environ["DSPY_CACHEDIR"] = os.path.join(tmp, "dspy_cache")
    os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
    os.environ["TQDM_DISABLE"] = "1"
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    # An installed package comes first; the source tree serves an in-place build.
    if str(ROOT / "src") not in sys.path:
        sys.path.append(str(ROOT / "src"))
    # Everything the optimisers print or log goes to the run's log file, not the table.
    log = open(os.path.join(tmp, "run.log"), "w")
    os.dup2(log.fileno(), 1)
    os.dup2(log.fileno(), 2)
    import logging

    # --log-dir logs at INFO; OBENCH_LOG_LEVEL=DEBUG shows each step's proposals too.
    level = os.environ.get("OBENCH_LOG_LEVEL", "INFO") if verbose else "WARNING"
    logging.basicConfig(level=level, stream=sys.stderr, force=True)
    for noisy in ("LiteLLM", "litellm", "httpx", "dspy"):
        logging.getLogger(noisy).setLevel(max(logging.INFO, logging.getLogger(noisy).getEffectiveLevel()))
    import dspy

    dspy.configure_cache(enable_disk_cache=False, enable_memory_cache=False,
                         disk_cache_dir=os.environ["DSPY_CACHEDIR"])


def _time_lm_calls(lm_class: type) -> None:
    """Accumulate the time spent inside every call of `lm_class` (and its copies), per counter."""
    if getattr(lm_class, "_bench_timed", False):
        return
    call, acall = lm_class.__call__, lm_class.acall

    def timed_call(self: Any, *args: Any, **kwargs: Any) -> Any:
        start = time.perf_counter()
        try:
            return call(self, *args, **kwargs)
        finally:
            _add_seconds(self, time.perf_counter() - start)

    async def timed_acall(self: Any, *args: Any, **kwargs: Any) -> Any:
        start = time.perf_counter()
        try:
            return await acall(self, *args, **kwargs)
        finally:
            _add_seconds(self, time.perf_counter() - start)

    lm_class.__call__ = timed_call  # type: ignore[method-assign]
    lm_class.acall = timed_acall  # type: ignore[method-assign]
    lm_class._bench_timed = True  # type: ignore[attr-defined]


def _add_seconds(lm: Any, seconds: float) -> None:
    key = id(lm.counter)
    with _LM_LOCK:
        _LM_SECONDS[key] = _LM_SECONDS.get(key, 0.0) + seconds


def _counts(lm: Any) -> dict[str, float]:
    c = lm.counter
    return {"calls": int(c.calls), "tokens": int(c.prompt_tokens) + int(c.completion_tokens),
            "seconds": _LM_SECONDS.get(id(c), 0.0),
            # SimLM tells task prompts from the optimisers' own (proposal, reflection) prompts
            "task_prompts": int(getattr(c, "task_calls", c.calls)),
            "other_prompts": int(getattr(c, "helper_calls", 0))}


def _make_lms(run: Run) -> tuple[Callable[[], Any], type]:
    if run.lm_path:
        from llamalm import LlamaCppLM  # type: ignore[import-not-found]

        return (lambda: LlamaCppLM(run.lm_path, seed=run.seed)), LlamaCppLM
    from simworld import SimLM

    return (lambda: SimLM(seed=run.seed)), SimLM


def _score(value: Any) -> float:
    if isinstance(value, dict):
        value = value["score"]
    return float(getattr(value, "score", value))


def _held_out(program: Any, task: Any, lm: Any) -> float:
    import dspy

    program = program.deepcopy()
    for _, predictor in program.named_predictors():
        predictor.lm = None  # every result is scored by the same fresh LM
    total = 0.0
    with dspy.context(lm=lm):
        for example in task.test:
            try:
                total += _score(task.poor_metric(example, program(**example.inputs())))
            except Exception:
                pass
    return total / len(task.test)


def _calls_per_run(task: Any, lm: Any) -> tuple[float, float]:
    """The most calls one run of the untouched student takes over the trainset, and the mean.

    The knobs use the most: an agent's runs vary in length, and an optimised agent tends to take
    its longer path (calling the tool, then answering) on every example."""
    import dspy

    student = task.program()
    most = 0
    with dspy.context(lm=lm):
        for example in task.train:
            before = lm.counter.calls
            try:
                student(**example.inputs())
            except Exception:
                pass
            most = max(most, lm.counter.calls - before)
    return float(max(most, 1)), lm.counter.calls / len(task.train)


def _state(program: Any) -> str:
    return json.dumps(program.dump_state(), sort_keys=True, default=str)


def _compile(run: Run, task: Any, student: Any, knobs: dict[str, Any], task_lm: Any, reflection_lm: Any) -> Any:
    import dspy

    # The regime's metric for the optimisers that read feedback; its score as a bare float for
    # those that take one (the noisy judge is noisy for both).
    metric, float_metric = task.metrics(run.metric if run.metric in REGIMES else "rich")
    train, val = task.train, task.val
    if run.optimizer == "fendrel":
        from tarvik.optimizers.fendrel import Fendrel

        return Fendrel(metric, reflection_lm=reflection_lm, auto="light", max_lm_calls=knobs["max_lm_calls"],
                       num_threads=run.threads, seed=run.seed, display_progress=False).compile(
                           student, trainset=train, valset=val)
    if run.optimizer == "gepa":
        gepa = dspy.GEPA(metric=metric, max_metric_calls=knobs["max_metric_calls"], reflection_lm=reflection_lm,
                         reflection_minibatch_size=knobs["reflection_minibatch_size"], use_merge=False,
                         add_format_failure_as_feedback=True, num_threads=run.threads, seed=run.seed)
        return gepa.compile(student, trainset=train, valset=val[: knobs["valset"]])
    if run.optimizer == "simba":
        simba = dspy.SIMBA(metric=metric, bsize=knobs["bsize"], num_candidates=knobs["num_candidates"],
                           max_steps=knobs["max_steps"], prompt_model=reflection_lm, num_threads=run.threads)
        return simba.compile(student, trainset=train[: knobs["trainset"]], seed=run.seed)
    if run.optimizer == "miprov2":
        mipro = dspy.MIPROv2(metric=float_metric, prompt_model=reflection_lm, task_model=task_lm, auto=None,
                             num_candidates=knobs["num_candidates"], num_threads=run.threads, seed=run.seed,
                             metric_threshold=1.0, verbose=False)
        return mipro.compile(student, trainset=train[: knobs["trainset"]], valset=val[: knobs["valset"]],
                             num_trials=knobs["num_trials"], minibatch=False)
    if run.optimizer == "bootstrap":
        return dspy.BootstrapFewShot(metric=float_metric, metric_threshold=1.0).compile(
            student, trainset=train[: knobs["trainset"]])
    if run.optimizer == "floor":
        return relay_feedback(student, train[: knobs["trainset"]], metric)
    if run.optimizer == "baseline":
        return student
    raise ValueError(run.optimizer)


def _summary_of(result: Any) -> dict[str, Any]:
    details = getattr(result, "detailed_results", None)
    if details is None:
        return {}
    out: dict[str, Any] = {}
    for name in ("stop_reason", "baseline_score", "best_score", "task_calls", "reflection_calls",
                 "failed_runs", "skipped_proposals", "val_size"):
        value = getattr(details, name, None)
        if isinstance(value, (int, float, str)) and not isinstance(value, bool):
            out[name] = value
    steps = getattr(details, "steps", None)
    if isinstance(steps, (list, tuple)):
        out["steps"] = len(steps)
        out["verdicts"] = [getattr(s, "verdict", "?") for s in steps]
        out["targets"] = [getattr(s, "targets", []) for s in steps]
    for name in ("rules", "plan"):
        value = getattr(details, name, None)
        if isinstance(value, dict):
            out[name] = value
    return out


class RunTimeout(BaseException):
    """Raised by the alarm; a BaseException, so that no optimiser's `except Exception` swallows it."""


def _on_alarm(signum: int, frame: Any) -> None:
    raise RunTimeout("the run did not finish in time (--timeout)")


def execute(run: Run) -> dict[str, Any]:
    """One run, in a process of its own."""
    import signal

    with tempfile.TemporaryDirectory(prefix="obench-") as tmp:
        record: dict[str, Any] = asdict(run)
        signal.signal(signal.SIGALRM, _on_alarm)
        signal.alarm(run.timeout)
        try:
            _setup_worker(tmp, run.log_dir is not None)
            import dspy
            from simworld import make_task

            make_lm, lm_class = _make_lms(run)
            _time_lm_calls(lm_class)
            task = make_task(run.family, seed=run.seed, sizes=run.sizes)
            sizes = (len(task.train), len(task.val), len(task.test))
            record["sizes"] = sizes
            cpr, mean_cpr = _calls_per_run(task, make_lm())
            knobs = knobs_for(run.optimizer, run.budget, cpr, sizes)
            record.update(calls_per_run=cpr, mean_calls_per_run=round(mean_cpr, 3), knobs=knobs,
                          knob_text=knob_text(run.optimizer, knobs, cpr))
            if knobs is None:
                record["status"] = "n/a"
                return record
            task_lm, reflection_lm = make_lm(), make_lm()
            dspy.configure(lm=task_lm)
            student = task.program()
            before = _state(student)
            start = time.perf_counter()
            result = _compile(run, task, student, knobs, task_lm, reflection_lm)
            wall = time.perf_counter() - start
            record["student_modified"] = _state(student) != before
            t, r = _counts(task_lm), _counts(reflection_lm)
            record.update(
                status="ok", wall_s=wall, lm_s=t["seconds"] + r["seconds"], own_s=wall - t["seconds"] - r["seconds"],
                task_calls=t["calls"], reflection_calls=r["calls"], task_tokens=t["tokens"],
                reflection_tokens=r["tokens"], tokens=t["tokens"] + r["tokens"], details=_summary_of(result),
                task_lm_other_prompts=t["other_prompts"], reflection_lm_task_prompts=r["task_prompts"],
            )
            record["held_out"] = _held_out(result, task, make_lm())
        except (Exception, RunTimeout) as exc:
            record.update(status="error", error=f"{type(exc).__name__}: {exc}"[:500],
                          traceback=traceback.format_exc()[-4000:])
            log = Path(tmp, "run.log")
            if log.exists():
                record["log_tail"] = log.read_text(errors="replace")[-3000:]
        finally:
            signal.alarm(0)
            if run.log_dir is not None and Path(tmp, "run.log").exists():
                sys.stdout.flush()
                sys.stderr.flush()
                name = f"{run.family}-{run.optimizer}-{run.budget_name}-{run.metric}-{run.seed}.log"
                Path(run.log_dir, name).write_text(Path(tmp, "run.log").read_text(errors="replace"))
        return record


# ----------------------------------------------------------------------------------------------
# The grid and the report.


def _fmt_mean_sd(values: list[float], digits: int = 3) -> str:
    if not values:
        return "-"
    if len(values) == 1:
        return f"{values[0]:.{digits}f}"
    return f"{statistics.mean(values):.{digits}f} ± {statistics.stdev(values):.{digits}f}"


def _fmt_count(values: list[float]) -> str:
    if not values:
        return "-"
    lo, hi = min(values), max(values)
    mean = statistics.mean(values)
    return f"{mean:.0f}" if lo == hi else f"{mean:.0f} ({lo:.0f}-{hi:.0f})"


def _fmt_tokens(values: list[float]) -> str:
    return "-" if not values else f"{statistics.mean(values) / 1000:.1f}k"


def _fmt_seconds(values: list[float]) -> str:
    return "-" if not values else f"{statistics.mean(values):.2f}"


def _git(*args: str) -> str:
    try:
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True, check=True).stdout.strip()
    except Exception:
        return "?"


def provenance() -> dict[str, str]:
    def last(*paths: str) -> str:
        return _git("log", "-1", "--format=%h %cd", "--date=format:%Y-%m-%d %H:%M", "--", *paths)

    cpu = platform.processor() or "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        import importlib.metadata as md

        versions = f"dspy {md.version('dspy')}, gepa {md.version('gepa')}, optuna {md.version('optuna')}"
    except Exception:
        versions = "?"
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": _git("rev-parse", "--short", "HEAD") + (" (dirty)" if _git("status", "--porcelain", "--untracked-files=no") else ""),
        "simworld": last("benchmarks/simworld", "benchmarks/simworld.py"),
        "fendrel": last("src/tarvik/optimizers/fendrel"),
        "machine": f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}",
        "python": f"CPython {platform.python_version()}",
        "packages": versions,
    }


def _fmt_spread(values: list[float]) -> str:
    """Mean and the range over seeds: 0.912 (0.875-0.950)."""
    if not values:
        return "-"
    mean = statistics.mean(values)
    if len(values) == 1 or min(values) == max(values):
        return f"{mean:.3f}"
    return f"{mean:.3f} ({min(values):.3f}-{max(values):.3f})"


LABELS = {"rich": "feedback that states the rule", "kind": "feedback that names only the kind of mistake",
          "poor": "bare float metric", "noisy": "a judge wrong on a fifth of its calls",
          "misleading": "a quarter of the feedback states a wrong rule"}


def verdicts(records: list[dict[str, Any]], seed_sets: list[list[int]], optimizers: list[str]) -> dict[tuple[str, str, str], dict[str, Any]]:
    """Per cell (budget name, regime, family): per seed set, Fendrel's scores, the best peer
    (by mean) and its scores; and whether Fendrel won: its mean at least the best peer's
    minus WIN_MARGIN on every seed set (a failed Fendrel run loses the set)."""
    cells: dict[tuple[str, str, str], dict[str, Any]] = {}
    by: dict[tuple[str, str, str, str], dict[int, dict[str, Any]]] = {}
    for rec in records:
        if rec["optimizer"] != "baseline":
            by.setdefault((rec["budget_name"], rec["metric"], rec["family"], rec["optimizer"]), {})[rec["seed"]] = rec
    for key in sorted({k[:3] for k in by}):
        sets = []
        for seeds in seed_sets:
            entry: dict[str, Any] = {"seeds": seeds, "fendrel": None, "peer": None, "peer_scores": [], "won": False}
            for optimizer in optimizers:
                recs = [by.get((*key, optimizer), {}).get(seed) for seed in seeds]
                if any(r is None for r in recs):
                    continue
                ok = [r["held_out"] for r in recs if r.get("status") == "ok"]
                if optimizer == "fendrel":
                    entry["fendrel"] = ok if len(ok) == len(seeds) else None
                    entry["fendrel_failed"] = len(seeds) - len(ok)
                elif ok and (entry["peer"] is None or statistics.mean(ok) > statistics.mean(entry["peer_scores"])):
                    entry["peer"], entry["peer_scores"] = optimizer, ok
            if entry["fendrel"] is not None and entry["peer"] is not None:
                entry["won"] = statistics.mean(entry["fendrel"]) >= statistics.mean(entry["peer_scores"]) - WIN_MARGIN - 1e-9
            elif entry["fendrel"] is not None:
                entry["won"] = True  # no peer ran
            sets.append(entry)
        cells[key] = {"sets": sets, "won": bool(sets) and all(e["won"] for e in sets)}
    return cells


def summary_table(cells: dict[tuple[str, str, str], dict[str, Any]], budgets: list[tuple[str, int]],
                  regimes: list[str], families: list[str]) -> list[str]:
    """Fendrel against the best peer, one row per family and regime, per budget: the means
    (and ranges) per seed set, and whether the cell is won."""
    lines = []
    head = "| family | regime |"
    rule = "|---|---|"
    for name, budget in budgets:
        head += f" {budget}: Fendrel | {budget}: best peer | {budget}: won |"
        rule += "---|---|---|"
    lines += [head, rule]
    for family in families:
        for regime in regimes:
            row = f"| {family} | {regime} |"
            present = False
            for name, _ in budgets:
                cell = cells.get((name, regime, family))
                if cell is None:
                    row += " - | - | - |"
                    continue
                present = True
                mine, peers = [], []
                for e in cell["sets"]:
                    if e["fendrel"] is None:
                        mine.append(f"{e.get('fendrel_failed', len(e['seeds']))} failed" if e.get("fendrel_failed") else "-")
                    else:
                        mine.append(_fmt_spread(e["fendrel"]))
                    peers.append(f"{_fmt_spread(e['peer_scores'])} {e['peer']}" if e["peer"] else "-")
                row += f" {' / '.join(mine)} | {' / '.join(peers)} | {'yes' if cell['won'] else '**no**'} |"
            if present:
                lines.append(row)
    return lines


def compact_table(cells: dict[tuple[str, str, str], dict[str, Any]], budgets: list[tuple[str, int]],
                  regimes: list[str], families: list[str]) -> list[str]:
    """One row per family, one column per regime and budget: Fendrel's mean against the best
    peer's on the seed set where Fendrel trails most (bold when the cell is not won)."""
    cols = [(r, b) for r in regimes for b in budgets]
    lines = ["| family | " + " | ".join(f"{r}, {budget}" for r, (_, budget) in cols) + " |",
             "|---|" + "---|" * len(cols)]
    for family in families:
        row = []
        for regime, (name, _) in cols:
            cell = cells.get((name, regime, family))
            if cell is None or not cell["sets"]:
                row.append("-")
                continue

            def gap(e: dict[str, Any]) -> float:
                if e["fendrel"] is None:
                    return float("inf")
                return (statistics.mean(e["peer_scores"]) if e["peer"] else 0.0) - statistics.mean(e["fendrel"])

            e = max(cell["sets"], key=gap)
            mine = "failed" if e["fendrel"] is None else f"{statistics.mean(e['fendrel']):.3f}"
            peer = f"{statistics.mean(e['peer_scores']):.3f} {e['peer']}" if e["peer"] else "-"
            text = f"{mine} vs {peer}"
            row.append(text if cell["won"] else f"**{text}**")
        lines.append(f"| {family} | " + " | ".join(row) + " |")
    return lines


def render(records: list[dict[str, Any]], args: argparse.Namespace, prov: dict[str, str]) -> str:
    lines = ["# Optimisers on the simulated tasks", ""]
    lines.append(f"{prov['date']}; commit {prov['commit']} (simworld {prov['simworld']}; fendrel {prov['fendrel']}); "
                 f"{prov['machine']}; {prov['python']}, {prov['packages']}.")
    lines.append("")
    sets_text = " and ".join(",".join(map(str, s)) for s in args.seed_sets)
    lines.append(f"Seed sets {sets_text}; sizes train/val/held-out {args.sizes_text}; --threads {args.threads}. "
                 "Held-out score: mean (min-max) over a seed set's seeds, per set. Calls and tokens: mean (range) "
                 "over all seeds, as counted by the LMs; tokens: mean, task and reflection together. Times in seconds, "
                 "mean over seeds: wall = compile, LM = inside the task and reflection LM calls, own = wall - LM.")
    lines.append("")
    cells = verdicts(records, args.seed_sets, args.optimizers)
    if "fendrel" in args.optimizers and cells:
        won = sum(c["won"] for c in cells.values())
        per_set = [sum(1 for c in cells.values() if i < len(c["sets"]) and c["sets"][i]["won"]) for i in range(len(args.seed_sets))]
        per_regime = {m: (sum(c["won"] for k, c in cells.items() if k[1] == m), sum(1 for k in cells if k[1] == m))
                      for m in args.metrics}
        lines += [f"## Fendrel against the best peer: {won} of {len(cells)} cells won", "",
                  "Won on each seed set alone: " + ", ".join(f"{','.join(map(str, s))}: {n}" for s, n in zip(args.seed_sets, per_set))
                  + ". By regime: " + ", ".join(f"{m} {w} of {n}" for m, (w, n) in per_regime.items()) + ".", "",
                  f"A cell is won when Fendrel's held-out mean is at least the best peer's minus {WIN_MARGIN} on every "
                  f"seed set ({sets_text}); the best peer is chosen per set. Cells: Fendrel's mean (range) per set, "
                  "the best peer's per set.", ""]
        lines += compact_table(cells, args.budgets, args.metrics, args.families)
        lines += ["", "Fendrel's mean against the best peer's on the seed set where Fendrel trails most; bold: not "
                  "won. Per seed set, with the ranges:", ""]
        lines += summary_table(cells, args.budgets, args.metrics, args.families)
        lost = [k for k, c in cells.items() if not c["won"]]
        if lost:
            lines += ["", "Cells not won: " + "; ".join(f"{f}/{r}/{b}" for b, r, f in sorted(lost, key=lambda k: (k[2], k[1], k[0]))) + "."]
        lines.append("")
    base: dict[str, list[float]] = {}
    for rec in records:
        if rec["optimizer"] == "baseline" and rec.get("status") == "ok":
            base.setdefault(rec["family"], []).append(rec["held_out"])
    groups: dict[tuple[str, str, str], list[dict[str, Any]]] = {}
    for rec in records:
        if rec["optimizer"] != "baseline":
            groups.setdefault((rec["budget_name"], rec["metric"], rec["family"]), []).append(rec)
    for budget_name, budget in args.budgets:
        for metric in args.metrics:
            lines += [f"## Budget {budget_name} ({budget} task calls), {LABELS.get(metric, metric)} ({metric})", ""]
            sets_head = " | ".join(f"held-out {','.join(map(str, s))}" for s in args.seed_sets)
            lines.append(f"| family | optimiser | {sets_head} | task calls | reflection calls | tokens | wall s | LM s | own s | configured |")
            lines.append("|---|---|" + "---|" * len(args.seed_sets) + "---|---|---|---|---|---|---|")
            for family in args.families:
                if family in base:
                    per_set = [_fmt_spread([r["held_out"] for r in records if r["optimizer"] == "baseline"
                                            and r["family"] == family and r.get("status") == "ok" and r["seed"] in s])
                               for s in args.seed_sets]
                    lines.append(f"| {family} | (student) | {' | '.join(per_set)} | - | - | - | - | - | - | unoptimised |")
                for optimizer in args.optimizers:
                    recs = [r for r in groups.get((budget_name, metric, family), []) if r["optimizer"] == optimizer]
                    if not recs:
                        continue
                    ok = [r for r in recs if r.get("status") == "ok"]
                    errors = [r for r in recs if r.get("status") == "error"]
                    na = [r for r in recs if r.get("status") == "n/a"]
                    knob = "; ".join(sorted({r.get("knob_text", "?") for r in recs}))
                    if not ok:
                        why = f"error: {errors[0]['error']}" if errors else "n/a"
                        lines.append(f"| {family} | {optimizer} | {why[:120]} |" + " - |" * (len(args.seed_sets) + 5) + f" {knob} |")
                        continue
                    per_set = [_fmt_spread([r["held_out"] for r in ok if r["seed"] in s]) for s in args.seed_sets]
                    calls = [r["task_calls"] for r in ok]
                    over = " OVER" if max(calls) > budget else ""
                    other = max(r.get("task_lm_other_prompts", 0) for r in ok)
                    if other:  # proposal or reflection prompts the optimiser sent to the task LM
                        over += f" (incl. up to {other} non-task prompts)"
                    note = " (changed the student!)" if any(r.get("student_modified") for r in ok) else ""
                    if errors or na:
                        note += f" ({len(ok)}/{len(recs)} seeds ran: {(errors or na)[0].get('error', 'n/a')[:80]})"
                    per_set[0] += note
                    lines.append(
                        f"| {family} | {optimizer} | {' | '.join(per_set)} | {_fmt_count(calls)}{over} | "
                        f"{_fmt_count([r['reflection_calls'] for r in ok])} | {_fmt_tokens([r['tokens'] for r in ok])} | "
                        f"{_fmt_seconds([r['wall_s'] for r in ok])} | {_fmt_seconds([r['lm_s'] for r in ok])} | "
                        f"{_fmt_seconds([r['own_s'] for r in ok])} | {knob} |")
            lines.append("")
    failures = [r for r in records if r.get("status") == "error"]
    if failures:
        lines += ["## Failed runs", ""]
        for r in failures:
            lines.append(f"- {r['family']} / {r['optimizer']} / {r['budget_name']} / {r['metric']} / seed {r['seed']}: {r['error']}")
        lines.append("")
    return "\n".join(lines)


def merged_runs(files: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The runs of several --json files: a run in a later file replaces the same run (family,
    optimiser, budget, regime, seed) of an earlier one, so that Fendrel's rows run again render
    beside the peers' of a whole grid."""
    latest = {(r["family"], r["optimizer"], r["budget_name"], r["metric"], r["seed"]): r for d in files for r in d["runs"]}
    return list(latest.values())


def _parse_list(text: str, allowed: tuple[str, ...], what: str) -> list[str]:
    items = [s.strip() for s in text.split(",") if s.strip()]
    bad = [s for s in items if s not in allowed]
    if bad:
        raise SystemExit(f"unknown {what}: {', '.join(bad)} (choose from {', '.join(allowed)})")
    return items


def _parse_budgets(text: str) -> list[tuple[str, int]]:
    out = []
    for item in (s.strip() for s in text.split(",") if s.strip()):
        if "=" in item:
            name, value = item.split("=", 1)
            out.append((name, int(value)))
        elif item in BUDGETS:
            out.append((item, BUDGETS[item]))
        elif item.isdigit():
            out.append((item, int(item)))
        else:
            raise SystemExit(f"bad budget {item!r}: small, generous, NAME=CALLS or CALLS")
    return out


def _parse_seed_sets(text: str) -> list[list[int]]:
    try:
        sets = [[int(x) for x in part.split(",") if x.strip()] for part in text.split("/") if part.strip()]
    except ValueError:
        raise SystemExit(f"bad --seeds {text!r}: comma-separated seeds, seed sets separated by '/' (0,1,2/3,4,5)")
    if not sets or any(not s for s in sets):
        raise SystemExit(f"bad --seeds {text!r}: no seeds")
    return sets


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--families", "-f", default=",".join(FAMILIES))
    p.add_argument("--optimizers", "-o", default=",".join(OPTIMIZERS))
    p.add_argument("--seeds", "-s", default=SEED_SETS, help="seed sets: 0,1,2/3,4,5 (a cell is won only on every set)")
    p.add_argument("--budgets", "-b", default="small,generous")
    p.add_argument("--regimes", "--metrics", "-r", dest="metrics", default=",".join(REGIMES))
    p.add_argument("--jobs", "-j", type=int, default=4, help="runs in parallel (processes; default 4)")
    p.add_argument("--threads", type=int, default=1, help="num_threads given to every optimiser")
    p.add_argument("--sizes", default=None, help="train,val,held-out sizes for every family (default: each family's)")
    p.add_argument("--out", help="write the markdown table here")
    p.add_argument("--json", help="write every run's record here")
    p.add_argument("--from-json", help="render the tables from --json files of earlier runs, comma-separated (runs nothing; "
                   "a run in a later file replaces the same run of an earlier one)")
    p.add_argument("--timeout", type=int, default=600, help="seconds a run may take (default 600)")
    p.add_argument("--log-dir", help="keep every run's log (INFO level) in this folder")
    p.add_argument("--lm", help="a GGUF file: run with a local model through llama-cpp-python (slow; not in CI)")
    args = p.parse_args(argv)
    args.families = _parse_list(args.families, FAMILIES, "family")
    args.optimizers = _parse_list(args.optimizers, OPTIMIZERS, "optimiser")
    args.metrics = _parse_list(args.metrics, REGIMES, "regime")
    args.budgets = _parse_budgets(args.budgets)
    args.seed_sets = _parse_seed_sets(args.seeds)
    args.seeds = [s for group in args.seed_sets for s in group]
    sizes: tuple[int, int, int] | None = None
    if args.sizes:
        parsed = tuple(int(s) for s in args.sizes.split(","))
        if len(parsed) != 3:
            raise SystemExit("--sizes takes three numbers: train,val,held-out")
        sizes = (parsed[0], parsed[1], parsed[2])
    args.sizes_text = "/".join(map(str, sizes)) if sizes else "each family's own (24/16/40; large 200/16/40)"
    if args.from_json:
        files = [json.loads(Path(f).read_text()) for f in args.from_json.split(",") if f.strip()]
        data = {"provenance": files[0]["provenance"], "runs": merged_runs(files)}
        records = [r for r in data["runs"] if r["family"] in args.families and r["optimizer"] in (*args.optimizers, "baseline")
                   and r["metric"] in (*args.metrics, "-") and r["seed"] in args.seeds
                   and (r["optimizer"] == "baseline" or r["budget_name"] in {b for b, _ in args.budgets})]
        text = render(records, args, data["provenance"])
        print(text)
        if args.out:
            Path(args.out).write_text(text + "\n")
        return 0
    lm_path = str(Path(args.lm).resolve()) if args.lm else None
    log_dir = None
    if args.log_dir:
        Path(args.log_dir).mkdir(parents=True, exist_ok=True)
        log_dir = str(Path(args.log_dir).resolve())

    runs = [Run(f, "baseline", "-", 0, "-", s, args.threads, sizes, lm_path, log_dir, args.timeout)
            for f in args.families for s in args.seeds]
    # the slowest family first, so the pool does not end waiting on it
    runs += [Run(f, o, bn, b, m, s, args.threads, sizes, lm_path, log_dir, args.timeout)
             for f in sorted(args.families, key=lambda f: f != "large")
             for bn, b in args.budgets for m in args.metrics for o in args.optimizers for s in args.seeds]
    prov = provenance()
    print(f"{len(runs)} runs on {args.jobs} processes", file=sys.stderr)
    records: list[dict[str, Any]] = []
    started = time.perf_counter()
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs, mp_context=ctx, max_tasks_per_child=1) as pool:
        futures = {pool.submit(execute, run): (i, run) for i, run in enumerate(runs)}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            index, run = futures[future]
            try:
                rec = future.result()
            except Exception as exc:  # the worker process itself died
                rec = asdict(run) | {"status": "error", "error": f"{type(exc).__name__}: {exc}"}
            rec["index"] = index
            records.append(rec)
            status = rec.get("status")
            extra = (f"held-out {rec['held_out']:.3f}, task {rec['task_calls']}, refl {rec['reflection_calls']}"
                     if status == "ok" else rec.get("error", rec.get("knob_text", "")))
            print(f"[{done}/{len(runs)} {time.perf_counter() - started:.0f}s] {run.family} {run.optimizer} "
                  f"{run.budget_name} {run.metric} seed {run.seed}: {status} {extra}", file=sys.stderr)
    wall = time.perf_counter() - started
    prov["wall"] = f"{wall:.0f} s for {len(runs)} runs on {args.jobs} processes"
    records.sort(key=lambda r: r["index"])
    text = render(records, args, prov)
    print(text)
    if args.out:
        Path(args.out).write_text(text + "\n")
    if args.json:
        Path(args.json).write_text(json.dumps({"provenance": prov, "runs": records}, indent=1, default=str) + "\n")
    return 1 if any(r.get("status") == "error" for r in records) else 0


if __name__ == "__main__":
    sys.exit(main())
