"""Reading the prompts DSPy's adapters write, and writing replies in their formats."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Any, Iterable

from .world import Family, TaskCall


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
            tag = re.search(rf"<{name}>\s*(.*?)\s*</{name}>", text, re.DOTALL)
            if tag:
                values[name] = tag.group(1)
    if not values:
        try:
            obj = json.loads(text)
            if isinstance(obj, dict):
                values = {k: v if isinstance(v, str) else json.dumps(v) for k, v in obj.items() if k in names}
        except ValueError:
            pass
    return values


def task_call(prompt: Prompt, seed: int, noise: Any, family: Family) -> TaskCall | None:
    """What the fallible model sees, when the prompt asks about an item of `family`."""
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
    if not any(family.item_of(current[k]) for k in family.input_keys if k in current):
        return None
    demos = []
    for a, b in zip(msgs[:start], msgs[1:start]):
        if a["role"] == "user" and b["role"] == "assistant":
            demos.append((field_values(a["content"], in_names), field_values(b["content"], out_names)))
    call = TaskCall(seed, noise, prompt.instructions, current, out_names, demos)
    call.transcript = "\n\n".join(m["content"] for m in msgs[start:])
    call.rules, call.traps = family.stated(prompt.instructions)
    for d_in, d_out in demos:
        key = next((d_in[k] for k in family.input_keys if k in d_in), None)
        item = family.item_of(key) if key is not None else None
        if item is None:
            continue
        if family.demo_ok(item, d_out):
            # A right demo teaches against its item's own habits, and shows the right form
            # whatever its item.
            for habit in family.taught_by(item):
                call.demo_habits[habit] = call.demo_habits.get(habit, 0) + 1
    return call


# --------------------------------------------------------------------------- writing replies


def format_reply(prompt: Prompt, values: dict[str, Any]) -> str:
    if prompt.fmt == "json":
        return json.dumps(values, indent=2)
    if prompt.fmt == "xml":
        if "<item>" in prompt.system or "<entry key=" in prompt.system:
            return "\n\n".join(_xml(k, v) for k, v in values.items())
        # an XML format that nests no elements: structured values go in as JSON
        return "\n\n".join(f"<{k}>\n{v if isinstance(v, str) else json.dumps(v)}\n</{k}>" for k, v in values.items())
    parts = []
    for k, v in values.items():
        text = v if isinstance(v, str) else json.dumps(v)
        parts.append(f"[[ ## {k} ## ]]\n{text}")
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
