"""Fendrel, a DSPy optimiser that writes rules mined from contrasting attempts into instructions.

``from tarvik.optimizers.fendrel import Fendrel``. The names are loaded on first use, so
importing the native ``mining`` module imports neither DSPy nor the optimiser; this file
imports nothing at all when it runs (its types are in ``__init__.pyi``).
"""

__all__ = ["Fendrel", "FendrelResults", "StepRecord"]

_WHERE = {"Fendrel": "optimizer", "FendrelResults": "records", "StepRecord": "records"}


def __getattr__(name):
    where = _WHERE.get(name)
    if where is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f"{__name__}.{where}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted([*globals(), *__all__])
