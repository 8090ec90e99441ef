"""Optimise a two-step DSPy program with Fendrel, fully offline, in a few seconds.

It prints what each figure is measured on: the plan (an estimate made before any call)
beside the steps that ran and why they stopped, the validation score the optimiser chooses
by beside the held-out score of questions no step saw.

The program writes a search query for a question, searches a small corpus, and answers
from what it found. Its data and its language model come from the simulated world in
``benchmarks/simworld/``. The LM there, ``SimLM``, is an offline scripted stand-in, not
a real model: it answers like a fallible model with habits (a misspelled name in the
query, a query without the name, one without the kind of place), drops a habit when the
instructions state the rule against it, and answers Fendrel's reflection prompts by
writing rules from the evidence they show. So the score this script prints shows what the
optimiser's prompts made of the stand-in, not how a real model would do.

To use a real model instead, change the one line in ``main()`` that makes the LM:

    lm = dspy.LM("openai/gpt-4o-mini")          # any model LiteLLM knows, with its API key set

and, for a stronger reflection model, pass ``reflection_lm=dspy.LM("openai/gpt-4o")`` to
``Fendrel``.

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


# What the stop reasons of FendrelResults mean.
STOPS = {
    "perfect": "the validation score reached perfect_score, so no step can better it",
    "budget": "the next step would not fit in the calls left",
    "max_steps": "the step limit was reached",
    "time": "max_seconds ran out",
    "no new evidence": "a step found nothing new to learn from",
    "interrupted": "Ctrl-C",
}


def score(program, examples, metric):
    """Mean metric score of one run per example."""
    return sum(metric(ex, program(**ex.inputs())).score for ex in examples) / len(examples)


def main():
    task = make_task("pipeline", seed=0)
    # The one line to change for a real model: lm = dspy.LM("openai/gpt-4o-mini"), say.
    lm = SimLM(seed=0)
    dspy.configure(lm=lm)
    student = task.program()

    optimizer = Fendrel(task.metric, max_lm_calls=150, num_threads=8, seed=0)
    plan = optimizer.estimate(student, trainset=task.train, valset=task.val)
    print(f"Planned before any call: {plan['steps']} steps within {plan['max_lm_calls']} calls "
          f"(baseline {plan['baseline_calls']}, first step {plan['step_calls']}); an estimate, "
          "as a step's cost depends on what its runs find")

    counter = getattr(lm, "counter", None)  # SimLM counts the calls it answers
    spent_before = counter.calls if counter else 0
    best = optimizer.compile(student, trainset=task.train, valset=task.val)
    spent = counter.calls - spent_before if counter else None
    results = best.detailed_results

    # The optimiser chooses on the validation set (the progress bar's best= is this score);
    # the held-out questions are used by no step, so they say how the choice generalises.
    print(f"\nValidation score, on the {results.val_size} of the {len(task.val)} validation examples that "
          "the optimiser scores candidates on (the progress bar's best=):")
    grown = ""
    if results.baseline_val_size != results.val_size:  # a perfect score on few examples grows the subset
        grown = f" (on the first {results.baseline_val_size} of them)"
    print(f"  before {results.baseline_score:.2f}{grown}")
    print(f"  after  {results.best_score:.2f}")
    before = score(student, task.test, task.metric)
    after = score(best, task.test, task.metric)
    print(f"\nScore on {len(task.test)} held-out questions, which no step saw:")
    print(f"  before {before:.2f}")
    print(f"  after  {after:.2f}")

    print("\nRules per predictor:")
    for name, rules in results.rules.items():
        print(f"  {name}: {len(rules)} rule{'s' if len(rules) != 1 else ''}, {results.demos[name]} demos")
        for rule in rules:
            print(f"    - {rule}")

    print(f"\nSteps: {len(results.steps)} run of the {plan['steps']} planned; stop: {results.stop_reason} "
          f"({STOPS.get(results.stop_reason, 'see FendrelResults.stop_reason')})")
    for step in results.steps:
        print(f"  {step.step}. [{', '.join(step.targets) or '-'}] {step.verdict}, {step.calls} calls")

    print(f"\nCalls spent: {results.task_calls} task + {results.reflection_calls} reflection "
          f"= {results.total_calls} of {plan['max_lm_calls']}" + (f" (the LM counted {spent})" if counter else ""))

    print("\nNext: keep the optimised program with best.save(\"optimised.json\"), and later load it into")
    print("a fresh program with task.program().load(\"optimised.json\"). To run this on a real model,")
    print("the one line to change is `lm = SimLM(seed=0)` in main(): make it e.g.")
    print("`lm = dspy.LM(\"openai/gpt-4o-mini\")` (with that provider's API key set).")

if __name__ == "__main__":
    main()
