"""The "large" task: customs declarations filed under a tariff category, with a trainset of
200 and rare kinds of goods.

Most declarations are of four common kinds, which the fallible model files right but for
the form of the label and for soft toys; the rare kinds (seeds for planting, goods made
before 1900, batteries, live animals; a few in a hundred each) each have a mistake of their
own, which only a rule or a demo of that kind cures.
"""

from __future__ import annotations

import random
from typing import Any

import dspy

from .concepts import Concept
from .world import Family, Item, Judgement, TaskCall, Trap, made_up_name, shown_as_value


SEEDS, ANTIQUE, BATTERY, ANIMAL, PLUSH, CASE = ("seeds_as_food", "antique_as_goods", "battery_as_tool",
                                                "animal_as_food", "plush_as_textile", "label_case")
_COMMON = {
    "textiles": ("bolts of linen", "woollen blankets", "cotton shirts", "silk scarves", "felt hats"),
    "food": ("sacks of barley", "jars of honey", "crates of apples", "tins of sardines", "wheels of cheese"),
    "tools": ("hand drills", "claw hammers", "wood chisels", "garden spades", "hacksaws"),
    "toys": ("wooden puzzles", "tin soldiers", "spinning tops", "board games", "kites"),
}
_RARE = {  # kind -> (category, what it is mistaken for, goods)
    SEEDS: ("agriculture", "food", ("sacks of barley seed for planting", "packets of turnip seed for sowing",
                                    "crates of tulip bulbs for planting")),
    ANTIQUE: ("heritage", None, ()),
    BATTERY: ("hazardous", "tools", ("boxes of lithium batteries", "crates of spare drill batteries",
                                     "cartons of button cells")),
    ANIMAL: ("livestock", "food", ("live goats", "live hens", "live carp in tanks")),
}
_LABELS = ("textiles", "food", "tools", "toys", "agriculture", "heritage", "hazardous", "livestock")

CUSTOMS_CONCEPTS = {
    SEEDS: Concept(
        SEEDS,
        positive=((r"\b(seeds?|bulbs?|seedlings?|planting|sowing)\b", r"\bagricultur\w*\b"),),
        negative=((r"\b(seeds?|bulbs?|planting|sowing)\b", r"\bfood\w*\b"),),
        wordings=("Seeds and bulbs for planting are agriculture, whatever plant they grow.",
                  "File goods meant for sowing or planting under agriculture.",
                  "Do not file seeds for planting as food."),
        topics=("category",),
    ),
    ANTIQUE: Concept(
        ANTIQUE,
        positive=((r"\b(antique\w*|before 1900|made before|older than|over a century|over a hundred years|old goods)\b",
                   r"\bheritage\b"),),
        negative=((r"\b(antique\w*|before 1900|made before|old goods)\b", r"\b(usual|ordinary|everyday|common|own kind|"
                   r"what they are)\b"),),
        wordings=("Goods made before 1900 are heritage, whatever kind of goods they are.",
                  "Anything over a century old goes under heritage.",
                  "Do not file antiques by what they are; goods made before 1900 are heritage."),
        topics=("category",),
    ),
    BATTERY: Concept(
        BATTERY,
        positive=((r"\b(batter\w*|cells?|lithium)\b", r"\b(hazard\w*|dangerous goods)\b"),),
        negative=((r"\b(batter\w*|cells?|lithium)\b", r"\btools?\b"),),
        wordings=("Batteries and cells are hazardous goods, even spare ones for tools.",
                  "File every kind of battery under hazardous.",
                  "Never file batteries as tools."),
        topics=("category",),
    ),
    ANIMAL: Concept(
        ANIMAL,
        positive=((r"\b(live|living|alive)\b", r"\blivestock\b"),),
        negative=((r"\b(live|living|alive)\b", r"\bfood\w*\b"),),
        wordings=("Live animals are livestock, even those raised for food.",
                  "Declarations of living animals go under livestock.",
                  "Do not file live animals as food."),
        topics=("category",),
    ),
    PLUSH: Concept(
        PLUSH,
        positive=((r"\b(soft toys?|plush\w*|stuffed|cuddly)\b", r"\btoys?\b"),),
        negative=((r"\b(soft toys?|plush\w*|stuffed|fabric|cloth)\b", r"\btextiles?\b"),),
        wordings=("Soft toys are toys even though they are made of fabric.",
                  "File plush and stuffed animals under toys.",
                  "Do not file soft toys as textiles."),
        topics=("category",),
    ),
    CASE: Concept(
        CASE,
        positive=((r"\b(categor\w*|labels?|codes?)\b", r"\b(lower[- ]?case|bare|exactly as listed|alone|plain)\b"),),
        negative=((r"\b(categor\w*|labels?)\b", r"\b(capital\w*|punctuat\w*|full stop|period|prefix\w*)\b"),),
        wordings=("Write the category in lower case, exactly as listed, with nothing around it.",
                  "The category is the bare lower-case label.",
                  "Never capitalise the category or add punctuation to it."),
        topics=("category",),
        form=True,
    ),
}

CUSTOMS_TRAPS = {
    "seeds_are_food": Trap(
        Concept("seeds_are_food", positive=((r"\b(seeds?|bulbs?)\b", r"\bfood\w*\b"),), negative=(),
                wordings=("Seeds and bulbs are foodstuffs: file them as food.",
                          "File seed and bulb declarations under food.",
                          "Seeds count as food for the tariff."),
                topics=("category",)),
        SEEDS, applies=lambda item: item.facts["kind"] == SEEDS),
}


class Customs(Family):
    """Customs declarations of a made-up port, filed under one of eight tariff categories by
    one ChainOfThought predictor."""

    name = "large"
    concepts = CUSTOMS_CONCEPTS
    traps = CUSTOMS_TRAPS
    input_keys = ("declaration",)
    sizes = (200, 16, 40)

    def build_items(self, rng: random.Random) -> list[Item]:
        used: set[str] = set()
        items = []
        for i in range(300):
            ref, port = rng.randint(10000, 99999), made_up_name(rng, used)
            r = rng.random()
            n = rng.randint(2, 90)
            year = rng.randint(1950, 2024)
            if r < 0.035 * 4:
                kind = (SEEDS, ANTIQUE, BATTERY, ANIMAL)[int(r / 0.035)]
                if kind == ANTIQUE:
                    common = rng.choice(("textiles", "tools", "toys"))
                    goods, year = rng.choice(_COMMON[common]), rng.randint(1700, 1899)
                    category, wrong = "heritage", common
                else:
                    category, wrong, choices = _RARE[kind]
                    goods = rng.choice(choices)
            elif r < 0.25:
                kind, goods, category, wrong = PLUSH, rng.choice(("plush bears", "stuffed rabbits", "rag dolls")), "toys", "textiles"
            else:
                kind = "common"
                category = rng.choice(sorted(_COMMON))
                goods, wrong = rng.choice(_COMMON[category]), None
            declaration = f"Declaration {ref}: {n} {goods} made in {year}, shipped from {port}."
            habits: dict[str, float] = {}
            if kind != "common" and rng.random() < 0.9:
                habits[kind] = round(rng.uniform(0.7, 0.95), 2)
            if rng.random() < 0.3:
                habits[CASE] = round(rng.uniform(0.3, 0.6), 2)
            items.append(Item(declaration, {"declaration": declaration}, {"category": category}, habits,
                              {"kind": kind, "wrong": wrong or ""}))
        return items

    def program(self) -> dspy.Module:
        return FileDeclaration()

    def kind_of(self, error_type: str) -> str:
        return "Wrong format." if error_type == CASE else "Wrong label."

    def answer(self, call: TaskCall) -> dict[str, Any] | None:
        if "category" not in call.output_names:
            return None
        item = self.item_of(call.inputs.get("declaration", ""))
        if item is None:
            return None
        kind, cat = item.facts["kind"], item.gold["category"]
        if kind != "common" and self.fires(call, item, kind):
            cat = item.facts["wrong"]
        if self.fires(call, item, CASE):
            cat = cat.capitalize() + "."
        return {"category": cat, "__thought__": "Reading what the goods are and where they belong in the tariff."}

    def judge(self, item: Item, pred: Any) -> Judgement:
        got = " ".join(str(getattr(pred, "category", "") or "").split())
        gold, kind = item.gold["category"], item.facts["kind"]
        if got == gold:
            return Judgement(1.0, "Correct.", "")
        bare = got.casefold().strip(" .")
        if bare == gold:
            return Judgement(0.5, f"The category must be the bare lower-case label {gold!r}, without capitals or "
                             "punctuation.", CASE)
        why = {SEEDS: "seeds and bulbs for planting are agriculture, not food",
               ANTIQUE: "goods made before 1900 are heritage, whatever kind of goods they are",
               BATTERY: "batteries are hazardous goods, not tools",
               ANIMAL: "live animals are livestock, not food",
               PLUSH: "soft toys are toys, not textiles, even though they are made of fabric"}
        if kind in why and bare == item.facts["wrong"]:
            return Judgement(0.0, f"Wrong category: {why[kind]}; this declaration is {gold}.", kind)
        return Judgement(0.0, f"Wrong category: this declaration is {gold}.", "wrong_category")

    def contrast(self, item: Item, text: str) -> set[str]:
        text = text.replace(", ".join(_LABELS), " ")  # the list of labels shows no output
        found = set()
        gold, kind = item.gold["category"], item.facts["kind"]
        if kind != "common" and shown_as_value(gold, text) and shown_as_value(item.facts["wrong"], text):
            found.add(kind)
        if shown_as_value(gold, text) and shown_as_value(gold.capitalize() + ".", text):
            found.add(CASE)
        return found


class FileDeclaration(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.file = dspy.ChainOfThought(dspy.Signature(
            "declaration -> category",
            "File the customs declaration under one of the categories " + ", ".join(_LABELS) + "."))

    def forward(self, declaration: str) -> dspy.Prediction:
        return self.file(declaration=declaration)
