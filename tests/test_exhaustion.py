"""Memory exhaustion in the mining functions: under an address-space limit every allocation of
working storage fails into MemoryError, the interpreter lives on and nothing is leaked; with room
enough the answer is the reference's.

The limit is swept from a little above what the process has mapped to more than a call needs, so
that the failure falls on each allocation in turn. Runs in a subprocess (the limit is the
process's). AddressSanitizer reserves far more address space than any limit here allows, so the
sanitized build skips it."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import reference

import tarvik

ROOT = str(Path(tarvik.__file__).resolve().parent.parent)
BENCHMARKS = str(Path(reference.__file__).resolve().parent)

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", "") or not sys.platform.startswith("linux"),
    reason="an address-space limit needs Linux and no AddressSanitizer",
)

SCRIPT = """
import sys; sys.path[:0] = [{root!r}, {benchmarks!r}]
import ctypes, gc, json, resource
import reference
from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining

# Every large block is mapped on its own and unmapped when freed, so that what was freed
# before is not room for the next call.
ctypes.CDLL(None).mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD

n = {n}
low, high = Attempt(Score(0.1, "format"), "low"), Attempt(Score(0.9), "high")
ints = Attempt(Score(0), "zero"), Attempt(Score(1), "one")
fmt = ExampleFormatter()
example = {{}}
by_float = [low, high] * (n // 2)
by_int = [*ints] * (n // 2)
results = [(example, [low, high], 0.5), (example, [], 0.0)] * (n // 2)
calls = {{
    "mine, float scores": lambda m: m.mine_tiered_pairs(example, by_float, fmt),
    "mine, int scores": lambda m: m.mine_tiered_pairs(example, by_int, fmt),
    "select": lambda m: m.select_failure_focused_examples(results),
}}

def summary(result):
    return [(p.bad_output, p.good_output) if isinstance(p, ContrastiveExample) else len(p) for p in result]

def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def held():
    return [sys.getrefcount(o) for o in (low, high, *ints, example)]

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
report = {{}}
for name, call in calls.items():
    expected = summary(call(reference))
    seen = []
    for step in range({steps}):
        gc.collect()
        before = held()
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + (step + 1) * {stride}, hard))
        try:
            got = call(mining)
        except MemoryError:
            got = None
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        answer = "MemoryError" if got is None else ("right" if summary(got) == expected else repr(summary(got)))
        del got
        gc.collect()
        seen.append([answer, held() == before])
    report[name] = seen
print(json.dumps(report))
"""


def test_exhaustion_fails_into_memory_error():
    n = 200_000
    script = SCRIPT.format(root=ROOT, benchmarks=BENCHMARKS, n=n, steps=32, stride=n * 4)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    for name, seen in report.items():
        answers = [answer for answer, _ in seen]
        assert set(answers) <= {"MemoryError", "right"}, (name, answers)
        # The sweep runs from too little room to enough.
        assert answers[0] == "MemoryError" and answers[-1] == "right", (name, answers)
        assert all(balanced for _, balanced in seen), (name, seen)
