"""Items, judgements, and what a task family provides."""

from __future__ import annotations

import random
import re
from dataclasses import dataclass, field
from typing import Any, Callable

import dspy

from .concepts import Concept, draw, sentences

SLIP = 0.08  # chance a habit still fires when the instructions state its rule
TRAP = 0.9  # chance a habit fires when the instructions state a wrong rule that asks for it


# --------------------------------------------------------------------------- items and families


@dataclass
class Item:
    """One task item: its inputs, its gold outputs and its latent habits."""

    key: str  # the text that identifies the item in a prompt
    inputs: dict[str, str]
    gold: dict[str, str]
    habits: dict[str, float]  # habit -> probability it fires
    facts: dict[str, str] = field(default_factory=dict)


@dataclass
class Judgement:
    score: float
    feedback: str
    error_type: str


@dataclass(frozen=True)
class Trap:
    """A wrong rule: instructions that state it make the model commit the mistake `habit`
    on every item it `applies` to (a model follows the rules it is given). The misleading
    judge states it as feedback."""

    concept: Concept
    habit: str
    applies: Callable[[Item], bool] = lambda item: True


class Family:
    """A task family: a pool of items, a program, a metric and the fallible model's answers."""

    name = ""
    concepts: dict[str, Concept] = {}
    traps: dict[str, Trap] = {}  # wrong rules, by name
    input_keys: tuple[str, ...] = ()
    sizes: tuple[int, int, int] = (24, 16, 40)  # the default train / validation / held-out sizes
    quoted_forms = False  # whether a rule may be stated inside quotes (a quoted format)

    def __init__(self) -> None:
        self.items = self.build_items(random.Random(f"simworld:{self.name}"))
        self.by_key = {norm(it.key): it for it in self.items}

    # to be provided by each family
    def build_items(self, rng: random.Random) -> list[Item]:
        raise NotImplementedError

    def program(self) -> dspy.Module:
        raise NotImplementedError

    def judge(self, item: Item, pred: Any) -> Judgement:
        raise NotImplementedError

    def answer(self, call: "TaskCall") -> dict[str, Any] | None:
        """The fallible model's outputs for a task prompt of this family, or None when the
        prompt is not one of this family's."""
        raise NotImplementedError

    def contrasts(self, text: str) -> set[str]:
        """Habits revealed by a wrong and a right output of one item both shown in `text`.

        Each item is judged on its own stretches of the text: from each place its inputs
        are shown to the place the next item's are (what follows an item's inputs is about
        that item), so an output shown for one item is not taken for another's.
        """
        hits = []
        for item in self.items:
            at = text.find(item.key)
            while at != -1:
                hits.append((at, item.key))
                at = text.find(item.key, at + 1)
        hits.sort()
        regions: dict[str, list[str]] = {}
        for i, (at, key) in enumerate(hits):
            end = hits[i + 1][0] if i + 1 < len(hits) else len(text)
            line = text.rfind("\n", 0, at) + 1  # with what introduces it on its line
            regions.setdefault(key, []).append(text[max(line, at - 40):end])
        found: set[str] = set()
        for key, parts in regions.items():
            found |= self.contrast(self.by_key[norm(key)], "\n".join(parts))
        return found

    def contrast(self, item: Item, text: str) -> set[str]:
        """Habits of `item` revealed by its outputs shown in `text` (all about `item`)."""
        return set()

    def stated(self, text: str) -> tuple[set[str], set[str]]:
        """The rules and the wrong rules (traps) that `text` states. A sentence that states a
        wrong rule does not also count as stating the right rule it contradicts, whatever
        words the two share ("leave the kind out of the query" is not "put the kind in")."""
        rules: set[str] = set()
        traps: set[str] = set()
        said = sentences(text)
        if self.quoted_forms:
            # a format is naturally stated by quoting it ("write dates as `YYYY-MM-DD`")
            said += sentences(re.sub(r"[\"“”`]|(?<!\w)'|'(?!\w)", " ", text))
        for s in said:
            here = {n for n, t in self.traps.items() if t.concept.sentence_states(s)}
            traps |= here
            masked = {self.traps[n].habit for n in here}
            rules |= {n for n, c in self.concepts.items()
                      if n not in rules and n not in masked and c.sentence_states(s)}
        return rules, traps

    def kind_of(self, error_type: str) -> str:
        """The kind of a mistake, as a judge that names nothing more would say it."""
        concept = self.concepts.get(error_type)
        return "Wrong format." if concept is not None and concept.form else "Wrong answer."

    def taught_by(self, item: Item) -> set[str]:
        """The habits a right demo of `item` teaches against: its own, and every habit of
        form (every right demo shows the right form)."""
        return set(item.habits) | {n for n, c in self.concepts.items() if c.form}

    def when_stated(self, habit: str, p: float) -> float:
        """A habit's probability when the instructions state its rule."""
        return SLIP

    def when_shown(self, habit: str, p: float, shown: int) -> float:
        """A habit's probability when `shown` right demos teach against it."""
        return p * (0.5 if shown == 1 else 1 / 3)

    def demo_ok(self, item: Item, outputs: dict[str, str]) -> bool:
        """Whether a demo's outputs for `item` are right (only a right demo teaches)."""
        shown = [k for k in item.gold if k in outputs]
        return bool(shown) and all(norm(outputs[k]) == norm(item.gold[k]) for k in shown)

    # shared helpers
    def example(self, item: Item) -> dspy.Example:
        return dspy.Example(**item.inputs, **item.gold).with_inputs(*self.input_keys)

    def mentioned_in(self, text: str) -> bool:
        """Whether `text` shows any item of this family (the feedback then is about it)."""
        low = norm(text)
        return any(norm(it.key) in low for it in self.items)

    def item_of(self, text: str) -> Item | None:
        return self.by_key.get(norm(text))

    def fires(self, call: "TaskCall", item: Item, habit: str) -> bool:
        if any(self.traps[t].habit == habit and self.traps[t].applies(item) for t in call.traps):
            return draw(call.seed, "fire", self.name, item.key, habit, call.noise) < TRAP
        p = item.habits.get(habit, 0.0)
        if p <= 0:
            return False
        shown = call.demo_habits.get(habit, 0)
        left = [p]
        if habit in call.rules:
            left.append(self.when_stated(habit, p))
        if shown:
            left.append(self.when_shown(habit, p, shown))
        return draw(call.seed, "fire", self.name, item.key, habit, call.noise) < min(left)


def norm(text: str) -> str:
    return " ".join(str(text).split()).casefold()


_SYL = ["ka", "ve", "lor", "mi", "tan", "dru", "sel", "or", "va", "ne", "bri", "sto", "zel", "qua", "rin",
        "tho", "mar", "len", "ash", "cor", "fen", "gal", "hul", "ist", "jor", "kel", "lum", "nor", "pel", "sar"]


def made_up_name(rng: random.Random, used: set[str], n: int = 2) -> str:
    while True:
        word = "".join(rng.choice(_SYL) for _ in range(n + rng.randint(0, 1))).capitalize()
        if word not in used and len(word) > 3:
            used.add(word)
            return word


_NAMED_AS_RIGHT = r"\b(?:expected|correct(?: answer)?|should be|should have been|right answer|gold|reference)\W{0,3}"


def shown_as_value(value: str, text: str) -> bool:
    """Whether `value` appears in `text` as a whole field value (not inside a sentence), or
    is named as the expected value ("expected X", "the correct answer: X")."""
    v = re.escape(value)
    pat = r"(?:^|[\"'>\n(]|:\s|=\s?)\s*" + v + r"\s*(?:$|[\"'<\n,})\]])|" + _NAMED_AS_RIGHT + v + r"\b"
    return re.search(pat, text, re.MULTILINE | re.IGNORECASE) is not None


@dataclass
class TaskCall:
    """What the fallible model sees in a task prompt."""

    seed: int
    noise: Any
    instructions: str
    inputs: dict[str, str]
    output_names: list[str]
    demos: list[tuple[dict[str, str], dict[str, str]]]
    rules: set[str] = field(default_factory=set)
    traps: set[str] = field(default_factory=set)  # wrong rules the instructions state
    demo_habits: dict[str, int] = field(default_factory=dict)
    transcript: str = ""  # the current episode: from the message carrying the inputs to the end
