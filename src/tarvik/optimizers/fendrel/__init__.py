"""Fendrel, a DSPy optimiser that writes rules mined from contrasting attempts into instructions.

``from tarvik.optimizers.fendrel import Fendrel``. The names are loaded on first use, so
importing the native ``mining`` module imports neither DSPy nor the optimiser.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .optimizer import Fendrel
    from .records import FendrelResults, StepRecord

__all__ = ["Fendrel", "FendrelResults", "StepRecord"]

_WHERE = {"Fendrel": "optimizer", "FendrelResults": "records", "StepRecord": "records"}


def __getattr__(name: str) -> Any:
    where = _WHERE.get(name)
    if where is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(f"{__name__}.{where}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
