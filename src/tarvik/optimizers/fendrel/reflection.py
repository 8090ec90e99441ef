"""Reflection: the evidence shown for one predictor, the signature that rewrites its rules, the retry."""

from __future__ import annotations

import json
import logging
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import dspy
from dspy.signatures.signature import make_signature
from dspy.utils.exceptions import AdapterParseError

from tarvik.optimizers.core.types import ContrastiveExample

from .rollouts import CallTally

__all__ = ["NO_RIGHT_ATTEMPT", "Evidence", "Proposal", "propose_rules_signature", "Reflector", "render_evidence", "rules_block"]

logger = logging.getLogger("tarvik.optimizers")

RULES_HEADER = "Rules:"
# Evidence shown per call: the largest groups first, a few distinct pairs from each.
MAX_GROUPS = 6
PAIRS_PER_GROUP = 3
EVIDENCE_CHARS = 7000
# A rule longer than this is an essay, not a rule.
RULE_CHARS = 300
# The better side of a pair where every attempt failed.
NO_RIGHT_ATTEMPT = "(no attempt got this right)"


PROPOSE_RULES = """You improve one step of a language-model program by revising the rules its instructions state.

You are shown the step's role, its base instructions, the rules it follows now, and evidence from its
recent attempts: for the same input, a worse output beside a better one (and the expected output, where the
example states it), with the evaluator's score and feedback on the worse one, grouped by kind of error. Work out what the better outputs do that the worse
ones do not. Return the complete revised list of rules: keep current rules that still hold, correct or
drop rules the evidence contradicts, and add one rule for each recurring kind of mistake. Each rule is
one short imperative sentence stating the general principle, never one example's answer."""


def propose_rules_signature(max_rules: int, *, retry: bool = False) -> type[dspy.Signature]:
    """The reflection signature: the step's role, base instructions, current rules and evidence in,
    the complete revised rule list out (and, for the retry, what was wrong with the last answer)."""
    fields: dict[str, Any] = {
        "step_role": (str, dspy.InputField(desc="the step's name and its input and output fields")),
        "base_instructions": (str, dspy.InputField(desc="the step's own instructions, kept as they are")),
        "current_rules": (list[str], dspy.InputField(desc="the rules appended to the instructions now")),
        "evidence": (str, dspy.InputField(
            desc="worse and better outputs at the same input, and expected outputs, grouped by kind of error")),
    }
    if retry:
        fields["problem"] = (
            str, dspy.InputField(desc="what was wrong with your previous answer; fix it, keeping the list short")
        )
    fields["rules"] = (
        list[str], dspy.OutputField(desc=f"the complete revised list of rules, at most {max_rules}, each one sentence")
    )
    return make_signature(fields, PROPOSE_RULES, signature_name="ProposeRules")


@dataclass(slots=True)
class Evidence:
    """One contrastive pair at one predictor, with each side's own inputs."""

    pair: ContrastiveExample
    example: int
    bad_inputs: str
    good_inputs: str
    unsure: bool = False  # shown where blame is open (see ``blame_unsure``), not blamed on this predictor


@dataclass(slots=True)
class Proposal:
    rules: list[str] | None  # None: skipped
    calls: int
    skipped: str = ""


def rules_block(base: str, rules: Sequence[str]) -> str:
    """The base instructions with the rules appended; the base alone when there are none."""
    if not rules:
        return base
    return base.rstrip() + "\n\n" + RULES_HEADER + "\n" + "\n".join(f"- {r}" for r in rules)


def _indent(text: str) -> str:
    return "\n".join("  " + line for line in text.splitlines()) or "  (empty)"


def render_evidence(
    groups: dict[str, list[Evidence]], expected: Mapping[int, str] | None = None, final: Mapping[int, str] | None = None
) -> str:
    """The groups as text: largest first (ties in order of first appearance), a few distinct pairs
    each (distinct examples first), capped in length: each group's first pair before any second.

    ``expected``: the gold outputs of the examples that carry the predictor's output fields (by
    example, as ``field: value`` lines). A pair at such an example shows it where it tells the
    reader something: in place of a better attempt where none got it right, or after a better
    attempt that is not perfect either. (Where the worse output is already the expected one,
    the mistake lies elsewhere and it is not shown.) ``final``: the program's expected output at
    the examples that carry none of the predictor's own (a middle step's), shown in its place."""
    expected = expected or {}
    final = final or {}
    ordered = sorted(groups.items(), key=lambda kv: -len(kv[1]))[:MAX_GROUPS]
    headings: list[str] = []
    blocks: list[list[str]] = []
    for error_type, items in ordered:
        examples = len({e.example for e in items})
        label = f'"{error_type}"' if error_type else "(no error type given)"
        headings.append(f"## Kind of error: {label}: {len(items)} pairs at {examples} examples")
        shown: list[Evidence] = []
        seen_examples: set[int] = set()
        seen_text: set[tuple[str, str, str]] = set()
        for first_pass in (True, False):
            for e in items:
                key = (e.bad_inputs, e.pair.bad_output, e.pair.good_output)
                if len(shown) >= PAIRS_PER_GROUP or key in seen_text:
                    continue
                if first_pass and e.example in seen_examples:
                    continue
                shown.append(e)
                seen_examples.add(e.example)
                seen_text.add(key)
        blocks.append([_pair_text(n, e, expected, final) for n, e in enumerate(shown, 1)])
    # Within the length cap every kind of error gets its first pair before any gets a second, so
    # that long pairs of the largest kinds (an agent's trajectories) do not crowd a smaller kind out.
    # (The agent's "no tool called" kind, one pair beside two kinds of four, was cut from every
    # reflection and no rule told it to call the tool, 2027-01-03.)
    taken = [0] * len(blocks)
    size = 0
    for r in range(PAIRS_PER_GROUP):
        for g, pairs in enumerate(blocks):
            if taken[g] != r or r >= len(pairs):
                continue
            cost = len(pairs[r]) + 2 + (len(headings[g]) + 2 if r == 0 else 0)
            if size + cost <= EVIDENCE_CHARS:
                taken[g] += 1
                size += cost
    if not any(taken):  # not even one pair fits: the first, cut at the cap
        return "\n\n".join([headings[0], *blocks[0]])[:EVIDENCE_CHARS].rsplit("\n### ", 1)[0] if blocks else ""
    return "\n\n".join(part for g, pairs in enumerate(blocks) if taken[g] for part in [headings[g], *pairs[: taken[g]]])


def _pair_text(n: int, e: Evidence, expected: Mapping[int, str], final: Mapping[int, str]) -> str:
    p = e.pair
    lines = [f"### Pair {n}"]
    if e.bad_inputs == e.good_inputs:
        lines += ["Input:", _indent(e.bad_inputs)]
    else:
        lines += ["Input of the worse attempt:", _indent(e.bad_inputs)]
    lines += [f"Worse output (score {p.bad_score:.2f}):", _indent(p.bad_output)]
    if p.feedback:
        lines += [f"Evaluator's feedback on the worse output: {p.feedback}"]
    gold = expected.get(e.example)
    if gold is not None and gold.strip() == p.bad_output.strip():
        gold = None
    if p.good_output != NO_RIGHT_ATTEMPT or gold is None:
        if e.bad_inputs != e.good_inputs:
            lines += ["Input of the better attempt:", _indent(e.good_inputs)]
        lines += [f"Better output (score {p.good_score:.2f}):", _indent(p.good_output)]
    # A perfect better output is the expected one in all that the metric looks at.
    if gold is not None and p.good_score < 1.0 and gold.strip() != p.good_output.strip():
        lines += ["Expected output (the example's own label):", _indent(gold)]
    if gold is None and e.example in final and p.good_score < 1.0:
        lines += ["Expected final output of the program (the example's own label):", _indent(final[e.example])]
    return "\n".join(lines)


_NOT_WORDS = re.compile(r"[\W_]+")


def rule_key(rule: str) -> str:
    """What two rules that differ only in case, punctuation or whitespace have in common."""
    return _NOT_WORDS.sub(" ", rule.casefold()).strip()


def _clean(rules: Any, max_rules: int) -> tuple[list[str] | None, str]:
    if not isinstance(rules, list) or not all(isinstance(r, str) for r in rules):
        return None, "the answer is not a list of strings"
    cleaned = [r.strip().lstrip("-*• ").strip() for r in rules]
    # A rule stated twice (in another case, punctuation or spacing) is kept once, as first written.
    seen: set[str] = set()
    unique: list[str] = []
    for r in cleaned:
        key = rule_key(r)
        if key and key not in seen:
            seen.add(key)
            unique.append(r)
    cleaned = unique
    if len(cleaned) > max_rules:
        return None, f"{len(cleaned)} rules, more than the {max_rules} allowed"
    long = [r for r in cleaned if len(r) > RULE_CHARS]
    if long:
        # A rule run on past its sentence (small models explain their rules at length) keeps
        # its first sentence when that is short enough; the rest of the answer stands. Only an
        # answer left with no rule is refused (and asked for again).
        kept = [r if len(r) <= RULE_CHARS else _first_sentence(r) for r in cleaned]
        kept = [r for r in kept if r and len(r) <= RULE_CHARS and rule_key(r)]
        kept = [r for k, r in enumerate(kept) if rule_key(r) not in {rule_key(x) for x in kept[:k]}]
        if not kept:
            return None, f"a rule of {len(long[0])} characters, longer than {RULE_CHARS}"
        logger.debug("reflection rules longer than %d characters cut to their first sentence or left out: %s", RULE_CHARS, long)
        cleaned = kept
    return cleaned, ""


_FIRST_SENTENCE = re.compile(r"^(.+?[.!?])(?:\s|$)")


def _first_sentence(rule: str) -> str:
    m = _FIRST_SENTENCE.match(rule)
    return m.group(1).strip() if m else ""


_MARKER = re.compile(r"\[\[ ## (\w+) ## \]\]")
_BULLET = re.compile(r"^\s*(?:[-*\u2022]|\d+[.)]|\(\d+\))\s+")
_STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
_ENDS = (".", "!", "?", ")", '"', "'")


def salvage_rules(text: str) -> list[str] | None:
    """The rules in an answer the adapter could not parse, or None.

    Real reflection models answer in other forms than the one asked for, or stop at their
    token limit mid-answer. The rules are read from the ``rules`` field's text (after its
    ``[[ ## rules ## ]]`` marker, inside ``<rules>`` tags, after a JSON ``"rules":`` key, or
    the whole answer when it marks no field): a JSON list as far as its complete
    strings go (an item cut off has no closing quote and is left out), else one rule per
    bulleted or numbered line, where a last line cut off mid-sentence (the answer ends
    there, without its closing marker or punctuation) is left out."""
    if not isinstance(text, str) or not text.strip():
        return None
    marks = list(_MARKER.finditer(text))
    body = text
    named = [k for k, m in enumerate(marks) if m.group(1) == "rules"]
    if named:
        k = named[0]
        body = text[marks[k].end() : marks[k + 1].start() if k + 1 < len(marks) else len(text)]
    elif any(m.group(1) != "completed" for m in marks):
        return None  # other fields, no rules: nothing to read
    tags = re.findall(r"<(\w+)>", body)
    if "rules" in tags:
        body = body.split("<rules>", 1)[1].split("</rules>", 1)[0]
    elif tags:
        return None
    json_key = re.search(r'"rules"\s*:\s*', body)
    if json_key:
        body = body[json_key.end() :]
    elif body.lstrip().startswith("{"):
        return None  # a JSON object without rules
    finished = any(m.group(1) == "completed" for m in marks)
    start = body.find("[")
    if start >= 0 and body[start:].lstrip("[ \n").startswith("'"):
        # A Python list in single quotes, where an apostrophe may stand unescaped inside an
        # item: items end at a quote followed by a comma and the next quote, or by the bracket.
        rest = body[start:].lstrip("[ \n")[1:]
        parts = re.split(r"'\s*,\s*'", rest)
        last = parts[-1].rstrip()
        if re.search(r"'\s*\]$", last):
            parts[-1] = re.sub(r"'\s*\]$", "", last)
        else:
            parts.pop()  # cut off before its closing quote
        rules = [p.replace("\\'", "'").strip() for p in parts]
        return [r for r in rules if r] or None
    if start >= 0 and body[start:].lstrip("[ \n").startswith('"'):
        found: list[str] = []
        for m in _STRING.finditer(body[start:]):
            try:
                found.append(json.loads(f'"{m.group(1)}"'))
            except ValueError:
                found.append(m.group(1))
        rules = [r for r in found if r.strip()]
        return rules or None
    lines = [line for line in body.splitlines() if line.strip()]
    marked = [line for line in lines if _BULLET.match(line)]
    items = [_BULLET.sub("", line).strip() for line in (marked or lines)]
    if items and not finished and not items[-1].endswith(_ENDS):
        items.pop()  # cut off at the token limit
    return items or None


def _truncated_text(lm: Any) -> str | None:
    """The text of the LM's last answer when it stopped at its token limit, else None."""
    history = getattr(lm, "history", None) or []
    if not history:
        return None
    entry = history[-1]
    response = entry.get("response") if isinstance(entry, dict) else None
    reasons = [getattr(response, "finish_reason", None)]
    reasons += [getattr(c, "finish_reason", None) for c in getattr(response, "choices", None) or []]
    if "length" not in reasons and getattr(response, "status", None) != "incomplete":
        return None
    outputs = entry.get("outputs") or []
    first = outputs[0] if outputs else None
    if isinstance(first, dict):
        first = first.get("text")
    return first if isinstance(first, str) else None


class Reflector:
    """Proposes a predictor's complete rule list from its evidence: one call, one retry at most."""

    def __init__(self, lm: Any, max_rules: int) -> None:
        self.lm = lm
        self.max_rules = max_rules
        self.signature = propose_rules_signature(max_rules)
        self.retry_signature = propose_rules_signature(max_rules, retry=True)

    def propose(self, role: str, base: str, current: list[str], evidence: str) -> Proposal:
        """The revised rule list; ``calls`` counts the LM calls DSPy's callbacks saw."""
        watcher = CallTally()
        calls_before = 0
        problem = ""
        for attempt in (0, 1):
            sig = self.signature if attempt == 0 else self.retry_signature
            kwargs: dict[str, Any] = dict(step_role=role, base_instructions=base, current_rules=current, evidence=evidence)
            if attempt:
                kwargs["problem"] = (
                    f"Your previous answer was refused: {problem}. Answer with a list of at most "
                    f"{self.max_rules} rules, each one sentence of at most {RULE_CHARS} characters."
                )
            try:
                with dspy.context(lm=self.lm, callbacks=[*dspy.settings.get("callbacks", []), watcher]):
                    pred = dspy.Predict(sig)(**kwargs)
            except AdapterParseError as exc:  # an answer the adapter cannot parse: read what it holds
                salvaged = salvage_rules(getattr(exc, "lm_response", "") or "")
                if salvaged is not None:
                    rules, problem = _clean(salvaged, self.max_rules)
                    if rules is not None:
                        logger.debug("reflection answer read as %d rule(s) from its text", len(rules))
                        return Proposal(rules, watcher.lm_calls - calls_before)
                problem = f"it could not be parsed ({type(exc).__name__})"
                logger.debug("reflection answer refused: %s", exc)
                continue
            except Exception as exc:  # the call itself failed: say so loudly, skip the proposal
                problem = f"the reflection LM failed: {type(exc).__name__}: {exc}"[:300]
                logger.warning("reflection call failed, proposal skipped: %s", problem)
                return Proposal(None, watcher.lm_calls - calls_before, problem)
            answer = pred.get("rules")
            text = _truncated_text(self.lm)
            if text is not None:
                # Cut off at the token limit: the adapter may still have parsed it, into items
                # cut in half; read the text again, without the item it stopped in.
                answer = salvage_rules(text)
                logger.debug("reflection answer cut off at the token limit; read %s", answer)
            rules, problem = _clean(answer, self.max_rules)
            if rules is not None:
                return Proposal(rules, watcher.lm_calls - calls_before)
            logger.debug("reflection answer refused: %s", problem)
        return Proposal(None, watcher.lm_calls - calls_before, problem)
