"""Values as JSON data: the form DSPy saves a demo's fields in and shows them to the LM.

The state file stores demos and predictor calls in this form, and demos are compared by it,
so that a resumed run decides as the uninterrupted one would (see ``checkpoint`` for what
round-trips exactly).
"""

from __future__ import annotations

import json
from typing import Any

import dspy
from pydantic import BaseModel, TypeAdapter

__all__ = ["demo_key", "to_json"]


def to_json(value: Any) -> Any:
    """``value`` as JSON data, converted as DSPy saves a demo's fields (see the module's docstring)."""
    if value is None or type(value) in (str, int, float, bool):
        return value
    if isinstance(value, dspy.Example):
        return {k: to_json(v) for k, v in value.items(include_dspy=True)}
    if isinstance(value, BaseModel):
        return value.model_dump(mode="json")
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {k if isinstance(k, str) else str(k): to_json(v) for k, v in value.items()}
    try:  # how DSPy's adapters show such a value to the LM
        return to_json(TypeAdapter(type(value)).dump_python(value, mode="json", fallback=str))
    except Exception:
        return str(value)


def demo_key(demo: Any) -> str:
    """A demo's identity: its JSON form as text."""
    return json.dumps(to_json(demo), sort_keys=True, ensure_ascii=False)
