"""Read and edit a DSPy program's predictors by name, keeping the program's structure.

The names are those of ``program.named_predictors()``: ``"generate"``, ``"steps[1]"``,
``"qa.predict"``, or for a ``dspy.ReAct`` agent its inner ``"react"`` and
``"extract.predict"``. An edit changes a predictor's instructions and demos in place on a
copy of the program, so every predictor keeps its type, its ``lm`` and ``config``, and the
copy's saved state has the keys of the original: it loads into a fresh program.
"""

from __future__ import annotations

import copy as _copy
import logging
from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeVar

from tarvik.optimizers.core.modwright import clone_module

if TYPE_CHECKING:
    import dspy

__all__ = ["Edit", "PredictorState", "copy_program", "edit_predictors", "predictor_names", "read_predictors"]

logger = logging.getLogger("tarvik.optimizers")

_Program = TypeVar("_Program", bound="dspy.Module")


@dataclass(frozen=True, slots=True)
class Edit:
    """New instructions and/or demos for one predictor; None leaves that part as it is."""

    instructions: str | None = None
    demos: list[Any] | tuple[Any, ...] | None = None


@dataclass(frozen=True, slots=True)
class PredictorState:
    """What one predictor sends to its model: its instructions and its demos (a new list)."""

    instructions: str
    demos: list[Any]


def _named_predictors(program: object) -> list[tuple[str, Any]]:
    method = getattr(program, "named_predictors", None)
    if not callable(method) or isinstance(program, type):
        # A program class itself (not an instance) has the method too, unbound.
        got = f"the class {program.__name__}" if isinstance(program, type) else type(program).__name__
        raise TypeError(f"expected a DSPy program (a dspy.Module with named_predictors()), got {got}")
    return list(method())


def predictor_names(program: dspy.Module) -> list[str]:
    """The names of ``program.named_predictors()``, in DSPy's order."""
    return [name for name, _ in _named_predictors(program)]


def read_predictors(program: dspy.Module) -> dict[str, PredictorState]:
    """Each predictor's instructions and demos, by name (the demos in a new list)."""
    return {
        name: PredictorState(pred.signature.instructions, list(pred.demos))
        for name, pred in _named_predictors(program)
    }


def copy_program(program: _Program) -> _Program:
    """A deep copy of ``program``, made wherever ``dspy.Module.deepcopy()`` makes one.

    ``clone_module`` (a plain deep copy) first. A program holding something that refuses to
    be deep-copied (a lock, a generator, a client object) is copied as DSPy's
    ``Module.deepcopy()`` copies it: module by module, each attribute deep-copied, and an
    attribute that cannot be is shallow-copied, or shared when even that fails. Unlike
    DSPy's, lists, tuples and dicts are copied item by item in the same way (so predictors
    in them are never shared with ``program``), one memo serves the whole copy (an object
    reached twice is copied once, as a deep copy does), and the shared attributes are logged
    once at DEBUG. A copy that would still share a predictor with ``program`` is refused
    with a TypeError naming it: an edit of the copy would edit the program.
    """
    try:
        return clone_module(program)
    except Exception as exc:
        first = exc
    from dspy.primitives.base_module import BaseModule

    memo: dict[int, Any] = {}
    shared: list[str] = []
    out: _Program = _copy_value(program, memo, shared, type(program).__name__, BaseModule)
    originals = {id(p): n for n, p in _named_predictors(program)}
    for name, pred in _named_predictors(out):
        if id(pred) in originals:
            raise TypeError(
                f"cannot copy {type(program).__name__}: its predictor {name!r} sits in an attribute "
                f"that cannot be copied ({', '.join(shared)}; {type(first).__name__}: {first})"
            ) from first
    logger.debug(
        "%s cannot be deep-copied (%s: %s); copied as dspy.Module.deepcopy() does, sharing %s",
        type(program).__name__, type(first).__name__, first, ", ".join(shared) or "nothing",
    )
    return out


def _copy_value(value: Any, memo: dict[int, Any], shared: list[str], where: str, module_type: type) -> Any:
    if id(value) in memo:
        return memo[id(value)]
    trial = dict(memo)
    try:
        out = _copy.deepcopy(value, trial)
    except Exception:
        pass
    else:
        memo.update(trial)
        return out
    if isinstance(value, module_type):
        new = type(value).__new__(type(value))
        memo[id(value)] = new
        for attr, item in vars(value).items():
            setattr(new, attr, _copy_value(item, memo, shared, f"{where}.{attr}", module_type))
        return new
    if type(value) is dict:
        mapping: dict[Any, Any] = {}
        memo[id(value)] = mapping
        for k, v in value.items():
            mapping[k] = _copy_value(v, memo, shared, f"{where}[{k!r}]", module_type)
        return mapping
    if type(value) is list:
        items: list[Any] = []
        memo[id(value)] = items
        items.extend(_copy_value(v, memo, shared, f"{where}[{i}]", module_type) for i, v in enumerate(value))
        return items
    if type(value) is tuple:
        out = tuple(_copy_value(v, memo, shared, f"{where}[{i}]", module_type) for i, v in enumerate(value))
        memo[id(value)] = out
        return out
    shared.append(where)
    try:
        out = _copy.copy(value)
    except Exception:
        out = value
    memo[id(value)] = out
    return out


def _as_edit(name: str, edit: object) -> Edit:
    if isinstance(edit, Edit):
        instructions, demos = edit.instructions, edit.demos
    elif isinstance(edit, Mapping):
        unknown = set(edit) - {"instructions", "demos"}
        if unknown:
            raise TypeError(
                f"edit for {name!r} has unknown keys {sorted(map(str, unknown))}; "
                f"expected 'instructions' and/or 'demos'"
            )
        instructions, demos = edit.get("instructions"), edit.get("demos")
    else:
        raise TypeError(
            f"edit for {name!r} must be an Edit or a dict with 'instructions' and/or 'demos', "
            f"got {type(edit).__name__}"
        )
    if instructions is not None and not isinstance(instructions, str):
        raise TypeError(
            f"instructions for {name!r} must be a str, got {type(instructions).__name__}"
        )
    if demos is not None and not isinstance(demos, (list, tuple)):
        raise TypeError(f"demos for {name!r} must be a list or tuple, got {type(demos).__name__}")
    return Edit(instructions, demos)


def edit_predictors(program: _Program, edits: Mapping[str, Edit | Mapping[str, Any]]) -> _Program:
    """A copy of ``program`` whose named predictors carry new instructions and/or demos.

    ``edits`` maps names of :func:`predictor_names` to an :class:`Edit` (or a dict with the
    keys ``instructions`` and ``demos``). Each named predictor of the copy is changed in
    place: ``signature.with_instructions(text)`` and a new list of the demos. Nothing else
    changes, and ``program`` itself is never modified. Every argument is checked before the
    copy is made. The copy is :func:`copy_program`'s.
    """
    names = predictor_names(program)
    if not isinstance(edits, Mapping):
        raise TypeError(f"edits must be a mapping of predictor names, got {type(edits).__name__}")
    checked: dict[str, Edit] = {}
    for name, edit in edits.items():
        if name not in names:
            raise KeyError(f"no predictor named {name!r}; the program's predictors are {names}")
        checked[name] = _as_edit(name, edit)

    copy = copy_program(program)
    if not checked:
        return copy
    found = dict(_named_predictors(copy))
    for name, edit in checked.items():
        pred = found[name]
        if edit.instructions is not None:
            pred.signature = pred.signature.with_instructions(edit.instructions)
        if edit.demos is not None:
            pred.demos = list(edit.demos)
    return copy
