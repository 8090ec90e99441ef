"""The "modules" task: predictors in a dict and in a nested module, cataloguing museum objects.

Two predictors in a dict read the material and the era off an object's description; a
nested module writes the object's label code from what they read, so a wrong material or
era makes a wrong label too.
"""

from __future__ import annotations

import random
from typing import Any

import dspy

from .concepts import Concept
from .world import Family, Item, Judgement, TaskCall, Trap, made_up_name, norm, shown_as_value


PLATED, STYLE, LABEL = "plating_as_material", "style_as_era", "label_code"
_BASES = ("brass", "copper", "iron", "pewter", "bronze", "tin")
_PLATINGS = ("silver", "gold", "nickel", "chrome")
_OBJECTS = ("candlestick", "teapot", "mirror frame", "clock case", "ewer", "salver", "inkstand", "lamp")
_ERA = r"\b(eras?|century|centuries|periods?|dates?|dating|dated)\b"


def _ordinal(n: int) -> str:
    return f"{n}{'th' if 10 <= n % 100 <= 20 else {1: 'st', 2: 'nd', 3: 'rd'}.get(n % 10, 'th')}"


CATALOGUE_CONCEPTS = {
    PLATED: Concept(
        PLATED,
        positive=((r"\b(base metal|underlying|core metal|beneath|underneath|under the plating|inner metal|body|made of|substrate)\b", r"\b(metals?|materials?)\b"),),
        negative=((r"\b(plat\w*|coat\w*|finish\w*|surface|gild\w*|layer)\b", r"\b(metals?|materials?)\b"),),
        wordings=("Name the base metal the object is made of, not the metal it is plated with.",
                  "A plated object's material is its underlying metal; the plating is only a surface layer.",
                  "Record the core metal of the object rather than its plating."),
        topics=("material",),
    ),
    STYLE: Concept(
        STYLE,
        positive=((r"\b((when|year|date) (it|the object|the piece|the item|they) (was|were) (made|produced|created|crafted)|"
                   r"year (it was )?made|(date|year) of (making|manufacture|production)|"
                   r"(manufactur\w*|production|making) (year|date))\b", _ERA),),
        negative=((r"\b(styles?|styled|imitat\w*|revival|manner|fashion)\b", _ERA),),
        wordings=("Give the century in which the object was made, not the century whose style it imitates.",
                  "Date an object by when it was made, never by the period of its style.",
                  "The era is the century of the year of making; a revival style does not change it."),
        topics=("era",),
    ),
    LABEL: Concept(
        LABEL,
        positive=((r"\b(labels?|codes?)\b", r"(\bc\d+|\bc<|\bc\{|\bc and the century|capital\w*|upper[- ]?case|hyphen\w*|century number)"),),
        negative=((r"\b(labels?|codes?)\b", r"\b(sentences?|prose|spelled out|words|description)\b"),),
        wordings=("Write the label as a code: C, the century number, a hyphen and the material in capitals, like "
                  "C19-BRASS.",
                  "The label is the code C plus the century number, then a hyphen and the upper-case material.",
                  "Never write the label as words; give the code, such as C18-PEWTER."),
        topics=("label",),
        form=True,
    ),
}

CATALOGUE_TRAPS = {
    "era_by_style": Trap(
        Concept("era_by_style",
                positive=((r"\b(date|dating|eras?)\b", r"\b(style|styles|styled|manner)\b"),), negative=(),
                wordings=("Date each object by the period its style belongs to.",
                          "The era is the century whose style the object shows.",
                          "Give the century of the object's style as its era."),
                topics=("era",)),
        STYLE, applies=lambda item: bool(item.facts["style"])),
}


class Catalogue(Family):
    """Museum objects of a made-up collection, catalogued by a module whose predictors sit
    in a dict (material, era) and in a nested module (the label)."""

    name = "modules"
    concepts = CATALOGUE_CONCEPTS
    traps = CATALOGUE_TRAPS
    input_keys = ("description",)

    def build_items(self, rng: random.Random) -> list[Item]:
        used: set[str] = set()
        items = []
        for i in range(220):
            collection = made_up_name(rng, used)
            base, obj = rng.choice(_BASES), rng.choice(_OBJECTS)
            plating = rng.choice(_PLATINGS) if rng.random() < 0.5 else ""
            year = rng.randint(1520, 1930)
            century = year // 100 + 1
            style = century - rng.randint(1, 3) if rng.random() < 0.5 else 0
            made = f"{plating}-plated {base}" if plating else base
            description = (f"A {made} {obj} from the {collection} collection, made in {year}"
                           + (f" in the style of the {_ordinal(style)} century." if style else "."))
            habits: dict[str, float] = {}
            if plating and rng.random() < 0.85:
                habits[PLATED] = round(rng.uniform(0.5, 0.9), 2)
            if style and rng.random() < 0.85:
                habits[STYLE] = round(rng.uniform(0.5, 0.9), 2)
            if rng.random() < 0.6:
                habits[LABEL] = round(rng.uniform(0.4, 0.8), 2)
            era = f"{_ordinal(century)} century"
            gold = {"material": base, "era": era, "label": self.label(base, era)}
            items.append(Item(description, {"description": description}, gold, habits,
                              {"plating": plating, "style": f"{_ordinal(style)} century" if style else "",
                               "wordy": f"{base.capitalize()}, {era}"}))
        return items

    @staticmethod
    def label(material: str, era: str, wordy: bool = False) -> str:
        digits = "".join(ch for ch in era.split()[0] if ch.isdigit()) if era.split() else ""
        if wordy:
            return f"{material.strip().capitalize()}, {era.strip()}"
        return f"C{digits}-{material.strip().upper()}"

    def program(self) -> dspy.Module:
        return CatalogueEntry()

    def kind_of(self, error_type: str) -> str:
        return {PLATED: "Wrong material.", STYLE: "Wrong era.", LABEL: "Wrong format."}.get(error_type, "Wrong label.")

    def answer(self, call: TaskCall) -> dict[str, Any] | None:
        item = self.item_of(call.inputs.get("description", ""))
        if item is None:
            return None
        outs, ins = call.output_names, call.inputs
        if "material" in outs:
            wrong = item.facts["plating"] and self.fires(call, item, PLATED)
            return {"material": item.facts["plating"] if wrong else item.gold["material"]}
        if "era" in outs:
            wrong = item.facts["style"] and self.fires(call, item, STYLE)
            return {"era": item.facts["style"] if wrong else item.gold["era"]}
        if "label" in outs and "material" in ins and "era" in ins:
            return {"label": self.label(ins["material"], ins["era"], self.fires(call, item, LABEL)),
                    "__thought__": "Composing the label from the material and the era."}
        return None

    def judge(self, item: Item, pred: Any) -> Judgement:
        got = {k: " ".join(str(getattr(pred, k, "") or "").split()) for k in ("material", "era", "label")}
        notes: list[tuple[str, str]] = []
        gold = item.gold
        if norm(got["material"]) != gold["material"]:
            if item.facts["plating"] and norm(got["material"]) == item.facts["plating"]:
                notes.append((f"The material is the base metal, {gold['material']}: {item.facts['plating']} is only the "
                              "plating, a surface layer, so name the metal the object is made of.", PLATED))
            else:
                notes.append((f"Wrong material: the object is {gold['material']}.", "wrong_material"))
        if norm(got["era"]) != norm(gold["era"]):
            if item.facts["style"] and norm(got["era"]) == norm(item.facts["style"]):
                notes.append((f"The era is when the object was made ({gold['era']}); the {item.facts['style']} is only "
                              "the period its style imitates.", STYLE))
            else:
                notes.append((f"Wrong era: the object was made in the {gold['era']}.", "wrong_era"))
        if got["label"] != gold["label"]:
            if got["label"] == self.label(got["material"], got["era"], True):
                notes.append((f"The label must be a code, C, the century number, a hyphen and the material in capitals: "
                              f"{gold['label']}.", LABEL))
            elif not notes:
                notes.append((f"Wrong label: it should be {gold['label']}.", "wrong_label"))
        if not notes:
            return Judgement(1.0, "Correct.", "")
        wrong = sum(norm(got[k]) != norm(gold[k]) for k in gold)
        return Judgement(round(1 - wrong / 3, 2), " ".join(n[0] for n in notes), notes[0][1])

    def contrast(self, item: Item, text: str) -> set[str]:
        found = set()
        gold = item.gold
        if item.facts["plating"] and shown_as_value(gold["material"], text) and shown_as_value(item.facts["plating"], text):
            found.add(PLATED)
        if item.facts["style"] and shown_as_value(gold["era"], text) and shown_as_value(item.facts["style"], text):
            found.add(STYLE)
        if shown_as_value(gold["label"], text) and shown_as_value(item.facts["wordy"], text):
            found.add(LABEL)
        return found


class LabelWriter(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.write = dspy.ChainOfThought(dspy.Signature("description, material, era -> label",
                                                        "Write the object's catalogue label."))

    def forward(self, description: str, material: str, era: str) -> dspy.Prediction:
        return self.write(description=description, material=material, era=era)


class CatalogueEntry(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.read = {"material": dspy.Predict(dspy.Signature("description -> material", "Name the object's material.")),
                     "era": dspy.Predict(dspy.Signature("description -> era", "Give the century the object dates from."))}
        self.labels = LabelWriter()

    def forward(self, description: str) -> dspy.Prediction:
        material = self.read["material"](description=description).material
        era = self.read["era"](description=description).era
        label = self.labels(description=description, material=material, era=era).label
        return dspy.Prediction(material=material, era=era, label=label)
