"""A simulated world for testing and benchmarking prompt optimisers offline.

``make_task(name, seed)`` gives a task: a fresh DSPy program, train / validation / test
splits drawn from a fixed item pool, and two metrics (one with feedback, one a bare
float). ``SimLM`` is the language model of this world: on a task prompt it answers as a
fallible model with habits, on any other prompt (instruction proposal, reflection,
advice) it answers as a helpful one.

How the task side behaves (everything is a pure function of the prompt, the rollout id,
the temperature and the LM's seed; there is no state that depends on the order of calls):

* Each item of a task has latent habits, kinds of mistakes it tends to make, each with
  its own probability. On a call, each habit fires on a seeded draw; the draw depends on
  the rollout (rollout id, temperature > 0), so a rollout copy gives another attempt.
* A habit is suppressed (a small slip remains) when the instructions the prompt carries
  state its rule. ``Concept.stated_in`` recognises the rule: sets of synonyms that must
  co-occur in one sentence, with the rule either stated positively (no negation) or as a
  negation plus the mistaken topic. Quoted text is ignored, so quoting a wrong answer or
  an error-type label is not a rule.
* A demo in the prompt of an item with the same habit, answered correctly, halves the
  habit's probability (two or more such demos divide it by three).

How the helpful side behaves: it collects the evidence its prompt shows, (a) sentences
that state a rule (the metric's feedback, or rules already in the instructions it is
asked to revise) and (b) a wrong output and the right output of the same item side by
side, whose contrast shows the mistake. It writes a rule, in one of several wordings of
its own chosen by a seeded draw, for each kind of mistake it has evidence of, and for
nothing else; without evidence it rewords the instruction blandly. It fills whatever
output fields the prompt asks for, in their types, in the prompt's format.
"""

from __future__ import annotations

import contextvars
import hashlib
import json
import os
import random
import re
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable

os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

import dspy  # noqa: E402
from dspy.utils import DummyLM  # noqa: E402

TASKS = ("single", "pipeline", "list", "react")
DSPY_VERSION = tuple(int(p) for p in re.findall(r"\d+", dspy.__version__)[:2])

SLIP = 0.08  # chance a habit still fires when the instructions state its rule


# --------------------------------------------------------------------------- seeded draws


def _u(*parts: Any) -> float:
    """A uniform draw in [0, 1) fixed by its arguments."""
    digest = hashlib.blake2b(repr(parts).encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big") / 2**64


def _pick(options: list[str] | tuple[str, ...], *parts: Any) -> str:
    return options[int(_u(*parts) * len(options))]


# --------------------------------------------------------------------------- rule concepts

_QUOTED = re.compile(r"\"[^\"\n]{0,200}\"|“[^”\n]{0,200}”|`[^`\n]{0,200}`|(?<!\w)'[^'\n]{1,200}'(?!\w)")
_SENTENCE = re.compile(r"(?<=[.!?])\s+|\n+|;\s*|\s+-\s+|\s+—\s+")
NEGATION = (
    r"\b(?:not|never|no|nor|none|avoid\w*|without|instead|rather than|refrain\w*|exclud\w*|omit\w*|"
    r"drop\w*|skip\w*|strip\w*|leave out|isn't|aren't|wasn't|don't|doesn't|won't|mustn't|shouldn't|"
    r"cannot|can't|even if|even though|regardless|beware|careful|mistak\w*|confus\w*|necessarily|"
    r"\w+n't|unless|other than|only if|rather|but)\b"
)
_NEG = re.compile(NEGATION)


@dataclass(frozen=True)
class Concept:
    """A rule the instructions can state, in any of many wordings.

    ``positive``: alternatives, each a tuple of regexes that must all occur in one sentence
    that has no negation (the rule said as what to do). ``negative``: alternatives that must
    occur in one sentence together with a negation (the rule said as what not to do).
    """

    name: str
    positive: tuple[tuple[str, ...], ...]
    negative: tuple[tuple[str, ...], ...]
    wordings: tuple[str, ...]  # how the helpful side writes this rule
    topics: tuple[str, ...]  # the output fields the rule is about
    form: bool = False  # a habit of form: every right demo shows the right form

    def stated_in(self, text: str) -> bool:
        return any(self.sentence_states(s) for s in sentences(text))

    def sentence_states(self, sentence: str) -> bool:
        s = sentence.casefold()
        clauses = [c for c in re.split(r"[,:]\s+|\s+(?:but|and then|so)\s+", s) if c]
        return any(self._states(c) for c in [s, *clauses] if c) if len(clauses) > 1 else self._states(s)

    def _states(self, s: str) -> bool:
        negated = bool(_NEG.search(s))
        alts = self.negative if negated else self.positive
        if negated:
            # A negated sentence may still state the rule positively in a clause of its own
            # ("Give the current capital, not a former one"): try the clause before the
            # negation too.
            head = _NEG.split(s, maxsplit=1)[0]
            if any(all(re.search(p, head) for p in alt) for alt in self.positive) and not re.search(r"\b(do|does|should|must|will)\s*$", head.strip()):
                return True
        return any(all(re.search(p, s) for p in alt) for alt in alts)


def _drop_quote(m: re.Match[str]) -> str:
    inner = m.group(0)[1:-1]
    return " " if len(inner.split()) <= 8 else f" {inner} "


def sentences(text: str) -> list[str]:
    """The sentences of `text`, with short quoted spans (a quoted answer, a label) removed."""
    text = _QUOTED.sub(_drop_quote, text)
    return [s.strip(" *-•\t") for s in _SENTENCE.split(text) if s.strip(" *-•\t")]


def concepts_stated(text: str, concepts: Iterable[Concept]) -> set[str]:
    found = set()
    for s in sentences(text):
        for c in concepts:
            if c.name not in found and c.sentence_states(s):
                found.add(c.name)
    return found


# Synonym sets shared by the concepts.
ANSWER = r"\b(answer\w*|repl\w*|respon\w*|output\w*|return\w*|give|write|name|final|say|state|provide)\b"
BRIEF = (
    r"\b(only|just|alone|sole(ly)?|bare|short\w*|concise\w*|brief\w*|terse\w*|minimal|single|"
    r"nothing (else|more)|by itself|on its own|succinct\w*|one[- ]word|single (word|name|token|value)|"
    r"solitary|standalone|stand-alone)\b"
)
WORDY = (
    r"\b(sentence\w*|explanation\w*|explain\w*|extra\w*|elaborat\w*|commentary|comments?|prose|filler|"
    r"verbos\w*|wordy|wordiness|restat\w*|padding|preamble|surrounding|additional (text|words)|"
    r"full sentences?|narrative|context around|decorat\w*|phrase\w*|chatter|fluff|embellish\w*|"
    r"punctuation|qualifier\w*)\b"
)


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


class Family:
    """A task family: a pool of items, a program, a metric and the fallible model's answers."""

    name = ""
    concepts: dict[str, Concept] = {}
    input_keys: tuple[str, ...] = ()

    def __init__(self) -> None:
        self.items = self.build_items(random.Random(f"simworld:{self.name}"))
        self.by_key = {_norm(it.key): it for it in self.items}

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
        """Habits revealed by a wrong and a right output of one item both shown in `text`."""
        return set()

    def demo_ok(self, item: Item, outputs: dict[str, str]) -> bool:
        """Whether a demo's outputs for `item` are right (only a right demo teaches)."""
        shown = [k for k in item.gold if k in outputs]
        return bool(shown) and all(_norm(outputs[k]) == _norm(item.gold[k]) for k in shown)

    # shared helpers
    def example(self, item: Item) -> dspy.Example:
        return dspy.Example(**item.inputs, **item.gold).with_inputs(*self.input_keys)

    def mentioned_in(self, text: str) -> bool:
        """Whether `text` shows any item of this family (the feedback then is about it)."""
        low = _norm(text)
        return any(_norm(it.key) in low for it in self.items)

    def item_of(self, text: str) -> Item | None:
        return self.by_key.get(_norm(text))

    def fires(self, call: "TaskCall", item: Item, habit: str) -> bool:
        p = item.habits.get(habit, 0.0)
        if p <= 0:
            return False
        if habit in call.rules:
            p = SLIP
        else:
            shown = call.demo_habits.get(habit, 0)
            p *= 1.0 if shown == 0 else 0.5 if shown == 1 else 1 / 3
        return _u(call.seed, "fire", self.name, item.key, habit, call.noise) < p


def _norm(text: str) -> str:
    return " ".join(str(text).split()).casefold()


# --------------------------------------------------------------------------- "single"

_SYL = ["ka", "ve", "lor", "mi", "tan", "dru", "sel", "or", "va", "ne", "bri", "sto", "zel", "qua", "rin",
        "tho", "mar", "len", "ash", "cor", "fen", "gal", "hul", "ist", "jor", "kel", "lum", "nor", "pel", "sar"]


def _name(rng: random.Random, used: set[str], n: int = 2) -> str:
    while True:
        word = "".join(rng.choice(_SYL) for _ in range(n + rng.randint(0, 1))).capitalize()
        if word not in used and len(word) > 3:
            used.add(word)
            return word


LARGEST, FORMER, LOCAL, VERBOSE = "largest_city", "former_capital", "native_name", "verbose"

SINGLE_CONCEPTS = {
    LARGEST: Concept(
        LARGEST,
        positive=(
            (r"\b(seat of (the )?government|administrative (centre|center|capital)|official capital|seat of power)\b",),
            (r"\bcapital\w*\b", r"\b(differ\w*|distinct\w*|distinguish\w*|separate\w*|tell apart)\b", r"\b(largest|larger|biggest|bigger|most populous|populous|main|major)\b"),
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


class Single(Family):
    """Questions about the capitals of the countries of a made-up atlas, answered by one
    ChainOfThought predictor."""

    name = "single"
    concepts = SINGLE_CONCEPTS
    input_keys = ("question",)
    TEMPLATES = ("What is the capital of {}?", "Which city is the capital of {}?", "Name the capital of {}.")
    ORDER = (LARGEST, FORMER, LOCAL, VERBOSE)  # which habit shows when several fire

    def build_items(self, rng: random.Random) -> list[Item]:
        used: set[str] = set()
        items = []
        for i in range(240):
            country = _name(rng, used, 3)
            capital, largest, former = _name(rng, used), _name(rng, used), _name(rng, used)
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

    def contrasts(self, text: str) -> set[str]:
        found = set()
        low = _norm(text)
        for item in self.items:
            if item.facts["country"].casefold() not in low:
                continue
            if not _shown_as_value(item.gold["answer"], text):
                continue
            for habit in self.ORDER:
                if _shown_as_value(item.facts[habit], text):
                    found.add(habit)
        return found


def _shown_as_value(value: str, text: str) -> bool:
    """Whether `value` appears in `text` as a whole field value (not inside a sentence)."""
    pat = r"(?:^|[\"'>\n]|:\s|=\s?)\s*" + re.escape(value) + r"\s*(?:$|[\"'<\n,}\]])"
    return re.search(pat, text, re.MULTILINE) is not None


class CapitalQA(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.generate = dspy.ChainOfThought(dspy.Signature("question -> answer", "Answer the question about the atlas."))

    def forward(self, question: str) -> dspy.Prediction:
        return self.generate(question=question)


# --------------------------------------------------------------------------- "pipeline"

MISSPELLED, NO_NAME, NO_KIND = "misspelled_name", "missing_name", "missing_kind"
_QUERY = r"\b(quer\w*|search\w*|look\w*[- ]?up|retriev\w*|keywords?)\b"
_NAMEWORD = r"\b(names?|subject\w*|entit\w*|proper nouns?|titles?)\b"

PIPELINE_CONCEPTS = {
    MISSPELLED: Concept(
        MISSPELLED,
        positive=(
            (r"\b(spell\w*|verbatim|letter for letter|character for character|exactly as|as (it is |it's )?written|"
             r"as it appears|as given|cop(y|ied|ying)|exact (name|spelling|wording|form))\b", _NAMEWORD),
        ),
        negative=(
            (r"\b(typo\w*|misspel\w*|alter\w*|abbreviat\w*|shorten\w*|paraphras\w*|chang\w*|modif\w*|truncat\w*)\b", _NAMEWORD),
        ),
        wordings=(
            "Copy the subject's name into the query exactly as it is spelled in the question.",
            "Never alter or misspell the name when writing the search query.",
            "Keep the name letter for letter as given in the question.",
        ),
        topics=("query",),
    ),
    NO_NAME: Concept(
        NO_NAME,
        positive=(
            (_QUERY, _NAMEWORD, r"\b(includ\w*|contain\w*|mention\w*|us(e|ing)|keep\w*|stat\w*|with|carr\w*|put|always|must|need\w*|should)\b"),
        ),
        negative=(
            (r"\b(omit\w*|leav\w*\b.{0,40}\bout|left\b.{0,40}\bout|drop\w*|without|missing|forget\w*|lack\w*|generic|vague)\b", _QUERY),
        ),
        wordings=(
            "The search query must contain the name of the subject the question asks about.",
            "Always include the subject's proper name in the query; a generic query retrieves the wrong passages.",
            "Never write a query that leaves out the name of the thing asked about.",
        ),
        topics=("query",),
    ),
    NO_KIND: Concept(
        NO_KIND,
        positive=(
            (r"\b(kind|type|category|sort|class|qualif\w*|descriptor|full name|whole name|complete name|full title|"
             r"entire name|what (the subject|it) is)\b", _QUERY),
        ),
        negative=(
            (r"\b(namesakes?|homonyms?|same name|ambigu\w*|bare name|name alone|just the name|only the name)\b",),
        ),
        wordings=(
            "Put the kind of thing asked about (mill, bridge, tavern...) in the query together with its name, so a namesake is not retrieved.",
            "Search with the full name including its type, never with the bare name alone.",
            "A name can be shared by a town or a person: the query should state the category of the subject as well.",
        ),
        topics=("query",),
    ),
}

_STOP = {"the", "of", "in", "was", "by", "a", "an", "who", "what", "which", "when", "year", "is", "did", "and", "on"}


def _tokens(text: str) -> list[str]:
    return [t for t in re.findall(r"\w+", text.casefold()) if t not in _STOP]


class Pipeline(Family):
    """Questions about the landmarks of a made-up region: a query writer, a deterministic
    search over a small corpus, and an answerer that reads what was retrieved. The query
    writer's mistakes make the search return the wrong passages."""

    name = "pipeline"
    concepts = PIPELINE_CONCEPTS
    input_keys = ("question",)
    KINDS = ("mill", "bridge", "tavern", "chapel", "guild", "library", "tower", "market")
    ORDER = (MISSPELLED, NO_NAME, NO_KIND)
    K = 2

    def build_items(self, rng: random.Random) -> list[Item]:
        used: set[str] = set()
        items: list[Item] = []
        namesakes: list[str] = []
        subjects: list[str] = []
        for i in range(220):
            name, kind = _name(rng, used), rng.choice(self.KINDS)
            year, founder = str(rng.randint(1200, 1890)), _name(rng, used) + " " + _name(rng, used)
            town_year, person = str(rng.randint(1100, 1890)), _name(rng, used)
            namesakes.append(f"{name} is a town on the river {person}. {name} was founded in {town_year}.")
            namesakes.append(f"{name} {person} was a merchant; {name} founded a trading house in {int(town_year) + 40}.")
            subjects.append(f"{name} {kind.capitalize()}: this {kind} was founded in {year} by {founder}.")
            attr = rng.choice(("year", "founder"))
            question = (f"In which year was {name} {kind.capitalize()} founded?" if attr == "year"
                        else f"Who founded {name} {kind.capitalize()}?")
            gold = year if attr == "year" else founder
            r = rng.random()
            kinds = [] if r < 0.08 else rng.sample(self.ORDER, 1 if r < 0.65 else 2)
            habits = {k: round(rng.uniform(0.5, 0.9), 2) for k in kinds}
            items.append(Item(question, {"question": question}, {"answer": gold}, habits,
                              {"name": name, "kind": kind, "attr": attr, "doc": subjects[-1],
                               "namesake": namesakes[-2], "namesake_value": town_year if attr == "year" else person}))
        # namesakes first, so a query that ties between a namesake and the subject finds the namesake
        self.corpus = namesakes + subjects
        self.corpus_tokens = [set(_tokens(d)) for d in self.corpus]
        return items

    def search(self, query: str) -> list[str]:
        q = set(_tokens(query))
        scored = sorted(range(len(self.corpus)), key=lambda i: (-len(q & self.corpus_tokens[i]), i))
        return [self.corpus[i] for i in scored[: self.K]]

    def program(self) -> dspy.Module:
        return SearchQA(self.search)

    def query_for(self, item: Item, call: "TaskCall") -> str:
        f = item.facts
        word = "founded" if f["attr"] == "year" else "founder"
        name, kind = f["name"], f["kind"].capitalize()
        for habit in self.ORDER:
            if self.fires(call, item, habit):
                if habit == MISSPELLED:
                    cut = 1 + int(_u(item.key, "typo") * (len(name) - 2))
                    return f"{name[:cut] + name[cut + 1:]} {kind} {word}"
                if habit == NO_NAME:
                    return f"{kind} {word}"
                return f"{name} {word}"
        return f"{name} {kind} {word}"

    def demo_ok(self, item: Item, outputs: dict[str, str]) -> bool:
        if "query" in outputs:
            words = set(re.findall(r"\w+", outputs["query"].casefold()))
            return {item.facts["name"].casefold(), item.facts["kind"]} <= words
        return super().demo_ok(item, outputs)

    def answer(self, call: "TaskCall") -> dict[str, Any] | None:
        item = self.item_of(call.inputs.get("question", ""))
        if item is None:
            return None
        if "query" in call.output_names:
            return {"query": self.query_for(item, call), "__thought__": "The search needs the subject of the question."}
        if "answer" in call.output_names and "passages" in call.inputs:
            shown = call.inputs["passages"]
            f = item.facts
            if f["doc"] in shown:
                answer = item.gold["answer"]
            elif f["namesake"] in shown:
                answer = f["namesake_value"]
            else:
                same = next((d for d in self.corpus if f"this {f['kind']} was founded" in d and d in shown), None)
                if same is None:
                    answer = "unknown"
                else:
                    m = re.search(r"founded in (\d+) by (.+)\.$", same)
                    answer = (m.group(1) if f["attr"] == "year" else m.group(2)) if m else "unknown"
            return {"answer": answer, "__thought__": "Reading the passages for the fact asked about."}
        return None

    def judge(self, item: Item, pred: Any) -> Judgement:
        gold, f = item.gold["answer"], item.facts
        got = " ".join(str(getattr(pred, "answer", "") or "").split())
        if got.casefold().strip(" .") == gold.casefold():
            return Judgement(1.0, "Correct.", "")
        query = str(getattr(pred, "query", "") or "")
        words = set(re.findall(r"\w+", query.casefold()))
        name, kind = f["name"].casefold(), f["kind"]
        subject = f"{f['name']} {kind.capitalize()}"
        if name not in words:
            if any(_near(w, name) for w in words):
                return Judgement(0.0, f"The search found no passage about {subject} because the name is misspelled in the "
                                 "query; copy the name exactly as it is written in the question.", MISSPELLED)
            return Judgement(0.0, f"The passages retrieved were about other {kind}s, not {subject}: the search query must "
                             "contain the name of the subject of the question.", NO_NAME)
        if kind not in words:
            return Judgement(0.0, f"The passages retrieved were about a namesake of {subject} (a town and a person called "
                             f"{f['name']}): the search query must say what kind of thing the subject is, not only its name.",
                             NO_KIND)
        return Judgement(0.0, f"Wrong answer: the passages about {subject} give {gold}.", "wrong_answer")

    def contrasts(self, text: str) -> set[str]:
        found = set()
        for item in self.items:
            if item.facts["name"] not in text:
                continue
            good = self.query_for(item, TaskCall(0, None, "", {}, [], [], set(), {}))
            f = item.facts
            word = "founded" if f["attr"] == "year" else "founder"
            kind = f["kind"].capitalize()
            if not _shown_as_value(f"{f['name']} {kind} {word}", text) and not _shown_as_value(item.gold["answer"], text):
                continue
            if _shown_as_value(f"{kind} {word}", text):
                found.add(NO_NAME)
            if _shown_as_value(f"{f['name']} {word}", text):
                found.add(NO_KIND)
            cut_forms = [f"{f['name'][:c] + f['name'][c + 1:]} {kind} {word}" for c in range(1, len(f["name"]) - 1)]
            if any(_shown_as_value(q, text) for q in cut_forms):
                found.add(MISSPELLED)
            del good
        return found


def _near(a: str, b: str) -> bool:
    """Whether `a` is `b` with one letter left out."""
    return len(a) == len(b) - 1 and any(b[:i] + b[i + 1:] == a for i in range(len(b)))


class SearchQA(dspy.Module):
    def __init__(self, search: Callable[[str], list[str]]) -> None:
        super().__init__()
        self.search = search
        self.write_query = dspy.Predict(dspy.Signature("question -> query", "Write a search query for the question."))
        self.answer = dspy.ChainOfThought(dspy.Signature("question, passages: list[str] -> answer",
                                                         "Answer the question from the passages."))

    def forward(self, question: str) -> dspy.Prediction:
        query = self.write_query(question=question).query
        passages = self.search(query)
        pred = self.answer(question=question, passages=passages)
        return dspy.Prediction(query=query, passages=passages, answer=pred.answer)


# --------------------------------------------------------------------------- "list"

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


class Triage(Family):
    """Support tickets of a made-up shop, triaged by a module holding a list of two
    predictors: the first picks the category, the second the priority."""

    name = "list"
    concepts = LIST_CONCEPTS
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
        items = []
        seen: set[str] = set()
        while len(items) < 220:
            category = rng.choice(self.LABELS)
            text, priority, money = rng.choice(self.TEMPLATES[category])
            angry = rng.random() < 0.45
            ticket = (rng.choice(self.ANGRY) if angry else "") + text.format(n=rng.randint(1000, 99999), p=rng.choice(self.PRODUCTS))
            if ticket in seen:
                continue
            seen.add(ticket)
            outage = priority == "urgent"
            habits: dict[str, float] = {}
            if money and rng.random() < 0.85:
                habits[REFUND] = round(rng.uniform(0.5, 0.9), 2)
            if rng.random() < 0.7:
                habits[LABEL] = round(rng.uniform(0.55, 0.9), 2)
            if outage and rng.random() < 0.9:
                habits[OUTAGE] = round(rng.uniform(0.6, 0.95), 2)
            if angry and not outage and rng.random() < 0.85:
                habits[TONE] = round(rng.uniform(0.5, 0.9), 2)
            items.append(Item(ticket, {"ticket": ticket}, {"category": category, "priority": priority}, habits))
        return items

    def program(self) -> dspy.Module:
        return TicketTriage()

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


class TicketTriage(dspy.Module):
    def __init__(self) -> None:
        super().__init__()
        self.steps = [
            dspy.Predict(dspy.Signature("ticket -> category",
                                        "Classify the support ticket as billing, technical, account or shipping.")),
            dspy.Predict(dspy.Signature("ticket, category -> priority",
                                        "Set the ticket's priority: low, normal, high or urgent.")),
        ]

    def forward(self, ticket: str) -> dspy.Prediction:
        category = self.steps[0](ticket=ticket).category
        priority = self.steps[1](ticket=ticket, category=category).priority
        return dspy.Prediction(category=category, priority=priority)


# --------------------------------------------------------------------------- "react"

GUESS, BAD_ARGS, WORDY_FINAL = "no_tool", "bad_tool_args", "verbose_final"

REACT_CONCEPTS = {
    GUESS: Concept(
        GUESS,
        positive=(
            (r"\b(always|first|must|before (answer\w*|submit\w*|repl\w*|respond\w*)|every time|each time|every question)\b", r"\b(tools?|look\w*[- ]?up|price (tool|function)|catalogue|catalog)\b",
             r"\b(call\w*|us(e|ing)|consult\w*|check\w*|look\w*|query|queries|verif\w*)\b"),
        ),
        negative=(
            (r"\b(guess\w*|memory|from recall|assum\w*|estimat\w*|invent\w*|make up|made up)\b", r"\b(prices?|answer\w*|costs?|numbers?|values?)\b"),
            (r"\b(tools?|look\w*[- ]?up)\b", r"\b(skip\w*|without|before (calling|using))\b"),
        ),
        wordings=(
            "Always look the price up with the price tool before answering; never guess a price.",
            "Do not answer from memory: call the tool first, every time.",
            "Before submitting, check the catalogue with the price tool; guessed prices are wrong.",
        ),
        topics=("tool_calls", "next_tool_name", "next_tool_args"),
    ),
    BAD_ARGS: Concept(
        BAD_ARGS,
        positive=(
            (r"\b(args?|arguments?|parameters?|input|item field|`item`)\b", r"\b(item(.s)? name|name of the item|product name|name alone|only the name|just the name|exact name)\b"),
            (r"\b(tools?|price)\b", r"\b(item(.s)? name|name of the item|product name)\b", r"\b(only|just|alone|exact\w*|pass\w*|with)\b"),
        ),
        negative=(
            (r"\b(whole|entire|full|complete|raw)\b", r"\bquestion\b", r"\b(args?|arguments?|tools?|parameters?|item|input|pass\w*)\b"),
            (r"\bmalformed\b", r"\b(args?|arguments?|calls?)\b"),
        ),
        wordings=(
            "Pass only the item's name as the tool's item argument, not the whole question.",
            "Call the price tool with the exact product name alone, e.g. the two or three words naming the item.",
            "Never put the entire question into the tool arguments.",
        ),
        topics=("tool_calls", "next_tool_name", "next_tool_args"),
    ),
    WORDY_FINAL: Concept(
        WORDY_FINAL,
        positive=(
            (r"\b(answer\w*|submit\w*|final|repl\w*|output\w*|return\w*)\b", r"\b(numbers?|numeral|digits?|integer|figure|amount|price)\b",
             r"\b(only|just|alone|bare|nothing else|by itself|single|plain)\b"),
        ),
        negative=(
            (r"\b(answer\w*|submit\w*|final|repl\w*)\b", WORDY),
        ),
        wordings=(
            "Submit the number of coins alone as the answer, with no words around it.",
            "The final answer is just the price as a bare number.",
            "Do not write a sentence in the final answer.",
        ),
        topics=("answer", "tool_calls"),
        form=True,
    ),
}

_ADJ = ("brass", "copper", "oak", "linen", "glass", "iron", "silver", "woollen", "clay", "bronze", "cedar", "felt")
_OBJ = ("lantern", "kettle", "compass", "satchel", "ladle", "candlestick", "basket", "mirror", "flute", "inkwell",
        "teapot", "hourglass", "whistle", "goblet", "spindle", "bellows", "quill", "anvil")


class Shop(Family):
    """Price questions answered by a ReAct agent with one deterministic tool, the shop's
    price list."""

    name = "react"
    concepts = REACT_CONCEPTS
    input_keys = ("question",)
    TEMPLATES = ("How many coins does the {} cost?", "What is the price of the {}?", "How much is the {} in the shop?")

    def build_items(self, rng: random.Random) -> list[Item]:
        pairs = [f"{a} {o}" for a in _ADJ for o in _OBJ]
        rng.shuffle(pairs)
        items = []
        self.prices: dict[str, int] = {}
        for name in pairs[:216]:
            price = rng.randint(3, 240)
            self.prices[name] = price
            question = rng.choice(self.TEMPLATES).format(name)
            r = rng.random()
            kinds = [] if r < 0.08 else rng.sample((GUESS, BAD_ARGS, WORDY_FINAL), 1 if r < 0.65 else 2)
            habits = {k: round(rng.uniform(0.5, 0.9), 2) for k in kinds}
            items.append(Item(question, {"question": question}, {"answer": str(price)}, habits,
                              {"item": name, "guess": str(price + 7 + rng.randint(0, 30))}))
        return items

    def price(self, item: str) -> str:
        key = " ".join(str(item).split()).casefold()
        if key in self.prices:
            return f"{key}: {self.prices[key]} coins"
        return f"No item named {item!r} in the price list."

    def program(self) -> dspy.Module:
        shop = self

        def price(item: str) -> str:
            """Look up the price of an item of the shop, in coins, by the item's name."""
            return shop.price(item)

        return ShopAgent(price)

    def _state(self, item: Item, text: str) -> str:
        """What the agent has seen so far: 'none', 'found' or 'failed'."""
        if f"{item.facts['item']}: {item.gold['answer']} coins" in text:
            return "found"
        if re.search(r"No item named \W{0,3}" + re.escape(item.key), text):
            return "failed"
        return "none"

    def demo_ok(self, item: Item, outputs: dict[str, str]) -> bool:
        text = " ".join(outputs.values())
        if "answer" in outputs:
            return _norm(outputs["answer"]) == _norm(item.gold["answer"])
        return re.search(r"\bitem\W{1,4}" + re.escape(item.facts["item"]) + r"\W", text) is not None or (
            re.search(r"\banswer\W{1,4}" + re.escape(item.gold["answer"]) + r"\W", text) is not None)

    def _final(self, item: Item, call: "TaskCall", state: str) -> str:
        if state == "found":
            if self.fires(call, item, WORDY_FINAL):
                return f"The {item.facts['item']} costs {item.gold['answer']} coins."
            return item.gold["answer"]
        if state == "failed":
            return "unknown"
        return item.facts["guess"]

    def answer(self, call: "TaskCall") -> dict[str, Any] | None:
        item = self.item_of(call.inputs.get("question", ""))
        if item is None:
            return None
        state = self._state(item, call.transcript)
        outs = call.output_names
        if "tool_calls" in outs or "next_tool_name" in outs:
            if state == "none" and not self.fires(call, item, GUESS):
                arg = item.key if self.fires(call, item, BAD_ARGS) else item.facts["item"]
                name, args, thought = "price", {"item": arg}, "I should look the price up."
            else:
                final = self._final(item, call, state)
                name, args, thought = "finish", {"answer": final}, "I can answer now."
            if "tool_calls" in outs:
                if name == "finish":
                    name = "submit"
                return {"next_thought": thought, "tool_calls": json.dumps({"tool_calls": [{"name": name, "args": args}]})}
            return {"next_thought": thought, "next_tool_name": name, "next_tool_args": {} if name == "finish" else args}
        if "answer" in outs and "trajectory" in call.inputs:
            return {"answer": self._final(item, call, state), "__thought__": "Reading the result of the lookup."}
        return None

    def judge(self, item: Item, pred: Any) -> Judgement:
        gold = item.gold["answer"]
        got = " ".join(str(getattr(pred, "answer", "") or "").split())
        if got.strip(" .") == gold:
            return Judgement(1.0, "Correct.", "")
        if got == item.facts["guess"]:
            return Judgement(0.0, f"The agent answered {got} without calling the price tool; the price is {gold}. "
                             "Always look the price up with the tool before answering instead of guessing.", GUESS)
        if got.casefold() == "unknown":
            return Judgement(0.0, "The price tool was called with the whole question as its item argument and found "
                             f"nothing; pass only the item's name ({item.facts['item']}) as the argument.", BAD_ARGS)
        if gold in re.findall(r"\d+", got):
            return Judgement(0.5, f"The final answer should be the number alone ({gold}), not a sentence.", WORDY_FINAL)
        return Judgement(0.0, f"Wrong answer: the price is {gold}.", "wrong_answer")

    def contrasts(self, text: str) -> set[str]:
        found = set()
        for item in self.items:
            if item.facts["item"] not in text.casefold():
                continue
            gold = item.gold["answer"]
            if not _shown_as_value(gold, text):
                continue
            if _shown_as_value(item.facts["guess"], text):
                found.add(GUESS)
            if "No item named" in text or _shown_as_value("unknown", text):
                found.add(BAD_ARGS)
            if f"costs {gold} coins." in text:
                found.add(WORDY_FINAL)
        return found


class ShopAgent(dspy.Module):
    def __init__(self, price: Callable[[str], str]) -> None:
        super().__init__()
        self.agent = dspy.ReAct(dspy.Signature("question -> answer", "Answer the customer's question about the shop."),
                                tools=[price], max_iters=4)

    def forward(self, question: str) -> dspy.Prediction:
        return self.agent(question=question)


FAMILIES: dict[str, Callable[[], Family]] = {"single": Single, "pipeline": Pipeline, "list": Triage, "react": Shop}
_FAMILY_CACHE: dict[str, Family] = {}
_FAMILY_LOCK = threading.Lock()


def _family(name: str) -> Family:
    with _FAMILY_LOCK:
        if name not in _FAMILY_CACHE:
            _FAMILY_CACHE[name] = FAMILIES[name]()
        return _FAMILY_CACHE[name]


def _all_families() -> list[Family]:
    return [_family(n) for n in FAMILIES]


# --------------------------------------------------------------------------- tasks


class Task:
    """One task: a program factory, seeded splits and two metrics with the same scores."""

    def __init__(self, family: Family, seed: int, sizes: tuple[int, int, int]) -> None:
        self.name = family.name
        self.family = family
        self.seed = seed
        n = sum(sizes)
        if n > len(family.items):
            raise ValueError(f"task {family.name!r} has {len(family.items)} items; sizes {sizes} ask for {n}")
        order = list(range(len(family.items)))
        random.Random(f"split:{family.name}:{seed}").shuffle(order)
        picked = [family.example(family.items[i]) for i in order[:n]]
        a, b, _ = sizes
        self.train, self.val, self.test = picked[:a], picked[a:a + b], picked[a + b:]
        self.concepts = family.concepts

    def program(self) -> dspy.Module:
        return self.family.program()

    def rules(self) -> list[str]:
        """One wording of every rule of this task (for calibration: instructions stating them all)."""
        return [c.wordings[0] for c in self.concepts.values()]

    def _judge(self, example: Any, pred: Any) -> Judgement:
        key = next(str(example[k]) for k in self.family.input_keys)
        item = self.family.item_of(key)
        if item is None:
            raise ValueError(f"not an example of task {self.name!r}: {key!r}")
        if pred is None:
            return Judgement(0.0, "The program produced no prediction.", "no_prediction")
        return self.family.judge(item, pred)

    def metric(self, example: Any, pred: Any, trace: Any = None, pred_name: Any = None, pred_trace: Any = None) -> dspy.Prediction:
        j = self._judge(example, pred)
        return dspy.Prediction(score=j.score, feedback=j.feedback, error_type=j.error_type)

    def poor_metric(self, example: Any, pred: Any, trace: Any = None, pred_name: Any = None, pred_trace: Any = None) -> float:
        return self._judge(example, pred).score

    def __repr__(self) -> str:
        return f"Task({self.name!r}, seed={self.seed}, sizes={(len(self.train), len(self.val), len(self.test))})"


def make_task(name: str, seed: int = 0, sizes: tuple[int, int, int] = (24, 16, 40)) -> Task:
    if name not in TASKS:
        raise ValueError(f"unknown task {name!r}; expected one of {TASKS}")
    if name not in FAMILIES:
        raise NotImplementedError(f"task {name!r} is not available yet")
    return Task(_family(name), seed, sizes)


# --------------------------------------------------------------------------- reading prompts

_FIELD_LINE = re.compile(r"^[ \t]*\d+\.[ \t]+`(\w+)`[ \t]+\((.*?)\):?[ \t]*(.*)$", re.MULTILINE)
_OBJECTIVE = re.compile(r"In adhering to this structure, your objective is:\s*", re.IGNORECASE)


@dataclass
class FieldSpec:
    name: str
    type: str
    desc: str


@dataclass
class Prompt:
    fmt: str  # "chat", "json", "xml" or "raw"
    system: str
    instructions: str
    inputs: list[FieldSpec]
    outputs: list[FieldSpec]
    messages: list[dict[str, str]]

    @property
    def body(self) -> str:
        """Everything but the system message (the part a reflection can take evidence from)."""
        return "\n\n".join(m["content"] for m in self.messages if m["role"] != "system")


def read_prompt(messages: list[dict[str, str]]) -> Prompt:
    system = next((m["content"] for m in messages if m["role"] == "system"), "")
    rest = [m for m in messages if m["role"] != "system"]
    inputs: list[FieldSpec] = []
    outputs: list[FieldSpec] = []
    if "Your input fields are:" in system or "Your output fields are:" in system:
        head, _, tail = system.partition("Your output fields are:")
        inputs = [FieldSpec(n, t.strip(), d.strip()) for n, t, d in _FIELD_LINE.findall(head)]
        block = re.split(r"\n(?:All interactions|Output format|In adhering)", tail, maxsplit=1)[0]
        outputs = [FieldSpec(n, t.strip(), d.strip()) for n, t, d in _FIELD_LINE.findall(block)]
    if "Outputs will be a JSON object" in system:
        fmt = "json"
    elif "[[ ## completed ## ]]" in system:
        fmt = "chat"
    elif "Output format (replace placeholders)" in system or any(f"<{o.name}>" in system for o in outputs):
        fmt = "xml"
    elif outputs:
        fmt = "chat"
    else:
        fmt = "raw"
    parts = _OBJECTIVE.split(system, maxsplit=1)
    instructions = parts[1].strip() if len(parts) == 2 else ""
    return Prompt(fmt, system, instructions, inputs, outputs, rest)


def field_values(text: str, names: Iterable[str]) -> dict[str, str]:
    """Values of the named fields in one message, whichever marking it uses."""
    names = list(names)
    values: dict[str, str] = {}
    marks = list(re.finditer(r"\[\[ ## (\w+) ## \]\]", text))
    for i, m in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(text)
        if m.group(1) in names:
            value = text[m.end():end]
            if i + 1 == len(marks) or text[m.end():end].rstrip().endswith("`"):
                # the last field runs into the adapter's closing request for the outputs
                value = re.split(r"\n\s*\n(?=Respond with )", value, maxsplit=1)[0]
            values[m.group(1)] = value.strip()
    for name in names:
        if name not in values:
            m = re.search(rf"<{name}>\s*(.*?)\s*</{name}>", text, re.DOTALL)
            if m:
                values[name] = m.group(1)
    if not values:
        try:
            obj = json.loads(text)
            if isinstance(obj, dict):
                values = {k: v if isinstance(v, str) else json.dumps(v) for k, v in obj.items() if k in names}
        except ValueError:
            pass
    return values


# --------------------------------------------------------------------------- task calls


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
    demo_habits: dict[str, int] = field(default_factory=dict)
    transcript: str = ""  # the current episode: from the message carrying the inputs to the end


def _task_call(prompt: Prompt, seed: int, noise: Any, family: Family) -> TaskCall:
    in_names = [f.name for f in prompt.inputs]
    out_names = [f.name for f in prompt.outputs]
    msgs = prompt.messages
    current: dict[str, str] = {}
    start = len(msgs)
    # The inputs are in the last user message; an agent's later turns carry only some of
    # them, the rest are in the message that opened the episode.
    for i in range(len(msgs) - 1, -1, -1):
        if msgs[i]["role"] != "user":
            continue
        found = field_values(msgs[i]["content"], [n for n in in_names if n not in current])
        if found:
            current.update(found)
            start = i
        if any(k in current for k in family.input_keys):
            break
    demos = []
    for a, b in zip(msgs[:start], msgs[1:start]):
        if a["role"] == "user" and b["role"] == "assistant":
            demos.append((field_values(a["content"], in_names), field_values(b["content"], out_names)))
    call = TaskCall(seed, noise, prompt.instructions, current, out_names, demos)
    call.transcript = "\n\n".join(m["content"] for m in msgs[start:])
    call.rules = concepts_stated(prompt.instructions, family.concepts.values())
    for d_in, d_out in demos:
        key = next((d_in[k] for k in family.input_keys if k in d_in), None)
        item = family.item_of(key) if key is not None else None
        if item is None:
            continue
        if family.demo_ok(item, d_out):
            # A right demo teaches against its item's own habits, and shows the right form
            # whatever its item.
            taught = set(item.habits) | {n for n, c in family.concepts.items() if c.form}
            for habit in taught:
                call.demo_habits[habit] = call.demo_habits.get(habit, 0) + 1
    return call


# --------------------------------------------------------------------------- the helpful side

_BLAND = (
    "Read the input carefully and work step by step before answering.",
    "Think about what is asked, then answer precisely.",
    "Consider the input closely and make sure the answer addresses it.",
)
_THINK_NAMES = ("reasoning", "plan", "rationale", "thought", "discussion", "analysis", "observation", "summary",
                "explanation", "description", "critique", "notes", "comment")
_OUTPUTS_SHOWN = re.compile(r"outputs?\W{0,4}\s*[:=]\s*(?=\{)", re.IGNORECASE)


def _shown_output_keys(body: str) -> set[str]:
    """The output field names of the predictor outputs a prompt shows (`... Outputs: {...}`)."""
    keys: set[str] = set()
    decoder = json.JSONDecoder()
    for m in _OUTPUTS_SHOWN.finditer(body):
        try:
            obj, _ = decoder.raw_decode(body[m.end():])
        except ValueError:
            continue
        if isinstance(obj, dict):
            keys.update(str(k) for k in obj)
    for m in re.finditer(r"<(?:entry key=\"[^\"]*[Oo]utputs?\"|\w*[Oo]utputs?)>(.*?)</", body, re.DOTALL):
        keys.update(re.findall(r"<(?:entry key=\")?(\w+)", m.group(1)))
    return keys



_JSON_STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def _unjson(text: str) -> str:
    """`text` with its JSON string literals decoded and put on lines of their own."""
    def one(m: re.Match[str]) -> str:
        try:
            return "\n" + json.loads(m.group(0)) + "\n"
        except ValueError:
            return m.group(0)
    return _JSON_STRING.sub(one, text)


_CODE = re.compile(r"\b(def|class|self|return|import|lambda)\b|dspy\.|[(=]\s*$|^\s*[@#]|\w\(|\)\s*:?\s*$")


def _statements(text: str) -> str:
    """`text` without its lines of program code (code states no rule, whatever words it uses)."""
    return "\n".join(line for line in text.splitlines() if not _CODE.search(line))


def evidence(prompt: Prompt) -> list[Concept]:
    """The rules this prompt gives evidence of, in a fixed order."""
    body = _statements(_unjson(prompt.body))
    found: list[Concept] = []
    for fam in _all_families():
        if not fam.mentioned_in(body):
            continue
        names = concepts_stated(body, fam.concepts.values()) | fam.contrasts(body)
        found.extend(c for n, c in fam.concepts.items() if n in names)
    return found


def _base_instruction(prompt: Prompt) -> str:
    """The instruction the prompt asks to revise: the first input field about instructions."""
    users = [m["content"] for m in prompt.messages if m["role"] == "user"]
    text = users[-1] if users else ""
    for spec in prompt.inputs:
        if "instruction" in spec.name and "previous" not in spec.name:
            value = field_values(text, [spec.name]).get(spec.name)
            if value:
                return value.strip()
    m = re.search(r"```\s*\n?(.*?)```", text, re.DOTALL)  # raw prompts quote it in a fence
    return m.group(1).strip() if m else ""


def _strip_rules(text: str, concepts: list[Concept]) -> str:
    """The instruction without the sentences that state one of `concepts` (rewritten anew)."""
    keep = [line for line in text.splitlines() if not any(c.stated_in(line) for c in concepts)]
    return "\n".join(keep).strip()


def _module_names(prompt: Prompt) -> list[str]:
    users = [m["content"] for m in prompt.messages if m["role"] == "user"]
    text = users[-1] if users else ""
    for spec in prompt.inputs:
        if "name" in spec.name and spec.type.startswith("list"):
            value = field_values(text, [spec.name]).get(spec.name, "")
            try:
                names = json.loads(value)
                if isinstance(names, list):
                    return [str(n) for n in names]
            except ValueError:
                items = re.findall(r"<item>\s*(.*?)\s*</item>", value, re.DOTALL)
                if items:
                    return items
    found = re.findall(r"^\s*Module (\S+)", prompt.body, re.MULTILINE)
    found += re.findall(r"\"module_name\":\s*\"([^\"]+)\"", prompt.body)
    return list(dict.fromkeys(found))


def _module_outputs(prompt: Prompt, module: str) -> set[str]:
    """The output fields a module shown in the prompt writes, when its definition is shown."""
    m = re.search(rf"Module {re.escape(module)}(?=\s)(.*?)(?:\n-{{10,}}|\Z)", prompt.body, re.DOTALL)
    if not m:
        return set()
    outs = m.group(1).split("Output Fields:", 1)
    if len(outs) < 2:
        return set()
    return set(re.findall(r"^\s*\d+\.\s*`(\w+)`", outs[1].split("Instructions:", 1)[0], re.MULTILINE))


def helpful_reply(prompt: Prompt, seed: int, noise: Any) -> dict[str, Any] | str:
    rules = evidence(prompt)
    shown = _shown_output_keys(prompt.body)
    topics = {t for c in rules for t in c.topics}
    if shown & topics:
        # The prompt is about one predictor whose outputs it shows: rules about other
        # predictors' outputs do not belong in its instructions.
        rules = [c for c in rules if set(c.topics) & shown]
    key = (seed, noise, _norm(prompt.body)[:4000])
    written = [_pick(c.wordings, "wording", c.name, *key) for c in rules]
    base = _base_instruction(prompt)
    if written:
        stem = _strip_rules(base, rules) if base else ""
        instruction = (stem + "\n\n" if stem else "") + "\n".join(f"- {w}" for w in written)
    else:
        instruction = base.rstrip() + (" " if base else "") + _pick(_BLAND, "bland", *key)
    why = ("Mistakes shown by the evidence: " + ", ".join(c.name for c in rules) + "."
           if rules else "The examples show no clear pattern of mistakes.")
    if prompt.fmt == "raw":
        return f"{why}\n\n```\n{instruction}\n```"
    out: dict[str, Any] = {}
    for spec in prompt.outputs:
        t = spec.type.replace(" ", "")
        if any(n in spec.name for n in _THINK_NAMES) and "instruction" not in spec.name:
            out[spec.name] = why
        elif t.startswith("list"):
            out[spec.name] = written
        elif t.startswith("dict"):
            names = _module_names(prompt) or ["program"]
            advice = {}
            for name in names:
                outs = _module_outputs(prompt, name)
                mine = [w for c, w in zip(rules, written) if not outs or set(c.topics) & outs]
                advice[name] = " ".join(mine) if mine else _pick(_BLAND, "bland", name, *key)
            out[spec.name] = advice
        elif t in ("bool",):
            out[spec.name] = True
        elif t in ("int", "float"):
            out[spec.name] = 1
        else:
            out[spec.name] = instruction
    return out


# --------------------------------------------------------------------------- writing replies


def format_reply(prompt: Prompt, values: dict[str, Any]) -> str:
    specs = {f.name: f for f in prompt.outputs}
    if prompt.fmt == "json":
        return json.dumps(values, indent=2)
    if prompt.fmt == "xml":
        return "\n\n".join(_xml(k, v) for k, v in values.items())
    parts = []
    for k, v in values.items():
        text = v if isinstance(v, str) else json.dumps(v)
        parts.append(f"[[ ## {k} ## ]]\n{text}")
    del specs
    return "\n\n".join(parts) + "\n\n[[ ## completed ## ]]"


def _xml(tag: str, value: Any, key: str | None = None) -> str:
    from xml.sax.saxutils import escape, quoteattr

    attrs = f" key={quoteattr(key)}" if key is not None else ""
    if isinstance(value, list):
        body = "\n".join(_xml("item", v) for v in value)
    elif isinstance(value, dict):
        body = "\n".join(_xml("entry", v, str(k)) for k, v in value.items())
    else:
        body = escape(str(value)) if isinstance(value, str) and "<" in value else str(value)
    return f"<{tag}{attrs}>\n{body}\n</{tag}>"


# --------------------------------------------------------------------------- the LM


class Counter:
    """Calls and token estimates, shared by an LM and all its copies."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.calls = 0
        self.prompt_tokens = 0
        self.completion_tokens = 0
        self.task_calls = 0
        self.helper_calls = 0

    def add(self, prompt: str, completion: str, task: bool) -> None:
        with self._lock:
            self.calls += 1
            self.task_calls += task
            self.helper_calls += not task
            self.prompt_tokens += max(1, len(prompt) // 4)
            self.completion_tokens += max(1, len(completion) // 4)

    def snapshot(self) -> dict[str, int]:
        with self._lock:
            return {"calls": self.calls, "task_calls": self.task_calls, "helper_calls": self.helper_calls,
                    "prompt_tokens": self.prompt_tokens, "completion_tokens": self.completion_tokens}

    def __repr__(self) -> str:
        return f"Counter({self.snapshot()})"


_ROLLOUT: contextvars.ContextVar[Any] = contextvars.ContextVar("simworld_rollout", default=None)


class SimEngine:
    """The engine DSPy 3.5 calls with a request; answers through the owning SimLM."""

    def __init__(self, owner: "SimLM") -> None:
        self.owner = owner

    def complete(self, request: Any) -> Any:
        from dspy.lm15 import Message, Response, TextPart, ToolCallPart, ToolResultPart, Usage

        def text(parts: Any) -> str:
            out = []
            for p in parts if not isinstance(parts, str) else [TextPart(parts)]:
                if isinstance(p, TextPart):
                    out.append(p.text)
                elif isinstance(p, ToolCallPart):
                    out.append(f"Tool call {p.name}: {json.dumps(p.input, default=str)}")
                elif isinstance(p, ToolResultPart):
                    body = p.content if isinstance(p.content, str) else text(p.content)
                    out.append(f"Tool result {p.name or ''}: {body}")
            return "\n".join(out)

        messages = []
        if request.system is not None:
            messages.append({"role": "system", "content": request.system if isinstance(request.system, str) else text(request.system)})
        messages.extend({"role": m.role, "content": text(m.parts)} for m in request.messages)
        temperature = request.config.temperature
        rollout = _ROLLOUT.get()
        if rollout is None:
            rollout = self.owner.kwargs.get("rollout_id")
        output = self.owner.respond(messages, rollout, temperature)
        return Response(id=None, model="dummy", message=Message.assistant([TextPart(output)]), finish_reason="stop",
                        usage=Usage(input_tokens=0, output_tokens=0, total_tokens=0))

    def stream(self, request: Any) -> Any:
        from dspy.lm15 import response_to_events

        return response_to_events(self.complete(request))

    def close(self) -> None:
        pass


class AsyncSimEngine:
    def __init__(self, sync: SimEngine) -> None:
        self.sync = sync

    async def complete(self, request: Any) -> Any:
        return self.sync.complete(request)

    async def stream(self, request: Any) -> Any:
        for event in self.sync.stream(request):
            yield event

    async def aclose(self) -> None:
        pass


class SimLM(DummyLM):
    """Offline LM of the simulated world.

    On a task prompt it answers as a fallible model with habits; on any other prompt it
    answers as a helpful model that writes rules from the evidence in the prompt. Its
    answers are a pure function of (messages, rollout id, temperature, seed).
    """

    def __init__(self, seed: int = 0, **kwargs: Any) -> None:
        counter = kwargs.pop("counter", None)
        adapter = kwargs.pop("adapter", None)
        super().__init__([], follow_examples=True, adapter=adapter)
        self.seed = seed
        self.counter: Counter = counter if counter is not None else Counter()
        for key, value in kwargs.items():
            if value is None:
                self.kwargs.pop(key, None)
            else:
                self.kwargs[key] = value
        if DSPY_VERSION >= (3, 5):
            engine = SimEngine(self)
            self._engine_spec = engine
            self._async_engine_spec = AsyncSimEngine(engine)

    # copies share the counter and the seed, and keep the engine
    def copy(self, **kwargs: Any) -> "SimLM":
        new = SimLM(self.seed, counter=self.counter, adapter=self.adapter)
        new.kwargs = dict(self.kwargs)
        new.callbacks = list(getattr(self, "callbacks", []) or [])
        new.cache = self.cache
        new.num_retries = self.num_retries
        for key, value in kwargs.items():
            if key in ("seed", "counter", "adapter", "cache", "num_retries", "model", "callbacks"):
                setattr(new, key, value)
                continue
            if value is None:
                new.kwargs.pop(key, None)
            else:
                new.kwargs[key] = value
        return new

    def __deepcopy__(self, memo: dict[int, Any]) -> "SimLM":
        return self.copy()

    def __call__(self, prompt: Any = None, messages: Any = None, **kwargs: Any) -> Any:
        if DSPY_VERSION >= (3, 5):
            if messages is not None:
                kwargs["messages"] = messages
            token = _ROLLOUT.set(kwargs.get("rollout_id", self.kwargs.get("rollout_id")))
            try:
                return super().__call__(prompt, **kwargs)
            finally:
                _ROLLOUT.reset(token)
        merged = {**self.kwargs, **kwargs}
        msgs = messages or [{"role": "user", "content": prompt}]
        n = merged.get("n", 1) or 1
        outputs = []
        for i in range(n):
            rollout = merged.get("rollout_id")
            if n > 1:
                rollout = ("candidate", rollout, i)
            outputs.append(self.respond(msgs, rollout, merged.get("temperature")))
        entry = {"prompt": prompt, "messages": msgs, "kwargs": {k: v for k, v in merged.items() if not k.startswith("api_")},
                 "outputs": outputs, "usage": {}, "cost": 0}
        self.update_history(entry)
        return outputs

    async def acall(self, prompt: Any = None, messages: Any = None, **kwargs: Any) -> Any:
        if DSPY_VERSION >= (3, 5):
            token = _ROLLOUT.set(kwargs.get("rollout_id", self.kwargs.get("rollout_id")))
            try:
                return await super().acall(prompt, **kwargs)
            finally:
                _ROLLOUT.reset(token)
        return self.__call__(prompt=prompt, messages=messages, **kwargs)

    def respond(self, messages: list[dict[str, str]], rollout_id: Any, temperature: float | None) -> str:
        """The reply to a prompt: a pure function of its arguments and the seed."""
        temperature = float(temperature or 0.0)
        noise = None if rollout_id is None and temperature == 0 else (repr(rollout_id), round(temperature, 4))
        prompt = read_prompt(messages)
        task = False
        reply: str | None = None
        for fam in _all_families():
            call = _task_call(prompt, self.seed, noise, fam)
            values = fam.answer(call)
            if values is not None:
                task = True
                reply = format_reply(prompt, _task_values(prompt, values))
                break
        if reply is None:
            helpful = helpful_reply(prompt, self.seed, noise)
            reply = helpful if isinstance(helpful, str) else format_reply(prompt, helpful)
        self.counter.add("\n".join(m["content"] for m in messages), reply, task)
        return reply


def _task_values(prompt: Prompt, values: dict[str, Any]) -> dict[str, Any]:
    """Every output field the prompt asks for, in its order: thinking fields get the thought."""
    thought = values.get("__thought__", "Working through the question.")
    out = {}
    for spec in prompt.outputs:
        out[spec.name] = values[spec.name] if spec.name in values else thought
    return out
