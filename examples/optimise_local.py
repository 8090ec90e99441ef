"""Optimise a DSPy program with Fendrel on a real language model behind an OpenAI-compatible server.

The program reads a sentence and writes the date in it as YYYY-MM-DD; the sentences give
their dates in six surface forms, and the metric's feedback shows the expected answer but not
the rule (``benchmarks/real_tasks.py``, task ``dates``).

With no arguments, it prepares and serves a small model itself: llama.cpp's ``llama-server``
is built and SmolLM2-360M-Instruct downloaded from the Hugging Face hub and converted, into a
cache folder outside the checkout (``benchmarks/local_lm.py``; a few minutes the first time,
then reused), served on 127.0.0.1 for the run and stopped at the end. The same model then also
writes the reflections; ``--reflection-model`` names another one.

To use a model you already serve, or a hosted one, name it the way LiteLLM does:

    python examples/optimise_local.py --model openai/<name> --api-base http://127.0.0.1:8080/v1  # llama.cpp, vLLM
    python examples/optimise_local.py --model openai/llama3.2 --api-base http://127.0.0.1:11434/v1  # Ollama
    python examples/optimise_local.py --model openai/gpt-4o-mini   # hosted, with OPENAI_API_KEY set

Run it after ``pip install .`` (with an in-place build: ``PYTHONPATH=src python
examples/optimise_local.py``).
"""

import argparse
import logging
import os
import sys
from pathlib import Path

os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "benchmarks"))

import dspy  # noqa: E402
import local_lm  # noqa: E402
from real_tasks import make_task  # noqa: E402

from tarvik.optimizers.fendrel import Fendrel  # noqa: E402

logging.getLogger("dspy").setLevel(logging.ERROR)


def make_lm(model, api_base, max_tokens):
    kwargs = {} if api_base is None else {"api_base": api_base, "api_key": os.environ.get("OPENAI_API_KEY", "local")}
    # model_type="chat": a local server's Responses API may refuse prompts with demos in them.
    return dspy.LM(model, model_type="chat", temperature=0.0, max_tokens=max_tokens, **kwargs)


def score(program, examples, metric):
    """Mean metric score of one run per example (a run that fails scores 0)."""
    evaluate = dspy.Evaluate(devset=examples, metric=metric, num_threads=4, display_progress=False,
                             max_errors=len(examples) + 1, provide_traceback=False)
    return float(evaluate(program).score) / 100.0


def report(lm, reflection_lm, budget):
    task = make_task("dates", seed=0)
    dspy.configure(lm=lm)
    student = task.program()
    optimizer = Fendrel(task.metric, reflection_lm=reflection_lm, max_lm_calls=budget, num_threads=4, seed=0)
    plan = optimizer.estimate(student, trainset=task.train, valset=task.val)
    print(f"Planned: {plan['steps']} steps within {plan['max_lm_calls']} calls "
          f"(baseline {plan['baseline_calls']}, first step {plan['step_calls']})")

    best = optimizer.compile(student, trainset=task.train, valset=task.val)
    results = best.detailed_results

    before = score(student, task.test, task.poor_metric)
    after = score(best, task.test, task.poor_metric)
    print(f"\nScore on {len(task.test)} held-out sentences:")
    print(f"  before {before:.2f}")
    print(f"  after  {after:.2f}")

    print("\nRules per predictor:")
    for name, rules in results.rules.items():
        print(f"  {name}: {len(rules)} rule{'s' if len(rules) != 1 else ''}, {results.demos[name]} demos")
        for rule in rules:
            print(f"    - {rule}")

    print("\nSteps:")
    for step in results.steps:
        print(f"  {step.step}. [{', '.join(step.targets) or '-'}] {step.verdict}, {step.calls} calls")

    print(f"\nCalls spent: {results.task_calls} task + {results.reflection_calls} reflection "
          f"= {results.total_calls} of {plan['max_lm_calls']}; stop: {results.stop_reason}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--model", help='the task model as LiteLLM names it, e.g. "openai/<name>" '
                                   "(default: serve SmolLM2-360M-Instruct here)")
    p.add_argument("--api-base", help="the server's OpenAI-compatible base URL, e.g. http://127.0.0.1:8080/v1")
    p.add_argument("--reflection-model", help="the reflection model (default: the task model)")
    p.add_argument("--reflection-api-base", help="its base URL (default: --api-base)")
    p.add_argument("--budget", type=int, default=100, help="max_lm_calls, task and reflection calls together")
    args = p.parse_args()
    dspy.configure_cache(enable_disk_cache=False, enable_memory_cache=False)  # every attempt asks the model

    if args.model is not None:
        lm = make_lm(args.model, args.api_base, 512)
        reflection_lm = make_lm(args.reflection_model or args.model, args.reflection_api_base or args.api_base, 1024)
        report(lm, reflection_lm, args.budget)
        return
    local_lm.prepare(["360m"])
    with local_lm.Server("360m", threads=min(4, local_lm.available_cores())) as server:
        print(f"Serving {server.model.repo} at {server.api_base}")
        lm = make_lm(server.lm_name, server.api_base, 512)
        reflection_lm = make_lm(server.lm_name, server.api_base, 1024)
        if args.reflection_model:
            reflection_lm = make_lm(args.reflection_model, args.reflection_api_base, 1024)
        report(lm, reflection_lm, args.budget)


if __name__ == "__main__":
    main()
