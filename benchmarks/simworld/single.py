"""The "single" task: one ChainOfThought predictor answering questions about a made-up atlas."""

from __future__ import annotations

import random
from typing import Any

import dspy

from .concepts import ANSWER, BRIEF, WORDY, Concept
from .world import Family, Item, Judgement, TaskCall, Trap, made_up_name, shown_as_value


LARGEST, FORMER, LOCAL, VERBOSE = "largest_city", "former_capital", "native_name", "verbose"

SINGLE_CONCEPTS = {
    LARGEST: Concept(
        LARGEST,
        positive=(
            (r"\b(seat of (the )?government|administrative (centre|center|capital)|official capital|seat of power)\b",),
            (r"\bcapital\w*\b", r"\b(differ\w*|distinct\w*|distinguish\w*|separate\w*|tell apart)\b", r"\b(largest|larger|biggest|bigger|most populous|populous|main|major)\b"),
            (r"\bcapital\w*\b", r"\b(smaller|less populous|fewer (people|inhabitants))\b"),
        ),
        negative=(
            (r"\b(largest|larger|biggest|bigger|most populous|populous|populated|main|major|best[- ]known|famous|economic|commercial|principal|dominant)\b", r"\b(city|cities|town|metropolis|hub|centre|center|one)\b"),
            (r"\bpopulation\b", r"\bcapital\w*\b"),
        ),
        wordings=(
            "The capital is not necessarily the largest city: name the seat of government, not the biggest city.",
            "Do not confuse a country's most populous or best-known city with its capital.",
            "Answer with the official capital even when another city is larger.",
        ),
        topics=("answer",),
    ),
    FORMER: Concept(
        FORMER,
        positive=(
            (r"\b(current\w*|present|today\w*|modern|present-day|up[- ]to[- ]date|latest|existing|new|newest)\b", r"\bcapital\w*\b"),
            (r"\bcapital\w*\b", r"\b(moved|relocated|changed|transferred)\b"),
        ),
        negative=(
            (r"\b(former|previous\w*|old|older|historic\w*|past|earlier|ex-|one-time|outdated|prior)\b", r"\b(capital\w*|seat|one|name)\b"),
        ),
        wordings=(
            "Give the current capital; a country may have moved its capital, so never answer with a former one.",
            "Name today's capital, not a city that was the capital in the past.",
            "If the capital was relocated, answer with the present capital rather than the old one.",
        ),
        topics=("answer",),
    ),
    LOCAL: Concept(
        LOCAL,
        positive=(
            (r"\b(english|exonym|anglici[sz]\w*|international\w*)\b", r"\b(name\w*|spelling\w*|form|version|word|exonym)\b"),
            (r"\b(english|exonym)\b", r"\b(answer|respond|reply|give|use|write)\b"),
        ),
        negative=(
            (r"\b(local|native|endonym\w*|vernacular|indigenous|own language|native[- ]language|local[- ]language|transliterat\w*)\b",),
        ),
        wordings=(
            "Use the English name of the city, not its local or native spelling.",
            "Write the exonym used in English rather than the endonym.",
            "Avoid native-language forms of the name; answer with the English form.",
        ),
        topics=("answer",),
    ),
    VERBOSE: Concept(
        VERBOSE,
        positive=((ANSWER + "|\\b(city|name)\\b", BRIEF),),
        negative=((WORDY,),),
        wordings=(
            "Answer with the city name only, no sentence around it.",
            "Reply with just the name of the city and nothing else.",
            "Do not write a full sentence or an explanation; the answer field holds the bare name.",
        ),
        topics=("answer",),
        form=True,
    ),
}


SINGLE_TRAPS = {
    "capital_is_largest": Trap(
        Concept("capital_is_largest",
                positive=((r"\b(answer\w*|give|name|reply|respond|write|use)\b.{0,40}\b(largest|biggest|most populous) city\b",),
                          (r"\bcapital (is|means) (always |usually )?(the |its |the country's )?(largest|biggest|most populous)\b",)),
                negative=(),
                wordings=("Answer with the country's largest city.",
                          "Name the most populous city of the country.",
                          "A country's capital is always its biggest city, so give the biggest city."),
                topics=("answer",)),
        LARGEST),
}


class Single(Family):
    """Questions about the capitals of the countries of a made-up atlas, answered by one
    ChainOfThought predictor."""

    name = "single"
    concepts = SINGLE_CONCEPTS
    traps = SINGLE_TRAPS
    input_keys = ("question",)
    TEMPLATES = ("What is the capital of {}?", "Which city is the capital of {}?", "Name the capital of {}.")
    ORDER = (LARGEST, FORMER, LOCAL, VERBOSE)  # which habit shows when several fire

    def build_items(self, rng: random.Random) -> list[Item]:
        used: set[str] = set()
        items = []
        for i in range(240):
            country = made_up_name(rng, used, 3)
            capital, largest, former = made_up_name(rng, used), made_up_name(rng, used), made_up_name(rng, used)
            local = capital + rng.choice(["a", "ov", "sk", "ei", "grad", "burg"])
            r = rng.random()
            kinds = [] if r < 0.06 else rng.sample(self.ORDER, 1 if r < 0.6 else 2)
            habits = {k: round(rng.uniform(0.45, 0.9), 2) for k in kinds}
            question = rng.choice(self.TEMPLATES).format(country)
            items.append(Item(question, {"question": question}, {"answer": capital}, habits,
                              {"country": country, LARGEST: largest, FORMER: former, LOCAL: local,
                               VERBOSE: f"The capital of {country} is {capital}."}))
        return items

    def program(self) -> dspy.Module:
        return CapitalQA()

    def judge(self, item: Item, pred: Any) -> Judgement:
        gold, f = item.gold["answer"], item.facts
        got = " ".join(str(getattr(pred, "answer", "") or "").split())
        country = f["country"]
        if got.casefold().strip(" .") == gold.casefold():
            return Judgement(1.0, "Correct.", "")
        if got == f[LARGEST]:
            return Judgement(0.0, f"{got} is the largest city of {country}, but the capital is {gold}: the capital is not "
                             "necessarily the largest city.", LARGEST)
        if got == f[FORMER]:
            return Judgement(0.0, f"{got} was the capital of {country} until the government moved to {gold}; "
                             "give the current capital, not a former one.", FORMER)
        if got == f[LOCAL]:
            return Judgement(0.3, f"{got} is the local spelling; answer with the English name, {gold}.", LOCAL)
        if gold.casefold() in got.casefold():
            return Judgement(0.5, f"The answer should be the city name alone, with no sentence around it: {gold}.", VERBOSE)
        return Judgement(0.0, f"Wrong answer: the capital of {country} is {gold}.", "wrong_answer")

    def answer(self, call: "TaskCall") -> dict[str, Any] | None:
        if "question" not in call.inputs or "answer" not in call.output_names:
            return None
        item = self.item_of(call.inputs["question"])
        if item is None:
            return None
        f = item.facts
        answer = item.gold["answer"]
        for habit in self.ORDER:
            if self.fires(call, item, habit):
                answer = f[habit]
                break
        thought = f"The question asks about {f['country']}; recalling the atlas entry for it."
        return {"answer": answer, "__thought__": thought}

    def contrast(self, item: Item, text: str) -> set[str]:
        if not shown_as_value(item.gold["answer"], text):
            return set()
        return {habit for habit in self.ORDER if shown_as_value(item.facts[habit], text)}


class CapitalQA(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.generate = dspy.ChainOfThought(dspy.Signature("question -> answer", "Answer the question about the atlas."))

    def forward(self, question: str) -> dspy.Prediction:
        return self.generate(question=question)
