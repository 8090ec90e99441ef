"""One iteration of the optimisation loop improving a small DSPy program, fully offline.

A ChainOfThought program answers capital-city questions. Its language model is
``ExamLM`` below, an offline stand-in built on DSPy's DummyLM that behaves like a
fallible model: on each question it has habits (naming the largest city, answering
in a sentence, using the local spelling, naming a former capital) that show up on
some of its attempts. It drops a habit when the instructions it is sent carry a
rule against that kind of mistake, or when one of the demos in the prompt is a
question of the same kind. So the prompt decides the score.

The loop: solve every training example three times and score the attempts; mine
contrastive pairs; group them by error type; write a rule from each group's
feedback; inject the rules and one demo per rule into a copy of the program;
evaluate the copy; pick the examples the next iteration should work on.

Run it after ``pip install .`` with:

    python examples/optimisation_loop.py

(With an in-place build instead, put the package on the path:
``PYTHONPATH=src python examples/optimisation_loop.py``.)

ExamLM is a stand-in: offline and scripted, so the run needs no model, no key and no network,
and its figures are the script's, not a model's. To run the same loop on a real model,
change ``make_lm`` (the one place the LM is made). Each example is attempted three times with
the same prompt; with DSPy's cache on (its default), the second and third attempts come back
from the cache identical to the first, and there is nothing to contrast. Either turn the cache
off (``dspy.LM(..., cache=False)``) or keep it and give each attempt its own ``rollout_id``
with a temperature above 0 (``solve`` shows where). Neither was run here against a hosted
model.
"""

import logging
import os
import re
import textwrap
from collections import Counter

# DSPy 3.0 imports LiteLLM, which downloads a model price list on import unless told to
# use the copy it ships; this example stays offline.
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

import dspy  # noqa: E402
from dspy.utils import DummyLM  # noqa: E402

from tarvik.optimizers.core.modwright import extract_instructions, inject_demos, inject_instructions  # noqa: E402
from tarvik.optimizers.core.types import Attempt, ExampleFormatter, Score  # noqa: E402
from tarvik.optimizers.fendrel.mining import (  # noqa: E402
    group_by_error_type,
    mine_tiered_pairs,
    select_failure_focused_examples,
)

# The utilities read `forward` while looking for the predictor (they never call it);
# DSPy logs a warning for every such read.
logging.getLogger("dspy.primitives.module").setLevel(logging.ERROR)

ATTEMPTS = 3

# Country, capital, and what ExamLM answers on each of its three attempts: None for the
# capital, or (kind of mistake, the mistaken answer).
BIG, WORDY, LOCAL, FORMER = "largest_city", "verbose", "native_name", "former_capital"
DATA = [
    ("France", "Paris", [None, None, None]),
    ("Japan", "Tokyo", [(WORDY, "The capital of Japan is Tokyo."), None, None]),
    ("Australia", "Canberra", [(BIG, "Sydney"), (BIG, "Sydney"), None]),
    ("Turkey", "Ankara", [(BIG, "Istanbul"), None, (WORDY, "It is Ankara.")]),
    ("Switzerland", "Bern", [(BIG, "Zurich"), (BIG, "Zurich"), (BIG, "Zurich")]),
    ("Italy", "Rome", [(LOCAL, "Roma"), None, None]),
    ("Austria", "Vienna", [(LOCAL, "Wien"), (LOCAL, "Wien"), None]),
    ("Portugal", "Lisbon", [None, (WORDY, "Lisbon, on the Tagus."), None]),
    ("Canada", "Ottawa", [None, None, None]),
    ("Myanmar", "Naypyidaw", [(FORMER, "Yangon"), None, (FORMER, "Yangon")]),
    ("Kazakhstan", "Astana", [(FORMER, "Almaty"), (FORMER, "Almaty"), (FORMER, "Almaty")]),
    ("Egypt", "Cairo", [None, None, None]),
]
QUESTION = "What is the capital of {}?"
TRAINSET = [{"question": QUESTION.format(country), "answer": capital} for country, capital, _ in DATA]

# What the metric's feedback says about each kind of mistake. ExamLM heeds a rule when its
# instructions contain the phrase.
CUES = {BIG: "largest city", WORDY: "city name only", LOCAL: "english name", FORMER: "current capital"}


class ExamLM(DummyLM):
    """An offline LM whose answers depend on the prompt it is sent.

    DummyLM's follow-examples mode asks ``_use_example(messages)`` for the reply text (on
    DSPy 3.0 through 3.5); this LM answers there. It reads the question from the last
    message, the instructions from the system message, the demos' questions from the
    messages in between, and the output fields and their format from the prompt (DSPy 3.0
    asks for the rationale as ``reasoning``, 3.5 as ``plan``).
    """

    def __init__(self):
        super().__init__([], follow_examples=True)
        self.asked = Counter()  # attempts so far, per question

    def _use_example(self, messages):
        system, *shown, last = [" ".join(m["content"].split()) for m in messages]
        country = next(c for c, _, _ in DATA if QUESTION.format(c) in last)
        capital, habits = next((cap, h) for c, cap, h in DATA if c == country)
        habit = habits[self.asked[country] % len(habits)]
        self.asked[country] += 1

        answer, reasoning = capital, f"I recall that the capital of {country} is {capital}."
        if habit is not None:
            kind, mistake = habit
            instructions = system.split("your objective is:")[-1].casefold()
            demo_kinds = {k for c, _, h in DATA if any(QUESTION.format(c) in m for m in shown) for k, _ in filter(None, h)}
            if CUES[kind] in instructions:
                reasoning = f"The instructions warn against this: {CUES[kind]}."
            elif kind in demo_kinds:
                reasoning = "A demo shows a question of this kind."
            else:
                answer, reasoning = mistake, "That is the city I know best."

        names = re.findall(r"\d+\. `(\w+)`", system.split("Your output fields are:")[1])
        return self.format_reply(system, {name: answer if name == "answer" else reasoning for name in names})

    @staticmethod
    def format_reply(system, values):
        """The reply in the format the prompt asks for: DSPy 3.0's chat adapter marks each field
        with ``[[ ## name ## ]]``, the XML adapter DSPy 3.5 uses by default with tags."""
        if "[[ ## completed ## ]]" in system:
            return "".join(f"[[ ## {k} ## ]]\n{v}\n\n" for k, v in values.items()) + "[[ ## completed ## ]]"
        return "\n\n".join(f"<{k}>\n{v}\n</{k}>" for k, v in values.items())


def make_lm():
    """The LM one pass over the training set uses: here a fresh offline stand-in.

    For a real model, return e.g. ``dspy.LM("openai/gpt-4o-mini", cache=False)`` (any model
    name LiteLLM knows, with its key in the environment). To keep DSPy's cache instead,
    return ``dspy.LM("openai/gpt-4o-mini", temperature=1.0)`` and give each attempt a rollout
    id of its own in ``solve`` (``lm.copy(rollout_id=attempt)``), so that the attempts are
    separate requests. The metric and the rules stay as they are; a real model's mistakes
    will be other than ExamLM's.
    """
    return ExamLM()


class CapitalQA(dspy.Module):
    """Answer with the name of the capital city."""

    def __init__(self):
        super().__init__()
        self.generate = dspy.ChainOfThought(dspy.Signature("question -> answer", self.__doc__))

    def forward(self, question):
        return self.generate(question=question)


def metric(example: dict, answer: str) -> Score:
    gold, got = example["answer"], (answer or "").strip()
    country = example["question"].removeprefix("What is the capital of ").removesuffix("?")
    if got == gold:
        return Score(1.0)
    if gold in got:
        return Score(0.5, WORDY, f"Give the city name only, not a sentence like {got!r}")
    kind = next((h[0] for c, _, hs in DATA if c == country for h in hs if h and h[1] == got), None)
    if kind == LOCAL:
        return Score(0.3, LOCAL, f"{got} is the local name: give the English name, {gold}.")
    if kind == BIG:
        return Score(0.0, BIG, f"{got} is the largest city of {country}, not its capital ({gold}).")
    if kind == FORMER:
        return Score(0.0, FORMER, f"{got} was the capital of {country} before {gold}: name the current capital.")
    return Score(0.0, "wrong_answer", f"Expected {gold}, got {got!r}.")


def solve(program, trainset):
    """Each example ATTEMPTS times: (example, attempts, best_score) triples, and the mean score."""
    results = []
    lm = make_lm()
    for example in trainset:
        attempts = []
        for attempt in range(ATTEMPTS):  # with a cached real LM: dspy.context(lm=lm.copy(rollout_id=attempt))
            with dspy.context(lm=lm):
                pred = program(question=example["question"])
            attempts.append(Attempt(metric(example, pred.answer), pred.answer, str(pred.reasoning)))
        results.append((example, attempts, max(a.score.value for a in attempts)))
    mean = sum(a.score.value for _, attempts, _ in results for a in attempts) / (len(results) * ATTEMPTS)
    return results, mean


def write_rules(groups, min_examples=2):
    """One rule per error type seen at `min_examples` examples or more (a mistake seen at a
    single example is not yet a pattern): the feedback of the group's first pair."""
    rules, skipped = {}, {}
    for error_type, pairs in groups.items():
        seen_at = len({p.context for p in pairs})
        if seen_at >= min_examples:
            rules[error_type] = pairs[0].feedback
        else:
            skipped[error_type] = seen_at
    return rules, skipped


def pick_demos(results, rules):
    """For each rule, the first example that made that mistake and also got it right."""
    demos = []
    for error_type in rules:
        for example, attempts, best in results:
            if best == 1.0 and any(a.score.error_type == error_type for a in attempts):
                demos.append(dspy.Example(**example).with_inputs("question"))
                break
    return demos


def show_selection(results, selected):
    by_id = {id(ex): attempts for ex, attempts, _ in results}
    floor = max(1, int(len(results) * 0.3))
    print(f"\nKept for the next iteration: {len(selected)} of {len(results)} examples, highest priority first")
    for example in selected:
        values = [a.score.value for a in by_id[id(example)]]
        best, spread = max(values), max(values) - min(values)
        if best >= 0.9 and spread < 0.1:
            why = f"mastered; fills the floor of 30% of {len(results)} = {floor}"
            priority = 0.0
        else:
            why = "unstable" if spread else "fails every time"
            priority = 1 - best + spread  # how far the best falls short, plus how unstable it is
        print(f"  {example['question']:38} best {best:.1f}, spread {spread:.1f} -> priority {priority:.1f} ({why})")


def main():
    print("The LM in this run is ExamLM, an offline, scripted stand-in (its mistakes are written out")
    print("in DATA, and it drops one when the prompt names it): the scores below are the script's,")
    print("not a model's. For a real model, change make_lm() in this file; see its docstring.\n")
    program = CapitalQA()
    results, before = solve(program, TRAINSET)

    formatter = ExampleFormatter(input_keys=("question",))
    pairs = [p for ex, attempts, _ in results for p in mine_tiered_pairs(ex, attempts, formatter)]
    groups = group_by_error_type(pairs)
    print(f"Mined {len(pairs)} contrastive pairs from {len(results)} examples")
    print("(per example: its worst attempt against its best, then each step up between neighbours):")
    for error_type, group in groups.items():
        seen_at = len({p.context for p in group})
        at = f"{seen_at} example{'s' if seen_at > 1 else ''}"
        print(f"  {error_type}: {len(group)} pairs at {at}, e.g. {group[0].bad_output!r} -> {group[0].good_output!r}")

    rules, skipped = write_rules(groups)
    print("\nRules written from the groups' feedback:")
    for error_type, rule in rules.items():
        print(f"  - {rule}  [{error_type}]")
    for error_type, seen_at in skipped.items():
        print(f"  (no rule for {error_type}: seen at {seen_at} example only)")

    instructions = "\n".join([extract_instructions(program), "", "Rules:", *(f"- {r}" for r in rules.values())])
    demos = pick_demos(results, rules)
    improved = inject_demos(inject_instructions(program, instructions), demos)
    print("\nNew instructions:\n" + textwrap.indent(extract_instructions(improved), "  "))
    print("Demos: " + ", ".join(f"{d.question} {d.answer}" for d in demos))

    after_results, after = solve(improved, TRAINSET)
    print(f"\nScore on the {len(TRAINSET)} training examples (mean of {ATTEMPTS} attempts each):")
    print(f"  before {before:.2f}")
    print(f"  after  {after:.2f}")

    show_selection(after_results, select_failure_focused_examples(after_results))
    unchanged = extract_instructions(program) == CapitalQA.__doc__ and not program.generate.predict.demos
    print(f"\nOriginal program unchanged: {'yes' if unchanged else 'no'}")


if __name__ == "__main__":
    main()
