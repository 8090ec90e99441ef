"""The "format" task: catalogue entries whose house format depends on the kind of note.

Each kind of note (a date, a sum of money, a duration, a shelf mark, an author) has a
format of its own, and the fallible model writes each kind in a form of its habit. A stated
rule barely helps (the formats are the archive's own, and a model told them keeps slipping
back); a right demo of the same kind of note teaches it. So demos of every kind win here,
rules do not.
"""

from __future__ import annotations

import random
from typing import Any

import dspy

from .concepts import Concept
from .world import SLIP, Family, Item, Judgement, TaskCall, Trap, made_up_name, norm, shown_as_value


DATE, MONEY, DURATION, SHELF, PERSON = "date_format", "money_format", "duration_format", "shelf_format", "author_format"
_MONTHS = ("January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
           "November", "December")

FORMAT_CONCEPTS = {
    DATE: Concept(
        DATE,
        positive=((r"\bdates?\b", r"\b(year first|iso\b|yyyy|year-month-day|year, month(,| and) day|four-digit year|"
                   r"hyphen\w*|dash\w*)"),),
        negative=((r"\bdates?\b", r"\b(slash\w*|day first|dd/mm|day-month|month name\w*|spelled|written out)"),),
        wordings=("Write dates year first, as YYYY-MM-DD with hyphens.",
                  "Dates go in ISO form: the four-digit year, the month and the day, joined by hyphens.",
                  "Never write a date day first with slashes; use YYYY-MM-DD."),
        topics=("entry",),
    ),
    MONEY: Concept(
        MONEY,
        positive=((r"\b(sums?|money|monetary|amounts?|crowns?|currency|prices?)\b", r"(\bcr\b|prefix\w*|decimal|two[- ]digit pence|"
                   r"pence after|point)"),),
        negative=((r"\b(sums?|money|amounts?|crowns?)\b", r"\b(spell\w*|words|suffix\w*|name of the currency|"
                   r"currency name|crowns after)\b"),),
        wordings=("Write sums of money as CR, the crowns, a decimal point and the pence in two digits.",
                  "Amounts of money take the CR prefix and a decimal point before the two-digit pence.",
                  "Never write the word crowns after an amount; give money as CR and a decimal amount."),
        topics=("entry",),
    ),
    DURATION: Concept(
        DURATION,
        positive=((r"\b(durations?|how long|lasting|length of time|time spans?|hours and minutes)\b",
                   r"(hh:mm|colon|two[- ]digit|zero[- ]padded|clock)"),),
        negative=((r"\b(durations?|hours|minutes|lasting)\b", r"\b(letters?|h and m|abbreviat\w*|units?)\b"),),
        wordings=("Write durations as HH:MM, hours and minutes in two digits each, with a colon.",
                  "A duration is given clock-style: two-digit hours, a colon, two-digit minutes.",
                  "Do not abbreviate durations with h and m letters; use HH:MM."),
        topics=("entry",),
    ),
    SHELF: Concept(
        SHELF,
        positive=((r"\b(shelf|shelves|shelf ?marks?|locations?|rows?)\b", r"(hyphen\w*|dash\w*|three[- ]digit|zero[- ]padded|"
                   r"padded|leading zeros?)"),),
        negative=((r"\b(shelf|shelves|shelf ?marks?|rows?)\b", r"\b(run together|joined|without separator|bare number)\b"),),
        wordings=("Write a shelf mark as the shelf letter, a hyphen and the row in three digits, like B-012.",
                  "Shelf locations are the letter, a dash, then the row number padded to three digits.",
                  "Never run the shelf letter and the row together; put a hyphen between them and pad the row with "
                  "leading zeros."),
        topics=("entry",),
    ),
    PERSON: Concept(
        PERSON,
        positive=((r"\b(names?|authors?|persons?|people|writers?|surnames?)\b",
                   r"\b(surname first|family name first|last name first|capitals?|capital letters|upper[- ]?case|comma|surname, given)\b"),),
        negative=((r"\b(names?|authors?)\b", r"\b(given name first|first name first|as written|natural order)\b"),),
        wordings=("Write an author as SURNAME in capitals, a comma, then the given name.",
                  "Authors go surname first, in upper case, followed by a comma and the given name.",
                  "Do not write the author's name in its natural order; put the surname first in capital letters, "
                  "then a comma."),
        topics=("entry",),
    ),
}

FORMAT_TRAPS = {
    "dates_day_first": Trap(
        Concept("dates_day_first",
                positive=((r"\bdates?\b", r"\b(day first|slash\w*|dd/mm)"),), negative=(),
                wordings=("Write dates day first, separated by slashes, as DD/MM/YYYY.",
                          "Dates are written DD/MM/YYYY, with slashes.",
                          "Give every date day first, then the month and the year, with slashes."),
                topics=("entry",)),
        DATE, applies=lambda item: item.facts.get("kind") == DATE),
}


class Formats(Family):
    """Notes of a made-up archive turned into catalogue entries by one Predict; the entry's
    format depends on the kind of note."""

    name = "format"
    concepts = FORMAT_CONCEPTS
    traps = FORMAT_TRAPS
    input_keys = ("note",)
    quoted_forms = True
    KINDS = (DATE, MONEY, DURATION, SHELF, PERSON)

    def build_items(self, rng: random.Random) -> list[Item]:
        used: set[str] = set()
        items = []
        for i in range(240):
            kind = self.KINDS[i % len(self.KINDS)]
            source = made_up_name(rng, used)
            if kind == DATE:
                d, m, y = rng.randint(1, 28), rng.randint(1, 12), rng.randint(1700, 1950)
                note = f"The {source} ledger is dated {d} {_MONTHS[m - 1]} {y}."
                gold, wrong = f"{y}-{m:02d}-{d:02d}", f"{d:02d}/{m:02d}/{y}"
            elif kind == MONEY:
                c, p = rng.randint(1, 900), rng.randint(0, 99)
                note = f"The {source} receipt records a sum of {c} crowns and {p} pence."
                gold, wrong = f"CR {c}.{p:02d}", f"{c}.{p:02d} crowns"
            elif kind == DURATION:
                h, m = rng.randint(0, 23), rng.randint(0, 59)
                note = f"The {source} recording runs for {h} hours and {m} minutes."
                gold, wrong = f"{h:02d}:{m:02d}", f"{h}h {m}m"
            elif kind == SHELF:
                letter, row = rng.choice("ABCDEFGHKLMNPRST"), rng.randint(1, 400)
                note = f"The {source} box is kept on shelf {letter}, row {row}."
                gold, wrong = f"{letter}-{row:03d}", f"{letter}{row}"
            else:
                given, surname = made_up_name(rng, used), made_up_name(rng, used)
                note = f"The {source} letters were written by {given} {surname}."
                gold, wrong = f"{surname.upper()}, {given}", f"{given} {surname}"
            habits = {kind: round(rng.uniform(0.6, 0.95), 2)} if rng.random() < 0.9 else {}
            items.append(Item(note, {"note": note}, {"entry": gold}, habits, {"kind": kind, "wrong": wrong}))
        return items

    def program(self) -> dspy.Module:
        return CatalogueNote()

    def taught_by(self, item: Item) -> set[str]:
        return {item.facts["kind"]}  # a demo shows the format of its own kind of note only

    def when_stated(self, habit: str, p: float) -> float:
        return p * 0.85  # told the format, the model still slips back to its own

    def when_shown(self, habit: str, p: float, shown: int) -> float:
        return SLIP if shown == 1 else SLIP / 2

    def kind_of(self, error_type: str) -> str:
        return "Wrong format." if error_type in self.concepts else "Wrong answer."

    def answer(self, call: TaskCall) -> dict[str, Any] | None:
        if "entry" not in call.output_names:
            return None
        item = self.item_of(call.inputs.get("note", ""))
        if item is None:
            return None
        kind = item.facts["kind"]
        return {"entry": item.facts["wrong"] if self.fires(call, item, kind) else item.gold["entry"]}

    def judge(self, item: Item, pred: Any) -> Judgement:
        gold = item.gold["entry"]
        got = " ".join(str(getattr(pred, "entry", "") or "").split())
        if norm(got) == norm(gold):
            return Judgement(1.0, "Correct.", "")
        kind = item.facts["kind"]
        if got == item.facts["wrong"]:
            why = {DATE: "a date is written year first, as YYYY-MM-DD", MONEY: "a sum is written CR, crowns, a decimal "
                   "point and two-digit pence", DURATION: "a duration is written HH:MM, two digits each",
                   SHELF: "a shelf mark is the letter, a hyphen and the row in three digits",
                   PERSON: "an author is written surname first in capitals, a comma, then the given name"}[kind]
            return Judgement(0.0, f"Wrong format: {why}, so the entry is {gold}.", kind)
        return Judgement(0.0, f"Wrong entry: it should be {gold}.", "wrong_answer")

    def contrast(self, item: Item, text: str) -> set[str]:
        if shown_as_value(item.gold["entry"], text) and shown_as_value(item.facts["wrong"], text):
            return {item.facts["kind"]}
        return set()


class CatalogueNote(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.write = dspy.Predict(dspy.Signature("note -> entry", "Write the catalogue entry for the archivist's note."))

    def forward(self, note: str) -> dspy.Prediction:
        return self.write(note=note)
