"""Pure-Python versions of the mining and program-utility functions.

The benchmark times these against the native modules, and the tests use them as
the oracle for differential testing, so every function performs the same
attribute reads, truth tests, calls and comparisons, in the same order, as its
native counterpart.

Argument binding is left to Python itself. The entry checks of the native
functions are kept: float parameters go through ``_as_double`` (the
interpreter's number-to-double conversion) and dict/list/str parameters must be
exactly of that type.

Names that the native functions look up as module globals at every call
(``ContrastiveExample``, ``_make_pair``, ``deepcopy``, ``dspy``,
``_find_predict_module``) are globals here too and can be rebound the same way.
``dspy`` is imported on first use, so importing this module for the mining
functions does not import DSPy.
"""

from __future__ import annotations

import operator
import warnings
from copy import deepcopy
from typing import Any, Optional

from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter

__all__ = [
    "mine_tiered_pairs",
    "_make_pair",
    "group_by_error_type",
    "select_failure_focused_examples",
    "_find_predict_module",
    "extract_instructions",
    "inject_instructions",
    "inject_demos",
    "clone_module",
]

# Bound once: rebinding these names in builtins later does not change the mining functions.
_sorted = sorted
_max = max
_min = min

_OUTPUT_LIMIT = 500
_CANDIDATE_NAMES = ("detect", "generate", "predict", "forward")

# Trailing sentence of the exact-type message for an instance of a subclass.
SUBCLASS_NOTE = "Subclasses of built-in types are rejected by this check."

_HEAPTYPE = 1 << 9


class _Unloaded:
    """Placeholder for ``dspy`` until a function needs it."""

    def __repr__(self) -> str:
        return "<dspy, not imported yet>"


_UNLOADED = _Unloaded()
dspy: Any = _UNLOADED


def _dspy() -> Any:
    global dspy
    if dspy is _UNLOADED:
        import dspy as package

        dspy = package
    return dspy


# --------------------------------------------------------------------------- helpers


def _type_name(tp: type) -> str:
    """The type's C-level name: "collections.OrderedDict" for a static type, the bare name for a class."""
    if tp.__flags__ & _HEAPTYPE:
        return tp.__name__
    module = tp.__module__
    return tp.__name__ if module == "builtins" else f"{module}.{tp.__name__}"


def _type_error(value: Any, expected: type, param: str) -> TypeError:
    """The error for a parameter that is not exactly of the built-in type ``expected``."""
    message = (
        f"Argument '{param[:200]}' has incorrect type "
        f"(expected {expected.__name__[:200]}, got {_type_name(type(value))[:200]})"
    )
    if isinstance(value, expected):
        message += ". " + SUBCLASS_NOTE
    return TypeError(message)


def _as_double(value: Any) -> float:
    """Number-to-double conversion: a float, else ``__float__``, else ``__index__``.

    As the interpreter's conversion does, it accepts a float subclass from
    ``__float__`` with a DeprecationWarning (an error where warnings are errors).
    """
    if isinstance(value, float):
        return float.__float__(value)
    tp = type(value)
    if hasattr(tp, "__float__"):
        result = tp.__float__(value)
        if not isinstance(result, float):
            raise TypeError(
                f"{_type_name(tp)[:50]}.__float__ returned non-float (type {_type_name(type(result))[:50]})"
            )
        if type(result) is not float:
            warnings.warn(
                f"{_type_name(tp)[:50]}.__float__ returned non-float (type {_type_name(type(result))[:50]}).  "
                "The ability to return an instance of a strict subclass of float is deprecated, "
                "and may be removed in a future version of Python.",
                DeprecationWarning,
                stacklevel=3,
            )
        return float.__float__(result)
    if hasattr(tp, "__index__"):
        return float(operator.index(value))  # OverflowError for an int beyond the double range
    raise TypeError(f"must be real number, not {_type_name(tp)[:50]}")


def _unpack(item: Any, count: int) -> tuple:
    """Take ``item`` apart into exactly ``count`` values, as the native functions do."""
    if type(item) is tuple or type(item) is list:
        values = item
        found = len(values)
        if found == count:
            return tuple(values)
    else:
        iterator = iter(item)
        values = []
        for value in iterator:
            values.append(value)
            if len(values) > count:
                break
        found = len(values)
        if found == count:
            return tuple(values)
    if found > count:
        raise ValueError(f"too many values to unpack (expected {count})")
    raise ValueError(f"need more than {found} value{'' if found == 1 else 's'} to unpack")


# --------------------------------------------------------------------------- mining


def mine_tiered_pairs(
    example: dict,
    attempts: list[Attempt],
    formatter: ExampleFormatter,
    min_improvement: float = 0.02,
) -> list[ContrastiveExample]:
    """Extract tiered contrastive pairs from 3+ attempts.

    Instead of only worst->best, also extract low->medium and medium->high
    transitions for more nuanced rules about incremental improvement.

    Args:
        example: The input example dict.
        attempts: All attempts for this example.
        formatter: Formats example context.
        min_improvement: Minimum score delta to count as a pair.

    Returns:
        List of ContrastiveExample pairs (may include multiple per example).
    """
    threshold = min_improvement if type(min_improvement) is float else _as_double(min_improvement)
    if type(example) is not dict:
        raise _type_error(example, dict, "example")
    if type(attempts) is not list:
        raise _type_error(attempts, list, "attempts")
    if len(attempts) < 2:
        return []

    sorted_attempts = _sorted(attempts, key=lambda a: a.score.value)
    pairs = []

    worst = sorted_attempts[0]
    best = sorted_attempts[-1]
    if best.score.value - worst.score.value >= threshold:
        pairs.append(_make_pair(example, worst, best, formatter))

    if len(sorted_attempts) < 3:
        return pairs

    for i in range(len(sorted_attempts) - 1):
        bad = sorted_attempts[i]
        good = sorted_attempts[i + 1]
        improvement = good.score.value - bad.score.value
        if not (improvement >= threshold):
            continue
        if bad is worst and good is best:
            continue  # already considered as the worst-to-best pair
        pairs.append(_make_pair(example, bad, good, formatter))
    return pairs


def _make_pair(example: dict, bad: Attempt, good: Attempt, formatter: ExampleFormatter) -> ContrastiveExample:
    """Create a ContrastiveExample from a bad/good attempt pair."""
    if type(example) is not dict:
        raise _type_error(example, dict, "example")
    make = ContrastiveExample  # looked up before the formatter or the attempts are touched

    context = formatter.format_context(example)
    if bad.prediction:
        bad_output = str(bad.prediction)[:_OUTPUT_LIMIT]
    else:
        bad_output = ""
    bad_score = bad.score.value
    if good.prediction:
        good_output = str(good.prediction)[:_OUTPUT_LIMIT]
    else:
        good_output = ""
    good_score = good.score.value
    error_type = bad.score.error_type
    feedback = bad.score.feedback
    bad_reasoning = bad.reasoning
    if not bad_reasoning:
        bad_reasoning = ""
    good_reasoning = good.reasoning
    if not good_reasoning:
        good_reasoning = ""

    return make(
        context=context,
        bad_output=bad_output,
        bad_score=bad_score,
        good_output=good_output,
        good_score=good_score,
        error_type=error_type,
        feedback=feedback,
        bad_reasoning=bad_reasoning,
        good_reasoning=good_reasoning,
    )


def group_by_error_type(demonstrations: list[ContrastiveExample]) -> dict[str, list[ContrastiveExample]]:
    """Group contrastive demonstrations by error_type.

    Returns a dict mapping error_type -> list of demos.
    Demos with empty error_type go into the "" group.
    """
    if type(demonstrations) is not list:
        raise _type_error(demonstrations, list, "demonstrations")
    groups: dict = {}
    for demo in demonstrations:
        groups.setdefault(demo.error_type, []).append(demo)
    return groups


def select_failure_focused_examples(
    results: list[tuple[dict, list[Attempt], float]],
    floor_fraction: float = 0.3,
) -> list[dict]:
    """Select training examples that are high-variability or consistently failing.

    After iteration 1, skip mastered examples and focus on hard ones.
    Never reduce below floor_fraction of the original training set.

    Args:
        results: Solve results from the previous iteration.
        floor_fraction: Minimum fraction of training set to retain.

    Returns:
        Filtered list of example dicts to use in the next iteration.
    """
    fraction = floor_fraction if type(floor_fraction) is float else _as_double(floor_fraction)
    if type(results) is not list:
        raise _type_error(results, list, "results")

    floor = int(float(len(results)) * fraction)
    min_count = floor if floor > 1 else 1

    scored = []
    for item in results:
        example, attempts, best_score = _unpack(item, 3)
        if not attempts:
            scored.append((1.0, example))
            continue
        scores = [a.score.value for a in attempts]
        if len(scores) > 1:
            variance = _max(scores) - _min(scores)
        else:
            variance = 0.0
        is_mastered = best_score >= 0.9 and variance < 0.1
        if is_mastered:
            priority = 0.0
        else:
            priority = (1.0 - best_score) + variance
        scored.append((priority, example))

    scored.sort(key=lambda x: -x[0])

    non_mastered = [(priority, example) for priority, example in scored if priority > 0.0]
    if len(non_mastered) >= min_count:
        return [example for _, example in non_mastered]
    return [example for _, example in scored[:min_count]]


# --------------------------------------------------------------------------- program utilities


def _find_predict_module(module: dspy.Module) -> Optional[object]:
    """Walk the module tree to find the first ChainOfThought/Predict sub-module.

    Handles common patterns:
      module.detect.predict.signature   (compliance)
      module.generate.predict.signature (placement)
      module.predict.signature          (flat modules)
    """
    for attr_name in _CANDIDATE_NAMES:
        sub = getattr(module, attr_name, None)
        if sub is None:
            continue
        if hasattr(sub, "predict") and hasattr(sub.predict, "signature"):
            return sub.predict
        if hasattr(sub, "signature"):
            return sub

    for item in module.named_sub_modules():
        _name, sub = _unpack(item, 2)
        if hasattr(sub, "signature"):
            return sub
    return None


def _expect_str(value: Any) -> Any:
    if value is None or type(value) is str:
        return value
    raise TypeError(f"Expected str, got {_type_name(type(value))[:200]}")


def extract_instructions(module: dspy.Module) -> str:
    """Extract the instruction string from a DSPy module's signature."""
    if hasattr(module, "_report_prompt") and module._report_prompt:
        return str(module._report_prompt)

    predict = _find_predict_module(module)
    if predict is None:
        return ""
    sig = predict.signature if hasattr(predict, "signature") else None
    if sig is None:
        return ""
    if hasattr(sig, "instructions") and sig.instructions:
        return _expect_str(sig.instructions)
    if hasattr(sig, "__doc__") and sig.__doc__:
        return _expect_str(sig.__doc__)
    return ""


def _split_path(name: str) -> list[tuple[str, str, list[str]]]:
    """Split a sub-module path such as "self.steps[0].predict" into components.

    Each component is (text, attribute, item keys): "steps[0]" gives
    ("steps[0]", "steps", ["0"]). Dots inside brackets do not split; an item key
    ends at the "]" that is followed by "[", "." or the end of the path. A
    component with an unclosed "[" is taken whole as an attribute name.
    """
    components: list[tuple[str, str, list[str]]] = []
    size = len(name)
    start = 0
    while True:
        pos = start
        while pos < size and name[pos] not in ".[":
            pos += 1
        attribute = name[start:pos]
        keys = []
        while pos < size and name[pos] == "[":
            search = pos + 1
            while True:
                close = name.find("]", search)
                if close < 0 or close + 1 == size or name[close + 1] in ".[":
                    break
                search = close + 1
            if close < 0:
                components.append((name[start:], name[start:], []))
                return components
            keys.append(name[pos + 1 : close])
            pos = close + 1
        components.append((name[start:pos], attribute, keys))
        if pos >= size:
            return components
        start = pos + 1  # name[pos] is "."
        if start == size:
            components.append(("", "", []))
            return components


def _index(container: Any, key: str) -> Optional[int]:
    if key.isascii() and key.isdigit():
        index = int(key)
        if index < len(container):
            return index
    return None


def _get_item(current: Any, key: str) -> Any:
    """Item ``[key]`` of a list, tuple or dict as the walk names it; ``current`` itself when absent."""
    if isinstance(current, (list, tuple)):
        index = _index(current, key)
        return current if index is None else current[index]
    if isinstance(current, dict):
        for item in current.items():
            item_key, value = _unpack(item, 2)
            if str(item_key) == key:
                return value
    return current


def _assign(container: Any, key: Any, value: Any) -> Optional[bool]:
    """``container[key] = value``: True, or None when the container refuses it with TypeError."""
    try:
        container[key] = value
    except TypeError:
        return None
    return True


def _set_item(container: Any, key: str, value: Any) -> Optional[bool]:
    """Store ``value`` under ``[key]`` of a list or dict: True when stored, False where there is
    no such member (or the container is of another kind), None when the container refuses the
    item assignment with TypeError."""
    if isinstance(container, list):
        index = _index(container, key)
        if index is None:
            return False
        return _assign(container, index, value)
    if isinstance(container, dict):
        for item_key in list(container):
            if str(item_key) == key:
                return _assign(container, item_key, value)
    return False


def _place_by_split(root: Any, name: Any, rebuilt: Any) -> None:
    """The one-split placement: the part before the last dot is a single attribute of the root."""
    parts = name.rsplit(".", 1)
    if len(parts) == 2:
        parent_obj = getattr(root, parts[0], root)
        setattr(parent_obj, parts[1], rebuilt)
    else:
        setattr(root, name, rebuilt)


class _Spot:
    """Where a str walk path leads in the copy: the ``holder`` that the earlier components led
    to and the last component (``text``, its ``attribute``); for a component with item keys
    also the ``container`` that all but its last key led to, and that last ``key``."""

    __slots__ = ("holder", "text", "attribute", "container", "key")

    def __init__(self, holder: Any, text: str, attribute: str, container: Any, key: Optional[str]) -> None:
        self.holder, self.text, self.attribute = holder, text, attribute
        self.container, self.key = container, key


def _locate(root: Any, name: str) -> Optional[_Spot]:
    """Where the new predictor for the walk path ``name`` goes, found before it is built.

    Attribute components are resolved with ``getattr(current, attr, current)``,
    so a leading "self" stays on the root and an unknown attribute stays where
    the walk is. ``attr[k]`` components index lists and tuples by int and dicts
    by the key whose ``str`` is ``k``. None when the path ends on a member of a
    tuple, which cannot take an item: the found predictor is then changed in place.
    """
    components = _split_path(name)
    current = root
    for _text, attribute, keys in components[:-1]:
        current = getattr(current, attribute, current)
        for key in keys:
            current = _get_item(current, key)

    text, attribute, keys = components[-1]
    if not keys:
        return _Spot(current, text, attribute, None, None)
    container = getattr(current, attribute, current)
    for key in keys[:-1]:
        container = _get_item(container, key)
    if isinstance(container, tuple) and _index(container, keys[-1]) is not None:
        return None
    return _Spot(current, text, attribute, container, keys[-1])


def _store(spot: _Spot, rebuilt: Any) -> bool:
    """Put ``rebuilt`` at ``spot``: with ``setattr`` for a last component without keys, else by
    item assignment into the list or dict; where the container has no such member, the whole
    last component is set as an attribute name on the holder. False when the container refuses
    the item with TypeError (nothing is stored)."""
    if spot.key is None:
        setattr(spot.holder, spot.attribute, rebuilt)
        return True
    stored = _set_item(spot.container, spot.key, rebuilt)
    if stored is None:
        return False
    if not stored:
        setattr(spot.holder, spot.text, rebuilt)
    return True


def _holds_predictors(obj: Any) -> bool:
    """Whether ``obj`` is an agent: its own walk yields, besides itself, an object with a signature."""
    if not hasattr(obj, "named_sub_modules"):
        return False
    for item in obj.named_sub_modules():
        _name, sub = _unpack(item, 2)
        if sub is not obj and hasattr(sub, "signature"):
            return True
    return False


def _carry_settings(old: Any, rebuilt: Any, inner: Optional[str]) -> None:
    """Give the new predictor (``rebuilt``, or its attribute ``inner``) the old one's lm and a copy of its config."""
    if hasattr(old, "lm"):
        lm = old.lm
        if lm is not None:
            target = rebuilt if inner is None else getattr(rebuilt, inner)
            target.lm = lm
    if hasattr(old, "config"):
        config = old.config
        if config:
            copied = dict(config)
            target = rebuilt if inner is None else getattr(rebuilt, inner)
            target.config = copied


def inject_instructions(module: dspy.Module, new_instructions: str) -> dspy.Module:
    """Return a deep copy of module with updated signature instructions.

    Preserves demos (few-shot examples) attached to the predict module.
    """
    if type(new_instructions) is not str:
        raise _type_error(new_instructions, str, "new_instructions")
    new_module = deepcopy(module)

    for attr_name in _CANDIDATE_NAMES:
        parent = getattr(new_module, attr_name, None)
        if parent is None:
            continue
        if hasattr(parent, "predict") and hasattr(parent.predict, "signature"):
            predict = parent.predict
        elif hasattr(parent, "signature"):
            predict = parent
        else:
            continue
        sig = predict.signature
        if not hasattr(sig, "with_instructions"):
            continue
        new_sig = sig.with_instructions(new_instructions)
        if _holds_predictors(predict):
            # An agent keeps its type, tools and inner predictors.
            predict.signature = new_sig
            return new_module
        old_demos = None
        if hasattr(predict, "demos"):
            old_demos = predict.demos
        rebuilt = _dspy().ChainOfThought(new_sig)
        if old_demos:
            rebuilt.predict.demos = old_demos
        _carry_settings(predict, rebuilt, "predict")
        setattr(new_module, attr_name, rebuilt)
        return new_module

    for item in new_module.named_sub_modules():
        name, sub = _unpack(item, 2)
        if not (hasattr(sub, "signature") and hasattr(sub.signature, "with_instructions")):
            continue
        sig = sub.signature
        new_sig = sig.with_instructions(new_instructions)
        if sub is new_module or _holds_predictors(sub):
            # The program is itself the predictor, or the sub-module is an agent: it keeps its
            # type, demos, settings and inner predictors.
            sub.signature = new_sig
            return new_module
        spot = None
        if type(name) is str:
            spot = _locate(new_module, name)
            if spot is None:
                # Held in a tuple, which cannot take a new member: the predictor takes the
                # new signature in place, and nothing is built.
                sub.signature = new_sig
                return new_module
        old_demos = getattr(sub, "demos", None)
        rebuilt = _dspy().Predict(new_sig)
        if old_demos:
            rebuilt.demos = old_demos
        _carry_settings(sub, rebuilt, None)
        if spot is None:
            _place_by_split(new_module, name, rebuilt)
        elif not _store(spot, rebuilt):
            # The container refused the member (TypeError): in place, as for a tuple.
            sub.signature = new_sig
        return new_module

    return new_module


def inject_demos(module: dspy.Module, demos: list) -> dspy.Module:
    """Return a deep copy of module with updated few-shot demos."""
    if type(demos) is not list:
        raise _type_error(demos, list, "demos")
    new_module = deepcopy(module)
    predict = _find_predict_module(new_module)
    if predict is not None and hasattr(predict, "demos"):
        predict.demos = demos
    return new_module


def clone_module(module: dspy.Module) -> dspy.Module:
    """Deep copy a DSPy module."""
    return deepcopy(module)
