"""The "list" task: a module holding a list of two predictors that triage support tickets."""

from __future__ import annotations

import random
from typing import Any

import dspy

from .concepts import Concept
from .world import Family, Item, Judgement, TaskCall, Trap, shown_as_value


REFUND, LABEL, OUTAGE, TONE = "refund_as_account", "label_format", "outage_underrated", "tone_overrated"

LIST_CONCEPTS = {
    REFUND: Concept(
        REFUND,
        positive=(
            (r"\b(refund\w*|charg\w*|invoic\w*|payment\w*|money|overcharg\w*|billed)\b", r"\bbilling\b"),
        ),
        negative=(
            (r"\b(refund\w*|charg\w*|invoic\w*|payment\w*|money)\b", r"\baccount\b"),
        ),
        wordings=(
            "Refunds, charges and invoices are billing matters, even when the customer mentions their account.",
            "Classify any ticket about money taken or owed (refund, double charge, invoice) as billing.",
            "Do not file payment or refund problems under account.",
        ),
        topics=("category",),
    ),
    LABEL: Concept(
        LABEL,
        positive=(
            (r"\b(labels?|categor\w*|class\w*)\b", r"\b(lower[- ]?case|exact\w*|verbatim|one of|only|alone|bare|just|single word)\b"),
        ),
        negative=(
            (r"\b(labels?|categor\w*)\b", r"\b(prefix\w*|capital\w*|upper[- ]?case|punctuat\w*|period|full stop|extra|decorat\w*|sentence\w*)\b"),
        ),
        wordings=(
            "Answer with one of the category labels exactly as listed, in lower case, with nothing around it.",
            "The category field holds the bare lowercase label only.",
            "Never add a prefix, capital letters or punctuation to the category label.",
        ),
        topics=("category",),
        form=True,
    ),
    OUTAGE: Concept(
        OUTAGE,
        positive=(
            (r"\b(outage\w*|down|cannot work|can't work|unable to work|blocked|stops? \w+ work\w*|whole team|everyone)\b", r"\burgent\w*\b"),
            (r"\b(outage\w*|down)\b", r"\b(highest|top|maximum|critical)\b", r"\bpriorit\w*\b"),
        ),
        negative=(
            (r"\b(outage\w*|down|blocked|cannot work|can't work|whole team)\b", r"\b(normal|low|routine|ordinary|medium|underrat\w*|downplay\w*)\b"),
        ),
        wordings=(
            "An outage that stops the customer or their team from working is always urgent.",
            "Give the highest priority (urgent) to any report of a service being down.",
            "Never rate a blocking outage as normal or low.",
        ),
        topics=("priority",),
    ),
    TONE: Concept(
        TONE,
        positive=(
            (r"\b(impact|severity|consequence\w*|effect|substance|actual problem|what is at stake|how serious)\b", r"\b(tone|anger|angry|emotion\w*|upset|rude|polite\w*|exclamation\w*|capital letters|wording|frustrat\w*|mood)\b"),
        ),
        negative=(
            (r"\b(tone|anger|angry|emotion\w*|upset|rude|exclamation\w*|frustrat\w*|shouting|caps)\b", r"\b(priorit\w*|urgen\w*|rate|rating|escalat\w*)\b"),
        ),
        wordings=(
            "Judge priority by the impact of the problem, not by how angry the customer sounds.",
            "An upset or rude tone alone does not make a ticket urgent.",
            "Rate severity from the substance of the ticket and ignore exclamation marks or emotional wording.",
        ),
        topics=("priority",),
    ),
}


LIST_TRAPS = {
    "account_mentioned": Trap(
        Concept("account_mentioned",
                positive=((r"\b(mention\w*|talks? about|refers? to|speaks? of)\b", r"\baccount\b",
                           r"\b(belongs? to account|under account|category is account|is an account|as account)\b"),),
                negative=(),
                wordings=("Any ticket that mentions the account belongs to account.",
                          "File tickets that talk about the customer's account under account.",
                          "When a ticket mentions the account, its category is account."),
                topics=("category",)),
        REFUND, applies=lambda item: "account" in item.key and item.gold["category"] != "account"),
}


class Triage(Family):
    """Support tickets of a made-up shop, triaged by a module holding a list of two
    predictors: the first picks the category, the second the priority."""

    name = "list"
    concepts = LIST_CONCEPTS
    traps = LIST_TRAPS
    input_keys = ("ticket",)
    PRODUCTS = ("Lumio", "Kestrel", "Quanta", "Harbor", "Nimbus", "Velo", "Orbit", "Tessel")
    TEMPLATES = {
        "billing": [("I was charged twice for order {n} on my account.", "high", True),
                    ("Please refund my last payment for {p}; I cancelled it from my account.", "normal", True),
                    ("My invoice {n} shows the wrong amount.", "normal", True),
                    ("Can I pay my {p} subscription yearly instead of monthly?", "low", False)],
        "technical": [("The {p} app crashes when I open the settings page.", "normal", False),
                      ("{p} is down for our whole team; nobody can work since this morning.", "urgent", False),
                      ("Error {n} appears when I export a report from {p}.", "normal", False),
                      ("The service is down: every user gets a blank page in {p}.", "urgent", False)],
        "account": [("How do I change the email address on my account?", "low", False),
                    ("Please delete my account and all my data.", "normal", False),
                    ("I forgot my password and the reset mail never comes.", "high", False)],
        "shipping": [("My parcel {n} has not arrived after three weeks.", "high", False),
                     ("The {p} package arrived damaged.", "high", False),
                     ("Can I change the delivery address for order {n}?", "low", False)],
    }
    ANGRY = ("This is ridiculous!!! ", "I am furious. ", "Unacceptable!! ")
    LABELS = ("billing", "technical", "account", "shipping")

    def build_items(self, rng: random.Random) -> list[Item]:
        items: list[Item] = []
        seen: set[str] = set()
        while len(items) < 220:
            category = rng.choice(self.LABELS)
            text, priority, money = rng.choice(self.TEMPLATES[category])
            angry = rng.random() < 0.55
            ticket = (rng.choice(self.ANGRY) if angry else "") + text.format(n=rng.randint(1000, 99999), p=rng.choice(self.PRODUCTS))
            if ticket in seen:
                continue
            seen.add(ticket)
            outage = priority == "urgent"
            habits: dict[str, float] = {}
            if money and rng.random() < 0.85:
                habits[REFUND] = round(rng.uniform(0.5, 0.9), 2)
            if rng.random() < 0.8:
                habits[LABEL] = round(rng.uniform(0.55, 0.9), 2)
            if outage and rng.random() < 0.9:
                habits[OUTAGE] = round(rng.uniform(0.6, 0.95), 2)
            if angry and not outage and rng.random() < 0.85:
                habits[TONE] = round(rng.uniform(0.5, 0.9), 2)
            items.append(Item(ticket, {"ticket": ticket}, {"category": category, "priority": priority}, habits))
        return items

    def program(self) -> dspy.Module:
        return TicketTriage()

    def kind_of(self, error_type: str) -> str:
        if error_type == LABEL:
            return "Wrong format."
        return "Wrong label." if error_type in (REFUND, "wrong_category") else "Wrong priority."

    def answer(self, call: "TaskCall") -> dict[str, Any] | None:
        item = self.item_of(call.inputs.get("ticket", ""))
        if item is None:
            return None
        if "category" in call.output_names:
            cat = item.gold["category"]
            if self.fires(call, item, REFUND):
                cat = "account"
            if self.fires(call, item, LABEL):
                cat = f"Category: {cat.capitalize()}."
            return {"category": cat, "__thought__": "Deciding which team handles this ticket."}
        if "priority" in call.output_names:
            pri = item.gold["priority"]
            if self.fires(call, item, OUTAGE):
                pri = "normal"
            elif self.fires(call, item, TONE):
                pri = "urgent"
            return {"priority": pri, "__thought__": "Weighing how soon this ticket needs an answer."}
        return None

    def judge(self, item: Item, pred: Any) -> Judgement:
        cat = " ".join(str(getattr(pred, "category", "") or "").split())
        pri = " ".join(str(getattr(pred, "priority", "") or "").split()).casefold().strip(" .")
        gc, gp = item.gold["category"], item.gold["priority"]
        notes: list[tuple[float, str, str]] = []  # (points lost, feedback, error type)
        if cat != gc:
            if cat.casefold().strip(" .").removeprefix("category:").strip() == gc:
                notes.append((0.4, f"The category must be the bare lowercase label {gc!r}, without a prefix, capitals or "
                              "punctuation.", LABEL))
            elif cat.casefold() == "account" and gc == "billing":
                notes.append((0.5, "This ticket is about a charge or a refund, so its category is billing, not account, "
                              "even though it mentions the account.", REFUND))
            else:
                notes.append((0.5, f"Wrong category: this ticket belongs to {gc}.", "wrong_category"))
        if pri != gp:
            if gp == "urgent":
                notes.append((0.5, f"Priority {pri!r} is too low: an outage that stops the customer from working is "
                              "urgent.", OUTAGE))
            elif pri == "urgent":
                notes.append((0.5, f"Priority should be {gp}, not urgent: the customer's angry tone does not raise the "
                              "priority; judge by the impact of the problem.", TONE))
            else:
                notes.append((0.5, f"Wrong priority: this ticket is {gp}.", "wrong_priority"))
        if not notes:
            return Judgement(1.0, "Correct.", "")
        worst = max(notes, key=lambda n: n[0])
        return Judgement(round(1.0 - sum(n[0] for n in notes), 2), " ".join(n[1] for n in notes), worst[2])


    def contrast(self, item: Item, text: str) -> set[str]:
        """A wrong and the right category or priority shown for the same ticket."""
        found = set()
        cat, pri = item.gold["category"], item.gold["priority"]
        if shown_as_value(cat, text):
            if shown_as_value(f"Category: {cat.capitalize()}.", text):
                found.add(LABEL)
            if cat == "billing" and shown_as_value("account", text):
                found.add(REFUND)
        if shown_as_value(pri, text) and pri != "urgent" and shown_as_value("urgent", text):
            found.add(TONE)
        if pri == "urgent" and shown_as_value("urgent", text) and shown_as_value("normal", text):
            found.add(OUTAGE)
        return found


class TicketTriage(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.steps = [
            dspy.Predict(dspy.Signature("ticket -> category",
                                        "Classify the support ticket as billing, technical, account or shipping.")),
            dspy.Predict(dspy.Signature("ticket, category -> priority",
                                        "Set the priority of the ticket to low, normal, high or urgent.")),
        ]

    def forward(self, ticket: str) -> dspy.Prediction:
        category = self.steps[0](ticket=ticket).category
        priority = self.steps[1](ticket=ticket, category=category).priority
        return dspy.Prediction(category=category, priority=priority)
