"""Memory exhaustion in the mining functions: every allocation of working storage fails into
MemoryError, the interpreter lives on and nothing is leaked; with room enough the answer is the
reference's.

Under an address-space limit swept from a little above what the process has mapped to more than a
call needs (AddressSanitizer reserves far more address space than any such limit allows, so the
sanitized build skips it), and with each allocation of a call failed in turn through the
interpreter's allocator hooks. Both run in a subprocess."""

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

try:
    import _testcapi
except ImportError:  # an interpreter built without the test modules
    _testcapi = None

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


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", "") or not sys.platform.startswith("linux"),
    reason="an address-space limit needs Linux and no AddressSanitizer",
)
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


FAILING = """
import sys; sys.path[:0] = [{root!r}, {benchmarks!r}]
import _testcapi, json
import reference
from tarvik.optimizers.core.types import Attempt, ContrastiveExample, ExampleFormatter, Score
from tarvik.optimizers.fendrel import mining


class Key:
    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return self.v < other.v

    def __sub__(self, other):
        return self.v - other.v


fmt = ExampleFormatter()
example = {{}}
floats = [Attempt(Score(v / 20, "e"), f"p{{v}}") for v in (7, 3, 19, 0, 11) * 4]
keys = [Attempt(Score(Key(v / 20)), f"p{{v}}") for v in (7, 3, 19, 0, 11) * 4]
results = [({{"i": i}}, [Attempt(Score(i / 10)), Attempt(Score(0.5))], i / 10) for i in range(20)]
numbers = [({{"i": i}}, [Attempt(Score(i))], i) for i in range(20)]  # ints: the general path
demos = [ContrastiveExample("", "", 0, "", 0, "e" + str(i % 3)) for i in range(20)]
calls = {{
    "mine, float scores": lambda m: m.mine_tiered_pairs(example, floats, fmt),
    "mine, object keys": lambda m: m.mine_tiered_pairs(example, keys, fmt),
    "select": lambda m: m.select_failure_focused_examples(results),
    "select, int scores": lambda m: m.select_failure_focused_examples(numbers),
    "group": lambda m: m.group_by_error_type(demos),
    "make_pair": lambda m: m._make_pair(example, floats[1], floats[2], fmt),
}}
held = [example, *floats, *keys, *results, *numbers, *demos]


def picture(r):
    if isinstance(r, dict):
        return {{k: (len(v) if isinstance(v, list) else v) for k, v in r.items()}}
    if isinstance(r, list):
        return [picture(x) for x in r]
    if isinstance(r, ContrastiveExample):
        return (r.bad_output, r.good_output)
    return r


report = {{}}
for name, call in calls.items():
    expected = picture(call(reference))
    call(mining)  # warm: the memories are filled
    counts = [sys.getrefcount(o) for o in held]
    answers = []
    for at in range(1, {limit}):
        _testcapi.set_nomemory(at, at + 1)
        try:
            got = call(mining)
        except MemoryError:
            got = None
        finally:
            _testcapi.remove_mem_hooks()
        answers.append("MemoryError" if got is None else ("right" if picture(got) == expected else repr(got)))
        del got
    report[name] = [answers, counts == [sys.getrefcount(o) for o in held]]
print(json.dumps(report))
"""


@pytest.mark.skipif(_testcapi is None or not hasattr(_testcapi, "set_nomemory"), reason="needs _testcapi")
def test_every_allocation_failing_in_turn():
    script = FAILING.format(root=ROOT, benchmarks=BENCHMARKS, limit=400)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    for name, (answers, balanced) in report.items():
        assert set(answers) <= {"MemoryError", "right"}, (name, answers)
        assert "MemoryError" in answers and answers[-1] == "right", (name, answers)
        assert balanced, name
