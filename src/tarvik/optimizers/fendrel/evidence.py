"""The evidence shown for one predictor, and its demos, from the incumbent's runs.

Blame: a pair of a worse and a better run at the same example counts for a predictor when,
at one of its calls, both runs gave it the same inputs and it answered differently; or when
it answered differently on other inputs and the metric's feedback names one of its output
fields. So a downstream step whose inputs differ only because an upstream step answered
differently is not blamed, and a step that answered the same in both runs never is.

Where an example has one run and nothing to contrast it with, a failure is shown to the steps
whose output fields its feedback names; when it names none but the last step's (the program's
output: "Wrong answer."), blame is open and every step called in the run is shown it, beside
the program's expected output: the mistake may have arisen at any of them.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, cast

import dspy

from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter, Score
from tarvik.optimizers.fendrel.mining import group_by_error_type, mine_tiered_pairs

from .jsonform import demo_key
from .reflection import NO_RIGHT_ATTEMPT, Evidence
from .rollouts import Call, Run

__all__ = ["PERFECT", "blame_unsure", "call_demo", "collect_evidence", "expected_output", "label_fields", "labelled_demos", "output_fields", "pick_demos"]

# A run at or above this score is perfect: its calls can become demos.
PERFECT = 1.0


def collect_evidence(
    name: str, pool: list[int], train: list[dspy.Example], runs: dict[int, list[Run]], *, single: bool,
    fields: tuple[str, ...], others: tuple[str, ...], min_improvement: float,
    steps: dict[str, tuple[str, ...]] | None = None,
) -> dict[str, list[Evidence]]:
    """The pairs at ``name`` this predictor is to blame for, grouped by error type.

    Blame: a pair counts for a predictor when, at one of its calls, both runs gave it the
    same inputs and it answered differently; or when it answered differently on other
    inputs and the metric's feedback names one of its output fields. So a downstream
    step whose inputs differ only because an upstream step answered differently is not
    blamed, and a step that answered the same in both runs never is.

    Where no pair blames this predictor, its worst failing attempt is shown with its
    feedback alone (when the metric gives any): to the only predictor of a program, or
    to a predictor whose output field the feedback names. Each predictor sees only the
    feedback sentences about it (see ``_feedback_for``). ``steps`` (every predictor's output
    fields) opens blame: the one run of an example whose feedback names no step's field but
    the last one's (see ``blame_unsure``) is shown, with the whole feedback, to this predictor
    too, when its output varies over the pool's runs (``Evidence.unsure``). (A four-step
    pipeline judged "Wrong answer." at the end had every rule written for its last step, which
    makes no mistake: 0.49 held-out at 60 calls on the simulated grid, 0.63 at 300; with blame
    open, 0.88 and 0.84, 2027-01-03.)"""
    formatter = ExampleFormatter()
    kept: list[Any] = []
    by_pair: dict[int, Evidence] = {}
    # A step that answered the same at every example, right or wrong, passed on nothing that
    # tells a failure from a success: open blame does not reach it.
    varies = len({c.outputs_text for i in pool for r in runs.get(i, []) for c in r.at(name)}) > 1
    for i in pool:
        # A run whose metric raised is scored 0 but shows nothing about the program.
        ex_runs = [r for r in runs.get(i, []) if r.evidence]
        attempts: list[Attempt] = []
        for k, run in enumerate(ex_runs):
            calls = run.at(name)
            text = "\n---\n".join(c.outputs_text for c in calls)
            reasoning = "\n---\n".join(c.reasoning for c in calls if c.reasoning)
            # The reasoning is passed through mining as the object it is: it carries which
            # run each side of a pair came from.
            attempts.append(Attempt(run.score, text, cast(str, _Side(k, reasoning))))
        inputs = dict(train[i].inputs().toDict())
        pairs = mine_tiered_pairs(inputs, attempts, formatter, min_improvement)
        found = False
        for p in pairs:
            bad, good = ex_runs[p.bad_reasoning.index], ex_runs[p.good_reasoning.index]
            if not _blamed(name, bad, good, _names_field(bad.score.feedback, fields)):
                continue
            found = True
            p.bad_reasoning, p.good_reasoning = p.bad_reasoning.text, p.good_reasoning.text
            p.feedback = _feedback_for(p.feedback, fields, others)
            kept.append(p)
            by_pair[id(p)] = Evidence(p, i, _inputs_text(bad, name), _inputs_text(good, name))
        if found:
            continue
        failed = [
            k for k, r in enumerate(ex_runs)
            if r.score.value < PERFECT and r.score.feedback and r.at(name)
            and (single or _names_field(r.score.feedback, fields)
                 or (steps is not None and varies and len(ex_runs) == 1 and blame_unsure(r, steps)))
        ]
        if not failed:
            continue
        k = min(failed, key=lambda j: ex_runs[j].score.value)
        worst = ex_runs[k]
        named = single or _names_field(worst.score.feedback, fields)
        p = ContrastiveExample(
            context=formatter.format_context(inputs),
            bad_output=str(attempts[k].prediction)[:500],
            bad_score=worst.score.value,
            good_output=NO_RIGHT_ATTEMPT,
            good_score=worst.score.value,
            error_type=worst.score.error_type,
            # Feedback that names no step's field but the last one's is about the program's
            # output, and so about every step's: it is shown whole.
            feedback=_feedback_for(worst.score.feedback, fields, others) if named else worst.score.feedback,
        )
        kept.append(p)
        by_pair[id(p)] = Evidence(p, i, _inputs_text(worst, name), _inputs_text(worst, name), unsure=not named)
    groups = group_by_error_type(kept)
    return {k: [by_pair[id(p)] for p in v] for k, v in groups.items()}

def expected_output(signature: Any, example: dspy.Example, labels: dict[str, str] | None = None) -> str | None:
    """The example's gold outputs for a predictor, as its outputs are shown in the evidence
    (``field: value`` lines, the reasoning left out), when the example carries every one of
    them (``labels``: where, see ``label_fields``); None when it does not (a middle step of a
    pipeline, whose outputs no label states)."""
    outs = answer_fields(signature)
    where = labels or {}
    if not outs or not all(where.get(k, k) in example for k in outs):
        return None
    return "\n".join(f"{k}: {_text(example[where.get(k, k)])}" for k in outs)


def _text(value: Any) -> str:
    return value if isinstance(value, str) else str(value)


def call_demo(call: Call) -> dspy.Example:
    """A perfect run's call of one predictor as its demo: the call's inputs and outputs."""
    return dspy.Example(augmented=True, **call.inputs, **{k: v for k, v in call.outputs.items() if v is not None})


def pick_demos(
    name: str, pool: list[int], train: list[dspy.Example], runs: dict[int, list[Run]], current: list[Any],
    signature: Any, max_demos: int, keep: int, labels: dict[str, str] | None = None,
) -> list[Any] | None:
    """Demos for ``name``: up to max_demos new ones, then the current demos up to ``keep`` in
    all. The new ones in this order: perfect runs at examples that also
    failed once (they show the right behaviour where it is hard); the training labels of
    examples that failed every time, when the example holds all of this predictor's
    fields; perfect runs at the other examples; then the current demos. One demo per
    example. None when nothing would change. ``labels``: where the examples hold each output
    field's gold value (see ``label_fields``; by default under the field's own name)."""
    ins = [k for k in signature.input_fields]
    outs = answer_fields(signature)
    where = labels or {f: f for f in outs}
    hard: list[Any] = []
    labelled: list[Any] = []
    easy: list[Any] = []
    for i in pool:
        ex_runs = [r for r in runs.get(i, []) if r.evidence]
        if not ex_runs:
            continue
        perfect = [r for r in ex_runs if r.score.value >= PERFECT]
        if not perfect:
            example = train[i]
            if all(k in example for k in ins) and all(where.get(f, f) in example for f in outs):
                labelled.append(dspy.Example(**{k: example[k] for k in ins}, **{f: example[where.get(f, f)] for f in outs}))
            continue
        calls = perfect[0].at(name)
        if not calls:
            continue
        demo = call_demo(calls[0])  # an agent's first turn: what it does with the question
        (hard if any(r.score.value < PERFECT for r in ex_runs) else easy).append(demo)
    picked = (hard + labelled + easy)[: max_demos]
    if not picked:
        return None
    # Demos are compared by their JSON form, the form the LM is shown and a resumed run reads.
    keys = {demo_key(d) for d in picked}
    for d in current:
        if len(picked) >= keep:
            break
        if demo_key(d) not in keys:
            picked.append(d)
    if [demo_key(d) for d in picked] == [demo_key(d) for d in current]:
        return None
    return picked


def label_fields(
    signature: Any, train: list[dspy.Example], pool: list[int], score: Callable[[Any, Any], Score], probe: int = 3
) -> dict[str, str]:
    """Where the training examples hold a predictor's gold outputs: {output field: example field}.

    Under the fields' own names when the examples carry them. Otherwise, for a predictor with
    one output whose inputs are all the examples' inputs, the examples' one other field (a
    common layout: ``answer`` in the data, ``date`` in the signature) when the metric itself
    scores that value, given as the predictor's output, perfect on the first ``probe`` examples
    of ``pool`` (the metric is called, no LM). {} when neither holds."""
    ins = list(signature.input_fields)
    outs = answer_fields(signature)
    if not outs:
        return {}
    if any(all(f in train[i] for f in ins + outs) for i in pool):
        return {f: f for f in outs}
    shown = [i for i in pool if set(ins) <= set(train[i].inputs().keys())][:probe]
    if len(outs) != 1 or not shown:
        return {}
    others = [set(train[i].keys()) - set(train[i].inputs().keys()) for i in shown]
    if any(o != others[0] for o in others) or len(others[0]) != 1:
        return {}
    (label,) = others[0]
    try:
        right = all(score(train[i], dspy.Prediction(**{outs[0]: train[i][label]})).value >= PERFECT for i in shown)
    except Exception:  # a metric that cannot read such a prediction does not vouch for it
        return {}
    return {outs[0]: label} if right else {}


def labelled_demos(
    signature: Any, train: list[dspy.Example], pool: list[int], k: int, labels: dict[str, str] | None = None
) -> list[Any]:
    """Up to ``k`` training examples as demos of a predictor (its input fields and its gold
    outputs), when the examples carry all of its fields (``labels``: where each output's gold
    value is held, see ``label_fields``): chosen to cover distinct kinds of input and of output
    form. Greedy farthest-first over each example's words and the shape of its outputs
    (digits, letters and punctuation as classes), from the first of ``pool``."""
    ins = list(signature.input_fields)
    outs = answer_fields(signature)
    where = labels or {f: f for f in outs}
    gold = [where.get(f, f) for f in outs]
    carried = [i for i in pool if all(f in train[i] for f in ins + gold)]
    if not carried or k <= 0:
        return []
    feats = {i: _features(train[i], ins, gold) for i in carried}
    chosen = [carried[0]]
    nearest = {i: _distance(feats[i], feats[carried[0]]) for i in carried}
    while len(chosen) < min(k, len(carried)):
        best = max((i for i in carried if i not in chosen), key=lambda i: nearest[i])  # first of the ties
        if nearest[best] <= 0.0:
            break  # the rest repeat what is chosen
        chosen.append(best)
        for i in carried:
            nearest[i] = min(nearest[i], _distance(feats[i], feats[best]))
    return [dspy.Example(**{f: train[i][f] for f in ins}, **{f: train[i][g] for f, g in zip(outs, gold)}) for i in chosen]


_WORD = re.compile(r"\w+")


def _shape(text: str) -> str:
    return re.sub(r"[A-Za-z]+", "a", re.sub(r"[0-9]+", "9", text))


def _features(example: dspy.Example, ins: list[str], outs: list[str]) -> tuple[frozenset[str], tuple[str, ...]]:
    words = frozenset(w.casefold() for f in ins for w in _WORD.findall(str(example[f])))
    return words, tuple(_shape(str(example[f])) for f in outs)


def _distance(a: tuple[frozenset[str], tuple[str, ...]], b: tuple[frozenset[str], tuple[str, ...]]) -> float:
    """Half from the words the inputs share (Jaccard), half from the output forms that differ."""
    union = len(a[0] | b[0])
    words = 1.0 - len(a[0] & b[0]) / union if union else 0.0
    forms = sum(x != y for x, y in zip(a[1], b[1])) / len(a[1]) if a[1] else 0.0
    return 0.5 * words + 0.5 * forms


@dataclass(slots=True)
class _Side:
    """Which run of an example an attempt came from, carried through mining as its reasoning."""

    index: int
    text: str


def blame_unsure(run: Run, steps: dict[str, tuple[str, ...]]) -> bool:
    """Whether a failed run of a program of several steps leaves its blame open: its feedback
    names no output field of a step but the last one called (``steps``: each predictor's
    output fields), so the mistake may have arisen at any step before it."""
    if len(steps) < 2 or not run.calls or len({c.predictor for c in run.calls}) < 2:
        return False
    last = run.calls[-1].predictor
    return not any(_names_field(run.score.feedback, f) for n, f in steps.items() if n != last)


def _blamed(name: str, bad: Run, good: Run, named: bool) -> bool:
    differs = False
    for a, b in zip(bad.at(name), good.at(name)):
        if a.outputs_text != b.outputs_text:
            if a.inputs_text == b.inputs_text:
                return True
            differs = True
    return differs and named


def _names_field(feedback: str, fields: tuple[str, ...]) -> bool:
    """Whether the feedback names one of the fields (``tool_calls`` also as "tool calls")."""
    if not feedback or not fields:
        return False
    text = feedback.casefold()
    return any(re.search(rf"\b{re.escape(f)}(s|es)?\b", text) for f in fields)


_SENTENCE_END = re.compile(r"(?<=[.!?])\s+(?=[A-Z])")


def _feedback_for(feedback: str, fields: tuple[str, ...], others: tuple[str, ...]) -> str:
    """The sentences of the feedback about this predictor: a sentence that names another
    predictor's output field and none of this one's is about that other step, and is left out."""
    if not feedback or not others:
        return feedback
    kept = [
        sentence
        for sentence in _SENTENCE_END.split(feedback)
        if _names_field(sentence, fields) or not _names_field(sentence, others)
    ]
    return " ".join(kept)


def answer_fields(signature: Any) -> list[str]:
    """A signature's output fields without the reasoning (what a label or a demo gives)."""
    return [k for k, info in signature.output_fields.items() if not _is_reasoning_field(k, info)]


def _is_reasoning_field(key: str, info: Any) -> bool:
    extra = getattr(info, "json_schema_extra", None) or {}
    return key == "reasoning" or "__dspy_reasoning_fallback" in extra


def output_fields(program: dspy.Module, name: str) -> tuple[str, ...]:
    sig = dict(program.named_predictors())[name].signature
    out: list[str] = []
    for key, info in sig.output_fields.items():
        if _is_reasoning_field(key, info):
            continue
        out += [key.casefold(), key.casefold().replace("_", " ")]
    return tuple(dict.fromkeys(out))


def _inputs_text(run: Run, name: str) -> str:
    calls = run.at(name)
    return calls[0].inputs_text if calls else ""
