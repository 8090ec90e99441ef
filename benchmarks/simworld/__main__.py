"""Calibration of the simulated world: per task and seed, the held-out score of the
unoptimised program, of the program whose instructions state every rule, and of the
program with BootstrapFewShot's demos (four, from the training split).

    python benchmarks/simworld [--seeds 3] [--adapter chat|json|xml]
"""

import argparse
import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import dspy  # noqa: E402

from simworld import TASKS, SimLM, make_task  # noqa: E402


def score(task, program):
    evaluate = dspy.Evaluate(devset=task.test, metric=task.poor_metric, num_threads=8, display_progress=False)
    result = evaluate(program)
    return float(getattr(result, "score", result))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--adapter", choices=("chat", "json", "xml"), default=None)
    args = parser.parse_args()
    logging.getLogger("dspy").setLevel(logging.ERROR)
    adapters = {"chat": dspy.ChatAdapter, "json": dspy.JSONAdapter, "xml": getattr(dspy, "XMLAdapter", None)}
    settings = {"adapter": adapters[args.adapter]()} if args.adapter else {}
    print(f"DSPy {dspy.__version__}; held-out score (%) on the test split, seeds 0..{args.seeds - 1}")
    print(f"{'task':10} {'seed':>4} {'baseline':>9} {'rules':>6} {'demos':>6} {'calls':>6}")
    for name in TASKS:
        for seed in range(args.seeds):
            task, lm = make_task(name, seed), SimLM(seed)
            with dspy.context(lm=lm, **settings):
                base = score(task, task.program())
                ruled = task.program()
                for _, predictor in ruled.named_predictors():
                    predictor.signature = predictor.signature.with_instructions(
                        predictor.signature.instructions + "\n" + "\n".join(task.rules()))
                rules = score(task, ruled)
                teleprompter = dspy.BootstrapFewShot(metric=task.poor_metric, max_bootstrapped_demos=4, max_labeled_demos=0)
                demos = score(task, teleprompter.compile(task.program(), trainset=task.train))
            print(f"{name:10} {seed:>4} {base:>9.1f} {rules:>6.1f} {demos:>6.1f} {lm.counter.calls:>6}")


if __name__ == "__main__":
    main()
