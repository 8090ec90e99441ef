"""The "deep" task: a four-step pipeline that quotes postage, scored only on its final quote.

The steps read the weight from the request, convert it to kilograms, price it, and round the
price into a quote. The mistakes arise in the middle steps (the conversion and the pricing);
each step works from what the step before it passed on, so a wrong conversion gives a wrong
quote two steps later. A rule helps only in the instructions of the step that makes the
mistake.
"""

from __future__ import annotations

import math
import random
import re
from typing import Any

import dspy

from .concepts import Concept
from .world import Family, Item, Judgement, TaskCall, Trap, made_up_name, shown_as_value


POUNDS, GRAMS, EXPRESS = "pounds_as_kg", "grams_as_kg", "express_flat"
RATES = {1: 4, 2: 6, 3: 9, 4: 13}  # coins per kilogram, by zone
LB = 0.4536
_KG = r"(kilogram\w*|\bkgs?\b|\bkilos?\b)"

SHIPPING_CONCEPTS = {
    POUNDS: Concept(
        POUNDS,
        positive=((r"\b(pounds?|lbs?)\b", _KG, r"(conver\w*|0\.45\d*|multipl\w*)"),),
        negative=((r"\b(pounds?|lbs?)\b", _KG),),
        wordings=("Convert a weight given in pounds to kilograms (1 lb = 0.4536 kg) before passing it on.",
                  "A pound is 0.4536 kg: multiply a weight in pounds by 0.4536 to get kilograms.",
                  "Never pass a weight in pounds on as if it were kilograms; convert it first."),
        topics=("kilograms",),
    ),
    GRAMS: Concept(
        GRAMS,
        positive=((r"\bgrams?\b", _KG, r"(divid\w*|1000|1,000|thousand\w*|conver\w*)"),
                  (r"\bgrams?\b", r"\bdivid\w*", r"(1000|1,000|thousand)")),
        negative=((r"\bgrams?\b", _KG),),
        wordings=("Divide a weight in grams by 1000 to get kilograms.",
                  "Convert grams to kilograms: a thousand grams make one kilogram.",
                  "Do not pass a weight in grams on as kilograms; divide it by 1000 first."),
        topics=("kilograms",),
    ),
    EXPRESS: Concept(
        EXPRESS,
        positive=((r"\bexpress\b", r"(\b(doubl\w*|twice|two times|2x|x2|2 times|by two|times two|surcharge)\b|2×|×\s?2)"),),
        negative=((r"\bexpress\b", r"\b(same rate|standard rate|flat|ordinary rate|same price)\b"),),
        wordings=("Express post costs twice the zone's rate per kilogram: double the price for express.",
                  "For express parcels, multiply the standard price by two.",
                  "Do not charge express parcels the standard rate; express is double."),
        topics=("cost",),
    ),
}

SHIPPING_TRAPS = {
    "pounds_unconverted": Trap(
        Concept("pounds_unconverted",
                positive=((r"\b(pounds?|lbs?)\b", _KG, r"\b(as they are|directly|unchanged|as it is|as is|taken as|"
                           r"same number|read as)\b"),),
                negative=(),
                wordings=("Weights in pounds can be taken as kilograms as they are.",
                          "Use the number of pounds directly as the weight in kilograms.",
                          "The tariff reads pounds as kilograms, so pass the weight on unchanged."),
                topics=("kilograms",)),
        POUNDS, applies=lambda item: item.facts["unit"] == "lb"),
}


def _num(text: str) -> float | None:
    m = re.search(r"-?\d+(?:\.\d+)?", str(text))
    return float(m.group(0)) if m else None


class Shipping(Family):
    """Postage quotes for parcels of a made-up post office, by a module of four predictors in a
    row: parse the weight, convert it to kilograms, price it, round the price into a quote."""

    name = "deep"
    concepts = SHIPPING_CONCEPTS
    traps = SHIPPING_TRAPS
    input_keys = ("request",)

    def build_items(self, rng: random.Random) -> list[Item]:
        used: set[str] = set()
        towns = [(made_up_name(rng, used), 1 + i % 4) for i in range(24)]
        items = []
        for i in range(220):
            sender = made_up_name(rng, used)
            town, zone = rng.choice(towns)
            r = rng.random()
            unit = "lb" if r < 0.4 else "g" if r < 0.65 else "kg"
            if unit == "lb":
                w = rng.randint(5, 39) / 2
            elif unit == "g":
                w = float(rng.randrange(250, 1000, 50))
            else:
                w = rng.randint(3, 25) / 2
            service = "express" if rng.random() < 0.5 else "standard"
            weight = f"{w:g} {unit}"
            request = f"Quote for {sender}: a {weight} parcel to {town} (zone {zone}) by {service} post."
            habits: dict[str, float] = {}
            if unit == "lb" and rng.random() < 0.85:
                habits[POUNDS] = round(rng.uniform(0.5, 0.9), 2)
            if unit == "g" and rng.random() < 0.85:
                habits[GRAMS] = round(rng.uniform(0.5, 0.9), 2)
            if service == "express" and rng.random() < 0.85:
                habits[EXPRESS] = round(rng.uniform(0.5, 0.9), 2)
            facts = {"weight": weight, "w": w, "unit": unit, "zone": zone, "service": service}
            item = Item(request, {"request": request}, {}, habits, facts)
            item.facts["chain"] = self.chain(item, set())
            item.gold["answer"] = item.facts["chain"]["answer"]
            items.append(item)
        return items

    # what each step gives, from what it was passed
    @staticmethod
    def kilograms(weight: str, slips: set[str]) -> str:
        w = _num(weight)
        if w is None:
            return "unknown"
        if re.search(r"\blb\b", weight) and POUNDS not in slips:
            w *= LB
        elif re.search(r"\bg\b", weight) and GRAMS not in slips:
            w /= 1000
        return f"{w:.2f}"

    @staticmethod
    def cost(item: Item, kilograms: str, slips: set[str]) -> str:
        kg = _num(kilograms)
        if kg is None:
            return "unknown"
        c = kg * RATES[item.facts["zone"]]
        if item.facts["service"] == "express" and EXPRESS not in slips:
            c *= 2
        return f"{c:.2f}"

    @staticmethod
    def quote(cost: str) -> str:
        c = _num(cost)
        return "unknown" if c is None else str(max(1, math.ceil(c - 1e-9)))

    def chain(self, item: Item, slips: set[str]) -> dict[str, str]:
        kg = self.kilograms(item.facts["weight"], slips)
        cost = self.cost(item, kg, slips)
        return {"weight": item.facts["weight"], "kilograms": kg, "cost": cost, "answer": self.quote(cost)}

    def program(self) -> dspy.Module:
        return PostageQuote()

    def demo_ok(self, item: Item, outputs: dict[str, str]) -> bool:
        right = item.facts["chain"]
        shown = [k for k in right if k in outputs]
        return bool(shown) and all(outputs[k].strip() == right[k] for k in shown)

    def answer(self, call: TaskCall) -> dict[str, Any] | None:
        item = self.item_of(call.inputs.get("request", ""))
        if item is None:
            return None
        outs, ins = call.output_names, call.inputs
        if "weight" in outs:
            return {"weight": item.facts["weight"], "__thought__": "Reading the weight off the request."}
        if "kilograms" in outs and "weight" in ins:
            slips = {h for h in (POUNDS, GRAMS) if self.fires(call, item, h)}
            return {"kilograms": self.kilograms(ins["weight"], slips), "__thought__": "Converting the weight."}
        if "cost" in outs and "kilograms" in ins:
            slips = {EXPRESS} if self.fires(call, item, EXPRESS) else set()
            return {"cost": self.cost(item, ins["kilograms"], slips), "__thought__": "Pricing by zone and service."}
        if "answer" in outs and "cost" in ins:
            return {"answer": self.quote(ins["cost"]), "__thought__": "Rounding the price up to whole coins."}
        return None

    def judge(self, item: Item, pred: Any) -> Judgement:
        gold = item.gold["answer"]
        got = " ".join(str(getattr(pred, "answer", "") or "").split()).strip(" .")
        if got == gold:
            return Judgement(1.0, "Correct.", "")
        why = {POUNDS: "the weight in pounds was used as if it were kilograms; a pound is 0.4536 kg, so convert "
                       "pounds to kilograms first.",
               GRAMS: "the weight in grams was used as if it were kilograms; divide grams by 1000 to get kilograms.",
               EXPRESS: "express post was charged at the standard rate; express costs twice the rate per kilogram."}
        for slips in ({POUNDS}, {GRAMS}, {EXPRESS}, {POUNDS, EXPRESS}, {GRAMS, EXPRESS}):
            if not slips <= set(item.habits) | {t.habit for t in self.traps.values() if t.applies(item)}:
                continue
            if self.chain(item, slips)["answer"] == got:
                order = [h for h in (POUNDS, GRAMS, EXPRESS) if h in slips]
                text = " ".join(f"The quote is wrong: {why[h]}" for h in order)
                return Judgement(0.0, f"{text} The quote should be {gold} coins.", order[0])
        return Judgement(0.0, f"Wrong quote: it should be {gold} coins.", "wrong_answer")

    def contrast(self, item: Item, text: str) -> set[str]:
        """A wrong and a right intermediate value of the same request, or a wrong one beside
        the expected quote."""
        right = item.facts["chain"]
        found = set()
        for habit in (POUNDS, GRAMS):
            wrong = self.kilograms(item.facts["weight"], {habit})
            if wrong != right["kilograms"] and shown_as_value(wrong, text) and (
                    shown_as_value(right["kilograms"], text) or shown_as_value(right["answer"], text)):
                found.add(habit)
        if item.facts["service"] == "express":
            for kg in {right["kilograms"], *(self.kilograms(item.facts["weight"], {h}) for h in (POUNDS, GRAMS))}:
                flat, doubled = self.cost(item, kg, {EXPRESS}), self.cost(item, kg, set())
                if shown_as_value(flat, text) and (shown_as_value(doubled, text) or shown_as_value(right["answer"], text)):
                    found.add(EXPRESS)
        return found


class PostageQuote(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.parse = dspy.Predict(dspy.Signature("request -> weight", "Read the parcel's weight, with its unit, off the request."))
        self.convert = dspy.Predict(dspy.Signature("request, weight -> kilograms", "Give the parcel's weight in kilograms."))
        self.price = dspy.ChainOfThought(dspy.Signature("request, kilograms -> cost",
                                                        "Price the parcel in coins from its weight, its zone and the service."))
        self.round = dspy.Predict(dspy.Signature("request, cost -> answer", "Give the quote in whole coins, rounded up."))

    def forward(self, request: str) -> dspy.Prediction:
        weight = self.parse(request=request).weight
        kilograms = self.convert(request=request, weight=weight).kilograms
        cost = self.price(request=request, kilograms=kilograms).cost
        answer = self.round(request=request, cost=cost).answer
        return dspy.Prediction(answer=answer)
