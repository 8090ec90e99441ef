"""Which of the reflection LM's rules are kept: a rule must be general, agree with the labels and add
to the instructions.

A rule is left out when it

* ties one training example's particulars together: a name only that example's inputs hold, or
  the example's wrong output, beside its right output or another of its particulars ("the capital
  of Orfenne is Rinsar, not Stocor"). A right output named alone, or beside a wrong one of another
  form ("write 45.50 EUR, not 45 EUR"), illustrates a general rule and is kept;
* quotes an example value (one with a digit) whose form no label, right output or input has, and
  says nothing against it ('write amounts as "45 EUR"' when every label reads "45.50 EUR"); or
  asks for whole numbers where every label with a number has a fraction; or states a form in
  placeholders (DD/MM/YYYY) that no label or right output has, saying nothing against it;
* is markup of fields rather than a sentence (an adapter's ``[[ ## field ## ]]`` marker, tags, a
  JSON object);
* repeats the predictor's own instructions, or words of the reflection prompt itself (four or
  more: a small reflection model may hand back "correct or drop rules the evidence contradicts");
* repeats itself: a run of six words or more stated twice, as a small model writes when it loops
  ("... and the number before the last digit is not 0 and the number before the last digit is
  not 0").

What counts as particular is read from the data, not from a list of words: a value or a name is
particular to an example when no other training example has it and the instructions do not name it.
"""

from __future__ import annotations

import functools
import json
import re
from collections import Counter
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

import dspy

from .evidence import PERFECT, answer_fields
from .reflection import PROPOSE_RULES, propose_rules_signature, rule_key
from .rollouts import Run

__all__ = ["RuleScreen", "unwrapped"]

# Shorter values (normalised) are too common to be particular ("no", "2").
_SHORTEST_VALUE = 3
# Longer values are free text, which a rule does not name whole.
_LONGEST_VALUE = 120
# A name in an input: a capitalised word inside a sentence (the first word of one is any word;
# numbers are what a rule's illustration converts, not what identifies the example).
_INPUT_WORD = re.compile(r"(?<![.!?:]\s)(?<![.!?:]\s\s)(?<!^)\b[A-Z][A-Za-z]{2,}\b")
_QUOTED = re.compile(r"\"([^\"\n]{1,80})\"|“([^”\n]{1,80})”|`([^`\n]{1,80})`|(?<!\w)'([^'\n]{1,80})'(?!\w)")
_NEGATION = re.compile(
    r"\b(?:not|never|no|avoid\w*|instead|rather|without|wrong|incorrect\w*|unlike|except)\b|n't\b", re.IGNORECASE
)
_FRACTION = re.compile(r"\d[.,]\d")
# A rule asking for whole numbers, which labels that all have fractions contradict.
_WHOLE = re.compile(r"\b(?:whole[- ]numbers?|integers?|no decimals?|without decimals?|drop the decimals?)\b", re.IGNORECASE)
# A date or time pattern in placeholders: YYYY-MM-DD, DD/MM/YYYY, HH:MM, hh:mm:ss.
_PLACEHOLDERS = re.compile(r"(?<![\w-])(?:[YMDHS]{1,4}(?:[-/.:][YMDHS]{1,4})+|[ymdhs]{1,4}(?:[-/.:][ymdhs]{1,4})+)(?![\w-])")
_SHORTEST_REWORDING = 5  # words
_SENTENCES = re.compile(r"(?<=[.!?;])\s+|\n+")
_SHORTEST_ECHO = 4  # words of the reflection prompt that make an echo of it, not a phrase
_SHORTEST_LOOP = 6  # words stated twice in one rule: the model looping, not parallel clauses
# Headings of the evidence the reflection is shown (see ``render_evidence``), as rule keys.
_HEADING = re.compile(r"\d+ pairs? at \d+ examples?|pair \d+|kind of error( .*)?")

_MARKER = re.compile(r"\[\[\s*##\s*\w+\s*##\s*\]\]")
_CLOSING_TAG = re.compile(r"</\s*\w+\s*>")
_TAG = re.compile(r"<\s*(\w+)\s*>")
_EDGE = ".,;:!?()[]{}\"'"


def _padded(text: str) -> str:
    return f" {rule_key(text)} "


def _token_shape(text: str) -> tuple[str, ...]:
    """The form of a text, token by token: digit runs as 9, capital runs as A, lower-case runs as a."""
    tokens = []
    for token in text.split():
        token = token.strip(_EDGE)
        if token:
            token = re.sub(r"[0-9]+", "9", token)
            token = re.sub(r"[A-Z]+", "A", token)
            tokens.append(re.sub(r"[a-z]+", "a", token))
    return tuple(tokens)


def _numbers(text: str) -> set[int]:
    return {int(n) for n in re.findall(r"\d+", text)}


def _within(part: tuple[str, ...], whole: tuple[str, ...]) -> bool:
    n = len(part)
    return any(whole[k : k + n] == part for k in range(len(whole) - n + 1))


@dataclass(slots=True)
class _Particulars:
    """One example's particulars, as normalised keys."""

    words: set[str] = field(default_factory=set)
    numbers: set[int] = field(default_factory=set)  # the numbers its inputs state
    right: set[str] = field(default_factory=set)
    wrong: set[str] = field(default_factory=set)


@dataclass(slots=True)
class RuleScreen:
    """What one predictor's proposed rules are checked against (see the module's doc)."""

    base: str
    fields: frozenset[str]
    forms: list[tuple[str, ...]]  # the forms a quoted example may have: labels, right outputs, inputs
    answers: list[tuple[str, ...]]  # the forms of the labels and right outputs
    labelled: bool  # whether the training examples carry this predictor's outputs
    fractions: bool  # whether every label with a number has a fraction (45.50 EUR), two labels at least
    particulars: dict[int, _Particulars]
    shapes: dict[str, tuple[str, ...]]  # value key -> the value's form

    @classmethod
    def build(
        cls, signature: Any, base: str, train: list[dspy.Example], pool: Iterable[int], runs: dict[int, list[Run]],
        name: str, labels: dict[str, str] | None = None,
    ) -> RuleScreen:
        """The screen for predictor ``name``: from the training examples (their inputs, and their
        labels where they carry the predictor's outputs; ``labels``: under which names, see
        ``label_fields``) and the runs at the examples of ``pool``."""
        outs = answer_fields(signature)
        where = [(labels or {}).get(k, k) for k in outs]
        vocabulary = _padded(" ".join([base, *[_describe(k, info) for k, info in signature.fields.items()]]))
        input_keys = list(signature.input_fields)

        def inputs_of(example: dspy.Example) -> list[str]:
            return [str(v) for v in example.inputs().values()]

        def labels_of(example: dspy.Example) -> list[str]:
            return [str(example[k]) for k in where if k in example]

        # How many examples hold each input word and each value: a particular is held by one.
        word_count: Counter[str] = Counter()
        value_count: Counter[str] = Counter()
        for ex in train:
            word_count.update({w for text in inputs_of(ex) for w in _INPUT_WORD.findall(text)})
        pool = list(dict.fromkeys(pool))
        outputs: dict[int, list[tuple[str, bool]]] = {}
        for i in pool:
            seen = []
            for run in runs.get(i, []):
                for call in run.at(name):
                    seen += [(str(call.outputs.get(k)), run.score.value >= PERFECT) for k in outs if call.outputs.get(k) is not None]
            outputs[i] = seen
        shapes: dict[str, tuple[str, ...]] = {}
        for k, ex in enumerate(train):
            values = labels_of(ex) + [v for v, _ in outputs.get(k, [])]
            keys = {rule_key(v) for v in values}
            value_count.update(keys)
            for v in values:
                shapes.setdefault(rule_key(v), _token_shape(v))

        def particular(key: str) -> bool:
            return (_SHORTEST_VALUE <= len(key) <= _LONGEST_VALUE and value_count[key] == 1
                    and f" {key} " not in vocabulary)

        particulars: dict[int, _Particulars] = {}
        for i in pool:
            p = _Particulars(numbers={n for text in inputs_of(train[i]) for n in _numbers(text)})
            p.words = {rule_key(w) for text in inputs_of(train[i]) for w in _INPUT_WORD.findall(text)
                       if word_count[w] == 1 and f" {rule_key(w)} " not in vocabulary}
            right = {rule_key(v) for v in labels_of(train[i])} | {rule_key(v) for v, ok in outputs[i] if ok}
            wrong = {rule_key(v) for v, ok in outputs[i] if not ok} - right
            p.right, p.wrong = {k for k in right if particular(k)}, {k for k in wrong if particular(k)}
            if p.words or p.right or p.wrong:
                particulars[i] = p

        labelled = bool(outs) and any(all(k in ex for k in where) for ex in train)
        answers = [_token_shape(v) for ex in train for v in labels_of(ex)]
        answers += [_token_shape(v) for seen in outputs.values() for v, ok in seen if ok]
        forms = [_token_shape(base), *answers, *(_token_shape(v) for ex in train for v in inputs_of(ex))]
        numbers = [v for ex in train for v in labels_of(ex) if re.search(r"\d", v)]
        fractions = len(numbers) >= 2 and all(_FRACTION.search(v) for v in numbers)
        fields = frozenset(k.casefold() for k in [*input_keys, *signature.output_fields])
        return cls(base, fields, forms, answers, labelled, fractions, particulars, shapes)

    def refusal(self, rule: str) -> str:
        """Why the rule is left out, or "" when it is kept."""
        if self._markup(rule):
            return "is markup of fields, not a rule"
        key = _padded(rule)
        if key.strip() and (self._repeats(key) or self._echoes(rule)):
            return "repeats the instructions"
        if len(key.split()) >= _SHORTEST_ECHO and key in _prompt():
            return "repeats the reflection prompt"
        if _loops(key):
            return "repeats itself"
        if self._tied(key):
            return "names one example's answer"
        if self._contradicted(rule):
            return "asks for a form the labels do not have"
        return ""

    def _repeats(self, key: str) -> bool:
        return key in _padded(self.base) or self._reworded(key)

    def _echoes(self, rule: str) -> bool:
        """Whether each sentence of a rule of several repeats the instructions or is a heading of
        the evidence shown ("2 pairs at 2 examples"): a small reflection model sent back
        "Write the date as YYYY-MM-DD. 2 pairs at 2 examples" as a rule for a predictor so
        instructed."""
        parts = [rule_key(p) for p in _SENTENCES.split(rule)]
        parts = [p for p in parts if p]
        return len(parts) >= 2 and all(self._repeats(f" {p} ") or _HEADING.fullmatch(p) for p in parts)

    def _reworded(self, key: str) -> bool:
        """Whether the rule is a sentence of the instructions with one word changed, added or left
        out (a negation apart): "Normalise the date as YYYY-MM-DD" for "Write the date as
        YYYY-MM-DD". Five words at least: in a shorter sentence one word can be the point."""
        words = key.split()
        if len(words) < _SHORTEST_REWORDING or _NEGATION.search(key):
            return False
        for sentence in _SENTENCES.split(self.base):
            base = rule_key(sentence).split()
            if abs(len(base) - len(words)) <= 1 and len(base) >= _SHORTEST_REWORDING and _one_edit(base, words):
                return True
        return False

    def _markup(self, rule: str) -> bool:
        if _MARKER.search(rule) or _CLOSING_TAG.search(rule):
            return True
        if any(t.casefold() in self.fields or "field" in t.casefold() for t in _TAG.findall(rule)):
            return True
        text = rule.strip()
        if text.startswith("{"):
            try:
                return isinstance(json.loads(text), dict)
            except ValueError:
                return False
        return False

    def _tied(self, key: str) -> bool:
        for p in self.particulars.values():
            right = [v for v in p.right if f" {v} " in key]
            wrong = [v for v in p.wrong if f" {v} " in key]
            # A name counts apart from the values named (a wrong answer may repeat the question's);
            # a value made from the input's numbers illustrates a conversion ("write March 15,
            # 2028 as 2028-03-15"), whatever names the input holds.
            rest = key
            for v in right + wrong:
                rest = rest.replace(f" {v} ", "  ")
            words = [w for w in p.words if f" {w} " in rest]
            if words and any(not _numbers(v) & p.numbers for v in right + wrong):
                return True
            # A right and a wrong output of the same form differ in content: the example's answer.
            if any(self.shapes.get(r) == self.shapes.get(w) for r in right for w in wrong):
                return True
        return False

    def _contradicted(self, rule: str) -> bool:
        if not self.labelled or _NEGATION.search(rule):
            return False
        if self.fractions and _WHOLE.search(rule):
            return True
        for m in _QUOTED.finditer(rule):
            quoted = next(g for g in m.groups() if g is not None)
            if not re.search(r"\d", quoted):
                continue
            shape = _token_shape(quoted)
            if shape and not any(_within(shape, form) for form in self.forms):
                return True
        # A pattern of placeholders (DD/MM/YYYY, HH:MM) states the form asked for: one at least
        # must be a form that labels or right outputs have.
        patterns = [(re.sub(r"[A-Za-z]+", "9", m.group()),) for m in _PLACEHOLDERS.finditer(rule)]
        if patterns and not any(_within(p, form) for p in patterns for form in self.answers):
            return True
        return False


_TAG_PAIR = re.compile(r"<\s*(\w+)\s*>(.*?)<\s*/\s*\1\s*>", re.DOTALL)


def unwrapped(rule: str, fields: Iterable[str]) -> str:
    """A rule that a reflection model wrapped in tags of its own, as the text inside them:
    "<rule>\nWrite dates as YYYY-MM-DD.\n</rule>" as "Write dates as YYYY-MM-DD.", and the
    parts of "<rule><head>A.</head><tail>B.</tail></rule>" as "A. B." (a small real model
    wrapped most of its rules so, and answers to the same prompt without them were read as
    rules). Unchanged when a tag pair names one of the predictor's ``fields`` or a field (a
    demo's or an adapter's markup, which the screen refuses), when a tag is left open or
    closed alone, or when no words are left; a tag with no closing one is a placeholder
    ("Write amounts as <number> <code>.") and is kept."""
    names = {f.casefold() for f in fields}
    text = rule
    while True:
        pairs = list(_TAG_PAIR.finditer(text))
        if not pairs:
            break
        if any(m.group(1).casefold() in names or "field" in m.group(1).casefold() for m in pairs):
            return rule
        text = _TAG_PAIR.sub(lambda m: f"\n{m.group(2)}\n", text)
    if text == rule or _CLOSING_TAG.search(text):
        return rule
    words = " ".join(line.strip() for line in text.splitlines() if line.strip())
    return words if re.search(r"\w", words) else rule


def _describe(key: str, info: Any) -> str:
    """A field's name, description and type, as the instructions the LM sees name them."""
    extra = getattr(info, "json_schema_extra", None) or {}
    return " ".join([key, str(extra.get("desc", "")), str(getattr(info, "annotation", ""))])


@functools.cache
def _prompt() -> str:
    """The reflection prompt's own words: its instructions and its fields' descriptions."""
    fields = propose_rules_signature(1, retry=True).fields
    return _padded(" ".join([PROPOSE_RULES, *(_describe(k, f) for k, f in fields.items())]))


def _loops(key: str) -> bool:
    """Whether some run of _SHORTEST_LOOP words occurs twice in the rule. ("If the text is in
    pounds, ...; if the text is in grams, ..." repeats five.)"""
    words = key.split()
    runs = [tuple(words[k : k + _SHORTEST_LOOP]) for k in range(len(words) - _SHORTEST_LOOP + 1)]
    return len(set(runs)) < len(runs)


def _one_edit(a: list[str], b: list[str]) -> bool:
    """Whether two word lists differ by at most one word changed, added or left out."""
    if len(a) > len(b):
        a, b = b, a
    k = 0
    while k < len(a) and a[k] == b[k]:
        k += 1
    return a[k + (len(a) == len(b)):] == b[k + 1:]
