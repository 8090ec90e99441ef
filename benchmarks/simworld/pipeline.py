"""The "pipeline" task: a query writer, a deterministic search, an answerer."""

from __future__ import annotations

import random
import re
from typing import Any, Callable

import dspy

from .concepts import Concept, draw
from .world import Family, Item, Judgement, TaskCall, Trap, made_up_name, shown_as_value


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

PIPELINE_TRAPS = {
    "bare_name_query": Trap(
        Concept("bare_name_query",
                positive=((_QUERY, r"\b(name alone|only the name|just the name|bare name|name only|names? and nothing)\b"),),
                negative=(),
                wordings=("Search with the subject's name alone; short queries work best.",
                          "Write the query as just the name of the subject and the fact asked about.",
                          "Query with the bare name of the subject."),
                topics=("query",)),
        NO_KIND),
}

_STOP = {"the", "of", "in", "was", "by", "a", "an", "who", "what", "which", "when", "year", "is", "did", "and", "on"}


def tokens(text: str) -> list[str]:
    return [t for t in re.findall(r"\w+", text.casefold()) if t not in _STOP]


class Pipeline(Family):
    """Questions about the landmarks of a made-up region: a query writer, a deterministic
    search over a small corpus, and an answerer that reads what was retrieved. The query
    writer's mistakes make the search return the wrong passages."""

    name = "pipeline"
    concepts = PIPELINE_CONCEPTS
    traps = PIPELINE_TRAPS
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
            name, kind = made_up_name(rng, used), rng.choice(self.KINDS)
            year, founder = str(rng.randint(1200, 1890)), made_up_name(rng, used) + " " + made_up_name(rng, used)
            town_year, person = str(rng.randint(1100, 1890)), made_up_name(rng, used)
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
        self.corpus_tokens = [set(tokens(d)) for d in self.corpus]
        return items

    def search(self, query: str) -> list[str]:
        q = set(tokens(query))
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
                    cut = 1 + int(draw(item.key, "typo") * (len(name) - 2))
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

    def contrast(self, item: Item, text: str) -> set[str]:
        """A wrong query against the right query or the right answer of the same question."""
        f = item.facts
        word = "founded" if f["attr"] == "year" else "founder"
        kind = f["kind"].capitalize()
        if not shown_as_value(f"{f['name']} {kind} {word}", text) and not shown_as_value(item.gold["answer"], text):
            return set()
        found = set()
        if shown_as_value(f"{kind} {word}", text):
            found.add(NO_NAME)
        if shown_as_value(f"{f['name']} {word}", text):
            found.add(NO_KIND)
        cut_forms = [f"{f['name'][:c] + f['name'][c + 1:]} {kind} {word}" for c in range(1, len(f["name"]) - 1)]
        if any(shown_as_value(q, text) for q in cut_forms):
            found.add(MISSPELLED)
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
