"""One iteration of the optimisation loop on a small DSPy program, fully offline.

A ChainOfThought program answers capital-city questions. DSPy's DummyLM plays the
language model with scripted answers, so every question gets three attempts of
mixed quality. The script scores the attempts, mines contrastive pairs, groups them
by error type, turns the groups into new instructions and demos for a copy of the
program, and picks the examples that the next iteration should work on.

Run it after ``pip install .`` with:

    python examples/optimisation_loop.py

(With an in-place build instead, put the project root on the path:
``PYTHONPATH=. python examples/optimisation_loop.py``.)
"""

import logging
import textwrap

import dspy
from dspy.utils import DummyLM

from tarvik.optimizers.core.modwright import extract_instructions, inject_demos, inject_instructions
from tarvik.optimizers.core.types import Attempt, ExampleFormatter, Score
from tarvik.optimizers.fendrel.mining import (
    group_by_error_type,
    mine_tiered_pairs,
    select_failure_focused_examples,
)

# Reading `forward` while looking for the predictor makes DSPy log a warning.
logging.getLogger("dspy").setLevel(logging.ERROR)

# Question, gold answer, and the answers the scripted LM gives on three attempts.
DATA = [
    ("What is the capital of France?", "Paris", ["Paris", "Paris", "Paris"]),
    ("What is the capital of Japan?", "Tokyo", ["Kyoto", "The capital is Tokyo.", "Tokyo"]),
    ("What is the capital of Australia?", "Canberra", ["Sydney", "", "Sydney"]),
    ("What is the capital of Canada?", "Ottawa", ["Ottawa", "Ottawa", "Ottawa"]),
    ("What is the capital of Brazil?", "Brasilia", ["Brasilia, of course.", "Brasilia", "Brasilia"]),
    ("What is the capital of Italy?", "Rome", ["Rome", "Rome", "Rome"]),
    ("What is the capital of Turkey?", "Ankara", ["Ankara is the capital.", "It is Ankara.", "Ankara is the capital."]),
    ("What is the capital of Egypt?", "Cairo", ["Cairo", "Cairo", "Cairo"]),
    ("What is the capital of Kenya?", "Nairobi", ["", "It is Nairobi.", "Nairobi"]),
    ("What is the capital of Switzerland?", "Bern", ["Zurich", "Geneva", ""]),
    ("What is the capital of Norway?", "Oslo", ["Oslo", "Oslo", "Oslo"]),
    ("What is the capital of Morocco?", "Rabat", ["Casablanca", "Rabat", "Rabat"]),
]
TRAINSET = [{"question": q, "answer": a} for q, a, _ in DATA]
SCRIPTED = [reply for _, _, replies in DATA for reply in replies]
ATTEMPTS_PER_EXAMPLE = 3


class CapitalQA(dspy.Module):
    """Answer with the name of the capital city."""

    def __init__(self):
        super().__init__()
        self.generate = dspy.ChainOfThought(dspy.Signature("question -> answer", self.__doc__))

    def forward(self, question):
        return self.generate(question=question)


def lm_answers(program, answers):
    """Scripted LM replies. ChainOfThought exposes its rationale as ``reasoning``; DSPy 3.5
    asks the LM to write it under the name ``plan``, so take the name from the signature."""
    field = program.generate.predict.signature.output_fields["reasoning"]
    key = (field.json_schema_extra or {}).get("__dspy_reasoning_fallback", "reasoning")
    return [{key: "I recall the seat of government.", "answer": a} for a in answers]


def metric(example: dict, answer: str) -> Score:
    """Exact match scores 1.0, the right city among extra words 0.6, anything else 0.0."""
    gold, got = example["answer"], (answer or "").strip()
    if not got:
        return Score(0.0, "empty", "The answer was empty: always name a city.")
    if got.rstrip(".").casefold() == gold.casefold():
        return Score(1.0)
    if gold.casefold() in got.casefold():
        return Score(0.6, "verbose", f"Give only the city name, not {got!r}.")
    return Score(0.0, "wrong_answer", f"Expected {gold}, got {got}.")


def solve(program, trainset):
    """Run the program several times per example; return (example, attempts, best_score) triples."""
    results = []
    for example in trainset:
        attempts = []
        for _ in range(ATTEMPTS_PER_EXAMPLE):
            pred = program(question=example["question"])
            attempts.append(Attempt(metric(example, pred.answer), pred.answer, str(pred.reasoning)))
        results.append((example, attempts, max(a.score.value for a in attempts)))
    return results


def make_rules(groups) -> str:
    """A toy rule extractor: one line per error type with its pair count and one feedback."""
    lines = [CapitalQA.__doc__, "", "Avoid these mistakes seen in earlier answers:"]
    for error_type, pairs in groups.items():
        lines.append(f"- {error_type} ({len(pairs)} pairs): {pairs[0].feedback}")
    return "\n".join(lines)


def show_selection(results, selected):
    solved = {id(ex): (attempts, best) for ex, attempts, best in results}
    print(f"\nKept for the next iteration: {len(selected)} of {len(results)} examples, hardest first")
    for example in selected:
        attempts, best = solved[id(example)]
        spread = max(a.score.value for a in attempts) - min(a.score.value for a in attempts)
        # An unmastered example ranks by how far its best score falls short plus how unstable it is.
        print(f"  {example['question']:38} best {best:.1f}, spread {spread:.1f} -> priority {1 - best + spread:.1f}")
    dropped = [ex["answer"] for ex, _, _ in results if id(ex) not in {id(s) for s in selected}]
    print(f"  dropped as mastered: {', '.join(dropped)}")


def flat(text: str) -> str:
    return " ".join(text.split())


def main():
    program = CapitalQA()
    with dspy.context(lm=DummyLM(lm_answers(program, SCRIPTED))):
        results = solve(program, TRAINSET)

    formatter = ExampleFormatter(input_keys=("question",))
    pairs = [p for ex, attempts, _ in results for p in mine_tiered_pairs(ex, attempts, formatter)]
    groups = group_by_error_type(pairs)
    print(f"Mined {len(pairs)} contrastive pairs from {len(results)} examples:")
    for error_type, group in groups.items():
        print(f"  {error_type}: {len(group)} pairs, e.g. {group[0].bad_output!r} -> {group[0].good_output!r}")

    show_selection(results, select_failure_focused_examples(results))

    # Improve a copy: new instructions from the rules, demos from the best attempts.
    demos = [
        dspy.Example(question=ex["question"], answer=max(attempts, key=lambda a: a.score.value).prediction)
        .with_inputs("question")
        for ex, attempts, best in results if best == 1.0
    ][:3]
    old_text, new_text = extract_instructions(program), make_rules(groups)
    improved = inject_demos(inject_instructions(program, new_text), demos)
    print("\nOld instructions:\n" + textwrap.indent(old_text, "  "))
    print("New instructions:\n" + textwrap.indent(extract_instructions(improved), "  "))

    lm = DummyLM(lm_answers(improved, ["Bern"]))
    with dspy.context(lm=lm):
        answer = improved(question="What is the capital of Switzerland?").answer
    # The adapter re-indents the instructions, so compare with whitespace collapsed.
    prompt = flat(" ".join(m["content"] for m in lm.history[-1]["messages"]))
    unchanged = extract_instructions(program) == old_text and not program.generate.predict.demos
    print(f"\nImproved program answered {answer!r} with {len(demos)} demos")
    print(f"LM prompt carries the new instructions: {'yes' if flat(new_text) in prompt else 'no'}")
    print(f"LM prompt carries the demos: {'yes' if all(d.question in prompt for d in demos) else 'no'}")
    print(f"Original program unchanged: {'yes' if unchanged else 'no'}")


if __name__ == "__main__":
    main()
