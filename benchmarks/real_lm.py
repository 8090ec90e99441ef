#!/usr/bin/env python
"""Prompt optimisers side by side on a real small model served by llama.cpp's ``llama-server``.

    python benchmarks/real_lm.py [--quick] [--tasks dates,amounts,due]
        [--optimizers fendrel,gepa,simba,miprov2,bootstrap] [--seeds 0,1] [--budgets 100]
        [--task-model 360m] [--reflection-model 1.7b] [--server-threads 4] [--threads 4]
        [--out real-lm.md] [--json real-lm.json]

From nothing, it first prepares the servers and models into the cache folder
(``benchmarks/local_lm.py``; ``$TARVIK_REAL_LM_CACHE``, default ``~/.cache/tarvik-real-lm``;
steps already done are skipped), then starts two servers on 127.0.0.1 (the task model and the
reflection model, each with ``--server-threads`` threads, at most 8) and stops them at the end,
on Ctrl-C too. The tasks are ``benchmarks/real_tasks.py``'s: generated data, an exact metric
whose feedback shows the expected answer but not the rule.

Each run (task x optimiser x budget x seed, one after another) compiles a fresh student with
DSPy's caches off, then scores the result on the held-out split on the same task server. The
budget B is in task-LM calls; each optimiser is held to it by the knobs of
``benchmarks/optimizers.py`` (Fendrel: ``max_lm_calls=B``, task and reflection calls together;
the peers: their own knobs from B and the calls one program run costs, measured first on
the trainset, as the small models' answers often need the adapter's JSON retry, a second call).
Calls are counted twice: by the servers (completions each one finished, from its log) and by
DSPy (a callback on every LM call, told apart by the server it goes to). Tokens are the
servers' (prompt and output tokens of every completion); wall time is the compile call's.

``--quick``: one task, one seed, Fendrel and BootstrapFewShot at a small budget; a few minutes.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import sys
import threading
import time
import traceback
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

import local_lm  # noqa: E402
from optimizers import knob_text, knobs_for, provenance  # noqa: E402

OPTIMIZERS = ("fendrel", "gepa", "simba", "miprov2", "bootstrap")


class CallCounter:
    """A DSPy callback counting LM calls by the server they are sent to."""

    def __init__(self) -> None:
        from dspy.utils.callback import BaseCallback

        counter = self
        self.lock = threading.Lock()
        self.calls: dict[str, int] = {}
        # The servers whose answers go to the "real_lm" log in full (with --log: the reflection
        # model's, so that a refused proposal can be read afterwards).
        self.logged: set[str] = set()
        self.open: dict[str, str] = {}

        class _Callback(BaseCallback):
            def on_lm_start(self, call_id: str, instance: Any, inputs: dict[str, Any]) -> None:
                base = str(getattr(instance, "kwargs", {}).get("api_base", "?"))
                with counter.lock:
                    counter.calls[base] = counter.calls.get(base, 0) + 1
                    if base in counter.logged:
                        counter.open[call_id] = base

            def on_lm_end(self, call_id: str, outputs: Any, exception: Exception | None = None) -> None:
                with counter.lock:
                    base = counter.open.pop(call_id, None)
                if base is not None:
                    import logging

                    logging.getLogger("real_lm").debug("answer from %s: %s", base, exception or outputs)

        self.callback = _Callback()

    def get(self, server: local_lm.Server) -> int:
        with self.lock:
            return self.calls.get(server.api_base, 0)


_TOKENS = re.compile(r"release: +id +\d+ \| task \d+ \| stop processing: n_tokens = (\d+)")


def server_tokens(server: local_lm.Server) -> int:
    """Prompt and output tokens of every completion the server finished (its slots' lengths)."""
    return sum(int(n) for n in _TOKENS.findall(server.log_path.read_text(errors="replace")))


def make_lm(server: local_lm.Server, max_tokens: int) -> Any:
    import dspy

    # model_type="chat": DSPy 3.5 sends "openai/" models to the Responses API by default, where
    # llama-server rejects any request with assistant turns (demos) with HTTP 400.
    return dspy.LM(server.lm_name, api_base=server.api_base, api_key="local", model_type="chat",
                   temperature=0.0, max_tokens=max_tokens, cache=False, num_retries=1)


def held_out(program: Any, task: Any, threads: int) -> float:
    import dspy

    program = program.deepcopy()
    for _, predictor in program.named_predictors():
        predictor.lm = None  # every result is scored by the configured task LM
    evaluate = dspy.Evaluate(devset=task.test, metric=task.poor_metric, num_threads=threads,
                             display_progress=False, max_errors=len(task.test) + 1, provide_traceback=False)
    return float(evaluate(program).score) / 100.0


def calls_per_run(task: Any, server: local_lm.Server, threads: int) -> float:
    """The most task calls one run of the untouched student takes, on the first 8 train examples."""
    import dspy

    student = task.program()
    most = 1
    for example in task.train[:8]:
        before = server.requests()
        try:
            student(**example.inputs())
        except Exception:
            pass
        most = max(most, server.requests() - before)
    return float(most)


def compile_with(name: str, task: Any, knobs: dict[str, Any], task_lm: Any, reflection_lm: Any,
                 threads: int, seed: int) -> Any:
    import dspy

    student = task.program()
    train, val = task.train, task.val
    if name == "fendrel":
        from tarvik.optimizers.fendrel import Fendrel

        return Fendrel(task.metric, reflection_lm=reflection_lm, max_lm_calls=knobs["max_lm_calls"],
                       num_threads=threads, seed=seed, display_progress=False).compile(student, trainset=train, valset=val)
    if name == "gepa":
        return dspy.GEPA(metric=task.metric, max_metric_calls=knobs["max_metric_calls"], reflection_lm=reflection_lm,
                         reflection_minibatch_size=knobs["reflection_minibatch_size"], use_merge=False,
                         add_format_failure_as_feedback=True, num_threads=threads, seed=seed).compile(
                             student, trainset=train, valset=val[: knobs["valset"]])
    if name == "simba":
        return dspy.SIMBA(metric=task.metric, bsize=knobs["bsize"], num_candidates=knobs["num_candidates"],
                          max_steps=knobs["max_steps"], prompt_model=reflection_lm, num_threads=threads).compile(
                              student, trainset=train[: knobs["trainset"]], seed=seed)
    if name == "miprov2":
        return dspy.MIPROv2(metric=task.poor_metric, prompt_model=reflection_lm, task_model=task_lm, auto=None,
                            num_candidates=knobs["num_candidates"], num_threads=threads, seed=seed,
                            metric_threshold=1.0, verbose=False).compile(
                                student, trainset=train[: knobs["trainset"]], valset=val[: knobs["valset"]],
                                num_trials=knobs["num_trials"], minibatch=False)
    if name == "bootstrap":
        return dspy.BootstrapFewShot(metric=task.poor_metric, metric_threshold=1.0).compile(
            student, trainset=train[: knobs["trainset"]])
    raise ValueError(name)


def rules_of(result: Any) -> dict[str, Any]:
    details = getattr(result, "detailed_results", None)
    out: dict[str, Any] = {}
    if details is not None:
        out["rules"] = dict(getattr(details, "rules", {}) or {})
        out["demos"] = dict(getattr(details, "demos", {}) or {})
        out["stop_reason"] = getattr(details, "stop_reason", None)
        out["fendrel_task_calls"] = getattr(details, "task_calls", None)
        out["fendrel_reflection_calls"] = getattr(details, "reflection_calls", None)
        out["verdicts"] = [getattr(step, "verdict", "?") for step in getattr(details, "steps", [])]
        out["steps"] = [step.to_dict() for step in getattr(details, "steps", []) if hasattr(step, "to_dict")]
        for key in ("baseline_score", "best_score", "val_size", "plan", "seconds"):
            out[key] = getattr(details, key, None)
    else:
        out["demos"] = {n: len(p.demos) for n, p in result.named_predictors()}
    out["instructions"] = {n: p.signature.instructions for n, p in result.named_predictors()}
    return out


def run_one(task_name: str, optimizer: str, budget: int, seed: int, servers: tuple[Any, Any], counter: CallCounter,
            threads: int, sizes: tuple[int, int, int], cpr_cache: dict[tuple[str, int], float]) -> dict[str, Any]:
    import dspy
    from real_tasks import make_task

    task_server, refl_server = servers
    record: dict[str, Any] = {"task": task_name, "optimizer": optimizer, "budget": budget, "seed": seed}
    task = make_task(task_name, seed, sizes)
    task_lm, reflection_lm = make_lm(task_server, 512), make_lm(refl_server, 2048)
    dspy.configure(lm=task_lm)
    try:
        if optimizer == "baseline":
            start = time.perf_counter()
            record.update(status="ok", held_out=held_out(task.program(), task, threads),
                          score_s=time.perf_counter() - start)
            return record
        key = (task_name, seed)
        if key not in cpr_cache:
            cpr_cache[key] = calls_per_run(task, task_server, threads)
        cpr = cpr_cache[key]
        knobs = knobs_for(optimizer, budget, cpr, (len(task.train), len(task.val), len(task.test)))
        record["calls_per_run"] = cpr
        record["knobs"] = knob_text(optimizer, knobs, cpr)
        if knobs is None:
            record["status"] = "n/a"
            return record
        before = (task_server.requests(), refl_server.requests(), counter.get(task_server), counter.get(refl_server),
                  server_tokens(task_server), server_tokens(refl_server))
        start = time.perf_counter()
        result = compile_with(optimizer, task, knobs, task_lm, reflection_lm, threads, seed)
        wall = time.perf_counter() - start
        after = (task_server.requests(), refl_server.requests(), counter.get(task_server), counter.get(refl_server),
                 server_tokens(task_server), server_tokens(refl_server))
        d = [a - b for a, b in zip(after, before)]
        record.update(status="ok", wall_s=wall, task_calls_server=d[0], reflection_calls_server=d[1],
                      task_calls_dspy=d[2], reflection_calls_dspy=d[3], task_tokens=d[4], reflection_tokens=d[5],
                      details=rules_of(result))
        start = time.perf_counter()
        record["held_out"] = held_out(result, task, threads)
        record["score_s"] = time.perf_counter() - start
    except KeyboardInterrupt:
        raise
    except Exception as exc:
        record.update(status="error", error=f"{type(exc).__name__}: {exc}"[:400], traceback=traceback.format_exc()[-3000:])
    return record


def _mean_sd(values: list[float]) -> str:
    if not values:
        return "-"
    if len(values) == 1:
        return f"{values[0]:.2f}"
    return f"{statistics.mean(values):.2f} ± {statistics.stdev(values):.2f}"


def _mean(values: list[float], digits: int = 0) -> str:
    return "-" if not values else f"{statistics.mean(values):.{digits}f}"


def render(records: list[dict[str, Any]], args: argparse.Namespace, prov: dict[str, str], load: str) -> str:
    lines = ["# Optimisers on a real small model", ""]
    lines.append(f"{prov['date']}; commit {prov['commit']} (fendrel {prov['fendrel']}); {prov['machine']}; "
                 f"{prov['python']}, {prov['packages']}; llama.cpp from {args.llama_version}.")
    if getattr(args, "sources", None):
        lines.append("Runs from more than one commit (the newest file's date and commit above), by optimiser: "
                     + "; ".join(args.sources) + ".")
    lines.append("")
    lines.append(f"Task model {local_lm.MODELS[args.task_model].repo} ({local_lm.MODELS[args.task_model].quant}), "
                 f"reflection model {local_lm.MODELS[args.reflection_model].repo} "
                 f"({local_lm.MODELS[args.reflection_model].quant}), each on its own llama-server with "
                 f"{args.server_threads} threads and {args.slots} slots, CPU only; optimisers with num_threads={args.threads}. "
                 f"Seeds {','.join(map(str, args.seeds))}; sizes train/val/held-out {'/'.join(map(str, args.sizes))}. "
                 f"Machine load while running: {load}.")
    lines.append("")
    lines.append("Held-out: mean ± sd over seeds. Calls: mean over seeds, as the server counted them "
                 "(DSPy's count in brackets when it differs). Tokens: the servers' prompt + output tokens, "
                 "task and reflection together, mean. Wall: the compile call, seconds, mean.")
    lines.append("")
    for budget in args.budgets:
        lines += [f"## Budget {budget} task calls", ""]
        lines.append("| task | optimiser | held-out | task calls | reflection calls | tokens | wall s | configured |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for task in args.tasks:
            base = [r["held_out"] for r in records if r["task"] == task and r["optimizer"] == "baseline" and r["status"] == "ok"]
            if base:
                lines.append(f"| {task} | (unoptimised) | {_mean_sd(base)} | - | - | - | - | - |")
            for opt in args.optimizers:
                recs = [r for r in records if r["task"] == task and r["optimizer"] == opt and r["budget"] == budget]
                if not recs:
                    continue
                ok = [r for r in recs if r["status"] == "ok"]
                knob = "; ".join(sorted({r.get("knobs", "") for r in recs if r.get("knobs")}))
                if not ok:
                    why = " ".join(next((r.get("error", r["status"]) for r in recs), "?").split())
                    lines.append(f"| {task} | {opt} | {why[:140]} | - | - | - | - | {knob} |")
                    continue

                def calls(kind: str) -> str:
                    s = _mean([r[f"{kind}_calls_server"] for r in ok])
                    d = _mean([r[f"{kind}_calls_dspy"] for r in ok])
                    return s if s == d else f"{s} ({d})"

                note = "" if len(ok) == len(recs) else f" ({len(ok)}/{len(recs)} seeds ran)"
                over = " OVER" if max(r["task_calls_server"] for r in ok) > budget else ""
                lines.append(f"| {task} | {opt} | {_mean_sd([r['held_out'] for r in ok])}{note} | {calls('task')}{over} | "
                             f"{calls('reflection')} | {_mean([(r['task_tokens'] + r['reflection_tokens']) / 1000 for r in ok], 1)}k | "
                             f"{_mean([r['wall_s'] for r in ok])} | {knob} |")
        lines.append("")
    fendrel = [r for r in records if r["optimizer"] == "fendrel" and r["status"] == "ok"]
    if fendrel:
        lines += ["## What Fendrel kept", ""]
        for r in fendrel:
            d = r.get("details", {})
            rules = "; ".join(f"{name}: " + (" / ".join(f'"{" ".join(str(x).split())}"' for x in rs) or "no rules") for name, rs in d.get("rules", {}).items())
            demos = ", ".join(f"{n}: {k}" for n, k in d.get("demos", {}).items())
            lines.append(f"- {r['task']}, budget {r['budget']}, seed {r['seed']}: held-out {r['held_out']:.2f}; demos {demos}; "
                         f"rules {rules}; " + (f"steps: {', '.join(d['verdicts'])}; " if d.get("verdicts") else "")
                         + f"stop: {d.get('stop_reason')}")
        lines.append("")
    errors = [r for r in records if r["status"] == "error"]
    if errors:
        lines += ["## Failed runs", ""]
        lines += [f"- {r['task']} / {r['optimizer']} / {r['budget']} / seed {r['seed']}: {' '.join(r['error'].split())}"
                  for r in errors]
        lines.append("")
    return "\n".join(lines)


SETTINGS = ("task_model", "reflection_model", "server_threads", "slots", "threads", "sizes", "budgets", "tasks",
            "optimizers", "llama_version")


def settings(args: argparse.Namespace) -> dict[str, Any]:
    return {key: getattr(args, key) for key in SETTINGS}


def _loadavg() -> str:
    try:
        return "load average " + " / ".join(Path("/proc/loadavg").read_text().split()[:3]) + " (1 / 5 / 15 min)"
    except OSError:
        return "?"


def main(argv: list[str] | None = None) -> int:
    from real_tasks import TASKS

    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="one task, one seed, a small budget")
    p.add_argument("--tasks", default=",".join(TASKS))
    p.add_argument("--optimizers", default=",".join(OPTIMIZERS))
    p.add_argument("--seeds", default="0,1")
    p.add_argument("--budgets", default="100")
    p.add_argument("--task-model", default="360m", choices=list(local_lm.MODELS))
    p.add_argument("--reflection-model", default="1.7b", choices=list(local_lm.MODELS))
    p.add_argument("--server-threads", type=int, default=4, help="threads of each server (at most 8)")
    p.add_argument("--slots", type=int, default=4, help="parallel slots of each server")
    p.add_argument("--threads", type=int, default=4, help="num_threads given to every optimiser")
    p.add_argument("--sizes", default="24,16,36", help="train,val,held-out sizes")
    p.add_argument("--out", help="write the markdown table here")
    p.add_argument("--json", help="write every run's record here")
    p.add_argument("--log", help="write the optimisers' own log (tarvik's at DEBUG: steps, scores, proposals) here")
    p.add_argument("--from-json", help="only render the table of these comma-separated --json files (runs split over processes; "
                   "a run repeated in a later file replaces the earlier one, unless it failed where that one ran)")
    args = p.parse_args(argv)
    if args.quick:
        args.tasks, args.optimizers, args.seeds, args.budgets = "dates", "fendrel,bootstrap", "0", "60"

    args.tasks = [t for t in args.tasks.split(",") if t]
    args.optimizers = [o for o in args.optimizers.split(",") if o]
    bad = [t for t in args.tasks if t not in TASKS] + [o for o in args.optimizers if o not in OPTIMIZERS]
    if bad:
        raise SystemExit(f"unknown task or optimiser: {', '.join(bad)}")
    args.seeds = [int(s) for s in args.seeds.split(",") if s]
    args.budgets = [int(b) for b in args.budgets.split(",") if b]
    args.sizes = tuple(int(s) for s in args.sizes.split(","))
    args.server_threads = max(1, min(8, args.server_threads))

    version_file = local_lm.cache_dir() / "llama.cpp.version"
    if args.from_json:
        files = [json.loads(Path(f).read_text()) for f in args.from_json.split(",")]
        args.llama_version = version_file.read_text().strip() if version_file.exists() else "?"
        # A run repeated in a later file replaces the earlier one (a rerun on newer code, or of a
        # run that failed), unless the later one failed where the earlier one ran.
        latest: dict[tuple[Any, ...], dict[str, Any]] = {}
        source: dict[tuple[Any, ...], int] = {}
        for n, f in enumerate(files):
            for r in f["runs"]:
                key = (r["task"], r["optimizer"], r["budget"], r["seed"])
                if r.get("status") == "ok" or latest.get(key, {}).get("status") != "ok":
                    latest[key], source[key] = r, n
        records = list(latest.values())
        # Which code each optimiser's runs come from, when the files differ in it.
        origins: dict[str, set[int]] = {}
        for key, n in source.items():
            if key[1] != "baseline":
                origins.setdefault(key[1], set()).add(n)
        described = {(p["commit"], p["fendrel"]) for p in (files[n]["provenance"] for ns in origins.values() for n in ns)}
        if len(described) > 1:
            def origin(n: int) -> str:
                prov = files[n]["provenance"]
                return f"{prov['date']}, commit {prov['commit']} (fendrel {prov['fendrel']})"

            args.sources = [f"{opt}: " + "; ".join(dict.fromkeys(origin(n) for n in sorted(ns))) for opt, ns in origins.items()]
        # The settings of the runs: the first file's that records them (files written before they
        # were recorded: the flags given here).
        recorded = next((f["settings"] for f in files if f.get("settings")), {})
        for key, value in recorded.items():
            setattr(args, key, tuple(value) if key == "sizes" else value)
        args.seeds = sorted({r["seed"] for r in records})
        # Every optimiser, task and budget that some file ran (a file may hold only some of them).
        args.optimizers = [o for o in OPTIMIZERS if any(r["optimizer"] == o for r in records)]
        args.tasks = [t for t in TASKS if any(r["task"] == t for r in records)]
        args.budgets = sorted({r["budget"] for r in records if r["optimizer"] != "baseline"})
        loads = [f.get("load", "?") for f in files]
        text = render(records, args, files[-1]["provenance"], "; ".join(loads))
        print(text)
        if args.out:
            Path(args.out).write_text(text + "\n")
        return 0
    local_lm.prepare(sorted({args.task_model, args.reflection_model}))
    args.llama_version = version_file.read_text().strip() if version_file.exists() else "?"
    os.environ.setdefault("TQDM_DISABLE", "1")
    import logging

    logging.basicConfig(level=logging.WARNING)
    for noisy in ("dspy", "LiteLLM", "httpx"):
        logging.getLogger(noisy).setLevel(logging.ERROR)
    if args.log:
        handler = logging.FileHandler(args.log)
        handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
        own = logging.getLogger("tarvik.optimizers")
        own.setLevel(logging.DEBUG)
        own.addHandler(handler)
        own.propagate = False  # the terminal keeps only the warnings
        shown = logging.StreamHandler()
        shown.setLevel(logging.WARNING)
        own.addHandler(shown)
        logging.getLogger("real_lm").addHandler(handler)
        logging.getLogger("real_lm").setLevel(logging.DEBUG)
        logging.getLogger("real_lm").propagate = False
    import dspy

    dspy.configure_cache(enable_disk_cache=False, enable_memory_cache=False)
    counter = CallCounter()
    dspy.configure(callbacks=[counter.callback])
    prov = provenance()
    records: list[dict[str, Any]] = []
    loads: list[str] = []
    plan = [(t, "baseline", 0, s) for t in args.tasks for s in args.seeds]
    plan += [(t, o, b, s) for b in args.budgets for t in args.tasks for s in args.seeds for o in args.optimizers]
    cpr_cache: dict[tuple[str, int], float] = {}
    started = time.perf_counter()
    text = ""
    with local_lm.Server(args.task_model, threads=args.server_threads, slots=args.slots) as task_server, \
            local_lm.Server(args.reflection_model, threads=args.server_threads, slots=args.slots) as refl_server:
        if args.log:
            counter.logged.add(refl_server.api_base)
        try:
            for i, (task, opt, budget, seed) in enumerate(plan, 1):
                logging.getLogger("real_lm").info("run %s %s budget %d seed %d", task, opt, budget, seed)
                rec = run_one(task, opt, budget, seed, (task_server, refl_server), counter, args.threads,
                              args.sizes, cpr_cache)
                records.append(rec)
                loads.append(_loadavg())
                extra = (f"held-out {rec['held_out']:.2f}" + (f", task {rec['task_calls_server']} ({rec['task_calls_dspy']}), "
                         f"refl {rec['reflection_calls_server']} ({rec['reflection_calls_dspy']}), {rec['wall_s']:.0f} s"
                         if "wall_s" in rec else "")) if rec["status"] == "ok" else rec.get("error", rec.get("knobs", ""))
                print(f"[{i}/{len(plan)} {time.perf_counter() - started:.0f}s] {task} {opt} {budget} seed {seed}: "
                      f"{rec['status']} {extra}", file=sys.stderr, flush=True)
                if args.json:
                    load = f"{loads[0]} at the start, {loads[-1]} at the end"
                    Path(args.json).write_text(json.dumps({"provenance": prov, "load": load, "settings": settings(args),
                                                           "runs": records},
                                                           indent=1, default=str) + "\n")
        except KeyboardInterrupt:
            print("interrupted: the table shows the runs done so far", file=sys.stderr)
    load = f"{loads[0]} at the start, {loads[-1]} at the end" if loads else "?"
    text = render(records, args, prov, load)
    print(text)
    if args.out:
        Path(args.out).write_text(text + "\n")
    return 1 if any(r["status"] == "error" for r in records) else 0


if __name__ == "__main__":
    sys.exit(main())
