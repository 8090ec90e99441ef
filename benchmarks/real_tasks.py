"""Tasks for a real small model: generated data, exact metrics, feedback that shows the expected
answer but never states the rule behind it.

* ``dates``: a sentence with a date in one of six surface forms -> the date as ``YYYY-MM-DD``.
* ``amounts``: a sentence with a sum of money in one of four written forms -> ``45.50 EUR``.
* ``tickets``: a customer's message -> the department it goes to, one of four. The house's
  conventions decide where a plain reading does not: a refund for a parcel that never came goes
  to shipping, an error shown at checkout to technical, cancelling a subscription to billing.
* ``due``: a two-step program. A message names an issue date and a due date in different surface
  forms; the first step picks out the due date as written, the second writes it as
  ``YYYY-MM-DD``. Only the final answer is scored.

``make_task(name, seed)`` gives train / validation / held-out splits drawn with that seed, the
program to optimise (a fresh one each call), a metric returning ``dspy.Prediction(score,
feedback)`` and the same score as a bare float (``poor_metric``). Shared by
``benchmarks/real_lm.py``, ``examples/optimise_local.py`` and the CI test.
"""

from __future__ import annotations

import random
from dataclasses import dataclass
from typing import Any, Callable

import dspy

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]
DAYS_IN = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]


def _ordinal(n: int) -> str:
    suffix = "th" if 11 <= n % 100 <= 13 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


# Six surface forms of (year, month, day). The day always exceeds 12 in the numeric forms' test
# of the reading order? No: days are drawn from 1..28 and the numeric forms are unambiguous by
# their own convention (US with slashes, European with dots), as a reader of them would know.
DATE_FORMS: list[Callable[[int, int, int], str]] = [
    lambda y, m, d: f"{MONTHS[m - 1]} {d}, {y}",
    lambda y, m, d: f"{d} {MONTHS[m - 1]} {y}",
    lambda y, m, d: f"{m}/{d}/{y}",
    lambda y, m, d: f"{d:02d}.{m:02d}.{y}",
    lambda y, m, d: f"the {_ordinal(d)} of {MONTHS[m - 1]}, {y}",
    lambda y, m, d: f"{MONTHS[m - 1][:3]} {d} '{y % 100:02d}",
]

DATE_SENTENCES = [
    "Tickets for the concert on {} are sold out.",
    "The contract was signed on {}.",
    "Please arrive before noon on {}.",
    "Her flight leaves on {} from gate 12.",
    "The library closes for repairs on {}.",
    "We moved into the new office on {}.",
]

AMOUNT_SENTENCES = [
    "The repair came to {}.",
    "She paid {} for the tickets.",
    "The invoice total is {}.",
    "They refunded {} last week.",
    "A monthly pass costs {}.",
]

UNITS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
         "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"]
TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]


def _words(n: int) -> str:
    if n < 20:
        return UNITS[n]
    if n < 100:
        return TENS[n // 10] + ("" if n % 10 == 0 else "-" + UNITS[n % 10])
    rest = n % 100
    return UNITS[n // 100] + " hundred" + ("" if rest == 0 else " and " + _words(rest))


# Four written forms of (euros, cents).
AMOUNT_FORMS: list[Callable[[int, int], str]] = [
    lambda e, c: f"€{e}.{c:02d}",
    lambda e, c: f"{e},{c:02d} €",
    lambda e, c: f"EUR {e}.{c // 10}" if c % 10 == 0 else f"EUR {e}.{c:02d}",
    lambda e, c: f"{_words(e)} euros and {_words(c)} cents" if c else f"{_words(e)} euros",
]


@dataclass(frozen=True)
class Item:
    text: str
    answer: str


def _date(rng: random.Random) -> tuple[int, int, int]:
    m = rng.randint(1, 12)
    return rng.randint(2019, 2031), m, rng.randint(1, min(28, DAYS_IN[m - 1]))


def _dates(rng: random.Random, n: int) -> list[Item]:
    items = []
    for i in range(n):
        y, m, d = _date(rng)
        form = DATE_FORMS[i % len(DATE_FORMS)]
        items.append(Item(rng.choice(DATE_SENTENCES).format(form(y, m, d)), f"{y}-{m:02d}-{d:02d}"))
    return items


def _amounts(rng: random.Random, n: int) -> list[Item]:
    items = []
    for i in range(n):
        euros, cents = rng.randint(2, 480), rng.choice([0, 5, 10, 25, 40, 50, 75, 90, 99, rng.randint(1, 98)])
        form = AMOUNT_FORMS[i % len(AMOUNT_FORMS)]
        items.append(Item(rng.choice(AMOUNT_SENTENCES).format(form(euros, cents)), f"{euros}.{cents:02d} EUR"))
    return items


DUE_MESSAGES = [
    "Invoice 2231 was issued on {issued}; payment is due on {due}.",
    "Payment is due on {due} for the order we sent on {issued}.",
    "Issued {issued}. Please pay by {due}.",
    "We billed you on {issued} and expect the transfer by {due}.",
]


def _due(rng: random.Random, n: int) -> list[Item]:
    items = []
    for i in range(n):
        issued, due = _date(rng), _date(rng)
        f_issued = DATE_FORMS[i % len(DATE_FORMS)]
        f_due = DATE_FORMS[(i + 1 + i // len(DATE_FORMS)) % len(DATE_FORMS)]
        text = rng.choice(DUE_MESSAGES).format(issued=f_issued(*issued), due=f_due(*due))
        items.append(Item(text, "{}-{:02d}-{:02d}".format(*due)))
    return items


# (department, message templates). The second list of each: messages that a plain reading sends
# elsewhere, which the house's conventions route here.
TICKETS: dict[str, tuple[list[str], list[str]]] = {
    "billing": (
        ["I was charged twice for order {n}.", "Please send me a copy of invoice {n}.",
         "Why did my monthly fee go up to {amount}?", "My card was declined although it is valid until {year}."],
        ["Please cancel my subscription from next month.", "I want to stop my plan before it renews on {date}.",
         "How do I end my membership? I no longer use it."],
    ),
    "account": (
        ["I cannot log in since yesterday.", "Please change the email address on my profile to {email}.",
         "My password reset link has expired.", "How do I add a second user to my profile?"],
        ["Someone else seems to have ordered with my login from {city}.", "I never received the code to confirm my new phone number.",
         "Please merge my two profiles, {email} and my old one."],
    ),
    "technical": (
        ["The app crashes when I open the camera.", "Sync stopped working on my tablet after update {version}.",
         "The website is very slow in the evening.", "Notifications no longer arrive on my phone."],
        ["The checkout page shows error {code} when I try to pay.", "I was charged but the page froze with error {code}.",
         "The payment button does nothing in the app, version {version}."],
    ),
    "shipping": (
        ["Parcel {n} never arrived.", "The courier left my package at the wrong address.",
         "When will order {n} be delivered?", "The box arrived damaged."],
        ["I want a refund for order {n}, the parcel never came.", "I paid for express delivery but it took {days} days.",
         "Please refund me the postage for the parcel that was lost."],
    ),
}
CITIES = ["Lyon", "Porto", "Graz", "Turku", "Gdansk", "Bilbao"]


def _tickets(rng: random.Random, n: int) -> list[Item]:
    items = []
    names = sorted(TICKETS)
    for i in range(n):
        department = names[i % len(names)]
        plain, convention = TICKETS[department]
        template = rng.choice(convention if (i // len(names)) % 2 else plain)
        y, m, d = _date(rng)
        text = template.format(
            n=rng.randint(10000, 99999), amount=f"{rng.randint(5, 60)}.{rng.choice([0, 50, 99]):02d} EUR", year=y,
            date=f"{MONTHS[m - 1]} {d}", email=f"{rng.choice(['ana', 'li', 'omar', 'eva'])}{rng.randint(1, 99)}@example.org",
            city=rng.choice(CITIES), version=f"{rng.randint(2, 9)}.{rng.randint(0, 20)}", code=rng.randint(400, 599),
            days=rng.randint(5, 14))
        items.append(Item(text, department))
    return items


class RouteTicket(dspy.Signature):
    """Route the customer's message to one department: billing, account, technical or shipping."""

    message: str = dspy.InputField()
    department: str = dspy.OutputField()


class DateToIso(dspy.Signature):
    """Find the date in the text and write it as YYYY-MM-DD."""

    text: str = dspy.InputField()
    date: str = dspy.OutputField()


class AmountToCanonical(dspy.Signature):
    """Write the sum of money in the text in the standard form."""

    text: str = dspy.InputField()
    amount: str = dspy.OutputField()


class FindDueDate(dspy.Signature):
    """Copy the due date from the message, as it is written there."""

    message: str = dspy.InputField()
    due_date: str = dspy.OutputField()


class NormaliseDate(dspy.Signature):
    """Write the date as YYYY-MM-DD."""

    date_text: str = dspy.InputField()
    date: str = dspy.OutputField()


class DueDate(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.find = dspy.Predict(FindDueDate)
        self.normalise = dspy.Predict(NormaliseDate)

    def forward(self, message: str) -> dspy.Prediction:
        found = self.find(message=message)
        return self.normalise(date_text=found.due_date)


@dataclass(frozen=True)
class Spec:
    input_key: str
    output_key: str
    generate: Callable[[random.Random, int], list[Item]]
    program: Callable[[], dspy.Module]
    fold_case: bool = False  # a label, right in any case


SPECS: dict[str, Spec] = {
    "dates": Spec("text", "date", _dates, lambda: dspy.Predict(DateToIso)),
    "amounts": Spec("text", "amount", _amounts, lambda: dspy.Predict(AmountToCanonical)),
    "due": Spec("message", "date", _due, DueDate),
    "tickets": Spec("message", "department", _tickets, lambda: dspy.Predict(RouteTicket), fold_case=True),
}
TASKS = tuple(SPECS)


def _clean(value: Any) -> str:
    return str(value).strip().strip("`'\"").strip()


class Task:
    """One seeded task: splits, a fresh program per call, and two metrics with the same scores."""

    def __init__(self, name: str, seed: int, sizes: tuple[int, int, int]) -> None:
        if name not in SPECS:
            raise ValueError(f"unknown task {name!r}; expected one of {', '.join(TASKS)}")
        self.name, self.seed, self.spec = name, seed, SPECS[name]
        items = self.spec.generate(random.Random(f"{name}:{seed}"), sum(sizes))
        random.Random(f"order:{name}:{seed}").shuffle(items)
        examples = [dspy.Example(**{self.spec.input_key: it.text, "answer": it.answer}).with_inputs(self.spec.input_key)
                    for it in items]
        a, b, _ = sizes
        self.train, self.val, self.test = examples[:a], examples[a:a + b], examples[a + b:]

    def program(self) -> dspy.Module:
        return self.spec.program()

    def score(self, example: Any, pred: Any) -> tuple[float, str]:
        got = None if pred is None else getattr(pred, self.spec.output_key, None)
        if got is None:
            return 0.0, "The program gave no answer."
        if _clean(got) == example.answer or (self.spec.fold_case and _clean(got).casefold() == example.answer):
            return 1.0, "Correct."
        return 0.0, f"Wrong: the answer was {_clean(got)!r}; the expected answer is {example.answer!r}."

    def metric(self, example: Any, pred: Any, trace: Any = None, pred_name: Any = None,
               pred_trace: Any = None) -> dspy.Prediction:
        score, feedback = self.score(example, pred)
        return dspy.Prediction(score=score, feedback=feedback)

    def poor_metric(self, example: Any, pred: Any, trace: Any = None, pred_name: Any = None,
                    pred_trace: Any = None) -> float:
        return self.score(example, pred)[0]

    def __repr__(self) -> str:
        return f"Task({self.name!r}, seed={self.seed}, sizes={(len(self.train), len(self.val), len(self.test))})"


def make_task(name: str, seed: int = 0, sizes: tuple[int, int, int] = (24, 16, 36)) -> Task:
    return Task(name, seed, sizes)
