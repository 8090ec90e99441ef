"""Rules an instruction can state, recognised in many wordings, and the seeded draws."""

from __future__ import annotations

import hashlib
import re
from dataclasses import dataclass
from typing import Any, Iterable


# --------------------------------------------------------------------------- seeded draws


def draw(*parts: Any) -> float:
    """A uniform draw in [0, 1) fixed by its arguments."""
    digest = hashlib.blake2b(repr(parts).encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big") / 2**64


def pick(options: list[str] | tuple[str, ...], *parts: Any) -> str:
    return options[int(draw(*parts) * len(options))]


# --------------------------------------------------------------------------- rule concepts

_QUOTED = re.compile(r"\"[^\"\n]{0,200}\"|“[^”\n]{0,200}”|`[^`\n]{0,200}`|(?<!\w)'[^'\n]{1,200}'(?!\w)")
_SENTENCE = re.compile(r"(?<=[.!?])(?<!\be\.g\.)(?<!\bi\.e\.)(?<!\bvs\.)(?<!\betc\.)\s+|\n+|;\s*|\s+-\s+|\s+—\s+")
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
    if m.group(0)[0] == "`" and re.fullmatch(r"\w+", inner):
        return f" {inner} "  # a field or tool name in code marks is a word of the sentence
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
