# Types of the lazily loaded names of tarvik.optimizers.fendrel.

from .optimizer import Fendrel as Fendrel
from .records import FendrelResults as FendrelResults, StepRecord as StepRecord

__all__ = ["Fendrel", "FendrelResults", "StepRecord"]
