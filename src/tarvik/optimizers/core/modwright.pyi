# Type stubs for the native module tarvik.optimizers.core.modwright.
#
# The copies keep the program's own class, so the program-returning functions
# give back the type they were passed. `new_instructions` must be exactly a str
# and `demos` exactly a list at runtime.

from copy import deepcopy as deepcopy
from typing import Any, Optional as Optional, TypeVar

import dspy as dspy

_Program = TypeVar("_Program", bound=dspy.Module)

__test__: dict[str, Any]

def _find_predict_module(module: dspy.Module) -> object | None: ...
def extract_instructions(module: dspy.Module) -> str: ...
def inject_instructions(module: _Program, new_instructions: str) -> _Program: ...
def inject_demos(module: _Program, demos: list[Any]) -> _Program: ...
def clone_module(module: _Program) -> _Program: ...
