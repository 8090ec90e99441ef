"""The helpful side: rules written from the evidence a prompt shows, in the fields it asks for."""

from __future__ import annotations

import json
import re
from typing import Any

from .concepts import Concept, pick
from .prompts import Prompt, field_values
from .tasks import all_families
from .world import norm


# --------------------------------------------------------------------------- the helpful side

BLAND = (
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
            return "\n" + str(json.loads(m.group(0))) + "\n"
        except ValueError:
            return m.group(0)
    return _JSON_STRING.sub(one, text)


_CODE = re.compile(r"\b(def|class|self|return|import|lambda)\b|dspy\.|[(=]\s*$|^\s*[@#]|\w\(|\)\s*:?\s*$")


def _statements(text: str) -> str:
    """`text` without its lines of program code (code states no rule, whatever words it uses)."""
    return "\n".join(line for line in text.splitlines() if not _CODE.search(line))


def evidence(prompt: Prompt) -> list[Concept]:
    """The rules this prompt gives evidence of, in a fixed order."""
    shown = _unjson(prompt.body)
    body = _statements(shown)
    found: list[Concept] = []
    for fam in all_families():
        if not fam.mentioned_in(shown):
            continue
        # A reflection takes what the feedback says at its word: a wrong rule stated as
        # feedback is written as a rule too.
        rules, traps = fam.stated(body)
        names = rules | fam.contrasts(shown)
        found.extend(c for n, c in fam.concepts.items() if n in names)
        found.extend(t.concept for n, t in fam.traps.items() if n in traps)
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
    return str(m.group(1)).strip() if m else ""


def _current_rules(prompt: Prompt) -> list[str]:
    """The rules in force, when the prompt passes them as a list (an input named for rules)."""
    users = [m["content"] for m in prompt.messages if m["role"] == "user"]
    text = users[-1] if users else ""
    for spec in prompt.inputs:
        if "rule" in spec.name and spec.type.replace(" ", "").startswith("list"):
            value = field_values(text, [spec.name]).get(spec.name, "")
            try:
                rules = json.loads(value)
            except ValueError:
                rules = re.findall(r"<item>\s*(.*?)\s*</item>", value, re.DOTALL)
            if isinstance(rules, list):
                return [str(r) for r in rules]
    return []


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


def _module_block(prompt: Prompt, module: str) -> str:
    m = re.search(rf"Module {re.escape(module)}(?=\s)(.*?)(?:\n-{{10,}}|\Z)", prompt.body, re.DOTALL)
    return m.group(1) if m else ""


def _module_outputs(prompt: Prompt, module: str) -> set[str]:
    """The output fields a module shown in the prompt writes, when its definition is shown."""
    outs = _module_block(prompt, module).split("Output Fields:", 1)
    if len(outs) < 2:
        return set()
    return set(re.findall(r"^\s*\d+\.\s*`(\w+)`", outs[1].split("Instructions:", 1)[0], re.MULTILINE))


def _module_instructions(prompt: Prompt, module: str) -> str:
    return _module_block(prompt, module).partition("Instructions:")[2]


def helpful_reply(prompt: Prompt, seed: int, noise: Any) -> dict[str, Any] | str:
    rules = evidence(prompt)
    shown = _shown_output_keys(prompt.body)
    topics = {t for c in rules for t in c.topics}
    if shown & topics:
        # The prompt is about one predictor whose outputs it shows: rules about other
        # predictors' outputs do not belong in its instructions.
        rules = [c for c in rules if set(c.topics) & shown]
    key = (seed, noise, norm(prompt.body)[:4000])
    wording = {c.name: pick(c.wordings, "wording", c.name, *key) for c in rules}
    base = _base_instruction(prompt)
    # Rules already in force are kept as they are; only the missing ones are written.
    new = [c for c in rules if not c.stated_in(base)]
    if new:
        instruction = (base.rstrip() + "\n\n" if base else "") + "\n".join(f"- {wording[c.name]}" for c in new)
    else:
        instruction = base.rstrip() + (" " if base else "") + pick(BLAND, "bland", *key)
    current = _current_rules(prompt)
    rule_list = current + [wording[c.name] for c in new if not any(c.stated_in(r) for r in current)]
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
            out[spec.name] = rule_list
        elif t.startswith("dict"):
            names = _module_names(prompt) or ["program"]
            advice = {}
            for name in names:
                outs, has = _module_outputs(prompt, name), _module_instructions(prompt, name)
                mine = [wording[c.name] for c in rules
                        if (not outs or set(c.topics) & outs) and not c.stated_in(has)]
                advice[name] = " ".join(mine) if mine else pick(BLAND, "bland", name, *key)
            out[spec.name] = advice
        elif t in ("bool",):
            out[spec.name] = True
        elif t in ("int", "float"):
            out[spec.name] = 1
        else:
            out[spec.name] = instruction
    return out
