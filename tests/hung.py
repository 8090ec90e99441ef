"""How long a test waits on a subprocess before taking it for hung.

Not a measure of speed: a child that takes seconds on a quiet machine can take many minutes on a
loaded two-core one, longer still under the sanitizers, and a test that failed there for being
slow would say nothing about the code. The bound only keeps a child that never ends from holding
CI until CI's own limit, so it is far above any run seen: 30 minutes.
"""

HUNG = 1800
