"""Optimise a two-step DSPy program with Fendrel, fully offline, in a few seconds.

The program writes a search query for a question, searches a small corpus, and answers
from what it found. Its data and its language model come from the simulated world in
``benchmarks/simworld/``. The LM there, ``SimLM``, is an offline scripted stand-in, not
a real model: it answers like a fallible model with habits (a misspelled name in the
query, a query without the name, one without the kind of place), drops a habit when the
instructions state the rule against it, and answers Fendrel's reflection prompts by
writing rules from the evidence they show. So the score this script prints shows what the
optimiser's prompts made of the stand-in, not how a real model would do.

To use a real model instead, configure it before compiling:

    lm = dspy.LM("openai/gpt-4o-mini")          # any model LiteLLM knows, with its API key set
    dspy.configure(lm=lm)
    optimizer = Fendrel(metric, reflection_lm=dspy.LM("openai/gpt-4o"), max_lm_calls=300)

Fendrel runs each attempt on a copy of your LM made with ``lm.copy(rollout_id=...,
temperature=...)``, so DSPy's cache keeps attempts apart while a rerun of the same
optimisation is served from the cache.

Run it after ``pip install .`` with ``python examples/optimise.py`` (with an in-place
build: ``PYTHONPATH=src python examples/optimise.py``).
"""

import logging
import os
import sys
from pathlib import Path

os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")  # LiteLLM stays offline
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "benchmarks"))

import dspy  # noqa: E402
from simworld import SimLM, make_task  # noqa: E402

from tarvik.optimizers.fendrel import Fendrel  # noqa: E402

logging.getLogger("dspy").setLevel(logging.ERROR)


def score(program, examples, metric):
    """Mean metric score of one run per example."""
    return sum(metric(ex, program(**ex.inputs())).score for ex in examples) / len(examples)


def main():
    task = make_task("pipeline", seed=0)
    lm = SimLM(seed=0)
    dspy.configure(lm=lm)
    student = task.program()

    optimizer = Fendrel(task.metric, max_lm_calls=150, num_threads=8, seed=0)
    plan = optimizer.estimate(student, trainset=task.train, valset=task.val)
    print(f"Planned: {plan['steps']} steps within {plan['max_lm_calls']} calls "
          f"(baseline {plan['baseline_calls']}, first step {plan['step_calls']})")

    spent_before = lm.counter.calls
    best = optimizer.compile(student, trainset=task.train, valset=task.val)
    spent = lm.counter.calls - spent_before
    results = best.detailed_results

    before = score(student, task.test, task.metric)
    after = score(best, task.test, task.metric)
    print(f"\nScore on {len(task.test)} held-out questions:")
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
          f"= {results.total_calls} of {plan['max_lm_calls']} (the LM counted {spent}); stop: {results.stop_reason}")


if __name__ == "__main__":
    main()
